/*
 * Builds and checks the byte-level pieces of WebSocket frames for the write path and the frame
 * reader: digests and the accept key for the handshakes, opcode mapping, the first header byte and
 * length encoding, masking, whole frames, UTF-8 and close payloads, and Hixie-76 framing. The only
 * state is the two digest handles, each fetched once into a function-local static. BuildFrame goes
 * through EncodeFirstByte and then AppendFrame, which writes the length with EncodePayloadLength
 * and masks with MaskPayloadTo; DecodeClosePayload relies on DecodeText and IsAcceptedCloseCode.
 * Most problems come back as false, an empty result or a TkstWSFailure, while digest failures, an
 * opcode without a wire value and oversize control frames throw TkstWSException.
 */
#include "protocol/kstWebSocket_Frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Helpers.h"
#include "base/kstWebSocket_Helpers.h"
#include "protocol/kstWebSocket_Const.h"
#include "protocol/kstWebSocket_Extensions.h"

namespace kst {

namespace {

// An algorithm named on every call (EVP_sha1() handed to EVP_Digest) is
// looked up again each time, with a few dozen allocations under a global
// lock; fetched once, it is only used.
const EVP_MD* FetchedDigest(const char* Name, const EVP_MD* Fallback) {
  // When the fetch fails, the built-in handle passed in as Fallback is used instead, so the caller
  // still gets that algorithm.
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, Name, nullptr);
  return fetched != nullptr ? fetched : Fallback;
}

template <size_t Size>
std::array<uint8_t, Size> DigestWith(const EVP_MD* Md, const void* Data, size_t Length) {
  std::array<uint8_t, Size> out{};
  unsigned int outLength = 0;
  // The reported length is compared with Size, so a digest of the wrong width throws instead of
  // returning a partly filled array.
  if (EVP_Digest(Data, Length, out.data(), &outLength, Md, nullptr) != 1 || outLength != Size)
    throw TkstWSException(kDigestFailed);
  return out;
}

}  // namespace

std::array<uint8_t, 20> Sha1Digest(const void* Data, size_t Size) {
  // The static is initialised on the first call, so the fetch runs once per process and later
  // calls only compute the digest.
  static const EVP_MD* const sha1 = FetchedDigest("SHA1", EVP_sha1());
  return DigestWith<20>(sha1, Data, Size);
}

std::array<uint8_t, 16> Md5Digest(const void* Data, size_t Size) {
  static const EVP_MD* const md5 = FetchedDigest("MD5", EVP_md5());
  return DigestWith<16>(md5, Data, Size);
}

std::string GetAcceptKey(std::string_view Key) {
  constexpr size_t kGuidLength = sizeof kWebSocketGUID - 1;
  // Keys are 24 characters; anything longer is hashed from the heap.
  char small[64];
  std::string large;
  char* text = small;
  if (Key.size() + kGuidLength > sizeof small) {
    large.resize(Key.size() + kGuidLength);
    text = large.data();
  }
  std::memcpy(text, Key.data(), Key.size());
  std::memcpy(text + Key.size(), kWebSocketGUID, kGuidLength);
  // The buffer is not NUL-terminated; the digest is given the explicit length of key plus GUID.
  const auto sha = Sha1Digest(text, Key.size() + kGuidLength);
  // 20 bytes give 28 base64 characters plus the terminating NUL.
  std::array<unsigned char, 29> base64{};
  const int length = EVP_EncodeBlock(base64.data(), sha.data(), static_cast<int>(sha.size()));
  // EVP_EncodeBlock returns the count without the trailing NUL, so the string holds exactly the 28
  // base64 characters.
  return std::string(reinterpret_cast<const char*>(base64.data()), static_cast<size_t>(length));
}

namespace {

// Indexed by TOpcode position, so its order must follow the enum from opContinuation through
// opPong, matching the cases in OpcodeFromWire.
constexpr uint8_t kWireOpcodes[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA};
constexpr char kInvalidOpcode[] = "Invalid OpCode";

}  // namespace

