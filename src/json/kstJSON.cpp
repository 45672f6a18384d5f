/*
 * Holds a small JSON document model together with its reader and writer. TkstVariant stores a
 * scalar and converts between text, integer, float and boolean on demand. TkstJSONParser reads
 * text into a TkstJSON, whose list holds TkstObjectJSON members; each member carries a name, a
 * kind, a scalar value or a child TkstJSON for nested objects and arrays. Add and the AddPair
 * overloads build or update members, and Text and WriteText turn the tree back into text.
 * JSONEscape produces pure-ASCII string content, and a process-wide list keeps created documents
 * alive until they are released.
 */
#include "json/kstJSON.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/kstBase_Exceptions.h"
#include "base/kstWebSocket_Classes_SyncObjs.h"
#include "base/kstWebSocket_Helpers.h"

namespace kst {

namespace {

inline constexpr char kJSONNullText[] = "null";
inline constexpr char kJSONTrueText[] = "true";
inline constexpr char kJSONFalseText[] = "false";
inline constexpr char kNotAFloat[] = "' is not a valid floating point value";
inline constexpr char kForeignJSONClass[] = "Cannot assign a JSON item of another class";

// The 64-byte buffer bounds the message, and snprintf truncates anything longer.
[[noreturn]] void RaiseListIndex(int Index) {
  char text[64];
  std::snprintf(text, sizeof text, kListIndexError, Index);
  throw TkstListError(text);
}

// Empty text is never a container.
bool StartsWithContainer(const std::string& Text) {
  return !Text.empty() && (Text[0] == '{' || Text[0] == '[');
}

// A null value passes through as null, which SetNode and SetItem treat as "erase". Any other
// IkstObjectJSON implementation is rejected with TkstAssignError.
std::shared_ptr<TkstObjectJSON> AsMember(const std::shared_ptr<IkstObjectJSON>& Value) {
  if (!Value) return nullptr;
  auto member = std::dynamic_pointer_cast<TkstObjectJSON>(Value);
  if (!member) throw TkstAssignError(kForeignJSONClass);
  return member;
}

// Only the low four bits count, so shifted callers need no mask: 0x1F >> 4 gives '1'.
char HexDigit(unsigned Value) { return "0123456789ABCDEF"[Value & 15]; }

void AppendUnicodeEscape(std::string& Out, unsigned Unit) {
  Out += "\\u";
  Out += HexDigit(Unit >> 12);
  Out += HexDigit(Unit >> 8);
  Out += HexDigit(Unit >> 4);
  Out += HexDigit(Unit);
}

struct TDocumentList {
  TkstCriticalSection Lock;
  std::vector<std::shared_ptr<IkstJSON>> Items;
};

// Function-local static, built on first use.
TDocumentList& Documents() {
  static TDocumentList list;
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// TkstVariant

std::string TkstVariant::AsString() const {
  // Floats use to_chars' shortest round-trip form, so 0.1 becomes "0.1".
  switch (Kind()) {
    case vkEmpty:
      return std::string();
    case vkText:
      return std::get<std::string>(FValue);
    case vkInteger:
      return std::to_string(std::get<int64_t>(FValue));
    case vkFloat: {
      char text[64];
      const auto result = std::to_chars(text, text + sizeof text, std::get<double>(FValue));
      return std::string(text, result.ptr);
    }
    case vkBoolean:
      return std::get<bool>(FValue) ? kJSONTrueText : kJSONFalseText;
  }
  return std::string();
}

int64_t TkstVariant::AsInt64() const {
  switch (Kind()) {
    case vkEmpty:
      return 0;
    case vkText:
      return StrToInt64(std::get<std::string>(FValue));
    case vkInteger:
      return std::get<int64_t>(FValue);
    case vkFloat: {
      // nearbyint uses the current rounding mode, which by default rounds ties to even: 2.5
      // becomes 2. The bounds are the int64_t range as doubles, and a NaN fails both comparisons.
      const double value = std::nearbyint(std::get<double>(FValue));
      if (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
        return static_cast<int64_t>(value);
      // Out of range or not finite: raises the usual conversion error.
      return StrToInt64(AsString());
    }
    case vkBoolean:
      return std::get<bool>(FValue) ? 1 : 0;
  }
  return 0;
}

double TkstVariant::AsFloat() const {
  switch (Kind()) {
    case vkEmpty:
      return 0;
    case vkText: {
      const std::string& text = std::get<std::string>(FValue);
      double value = 0;
      const char* first = text.data();
      // from_chars rejects a leading '+', so it is skipped: "+1.5" gives 1.5. The whole text must
      // be consumed, so "1.5x" and empty text throw.
      if (!text.empty() && text[0] == '+') ++first;
      const auto result = std::from_chars(first, text.data() + text.size(), value);
      if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
        throw TkstConvertError("'" + text + kNotAFloat);
      return value;
    }
    case vkInteger:
      return static_cast<double>(std::get<int64_t>(FValue));
    case vkFloat:
      return std::get<double>(FValue);
    case vkBoolean:
      return std::get<bool>(FValue) ? 1 : 0;
  }
  return 0;
}

// Text goes straight to StrToInt. Other kinds pass through AsInt64 first, and an out-of-range
// result such as 3000000000 is handed to StrToInt as text, so it fails the same way bad text does.
int TkstVariant::AsInteger() const {
  if (Kind() == vkText) return StrToInt(std::get<std::string>(FValue));
  const int64_t value = AsInt64();
  if (value < INT32_MIN || value > INT32_MAX) return StrToInt(std::to_string(value));
  return static_cast<int>(value);
}

// ---------------------------------------------------------------------------
// Parser

// Lenient recursive-descent reader over one text. A failure restores the
// position to where the construct began and is reported to the caller; the
// members appended before it stay.
class TkstJSONParser {
 public:
  // FText is a view, so the text passed in must outlive the parser.
  explicit TkstJSONParser(std::string_view Text) : FText(Text) {}

  bool ParseObject(TkstJSON& Into, int Depth) {
    // start is taken before the blanks are skipped, so a failure rewinds to before them.
    const size_t start = FPos;
    SkipBlanks();
    if (AtEnd() || FText[FPos] != '{') return Fail(start);
    ++FPos;
    for (;;) {
      if (AtEnd()) return Fail(start);
      SkipBlanks();
      if (!AtEnd() && FText[FPos] == '}') {
        ++FPos;
        return true;
      }
      std::string name;
      if (!ScanString(name)) return Fail(start);
      SkipBlanks();
      if (AtEnd() || FText[FPos] != ':') return Fail(start);
      ++FPos;
      SkipBlanks();
      if (!ParseValue(Into, std::move(name), Depth)) return Fail(start);
      SkipBlanks();
      // The comma is optional, so members separated only by blanks, and a trailing comma before
      // '}', are accepted.
      if (!AtEnd() && FText[FPos] == ',') ++FPos;
    }
  }

  bool ParseArray(TkstJSON& Into, int Depth) {
    const size_t start = FPos;
    SkipBlanks();
    if (AtEnd() || FText[FPos] != '[') return Fail(start);
    ++FPos;
    // The flag is set before any element is read, so a partly read array still writes back in
    // array form.
    Into.FIsArray = true;
    for (;;) {
      if (AtEnd()) return Fail(start);
      SkipBlanks();
      if (!AtEnd() && FText[FPos] == ']') {
        ++FPos;
        return true;
      }
      // Array elements get an empty name.
      if (!ParseValue(Into, std::string(), Depth)) return Fail(start);
      SkipBlanks();
      if (!AtEnd() && FText[FPos] == ',') ++FPos;
    }
  }

 private:
  bool AtEnd() const { return FPos >= FText.size(); }

  bool Fail(size_t Start) {
    FPos = Start;
    return false;
  }

  // TAB, LF, FF, CR and blank; "#" starts a comment up to the next LF.
  void SkipBlanks() {
    while (!AtEnd()) {
      const char c = FText[FPos];
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
        ++FPos;
      } else if (c == '#') {
        // The LF itself is left for the next loop pass, which skips it as a blank.
        const size_t lf = FText.find('\n', FPos);
        FPos = lf == std::string_view::npos ? FText.size() : lf;
      } else {
        break;
      }
    }
  }

  // Raw text between the quotes; escapes are stepped over, not decoded, so a
  // quote met between steps always ends the string.
  bool ScanString(std::string& Raw) {
    const size_t start = FPos;
    if (AtEnd() || FText[FPos] != '"') return Fail(start);
    ++FPos;
    for (;;) {
      if (AtEnd()) return Fail(start);
      const char c = FText[FPos];
      if (c == '"') {
        // The raw text keeps escapes as written: the input "a\"b" yields the five characters a\"b.
        Raw.assign(FText.substr(start + 1, FPos - start - 1));
        ++FPos;
        return true;
      }
      if (c != '\\') {
        ++FPos;
      } else if (FPos + 1 < FText.size() && FText[FPos + 1] == 'u') {
        if (FText.size() - FPos < 6) return Fail(start);
        FPos += 6;
      } else {
        // A trailing backslash moves FPos past the end, which AtEnd then reports as an
        // unterminated string.
        FPos += 2;
      }
    }
  }

  size_t ScanDigits() {
    const size_t start = FPos;
    while (!AtEnd() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
    return FPos - start;
  }

  // Accepts an optional sign, digits, an optional fraction that needs digits, and an optional
  // exponent. "+12e3" and "007" pass, while "1." and "-.5" fail. The text is kept, not converted.
  bool ScanNumber(std::string& Raw) {
    const size_t start = FPos;
    if (!AtEnd() && (FText[FPos] == '+' || FText[FPos] == '-')) ++FPos;
    if (ScanDigits() == 0) return Fail(start);
    if (!AtEnd() && FText[FPos] == '.') {
      ++FPos;
      if (ScanDigits() == 0) return Fail(start);
    }
    if (!AtEnd() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
      ++FPos;
      if (!AtEnd() && (FText[FPos] == '+' || FText[FPos] == '-')) ++FPos;
      if (ScanDigits() == 0) return Fail(start);
    }
    Raw.assign(FText.substr(start, FPos - start));
    return true;
  }

  // Word in lower case; the text may spell it in any letter case.
  bool ScanWord(std::string_view Word) {
    // On a short remainder or a mismatch, FPos is left unmoved.
    if (FText.size() - FPos < Word.size()) return false;
    for (size_t i = 0; i < Word.size(); ++i) {
      char c = FText[FPos + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != Word[i]) return false;
    }
    FPos += Word.size();
    return true;
  }

  // Every parsed scalar, numbers included, is stored as text in its variant. The kind alone tells
  // the writer how to render it.
  void Append(TkstJSON& Into, std::string Name, TkstJSONtype Kind, std::string Value) {
    auto member = std::make_shared<TkstObjectJSON>();
    member->FName = std::move(Name);
    member->FJSONType = Kind;
    member->FValue = TkstVariant(std::move(Value));
    Into.FList.push_back(std::move(member));
  }

  // Dispatches on the first character. The default case returns false without moving.
  bool ParseValue(TkstJSON& Into, std::string Name, int Depth) {
    if (AtEnd()) return false;
    const size_t start = FPos;
    std::string raw;
    switch (FText[FPos]) {
      case '"':
        if (!ScanString(raw)) return Fail(start);
        Append(Into, std::move(Name), kstJSONString, std::move(raw));
        return true;
      case '+':
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!ScanNumber(raw)) return Fail(start);
        Append(Into, std::move(Name), kstJSONNumber, std::move(raw));
        return true;
      case 'f':
      case 'F':
        if (!ScanWord(kJSONFalseText)) return Fail(start);
        // The lower-case spelling is stored whatever the input case, so TRUE is written back as
        // true.
        Append(Into, std::move(Name), kstJSONBoolean, kJSONFalseText);
        return true;
      case 't':
      case 'T':
        if (!ScanWord(kJSONTrueText)) return Fail(start);
        Append(Into, std::move(Name), kstJSONBoolean, kJSONTrueText);
        return true;
      case 'n':
      case 'N':
        if (!ScanWord(kJSONNullText)) return Fail(start);
        Append(Into, std::move(Name), kstJSONNull, kJSONNullText);
        return true;
      case '[':
      case '{': {
        // Read starts at Depth 1, so nesting stops once a container would open at kJSONMaxDepth.
        if (Depth >= kJSONMaxDepth) return Fail(start);
        const bool isArray = FText[FPos] == '[';
        auto member = std::make_shared<TkstObjectJSON>();
        member->FName = std::move(Name);
        member->FJSONType = isArray ? kstJSONList : kstJSONObject;
        member->FJSONObject = std::make_shared<TkstJSON>();
        const bool ok = isArray ? ParseArray(*member->FJSONObject, Depth + 1)
                                : ParseObject(*member->FJSONObject, Depth + 1);
        // A nested container that failed still keeps what it read.
        Into.FList.push_back(std::move(member));
        // Fail always returns false, so on failure this rewinds and reports failure in one
        // expression.
        return ok || Fail(start);
      }
      default:
        return false;
    }
  }

  std::string_view FText;
  size_t FPos = 0;
};

// ---------------------------------------------------------------------------
// TkstJSON

int TkstJSON::Count() const { return static_cast<int>(FList.size()); }

// Linear scan that returns the first member with that name.
std::shared_ptr<TkstObjectJSON> TkstJSON::Find(const std::string& Name) const {
  for (const auto& member : FList)
    if (member->FName == Name) return member;
  return nullptr;
}

std::shared_ptr<IkstObjectJSON> TkstJSON::Node(const std::string& Name) const { return Find(Name); }

// Only an existing member is replaced or erased; an unknown name changes nothing. A foreign value
// throws before the list is touched.
void TkstJSON::SetNode(const std::string& Name, std::shared_ptr<IkstObjectJSON> Value) {
  auto member = AsMember(Value);
  for (auto it = FList.begin(); it != FList.end(); ++it) {
    if ((*it)->FName != Name) continue;
    if (member)
      *it = std::move(member);
    else
      FList.erase(it);
    return;
  }
}

// A negative index throws, while an index past the end yields null.
std::shared_ptr<IkstObjectJSON> TkstJSON::Item(int Index) const {
  if (Index < 0) RaiseListIndex(Index);
  if (static_cast<size_t>(Index) >= FList.size()) return nullptr;
  return FList[static_cast<size_t>(Index)];
}

// The class check runs before the range check, so a foreign value throws even for an out-of-range
// index; an in-range null erases and shifts later items down.
void TkstJSON::SetItem(int Index, std::shared_ptr<IkstObjectJSON> Value) {
  if (Index < 0) RaiseListIndex(Index);
  auto member = AsMember(Value);
  if (static_cast<size_t>(Index) >= FList.size()) return;
  if (member)
    FList[static_cast<size_t>(Index)] = std::move(member);
  else
    FList.erase(FList.begin() + Index);
}

std::shared_ptr<IkstObjectJSON> TkstJSON::Add(const std::string& Name, TkstJSONtype Kind,
                                              const TkstVariant& Value) {
  // With escaping on, lookup and storage both use the escaped name. An existing member is updated
  // in place and keeps its position.
  const std::string name = FEscapeStrings ? JSONEscape(Name) : Name;
  auto member = Find(name);
  const bool isNew = !member;
  if (isNew) {
    member = std::make_shared<TkstObjectJSON>();
    member->FName = name;
  }
  // An update applies the same rules as a new member, so the written text
  // always matches the kind and quoting of the value given last.
  member->FJSONType = Kind;
  member->FQuoted = true;
  member->FValue = TkstVariant();
  switch (Kind) {
    case kstJSONObject:
    case kstJSONList:
      // The child is cleared and refilled from the text, so an update replaces its earlier
      // members.
      member->Child().Read(Value.AsString());
      break;
    case kstJSONString: {
      // Text starting with "{" or "[" is raw JSON, unless it is being escaped:
      // escaped text is plain text and always goes inside quotes.
      std::string text = Value.AsString();
      // Example: without escaping, AddPair("a", "[1,2]") is written as "a":[1,2].
      if (FEscapeStrings)
        text = JSONEscape(text);
      else
        member->FQuoted = !StartsWithContainer(text);
      member->FValue = TkstVariant(std::move(text));
      break;
    }
    default:
      member->FValue = Value;
      break;
  }
  // Dropping the child stops a member that changed from an object to a scalar from carrying its
  // old subtree.
  if (Kind != kstJSONObject && Kind != kstJSONList) member->FJSONObject.reset();
  if (isNew) FList.push_back(member);
  return member;
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddPair(const std::string& Name,
                                                  const std::string& Value) {
  return Add(Name, kstJSONString, TkstVariant(Value));
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddPair(const std::string& Name, const char* Value) {
  return Add(Name, kstJSONString, TkstVariant(Value ? Value : ""));
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddPair(const std::string& Name, int32_t Value) {
  return Add(Name, kstJSONNumber, TkstVariant(Value));
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddPair(const std::string& Name, int64_t Value) {
  return Add(Name, kstJSONNumber, TkstVariant(Value));
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddPair(const std::string& Name, double Value) {
  return Add(Name, kstJSONNumber, TkstVariant(Value));
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddPair(const std::string& Name, bool Value) {
  return Add(Name, kstJSONBoolean, TkstVariant(Value ? kJSONTrueText : kJSONFalseText));
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddPair(const std::string& Name) {
  // The empty text is not written out; kstJSONNull always writes null.
  return Add(Name, kstJSONNull, TkstVariant(""));
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddObject(const std::string& Name,
                                                    const std::string& Text) {
  return Add(Name, kstJSONObject, TkstVariant(Text));
}

std::shared_ptr<IkstObjectJSON> TkstJSON::AddArray(const std::string& Name,
                                                   const std::string& Text) {
  return Add(Name, kstJSONList, TkstVariant(Text));
}

void TkstJSON::Clear() { FList.clear(); }

// Errors are not reported: a failed parse leaves whatever members were read before the fault.
void TkstJSON::Read(std::string_view Text) noexcept {
  try {
    Clear();
    FIsArray = false;
    TkstJSONParser parser(Text);
    // Only a "[" as the very first character makes an array document.
    if (!Text.empty() && Text[0] == '[')
      parser.ParseArray(*this, 1);
    else
      parser.ParseObject(*this, 1);
  } catch (...) {
    // Out of memory: keep what was read, as for any other fault.
  }
}

// Members whose text is empty, such as undefined ones, are skipped entirely, so no empty slots
// appear between commas.
std::string TkstJSON::MembersText(bool ArrayForm) const {
  std::string out;
  for (const auto& member : FList) {
    const std::string text = member->WriteText(ArrayForm);
    if (text.empty()) continue;
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

std::string TkstJSON::Text() const {
  return FIsArray ? "[" + MembersText(true) + "]" : "{" + MembersText(false) + "}";
}

// ---------------------------------------------------------------------------
// TkstObjectJSON

TkstJSON& TkstObjectJSON::Child() {
  // The child is created on first use, so callers always get a usable object.
  if (!FJSONObject) FJSONObject = std::make_shared<TkstJSON>();
  return *FJSONObject;
}

std::shared_ptr<IkstJSON> TkstObjectJSON::JSONObject() {
  Child();
  // Asking for the child turns a scalar member into an object, while a list keeps its kind.
  if (FJSONType != kstJSONList) FJSONType = kstJSONObject;
  return FJSONObject;
}

void TkstObjectJSON::SetJSONObject(std::shared_ptr<IkstJSON> Value) {
  // Clearing the child leaves FJSONType unchanged.
  if (!Value) {
    FJSONObject.reset();
    return;
  }
  auto child = std::dynamic_pointer_cast<TkstJSON>(Value);
  if (!child) throw TkstAssignError(kForeignJSONClass);
  FJSONObject = std::move(child);
}

std::shared_ptr<IkstObjectJSON> TkstObjectJSON::Node(const std::string& Name) const {
  return FJSONObject ? FJSONObject->Node(Name) : nullptr;
}

void TkstObjectJSON::SetNode(const std::string& Name, std::shared_ptr<IkstObjectJSON> Value) {
  JSONObject()->SetNode(Name, std::move(Value));
}

std::shared_ptr<IkstObjectJSON> TkstObjectJSON::Item(int Index) const {
  if (FJSONObject) return FJSONObject->Item(Index);
  // Without a child, a negative index still throws, as it does in TkstJSON::Item.
  if (Index < 0) RaiseListIndex(Index);
  return nullptr;
}

void TkstObjectJSON::SetItem(int Index, std::shared_ptr<IkstObjectJSON> Value) {
  JSONObject()->SetItem(Index, std::move(Value));
}

TkstVariant TkstObjectJSON::Value() {
  switch (FJSONType) {
    case kstJSONObject:
      return TkstVariant(Child().Text());
    case kstJSONList:
      // Marking the child as an array makes Text wrap its members in brackets instead of braces.
      Child().SetIsArray(true);
      return TkstVariant(Child().Text());
    default:
      return FValue;
  }
}

int TkstObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

std::string TkstObjectJSON::ValueText() const {
  // A number that is not finite has no JSON spelling.
  if (FValue.Kind() == vkFloat && !std::isfinite(FValue.AsFloat())) return kJSONNullText;
  return FValue.AsString();
}

std::string TkstObjectJSON::WriteText(bool ArrayForm) const {
  std::string body;
  switch (FJSONType) {
    case kstJSONUndefined:
      return std::string();
    case kstJSONObject:
      // An object member without a child is written as {}.
      body = FJSONObject ? FJSONObject->Text() : "{}";
      break;
    case kstJSONList:
      body = "[" + (FJSONObject ? FJSONObject->MembersText(true) : std::string()) + "]";
      break;
    case kstJSONString:
      body = FValue.AsString();
      // Quotes are added when FQuoted is set or the text is empty, unless the text already starts
      // with a quote.
      if ((FQuoted || body.empty()) && (body.empty() || body[0] != '"')) body = '"' + body + '"';
      break;
    case kstJSONNumber:
    case kstJSONBoolean:
      body = ValueText();
      // Decimal commas become dots, so a stored number text "1,5" is written as 1.5.
      for (char& c : body)
        if (c == ',') c = '.';
      if (body.empty()) body = kJSONNullText;
      break;
    case kstJSONNull:
      body = kJSONNullText;
      break;
  }
  // Array elements never carry a name; object members always do, also an
  // empty one, so the text reads back as the same structure.
  if (ArrayForm) return body;
  return '"' + FName + "\":" + body;
}

// ---------------------------------------------------------------------------
// Escaping

std::string JSONEscape(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size();) {
    const unsigned char c = static_cast<unsigned char>(Text[i]);
    if (c < 128) {
      switch (c) {
        case 8:
          out += "\\b";
          break;
        case 9:
          out += "\\t";
          break;
        case 10:
          out += "\\n";
          break;
        case 12:
          out += "\\f";
          break;
        case 13:
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '/':
          out += "\\/";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 32)
            AppendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = UTF8SequenceLength(Text, i, &codePoint);
    if (length == 0) {
      AppendUnicodeEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (codePoint >= 0x10000) {
      const unsigned v = codePoint - 0x10000;
      AppendUnicodeEscape(out, 0xD800 + (v >> 10));
      AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnicodeEscape(out, codePoint);
    }
    i += length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Factory

std::shared_ptr<IkstJSON> CreateJSONDocument() {
  // The list holds its own reference, which keeps the document alive until ReleaseJSONDocument.
  auto document = std::make_shared<TkstJSON>();
  TDocumentList& list = Documents();
  TkstLock guard(list.Lock);
  list.Items.push_back(document);
  return document;
}

// Removes the first entry that is the same pointer. An unknown document is ignored, and the object
// itself lives on while callers still hold references.
void ReleaseJSONDocument(const std::shared_ptr<IkstJSON>& Document) {
  TDocumentList& list = Documents();
  TkstLock guard(list.Lock);
  for (auto it = list.Items.begin(); it != list.Items.end(); ++it) {
    if (*it == Document) {
      list.Items.erase(it);
      return;
    }
  }
}

}  // namespace kst
