/*
 * Table tests for the ASCII case-insensitive text helpers (prefix, contains, find, wildcard masks,
 * case conversion, comparison), for the positional placeholder formatter, and for the UTF-8
 * checks. Each table row carries its expected result. The UTF-8 table runs through both the
 * single-sequence reader and the incremental validator, fed at every split point, so the two must
 * agree.
 */
#include "base/kstWebSocket_Helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace kst {
namespace {

// Named yes and no values for table columns, in place of bare bools.
enum TWant { kNo, kYes };

TEST(TextMatching, PrefixAndContains) {
  struct Case {
    const char* Text;
    const char* Part;
    TWant Prefix;
    TWant Contains;
  } cases[] = {
      {"GET /chat HTTP/1.1", "get ", kYes, kYes},
      {"Upgrade: WebSocket", "upgrade:", kYes, kYes},
      {"keep-alive, Upgrade", "upgrade", kNo, kYes},
      {"abc", "abcd", kNo, kNo},
      {"abc", "", kYes, kYes},
      {"", "", kYes, kYes},
      {"", "a", kNo, kNo},
      {"ABC", "b", kNo, kYes},
      {"a\xC3\xA4", "A\xC3\x84", kNo, kNo},  // non-ASCII bytes are not folded
  };
  for (const auto& c : cases) {
    // Matching folds ASCII case only; an empty Part is a prefix of, and contained in, any text,
    // including empty text.
    EXPECT_EQ(TextStartsWith(c.Text, c.Part), c.Prefix == kYes) << c.Text << " / " << c.Part;
    EXPECT_EQ(TextContains(c.Text, c.Part), c.Contains == kYes) << c.Text << " / " << c.Part;
  }
  // Returns the offset of the first case-insensitive match at or after the start: from 3 the next
  // match is at 5, from 6 there is none, and a start past the end gives npos.
  EXPECT_EQ(TextFind("xxAbxab", "AB"), 2u);
  EXPECT_EQ(TextFind("xxAbxab", "AB", 3), 5u);
  EXPECT_EQ(TextFind("xxAbxab", "AB", 6), std::string::npos);
  EXPECT_EQ(TextFind("ab", "b", 99), std::string::npos);
}

TEST(TextMatching, Mask) {
  struct Case {
    const char* Text;
    const char* Mask;
    TWant Want;
  } cases[] = {
      {"", "", kYes},
      {"", "*", kYes},
      {"", "?", kNo},
      {"a", "", kNo},
      {"/kst/auth/url/user/pw", "/KST/AUTH/URL/*", kYes},
      {"index.html", "*.HTM?", kYes},
      {"index.htm", "*.htm?", kNo},
      {"abc", "a*c", kYes},
      {"ac", "a*c", kYes},
      {"abcbc", "a*bc", kYes},
      {"abcbd", "a*bc", kNo},
      {"abc", "a?c", kYes},
      {"abbc", "a?c", kNo},
      {"mississippi", "m*iss*ppi", kYes},
      {"mississippi", "m*iss*ppx", kNo},
      {"abc", "***", kYes},
      {"a*c", "a*c", kYes},
      {"x", "**?**", kYes},
  };
  // A star matches any run, including an empty one, and a question mark matches exactly one
  // character. The whole text must match, case-insensitively, and a star in the text is an
  // ordinary character.
  for (const auto& c : cases)
    EXPECT_EQ(TextMatchesMask(c.Text, c.Mask), c.Want == kYes) << c.Text << " ~ " << c.Mask;
}

TEST(TextMatching, HostileMaskFinishes) {
  // Exponential backtracking would never finish these.
  const std::string text(20000, 'a');
  std::string mask;
  for (int i = 0; i < 200; ++i) mask += "*a";
  // 200 stars against 20000 characters: the final b can never match, and the check must still
  // return in reasonable time.
  EXPECT_FALSE(TextMatchesMask(text, mask + "b"));
  EXPECT_TRUE(TextMatchesMask(text, mask + "*"));
  // The 500 question marks take the first 500 characters, then *c fails because the text ends in
  // b.
  EXPECT_FALSE(TextMatchesMask(text + "b", std::string(500, '?') + "*c"));
}

TEST(TextMatching, CaseHelpers) {
  // Only ASCII letters change; the trailing non-ASCII bytes are left as they are.
  EXPECT_EQ(UpperCaseAscii("Sec-WebSocket-Key \xC3\xA4"), "SEC-WEBSOCKET-KEY \xC3\xA4");
  EXPECT_EQ(LowerCaseAscii("Sec-WebSocket-Key \xC3\x84"), "sec-websocket-key \xC3\x84");
  EXPECT_TRUE(SameText("Connection", "cONNECTION"));
  EXPECT_FALSE(SameText("Connection", "Connections"));
  EXPECT_FALSE(SameText("[", "{"));  // folding letters only
}

TEST(TextFormat, PlaceholdersTakeTheArgumentsInOrder) {
  EXPECT_EQ(FormatText("Server Listening on %s:%s", {"*", "8080"}), "Server Listening on *:8080");
  EXPECT_EQ(FormatText("Invalid Value for WindowBits %d", {"16"}),
            "Invalid Value for WindowBits 16");
  // %d and %s are treated alike: each takes the next argument as text.
  EXPECT_EQ(FormatText("a %d b %s", {"7", "x"}), "a 7 b x");
  // An argument is not scanned again; a placeholder without one stays.
  EXPECT_EQ(FormatText("%s|%s|%s", {"%s", "2"}), "%s|2|%s");
  // A lone %, an unknown %x and a trailing % stay as written and use up no argument.
  EXPECT_EQ(FormatText("100% %x %", {"a"}), "100% %x %");
}

// One set of rules for every UTF-8 check: the sequence reader and the
// incremental validator must agree on each case.
TEST(UTF8, SequencesAndThePieceByPieceCheckAgree) {
  enum TValid { kInvalid, kValid };
  const struct {
    const char* Name;
    std::string Bytes;
    TValid Valid;
    uint32_t CodePoint;  // of the first sequence, when valid
  } cases[] = {
      {"ASCII", "A", kValid, 0x41},
      {"two bytes", "\xC3\xA9", kValid, 0xE9},
      {"three bytes", "\xE2\x98\x83", kValid, 0x2603},
      {"four bytes", "\xF0\x9D\x84\x9E", kValid, 0x1D11E},
      {"highest code point", "\xF4\x8F\xBF\xBF", kValid, 0x10FFFF},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kInvalid, 0},
      {"overlong two bytes", "\xC0\xAF", kInvalid, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", kInvalid, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", kInvalid, 0},
      {"surrogate", "\xED\xA0\x80", kInvalid, 0},
      {"lone continuation", "\x80", kInvalid, 0},
      {"cut short", "\xE2\x98", kInvalid, 0},
      {"F5", "\xF5\x80\x80\x80", kInvalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    uint32_t codePoint = 0;
    const size_t length = UTF8SequenceLength(c.Bytes, 0, &codePoint);
    // A valid case must be a single sequence covering all its bytes; any invalid case gives length
    // 0.
    EXPECT_EQ(length, c.Valid == kValid ? c.Bytes.size() : 0u);
    if (c.Valid == kValid) {
      EXPECT_EQ(codePoint, c.CodePoint);
    }
    // Cuts at 0 and at the size feed an empty piece first or last; every cut in between splits a
    // sequence, so the validator must keep partial state across Feed calls.
    for (size_t cut = 0; cut <= c.Bytes.size(); ++cut) {
      TkstUTF8Validator validator;
      const auto* p = reinterpret_cast<const uint8_t*>(c.Bytes.data());
      validator.Feed(p, cut);
      validator.Feed(p + cut, c.Bytes.size() - cut);
      EXPECT_EQ(validator.Complete(), c.Valid == kValid) << "cut at " << cut;
    }
  }
  // At an offset, and past the end.
  EXPECT_EQ(UTF8SequenceLength("a\xC3\xA9", 1), 2u);
  EXPECT_EQ(UTF8SequenceLength("a", 1), 0u);
}

}  // namespace
}  // namespace kst
