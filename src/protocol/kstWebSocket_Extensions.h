#pragma once
// A connection's set of compression extensions: negotiation during the opening
// handshake, the reply or offer header lines, RSV1 marking, and compression of
// whole or streamed messages with the active member (permessage-deflate first).
//
// Decisions:
// - At most one compression extension is active: when an offer lists both,
//   permessage-deflate wins and deflate-frame is not answered, since both
//   would claim RSV1.
// - Every data message sent while an extension is active is compressed
//   exactly once (WriteStream for a whole message, DeflatePiece for a message
//   sent in pieces), and only its first frame carries RSV1.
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
  TkstWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return *FPerMessage_Deflate; }
  const TkstWSExtension_PerMessage_Deflate& PerMessage_Deflate() const { return *FPerMessage_Deflate; }
  TkstWSExtension_DeflateFrame& DeflateFrame() { return *FDeflateFrame; }
  const TkstWSExtension_DeflateFrame& DeflateFrame() const { return *FDeflateFrame; }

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
  // RSV bits the negotiated extensions give meaning to (for the frame reader).
  uint8_t AllowedRsv() const { return FExtensionNegotiated ? kRsv1Bit : 0; }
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
  // Appends the inflated form of one piece (frame payload) of a compressed
  // message; Last ends it. For messages whose first frame had RSV1.
  void InflatePiece(const uint8_t* P, size_t N, bool Last, uint64_t MaxSize, TkstBytes& Out);

 private:
  TwsApplicationMode FMode = appNone;
  bool FExtensionNegotiated = false;
  std::unique_ptr<TkstWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
  std::unique_ptr<TkstWSExtension_DeflateFrame> FDeflateFrame;
};

}  // namespace kst
