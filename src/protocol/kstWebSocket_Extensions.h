#pragma once
// A connection's set of compression extensions: negotiation during the opening
// handshake, the reply or offer header lines, RSV1 marking, and compression of
// whole or streamed messages with the active member (permessage-deflate first).
//
// Decisions:
// - At most one compression extension is active: when an offer lists both,
//   permessage-deflate wins and deflate-frame is not answered, since both
//   would claim RSV1.
// - permessage-deflate: every data message sent is compressed exactly once
//   (WriteStream for a whole message, DeflatePiece for a message sent in
//   pieces), and only its first frame carries RSV1.
// - x-webkit-deflate-frame compresses frame by frame: each frame sent is
//   compressed by itself and carries RSV1; each received frame with RSV1 is
//   inflated by itself, frames without it are taken as they are. One zlib
//   stream per direction runs across the frames (context takeover).
// - Received messages are inflated with a bound (MaxSize); the zlib streams
//   live in the active member, one per direction, made by the first message
//   and freed with the set; see kstWebSocket_Extension_Base.h.
// Not thread-safe: the connection's lock guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kstBase_Types.h"
#include "protocol/kstWebSocket_Const.h"
#include "protocol/kstWebSocket_Extension_DeflateFrame.h"
#include "protocol/kstWebSocket_Extension_PerMessage_Deflate.h"
#include "protocol/kstWebSocket_Types.h"

namespace kst {

class TkstWSExtensions {
 public:
  TkstWSExtensions();
  ~TkstWSExtensions();
  TkstWSExtensions(const TkstWSExtensions&) = delete;
  TkstWSExtensions& operator=(const TkstWSExtensions&) = delete;

  // Copies the mode and each member's options; never active flags or zlib streams.
  void Assign(const TkstWSExtensions& Source);

  TwsApplicationMode Mode() const { return FMode; }
  // Sets the mode of the set and of both members.
  void SetMode(TwsApplicationMode Value);
  // Each member is made when first asked for (a connection whose server
  // configured no extension holds neither); a const set without it shows
  // one with the default settings (off).
  TkstWSExtension_PerMessage_Deflate& PerMessage_Deflate();
  const TkstWSExtension_PerMessage_Deflate& PerMessage_Deflate() const;
  TkstWSExtension_DeflateFrame& DeflateFrame();
  const TkstWSExtension_DeflateFrame& DeflateFrame() const;

  // Server: the client's Sec-WebSocket-Extensions value (split at commas);
  // client: the server's answer. Decides what is active. May throw
  // TkstWSException ("Invalid Value for WindowBits %d") or TkstConvertError
  // for a bad parameter value.
  void DecodeExtensions(const std::string& Offer);
  // Server mode: the reply line of the active extension; client mode: the
  // offer lines of the enabled members. Each is "Sec-WebSocket-Extensions: ...".
  void WriteHeader(std::vector<std::string>& Lines) const;
  // Names of the active extensions.
  std::vector<std::string> GetList() const;

  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // Which received frames may carry RSV1 (for the frame reader).
  TwsRsv1Frames Rsv1Frames() const;
  // The active compressor works frame by frame (x-webkit-deflate-frame).
  bool PerFrame() const { return !PerMessage_DeflateActive() && DeflateFrameActive(); }
  // The member that compresses data: permessage-deflate, else deflate-frame, else none.
  TkstWSExtension_Base* Compressor() const;
  bool Compressing() const { return Compressor() != nullptr; }

  // Frame header hooks, forwarded to every active member.
  void DecodeHeader(uint8_t FirstByte);
  void EncodeHeader(uint8_t& FirstByte) const;
  // The last DecodeHeader saw RSV1 on the active compressor.
  bool MessageCompressed() const;

  // Outgoing. Compresses a whole message in place; false (unchanged) when no
  // compression extension is active.
  bool WriteStream(TkstBytes& Payload);
  // Appends one piece of a message, compressed when an extension is active
  // (then true), else as it is (false). Last ends the message.
  bool DeflatePiece(const uint8_t* P, size_t N, bool Last, TkstBytes& Out);

  // Incoming. Inflates a whole received message in place when DecodeHeader
  // recorded RSV1; throws TkstWSMessageTooBigError past MaxSize bytes and
  // TkstWSDecompressionError for corrupt data.
  void ReadStream(TkstBytes& Payload, uint64_t MaxSize = kMaxPayloadLength);
  // Appends the inflated form of one piece (frame payload) of a message
  // compressed as a whole; Last ends it.
  void InflatePiece(const uint8_t* P, size_t N, bool Last, uint64_t MaxSize, TkstBytes& Out);
  // Appends the inflated form of one piece of a compressed frame's payload.
  // FrameEnd: the frame is complete; MessageEnd: so is its message. A
  // message-wide compressor ends its unit with the message, a per-frame one
  // with each frame. MaxSize bounds the inflated message either way.
  void InflateFramePiece(const uint8_t* P, size_t N, bool FrameEnd, bool MessageEnd,
                         uint64_t MaxSize, TkstBytes& Out);

 private:
  TwsApplicationMode FMode = appNone;
  bool FExtensionNegotiated = false;
  // Per-frame inflating: bytes of the message's earlier frames, of this one.
  uint64_t FFramesInflated = 0;
  uint64_t FFrameInflated = 0;
  bool PerMessage_DeflateEnabled() const {
    return FPerMessage_Deflate && FPerMessage_Deflate->Enabled();
  }
  bool DeflateFrameEnabled() const { return FDeflateFrame && FDeflateFrame->Enabled(); }
  bool PerMessage_DeflateActive() const {
    return FPerMessage_Deflate && FPerMessage_Deflate->Active();
  }
  bool DeflateFrameActive() const { return FDeflateFrame && FDeflateFrame->Active(); }

  std::unique_ptr<TkstWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
  std::unique_ptr<TkstWSExtension_DeflateFrame> FDeflateFrame;
};

}  // namespace kst
