/*
 * Holds at most one permessage-deflate and one deflate-frame member, each made on first use
 * through the non-const accessors or Assign, and routes work to whichever is active.
 * DecodeExtensions picks the active member from the peer's header, preferring permessage-deflate.
 * WriteHeader then emits offers as a client and the accepted reply otherwise. Compressor hands the
 * active member to the header, stream and piece methods. Per-frame inflation keeps a running count
 * of earlier frames' output so that MaxSize bounds the whole message.
 */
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

namespace {

// A member made on first use, in the set's mode.
template <class TMember>
TMember& Made(std::unique_ptr<TMember>& Member, TwsApplicationMode Mode) {
  if (!Member) {
    Member = std::make_unique<TMember>();
    Member->SetMode(Mode);
  }
  return *Member;
}

// An unmade member reads as one with the default settings (off).
template <class TMember>
const TMember& MadeOrDefault(const std::unique_ptr<TMember>& Member) {
  // One default instance per member type, built on the first call and shared; with Enabled false
  // it reads as switched off.
  static const TMember kUnmade;
  return Member ? *Member : kUnmade;
}

// A member the source never made stays unmade here too.
template <class TMember>
void AssignMember(std::unique_ptr<TMember>& Member, const std::unique_ptr<TMember>& Source,
                  TwsApplicationMode Mode) {
  if (Source)
    Made(Member, Mode).Assign(*Source);
  else
    Member.reset();
}

}  // namespace

void TkstWSExtensions::Assign(const TkstWSExtensions& Source) {
  AssignMember(FPerMessage_Deflate, Source.FPerMessage_Deflate, FMode);
  AssignMember(FDeflateFrame, Source.FDeflateFrame, FMode);
  // Runs last, so every member ends in the source set's mode, whatever mode Made or the member's
  // own Assign left it in.
  SetMode(Source.FMode);
}

void TkstWSExtensions::SetMode(TwsApplicationMode Value) {
  FMode = Value;
  if (FPerMessage_Deflate) FPerMessage_Deflate->SetMode(Value);
  if (FDeflateFrame) FDeflateFrame->SetMode(Value);
}

TkstWSExtension_PerMessage_Deflate& TkstWSExtensions::PerMessage_Deflate() {
  return Made(FPerMessage_Deflate, FMode);
}

const TkstWSExtension_PerMessage_Deflate& TkstWSExtensions::PerMessage_Deflate() const {
  return MadeOrDefault(FPerMessage_Deflate);
}

TkstWSExtension_DeflateFrame& TkstWSExtensions::DeflateFrame() {
  return Made(FDeflateFrame, FMode);
}

const TkstWSExtension_DeflateFrame& TkstWSExtensions::DeflateFrame() const {
  return MadeOrDefault(FDeflateFrame);
}

void TkstWSExtensions::DecodeExtensions(const std::string& Offer) {
  // Negotiation starts from nothing: members stay inactive unless an item is accepted below.
  if (FPerMessage_Deflate) FPerMessage_Deflate->SetActive(false);
  if (FDeflateFrame) FDeflateFrame->SetActive(false);
  // Only a member that was made and switched on takes part.
  auto* PMD = PerMessage_DeflateEnabled() ? FPerMessage_Deflate.get() : nullptr;
  auto* DF = DeflateFrameEnabled() ? FDeflateFrame.get() : nullptr;
  size_t Start = 0;
  while ((PMD || DF) && Start <= Offer.size()) {
    size_t End = Offer.find(',', Start);
    if (End == std::string::npos) End = Offer.size();
    const std::string Item = Offer.substr(Start, End - Start);
    Start = End + 1;
    if (PMD && !PMD->Active() && PMD->DecodeExtension(Item)) PMD->SetActive(true);
    // Deflate-frame is tried only until permessage-deflate is active, so an item both accept goes
    // to permessage-deflate. Deflate-frame may still take an earlier item, e.g. in
    // "x-webkit-deflate-frame, permessage-deflate", and the check after the loop undoes that.
    if (DF && !PerMessage_DeflateActive() && DF->DecodeExtension(Item)) DF->SetActive(true);
  }
  if (DF && PerMessage_DeflateActive()) DF->SetActive(false);
  FExtensionNegotiated = PerMessage_DeflateActive() || DeflateFrameActive();
}

void TkstWSExtensions::WriteHeader(std::vector<std::string>& Lines) const {
  // A client announces every enabled member, active or not; any other mode answers only with
  // members the offer activated.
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
    // Without an active member the piece goes out as is, and false tells the caller it is not
    // compressed.
    if (N > 0) Out.insert(Out.end(), P, P + N);
    return false;
  }
  C->DeflatePiece(P, N, Last, Out);
  return true;
}

void TkstWSExtensions::ReadStream(TkstBytes& Payload, uint64_t MaxSize) {
  TkstWSExtension_Base* C = Compressor();
  // Only a message whose first frame had RSV1, as recorded by DecodeHeader, is inflated; otherwise
  // Payload is left untouched.
  if (C != nullptr && C->MessageCompressed()) C->InflateFrame(Payload, MaxSize);
}

TwsRsv1Frames TkstWSExtensions::Rsv1Frames() const {
  if (!FExtensionNegotiated) return rsvNone;
  // Before negotiation no frame may carry RSV1. After it, PerFrame() chooses between marking every
  // data frame and marking only each message's first frame.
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
  // Otherwise the message is one deflate unit, ended only by the last piece of its last frame.
  if (!PerFrame()) return InflatePiece(P, N, FrameEnd && MessageEnd, MaxSize, Out);
  TkstWSExtension_Base* C = Compressor();
  // Each frame is a unit of its own; the bound is the message's.
  const size_t Before = Out.size();
  try {
    // Each frame ends its own unit, and its limit is what earlier frames left of MaxSize, clamped
    // at zero; e.g. MaxSize 1000 after 700 inflated gives 300.
    C->InflatePiece(P, N, FrameEnd, MaxSize - std::min(MaxSize, FFramesInflated), Out);
  } catch (...) {
    // A failed frame fails the message, so the next message counts from zero.
    FFramesInflated = FFrameInflated = 0;
    throw;
  }
  // Within a frame the base counts its own output against the allowance; this tally joins
  // FFramesInflated only when the frame ends.
  FFrameInflated += Out.size() - Before;
  if (FrameEnd) FFramesInflated += std::exchange(FFrameInflated, 0);
  if (FrameEnd && MessageEnd) FFramesInflated = 0;
}

}  // namespace kst