// Any value at or past opNone yields 0xFF, which EncodeFirstByte turns into a TkstWSException.
uint8_t OpcodeToWire(TOpcode Opcode) { return Opcode < opNone ? kWireOpcodes[Opcode] : 0xFF; }

bool OpcodeFromWire(uint8_t Wire, TOpcode& Opcode) {
  switch (Wire) {
    case 0x0:
      Opcode = opContinuation;
      return true;
    case 0x1:
      Opcode = opText;
      return true;
    case 0x2:
      Opcode = opBinary;
      return true;
    case 0x8:
      Opcode = opClose;
      return true;
    case 0x9:
      Opcode = opPing;
      return true;
    case 0xA:
      Opcode = opPong;
      return true;
    default:
      return false;
  }
}

bool IsControl(TOpcode Opcode) { return Opcode == opClose || Opcode == opPing || Opcode == opPong; }

const char* OpcodeName(TOpcode Opcode) {
  switch (Opcode) {
    case opContinuation:
      return kOpcodeContinuation;
    case opText:
      return kOpcodeText;
    case opBinary:
      return kOpcodeBinary;
    case opClose:
      return kOpcodeClose;
    case opPing:
      return kOpcodePing;
    case opPong:
      return kOpcodePong;
    default:
      return kOpcodeNone;
  }
}

uint8_t EncodeFirstByte(TOpcode Opcode, bool Fragmented, bool Rsv1) {
  const uint8_t Wire = OpcodeToWire(Opcode);
  if (Wire == 0xFF) throw TkstWSException(kInvalidOpcode);
  uint8_t B = Wire;
  if (!Fragmented) B |= kFinBit;
  if (Rsv1) B |= kRsv1Bit;
  return B;
}

uint8_t EncodeFirstByte(TOpcode Opcode, bool Fragmented, const TkstWSExtensions& Extensions) {
  uint8_t B = EncodeFirstByte(Opcode, Fragmented);
  if (Opcode == opText || Opcode == opBinary) Extensions.EncodeHeader(B);
  return B;
}

void EncodePayloadLength(uint64_t Length, bool Masked, TkstBytes& Out) {
  const uint8_t M = Masked ? kMaskBit : 0;
  // Example: 300 is over 125, so it goes out as 126 followed by 0x01 0x2C; 70000 is over 0xFFFF
  // and takes 127 plus eight big-endian bytes. The mask flag always sits in the top bit of the
  // second byte.
  if (Length < 126) {
    Out.push_back(static_cast<uint8_t>(M | Length));
  } else if (Length <= 0xFFFF) {
    Out.push_back(M | 126);
    Out.push_back(static_cast<uint8_t>(Length >> 8));
    Out.push_back(static_cast<uint8_t>(Length));
  } else {
    Out.push_back(M | 127);
    for (int Shift = 56; Shift >= 0; Shift -= 8)
      Out.push_back(static_cast<uint8_t>(Length >> Shift));
  }
}

size_t EncodeUnmaskedHeader(uint8_t FirstByte, uint64_t Length,
                            uint8_t (&Out)[kMaxUnmaskedHeader]) {
  Out[0] = FirstByte;
  if (Length < 126) {
    Out[1] = static_cast<uint8_t>(Length);
    return 2;
  }
  if (Length <= 0xFFFF) {
    Out[1] = 126;
    Out[2] = static_cast<uint8_t>(Length >> 8);
    Out[3] = static_cast<uint8_t>(Length);
    return 4;
  }
  Out[1] = 127;
  // Same 64-bit big-endian layout as EncodePayloadLength, written into the fixed array so no
  // allocation takes place.
  for (int i = 0; i < 8; ++i) Out[2 + i] = static_cast<uint8_t>(Length >> (56 - 8 * i));
  return 10;
}

TkstWSMaskKey NewMaskKey() {
  TkstWSMaskKey Key{};
  size_t Have = 0;
  uint8_t Pool[16];
  // Each round draws 16 random bytes and keeps non-0xFF ones until four are gathered; the rest of
  // that round is dropped.
  while (Have < Key.size()) {
    RandomBytes(Pool, sizeof Pool);
    for (uint8_t B : Pool) {
      if (B == 0xFF) continue;  // 255 values, each equally likely
      Key[Have++] = B;
      if (Have == Key.size()) break;
    }
  }
  return Key;
}

