#pragma once
// x-webkit-deflate-frame: the older per-frame compression. It takes no
// parameters in the offer; this end compresses with WindowBits, zlib's default
// level and memory level 1, and always takes context over.

#include <string>

#include "protocol/kstWebSocket_Extension_Base.h"

namespace kst {

class TkstWSExtension_DeflateFrame : public TkstWSExtension_Base {
 public:
  void Assign(const TkstWSExtension_Base& Source) override;
  bool DecodeExtension(const std::string& Item) override;
  std::string GetName() const override;
  std::string GetOffer() const override;

  int WindowBits() const { return FWindowBits; }
  // 8..15, else TkstWSException "Invalid Value for WindowBits %d" and no change.
  void SetWindowBits(int Value);

 protected:
  TDeflateParams DeflateParams() const override;

 private:
  int FWindowBits = 15;
};

}  // namespace kst
