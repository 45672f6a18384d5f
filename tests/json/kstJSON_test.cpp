/*
 * Tests the JSON document for reading lenient text into a tree and writing it back, and for member
 * lookup by name and index. It also covers building and updating members, string escaping, variant
 * conversions, and the factory that keeps its own reference to each document it creates. Most
 * tests are tables of cases run in a loop under SCOPED_TRACE, so a failure names its case.
 * Re-reading a document's own Text is expected to give the same text. Held member pointers are
 * expected to stay usable after their document is cleared or freed.
 */
#include "json/kstJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/kstBase_Exceptions.h"

namespace kst {
namespace {

// The shape expected from IsArray after a read. Empty or unreadable input reads as an object.
enum TShape { kObject, kArray };

// One read case: the input text, the exact text Text() must give after Read, and the expected
// shape.
struct TReadCase {
  const char* Name;
  std::string Input;
  std::string Expected;
  TShape Shape;
};

// Builds deeply nested input. A Times of zero or less gives the empty string.
std::string Repeat(const std::string& Text, int Times) {
  std::string out;
  for (int i = 0; i < Times; ++i) out += Text;
  return out;
}

TEST(JSONRead, TextAfterRead) {
  // Accepted lenient input comes first, then faults. A fault inside a member's value drops that
  // member ("short literal" gives {}), while complete members read before a fault stay. A blank
  // before '[' gives an empty object, yet blanks before '{' are skipped.
  const std::vector<TReadCase> cases = {
      {"empty text", "", "{}", kObject},
      {"array", "[1,2]", "[1,2]", kArray},
      {"empty array", "[]", "[]", kArray},
      {"leading blank before array", " [1,2]", "{}", kObject},
      {"leading blank before object", " \t\r\n{\"a\":1}", "{\"a\":1}", kObject},
      {"literals in any case", "{\"a\":TRUE,\"b\":Null,\"c\":False}",
       "{\"a\":true,\"b\":null,\"c\":false}", kObject},
      {"missing and trailing commas", "{\"a\":1 \"b\":2,}", "{\"a\":1,\"b\":2}", kObject},
      {"array commas optional", "[1 2,3,]", "[1,2,3]", kArray},
      {"escaped quote kept raw", "{\"a\":\"x\\\"y\"}", "{\"a\":\"x\\\"y\"}", kObject},
      {"unicode escape kept raw", "{\"a\":\"\\u00e9\\n\"}", "{\"a\":\"\\u00e9\\n\"}", kObject},
      {"number kept as written", "{\"a\":+01.50E-3}", "{\"a\":+01.50E-3}", kObject},
      {"negative exponent number", "[-0,1e5,2.25e+1]", "[-0,1e5,2.25e+1]", kArray},
      {"comments", "{\n# first\n\"a\":1,\n   # second \"b\":9\n\"b\":2} # tail",
       "{\"a\":1,\"b\":2}", kObject},
      {"comment at end of text", "{\"a\":1 # no line end", "{\"a\":1}", kObject},
      {"duplicate names kept", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", kObject},
      {"nested", "{\"a\":{\"b\":[1,{\"c\":null}],\"d\":{}},\"e\":[]}",
       "{\"a\":{\"b\":[1,{\"c\":null}],\"d\":{}},\"e\":[]}", kObject},
      {"arrays of arrays", "[[1,2],[],{\"a\":[3]},\"s\"]", "[[1,2],[],{\"a\":[3]},\"s\"]", kArray},
      {"empty name", "{\"\":[1],\"\":{\"\":\"\"}}", "{\"\":[1],\"\":{\"\":\"\"}}", kObject},
      // Parse faults keep the members read before them.
      {"value cut off", "{\"a\":1,\"b\":", "{\"a\":1}", kObject},
      {"object not closed", "{\"a\":1,\"b\":2", "{\"a\":1,\"b\":2}", kObject},
      {"failed nested object kept", "{\"a\":1,\"b\":{\"c\":2,", "{\"a\":1,\"b\":{\"c\":2}}",
       kObject},
      {"failed nested array kept", "[1,[2,x]]", "[1,[2]]", kArray},
      {"short literal", "{\"a\":tru}", "{}", kObject},
      {"literal cut off", "{\"a\":fals", "{}", kObject},
      {"fraction without digits", "{\"a\":1.}", "{}", kObject},
      {"exponent without digits", "{\"a\":1e+}", "{}", kObject},
      {"sign alone", "{\"a\":-}", "{}", kObject},
      {"unquoted name", "{a:1}", "{}", kObject},
      {"missing colon", "{\"a\" 1}", "{}", kObject},
      {"not json", "not json", "{}", kObject},
      {"string not closed", "{\"a\":\"abc", "{}", kObject},
      {"unicode escape cut off", "{\"a\":\"\\u00\"}", "{}", kObject},
      {"backslash at end", "{\"a\":\"\\", "{}", kObject},
      {"vertical tab is not blank", "{\v\"a\":1}", "{}", kObject},
      {"text after the document", "{\"a\":\"x\"}{\"b\":2}", "{\"a\":\"x\"}", kObject},
      // A quote right after an escaped backslash ends the string whatever follows.
      {"name ending in backslash", "{\"a\\\\\":1}", "{\"a\\\\\":1}", kObject},
      {"value ending in backslash", "{\"a\":\"\\\\\" ,\"b\":1}", "{\"a\":\"\\\\\",\"b\":1}",
       kObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkstJSON doc;
    doc.Read(c.Input);
    EXPECT_EQ(doc.Text(), c.Expected);
    EXPECT_EQ(doc.IsArray(), c.Shape == kArray);
    // Writing is stable: the written text reads back to itself.
    TkstJSON again;
    // Reading the written text again must give the same text, so lenient input such as comments,
    // missing commas or uppercase literals is already normalized by the first write.
    again.Read(doc.Text());
    EXPECT_EQ(again.Text(), c.Expected);
  }
}

TEST(JSONRead, ReadReplacesTheContent) {
  TkstJSON doc;
  doc.Read("[1,2,3]");
  // A second Read drops the earlier array content and its array shape. Unreadable text then leaves
  // an empty object with Count 0.
  doc.Read("{\"a\":1}");
  EXPECT_FALSE(doc.IsArray());
  EXPECT_EQ(doc.Count(), 1);
  doc.Read("garbage");
  EXPECT_EQ(doc.Count(), 0);
  EXPECT_EQ(doc.Text(), "{}");
}

TEST(JSONRead, DeepNestingIsCutAtTheLimit) {
  // Up to the limit everything is read.
  const int limit = kJSONMaxDepth;
  // Exactly kJSONMaxDepth nested arrays is the deepest input read in full.
  const std::string fits = Repeat("[", limit) + Repeat("]", limit);
  TkstJSON doc;
  doc.Read(fits);
  EXPECT_EQ(doc.Text(), fits);

  // One level more fails the innermost container; the ones around it are kept
  // empty. Far deeper input must not exhaust the stack.
  for (const int depth : {limit + 1, 200000}) {
    // With a limit of 3, arrays nested four deep, "[[[[]]]]", give "[[[]]]": the fourth level
    // fails and the third is kept empty.
    doc.Read(Repeat("[", depth) + Repeat("]", depth));
    EXPECT_EQ(doc.Text(), fits) << depth;
    // With a limit of 3, objects give {"a":{"a":{}}}: three levels of braces with the innermost
    // one empty. The depth-200000 input gives the same result as limit+1.
    doc.Read(Repeat("{\"a\":", depth) + "1" + Repeat("}", depth));
    EXPECT_EQ(doc.Text(), Repeat("{\"a\":", limit - 1) + "{}" + Repeat("}", limit - 1)) << depth;
  }
}

TEST(JSONMember, ValueAndNavigation) {
  TkstJSON doc;
  doc.Read(
      "{\"a\":[1,2],\"b\":{\"c\":\"x\",\"d\":[true]},\"s\":\"str\",\"n\":443,\"t\":true,"
      "\"z\":null,\"a\":\"second\"}");
  struct TValueCase {
    const char* Name;
    const char* Value;
    TkstJSONtype Kind;
  };
  // The "a" case shows that Node returns the first member of a duplicated name (the array, not
  // "second"). A container's Value is its written JSON text.
  const TValueCase cases[] = {
      {"a", "[1,2]", kstJSONList},   {"b", "{\"c\":\"x\",\"d\":[true]}", kstJSONObject},
      {"s", "str", kstJSONString},   {"n", "443", kstJSONNumber},
      {"t", "true", kstJSONBoolean}, {"z", "null", kstJSONNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto member = doc.Node(c.Name);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->Value().AsString(), c.Value);
    EXPECT_EQ(member->JSONType(), c.Kind);
    EXPECT_EQ(member->Name(), c.Name);
  }
  EXPECT_EQ(doc.Node("A"), nullptr) << "names are case-sensitive";
  EXPECT_EQ(doc.Node("missing"), nullptr);

  auto b = doc.Node("b");
  EXPECT_EQ(b->Count(), 2);
  EXPECT_EQ(b->Node("c")->Value().AsString(), "x");
  EXPECT_EQ(b->Node("d")->Value().AsString(), "[true]");
  // Item indexes the children of an array member, and an item's Value is its own text.
  EXPECT_EQ(b->Node("d")->Item(0)->Value().AsString(), "true");

  auto a = doc.Node("a");
  EXPECT_EQ(a->Count(), 2);
  EXPECT_EQ(a->Item(1)->Value().AsString(), "2");
  // Array items carry an empty name.
  EXPECT_EQ(a->Item(1)->Name(), "");
  // An index past the end gives null, but a negative index throws TkstListError.
  EXPECT_EQ(a->Item(2), nullptr);
  EXPECT_THROW(a->Item(-1), TkstListError);

  // A scalar has no children; asking does not change it.
  auto s = doc.Node("s");
  EXPECT_EQ(s->Count(), 0);
  EXPECT_EQ(s->Node("x"), nullptr);
  EXPECT_EQ(s->Item(0), nullptr);
  EXPECT_THROW(s->Item(-1), TkstListError);
  EXPECT_EQ(s->JSONType(), kstJSONString);

  // Item(0) on the document is the same shared member that Node("a") returned. Index 7 equals the
  // member count (a, b, s, n, t, z, a), so it is past the end.
  EXPECT_EQ(doc.Item(0), a);
  EXPECT_EQ(doc.Item(7), nullptr);
  EXPECT_THROW(doc.Item(-1), TkstListError);
  try {
    doc.Item(-3);
  } catch (const TkstListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (-3)");
  }
}

TEST(JSONMember, JSONObjectMakesAnObjectUnlessAList) {
  TkstJSON doc;
  doc.Read("{\"s\":\"x\",\"l\":[1]}");
  auto s = doc.Node("s");
  // Calling JSONObject on a string member turns it into an object in place, and the pair is added
  // into that object.
  s->JSONObject()->AddPair("k", int32_t{1});
  EXPECT_EQ(s->JSONType(), kstJSONObject);
  auto l = doc.Node("l");
  // Calling it on a list returns a container but leaves the kind, and the written text, unchanged.
  l->JSONObject();
  EXPECT_EQ(l->JSONType(), kstJSONList);
  EXPECT_EQ(doc.Text(), "{\"s\":{\"k\":1},\"l\":[1]}");
  // Clear empties the object but keeps its kind, so it is written as {}.
  s->Clear();
  EXPECT_EQ(s->Count(), 0);
  EXPECT_EQ(doc.Text(), "{\"s\":{},\"l\":[1]}");
}

TEST(JSONMember, HeldMembersOutliveClear) {
  // Members and child containers are shared pointers, so holders keep them alive through Clear and
  // even after the document itself is freed by reset.
  auto doc = std::make_shared<TkstJSON>();
  doc->Read("{\"a\":\"x\",\"o\":{\"k\":[1,2]}}");
  auto a = doc->Node("a");
  auto child = doc->Node("o")->JSONObject();
  auto inner = child->Node("k");
  doc->Clear();
  EXPECT_EQ(doc->Count(), 0);
  EXPECT_EQ(a->Value().AsString(), "x");
  EXPECT_EQ(child->Text(), "{\"k\":[1,2]}");
  doc.reset();
  EXPECT_EQ(inner->Value().AsString(), "[1,2]");
}

TEST(JSONWrite, AddPair) {
  struct TAddCase {
    const char* Name;
    void (*Build)(TkstJSON&);
    const char* Expected;
  };
  // Text given to AddPair is judged by its content. Text shaped like an object, an array or an
  // already quoted string is taken as raw JSON, and any other text is quoted. Doubles are written
  // in shortest form, and a non-finite double is written as null.
  const TAddCase cases[] = {
      {"text", [](TkstJSON& d) { d.AddPair("s", "x y"); }, "{\"s\":\"x y\"}"},
      {"std::string text", [](TkstJSON& d) { d.AddPair("s", std::string("v")); }, "{\"s\":\"v\"}"},
      {"raw object text", [](TkstJSON& d) { d.AddPair("o", "{\"k\":1}"); }, "{\"o\":{\"k\":1}}"},
      {"raw array text", [](TkstJSON& d) { d.AddPair("a", "[1,2]"); }, "{\"a\":[1,2]}"},
      {"text already quoted", [](TkstJSON& d) { d.AddPair("q", "\"x\""); }, "{\"q\":\"x\"}"},
      {"empty text", [](TkstJSON& d) { d.AddPair("e", ""); }, "{\"e\":\"\"}"},
      {"int32", [](TkstJSON& d) { d.AddPair("i", int32_t{-5}); }, "{\"i\":-5}"},
      {"int64", [](TkstJSON& d) { d.AddPair("i", int64_t{1} << 40); }, "{\"i\":1099511627776}"},
      {"double", [](TkstJSON& d) { d.AddPair("f", 1.5); }, "{\"f\":1.5}"},
      {"double shortest", [](TkstJSON& d) { d.AddPair("f", 0.1); }, "{\"f\":0.1}"},
      {"double not finite",
       [](TkstJSON& d) { d.AddPair("f", std::numeric_limits<double>::quiet_NaN()); },
       "{\"f\":null}"},
      {"booleans",
       [](TkstJSON& d) {
         d.AddPair("t", true);
         d.AddPair("f", false);
       },
       "{\"t\":true,\"f\":false}"},
      {"null", [](TkstJSON& d) { d.AddPair("n"); }, "{\"n\":null}"},
      {"object", [](TkstJSON& d) { d.AddObject("o", "{\"k\":[1,2]}"); }, "{\"o\":{\"k\":[1,2]}}"},
      {"array", [](TkstJSON& d) { d.AddArray("l", "[1,\"x\"]"); }, "{\"l\":[1,\"x\"]}"},
      {"empty array", [](TkstJSON& d) { d.AddArray("l", "[]"); }, "{\"l\":[]}"},
      {"update keeps the place",
       [](TkstJSON& d) {
         // Updating an existing name keeps its position: "a" stays first with its new value.
         d.AddPair("a", int32_t{1});
         d.AddPair("b", int32_t{2});
         d.AddPair("a", int32_t{3});
       },
       "{\"a\":3,\"b\":2}"},
      // The written text follows the last value given, whatever the member was.
      {"update number to text",
       [](TkstJSON& d) {
         d.AddPair("a", int32_t{1});
         d.AddPair("a", "x");
       },
       "{\"a\":\"x\"}"},
      {"update raw text to text",
       [](TkstJSON& d) {
         d.AddPair("a", "{\"k\":1}");
         d.AddPair("a", "plain");
       },
       "{\"a\":\"plain\"}"},
      {"update object",
       [](TkstJSON& d) {
         d.AddObject("o", "{\"k\":1}");
         d.AddObject("o", "{\"j\":2}");
       },
       "{\"o\":{\"j\":2}}"},
      {"update object to null",
       [](TkstJSON& d) {
         d.AddObject("o", "{\"k\":1}");
         d.AddPair("o");
       },
       "{\"o\":null}"},
      {"array document",
       [](TkstJSON& d) {
         // In an array document the names passed to AddPair and AddObject are not written, giving
         // [1,null,{}].
         d.SetIsArray(true);
         d.AddPair("", int32_t{1});
         d.AddPair("n");
         d.AddObject("o", "{}");
       },
       "[1,null,{}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkstJSON doc;
    c.Build(doc);
    EXPECT_EQ(doc.Text(), c.Expected);
  }
}

TEST(JSONWrite, AddPairReturnsTheMember) {
  TkstJSON doc;
  auto first = doc.AddPair("a", int32_t{1});
  // Adding an existing name returns the same member object, which now holds the new value. So
  // Count stays 2 after the AddObject below.
  auto again = doc.AddPair("a", int32_t{2});
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->Value(), TkstVariant(int32_t{2}));
  auto object = doc.AddObject("o", "{\"k\":\"v\"}");
  // AddObject parses the given text, so its children can be reached at once through Node.
  EXPECT_EQ(object->Node("k")->Value().AsString(), "v");
  EXPECT_EQ(doc.Count(), 2);
}

TEST(JSONWrite, EscapeStrings) {
  TkstJSON doc;
  doc.SetEscapeStrings(true);
  doc.AddPair("q\"n", "a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f");
  doc.AddPair("u", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  doc.AddPair("bad", "x\xFFy\xC3");
  doc.AddPair("raw", "[\"a/b\"]");  // escaped text is never raw JSON
  EXPECT_EQ(doc.Text(),
            "{\"q\\\"n\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0001\\u001F\x7f\","
            "\"u\":\"\\u00E9\\u20AC\\uD83D\\uDE00\","
            "\"bad\":\"x\\uFFFDy\\uFFFD\","
            "\"raw\":\"[\\\"a\\/b\\\"]\"}");
  // The member is found again by the name as given, not duplicated.
  doc.AddPair("q\"n", int32_t{1});
  // Count stays 4, and the first member now holds 1, so lookup for the update matched the
  // unescaped name.
  EXPECT_EQ(doc.Count(), 4);
  EXPECT_EQ(doc.Item(0)->Value(), TkstVariant(int32_t{1}));

  // Escaped output reads back unchanged.
  TkstJSON copy;
  copy.Read(doc.Text());
  EXPECT_EQ(copy.Text(), doc.Text());

  // Off by default: the text is taken as raw JSON string content.
  TkstJSON plain;
  // Because escaping is off, the backslash and n in the given text are written as they stand.
  plain.AddPair("a", "x\\ny");
  EXPECT_EQ(plain.Text(), "{\"a\":\"x\\ny\"}");
}

TEST(JSONWrite, JSONEscapeRejectsBadUTF8) {
  const struct {
    const char* Input;
    const char* Expected;
  } cases[] = {
      {"\xC0\xAF", "\\uFFFD\\uFFFD"},                        // overlong "/"
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},             // encoded surrogate
      {"\xF4\x90\x80\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", "\\uFFFD\\uFFFD"},                        // cut off
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},                // U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(JSONEscape(c.Input), c.Expected) << c.Expected;
}

TEST(JSONWrite, NodeAndItemWrite) {
  TkstJSON other;
  other.Read("{\"x\":\"new\",\"y\":[9]}");
  auto x = other.Node("x");
  auto y = other.Node("y");

  TkstJSON doc;
  doc.Read("{\"a\":1,\"b\":2,\"a\":3}");
  auto oldA = doc.Node("a");
  // The given member brings its own name, so "x" takes the place of "a". The old member object
  // stays valid for its holder.
  doc.SetNode("a", x);  // first "a" only
  EXPECT_EQ(doc.Text(), "{\"x\":\"new\",\"b\":2,\"a\":3}");
  EXPECT_EQ(oldA->Value().AsString(), "1") << "a replaced member stays valid for its holder";

  doc.SetNode("missing", y);
  // An unknown name, or an index equal to Count (3), changes nothing, so the count stays 3.
  doc.SetItem(3, y);
  EXPECT_EQ(doc.Count(), 3);
  // Index 1 replaces "b" with y, including y's name.
  doc.SetItem(1, y);
  EXPECT_EQ(doc.Text(), "{\"x\":\"new\",\"y\":[9],\"a\":3}");
  EXPECT_THROW(doc.SetItem(-1, y), TkstListError);

  // Setting none removes the member.
  doc.SetNode("a", nullptr);
  doc.SetItem(0, nullptr);
  EXPECT_EQ(doc.Text(), "{\"y\":[9]}");

  // In an array no names are written.
  TkstJSON list;
  list.Read("[1,2]");
  // The placed member keeps its name "x", but an array writes no names.
  list.SetItem(0, x);
  EXPECT_EQ(list.Text(), "[\"new\",2]");

  // Through a member: forwarded to its child container.
  TkstJSON nested;
  nested.Read("{\"o\":{\"k\":1},\"l\":[1,2]}");
  // Called on a member, SetNode and SetItem act on its child container: "k" in "o" is replaced by
  // x, and item 1 of "l" by y.
  nested.Node("o")->SetNode("k", x);
  nested.Node("l")->SetItem(1, y);
  EXPECT_EQ(nested.Text(), "{\"o\":{\"x\":\"new\"},\"l\":[1,[9]]}");
}

TEST(JSONWrite, MemberKindAndValueWrite) {
  TkstJSON doc;
  doc.Read("{\"a\":1,\"b\":2}");
  auto a = doc.Node("a");
  a->SetValue(TkstVariant("1,5"));
  // Renaming changes the name written in place.
  a->SetName("c");
  // A member whose kind is set to undefined is not written, so "b" drops out of the text.
  doc.Node("b")->SetJSONType(kstJSONUndefined);
  EXPECT_EQ(doc.Text(), "{\"c\":1.5}") << "comma in a number is written as a point";
  // Switching the kind to string writes the stored text quoted, comma kept.
  a->SetJSONType(kstJSONString);
  EXPECT_EQ(doc.Text(), "{\"c\":\"1,5\"}");
}

TEST(JSONVariant, Conversions) {
  struct TVariantCase {
    const char* Name;
    TkstVariant Value;
    const char* Text;
    long long Integer;  // ignored when the integer conversion raises
    bool Raises;
  };
  // AsInt64 parses text and allows blanks around a signed number. A double converts to a nearby
  // integer: 2.5 gives 2 and -3.75 gives -4. A boolean true gives 1. Non-numeric text, empty text,
  // "true" and 1e300 throw TkstConvertError.
  const TVariantCase cases[] = {
      {"empty", TkstVariant(), "", 0, false},
      {"text number", TkstVariant("443"), "443", 443, false},
      {"text with blanks and sign", TkstVariant(" -7 "), " -7 ", -7, false},
      {"text not a number", TkstVariant("abc"), "abc", 0, true},
      {"empty text", TkstVariant(""), "", 0, true},
      {"text true", TkstVariant("true"), "true", 0, true},
      {"int32", TkstVariant(int32_t{-12}), "-12", -12, false},
      {"int64", TkstVariant(int64_t{5000000000}), "5000000000", 5000000000LL, false},
      {"double", TkstVariant(2.5), "2.5", 2, false},
      {"double rounds", TkstVariant(-3.75), "-3.75", -4, false},
      {"double huge", TkstVariant(1e300), "1e+300", 0, true},
      {"boolean", TkstVariant(true), "true", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Value.AsString(), c.Text);
    if (c.Raises) {
      EXPECT_THROW(c.Value.AsInt64(), TkstConvertError);
      EXPECT_THROW(c.Value.AsInteger(), TkstConvertError);
    } else {
      EXPECT_EQ(c.Value.AsInt64(), c.Integer);
    }
  }
  // Only a default-built variant is empty. Empty text still counts as a value.
  EXPECT_TRUE(TkstVariant().IsEmpty());
  EXPECT_FALSE(TkstVariant("").IsEmpty());
  // AsInteger has 32-bit range: 5000000000 throws, while the int32 maximum 2147483647 converts.
  EXPECT_THROW(TkstVariant(int64_t{5000000000}).AsInteger(), TkstConvertError);
  EXPECT_EQ(TkstVariant("2147483647").AsInteger(), 2147483647);
  try {
    TkstVariant("abc").AsInteger();
  } catch (const TkstConvertError& e) {
    // The message quotes the offending text.
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  // AsFloat accepts a sign, leading zeros and an exponent, but not a decimal comma, unlike number
  // writing through SetValue.
  EXPECT_DOUBLE_EQ(TkstVariant("+01.50E-3").AsFloat(), 0.0015);
  EXPECT_THROW(TkstVariant("1,5").AsFloat(), TkstConvertError);
}

TEST(JSONFactory, CreateAndRelease) {
  // The factory returns a document that it also holds, so the use count is 2 until release.
  auto doc = CreateJSONDocument();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Text(), "{}");
  EXPECT_EQ(doc.use_count(), 2) << "the factory keeps its own reference";
  doc->Read("{\"a\":1}");
  // Release drops only the factory's reference, and the caller's copy keeps its content.
  ReleaseJSONDocument(doc);
  EXPECT_EQ(doc.use_count(), 1);
  EXPECT_EQ(doc->Text(), "{\"a\":1}");
  ReleaseJSONDocument(doc);  // not in the list any more: nothing happens
  // Releasing a document the factory never created is a no-op.
  ReleaseJSONDocument(std::make_shared<TkstJSON>());
}

TEST(JSONFactory, ConcurrentCreateAndRelease) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each create and release 200 documents at once. If the caller is not the only
    // owner after a release, a factory reference was left behind, and abort ends the run.
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto doc = CreateJSONDocument();
        doc->Read("{\"i\":1}");
        ReleaseJSONDocument(doc);
        if (doc.use_count() != 1) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace kst
