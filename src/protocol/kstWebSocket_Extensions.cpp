#include "protocol/kstWebSocket_Extensions.h"

#include <algorithm>
#include <utility>

#include "base/kstBase_Exceptions.h"
#include "protocol/kstWebSocket_Const.h"

namespace kst {

namespace {
constexpr char kNoCompressor[] = "No compression extension is active";
}

TkstWSExtensions::TkstWSExtensions() = default;

TkstWSExtensions::~TkstWSExtensions() = default;

void TkstWSExtensions::Assign(const TkstWSExtensions& Source) {
  // A member the source never made stays unmade here too.
  if (Source.FPerMessage_Deflate)
    PerMessage_Deflate().Assign(*Source.FPerMessage_Deflate);
  else
    FPerMessage_Deflate.reset();
  if (Source.FDeflateFrame)
    DeflateFrame().Assign(*Source.FDeflateFrame);
  else
    FDeflateFrame.reset();
  SetMode(Source.FMode);
}

void TkstWSExtensions::SetMode(TwsApplicationMode Value) {
  FMode = Value;
  if (FPerMessage_Deflate) FPerMessage_Deflate->SetMode(Value);
  if (FDeflateFrame) FDeflateFrame->SetMode(Value);
}

TkstWSExtension_PerMessage_Deflate& TkstWSExtensions::PerMessage_Deflate() {
  if (!FPerMessage_Deflate) {
    FPerMessage_Deflate = std::make_unique<TkstWSExtension_PerMessage_Deflate>();
    FPerMessage_Deflate->SetMode(FMode);
  }
  return *FPerMessage_Deflate;
}

const TkstWSExtension_PerMessage_Deflate& TkstWSExtensions::PerMessage_Deflate() const {
  static const TkstWSExtension_PerMessage_Deflate kUnmade;
  return FPerMessage_Deflate ? *FPerMessage_Deflate : kUnmade;
}

TkstWSExtension_DeflateFrame& TkstWSExtensions::DeflateFrame() {
  if (!FDeflateFrame) {
    FDeflateFrame = std::make_unique<TkstWSExtension_DeflateFrame>();
    FDeflateFrame->SetMode(FMode);
  }
  return *FDeflateFrame;
}

const TkstWSExtension_DeflateFrame& TkstWSExtensions::DeflateFrame() const {
  static const TkstWSExtension_DeflateFrame kUnmade;
  return FDeflateFrame ? *FDeflateFrame : kUnmade;
}

void TkstWSExtensions::DecodeExtensions(const std::string& Offer) {
  if (FPerMessage_Deflate) FPerMessage_Deflate->SetActive(false);
  if (FDeflateFrame) FDeflateFrame->SetActive(false);
  FExtensionNegotiated = false;
  // Nothing to agree to unless an extension was made and switched on.
  if (!PerMessage_DeflateEnabled() && !DeflateFrameEnabled()) return;
  auto& PMD = PerMessage_Deflate();
  auto& DF = DeflateFrame();
  size_t Start = 0;
  while (Start <= Offer.size()) {
    size_t End = Offer.find(',', Start);
    if (End == std::string::npos) End = Offer.size();
    const std::string Item = Offer.substr(Start, End - Start);
    Start = End + 1;
    if (PMD.Enabled() && !PMD.Active() && PMD.DecodeExtension(Item)) PMD.SetActive(true);
    if (DF.Enabled() && !PMD.Active() && DF.DecodeExtension(Item)) DF.SetActive(true);
  }
  if (PMD.Active()) DF.SetActive(false);
  FExtensionNegotiated = PMD.Active() || DF.Active();
}

void TkstWSExtensions::WriteHeader(std::vector<std::string>& Lines) const {
  if (FMode == appClient) {
    if (PerMessage_DeflateEnabled())
      Lines.push_back(kExtensionsHeader + FPerMessage_Deflate->GetOffer());
    if (DeflateFrameEnabled()) Lines.push_back(kExtensionsHeader + FDeflateFrame->GetOffer());
    return;
  }
  if (PerMessage_DeflateActive()) Lines.push_back(FPerMessage_Deflate->GetHeaderExtension());
  if (DeflateFrameActive()) Lines.push_back(FDeflateFrame->GetHeaderExtension());
}

std::vector<std::string> TkstWSExtensions::GetList() const {
  std::vector<std::string> List;
  if (PerMessage_DeflateActive()) List.push_back(FPerMessage_Deflate->GetName());
  if (DeflateFrameActive()) List.push_back(FDeflateFrame->GetName());
  return List;
}

TkstWSExtension_Base* TkstWSExtensions::Compressor() const {
  // The compressor changes (its zlib streams) while the set's settings stay
  // as they are: a const set still hands out a working member.
  if (PerMessage_DeflateActive()) return FPerMessage_Deflate.get();
  if (DeflateFrameActive()) return FDeflateFrame.get();
  return nullptr;
}

void TkstWSExtensions::DecodeHeader(uint8_t FirstByte) {
  if (PerMessage_DeflateActive()) FPerMessage_Deflate->DecodeHeader(FirstByte);
  if (DeflateFrameActive()) FDeflateFrame->DecodeHeader(FirstByte);
}

void TkstWSExtensions::EncodeHeader(uint8_t& FirstByte) const {
  if (PerMessage_DeflateActive()) FPerMessage_Deflate->EncodeHeader(FirstByte);
  if (DeflateFrameActive()) FDeflateFrame->EncodeHeader(FirstByte);
}

bool TkstWSExtensions::MessageCompressed() const {
  const TkstWSExtension_Base* C = Compressor();
  return C != nullptr && C->MessageCompressed();
}

bool TkstWSExtensions::WriteStream(TkstBytes& Payload) {
  TkstWSExtension_Base* C = Compressor();
  if (C == nullptr) return false;
  C->DeflateFrame(Payload);
  return true;
}

bool TkstWSExtensions::DeflatePiece(const uint8_t* P, size_t N, bool Last, TkstBytes& Out) {
  TkstWSExtension_Base* C = Compressor();
  if (C == nullptr) {
    if (N > 0) Out.insert(Out.end(), P, P + N);
    return false;
  }
  C->DeflatePiece(P, N, Last, Out);
  return true;
}

void TkstWSExtensions::ReadStream(TkstBytes& Payload, uint64_t MaxSize) {
  TkstWSExtension_Base* C = Compressor();
  if (C != nullptr && C->MessageCompressed()) C->InflateFrame(Payload, MaxSize);
}

TwsRsv1Frames TkstWSExtensions::Rsv1Frames() const {
  if (!FExtensionNegotiated) return rsvNone;
  return PerFrame() ? rsvDataFrames : rsvMessageStart;
}

void TkstWSExtensions::InflatePiece(const uint8_t* P, size_t N, bool Last, uint64_t MaxSize,
                                    TkstBytes& Out) {
  TkstWSExtension_Base* C = Compressor();
  if (C == nullptr) throw TkstWSException(kNoCompressor);
  C->InflatePiece(P, N, Last, MaxSize, Out);
}

void TkstWSExtensions::InflateFramePiece(const uint8_t* P, size_t N, bool FrameEnd, bool MessageEnd,
                                         uint64_t MaxSize, TkstBytes& Out) {
  if (!PerFrame()) return InflatePiece(P, N, FrameEnd && MessageEnd, MaxSize, Out);
  TkstWSExtension_Base* C = Compressor();
  // Each frame is a unit of its own; the bound is the message's.
  const size_t Before = Out.size();
  try {
    C->InflatePiece(P, N, FrameEnd, MaxSize - std::min(MaxSize, FFramesInflated), Out);
  } catch (...) {
    FFramesInflated = FFrameInflated = 0;
    throw;
  }
  FFrameInflated += Out.size() - Before;
  if (FrameEnd) FFramesInflated += std::exchange(FFrameInflated, 0);
  if (FrameEnd && MessageEnd) FFramesInflated = 0;
}

}  // namespace kst
