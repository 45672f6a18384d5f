/*
 * Provides ASCII-only case folding and comparisons, a case-insensitive substring search and
 * wildcard matcher built on them, strict UTF-8 checking and a simple placeholder formatter.
 * UTF8SequenceLength decodes one sequence from a whole string, while TkstUTF8Validator carries the
 * same check across pieces in its FNeed, FLow and FHigh state. Both take their lead-byte rules
 * from UTF8Lead.
 */
#include "base/kstWebSocket_Helpers.h"

namespace kst {

namespace {

// A lead byte: how many continuation bytes follow and the range of the
// first of them (the others are 80..BF). False for a byte no sequence
// starts with.
bool UTF8Lead(uint8_t B, uint8_t& Need, uint8_t& Low, uint8_t& High) {
  Low = 0x80;
  High = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (B >= 0xC2 && B <= 0xDF) {
    Need = 1;
  } else if (B >= 0xE0 && B <= 0xEF) {
    Need = 2;
    if (B == 0xE0) Low = 0xA0;   // overlong
    if (B == 0xED) High = 0x9F;  // surrogates
  } else if (B >= 0xF0 && B <= 0xF4) {
    Need = 3;
    if (B == 0xF0) Low = 0x90;   // overlong
    if (B == 0xF4) High = 0x8F;  // past U+10FFFF
  } else {
    return false;
  }
  return true;
}

}  // namespace

size_t UTF8SequenceLength(std::string_view Text, size_t I, uint32_t* CodePoint) {
  const auto byte = [&](size_t K) { return static_cast<uint8_t>(Text[K]); };
  if (I >= Text.size()) return 0;
  const uint8_t lead = byte(I);
  if (lead < 0x80) {
    if (CodePoint) *CodePoint = lead;
    return 1;
  }
  uint8_t need = 0, low = 0, high = 0;
  // A true size test means too few bytes remain: E2 at I = 0 in a 2-byte string needs 2 more bytes
  // but has only 1.
  if (!UTF8Lead(lead, need, low, high) || Text.size() - I <= need) return 0;
  // The lead keeps 6 - need payload bits, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  uint32_t value = lead & (0x3F >> need);
  for (size_t k = 1; k <= need; ++k) {
    const uint8_t next = byte(I + k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (CodePoint) *CodePoint = value;
  return need + 1u;
}

bool TkstUTF8Validator::Feed(const uint8_t* P, size_t N) {
  for (size_t i = 0; i < N && FValid; ++i) {
    const uint8_t B = P[i];
    if (FNeed > 0) {
      // Only the first continuation byte after a lead has the narrowed range, and the reset below
      // widens it for the rest. Any byte outside the range, ASCII included, clears FValid and
      // stops the loop.
      if (B < FLow || B > FHigh) FValid = false;
      --FNeed;
      FLow = 0x80;
      FHigh = 0xBF;
    } else if (B >= 0x80) {
      FValid = UTF8Lead(B, FNeed, FLow, FHigh);
    }
  }
  return FValid;
}

char UpCaseAscii(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C; }

char LowCaseAscii(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

std::string UpperCaseAscii(std::string_view Text) {
  std::string result(Text);
  for (char& c : result) c = UpCaseAscii(c);
  return result;
}

std::string LowerCaseAscii(std::string_view Text) {
  std::string result(Text);
  for (char& c : result) c = LowCaseAscii(c);
  return result;
}

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (LowCaseAscii(A[i]) != LowCaseAscii(B[i])) return false;
  return true;
}

bool TextStartsWith(std::string_view Text, std::string_view Prefix) {
  return Prefix.size() <= Text.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

size_t TextFind(std::string_view Text, std::string_view Sub, size_t From) {
  // From is checked first so Text.size() - From cannot wrap. An empty Sub returns From when From
  // is within Text.
  if (From > Text.size() || Sub.size() > Text.size() - From) return std::string::npos;
  for (size_t i = From; i + Sub.size() <= Text.size(); ++i)
    if (SameText(Text.substr(i, Sub.size()), Sub)) return i;
  return std::string::npos;
}

bool TextContains(std::string_view Text, std::string_view Sub) {
  return TextFind(Text, Sub) != std::string::npos;
}

bool TextMatchesMask(std::string_view Text, std::string_view Mask) {
  // Greedy scan that remembers only the last "*": when a later literal fails,
  // that star absorbs one more character. Earlier stars never need revisiting,
  // which keeps the work polynomial.
  size_t t = 0, m = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < Text.size()) {
    if (m < Mask.size() && Mask[m] == '*') {
      star = m++;
      resume = t;
    } else if (m < Mask.size() &&
               (Mask[m] == '?' || LowCaseAscii(Mask[m]) == LowCaseAscii(Text[t]))) {
      ++m;
      ++t;
    } else if (star != std::string_view::npos) {
      // This is the backtrack step. "abc" against "a*c" fails 'c' against 'b', so the star takes
      // 'b' and matching resumes at t = 2, where 'c' matches.
      m = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (m < Mask.size() && Mask[m] == '*') ++m;
  return m == Mask.size();
}

std::string FormatText(std::string_view Pattern, std::initializer_list<std::string_view> Args) {
  std::string result;
  auto next = Args.begin();
  size_t i = 0;
  while (i < Pattern.size()) {
    if (Pattern[i] == '%' && i + 1 < Pattern.size() &&
        (Pattern[i + 1] == 's' || Pattern[i + 1] == 'd') && next != Args.end()) {
      result += *next++;
      i += 2;
    } else {
      result += Pattern[i++];
    }
  }
  return result;
}

}  // namespace kst
