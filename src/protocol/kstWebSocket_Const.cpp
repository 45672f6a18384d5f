/*
 * Fills the single placeholder of the layer's message patterns, such as kErrorDeflatingFrame's %s,
 * with a string or an integer's decimal text.
 */
#include "protocol/kstWebSocket_Const.h"

namespace kst {

std::string FormatText(const char* Pattern, const std::string& Arg) {
  std::string Result(Pattern);
  // Only the first %s or %d is replaced, so "ZLib Error (%d)" with -3 gives "ZLib Error (-3)"; a
  // pattern without a placeholder comes back unchanged.
  for (size_t i = 0; i + 1 < Result.size(); ++i) {
    if (Result[i] == '%' && (Result[i + 1] == 's' || Result[i + 1] == 'd')) {
      Result.replace(i, 2, Arg);
      break;
    }
  }
  return Result;
}

std::string FormatText(const char* Pattern, long long Arg) {
  return FormatText(Pattern, std::to_string(Arg));
}

}  // namespace kst
