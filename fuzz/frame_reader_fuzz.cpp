// Feeds arbitrary bytes to the RFC 6455 frame reader in fuzzer-chosen pieces
// and checks it against one whole-input run: the same events, the same
// failure, every byte used until a failure, and payload matching its header.
// Input: one configuration byte (role, RSV1 allowed, small message limit),
// then chunks, each led by a byte giving its length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/kstWebSocket_FrameReader.h"

namespace {

using kst::TkstWSFrameReader;

bool IsControlFrame(kst::TOpcode Op) {
  return Op == kst::opClose || Op == kst::opPing || Op == kst::opPong;
}

class TLogSink : public kst::TkstWSFrameSink {
 public:
  void OnFrameHeader(const kst::TkstWSFrameHeader& H) override {
    if (InFrame) std::abort();
    InFrame = true;
    Expected = H.PayloadLength;
    Got = 0;
    if (IsControlFrame(H.Opcode) && H.PayloadLength > 125) std::abort();
    Log += 'H';
    Log += static_cast<char>(H.FirstByte);
    Log += static_cast<char>(H.MessageOpcode);
    Log += H.Compressed ? 'c' : '-';
    Log += H.Masked ? 'm' : '-';
    Log += std::to_string(H.PayloadLength);
  }
  void OnFramePayload(const uint8_t* P, size_t N) override {
    if (!InFrame || N == 0) std::abort();
    Got += N;
    if (Got > Expected) std::abort();
    Log.append(reinterpret_cast<const char*>(P), N);
  }
  void OnFrameEnd() override {
    if (!InFrame || Got != Expected) std::abort();
    InFrame = false;
    Log += 'E';
  }
  std::string Log;
  bool InFrame = false;
  uint64_t Expected = 0, Got = 0;
};

TkstWSFrameReader MakeReader(uint8_t Config) {
  static const kst::TwsApplicationMode Roles[] = {kst::appServer, kst::appClient, kst::appNone,
                                                  kst::appNone};
  TkstWSFrameReader Reader(Roles[Config & 3]);
  if (Config & 4) Reader.SetRsv1Frames(Config & 32 ? kst::rsvDataFrames : kst::rsvMessageStart);
  if (Config & 8) Reader.SetMaxMessageSize(300);
  if (Config & 16) Reader.SetMaxFrameSize(200);
  return Reader;
}

// Runs the reader over pieces; returns the log with the failure appended.
std::string Run(uint8_t Config, const std::vector<std::vector<uint8_t>>& Pieces) {
  TkstWSFrameReader Reader = MakeReader(Config);
  TLogSink Sink;
  for (const auto& Piece : Pieces) {
    const size_t Used = Reader.Feed(Piece.data(), Piece.size(), Sink);
    if (Used > Piece.size()) std::abort();
    if (Reader.Failed()) {
      if (Reader.Failure().Message.empty() || Reader.Failure().CloseCode == 0) std::abort();
      if (Reader.Feed(Piece.data(), Piece.size(), Sink) != 0) std::abort();
      break;
    }
    if (Used != Piece.size()) std::abort();
  }
  return Sink.Log + "|" + Reader.Failure().Message + "|" +
         std::to_string(Reader.Failure().CloseCode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t Config = Data[0];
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
  if (Run(Config, Pieces) != Run(Config, {Whole})) std::abort();
  return 0;
}
