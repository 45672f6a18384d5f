#pragma once
// The pure WebSocket codec: header bytes, payload lengths, masking, close
// payloads, UTF-8 checks and the Hixie-76 text framing. No sockets, locks,
// clocks or threads: callers (the write path, the frame reader) add those.
//
// Decisions:
// - Mask keys come from a cryptographic random source; every key byte lies in
//   0..254 (0xFF never occurs), drawn uniformly by rejecting 0xFF.
// - IsValidUTF8 keeps its documented rules, including the acceptance of one
//   lone 0xF4 as the last byte. DecodeText is strict: any malformed or cut
//   sequence fails, whatever the connection's UTF-8 validation setting, so a
//   text message never reaches the application with undecodable bytes.
// - A frame builder refuses a control frame with more than 125 payload bytes
//   and a Hixie-76 text holding a 0xFF byte (it would end the frame early).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/kstBase_Types.h"
#include "base/kstWebSocket_Helpers.h"
#include "protocol/kstWebSocket_Types.h"

namespace kst {

class TkstWSExtensions;

// SHA-1 and MD5 of Data, as the opening handshakes use them. Each
// algorithm is looked up once per process; raise TkstWSException when the
// crypto library cannot compute them.
std::array<uint8_t, 20> Sha1Digest(const void* Data, size_t Size);
std::array<uint8_t, 16> Md5Digest(const void* Data, size_t Size);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(Key + GUID)).
std::string GetAcceptKey(std::string_view Key);

// Wire value of an opcode; 0xFF for opNone (never sent).
uint8_t OpcodeToWire(TOpcode Opcode);
// The opcode for a wire value; false for the reserved values 3-7 and 11-15.
bool OpcodeFromWire(uint8_t Wire, TOpcode& Opcode);
bool IsControl(TOpcode Opcode);
// Log name of an opcode; "none" for opNone and anything outside the table.
const char* OpcodeName(TOpcode Opcode);

// First header byte: wire opcode, FIN unless Fragmented, RSV1 when asked.
uint8_t EncodeFirstByte(TOpcode Opcode, bool Fragmented, bool Rsv1 = false);
// The same, letting the extension set mark the first frame of a text or
// binary message (RSV1 while a compression extension is active). Continuation
// and control frames never get RSV1 here.
uint8_t EncodeFirstByte(TOpcode Opcode, bool Fragmented, const TkstWSExtensions& Extensions);

// Appends the second header byte and any extended length (7, 16 or 64 bits).
void EncodePayloadLength(uint64_t Length, bool Masked, TkstBytes& Out);

// The header of an unmasked frame, in Out; its size (2 to 10 bytes).
inline constexpr size_t kMaxUnmaskedHeader = 10;
size_t EncodeUnmaskedHeader(uint8_t FirstByte, uint64_t Length, uint8_t (&Out)[kMaxUnmaskedHeader]);

// A fresh masking key, bytes 0..254 each.
TkstWSMaskKey NewMaskKey();
// XORs P[i] with Key[(Offset + i) % 4] in place; Offset is the position of P
// inside the frame payload, so a payload may be (un)masked in pieces.
void MaskPayload(uint8_t* P, size_t N, const TkstWSMaskKey& Key, size_t Offset = 0);
// The same from Source into Target in one pass (both N bytes; they may be
// the same place, but must not overlap otherwise).
void MaskPayloadTo(uint8_t* Target, const uint8_t* Source, size_t N, const TkstWSMaskKey& Key,
                   size_t Offset = 0);

// Appends one complete frame: FirstByte, the length (with MASK when Key is
// given), the key, and the payload masked with it. Throws TkstWSException for
// a control frame longer than 125 bytes.
void AppendFrame(TkstBytes& Out, uint8_t FirstByte, const uint8_t* P, size_t N,
                 const TkstWSMaskKey* Key);
// One frame in one buffer; Masked draws a fresh key.
TkstBytes BuildFrame(TOpcode Opcode, bool Fragmented, const uint8_t* P, size_t N, bool Masked,
                     bool Rsv1 = false);
TkstBytes BuildFrame(TOpcode Opcode, bool Fragmented, std::string_view Payload, bool Masked,
                     bool Rsv1 = false);

// UTF-8 check of a whole text payload with the documented rules.
bool IsValidUTF8(const uint8_t* P, size_t N);
bool IsValidUTF8(std::string_view Text);

// Strict decoding of UTF-8 bytes into a string; false on malformed input
// (the read path fails the connection with 1007 then).
bool DecodeText(const uint8_t* P, size_t N, std::string& Out);

// Close codes a received 2-byte close payload may carry.
bool IsAcceptedCloseCode(int Code);
// Close payload: empty for a negative code, else the code big-endian and the
// reason, cut at a character boundary so the payload stays within 125 bytes.
TkstBytes EncodeClosePayload(int Code, std::string_view Reason = {});
// Decodes a received close payload; a failure carries its message and close
// code (1-byte payload, rejected 2-byte code, reason not UTF-8).
TkstWSFailure DecodeClosePayload(const uint8_t* P, size_t N, TkstWSCloseInfo& Out);

// Hixie-76 framing: 00 text FF, and FF 00 for close. Refuses (returns false,
// appends nothing) a text holding a 0xFF byte.
bool AppendHixie76Text(TkstBytes& Out, const uint8_t* P, size_t N);
bool AppendHixie76Text(TkstBytes& Out, std::string_view Text);
void AppendHixie76Close(TkstBytes& Out);

}  // namespace kst
