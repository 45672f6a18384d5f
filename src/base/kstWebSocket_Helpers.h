#pragma once
// Text matching used by request handling. All comparisons fold ASCII letters
// only: header names, paths and tokens are ASCII, and folding other bytes
// would change UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kst {

char UpCaseAscii(char C);
char LowCaseAscii(char C);
std::string UpperCaseAscii(std::string_view Text);
std::string LowerCaseAscii(std::string_view Text);

// Equal ignoring ASCII case.
bool SameText(std::string_view A, std::string_view B);
// Prefix test: Text starts with Prefix, ignoring case. An empty Prefix matches.
bool TextStartsWith(std::string_view Text, std::string_view Prefix);
// Contains test: Sub occurs in Text, ignoring case. An empty Sub matches.
bool TextContains(std::string_view Text, std::string_view Sub);
// Index of the first case-insensitive occurrence of Sub in Text at or after
// From, or std::string::npos.
size_t TextFind(std::string_view Text, std::string_view Sub, size_t From = 0);
// Mask test: "*" matches any run (also empty), "?" exactly one character,
// everything else itself ignoring case. Runs in O(len(Text) * len(Mask)) at
// worst, so hostile masks such as "*a*a*a*a*b" cannot blow up.
bool TextMatchesMask(std::string_view Text, std::string_view Mask);

// UTF-8, by one set of rules for the whole library: shortest forms only, no
// surrogates, nothing past U+10FFFF.
//
// Length of the valid sequence at Text[I] (1 for an ASCII byte), or 0 when
// the bytes there are malformed or cut short. CodePoint, when given,
// receives the decoded value.
size_t UTF8SequenceLength(std::string_view Text, size_t I = 0, uint32_t* CodePoint = nullptr);

// The same check for text arriving in pieces.
class TkstUTF8Validator {
 public:
  // False once any byte so far is malformed (sticky).
  bool Feed(const uint8_t* P, size_t N);
  // True when everything fed is valid and no sequence is left open.
  bool Complete() const { return FValid && FNeed == 0; }
  void Reset() { *this = TkstUTF8Validator(); }

 private:
  bool FValid = true;
  uint8_t FNeed = 0;    // continuation bytes still expected
  uint8_t FLow = 0x80;  // range of the next continuation byte
  uint8_t FHigh = 0xBF;
};

// Pattern with each "%s" (or "%d") replaced by the next of Args, in order;
// a placeholder without an argument is left as it is.
std::string FormatText(std::string_view Pattern, std::initializer_list<std::string_view> Args);

}  // namespace kst
