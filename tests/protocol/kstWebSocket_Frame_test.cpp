/*
 * Checks the WebSocket frame codec against byte-exact expected output: header and length encoding,
 * masking, the opcode and close-code tables, close payloads, UTF-8 validation, the handshake
 * accept key and Hixie-76 text framing. Most tests are table-driven. Each row holds inputs and
 * expected bytes written as spaced hex, which test::Hex turns into bytes and test::ToHex turns
 * back, so a failure prints both sides in the same readable form. SCOPED_TRACE or a streamed value
 * names the failing row.
 */
#include "protocol/kstWebSocket_Frame.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "kstProtocolTestHelpers.h"
#include "protocol/kstWebSocket_Extensions.h"

namespace kst {
namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// Spells out the final-fragment flag for case tables. BuildFrame and EncodeFirstByte take the
// inverse, where true means more fragments follow, hence the C.Fin == kNotFinal conversions.
enum TFin { kFinal, kNotFinal };

struct TFrameCase {
  const char* Name;
  TOpcode Opcode;
  TFin Fin;
  std::string Payload;
  std::string Expected;  // hex
};

// A 200-byte payload is too long for the 7-bit length, so the second byte is 0x7E and the length
// follows in two big-endian bytes: 00 C8 = 200. The fragmented rows show the first byte lacking
// the 0x80 final bit until the last piece, and later pieces using opcode 0.
TEST(FrameBuild, UnmaskedFramesAreByteExact) {
  const std::string Text200(200, 'a');
  std::string Hex200;
  // Builds the expected 200 payload bytes, one " 61" per 'a', to append after the 4-byte header.
  for (int i = 0; i < 200; ++i) Hex200 += " 61";
  // Close code 4000 encodes big-endian as 0F A0, the payload the close row expects.
  const TkstBytes Close4000 = EncodeClosePayload(4000);
  const TFrameCase Cases[] = {
      {"hello", opText, kFinal, "hello", "81 05 68 65 6C 6C 6F"},
      {"200 characters", opText, kFinal, Text200, "81 7E 00 C8" + Hex200},
      {"size 4, first", opText, kNotFinal, "abcd", "01 04 61 62 63 64"},
      {"size 4, middle", opContinuation, kNotFinal, "efgh", "00 04 65 66 67 68"},
      {"size 4, last", opContinuation, kFinal, "ij", "80 02 69 6A"},
      {"streamed ab", opText, kNotFinal, "ab", "01 02 61 62"},
      {"streamed cd", opContinuation, kNotFinal, "cd", "00 02 63 64"},
      {"streamed ef", opContinuation, kFinal, "ef", "80 02 65 66"},
      {"ping x", opPing, kFinal, "x", "89 01 78"},
      {"close 4000", opClose, kFinal, test::Str(Close4000), "88 02 0F A0"},
      {"binary empty", opBinary, kFinal, "", "82 00"},
      {"pong", opPong, kFinal, "p", "8A 01 70"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(ToHex(BuildFrame(C.Opcode, C.Fin == kNotFinal, C.Payload, false)),
              ToHex(Hex(C.Expected)));
  }
}

// The first byte is FIN (0x80), RSV1 (0x40) and the 4-bit opcode. With deflate negotiated, text
// final gives 0x80|0x40|0x01 = 0xC1, and binary not final gives 0x40|0x02 = 0x42. In these rows,
// continuation, ping and close frames stay without RSV1 even with deflate.
TEST(FrameBuild, FirstByte) {
  TkstWSExtensions None;
  TkstWSExtensions Deflate;
  // The server side is set up with the extension enabled before the client's offer is decoded, so
  // ExtensionNegotiated holds for the rows using &Deflate.
  Deflate.SetMode(appServer);
  Deflate.PerMessage_Deflate().SetEnabled(true);
  Deflate.DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(Deflate.ExtensionNegotiated());
  struct {
    TOpcode Opcode;
    TFin Fin;
    const TkstWSExtensions* Ext;
    uint8_t Expected;
  } Cases[] = {
      {opText, kFinal, &Deflate, 0xC1},
      {opContinuation, kFinal, &Deflate, 0x80},
      {opPing, kFinal, &Deflate, 0x89},
      {opText, kFinal, &None, 0x81},
      {opBinary, kNotFinal, &Deflate, 0x42},
      {opBinary, kNotFinal, &None, 0x02},
      {opContinuation, kNotFinal, &None, 0x00},
      {opClose, kFinal, &Deflate, 0x88},
      {opPong, kFinal, &None, 0x8A},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(EncodeFirstByte(C.Opcode, C.Fin == kNotFinal, *C.Ext), C.Expected)
        << OpcodeName(C.Opcode);
  }
  // The overload taking a plain flag as its third argument yields the same 0xC1 as the negotiated
  // deflate set. opNone has no wire value and throws.
  EXPECT_EQ(EncodeFirstByte(opText, false, true), 0xC1);
  EXPECT_THROW(EncodeFirstByte(opNone, false), TkstWSException);
}

// Lengths up to 125 fit in the low 7 bits. 126 to 65535 use marker 126 and a 16-bit length, and
// larger ones use marker 127 and a 64-bit big-endian length. The mask flag only sets the top bit
// of the first byte, so 126 masked is FE 00 7E.
TEST(FrameBuild, PayloadLengthForms) {
  struct {
    uint64_t Length;
    bool Masked;
    const char* Expected;
  } Cases[] = {
      {0, false, "00"},
      {0, true, "80"},
      {125, false, "7D"},
      {126, false, "7E 00 7E"},
      {126, true, "FE 00 7E"},
      {65535, false, "7E FF FF"},
      {65536, false, "7F 00 00 00 00 00 01 00 00"},
      {65536, true, "FF 00 00 00 00 00 01 00 00"},
      {2147483647, false, "7F 00 00 00 00 7F FF FF FF"},
      {0x0102030405060708, false, "7F 01 02 03 04 05 06 07 08"},
  };
  for (const auto& C : Cases) {
    TkstBytes Out;
    EncodePayloadLength(C.Length, C.Masked, Out);
    EXPECT_EQ(ToHex(Out), ToHex(Hex(C.Expected))) << C.Length;
  }
}

TEST(FrameBuild, MaskedFrames) {
  // An empty masked frame is the two header bytes plus the 4-byte key. 0x80 in byte 1 is the mask
  // bit with length 0.
  const TkstBytes Empty = BuildFrame(opText, false, "", true);
  ASSERT_EQ(Empty.size(), 6u) << "2 header bytes and the key, nothing else";
  EXPECT_EQ(Empty[0], 0x81);
  EXPECT_EQ(Empty[1], 0x80);

  // The RFC's masked "Hello" with its key.
  const TkstWSMaskKey Key{0x37, 0xFA, 0x21, 0x3D};
  TkstBytes Out;
  const TkstBytes Hello = Bytes("Hello");
  // AppendFrame takes a ready first byte and an explicit key, and XORs each payload byte with key
  // byte i mod 4, e.g. 'H' 0x48 ^ 0x37 = 0x7F.
  AppendFrame(Out, 0x81, Hello.data(), Hello.size(), &Key);
  EXPECT_EQ(ToHex(Out), ToHex(Hex("81 85 37 FA 21 3D 7F 9F 4D 51 58")));

  // A built masked frame carries its key and unmasks to the payload.
  const TkstBytes Frame = BuildFrame(opBinary, false, "payload!", true);
  ASSERT_EQ(Frame.size(), 2u + 4u + 8u);
  // The key sits right after the 2-byte header, since 8 bytes need no extended length. Masking
  // again with that key restores the payload.
  TkstWSMaskKey K{Frame[2], Frame[3], Frame[4], Frame[5]};
  TkstBytes Body(Frame.begin() + 6, Frame.end());
  MaskPayload(Body.data(), Body.size(), K);
  EXPECT_EQ(test::Str(Body), "payload!");
}

// MaskPayload's last argument is the key offset of the first byte. So masking in two pieces, with
// the second starting at offset Cut, must match masking the buffer whole.
TEST(FrameBuild, MaskingTwiceRestoresAndPiecesAgree) {
  const TkstWSMaskKey Key{0x01, 0x80, 0xFE, 0x55};
  TkstBytes Data;
  // Long enough for every width the masking works in (64, 16, single bytes),
  // cut at every position so each width starts at every key offset.
  for (int i = 0; i < 203; ++i) Data.push_back(static_cast<uint8_t>(i * 7));
  TkstBytes Whole = Data;
  MaskPayload(Whole.data(), Whole.size(), Key);
  for (size_t i = 0; i < Data.size(); ++i)
    ASSERT_EQ(Whole[i], Data[i] ^ Key[i & 3]) << "byte " << i << " as the protocol defines it";
  for (size_t Cut = 0; Cut <= Data.size(); ++Cut) {
    TkstBytes Pieces = Data;
    MaskPayload(Pieces.data(), Cut, Key, 0);
    MaskPayload(Pieces.data() + Cut, Pieces.size() - Cut, Key, Cut);
    ASSERT_EQ(Pieces, Whole) << "cut " << Cut;
    // Copying while masking leaves the source as it was.
    TkstBytes Copied(Data.size());
    // MaskPayloadTo writes the masked bytes to a separate destination, and the pieces must again
    // equal Whole for every cut.
    MaskPayloadTo(Copied.data(), Data.data(), Cut, Key, 0);
    MaskPayloadTo(Copied.data() + Cut, Data.data() + Cut, Data.size() - Cut, Key, Cut);
    ASSERT_EQ(Copied, Whole) << "copied, cut " << Cut;
  }
  // XOR masking is its own inverse, so a second pass gives back the original data.
  MaskPayload(Whole.data(), Whole.size(), Key);
  EXPECT_EQ(Whole, Data);
}

// 20000 keys of 4 bytes give 80000 draws. None may be 255, and every value from 0 to 254 must
// appear at least once.
TEST(FrameBuild, MaskKeyBytesStayBelow255) {
  std::array<int, 256> Seen{};
  for (int i = 0; i < 20000; ++i)
    for (uint8_t B : NewMaskKey()) ++Seen[B];
  EXPECT_EQ(Seen[255], 0);
  // 80000 draws over 255 values: every value turns up.
  for (int V = 0; V < 255; ++V) EXPECT_GT(Seen[V], 0) << V;
}

// Ping and close frames may carry at most 125 bytes, masked or not. A 126-byte text frame is
// accepted and uses the 16-bit length form.
TEST(FrameBuild, ControlFrameOver125BytesIsRefused) {
  EXPECT_NO_THROW(BuildFrame(opPing, false, std::string(125, 'p'), false));
  EXPECT_THROW(BuildFrame(opPing, false, std::string(126, 'p'), false), TkstWSException);
  EXPECT_THROW(BuildFrame(opClose, false, std::string(200, 'c'), true), TkstWSException);
  EXPECT_NO_THROW(BuildFrame(opText, false, std::string(126, 't'), false));
}

// A wrong hashing or encoding step would show as a mismatch with either fixed answer.
TEST(HandshakeAcceptKey, KnownAnswers) {
  // The example key of the protocol, and one too long for the stack buffer.
  EXPECT_EQ(GetAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(GetAcceptKey(std::string(100, 'x')), "DJTE+uYDnPxiT+W6VvIG/iPUxv8=");
}

// Each opcode must map to its wire value, name and control flag, and OpcodeFromWire must map the
// value back. Unknown enums such as 42 are named none, and wire values 3-7 and 11-15 are refused.
TEST(FrameCodec, OpcodeTable) {
  struct {
    TOpcode Opcode;
    uint8_t Wire;
    const char* Name;
    bool Control;
  } Cases[] = {
      {opContinuation, 0x0, "continuation", false},
      {opText, 0x1, "text", false},
      {opBinary, 0x2, "binary", false},
      {opClose, 0x8, "close", true},
      {opPing, 0x9, "ping", true},
      {opPong, 0xA, "pong", true},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(OpcodeToWire(C.Opcode), C.Wire);
    EXPECT_STREQ(OpcodeName(C.Opcode), C.Name);
    EXPECT_EQ(IsControl(C.Opcode), C.Control);
    TOpcode Back = opNone;
    EXPECT_TRUE(OpcodeFromWire(C.Wire, Back));
    EXPECT_EQ(Back, C.Opcode);
  }
  EXPECT_STREQ(OpcodeName(opNone), "none");
  EXPECT_STREQ(OpcodeName(static_cast<TOpcode>(42)), "none");
  EXPECT_FALSE(IsControl(opNone));
  for (uint8_t W : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    TOpcode O;
    EXPECT_FALSE(OpcodeFromWire(W, O)) << int(W);
  }
}

// Accepted codes here are 1000-1003, 1007-1011 and 3000-4999. Rejected are values under 1000,
// 1004-1006, 1012, 1015, 2999, 5000 and 65535.
TEST(FrameCodec, CloseCodeTable) {
  for (int Code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4000, 4999})
    EXPECT_TRUE(IsAcceptedCloseCode(Code)) << Code;
  for (int Code : {0, 1, 999, 1004, 1005, 1006, 1012, 1015, 2999, 5000, 65535})
    EXPECT_FALSE(IsAcceptedCloseCode(Code)) << Code;
}

// DecodeClosePayload fills Info and returns a failure holding a message and the close code to
// answer with. An empty payload passes with no code, and one byte is too short for a code (1002).
// An unaccepted code such as 1005 still lands in Info.Code. A reason that is not valid UTF-8 gives
// 1007 and leaves Reason empty.
TEST(FrameCodec, ClosePayloads) {
  struct {
    const char* Input;
    const char* Failure;
    int CloseCode;
    bool HasCode;
    int Code;
    const char* Reason;
  } Cases[] = {
      {"", "", 0, false, 0, ""},
      {"03", "Invalid Payload length for close code", 1002, false, 0, ""},
      {"03 E8", "", 0, true, 1000, ""},
      {"0F A0", "", 0, true, 4000, ""},
      {"03 ED", "Invalid close code", 1002, true, 1005, ""},
      {"03 E7", "Invalid close code", 1002, true, 999, ""},
      {"13 88", "Invalid close code", 1002, true, 5000, ""},
      {"0F A0 62 79 65", "", 0, true, 4000, "bye"},
      {"03 E8 C3 28", "Invalid UTF8 message", 1007, true, 1000, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Input);
    const TkstBytes In = Hex(C.Input);
    TkstWSCloseInfo Info;
    const TkstWSFailure F = DecodeClosePayload(In.data(), In.size(), Info);
    EXPECT_EQ(F.Message, C.Failure);
    EXPECT_EQ(F.CloseCode, C.CloseCode);
    EXPECT_EQ(Info.HasCode, C.HasCode);
    EXPECT_EQ(Info.Code, C.Code);
    EXPECT_EQ(Info.Reason, C.Reason);
  }
}

// A negative code gives an empty payload. For the 200-byte reason, 125 minus the 2-byte code
// leaves 123 bytes, and whole two-byte characters fill 122 of them, so 124 bytes in total. The
// decode check shows no character was split.
TEST(FrameCodec, EncodeClosePayload) {
  EXPECT_TRUE(EncodeClosePayload(-1).empty());
  EXPECT_EQ(ToHex(EncodeClosePayload(1000)), "03 E8");
  EXPECT_EQ(ToHex(EncodeClosePayload(4000, "bye")), "0F A0 62 79 65");
  // A long reason is cut to fit 125 bytes without splitting a character.
  std::string Reason;
  for (int i = 0; i < 100; ++i) Reason += "\xC3\xA9";  // 200 bytes
  const TkstBytes P = EncodeClosePayload(1000, Reason);
  EXPECT_LE(P.size(), 125u);
  EXPECT_GE(P.size(), 124u);
  TkstWSCloseInfo Info;
  // The returned failure converts to false when decoding succeeded.
  EXPECT_FALSE(DecodeClosePayload(P.data(), P.size(), Info));
}

// In these rows IsValidUTF8 differs from the strict checks only by accepting input that ends on a
// lone 0xF4 lead byte. A longer truncated sequence such as F4 8F is refused by all three.
TEST(FrameCodec, UTF8Vectors) {
  enum TValid { kInvalid, kValid };
  struct {
    const char* Bytes;
    TValid Rules;   // IsValidUTF8
    TValid Strict;  // DecodeText and the incremental validator
  } Cases[] = {
      {"", kValid, kValid},
      {"61 62 63", kValid, kValid},
      {"ED A0 80", kInvalid, kInvalid},  // encoded surrogate
      {"ED 9F BF", kValid, kValid},
      {"F4 8F BF BF", kValid, kValid},      // U+10FFFF
      {"F4 90 80 80", kInvalid, kInvalid},  // beyond U+10FFFF
      {"61 62 63 F4", kValid, kInvalid},    // lone last 0xF4
      {"F4", kValid, kInvalid},
      {"F4 8F", kInvalid, kInvalid},
      {"61 62 63 E2 82", kInvalid, kInvalid},  // cut short
      {"E2 82 AC", kValid, kValid},
      {"C3 28", kInvalid, kInvalid},
      {"C3 A9", kValid, kValid},
      {"C0 80", kInvalid, kInvalid},  // overlong
      {"C1 BF", kInvalid, kInvalid},
      {"E0 9F 80", kInvalid, kInvalid},
      {"E0 A0 80", kValid, kValid},
      {"F0 8F BF BF", kInvalid, kInvalid},
      {"F0 90 80 80", kValid, kValid},
      {"F5 80 80 80", kInvalid, kInvalid},
      {"80", kInvalid, kInvalid},
      {"FF", kInvalid, kInvalid},
      {"EF BF BF", kValid, kValid},
      {"CE BA E1 BD B9 CF 83 CE BC CE B5", kValid, kValid},
      {"CE BA E1 BD B9 CF 83 CE BC CE B5 ED A0 80 65 64 69 74 65 64", kInvalid, kInvalid},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Bytes);
    const TkstBytes In = Hex(C.Bytes);
    EXPECT_EQ(IsValidUTF8(In.data(), In.size()), C.Rules == kValid);
    // Out starts non-empty, and when decoding succeeds it must equal the input bytes exactly.
    std::string Out = "untouched";
    const bool Decoded = DecodeText(In.data(), In.size(), Out);
    EXPECT_EQ(Decoded, C.Strict == kValid);
    if (Decoded) {
      EXPECT_EQ(Out, test::Str(In));
    }
    // Feeding the validator in two pieces at every cut, including cuts inside a multi-byte
    // character, must give the same verdict as DecodeText.
    for (size_t Cut = 0; Cut <= In.size(); ++Cut) {
      TkstUTF8Validator V;
      V.Feed(In.data(), Cut);
      V.Feed(In.data() + Cut, In.size() - Cut);
      EXPECT_EQ(V.Complete(), C.Strict == kValid) << "cut " << Cut;
    }
  }
}

// Hixie-76 text frames wrap the text in 0x00 and 0xFF, and the close frame is FF 00. Text holding
// 0xFF would end the frame early, so it is refused and nothing is appended.
TEST(FrameCodec, Hixie76Framing) {
  TkstBytes Out;
  ASSERT_TRUE(AppendHixie76Text(Out, "abc"));
  EXPECT_EQ(ToHex(Out), "00 61 62 63 FF");
  Out.clear();
  AppendHixie76Close(Out);
  EXPECT_EQ(ToHex(Out), "FF 00");
  Out.clear();
  ASSERT_TRUE(AppendHixie76Text(Out, ""));
  EXPECT_EQ(ToHex(Out), "00 FF");
  Out.clear();
  EXPECT_FALSE(AppendHixie76Text(Out, std::string("a\xFF"
                                                  "b")));
  EXPECT_TRUE(Out.empty());
}

}  // namespace
}  // namespace kst
