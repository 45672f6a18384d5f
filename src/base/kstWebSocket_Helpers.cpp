#include "base/kstWebSocket_Helpers.h"

namespace kst {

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
