/*
 * Parses integer text for the command front-end. StrToInt64 trims blanks, reads an optional sign
 * and a $ or 0x hex prefix, then accumulates digits with an overflow check against a limit that
 * depends on the sign. StrToInt narrows that result to int. Every rejection goes through
 * RaiseNotInteger, so all failures raise the same TkstConvertError text.
 */
#include "base/kstBase_Exceptions.h"

#include <cctype>
#include <limits>

namespace kst {

namespace {
constexpr char kNotAnInteger[] = "' is not a valid integer value";

[[noreturn]] void RaiseNotInteger(const std::string& Text) {
  throw TkstConvertError("'" + Text + kNotAnInteger);
}
}  // namespace

long long StrToInt64(const std::string& Text) {
  size_t i = 0, n = Text.size();
  while (i < n && Text[i] == ' ') ++i;
  while (n > i && Text[n - 1] == ' ') --n;
  bool negative = false;
  if (i < n && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
  unsigned base = 10;
  if (i < n && Text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && Text[i] == '0' && (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Only space characters are trimmed. A text that is empty, all blanks, or only a sign or prefix
  // (such as "-", "$" or "0x") is rejected here.
  if (i >= n) RaiseNotInteger(Text);
  unsigned long long value = 0;
  // The negative limit is one larger, because the magnitude of the minimum long long
  // (9223372036854775808) exceeds the maximum by one. It is computed unsigned so it cannot
  // overflow.
  const unsigned long long limit = negative ? 0ULL + std::numeric_limits<long long>::max() + 1ULL
                                            : 0ULL + std::numeric_limits<long long>::max();
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(Text[i]);
    unsigned digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (base == 16 && std::isxdigit(c))
      digit = 10 + (std::tolower(c) - 'a');
    else
      RaiseNotInteger(Text);
    // The check comes before the multiply, so value*base+digit never passes limit. For example,
    // with base 10 and a limit of 127, value 12 and digit 8 give (127-8)/10 = 11, which is less
    // than 12, so it raises before reaching 128.
    if (value > (limit - digit) / base) RaiseNotInteger(Text);
    value = value * base + digit;
  }
  // value equals limit only for the minimum, whose magnitude cannot be negated as a long long.
  if (negative)
    return value == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

int StrToInt(const std::string& Text) {
  const long long value = StrToInt64(Text);
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    RaiseNotInteger(Text);
  return static_cast<int>(value);
}

}  // namespace kst
