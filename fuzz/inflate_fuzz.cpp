// Inflates arbitrary compressed messages, whole and frame by frame, with a
// size limit: both ways must agree, output never passes the limit, and only
// the library's compression exceptions leave. Then compresses the same bytes
// as plain messages and checks they come back unchanged.
// Input: one configuration byte (window bits, context takeover, limit, split
// point), then chunks, each led by a byte giving its length: one message each.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/kstWebSocket_Extensions.h"

namespace {

using kst::TkstBytes;

std::string Negotiation(uint8_t Config) {
  const int Bits = 8 + (Config & 7);
  std::string Offer = "permessage-deflate; client_max_window_bits=" + std::to_string(Bits) +
                      "; serv_max_window_bits=" + std::to_string(Bits);
  if (Config & 8) Offer += "; server_no_context_takeover; client_no_context_takeover";
  return Offer;
}

void Setup(kst::TkstWSExtensions& Set, kst::TwsApplicationMode Mode, const std::string& Offer) {
  Set.SetMode(Mode);
  Set.PerMessage_Deflate().SetEnabled(true);
  Set.DecodeExtensions(Offer);
  if (!Set.Compressing()) std::abort();
}

// Outcome text: the inflated bytes, or the kind of failure.
std::string Inflate(kst::TkstWSExtensions& Set, const TkstBytes& In, size_t Split, uint64_t Max) {
  TkstBytes Out;
  try {
    if (Split > In.size()) {
      Set.Compressor()->InflateMessage(In.data(), In.size(), Max, Out);
    } else {
      Set.InflatePiece(In.data(), Split, false, Max, Out);
      Set.InflatePiece(In.data() + Split, In.size() - Split, true, Max, Out);
    }
  } catch (const kst::TkstWSMessageTooBigError&) {
    if (Out.size() > Max + 1) std::abort();
    return "too big";
  } catch (const kst::TkstWSDecompressionError& E) {
    if (Out.size() > Max + 1) std::abort();
    return "zlib " + std::to_string(E.Code());
  }
  if (Out.size() > Max) std::abort();
  if (Set.Compressor()->InflateInProgress()) std::abort();
  return "ok " + std::string(Out.begin(), Out.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t Config = Data[0];
  const uint64_t Max = (Config & 16) ? 64 : 1 << 20;
  std::vector<TkstBytes> Messages;
  size_t Pos = 1;
  // A few messages per input keep the fuzzer fast.
  while (Pos < Size && Messages.size() < 8) {
    const size_t Len = Data[Pos++];
    const size_t Take = Len < Size - Pos ? Len : Size - Pos;
    Messages.emplace_back(Data + Pos, Data + Pos + Take);
    Pos += Take;
  }
  const std::string Offer = Negotiation(Config);

  // Hostile compressed input: whole and in two pieces agree.
  kst::TkstWSExtensions Whole, Pieces;
  Setup(Whole, kst::appServer, Offer);
  Setup(Pieces, kst::appServer, Offer);
  for (const auto& M : Messages) {
    const size_t Split = M.empty() ? 0 : (Config >> 5) * M.size() / 7;
    const std::string A = Inflate(Whole, M, M.size() + 1, Max);
    const std::string B = Inflate(Pieces, M, Split, Max);
    if (A != B) std::abort();
    // A failed message leaves the histories unknown to the peer: start over.
    if (A.compare(0, 2, "ok") != 0) {
      Whole.Compressor()->ResetCompression();
      Pieces.Compressor()->ResetCompression();
    }
  }

  // The same bytes as plain messages survive a round trip both ways.
  kst::TkstWSExtensions Server, Client;
  Setup(Server, kst::appServer, Offer);
  Setup(Client, kst::appClient, Offer);
  for (const auto& M : Messages) {
    for (auto [From, To] : {std::pair{&Server, &Client}, std::pair{&Client, &Server}}) {
      TkstBytes Wire = M;
      From->WriteStream(Wire);
      To->DecodeHeader(0xC1);
      To->ReadStream(Wire, M.size());
      if (Wire != M) std::abort();
    }
  }
  return 0;
}
