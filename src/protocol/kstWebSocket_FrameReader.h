#pragma once
// Resumable readers for the two framings a WebSocket connection speaks: RFC
// 6455 frames and Hixie-76 text frames. Bytes in, events out: the connection's
// read loop moves socket bytes into Feed and acts on the sink events; a reader
// never blocks, allocates by a received length, or touches sockets or clocks.
//
// Decisions:
// - A frame longer than the frame limit (2,147,483,647 bytes unless lowered),
//   or a data frame that would take its message past the message limit, fails
//   with close code 1009 before any payload byte is read.
// - Every frame's RSV bits are checked, continuation and control frames
//   included: only RSV1, and only on the frames the negotiated extension
//   marks (SetRsv1Frames); anything else fails with 1002.
// - "Text/binary after an unfinished message" is checked against the data
//   message in progress, also when a control frame came in between.
// - A client-mode reader refuses masked frames (a server never masks).
// - Close payloads are checked here (length 1, rejected 2-byte code, reason not
//   UTF-8), so the read path gets only valid close frames.
// Calling thread: the connection's own; no locking inside.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/kstBase_Types.h"
#include "protocol/kstWebSocket_Const.h"
#include "protocol/kstWebSocket_Types.h"

namespace kst {

// The connection implements this to receive decoded frames.
struct TkstWSFrameSink {
  virtual ~TkstWSFrameSink() = default;
  // The header is complete (mask key included); payload follows.
  virtual void OnFrameHeader(const TkstWSFrameHeader& H) = 0;
  // A piece of the frame's payload, already unmasked.
  virtual void OnFramePayload(const uint8_t* P, size_t N) = 0;
  // A piece of a data frame's payload as it came, still masked with Key from
  // byte Offset % 4 on: a sink that stores it may unmask its own copy in
  // place (one pass over the bytes less) and return true; false makes the
  // reader unmask it and call OnFramePayload instead.
  virtual bool OnFramePayloadMasked(const uint8_t* P, size_t N, const TkstWSMaskKey& Key,
                                    size_t Offset) {
    (void)P;
    (void)N;
    (void)Key;
    (void)Offset;
    return false;
  }
  // The frame is complete (not raised for a frame that fails its checks).
  virtual void OnFrameEnd() = 0;
};

class TkstWSFrameReader {
 public:
  enum class TReadState { Head0, Head1, ExtLength, MaskKey, Payload, Failed };

  // appServer: frames must be masked; appClient: must not be; appNone: either.
  explicit TkstWSFrameReader(TwsApplicationMode Role = appServer);

  // Consumes bytes, raising sink events; returns the number used. Less than N
  // only when the reader failed or a sink handler called Stop(). A failed
  // reader uses nothing more (the state is sticky until Reset).
  size_t Feed(const uint8_t* P, size_t N, TkstWSFrameSink& Out);
  // From a sink handler: make Feed return right after the current event.
  void Stop() { FStop = true; }
  // Clears everything, failure included.
  void Reset();

  void SetRsv1Frames(TwsRsv1Frames Value) { FRsv1Frames = Value; }
  void SetMaxFrameSize(uint64_t Value) { FMaxFrame = Value; }
  void SetMaxMessageSize(uint64_t Value) { FMaxMessage = Value; }

  TReadState State() const { return FState; }
  bool Failed() const { return FState == TReadState::Failed; }
  // Message and close code of the failure (empty while not failed).
  const TkstWSFailure& Failure() const { return FFailure; }
  // The frame being read (or the last one read).
  const TkstWSFrameHeader& Header() const { return FHeader; }
  // The code and reason of the last close frame read.
  const TkstWSCloseInfo& CloseInfo() const { return FCloseInfo; }
  // opText/opBinary while a fragmented data message is in progress, else opNone.
  TOpcode MessageOpcode() const { return FMessageOpcode; }

 private:
  void Fail(const char* Message, int CloseCode);
  void ReadHead0(uint8_t B);
  void ReadHead1(uint8_t B, TkstWSFrameSink& Out);
  void LengthComplete(TkstWSFrameSink& Out);
  void HeaderComplete(TkstWSFrameSink& Out);
  size_t ReadPayload(const uint8_t* P, size_t N, TkstWSFrameSink& Out);
  void EndFrame(TkstWSFrameSink& Out);

  TwsApplicationMode FRole;
  TwsRsv1Frames FRsv1Frames = rsvNone;
  uint64_t FMaxFrame = kMaxPayloadLength;
  uint64_t FMaxMessage = kMaxPayloadLength;

  TReadState FState = TReadState::Head0;
  bool FStop = false;
  TkstWSFailure FFailure;
  TkstWSFrameHeader FHeader;
  unsigned FLengthBytes = 0;                           // extended length bytes still wanted
  unsigned FKeyIndex = 0;                              // next mask key byte
  uint64_t FRemaining = 0;                             // payload bytes still expected
  uint64_t FMaskOffset = 0;                            // payload position, for unmasking in pieces
  std::array<uint8_t, kMaxControlPayload> FControl{};  // control payload, kept for checks
  size_t FControlLen = 0;
  TkstWSCloseInfo FCloseInfo;

  // The data message in progress.
  TOpcode FMessageOpcode = opNone;
  bool FMessageCompressed = false;
  uint64_t FMessageSize = 0;
};

// Receives Hixie-76 frames.
struct TkstWSHixie76Sink {
  virtual ~TkstWSHixie76Sink() = default;
  // A piece of a text frame's bytes (UTF-8, not yet checked).
  virtual void OnText(const uint8_t* P, size_t N) = 0;
  // The text frame ended (0xFF).
  virtual void OnTextEnd() = 0;
  // A close frame (FF 00); the connection answers with FF 00.
  virtual void OnClose() = 0;
};

// Hixie-76 reader: 00 starts a text frame ended by FF; FF 00 is a close; any
// other byte outside a frame is dropped, and so is FF followed by another byte.
class TkstWSHixie76Reader {
 public:
  enum class TReadState { Idle, Text, CloseByte, Failed };

  size_t Feed(const uint8_t* P, size_t N, TkstWSHixie76Sink& Out);
  void Stop() { FStop = true; }
  void Reset();
  // Text frames have no length; this bounds one (close code 1009).
  void SetMaxMessageSize(uint64_t Value) { FMaxMessage = Value; }

  TReadState State() const { return FState; }
  bool Failed() const { return FState == TReadState::Failed; }
  const TkstWSFailure& Failure() const { return FFailure; }

 private:
  TReadState FState = TReadState::Idle;
  bool FStop = false;
  TkstWSFailure FFailure;
  uint64_t FTextSize = 0;
  uint64_t FMaxMessage = kMaxPayloadLength;
};

}  // namespace kst
