/*
 * Tests TkstWSFrameReader and TkstWSHixie76Reader, which parse WebSocket frames incrementally, by
 * feeding byte sequences and recording the sink callbacks. TRecordingSink turns the OnFrameHeader,
 * OnFramePayload and OnFrameEnd calls into TRecordedFrame entries and asserts their order.
 * ReadFrames feeds input in chosen pieces and stops at the first failure. ReadThreeWays requires
 * the whole-buffer, byte-by-byte and single-split readings to give equal results, whether the
 * reader or the sink unmasks. Table cases check decoded frames, failure messages and close codes
 * for masking, RSV bits, opcodes, fragmentation, control-frame and size rules. Hixie-76 input gets
 * the same split checks with a simpler sink.
 */
#include "protocol/kstWebSocket_FrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kstProtocolTestHelpers.h"
#include "protocol/kstWebSocket_Frame.h"

namespace kst {
namespace {

using test::Bytes;
using test::Concat;
using test::Hex;
using test::Str;

// One decoded frame as the sink saw it.
struct TRecordedFrame {
  // Copy of the header as OnFrameHeader reported it.
  TkstWSFrameHeader Header;
  // Payload chunks joined in arrival order. When the reader leaves unmasking to the sink, they are
  // already unmasked here.
  TkstBytes Payload;
  // Set only by OnFrameEnd. A frame left false was cut off by a failure or by the end of the
  // input.
  bool Ended = false;
};

// Compares every header field, not just the payload. That way, split-feeding comparisons catch any
// difference in how a frame was reported.
bool operator==(const TRecordedFrame& A, const TRecordedFrame& B) {
  const auto& X = A.Header;
  const auto& Y = B.Header;
  return X.FirstByte == Y.FirstByte && X.Fin == Y.Fin && X.Rsv == Y.Rsv && X.Opcode == Y.Opcode &&
         X.MessageOpcode == Y.MessageOpcode && X.Compressed == Y.Compressed &&
         X.Masked == Y.Masked && X.MaskKey == Y.MaskKey && X.PayloadForm == Y.PayloadForm &&
         X.PayloadLength == Y.PayloadLength && A.Payload == B.Payload && A.Ended == B.Ended;
}

// Records frames and enforces the callback protocol. A header may arrive only after the previous
// frame ended. Payload chunks must not be empty. The total payload must equal PayloadLength at the
// end.
class TRecordingSink : public TkstWSFrameSink {
 public:
  void OnFrameHeader(const TkstWSFrameHeader& H) override {
    EXPECT_TRUE(Frames.empty() || Frames.back().Ended) << "header before the last frame ended";
    Frames.push_back({H, {}, false});
  }
  void OnFramePayload(const uint8_t* P, size_t N) override {
    EXPECT_FALSE(Frames.empty());
    EXPECT_GT(N, 0u);
    Frames.back().Payload.insert(Frames.back().Payload.end(), P, P + N);
  }
  // With TakeMasked, masked data payload is kept as it came and unmasked in
  // place, as the connection's own sink does.
  bool OnFramePayloadMasked(const uint8_t* P, size_t N, const TkstWSMaskKey& Key,
                            size_t Offset) override {
    // Returning false leaves unmasking to the reader; this is the "reader unmasks" path in
    // ReadThreeWays.
    if (!TakeMasked) return false;
    EXPECT_FALSE(Frames.empty());
    EXPECT_GT(N, 0u);
    TkstBytes& Payload = Frames.back().Payload;
    const size_t Start = Payload.size();
    Payload.insert(Payload.end(), P, P + N);
    // Offset is where this chunk starts within the frame payload, so a chunk that begins
    // mid-payload continues the mask key from the right byte.
    MaskPayload(Payload.data() + Start, N, Key, Offset);
    return true;
  }
  void OnFrameEnd() override {
    EXPECT_FALSE(Frames.empty());
    Frames.back().Ended = true;
    // Checks that the payload pieces added up to exactly the announced length.
    EXPECT_EQ(Frames.back().Payload.size(), Frames.back().Header.PayloadLength);
  }
  bool TakeMasked = false;
  std::vector<TRecordedFrame> Frames;
};

// The defaults describe a server with no RSV1-using extension and the largest message limit.
struct TReaderConfig {
  TwsApplicationMode Role = appServer;
  TwsRsv1Frames Rsv1Frames = rsvNone;
  uint64_t MaxMessage = kMaxPayloadLength;
};

// What one run of a reader over an input produced.
struct TReadResult {
  std::vector<TRecordedFrame> Frames;
  std::string Failure;
  // Close code the failure asks for; 0 when the reader did not fail.
  int CloseCode = 0;
  // Close frame information taken from Reader.CloseInfo after the run.
  TkstWSCloseInfo Close;
};

// Results compare equal only when the frames, the failure message, the close code and all close
// info match.
bool operator==(const TReadResult& A, const TReadResult& B) {
  return A.Frames == B.Frames && A.Failure == B.Failure && A.CloseCode == B.CloseCode &&
         A.Close.HasCode == B.Close.HasCode && A.Close.Code == B.Close.Code &&
         A.Close.Reason == B.Close.Reason;
}

// Feeds Input in pieces ending at the given cut positions.
TReadResult ReadFrames(const TkstBytes& Input, const std::vector<size_t>& Cuts,
                       const TReaderConfig& Config, bool TakeMasked = false) {
  // Cuts are absolute end positions in ascending order, and the input size is appended as the last
  // end. For a 5-byte input with cuts {2}, Feed gets bytes 0–1 and then bytes 2–4.
  TkstWSFrameReader Reader(Config.Role);
  Reader.SetRsv1Frames(Config.Rsv1Frames);
  Reader.SetMaxMessageSize(Config.MaxMessage);
  TRecordingSink Sink;
  Sink.TakeMasked = TakeMasked;
  size_t Pos = 0;
  std::vector<size_t> Ends = Cuts;
  Ends.push_back(Input.size());
  for (size_t End : Ends) {
    const size_t Used = Reader.Feed(Input.data() + Pos, End - Pos, Sink);
    EXPECT_LE(Used, End - Pos);
    if (Reader.Failed()) {
      // Once failed, the reader must take no more bytes, even when given the whole input again.
      EXPECT_EQ(Reader.Feed(Input.data(), Input.size(), Sink), 0u) << "failure is sticky";
      break;
    }
    // TRecordingSink never calls Stop, so a reader that has not failed must consume every piece
    // completely.
    EXPECT_EQ(Used, End - Pos) << "a healthy reader takes every byte";
    Pos = End;
  }
  // The failure message is empty and the close code is 0 when reading succeeded.
  return {Sink.Frames, Reader.Failure().Message, Reader.Failure().CloseCode, Reader.CloseInfo()};
}

// Whole, byte by byte, and split at every position must agree, whether the
// sink or the reader unmasks.
TReadResult ReadThreeWays(const TkstBytes& Input, const TReaderConfig& Config) {
  // The whole-buffer reading with the reader unmasking is the reference. Each of the other
  // readings is compared against it for both unmasking modes. For an n-byte input this runs about
  // 2n readings per mode.
  const TReadResult Whole = ReadFrames(Input, {}, Config);
  std::vector<size_t> Every;
  for (size_t i = 1; i < Input.size(); ++i) Every.push_back(i);
  for (const bool TakeMasked : {false, true}) {
    SCOPED_TRACE(TakeMasked ? "the sink unmasks" : "the reader unmasks");
    EXPECT_TRUE(ReadFrames(Input, {}, Config, TakeMasked) == Whole) << "whole differs";
    EXPECT_TRUE(ReadFrames(Input, Every, Config, TakeMasked) == Whole) << "byte by byte differs";
    for (size_t i = 1; i < Input.size(); ++i)
      EXPECT_TRUE(ReadFrames(Input, {i}, Config, TakeMasked) == Whole)
          << "split at " << i << " differs";
  }
  return Whole;
}

// Fin choice for expected frames and for Frame; kNotFinal clears FIN.
enum TFin { kFinal, kNotFinal };

// Opcode is the frame's own opcode. MessageOpcode is the message it belongs to: a continuation
// carries the opcode of the message's first frame, and a control frame carries its own.
struct TExpectedFrame {
  TOpcode Opcode;
  TOpcode MessageOpcode;
  TFin Fin;
  std::string Payload;
};

// An empty Failure with CloseCode 0 means the input must parse cleanly. Frames lists only ended
// frames, because a failure can leave a started frame unfinished.
struct TDecodeCase {
  const char* Name;
  TReaderConfig Config;
  TkstBytes Input;
  std::vector<TExpectedFrame> Frames;  // completed frames
  const char* Failure;
  int CloseCode;
};

constexpr TReaderConfig kServer{};
// A client with no extension: RSV bits are not allowed, and frames must arrive unmasked.
constexpr TReaderConfig kClient{appClient, rsvNone, kMaxPayloadLength};
// permessage-deflate rule: RSV1 allowed only on a message's first frame.
constexpr TReaderConfig kClientDeflate{appClient, rsvMessageStart, kMaxPayloadLength};
// deflate-frame rule: RSV1 allowed on every data frame, including continuations, but not on
// control frames.
constexpr TReaderConfig kClientDeflateFrame{appClient, rsvDataFrames, kMaxPayloadLength};

// Builds one complete frame with AppendFrame. Extra is OR-ed into the first byte to set RSV bits.
// A masked frame always uses the same key.
TkstBytes Frame(TOpcode Op, TFin Fin, const std::string& Payload, bool Masked = false,
                uint8_t Extra = 0) {
  // EncodeFirstByte is given true for a non-final frame, so FIN stays clear for kNotFinal.
  const uint8_t First = EncodeFirstByte(Op, Fin == kNotFinal) | Extra;
  const TkstWSMaskKey Key{0x12, 0x34, 0xAB, 0xFE};
  TkstBytes Out;
  const TkstBytes P = Bytes(Payload);
  AppendFrame(Out, First, P.data(), P.size(), Masked ? &Key : nullptr);
  return Out;
}

// Each case is read three ways and compared on ended frames, failure text and close code. Frames
// completed before a failure must still be reported: in the message-limit case, a 10-byte limit
// accepts the first 6-byte fragment and fails with 1009 on the second, since 12 exceeds 10.
// Protocol violations close with 1002, bad UTF-8 in a close reason with 1007, and oversized frames
// or messages with 1009.
TEST(FrameReader, DecodeCases) {
  const std::string Text200(200, 'z');
  const TDecodeCase Cases[] = {
      {"masked hello",
       kServer,
       Hex("81 85 37 FA 21 3D 7F 9F 4D 51 58"),
       {{opText, opText, kFinal, "Hello"}},
       "",
       0},
      {"unmasked hello to a client",
       kClient,
       Hex("81 05 68 65 6C 6C 6F"),
       {{opText, opText, kFinal, "hello"}},
       "",
       0},
      {"unmasked to a server",
       kServer,
       Hex("81 05 68 65 6C 6C 6F"),
       {},
       "Message is not masked",
       1002},
      {"masked to a client",
       kClient,
       Hex("81 85 37 FA 21 3D 7F 9F 4D 51 58"),
       {},
       "Message is masked",
       1002},
      {"200 characters",
       kClient,
       Concat({Hex("81 7E 00 C8"), Bytes(Text200)}),
       {{opText, opText, kFinal, Text200}},
       "",
       0},
      {"10 characters in size 4",
       kClient,
       Hex("01 04 61 62 63 64 00 04 65 66 67 68 80 02 69 6A"),
       {{opText, opText, kNotFinal, "abcd"},
        {opContinuation, opText, kNotFinal, "efgh"},
        {opContinuation, opText, kFinal, "ij"}},
       "",
       0},
      {"streamed ab cd ef",
       kClient,
       Hex("01 02 61 62 00 02 63 64 80 02 65 66"),
       {{opText, opText, kNotFinal, "ab"},
        {opContinuation, opText, kNotFinal, "cd"},
        {opContinuation, opText, kFinal, "ef"}},
       "",
       0},
      {"masked fragments with a ping between",
       kServer,
       Concat({Frame(opBinary, kNotFinal, "first", true), Frame(opPing, kFinal, "x", true),
               Frame(opContinuation, kFinal, "second", true)}),
       {{opBinary, opBinary, kNotFinal, "first"},
        {opPing, opPing, kFinal, "x"},
        {opContinuation, opBinary, kFinal, "second"}},
       "",
       0},
      {"ping x", kClient, Hex("89 01 78"), {{opPing, opPing, kFinal, "x"}}, "", 0},
      {"empty pong", kClient, Hex("8A 00"), {{opPong, opPong, kFinal, ""}}, "", 0},
      {"close 4000", kClient, Hex("88 02 0F A0"), {{opClose, opClose, kFinal, "\x0F\xA0"}}, "", 0},
      {"close 4000 bye, masked",
       kServer,
       Frame(opClose, kFinal,
             "\x0F\xA0"
             "bye",
             true),
       {{opClose, opClose, kFinal,
         "\x0F\xA0"
         "bye"}},
       "",
       0},
      {"empty close, masked",
       kServer,
       Hex("88 80 01 02 03 04"),
       {{opClose, opClose, kFinal, ""}},
       "",
       0},
      {"close 1005", kClient, Hex("88 02 03 ED"), {}, "Invalid close code", 1002},
      {"close 1-byte payload",
       kClient,
       Hex("88 01 03"),
       {},
       "Invalid Payload length for close code",
       1002},
      {"close reason not UTF-8",
       kClient,
       Hex("88 04 03 E8 C3 28"),
       {},
       "Invalid UTF8 message",
       1007},
      {"reserved opcode 3", kClient, Hex("83 00"), {}, "Invalid Control OptCode", 1002},
      {"reserved opcode 0xB", kClient, Hex("8B 00"), {}, "Invalid Control OptCode", 1002},
      {"RSV1 without extension",
       kClient,
       Hex("C1 00"),
       {},
       "Invalid value of RSV while no Extension Negotiated",
       1002},
      {"RSV3 on a ping without extension",
       kClient,
       Hex("99 00"),
       {},
       "Invalid value of RSV while no Extension Negotiated",
       1002},
      {"RSV1 with deflate",
       kClientDeflate,
       Hex("C1 01 61"),
       {{opText, opText, kFinal, "a"}},
       "",
       0},
      {"RSV2 with deflate",
       kClientDeflate,
       Hex("A1 00"),
       {},
       "Invalid value of RSV for the negotiated Extension",
       1002},
      // Every frame is checked: continuation and control frames too.
      {"RSV1 on a continuation without extension",
       kClient,
       Hex("01 01 61 C0 01 62"),
       {{opText, opText, kNotFinal, "a"}},
       "Invalid value of RSV while no Extension Negotiated",
       1002},
      {"RSV2 on a continuation without extension",
       kClient,
       Hex("01 01 61 A0 01 62"),
       {{opText, opText, kNotFinal, "a"}},
       "Invalid value of RSV while no Extension Negotiated",
       1002},
      {"RSV1 on a continuation with deflate",
       kClientDeflate,
       Hex("41 01 61 C0 01 62"),
       {{opText, opText, kNotFinal, "a"}},
       "Invalid value of RSV for the negotiated Extension",
       1002},
      {"RSV1 on a ping with deflate",
       kClientDeflate,
       Hex("C9 00"),
       {},
       "Invalid value of RSV for the negotiated Extension",
       1002},
      {"RSV1 on a continuation with deflate-frame",
       kClientDeflateFrame,
       Hex("41 01 61 C0 01 62"),
       {{opText, opText, kNotFinal, "a"}, {opContinuation, opText, kFinal, "b"}},
       "",
       0},
      {"RSV1 on a pong with deflate-frame",
       kClientDeflateFrame,
       Hex("CA 00"),
       {},
       "Invalid value of RSV for the negotiated Extension",
       1002},
      {"RSV3 on a continuation with deflate-frame",
       kClientDeflateFrame,
       Hex("01 01 61 90 00"),
       {{opText, opText, kNotFinal, "a"}},
       "Invalid value of RSV for the negotiated Extension",
       1002},
      {"continuation without a message",
       kClient,
       Hex("80 00"),
       {},
       "Unfragmented message after continuation frame with FIN",
       1002},
      {"continuation after a finished message",
       kClient,
       Hex("81 01 61 80 00"),
       {{opText, opText, kFinal, "a"}},
       "Unfragmented message after continuation frame with FIN",
       1002},
      {"text after unfinished",
       kClient,
       Hex("01 01 61 81 01 62"),
       {{opText, opText, kNotFinal, "a"}},
       "OpCode error, received opText after Continuation not finished",
       1002},
      {"binary after unfinished",
       kClient,
       Hex("01 01 61 82 00"),
       {{opText, opText, kNotFinal, "a"}},
       "OpCode error, received opBinary after Continuation not finished",
       1002},
      {"text after unfinished with a ping between",
       kClient,
       Hex("01 01 61 89 00 81 00"),
       {{opText, opText, kNotFinal, "a"}, {opPing, opPing, kFinal, ""}},
       "OpCode error, received opText after Continuation not finished",
       1002},
      {"fragmented ping",
       kClient,
       Hex("09 00"),
       {},
       "Control Message must not be fragmented",
       1002},
      {"ping with 126 bytes",
       kClient,
       Concat({Hex("89 7E 00 7E"), Bytes(std::string(126, 'p'))}),
       {},
       "Control frames are only allowed to have payload up to and including 125 octets",
       1002},
      {"ping with 125 bytes",
       kClient,
       Concat({Hex("89 7D"), Bytes(std::string(125, 'p'))}),
       {{opPing, opPing, kFinal, std::string(125, 'p')}},
       "",
       0},
      {"frame over 2^31-1 bytes",
       kClient,
       Hex("82 7F 00 00 00 00 80 00 00 00"),
       {},
       "Frame too big",
       1009},
      {"frame of 2^64-1 bytes",
       kServer,
       Hex("82 FF FF FF FF FF FF FF FF FF"),
       {},
       "Frame too big",
       1009},
      {"message over the message limit",
       {appClient, rsvNone, 10},
       Hex("01 06 61 61 61 61 61 61 80 06 62 62 62 62 62 62"),
       {{opText, opText, kNotFinal, "aaaaaa"}},
       "Message too big",
       1009},
      {"16-bit form with a small length",
       kClient,
       Hex("82 7E 00 01 41"),
       {{opBinary, opBinary, kFinal, "A"}},
       "",
       0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TReadResult R = ReadThreeWays(C.Input, C.Config);
    EXPECT_EQ(R.Failure, C.Failure);
    EXPECT_EQ(R.CloseCode, C.CloseCode);
    // Frames that were started but never ended are ignored here. The TRecordingSink checks have
    // already validated them.
    std::vector<const TRecordedFrame*> Done;
    for (const auto& F : R.Frames)
      if (F.Ended) Done.push_back(&F);
    // ASSERT ends the whole test on a count mismatch, so later cases are not run and Done is never
    // indexed past its end.
    ASSERT_EQ(Done.size(), C.Frames.size());
    for (size_t i = 0; i < Done.size(); ++i) {
      EXPECT_EQ(Done[i]->Header.Opcode, C.Frames[i].Opcode) << i;
      EXPECT_EQ(Done[i]->Header.MessageOpcode, C.Frames[i].MessageOpcode) << i;
      EXPECT_EQ(Done[i]->Header.Fin, C.Frames[i].Fin == kFinal) << i;
      EXPECT_EQ(Str(Done[i]->Payload), C.Frames[i].Payload) << i;
    }
  }
}

TEST(FrameReader, CloseInfoAndCompressedMark) {
  // The reason after the two code bytes must be exposed as text, with HasCode set.
  TReadResult R = ReadThreeWays(Hex("88 05 0F A0 62 79 65"), kClient);
  EXPECT_TRUE(R.Close.HasCode);
  EXPECT_EQ(R.Close.Code, 4000);
  EXPECT_EQ(R.Close.Reason, "bye");

  // The first frame's RSV1 marks the whole message, continuations included,
  // and a ping in between is not marked.
  R = ReadThreeWays(Hex("41 01 61 89 00 80 01 62"), kClientDeflate);
  ASSERT_EQ(R.Frames.size(), 3u);
  EXPECT_TRUE(R.Frames[0].Header.Compressed);
  EXPECT_FALSE(R.Frames[1].Header.Compressed);
  EXPECT_TRUE(R.Frames[2].Header.Compressed);
  // The compressed mark is per message: only the message whose first frame carries RSV1 is marked,
  // and the next message starts unmarked again.
  R = ReadThreeWays(Hex("81 01 61 C1 01 62 81 01 63"), kClientDeflate);
  ASSERT_EQ(R.Frames.size(), 3u);
  EXPECT_FALSE(R.Frames[0].Header.Compressed);
  EXPECT_TRUE(R.Frames[1].Header.Compressed);
  EXPECT_FALSE(R.Frames[2].Header.Compressed);
  // With deflate-frame each frame's own RSV1 counts.
  R = ReadThreeWays(Hex("01 01 61 40 01 62 89 00 80 01 63"), kClientDeflateFrame);
  ASSERT_EQ(R.Frames.size(), 4u);
  EXPECT_FALSE(R.Frames[0].Header.Compressed);
  EXPECT_TRUE(R.Frames[1].Header.Compressed);
  EXPECT_FALSE(R.Frames[2].Header.Compressed);
  EXPECT_FALSE(R.Frames[3].Header.Compressed);
}

// Lengths 0 and 125 use the 7-bit form, 126 and 65535 the 16-bit form, and 65536 and above the
// 64-bit form. Each boundary is checked on a masked frame sent to a server.
TEST(FrameReader, LengthFormsDecode) {
  struct {
    uint64_t Length;
    TPayload Form;
  } Cases[] = {{0, pa7bits},      {125, pa7bits},    {126, pa16bits},
               {65535, pa16bits}, {65536, pa64bits}, {70000, pa64bits}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Length);
    std::string Payload(C.Length, 'q');
    // Every seventh byte is changed, so an unmask at the wrong key offset would show up as a
    // payload mismatch.
    for (size_t i = 0; i < Payload.size(); i += 7) Payload[i] = static_cast<char>('a' + i % 26);
    const TkstBytes Input = Frame(opBinary, kFinal, Payload, true);
    const TReadResult Whole = ReadFrames(Input, {}, kServer);
    ASSERT_EQ(Whole.Frames.size(), 1u);
    EXPECT_EQ(Whole.Frames[0].Header.PayloadForm, C.Form);
    EXPECT_EQ(Whole.Frames[0].Header.PayloadLength, C.Length);
    EXPECT_EQ(Str(Whole.Frames[0].Payload), Payload);
    std::vector<size_t> Every;
    for (size_t i = 1; i < Input.size(); ++i) Every.push_back(i);
    EXPECT_TRUE(ReadFrames(Input, Every, kServer) == Whole);
    // Cuts around the header, the key and the unmask steps.
    for (size_t Cut : {1, 2, 3, 4, 5, 9, 13, 14, 15, 4096, 4109, 65000}) {
      // Cuts beyond the input are skipped; this only affects the short payloads.
      if (Cut < Input.size()) {
        EXPECT_TRUE(ReadFrames(Input, {Cut}, kServer) == Whole) << Cut;
      }
    }
  }
}

TEST(FrameReader, LargestFrameHeaderIsAcceptedWithoutPayload) {
  // 2^31-1 announced: the header is reported, nothing is allocated, payload awaited.
  TkstWSFrameReader Reader(appClient);
  TRecordingSink Sink;
  const TkstBytes Head = Hex("82 7F 00 00 00 00 7F FF FF FF 41 42");
  EXPECT_EQ(Reader.Feed(Head.data(), Head.size(), Sink), Head.size());
  EXPECT_FALSE(Reader.Failed());
  ASSERT_EQ(Sink.Frames.size(), 1u);
  EXPECT_EQ(Sink.Frames[0].Header.PayloadLength, 2147483647u);
  EXPECT_EQ(Str(Sink.Frames[0].Payload), "AB");
  // Only 2 of the 2147483647 announced bytes arrived, so the reader stays in Payload state and has
  // already handed the 2 bytes to the sink.
  EXPECT_EQ(Reader.State(), TkstWSFrameReader::TReadState::Payload);
}

// With a 4-byte frame limit, the 4-byte frame passes and the 5-byte frame fails with 1009. The
// failing frame's header is never reported to the sink.
TEST(FrameReader, LowerFrameLimit) {
  TkstWSFrameReader Reader(appClient);
  Reader.SetMaxFrameSize(4);
  TRecordingSink Sink;
  const TkstBytes In = Hex("82 04 01 02 03 04 82 05 01 02 03 04 05");
  Reader.Feed(In.data(), In.size(), Sink);
  EXPECT_EQ(Sink.Frames.size(), 1u);
  EXPECT_EQ(Reader.Failure().Message, "Frame too big");
  EXPECT_EQ(Reader.Failure().CloseCode, 1009);
}

// Stops after every frame end, as a read path does once a close arrives.
class TStoppingSink : public TkstWSFrameSink {
 public:
  // Keeps the reader so OnFrameEnd can call Stop on the same reader that is feeding it.
  explicit TStoppingSink(TkstWSFrameReader& R) : Reader(R) {}
  void OnFrameHeader(const TkstWSFrameHeader&) override {}
  void OnFramePayload(const uint8_t*, size_t) override {}
  void OnFrameEnd() override {
    ++Ends;
    Reader.Stop();
  }
  TkstWSFrameReader& Reader;
  int Ends = 0;
};

// Each Feed returns right after the frame whose end called Stop. The 4-byte close frame comes
// first, then the 3-byte text frame (7 in total), then the 2-byte empty text frame, which reaches
// the full 9 bytes.
TEST(FrameReader, StopReturnsAfterTheCurrentFrame) {
  TkstWSFrameReader Reader(appClient);
  TStoppingSink Sink(Reader);
  const TkstBytes In = Hex("88 02 03 E8 81 01 61 81 00");
  size_t Used = Reader.Feed(In.data(), In.size(), Sink);
  EXPECT_EQ(Used, 4u);
  EXPECT_EQ(Sink.Ends, 1);
  Used += Reader.Feed(In.data() + Used, In.size() - Used, Sink);
  EXPECT_EQ(Used, 7u);
  Used += Reader.Feed(In.data() + Used, In.size() - Used, Sink);
  EXPECT_EQ(Used, In.size());
  EXPECT_EQ(Sink.Ends, 3);
}

// The bad input leaves a fragmented text message open and then fails. Reset must clear both the
// failure and the open message. Otherwise the new unfragmented text would be rejected as arriving
// after an unfinished continuation.
TEST(FrameReader, ResetClearsFailureAndMessage) {
  TkstWSFrameReader Reader(appClient);
  TRecordingSink Sink;
  const TkstBytes Bad = Hex("01 01 61 83");
  Reader.Feed(Bad.data(), Bad.size(), Sink);
  ASSERT_TRUE(Reader.Failed());
  Reader.Reset();
  EXPECT_FALSE(Reader.Failed());
  EXPECT_EQ(Reader.MessageOpcode(), opNone);
  const TkstBytes Good = Hex("81 01 62");
  EXPECT_EQ(Reader.Feed(Good.data(), Good.size(), Sink), Good.size());
  EXPECT_FALSE(Reader.Failed());
}

TEST(FrameReader, AcceptsEitherMaskingWithNoRole) {
  // A reader with appNone checks neither masking direction, so both masked and unmasked frames are
  // accepted.
  const TReaderConfig Any{appNone, rsvNone, kMaxPayloadLength};
  EXPECT_EQ(ReadThreeWays(Hex("81 01 61"), Any).Frames.size(), 1u);
  EXPECT_EQ(ReadThreeWays(Frame(opText, kFinal, "a", true), Any).Frames.size(), 1u);
}

// Hixie-76 --------------------------------------------------------------

struct THixieRecord : TkstWSHixie76Sink {
  // Text may arrive in several OnText calls; the pieces are joined until OnTextEnd.
  void OnText(const uint8_t* P, size_t N) override { Current.append(P, P + N); }
  // Records the joined text as a "text:" event and empties Current for the next message.
  void OnTextEnd() override {
    Events.push_back("text:" + Current);
    Current.clear();
  }
  void OnClose() override { Events.push_back("close"); }
  std::string Current;
  std::vector<std::string> Events;
};

struct THixieResult {
  std::vector<std::string> Events;
  std::string Failure;
  bool operator==(const THixieResult&) const = default;
};

// Works like ReadFrames, but does not check that a failure is sticky. Bytes after the failure are
// simply not fed.
THixieResult ReadHixie(const TkstBytes& In, const std::vector<size_t>& Cuts, uint64_t Max) {
  TkstWSHixie76Reader Reader;
  Reader.SetMaxMessageSize(Max);
  THixieRecord Sink;
  size_t Pos = 0;
  std::vector<size_t> Ends = Cuts;
  Ends.push_back(In.size());
  for (size_t End : Ends) {
    const size_t Used = Reader.Feed(In.data() + Pos, End - Pos, Sink);
    if (Reader.Failed()) break;
    EXPECT_EQ(Used, End - Pos);
    Pos = End;
  }
  return {Sink.Events, Reader.Failure().Message};
}

// Each case is read whole, byte by byte and split at every position, and the results must agree.
// With Max 3, a 3-character text passes while a 4-character one fails with "Message too big" and
// produces no text event.
TEST(Hixie76Reader, DecodeCases) {
  struct {
    const char* Input;
    std::vector<std::string> Events;
    const char* Failure;
    uint64_t Max;
  } Cases[] = {
      {"00 61 62 63 FF", {"text:abc"}, "", kMaxPayloadLength},
      {"FF 00", {"close"}, "", kMaxPayloadLength},
      {"00 FF 00 E2 82 AC FF", {"text:", "text:\xE2\x82\xAC"}, "", kMaxPayloadLength},
      {"41 42 00 61 FF 7F", {"text:a"}, "", kMaxPayloadLength},
      {"FF 41 00 62 FF FF 00", {"text:b", "close"}, "", kMaxPayloadLength},
      {"00 61 62 63 64 FF", {}, "Message too big", 3},
      {"00 61 62 63 FF", {"text:abc"}, "", 3},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Input);
    const TkstBytes In = Hex(C.Input);
    const THixieResult Whole = ReadHixie(In, {}, C.Max);
    EXPECT_EQ(Whole.Events, C.Events);
    EXPECT_EQ(Whole.Failure, C.Failure);
    std::vector<size_t> Every;
    for (size_t i = 1; i < In.size(); ++i) Every.push_back(i);
    EXPECT_TRUE(ReadHixie(In, Every, C.Max) == Whole);
    for (size_t i = 1; i < In.size(); ++i) EXPECT_TRUE(ReadHixie(In, {i}, C.Max) == Whole) << i;
  }
}

}  // namespace
}  // namespace kst