void MaskPayload(uint8_t* P, size_t N, const TkstWSMaskKey& Key, size_t Offset) {
  MaskPayloadTo(P, P, N, Key, Offset);
}

void MaskPayloadTo(uint8_t* Target, const uint8_t* Source, size_t N, const TkstWSMaskKey& Key,
                   size_t Offset) {
  // The key, turned to start at Offset, repeated over 16 bytes: 64 bytes at
  // a time in four 16-byte vectors (SSE2 on every x86-64), then 16, then
  // byte by byte. Copying while masking reads and writes each byte once.
  using TVector = uint8_t __attribute__((vector_size(16)));
  // Turned repeats with period four, so Turned[i & 15] in the last loop equals Key[(Offset + i) &
  // 3]. Example: Offset 2 makes it start Key[2], Key[3], Key[0], Key[1]; N = 70 takes one 64-byte
  // block, no 16-byte block, then six single bytes.
  uint8_t Turned[16];
  for (size_t i = 0; i < 16; ++i) Turned[i] = Key[(Offset + i) & 3];
  TVector Word;
  // Copying through memcpy into and out of the vectors puts no alignment demand on Source or
  // Target.
  std::memcpy(&Word, Turned, sizeof Word);
  size_t i = 0;
  for (; i + 64 <= N; i += 64) {
    TVector A, B, C, D;
    std::memcpy(&A, Source + i, 16);
    std::memcpy(&B, Source + i + 16, 16);
    std::memcpy(&C, Source + i + 32, 16);
    std::memcpy(&D, Source + i + 48, 16);
    A ^= Word;
    B ^= Word;
    C ^= Word;
    D ^= Word;
    std::memcpy(Target + i, &A, 16);
    std::memcpy(Target + i + 16, &B, 16);
    std::memcpy(Target + i + 32, &C, 16);
    std::memcpy(Target + i + 48, &D, 16);
  }
  for (; i + 16 <= N; i += 16) {
    TVector A;
    std::memcpy(&A, Source + i, 16);
    A ^= Word;
    std::memcpy(Target + i, &A, 16);
  }
  for (; i < N; ++i) Target[i] = Source[i] ^ Turned[i & 15];
}

void AppendFrame(TkstBytes& Out, uint8_t FirstByte, const uint8_t* P, size_t N,
                 const TkstWSMaskKey* Key) {
  TOpcode Opcode;
  // Only a first byte whose opcode decodes to a control opcode is length-checked; data frames of
  // any length pass.
  if (OpcodeFromWire(FirstByte & kOpcodeBits, Opcode) && IsControl(Opcode) &&
      N > kMaxControlPayload)
    throw TkstWSException(kControlTooLong);
  // 14 covers the longest header: two fixed bytes, eight length bytes and a four-byte key.
  Out.reserve(Out.size() + 14 + N);
  Out.push_back(FirstByte);
  EncodePayloadLength(N, Key != nullptr, Out);
  if (Key) Out.insert(Out.end(), Key->begin(), Key->end());
  const size_t Start = Out.size();
  if (!Key) {
    Out.insert(Out.end(), P, P + N);
    return;
  }
  // The buffer is grown first so MaskPayloadTo writes the masked bytes straight into place,
  // reading P only once.
  Out.resize(Start + N);
  MaskPayloadTo(Out.data() + Start, P, N, *Key);
}

TkstBytes BuildFrame(TOpcode Opcode, bool Fragmented, const uint8_t* P, size_t N, bool Masked,
                     bool Rsv1) {
  TkstBytes Out;
  const uint8_t First = EncodeFirstByte(Opcode, Fragmented, Rsv1);
  if (Masked) {
    // Each masked frame gets its own key; the nullptr branch writes neither the MASK bit nor a
    // key.
    const TkstWSMaskKey Key = NewMaskKey();
    AppendFrame(Out, First, P, N, &Key);
  } else {
    AppendFrame(Out, First, P, N, nullptr);
  }
  return Out;
}

