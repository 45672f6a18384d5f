/*
 * Turns a byte stream into frame events for a sink, with one state machine per protocol:
 * TkstWSFrameReader for RFC 6455 frames and TkstWSHixie76Reader for the 00 ... FF framing. Feed
 * accepts any split of the input; each state consumes bytes and hands off to the next, and the
 * header checks (opcode, RSV bits, masking by role, control frame rules, frame and message size)
 * move the reader to Failed with a message and close code. Message state (opcode, compressed flag,
 * running size) persists across frames until a final data frame ends it, and control frames pass
 * between fragments without touching it. Once Failed, Feed consumes nothing more until Reset.
 */
#include "protocol/kstWebSocket_FrameReader.h"

#include <algorithm>
#include <cstring>

#include "protocol/kstWebSocket_Frame.h"

namespace kst {

namespace {
// Masked payload is unmasked through a scratch buffer of this size; the
// input itself is never written to.
constexpr size_t kUnmaskStep = 4096;
}  // namespace

TkstWSFrameReader::TkstWSFrameReader(TwsApplicationMode Role) : FRole(Role) {}

void TkstWSFrameReader::Reset() {
  FState = TReadState::Head0;
  FStop = false;
  FFailure = TkstWSFailure();
  FHeader = TkstWSFrameHeader();
  FLengthBytes = FKeyIndex = 0;
  FRemaining = FMaskOffset = 0;
  FControlLen = 0;
  FCloseInfo = TkstWSCloseInfo();
  FMessageOpcode = opNone;
  FMessageCompressed = false;
  FMessageSize = 0;
}

void TkstWSFrameReader::Fail(const char* Message, int CloseCode) {
  FFailure.Message = Message;
  FFailure.CloseCode = CloseCode;
  FState = TReadState::Failed;
}

size_t TkstWSFrameReader::Feed(const uint8_t* P, size_t N, TkstWSFrameSink& Out) {
  size_t Used = 0;
  FStop = false;
  // The loop runs until the input is used, FStop is set, or the state turns Failed; the returned
  // count tells the caller how many bytes were consumed, so the rest can be fed again later.
  while (Used < N && !FStop) {
    switch (FState) {
      case TReadState::Head0:
        ReadHead0(P[Used++]);
        break;
      case TReadState::Head1:
        ReadHead1(P[Used++], Out);
        break;
      case TReadState::ExtLength:
        // The extended length arrives big-endian, one byte per step; for example 0x01 then 0x2C
        // gives 300.
        FHeader.PayloadLength = (FHeader.PayloadLength << 8) | P[Used++];
        if (--FLengthBytes == 0) LengthComplete(Out);
        break;
      case TReadState::MaskKey:
        FHeader.MaskKey[FKeyIndex++] = P[Used++];
        if (FKeyIndex == FHeader.MaskKey.size()) HeaderComplete(Out);
        break;
      case TReadState::Payload:
        Used += ReadPayload(P + Used, N - Used, Out);
        break;
      case TReadState::Failed:
        return Used;
    }
  }
  FStop = false;
  return Used;
}

void TkstWSFrameReader::ReadHead0(uint8_t B) {
  FHeader = TkstWSFrameHeader();
  FHeader.FirstByte = B;
  FHeader.Fin = (B & kFinBit) != 0;
  FHeader.Rsv = B & kRsvBits;
  TOpcode Opcode;
  if (!OpcodeFromWire(B & kOpcodeBits, Opcode))
    return Fail(kInvalidControlOptCode, kCloseProtocolError);
  FHeader.Opcode = Opcode;
  switch (Opcode) {
    case opContinuation:
      // A continuation takes its message's opcode; with per-frame compression (rsvDataFrames) its
      // own RSV1 decides, otherwise it inherits the flag from the message's first frame.
      if (FMessageOpcode == opNone) return Fail(kContinuationWithoutMessage, kCloseProtocolError);
      FHeader.MessageOpcode = FMessageOpcode;
      FHeader.Compressed = FRsv1Frames == rsvDataFrames ? (B & kRsv1Bit) != 0 : FMessageCompressed;
      break;
    case opText:
    case opBinary:
      if (FMessageOpcode != opNone)
        return Fail(Opcode == opText ? kTextAfterUnfinished : kBinaryAfterUnfinished,
                    kCloseProtocolError);
      FHeader.MessageOpcode = Opcode;
      FHeader.Compressed = (B & kRsv1Bit) != 0;
      break;
    default:
      FHeader.MessageOpcode = Opcode;
      break;
  }
  // Example: with rsvMessageStart, a continuation frame carrying RSV1 is not allowed it and fails;
  // with rsvNone any RSV bit fails as kInvalidRSV.
  const bool MayCarryRsv1 =
      (FRsv1Frames == rsvDataFrames && !IsControl(Opcode)) ||
      (FRsv1Frames == rsvMessageStart && (Opcode == opText || Opcode == opBinary));
  if ((FHeader.Rsv & ~(MayCarryRsv1 ? kRsv1Bit : 0)) != 0)
    return Fail(FRsv1Frames == rsvNone ? kInvalidRSV : kInvalidRSVForExtension,
                kCloseProtocolError);
  if (IsControl(Opcode) && !FHeader.Fin) return Fail(kControlFragmented, kCloseProtocolError);
  FState = TReadState::Head1;
}

void TkstWSFrameReader::ReadHead1(uint8_t B, TkstWSFrameSink& Out) {
  FHeader.Masked = (B & kMaskBit) != 0;
  // A server demands masked frames and a client refuses masked ones; any other role skips both
  // checks.
  if (FRole == appServer && !FHeader.Masked) return Fail(kNotMasked, kCloseProtocolError);
  if (FRole == appClient && FHeader.Masked) return Fail(kMaskedFromServer, kCloseProtocolError);
  const uint8_t Indicator = B & kLengthBits;
  if (Indicator < 126) {
    FHeader.PayloadForm = pa7bits;
    FHeader.PayloadLength = Indicator;
  } else {
    FHeader.PayloadForm = Indicator == 126 ? pa16bits : pa64bits;
    FLengthBytes = Indicator == 126 ? 2 : 8;
    FHeader.PayloadLength = 0;
  }
  // A control frame with an extended length would exceed 125 bytes, so it fails here before any
  // length byte is read.
  if (IsControl(FHeader.Opcode) && FHeader.PayloadForm != pa7bits)
    return Fail(kControlTooLong, kCloseProtocolError);
  if (FHeader.PayloadForm == pa7bits)
    LengthComplete(Out);
  else
    FState = TReadState::ExtLength;
}

void TkstWSFrameReader::LengthComplete(TkstWSFrameSink& Out) {
  const uint64_t Length = FHeader.PayloadLength;
  if (Length > FMaxFrame) return Fail(kFrameTooBig, kCloseMessageTooBig);
  // Written so the subtraction cannot wrap: with a 1000-byte limit and 900 bytes already counted,
  // a 200-byte frame fails since 200 > 100.
  if (!IsControl(FHeader.Opcode) &&
      (FMessageSize > FMaxMessage || Length > FMaxMessage - FMessageSize))
    return Fail(kMessageTooBig, kCloseMessageTooBig);
  if (FHeader.Masked) {
    FKeyIndex = 0;
    FState = TReadState::MaskKey;
  } else {
    HeaderComplete(Out);
  }
}

void TkstWSFrameReader::HeaderComplete(TkstWSFrameSink& Out) {
  // Control frames may arrive between fragments, so only data frames update message state.
  if (!IsControl(FHeader.Opcode)) {
    FMessageOpcode = FHeader.MessageOpcode;
    FMessageCompressed = FHeader.Compressed;
    FMessageSize += FHeader.PayloadLength;
  }
  FRemaining = FHeader.PayloadLength;
  FMaskOffset = 0;
  FControlLen = 0;
  FState = TReadState::Payload;
  Out.OnFrameHeader(FHeader);
  // A zero-length frame has no payload bytes to reach EndFrame through ReadPayload, so it ends at
  // once.
  if (FRemaining == 0) EndFrame(Out);
}

size_t TkstWSFrameReader::ReadPayload(const uint8_t* P, size_t N, TkstWSFrameSink& Out) {
  size_t Take = static_cast<size_t>(std::min<uint64_t>(N, FRemaining));
  // The sink may take masked bytes and unmask them itself; when it returns true the scratch copy
  // is skipped. FMaskOffset & 3 is the key phase at the start of this piece.
  if (FHeader.Masked && !IsControl(FHeader.Opcode) && Take > 0 &&
      Out.OnFramePayloadMasked(P, Take, FHeader.MaskKey, static_cast<size_t>(FMaskOffset & 3))) {
    FMaskOffset += Take;
    FRemaining -= Take;
    if (FRemaining == 0) EndFrame(Out);
    return Take;
  }
  // Otherwise masked input is unmasked into Buf at most 4096 bytes per step, so one call may
  // consume less than N.
  if (FHeader.Masked) Take = std::min(Take, kUnmaskStep);
  uint8_t Buf[kUnmaskStep];
  const uint8_t* Plain = P;
  if (FHeader.Masked) {
    MaskPayloadTo(Buf, P, Take, FHeader.MaskKey, static_cast<size_t>(FMaskOffset & 3));
    Plain = Buf;
  }
  if (IsControl(FHeader.Opcode)) {
    // Kept unmasked: the close payload is checked from it.
    std::memcpy(FControl.data() + FControlLen, Plain, Take);  // at most 125 in all
    FControlLen += Take;
  }
  Out.OnFramePayload(Plain, Take);
  FMaskOffset += Take;
  FRemaining -= Take;
  if (FRemaining == 0) EndFrame(Out);
  return Take;
}

void TkstWSFrameReader::EndFrame(TkstWSFrameSink& Out) {
  if (FHeader.Opcode == opClose) {
    // A malformed close payload fails the reader, and OnFrameEnd is not called for that frame.
    if (TkstWSFailure F = DecodeClosePayload(FControl.data(), FControlLen, FCloseInfo); F) {
      FFailure = F;
      FState = TReadState::Failed;
      return;
    }
  }
  // A final data frame ends its message, so the next text or binary frame is accepted.
  if (!IsControl(FHeader.Opcode) && FHeader.Fin) {
    FMessageOpcode = opNone;
    FMessageCompressed = false;
    FMessageSize = 0;
  }
  FState = TReadState::Head0;
  Out.OnFrameEnd();
}

void TkstWSHixie76Reader::Reset() { *this = TkstWSHixie76Reader(); }

size_t TkstWSHixie76Reader::Feed(const uint8_t* P, size_t N, TkstWSHixie76Sink& Out) {
  size_t Used = 0;
  FStop = false;
  while (Used < N && !FStop) {
    switch (FState) {
      // Bytes other than 00 and FF between frames are skipped.
      case TReadState::Idle: {
        const uint8_t B = P[Used++];
        if (B == 0x00) {
          FState = TReadState::Text;
          FTextSize = 0;
        } else if (B == 0xFF) {
          FState = TReadState::CloseByte;
        }
        break;
      }
      case TReadState::CloseByte:
        FState = TReadState::Idle;
        // FF counts as close only when followed by 00; any other byte is consumed and ignored.
        if (P[Used++] == 0x00) Out.OnClose();
        break;
      case TReadState::Text: {
        // Text runs up to the next FF, which may arrive in a later Feed; FTextSize bounds the
        // whole text across calls.
        const void* End = std::memchr(P + Used, 0xFF, N - Used);
        const size_t Take =
            End ? static_cast<size_t>(static_cast<const uint8_t*>(End) - (P + Used)) : N - Used;
        if (Take > FMaxMessage - FTextSize) {
          FFailure = {kMessageTooBig, kCloseMessageTooBig};
          FState = TReadState::Failed;
          return Used;
        }
        FTextSize += Take;
        if (Take > 0) Out.OnText(P + Used, Take);
        Used += Take;
        // If the sink set FStop during OnText, the terminator stays unread; the next Feed sees FF
        // first with Take 0 and finishes the text then.
        if (End && !FStop) {
          ++Used;
          FState = TReadState::Idle;
          Out.OnTextEnd();
        }
        break;
      }
      case TReadState::Failed:
        return Used;
    }
  }
  FStop = false;
  return Used;
}

}  // namespace kst
