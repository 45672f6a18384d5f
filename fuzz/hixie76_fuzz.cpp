// Feeds arbitrary bytes to the Hixie-76 reader in fuzzer-chosen pieces and
// checks it against one whole-input run: the same texts and closes, the same
// failure, every byte used until a failure, texts within the size limit.
// Input: one configuration byte (small size limit), then chunks, each led by
// a byte giving its length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/kstWebSocket_FrameReader.h"

namespace {

class TLogSink : public kst::TkstWSHixie76Sink {
 public:
  explicit TLogSink(uint64_t Max) : FMax(Max) {}
  void OnText(const uint8_t* P, size_t N) override {
    if (N == 0) std::abort();
    for (size_t i = 0; i < N; ++i)
      if (P[i] == 0xFF) std::abort();
    FText += N;
    if (FText > FMax) std::abort();
    FPending.append(reinterpret_cast<const char*>(P), N);
  }
  // Texts enter the log whole: a text cut by a failure arrives in different
  // pieces depending on where the input was split.
  void OnTextEnd() override {
    FText = 0;
    Log += FPending;
    FPending.clear();
    Log +=
        "\xFF"
        "T";
  }
  void OnClose() override {
    Log +=
        "\xFF"
        "C";
  }
  std::string Log;

 private:
  uint64_t FMax;
  uint64_t FText = 0;
  std::string FPending;
};

std::string Run(uint64_t Max, const std::vector<std::vector<uint8_t>>& Pieces) {
  kst::TkstWSHixie76Reader Reader;
  Reader.SetMaxMessageSize(Max);
  TLogSink Sink(Max);
  for (const auto& Piece : Pieces) {
    const size_t Used = Reader.Feed(Piece.data(), Piece.size(), Sink);
    if (Used > Piece.size()) std::abort();
    if (Reader.Failed()) {
      if (Reader.Feed(Piece.data(), Piece.size(), Sink) != 0) std::abort();
      break;
    }
    if (Used != Piece.size()) std::abort();
  }
  return Sink.Log + "|" + Reader.Failure().Message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint64_t Max = (Data[0] & 1) ? 16 : kst::kMaxPayloadLength;
  std::vector<std::vector<uint8_t>> Pieces;
  std::vector<uint8_t> Whole;
  size_t Pos = 1;
  while (Pos < Size) {
    const size_t Len = Data[Pos++];
    const size_t Take = Len < Size - Pos ? Len : Size - Pos;
    Pieces.emplace_back(Data + Pos, Data + Pos + Take);
    Whole.insert(Whole.end(), Data + Pos, Data + Pos + Take);
    Pos += Take;
  }
  if (Run(Max, Pieces) != Run(Max, {Whole})) std::abort();
  return 0;
}
