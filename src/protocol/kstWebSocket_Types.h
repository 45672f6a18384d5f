#pragma once
// Protocol-level types of the WebSocket codec: the decoded frame header, the
// mask key, the close payload and the (message, close code) of a failure.

#include <array>
#include <cstdint>
#include <string>

#include "base/kstBase_Types.h"

namespace kst {

// Which length form a received frame used.
enum TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// Which end of a connection an object serves. A frame reader in server mode
// requires masked frames, in client mode unmasked ones, with appNone either.
enum TwsApplicationMode : uint8_t { appNone, appServer, appClient };

// Which received frames may carry RSV1: none (no extension), the first frame
// of a data message (permessage-deflate), or any data frame
// (x-webkit-deflate-frame, which compresses frame by frame).
enum TwsRsv1Frames : uint8_t { rsvNone, rsvMessageStart, rsvDataFrames };

using TkstWSMaskKey = std::array<uint8_t, 4>;

// Bits of the first header byte.
inline constexpr uint8_t kFinBit = 0x80;
inline constexpr uint8_t kRsv1Bit = 0x40;
inline constexpr uint8_t kRsvBits = 0x70;
inline constexpr uint8_t kOpcodeBits = 0x0F;
// Bits of the second header byte.
inline constexpr uint8_t kMaskBit = 0x80;
inline constexpr uint8_t kLengthBits = 0x7F;

// One received frame header, complete up to and including the mask key.
struct TkstWSFrameHeader {
  uint8_t FirstByte = 0;           // as received
  bool Fin = false;                // last frame of its message
  uint8_t Rsv = 0;                 // FirstByte & 0x70
  TOpcode Opcode = opNone;         // this frame's opcode; opContinuation for continuations
  TOpcode MessageOpcode = opNone;  // data frames: opText/opBinary of their message; control: Opcode
  bool Compressed = false;         // data frames: compressed (RSV1 on the message's first
                                   // frame, or on this frame with rsvDataFrames)
  bool Masked = false;
  TkstWSMaskKey MaskKey{};
  TPayload PayloadForm = pa7bits;
  uint64_t PayloadLength = 0;
};

// Why a reader or a check refused its input; empty Message means no failure.
struct TkstWSFailure {
  std::string Message;
  int CloseCode = 0;
  explicit operator bool() const { return !Message.empty(); }
};

// A decoded close payload.
struct TkstWSCloseInfo {
  bool HasCode = false;  // false for an empty payload
  int Code = 0;
  std::string Reason;  // UTF-8
};

}  // namespace kst
