// Negotiates arbitrary Sec-WebSocket-Extensions offers. An offer is either
// refused with the library's exceptions or yields at most one active
// compressor, window bits in range, well-formed reply lines that our client
// side accepts, and a working compressed exchange both ways.
// Input: one configuration byte (enabled members, preset options), then the offer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "protocol/kstWebSocket_Extensions.h"

namespace {

void CheckSet(const kst::TkstWSExtensions& Set) {
  const auto& P = Set.PerMessage_Deflate();
  if (P.Active() && Set.DeflateFrame().Active()) std::abort();
  if (Set.ExtensionNegotiated() != (P.Active() || Set.DeflateFrame().Active())) std::abort();
  for (int Bits :
       {P.ClientMaxWindowBits(), P.ServerMaxWindowBits(), Set.DeflateFrame().WindowBits()})
    if (Bits < 8 || Bits > 15) std::abort();
}

void Exchange(kst::TkstWSExtensions& From, kst::TkstWSExtensions& To, const std::string& Text) {
  kst::TkstBytes Wire(Text.begin(), Text.end());
  From.WriteStream(Wire);
  To.DecodeHeader(0xC1);
  To.ReadStream(Wire, 1 << 20);
  if (std::string(Wire.begin(), Wire.end()) != Text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t Config = Data[0];
  const std::string Offer(reinterpret_cast<const char*>(Data + 1), Size - 1);

  kst::TkstWSExtensions Server;
  Server.SetMode(kst::appServer);
  Server.PerMessage_Deflate().SetEnabled(Config & 1);
  Server.DeflateFrame().SetEnabled(Config & 2);
  if (Config & 4) Server.PerMessage_Deflate().SetServerNoContextTakeOver(true);
  if (Config & 8) Server.PerMessage_Deflate().SetServerMaxWindowBits(8 + (Config >> 5));
  try {
    Server.DecodeExtensions(Offer);
  } catch (const kst::TkstWSException&) {
    return 0;
  } catch (const kst::TkstConvertError&) {
    return 0;
  }
  CheckSet(Server);
  std::vector<std::string> Lines;
  Server.WriteHeader(Lines);
  if (Lines.size() != (Server.ExtensionNegotiated() ? 1u : 0u)) std::abort();
  if (Lines.empty()) return 0;
  const std::string Prefix = "Sec-WebSocket-Extensions: ";
  if (Lines[0].compare(0, Prefix.size(), Prefix) != 0) std::abort();
  if (Lines[0].find_first_of("\r\n,") != std::string::npos) std::abort();

  kst::TkstWSExtensions Client;
  Client.SetMode(kst::appClient);
  Client.PerMessage_Deflate().SetEnabled(true);
  Client.DeflateFrame().SetEnabled(true);
  Client.DecodeExtensions(Lines[0].substr(Prefix.size()));
  CheckSet(Client);
  if (Client.GetList().size() != 1) std::abort();

  const std::string Text = "negotiated negotiated negotiated " + Offer.substr(0, 64);
  for (int i = 0; i < 2; ++i) {
    Exchange(Server, Client, Text);
    Exchange(Client, Server, Text);
  }
  return 0;
}