TkstBytes BuildFrame(TOpcode Opcode, bool Fragmented, std::string_view Payload, bool Masked,
                     bool Rsv1) {
  return BuildFrame(Opcode, Fragmented, reinterpret_cast<const uint8_t*>(Payload.data()),
                    Payload.size(), Masked, Rsv1);
}

bool IsValidUTF8(const uint8_t* P, size_t N) {
  const std::string_view Text(reinterpret_cast<const char*>(P), N);
  for (size_t i = 0; i < N;) {
    if (i + 1 == N && P[i] == 0xF4) return true;  // a lone 0xF4 as the last byte is let through
    const size_t Length = UTF8SequenceLength(Text, i);
    if (Length == 0) return false;
    i += Length;
  }
  return true;
}

bool IsValidUTF8(std::string_view Text) {
  return IsValidUTF8(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

bool DecodeText(const uint8_t* P, size_t N, std::string& Out) {
  TkstUTF8Validator V;
  // Both Feed and Complete must succeed, so a sequence left open at the end fails even when every
  // byte fed was acceptable; Out is untouched on failure.
  if (!V.Feed(P, N) || !V.Complete()) return false;
  Out.assign(reinterpret_cast<const char*>(P), N);
  return true;
}

bool IsAcceptedCloseCode(int Code) {
  return (Code >= 1000 && Code <= 1003) || (Code >= 1007 && Code <= 1011) ||
         (Code >= 3000 && Code <= 4999);
}

TkstBytes EncodeClosePayload(int Code, std::string_view Reason) {
  // A negative code means no payload at all: neither code nor reason is sent.
  if (Code < 0) return {};
  // Example: a 130-byte reason is cut to 123 bytes, giving a 125-byte payload; if byte 123
  // continues a multi-byte character, Len backs up to that character's lead byte so the character
  // is dropped whole.
  size_t Len = std::min(Reason.size(), kMaxControlPayload - 2);
  // Never cut a character in two: step back over continuation bytes.
  if (Len < Reason.size())
    while (Len > 0 && (static_cast<uint8_t>(Reason[Len]) & 0xC0) == 0x80) --Len;
  TkstBytes Out(2 + Len);
  Out[0] = static_cast<uint8_t>((Code >> 8) & 0xFF);
  Out[1] = static_cast<uint8_t>(Code & 0xFF);
  if (Len > 0) std::memcpy(Out.data() + 2, Reason.data(), Len);
  return Out;
}

TkstWSFailure DecodeClosePayload(const uint8_t* P, size_t N, TkstWSCloseInfo& Out) {
  Out = TkstWSCloseInfo();
  // An empty close payload is valid and leaves HasCode false; a single byte cannot hold a code and
  // fails.
  if (N == 0) return {};
  if (N == 1) return {kInvalidClosePayloadLength, kCloseProtocolError};
  Out.HasCode = true;
  // The code is read big-endian from the first two bytes.
  Out.Code = (P[0] << 8) | P[1];
  if (N == 2) {
    if (!IsAcceptedCloseCode(Out.Code)) return {kInvalidCloseCode, kCloseProtocolError};
    return {};
  }
  if (!DecodeText(P + 2, N - 2, Out.Reason)) return {kInvalidUTF8, kCloseInvalidPayload};
  return {};
}

bool AppendHixie76Text(TkstBytes& Out, const uint8_t* P, size_t N) {
  // A 0xFF would end a Hixie-76 text frame, so such text is refused before anything is appended.
  if (N > 0 && std::memchr(P, 0xFF, N) != nullptr) return false;
  Out.reserve(Out.size() + N + 2);
  Out.push_back(0x00);
  if (N > 0) Out.insert(Out.end(), P, P + N);
  Out.push_back(0xFF);
  return true;
}

bool AppendHixie76Text(TkstBytes& Out, std::string_view Text) {
  return AppendHixie76Text(Out, reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

void AppendHixie76Close(TkstBytes& Out) {
  Out.push_back(0xFF);
  Out.push_back(0x00);
}

}  // namespace kst
