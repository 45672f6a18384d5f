/*
 * Adapts the shared deflate engine to x-webkit-deflate-frame. An item is accepted when it contains
 * the name in any case, and it is answered with the bare name while its parameters are ignored.
 * Our output uses FWindowBits, zlib's default level, memory level 1 and context takeover.
 */
#include "protocol/kstWebSocket_Extension_DeflateFrame.h"

#include <zlib.h>

#include "protocol/kstWebSocket_Const.h"

namespace kst {

namespace {
constexpr int kDeflateFrameMemLevel = 1;
}

void TkstWSExtension_DeflateFrame::Assign(const TkstWSExtension_Base& Source) {
  TkstWSExtension_Base::Assign(Source);
  // A source of any other member type passes on only the base options.
  if (auto* S = dynamic_cast<const TkstWSExtension_DeflateFrame*>(&Source))
    FWindowBits = S->FWindowBits;
}

bool TkstWSExtension_DeflateFrame::DecodeExtension(const std::string& Item) {
  if (!ContainsText(Item, kDeflateFrame)) return false;
  FHeaderExtension = kDeflateFrame;
  return true;
}

std::string TkstWSExtension_DeflateFrame::GetName() const { return kDeflateFrame; }

std::string TkstWSExtension_DeflateFrame::GetOffer() const { return kDeflateFrame; }

void TkstWSExtension_DeflateFrame::SetWindowBits(int Value) {
  CheckWindowBits(Value);
  FWindowBits = Value;
}

TkstWSExtension_Base::TDeflateParams TkstWSExtension_DeflateFrame::DeflateParams() const {
  return {Z_DEFAULT_COMPRESSION, FWindowBits, kDeflateFrameMemLevel, true};
}

}  // namespace kst
