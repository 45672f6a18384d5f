/*
 * End-to-end tests of a server WebSocket connection driven over a loopback TCP socket by a raw
 * client that writes hand-built frames. TSession starts the server, applies fragment mode,
 * clean-disconnect, UTF-8 and compression options to each accepted connection, records its message
 * events as strings, and runs either Execute or a custom step on each worker pass. Tests cover
 * reader failures and their close codes, message assembly per fragment mode, close handling, ping
 * and pong, byte-exact writes and queues, concurrent writers, two compression extensions checked
 * against a zlib peer, Hixie-76 framing and raw TCP end-of-frame scanning.
 */
#include "protocol/kstWebSocket_Connection.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kstProtocolTestHelpers.h"
#include "protocol/kstWebSocket_Frame.h"
#include "support/kstWSLoopback.h"
#include "transport/kstTCP_IOHandler.h"

namespace kst {
namespace {

using test::Bytes;
using test::ClientFrame;
using test::Concat;
using test::Hex;
using test::ToHex;
using test::TWSClient;
using test::TWSEvents;
using test::TWSFrame;

// Whole sends a frame in one write; byte by byte feeds it one byte per server read step, so the
// reader must resume from partial headers and partial payloads.
enum TDelivery { dlWhole, dlByteByByte };
// Compression set up on the server connection: none, permessage-deflate, or
// x-webkit-deflate-frame.
enum TCompression { cmPlain, cmDeflate, cmDeflateFrame };

const char* OpName(TOpcode Op) { return Op == opText ? "text" : Op == opBinary ? "binary" : "?"; }

// Encodes a close code as two big-endian bytes, e.g. 1000 gives 0x03 0xE8 and 4000 gives 0x0F
// 0xA0.
std::string Code(int Value) {
  return {static_cast<char>((Value >> 8) & 0xFF), static_cast<char>(Value & 0xFF)};
}

// Reads the close code back from a close payload; -1 when it holds fewer than two bytes, so an
// empty close payload never equals a real code.
int CodeOf(const std::string& Payload) {
  if (Payload.size() < 2) return -1;
  return (static_cast<uint8_t>(Payload[0]) << 8) | static_cast<uint8_t>(Payload[1]);
}

// The defaults equal those of a new connection, so a default TOptions changes nothing.
struct TOptions {
  TwsFragmentedMessages Mode = frgOnlyBuffer;
  bool CleanDisconnect = true;
  bool ValidateUTF8 = false;
  TCompression Compression = cmPlain;
};

// One loopback server with one connected raw client. The server's
// connection records its message events in Messages.
class TSession {
 public:
  using TStep = std::function<bool(TSession&, TkstWSConnection_TCP&)>;

  // Members are initialised in declaration order, so FStep and Messages exist before Server, whose
  // callbacks use both once a client connects; Client needs Server's port, and Connection is the
  // accepted server-side connection handed over by WaitConnection.
  explicit TSession(TOptions Options = {}, TStep Step = {},
                    std::function<void(TkstWSConnection_TCP&)> Setup = {})
      : FStep(std::move(Step)),
        Server(
            [this, Options, Setup](TkstWSConnection_TCP& C) {
              C.SetFragmentedMessages(Options.Mode);
              C.SetCleanDisconnect(Options.CleanDisconnect);
              C.SetValidateUTF8(Options.ValidateUTF8);
              if (Options.Compression == cmDeflate) {
                C.Extensions().SetMode(appServer);
                C.Extensions().PerMessage_Deflate().SetEnabled(true);
                C.Extensions().DecodeExtensions("permessage-deflate");
              } else if (Options.Compression == cmDeflateFrame) {
                C.Extensions().SetMode(appServer);
                C.Extensions().DeflateFrame().SetEnabled(true);
                C.Extensions().DecodeExtensions("x-webkit-deflate-frame");
              }
              // Each callback turns a delivery into one string, e.g. "frag:text:1:Hel" for a text
              // fragment with more to follow, so tests compare whole event lists.
              C.OnMessage = [this](TkstWSConnection*, const std::string& Text) {
                Messages.Add("text:" + Text);
              };
              C.OnBinary = [this](TkstWSConnection*, TkstMemoryStream& Data) {
                Messages.Add("binary:" + Data.AsString());
              };
              C.OnFragmented = [this](TkstWSConnection*, TkstMemoryStream& Data, TOpcode Op,
                                      bool Continuation) {
                Messages.Add(std::string("frag:") + OpName(Op) + ":" + (Continuation ? "1" : "0") +
                             ":" + Data.AsString());
              };
              // Test-specific setup runs last, so it can override any option or callback set
              // above.
              if (Setup) Setup(C);
            },
            [this](TkstWSConnection_TCP& C) { return FStep ? FStep(*this, C) : C.Execute(true); }),
        Client(Server.Port()) {
    Connection = Server.WaitConnection();
  }

  // Sends whole, or one byte per read step of the server.
  bool Send(const TkstBytes& Frame, TDelivery Delivery = dlWhole) {
    if (Delivery == dlWhole) return Client.Send(Frame);
    // The server's received-byte count and its disconnected state are handed to the client, which
    // uses them to pace the single bytes.
    return Client.SendByteByByte(
        Frame, [this] { return Connection->RecBytes(); },
        [this] { return Connection->Disconnected(); });
  }
  // Every frame before it has been read: a ping goes round.
  void Sync() {
    // 0x89 is a final ping and 0x0A the pong. A failing ASSERT here returns only from Sync, so the
    // calling test still runs on to its own checks.
    ASSERT_TRUE(Client.Send(ClientFrame(0x89, "sync")));
    const auto Frame = Client.ReadFrame();
    ASSERT_TRUE(Frame.has_value());
    ASSERT_EQ(Frame->Opcode, 0x0A);
    ASSERT_EQ(Frame->Payload, "sync");
  }
  // Frames up to and including the one with FIN set.
  std::vector<TWSFrame> ReadMessageFrames() {
    std::vector<TWSFrame> Frames;
    // Returns what it has if the connection ends before a frame with FIN arrives.
    while (auto Frame = Client.ReadFrame()) {
      Frames.push_back(*Frame);
      if (Frame->Fin) break;
    }
    return Frames;
  }

 private:
  // Declared before Server so it exists while worker passes call it; destruction runs in reverse,
  // so Connection, Client and Server go before it and before Messages.
  TStep FStep;

 public:
  TWSEvents Messages;
  test::TWSLoopbackServer<> Server;
  TWSClient Client;
  std::shared_ptr<TkstWSConnection_TCP> Connection;
};

// --------------------------------------------------------------- Reader failures

struct TFailureCase {
  const char* Name;
  TkstBytes Bytes;
  bool ValidateUTF8;
  int CloseCode;
  const char* Message;
};

// Each case pairs bytes that must fail the reader with the close code sent back and the exception
// text raised. ClientFrame's first argument is the first header byte: 0x80 is FIN, 0x40 RSV1, 0x20
// RSV2 and the low four bits the opcode, so 0x09 is a ping without FIN and 0xC1 a final text frame
// with RSV1.
std::vector<TFailureCase> FailureCases() {
  // "81 02 68 69" is a text frame without the mask bit, the only case not built by ClientFrame. In
  // the last case 0xFF sets the mask bit with length marker 127, so the next eight bytes give
  // 0x80000000 = 2^31, one past the limit, and 11 22 33 44 is the mask key; the length alone fails
  // the frame. Invalid text closes with 1007 whether or not ValidateUTF8 is set.
  return {
      {"unmasked frame", Hex("81 02 68 69"), false, 1002, "Message is not masked"},
      {"continuation without message", ClientFrame(0x80, "x"), false, 1002,
       "Unfragmented message after continuation frame with FIN"},
      {"ping with FIN clear", ClientFrame(0x09, "x"), false, 1002,
       "Control Message must not be fragmented"},
      {"ping of 126 bytes", ClientFrame(0x89, std::string(126, 'a')), false, 1002,
       "Control frames are only allowed to have payload up to and including 125 octets"},
      {"reserved opcode", ClientFrame(0x83, "x"), false, 1002, "Invalid Control OptCode"},
      {"RSV1 without extension", ClientFrame(0xC1, "hi"), false, 1002,
       "Invalid value of RSV while no Extension Negotiated"},
      {"RSV1 on a continuation without extension",
       Concat({ClientFrame(0x01, "a"), ClientFrame(0xC0, "b")}), false, 1002,
       "Invalid value of RSV while no Extension Negotiated"},
      {"RSV2 on a ping without extension", ClientFrame(0xA9, "p"), false, 1002,
       "Invalid value of RSV while no Extension Negotiated"},
      {"text after unfinished text", Concat({ClientFrame(0x01, "a"), ClientFrame(0x81, "b")}),
       false, 1002, "OpCode error, received opText after Continuation not finished"},
      {"binary after unfinished binary", Concat({ClientFrame(0x02, "a"), ClientFrame(0x82, "b")}),
       false, 1002, "OpCode error, received opBinary after Continuation not finished"},
      {"text after unfinished, ping between",
       Concat({ClientFrame(0x01, "a"), ClientFrame(0x89, "p"), ClientFrame(0x81, "b")}), false,
       1002, "OpCode error, received opText after Continuation not finished"},
      {"close code 1005", ClientFrame(0x88, Code(1005)), false, 1002, "Invalid close code"},
      {"close with one byte", ClientFrame(0x88, "\x03"), false, 1002,
       "Invalid Payload length for close code"},
      {"close reason not UTF-8", ClientFrame(0x88, Code(1000) + "\xC3\x28"), false, 1007,
       "Invalid UTF8 message"},
      {"invalid UTF-8, validated", ClientFrame(0x81, "\xC3\x28"), true, 1007,
       "Invalid UTF8 message"},
      {"invalid UTF-8, not validated", ClientFrame(0x81, "\xC3\x28"), false, 1007,
       "Invalid UTF8 message"},
      {"text ending in a lone F4, validated", ClientFrame(0x81, "ab\xF4"), true, 1007,
       "Invalid UTF8 message"},
      {"invalid UTF-8 in the last fragment",
       Concat({ClientFrame(0x01, "ok"), ClientFrame(0x80, "\xFF")}), false, 1007,
       "Invalid UTF8 message"},
      {"frame longer than 2^31-1", Hex("82 FF 00 00 00 00 80 00 00 00 11 22 33 44"), false, 1009,
       "Frame too big"},
  };
}

class WSReaderFailureTest : public ::testing::TestWithParam<TDelivery> {};

// Each case gets a fresh session; the server must answer with a close frame carrying the case's
// code, end the TCP connection, raise the case's message and deliver no message.
TEST_P(WSReaderFailureTest, EachFaultClosesWithItsCodeAndRaisesItsMessage) {
  for (const TFailureCase& Case : FailureCases()) {
    SCOPED_TRACE(Case.Name);
    TOptions Options;
    Options.ValidateUTF8 = Case.ValidateUTF8;
    TSession S(Options);
    S.Send(Case.Bytes, GetParam());
    // Only the ping-between case produces a pong before the close; skipping 0x0A frames lets one
    // loop serve every case.
    std::optional<TWSFrame> Frame;
    // A pong for an interleaved ping may come first.
    while ((Frame = S.Client.ReadFrame()) && Frame->Opcode == 0x0A) {
    }
    ASSERT_TRUE(Frame.has_value()) << "no close frame";
    EXPECT_EQ(Frame->Opcode, 0x08);
    EXPECT_EQ(CodeOf(Frame->Payload), Case.CloseCode);
    EXPECT_TRUE(S.Client.WaitClosed());
    // The server's event list names the raised exception; waiting covers the worker thread that
    // may still be raising it.
    EXPECT_TRUE(S.Server.Events.WaitFor(std::string("exception:") + Case.Message));
    EXPECT_TRUE(S.Messages.Events().empty());
    EXPECT_TRUE(S.Connection->Disconnected());
  }
}

// Every failure case runs under both deliveries, so each fault is also met with its frame arriving
// one byte at a time.
INSTANTIATE_TEST_SUITE_P(Delivery, WSReaderFailureTest, ::testing::Values(dlWhole, dlByteByByte));

TEST(WSReaderFailure, WithoutRaisingTheConnectionStillEndsAndDeliversNothingMore) {
  TSession S({}, {}, [](TkstWSConnection_TCP& C) { C.SetRaiseDisconnectExceptions(false); });
  // The valid "after" frame sits right behind the bad one in the same write, so an empty message
  // list shows the reader stops at the failure instead of reading on.
  S.Send(Concat({ClientFrame(0x81, "\xC3\x28"), ClientFrame(0x81, "after")}));
  const auto Frame = S.Client.ReadFrame();
  ASSERT_TRUE(Frame.has_value());
  EXPECT_EQ(CodeOf(Frame->Payload), 1007);
  EXPECT_TRUE(S.Client.WaitClosed());
  ASSERT_TRUE(S.Server.Events.WaitFor("disconnect"));
  EXPECT_TRUE(S.Messages.Events().empty());
  for (const auto& Event : S.Server.Events.Events())
    EXPECT_EQ(Event.rfind("exception:", 0), std::string::npos);
}

// ---------------------------------------------------------- Message assembly

struct TDeliveryCase {
  const char* Name;
  TwsFragmentedMessages Mode;
  std::vector<TkstBytes> Frames;
  std::vector<std::string> Expected;
};

// Expected events per fragment mode: frgOnlyBuffer gives one joined message; frgAll gives one
// fragment event per frame carrying the text so far ("Hel", "Hello ", "Hello you") and then the
// joined message; frgOnlyFragmented gives each frame's own data only. The 1 or 0 in a fragment
// event marks more to come, and opcode byte 0x01 starts a text, 0x00 continues it, 0x80 ends it.
std::vector<TDeliveryCase> DeliveryCases() {
  const std::vector<TkstBytes> Three = {ClientFrame(0x01, "Hel"), ClientFrame(0x00, "lo "),
                                        ClientFrame(0x80, "you")};
  // Empty fragments still take part in the sequence, and 300 bytes exceed 125, so that frame needs
  // the 16-bit length field.
  return {
      {"three fragments, buffered", frgOnlyBuffer, Three, {"text:Hello you"}},
      {"three fragments, all",
       frgAll,
       Three,
       {"frag:text:1:Hel", "frag:text:1:Hello ", "frag:text:0:Hello you", "text:Hello you"}},
      {"three fragments, only fragments",
       frgOnlyFragmented,
       Three,
       {"frag:text:1:Hel", "frag:text:1:lo ", "frag:text:0:you"}},
      {"whole text, only fragments",
       frgOnlyFragmented,
       {ClientFrame(0x81, "hi")},
       {"frag:text:0:hi"}},
      {"whole text, all", frgAll, {ClientFrame(0x81, "hi")}, {"frag:text:0:hi", "text:hi"}},
      {"binary fragments, buffered",
       frgOnlyBuffer,
       {ClientFrame(0x02, "ab"), ClientFrame(0x80, "cd")},
       {"binary:abcd"}},
      {"binary fragments, only fragments",
       frgOnlyFragmented,
       {ClientFrame(0x02, "ab"), ClientFrame(0x80, "cd")},
       {"frag:binary:1:ab", "frag:binary:0:cd"}},
      {"empty text", frgOnlyBuffer, {ClientFrame(0x81, "")}, {"text:"}},
      {"empty fragments around text",
       frgOnlyBuffer,
       {ClientFrame(0x01, ""), ClientFrame(0x00, "x"), ClientFrame(0x80, "")},
       {"text:x"}},
      {"messages back to back",
       frgOnlyBuffer,
       {Concat(
           {ClientFrame(0x81, "one"), ClientFrame(0x82, "two"), ClientFrame(0x81, "\xC3\xA9")})},
       {"text:one", "binary:two", "text:\xC3\xA9"}},
      {"16-bit length",
       frgOnlyBuffer,
       {ClientFrame(0x81, std::string(300, 'q'))},
       {"text:" + std::string(300, 'q')}},
  };
}

class WSReaderDeliveryTest : public ::testing::TestWithParam<TDelivery> {};

TEST_P(WSReaderDeliveryTest, FramesBecomeTheEventsOfTheirMode) {
  for (const TDeliveryCase& Case : DeliveryCases()) {
    SCOPED_TRACE(Case.Name);
    TOptions Options;
    Options.Mode = Case.Mode;
    TSession S(Options);
    // Each frame goes as its own send; Sync then waits for the reader to catch up before the
    // events are compared.
    for (const TkstBytes& Frame : Case.Frames) ASSERT_TRUE(S.Send(Frame, GetParam()));
    S.Sync();
    EXPECT_EQ(S.Messages.Events(), Case.Expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Delivery, WSReaderDeliveryTest, ::testing::Values(dlWhole, dlByteByByte));

TEST(WSReader, LargeBinaryWith64BitLengthArrivesWhole) {
  std::string Data(200000, '\0');
  // The byte value i*7 wraps modulo 256, so a misplaced chunk shows as a mismatch instead of
  // blending into a constant fill.
  for (size_t i = 0; i < Data.size(); ++i) Data[i] = static_cast<char>(i * 7);
  TSession S;
  ASSERT_TRUE(S.Send(ClientFrame(0x82, Data)));
  S.Sync();
  ASSERT_EQ(S.Messages.Events().size(), 1u);
  EXPECT_TRUE(S.Messages.Events()[0] == "binary:" + Data);
  // 200000 payload bytes plus 14 header bytes (2 base, 8 for the 64-bit length, 4 mask key) plus
  // the 10-byte sync ping (2 header, 4 mask key, 4 for "sync").
  EXPECT_EQ(S.Connection->RecBytes(), static_cast<int64_t>(Data.size() + 14 + 10));
}

TEST(WSReader, PingBetweenFragmentsIsAnsweredAndTheMessageCompletes) {
  for (TDelivery Delivery : {dlWhole, dlByteByByte}) {
    TSession S;
    // The ping arrives while the text is unfinished, and its pong must come back before the final
    // fragment is even sent, so the reader answers control frames in mid-message.
    ASSERT_TRUE(S.Send(ClientFrame(0x01, "Hel"), Delivery));
    ASSERT_TRUE(S.Send(ClientFrame(0x89, "p"), Delivery));
    const auto Pong = S.Client.ReadFrame();
    ASSERT_TRUE(Pong.has_value());
    EXPECT_TRUE(Pong->Fin);
    EXPECT_EQ(Pong->Opcode, 0x0A);
    EXPECT_EQ(Pong->Payload, "p");
    ASSERT_TRUE(S.Send(ClientFrame(0x80, "lo"), Delivery));
    ASSERT_TRUE(S.Messages.WaitCount(1));
    EXPECT_EQ(S.Messages.Events(), std::vector<std::string>{"text:Hello"});
  }
}

TEST(WSReader, AnIdleConnectionMakesNoExecutePasses) {
  std::atomic<int> Passes{0};
  // The custom step counts worker passes; each pass still runs a normal Execute(true).
  TSession S({}, [&](TSession&, TkstWSConnection_TCP& C) {
    ++Passes;
    return C.Execute(true);
  });
  S.Sync();
  // Counted over a quiet spell: a worker that polled would make many passes.
  int Before = Passes;
  // At most one pass in 300 ms while idle at a frame boundary: the worker waits for input instead
  // of looping.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(Passes - Before, 1) << "at a frame boundary";

  const TkstBytes Frame = ClientFrame(0x81, "later");
  // Three bytes are the two header bytes and the first mask key byte, which leaves the reader
  // inside a frame.
  const TkstBytes Head(Frame.begin(), Frame.begin() + 3);
  const int64_t Taken = S.Connection->RecBytes() + static_cast<int64_t>(Head.size());
  ASSERT_TRUE(S.Client.Send(Head));
  // Waiting until the server has taken those bytes makes the quiet spell start with the reader
  // mid-frame, where up to two passes are allowed.
  ASSERT_TRUE(test::WaitUntil([&] { return S.Connection->RecBytes() >= Taken; }));
  Before = Passes;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(Passes - Before, 2) << "inside a frame";
  ASSERT_TRUE(S.Client.Send(TkstBytes(Frame.begin() + 3, Frame.end())));
  EXPECT_TRUE(S.Messages.WaitFor("text:later"));
}

// ------------------------------------------------------------------ Close

struct TCloseCase {
  const char* Name;
  std::string Payload;
  bool CleanDisconnect;
  int Answer;
  int CloseCode;
  const char* Reason;
};

TEST(WSReaderClose, AValidCloseIsAlwaysAnsweredBeforeTheConnectionEnds) {
  // Answer is the code the server sends back; CloseCode and Reason are what it records. An empty
  // close payload is answered with 1000 but records 0, and 1005 with a reason records 1005 and "x"
  // yet is answered with 1000, unlike a bare 1005, which fails with 1002 among the reader
  // failures.
  const TCloseCase Cases[] = {
      {"1000 without reason, no clean disconnect", Code(1000), false, 1000, 1000, ""},
      {"empty payload, no clean disconnect", "", false, 1000, 0, ""},
      {"empty payload, clean disconnect", "", true, 1000, 0, ""},
      {"4000 with reason", Code(4000) + "bye", true, 4000, 4000, "bye"},
      {"1001 echoed", Code(1001), false, 1001, 1001, ""},
      {"1005 with a reason is not sent back", Code(1005) + "x", false, 1000, 1005, "x"},
  };
  for (const TCloseCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TOptions Options;
    Options.CleanDisconnect = Case.CleanDisconnect;
    TSession S(Options);
    // Whatever the CleanDisconnect setting, the reply must be a close frame before the TCP
    // connection ends.
    ASSERT_TRUE(S.Send(ClientFrame(0x88, Case.Payload)));
    const auto Frame = S.Client.ReadFrame();
    ASSERT_TRUE(Frame.has_value()) << "the TCP connection ended without a close frame";
    EXPECT_EQ(Frame->Opcode, 0x08);
    EXPECT_EQ(CodeOf(Frame->Payload), Case.Answer);
    EXPECT_TRUE(S.Client.WaitClosed());
    ASSERT_TRUE(S.Server.Events.WaitFor("disconnect"));
    EXPECT_EQ(S.Connection->CloseCode(), Case.CloseCode);
    EXPECT_EQ(S.Connection->CloseReason(), Case.Reason);
    // Only the disconnect event: a valid close raises no exception.
    EXPECT_EQ(S.Server.Events.Events(), std::vector<std::string>{"disconnect"});
  }
}

// A bare two-byte close code goes through the codec's table: a rejected code
// fails the connection with a protocol error, an accepted one is echoed. (A
// one-byte payload and a reason that is not UTF-8 are among the reader
// failures above.)
class WSReaderCloseCodeTest : public ::testing::TestWithParam<TDelivery> {};

TEST_P(WSReaderCloseCodeTest, RejectedCodesFailWith1002AndAcceptedOnesAreEchoed) {
  // The codec's table (FrameCodec.CloseCodeTable).
  const int Rejected[] = {0, 1, 999, 1004, 1005, 1006, 1012, 1015, 2999, 5000, 65535};
  // Each code gets its own session; neighbouring values such as 999 and 1000, 2999 and 3000, 4999
  // and 5000 fall on opposite sides.
  const int Accepted[] = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4000, 4999};
  struct TCase {
    int Code;
    bool Accepted;
  };
  std::vector<TCase> Cases;
  for (int Code : Rejected) Cases.push_back({Code, false});
  for (int Code : Accepted) Cases.push_back({Code, true});
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Code);
    TSession S;
    ASSERT_TRUE(S.Send(ClientFrame(0x88, Code(Case.Code)), GetParam()));
    const auto Frame = S.Client.ReadFrame();
    ASSERT_TRUE(Frame.has_value()) << "the TCP connection ended without a close frame";
    EXPECT_EQ(Frame->Opcode, 0x08);
    // A rejected code is answered with 1002, while the received code is still stored as CloseCode,
    // as checked below.
    EXPECT_EQ(CodeOf(Frame->Payload), Case.Accepted ? Case.Code : 1002);
    EXPECT_TRUE(S.Client.WaitClosed());
    ASSERT_TRUE(S.Server.Events.WaitFor("disconnect"));
    EXPECT_EQ(S.Connection->CloseCode(), Case.Code);
    // An echoed 1002 is told from a rejection by the exception that is missing.
    const std::vector<std::string> Expected =
        Case.Accepted ? std::vector<std::string>{"disconnect"}
                      : std::vector<std::string>{"exception:Invalid close code", "disconnect"};
    EXPECT_EQ(S.Server.Events.Events(), Expected);
    EXPECT_TRUE(S.Messages.Events().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Delivery, WSReaderCloseCodeTest, ::testing::Values(dlWhole, dlByteByByte));

TEST(WSReaderClose, FramesAfterACloseAreNotRead) {
  TSession S;
  // The close and a text frame arrive in one write; the text must not be delivered, so the reader
  // stops at the close even with bytes buffered behind it.
  ASSERT_TRUE(S.Send(Concat({ClientFrame(0x88, Code(1000)), ClientFrame(0x81, "late")})));
  EXPECT_TRUE(S.Client.ReadFrame().has_value());
  EXPECT_TRUE(S.Client.WaitClosed());
  ASSERT_TRUE(S.Server.Events.WaitFor("disconnect"));
  EXPECT_TRUE(S.Messages.Events().empty());
}

// ------------------------------------------------------------ Ping and pong

TEST(WSPing, PingSendsAFrameAndItsPongClearsThePendingEntry) {
  TSession S;
  // Ping without a timeout sends at once and leaves its entry pending in QueuePingList until a
  // matching pong arrives; FirstPing gets stamped.
  S.Connection->Ping("x");
  EXPECT_EQ(S.Connection->QueuePingList().Count(), 1u);
  EXPECT_NE(S.Connection->FirstPing(), TkstDateTime());
  const auto Frame = S.Client.ReadBytes(3);
  ASSERT_TRUE(Frame.has_value());
  // A final ping, unmasked since the server sends it, with the single payload byte "x".
  EXPECT_EQ(ToHex(Bytes(*Frame)), "89 01 78");
  ASSERT_TRUE(S.Send(ClientFrame(0x8A, "x")));
  // The pong is handled on the worker thread, so the test polls until the connection's Pong text
  // shows it.
  EXPECT_TRUE(test::WaitUntil([&] { return S.Connection->Pong() == "x"; }));
  EXPECT_EQ(S.Connection->QueuePingList().Count(), 0u);
  EXPECT_NE(S.Connection->LastPong(), TkstDateTime());
}

TEST(WSPing, PingWithTimeoutWaitsForTheMatchingPong) {
  TSession S;
  std::atomic<int> Result{-1};
  // Ping with a timeout blocks its caller, so it runs on its own thread while the test plays the
  // client; Result stays -1 until it returns.
  std::thread Pinger([&] { Result = S.Connection->Ping("y", 20000) ? 1 : 0; });
  const auto Frame = S.Client.ReadFrame();
  ASSERT_TRUE(Frame.has_value());
  EXPECT_EQ(Frame->Payload, "y");
  ASSERT_TRUE(S.Send(ClientFrame(0x8A, "y")));
  Pinger.join();
  EXPECT_EQ(Result, 1);
  EXPECT_TRUE(S.Connection->Ping("y", 20000)) << "an answered text counts at once";
}

TEST(WSPing, PingWithoutTimeoutReturnsFalseAfterSending) {
  TSession S;
  // A zero timeout still sends the ping but does not wait and returns false; a timeout of 50 with
  // no pong coming also returns false.
  EXPECT_FALSE(S.Connection->Ping("x", 0));
  const auto Frame = S.Client.ReadFrame();
  ASSERT_TRUE(Frame.has_value());
  EXPECT_EQ(Frame->Opcode, 0x09);
  EXPECT_FALSE(S.Connection->Ping("unanswered", 50));
}

TEST(WSPing, AWaitingPingEndsWhenTheConnectionDrops) {
  TSession S;
  std::atomic<int> Result{-1};
  // A timeout far too long to wait out: Disconnect has to end the waiting ping, which then returns
  // false.
  std::thread Pinger([&] { Result = S.Connection->Ping("x", 600000) ? 1 : 0; });
  ASSERT_TRUE(S.Client.ReadFrame().has_value());
  S.Connection->Disconnect();
  EXPECT_TRUE(test::WaitUntil([&] { return Result != -1; }));
  Pinger.join();
  EXPECT_EQ(Result, 0);
}

TEST(WSPing, WaitingCallsOnTheConnectionThreadReturnAtOnce) {
  TSession S({}, {}, [](TkstWSConnection_TCP& C) {
    // OnMessage runs on the connection's worker thread. The expected "done:0:" shows the ping
    // returned false and WriteAndWaitData returned empty, while both still sent their frames,
    // "own" and "q".
    C.OnMessage = [](TkstWSConnection* Connection, const std::string&) {
      // A wait here could never end in time: this thread reads the answer.
      const bool Pinged = Connection->Ping("own", 60000);
      const std::string Answer = Connection->WriteAndWaitData("q", 60000);
      Connection->WriteData(std::string("done:") + (Pinged ? "1" : "0") + ":" + Answer);
    };
  });
  ASSERT_TRUE(S.Send(ClientFrame(0x81, "go")));
  std::vector<std::string> Seen;
  // Collects every payload up to the done marker, including that of the ping frame.
  while (auto Frame = S.Client.ReadFrame()) {
    Seen.push_back(Frame->Payload);
    if (Frame->Payload.rfind("done:", 0) == 0) break;
  }
  EXPECT_EQ(Seen, (std::vector<std::string>{"own", "q", "done:0:"}));
}

TEST(WSPing, WriteAndWaitDataReturnsTheNextTextMessage) {
  TSession S;
  std::string Answer;
  // WriteAndWaitData sends "question" and blocks until the next text message arrives, so it runs
  // on a helper thread.
  std::thread Asker([&] { Answer = S.Connection->WriteAndWaitData("question", 20000); });
  const auto Frame = S.Client.ReadFrame();
  ASSERT_TRUE(Frame.has_value());
  EXPECT_EQ(Frame->Payload, "question");
  ASSERT_TRUE(S.Send(ClientFrame(0x81, "answer")));
  Asker.join();
  EXPECT_EQ(Answer, "answer");
}

TEST(WSPing, APongMatchingNoPendingPingClosesWith1000) {
  TSession S;
  // A ping for "x" is pending when the pong "z" arrives, so nothing matches.
  S.Connection->Ping("x");
  ASSERT_TRUE(S.Client.ReadFrame().has_value());
  ASSERT_TRUE(S.Send(ClientFrame(0x8A, "z")));
  const auto Frame = S.Client.ReadFrame();
  ASSERT_TRUE(Frame.has_value());
  EXPECT_EQ(Frame->Opcode, 0x08);
  // The mismatch closes with 1000 rather than 1002, and still raises its own exception text.
  EXPECT_EQ(CodeOf(Frame->Payload), 1000);
  EXPECT_TRUE(S.Server.Events.WaitFor("exception:Received Pong is different from Sent Ping"));
}

TEST(WSPing, AnUnaskedPongOnlyRecordsItsTime) {
  TSession S;
  ASSERT_TRUE(S.Send(ClientFrame(0x8A, "q")));
  // The text frame after the unasked pong is a marker: once it is delivered, the pong has been
  // handled.
  ASSERT_TRUE(S.Send(ClientFrame(0x81, "after")));
  ASSERT_TRUE(S.Messages.WaitFor("text:after"));
  EXPECT_NE(S.Connection->LastPong(), TkstDateTime());
  // With no ping pending the pong's text is not stored as Pong, and the connection stays open.
  EXPECT_EQ(S.Connection->Pong(), "");
  EXPECT_FALSE(S.Connection->Disconnected());
}

// --------------------------------------------------------------- Write path

struct TWriteCase {
  const char* Name;
  std::function<void(TkstWSConnection&)> Write;
  TkstBytes Expected;
};

TEST(WSWrite, FramesAreByteExact) {
  auto Stream = [](const std::string& Text) {
    TkstMemoryStream S;
    S.Write(Text);
    return S;
  };
  const std::string Big(65536, 'b');
  // The server's frames are unmasked: 0x7E announces a 16-bit length (00 C8 = 200) and 0x7F a
  // 64-bit one (00 00 00 00 00 01 00 00 = 65536). A size splits the payload into frames of that
  // many bytes, e.g. ten characters in size 4 become 4+4+2 with first bytes 01, 00 and 80.
  const TWriteCase Cases[] = {
      {"hello", [](TkstWSConnection& C) { C.WriteData("hello"); }, Hex("81 05 68 65 6C 6C 6F")},
      {"200 characters use the 16-bit length",
       [](TkstWSConnection& C) { C.WriteData(std::string(200, 'a')); },
       Concat({Hex("81 7E 00 C8"), Bytes(std::string(200, 'a'))})},
      {"65536 bytes use the 64-bit length", [&](TkstWSConnection& C) { C.WriteData(Stream(Big)); },
       Concat({Hex("82 7F 00 00 00 00 00 01 00 00"), Bytes(Big)})},
      {"empty text", [](TkstWSConnection& C) { C.WriteData(""); }, Hex("81 00")},
      {"10 characters in size 4", [](TkstWSConnection& C) { C.WriteData("0123456789", 4); },
       Hex("01 04 30 31 32 33 00 04 34 35 36 37 80 02 38 39")},
      {"size not below the length sends one frame",
       [](TkstWSConnection& C) { C.WriteData("abc", 3); }, Hex("81 03 61 62 63")},
      {"streamed ab cd ef",
       [](TkstWSConnection& C) {
         C.WriteData("ab", 0, stmFirst);
         C.WriteData("cd", 0, stmContinue);
         C.WriteData("ef", 0, stmLast);
       },
       Hex("01 02 61 62 00 02 63 64 80 02 65 66")},
      {"streamed rest split by size",
       [](TkstWSConnection& C) {
         // stmContinueAndLast with size 2 splits "cdefg" into "cd", "ef" and a final "g", all as
         // continuations after the first frame.
         C.WriteData("ab", 0, stmFirst);
         C.WriteData("cdefg", 2, stmContinueAndLast);
       },
       Hex("01 02 61 62 00 02 63 64 00 02 65 66 80 01 67")},
      {"binary split by size", [&](TkstWSConnection& C) { C.WriteData(Stream("\x01\x02\x03"), 2); },
       Hex("02 02 01 02 80 01 03")},
      {"streamed binary",
       [&](TkstWSConnection& C) {
         C.WriteData(Stream("a"), 0, stmFirst);
         C.WriteData(Stream("b"), 0, stmLast);
       },
       Hex("02 01 61 80 01 62")},
      {"ping x", [](TkstWSConnection& C) { C.Ping("x"); }, Hex("89 01 78")},
  };
  for (const TWriteCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSession S;
    // Each case gets a fresh session, so no earlier write can leave bytes on the wire.
    Case.Write(*S.Connection);
    const auto Got = S.Client.ReadBytes(Case.Expected.size());
    ASSERT_TRUE(Got.has_value());
    EXPECT_EQ(ToHex(Bytes(*Got)), ToHex(Case.Expected));
    // Nothing else was sent: the next frame is this marker.
    S.Connection->WriteData("end");
    const auto Next = S.Client.ReadFrame();
    ASSERT_TRUE(Next.has_value());
    EXPECT_EQ(Next->Payload, "end");
  }
}

TEST(WSWrite, WritesBeforeTheHandshakeAreIgnored) {
  // The setup disables the connection, so writes act as they do before the handshake.
  TSession S({}, {}, [](TkstWSConnection_TCP& C) { C.SetEnabled(false); });
  // Both the text and the ping are dropped, not queued: once enabled, the first three bytes on the
  // wire are the "b" frame alone.
  S.Connection->WriteData("a");
  S.Connection->Ping("p");
  S.Connection->SetEnabled(true);
  S.Connection->WriteData("b");
  const auto Got = S.Client.ReadBytes(3);
  ASSERT_TRUE(Got.has_value());
  EXPECT_EQ(ToHex(Bytes(*Got)), "81 01 62");
}

TEST(WSWrite, CloseSendsItsCodeAndDiscardsUnreadInput) {
  test::TWSGate Buffered;
  std::atomic<bool> Filled{false};
  const TkstBytes Early = ClientFrame(0x81, "early");
  // First pass: take the client's frame into the input buffer, then wait.
  TSession S({}, [&](TSession& Self, TkstWSConnection_TCP& C) {
    TkstTCPIOHandler& Handler = C.TCPConnection()->IOHandler();
    // On its first pass the step reads raw socket input until the whole early frame sits unparsed
    // in the input buffer, opens Buffered, then waits at the server gate before Execute can parse
    // it.
    if (!Filled) {
      while (Handler.InputBuffer().Size() < Early.size() && Handler.Connected())
        Handler.CheckForDataOnSource(kTCPInfiniteTimeout);
      Filled = true;
      Buffered.Open();
      Self.Server.Gate.Pass();
    }
    return C.Execute(true);
  });
  ASSERT_TRUE(S.Send(Early));
  Buffered.Pass();
  TkstTCPIOHandler& Handler = S.Connection->TCPConnection()->IOHandler();
  // The frame is still unparsed here, since the worker is held at the gate.
  ASSERT_EQ(Handler.InputBuffer().Size(), Early.size());
  // Close runs on the test thread: it must empty the input buffer and mark the connection
  // disconnected at once, and send 88 02 0F A0, the close frame for 4000.
  S.Connection->Close(4000);
  EXPECT_EQ(Handler.InputBuffer().Size(), 0u);
  EXPECT_TRUE(S.Connection->Disconnected());
  const auto Got = S.Client.ReadBytes(4);
  ASSERT_TRUE(Got.has_value());
  EXPECT_EQ(ToHex(Bytes(*Got)), "88 02 0F A0");
  // Only now can the worker reach Execute, which drops the TCP connection without delivering the
  // discarded frame.
  S.Server.Gate.Open();
  EXPECT_TRUE(S.Client.WaitClosed()) << "the next execute pass drops the TCP connection";
  ASSERT_TRUE(S.Server.Events.WaitFor("disconnect"));
  EXPECT_TRUE(S.Messages.Events().empty());
}

TEST(WSWrite, DisconnectSendsACloseFrameOnlyWithCleanDisconnect) {
  for (bool Clean : {false, true}) {
    SCOPED_TRACE(Clean);
    TOptions Options;
    Options.CleanDisconnect = Clean;
    TSession S(Options);
    S.Connection->Disconnect();
    std::string Rest;
    EXPECT_TRUE(S.Client.WaitClosed(&Rest));
    // With CleanDisconnect the client sees 88 02 03 E8, a close with 1000, before the socket ends;
    // without it nothing comes before the end.
    EXPECT_EQ(ToHex(Bytes(Rest)), Clean ? "88 02 03 E8" : "");
    EXPECT_TRUE(S.Server.Events.WaitFor("disconnect"));
  }
}

TEST(WSWrite, AWriteAfterTheSocketClosedRaisesAWriteError) {
  TSession S;
  S.Connection->Disconnect();
  ASSERT_TRUE(S.Server.Events.WaitFor("disconnect"));
  try {
    // The socket is gone, so the write raises with the "Error writing message " prefix, and a ping
    // raises the same exception type.
    S.Connection->WriteData("late");
    FAIL() << "no exception";
  } catch (const TkstWSException& E) {
    EXPECT_EQ(std::string(E.what()).rfind("Error writing message ", 0), 0u) << E.what();
  }
  EXPECT_THROW(S.Connection->Ping("late"), TkstWSException);
}

TEST(WSWrite, QueuedWritesWaitForTheNextPassAndLevelZeroGoesFirst) {
  TSession S({}, [](TSession& Self, TkstWSConnection_TCP& C) {
    // Every worker pass first waits at the server gate, so the test decides when queued writes can
    // be flushed.
    Self.Server.Gate.Pass();
    return C.Execute(true);
  });
  TkstWSQueueOptions& Queue = S.Connection->QueueOptions();
  Queue.Text.Level = qmLevel1;
  S.Connection->WriteData("first");
  // The level is read at write time: changing Text.Level after "first" moves only the later write
  // to level 0.
  Queue.Text.Level = qmLevel0;
  S.Connection->WriteData("second");
  Queue.Ping.Level = qmLevel2;
  S.Connection->Ping("third");
  EXPECT_EQ(S.Connection->QueueLevel0().Count(), 1u);
  EXPECT_EQ(S.Connection->QueueLevel1().Count(), 1u);
  EXPECT_EQ(S.Client.Available(), "") << "nothing goes out before the execute pass";
  // One pass is let through, and it sends all three queued frames: level 0 first, then 1, then 2,
  // as the payload order shows.
  S.Server.Gate.Allow(1);
  std::vector<std::string> Payloads;
  for (int i = 0; i < 3; ++i) {
    const auto Frame = S.Client.ReadFrame();
    ASSERT_TRUE(Frame.has_value());
    Payloads.push_back(Frame->Payload);
  }
  EXPECT_EQ(Payloads, (std::vector<std::string>{"second", "first", "third"}));
  // The ping stays pending in the ping list because the client never answers it.
  EXPECT_EQ(S.Connection->QueuePingList().Count(), 1u);
}

TEST(WSWrite, AQueuedWriteWakesAnIdleConnection) {
  TSession S;
  S.Sync();  // the worker now waits in the kernel for input
  S.Connection->QueueOptions().Text.Level = qmLevel2;
  // Nothing else would wake the worker, so the queued write itself has to end its wait and get
  // sent.
  S.Connection->WriteData("queued");
  const auto Frame = S.Client.ReadFrame();
  ASSERT_TRUE(Frame.has_value());
  EXPECT_EQ(Frame->Payload, "queued");
}

// -------------------------------------------------------------- Peer zlib

// The peer's end of permessage-deflate, straight on zlib, with context
// takeover in both directions.
class TZPeer {
 public:
  // Window bits of -15 select raw deflate with no zlib header or checksum, as permessage-deflate
  // uses; both streams persist across messages, so each keeps its history.
  TZPeer() {
    inflateInit2(&FIn, -15);
    deflateInit2(&FOut, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  }
  ~TZPeer() {
    inflateEnd(&FIn);
    deflateEnd(&FOut);
  }
  TZPeer(const TZPeer&) = delete;
  TZPeer& operator=(const TZPeer&) = delete;

  // One received message's joined payload; empty optional when corrupt.
  std::optional<std::string> Inflate(const std::string& Payload) {
    // The sender strips the 00 00 FF FF sync-flush tail from each message; appending it again lets
    // inflate reach the flush point and emit all of the message.
    std::string In = Payload + std::string("\x00\x00\xFF\xFF", 4);
    FIn.next_in = reinterpret_cast<Bytef*>(In.data());
    FIn.avail_in = static_cast<uInt>(In.size());
    std::string Out;
    char Chunk[16384];
    do {
      FIn.next_out = reinterpret_cast<Bytef*>(Chunk);
      FIn.avail_out = sizeof Chunk;
      const int R = inflate(&FIn, Z_SYNC_FLUSH);
      // Z_BUF_ERROR only means no progress was possible, e.g. the input ran out, so it is not
      // taken as corruption.
      if (R != Z_OK && R != Z_BUF_ERROR) return std::nullopt;
      Out.append(Chunk, sizeof Chunk - FIn.avail_out);
    } while (FIn.avail_in > 0 || FIn.avail_out == 0);
    return Out;
  }
  // One message to send, without the sync-flush tail.
  std::string Deflate(const std::string& Text) {
    std::string In = Text;
    FOut.next_in = reinterpret_cast<Bytef*>(In.data());
    FOut.avail_in = static_cast<uInt>(In.size());
    std::string Out;
    char Chunk[16384];
    do {
      FOut.next_out = reinterpret_cast<Bytef*>(Chunk);
      FOut.avail_out = sizeof Chunk;
      // Z_SYNC_FLUSH ends each message on a byte boundary without closing the stream, so later
      // messages can refer back into earlier ones.
      deflate(&FOut, Z_SYNC_FLUSH);
      Out.append(Chunk, sizeof Chunk - FOut.avail_out);
    } while (FOut.avail_out == 0);
    // Drops the four-byte sync-flush tail, which the receiver adds back.
    Out.resize(Out.size() - 4);
    return Out;
  }

 private:
  z_stream FIn{};
  z_stream FOut{};
};

// --------------------------------------------------------------- Concurrency

// With compression, messages must also go on the wire in the order they were
// compressed: the peer inflates each with the history of those before it.
class WSConcurrencyTest : public ::testing::TestWithParam<TCompression> {};

TEST_P(WSConcurrencyTest, WritersAndPongsOnlyEverProduceWholeFramesAndMessages) {
  // Four writers send 60 messages each while the client sends 50 pings, so the server's pongs
  // interleave with data frames written from several threads.
  constexpr int kWriters = 4;
  constexpr int kMessages = 60;
  constexpr int kPings = 50;
  TOptions Options;
  Options.Compression = GetParam();
  TSession S(Options);
  // Each message starts "w<writer>:<index>:" and its padding is index*13 mod 400 letters long,
  // e.g. index 31 gives 3; the writer digit at position 1 routes it back later.
  auto MessageOf = [](int Writer, int Index) {
    return "w" + std::to_string(Writer) + ":" + std::to_string(Index) + ":" +
           std::string(static_cast<size_t>(Index * 13 % 400), static_cast<char>('a' + Writer));
  };

  std::vector<TWSFrame> Frames;
  std::thread Reader([&] {
    int Data = 0, Pongs = 0;
    // A data message counts when its final frame arrives; the reader stops after 240 messages and
    // 50 pongs, or when the connection ends.
    while (Data < kWriters * kMessages || Pongs < kPings) {
      auto Frame = S.Client.ReadFrame();
      if (!Frame) return;
      if (Frame->Opcode == 0x0A)
        ++Pongs;
      else if (Frame->Fin)
        ++Data;
      Frames.push_back(*Frame);
    }
  });
  std::vector<std::thread> Writers;
  for (int W = 0; W < kWriters; ++W) {
    Writers.emplace_back([&, W] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string Text = MessageOf(W, i);
        // Sends rotate through whole text, text in 7-byte frames and a binary stream in 100-byte
        // frames, so fragmented and unfragmented writes from different threads compete.
        if (i % 3 == 0) {
          S.Connection->WriteData(Text);
        } else if (i % 3 == 1) {
          S.Connection->WriteData(Text, 7);
        } else {
          TkstMemoryStream Data;
          Data.Write(Text);
          S.Connection->WriteData(Data, 100);
        }
      }
    });
  }
  for (int P = 0; P < kPings; ++P)
    ASSERT_TRUE(S.Client.Send(ClientFrame(0x89, "p" + std::to_string(P))));
  for (auto& Writer : Writers) Writer.join();
  Reader.join();

  TZPeer Peer;
  std::vector<std::vector<std::string>> Received(kWriters);
  std::vector<std::string> Pongs;
  std::string Current;
  bool InMessage = false;
  for (const TWSFrame& Frame : Frames) {
    // Pongs may fall between the fragments of a message, so they are set aside before the message
    // checks.
    if (Frame.Opcode == 0x0A) {
      EXPECT_EQ(Frame.Rsv, 0);
      Pongs.push_back(Frame.Payload);
      continue;
    }
    if (Frame.Opcode == 0x01 || Frame.Opcode == 0x02) {
      ASSERT_FALSE(InMessage) << "a new message inside another one";
      // Under permessage-deflate only a message's first frame carries RSV1 (0x40); continuations
      // and pongs carry none.
      ASSERT_EQ(Frame.Rsv, GetParam() == cmDeflate ? 0x40 : 0);
      Current.clear();
      InMessage = true;
    } else {
      ASSERT_EQ(Frame.Opcode, 0x00);
      ASSERT_EQ(Frame.Rsv, 0);
      ASSERT_TRUE(InMessage) << "a continuation outside a message";
    }
    Current += Frame.Payload;
    if (!Frame.Fin) continue;
    InMessage = false;
    // Inflating in wire order with one shared peer stream fails if compressed messages went out in
    // a different order than they were compressed.
    if (GetParam() == cmDeflate) {
      const auto Text = Peer.Inflate(Current);
      ASSERT_TRUE(Text.has_value()) << "not inflatable in wire order";
      Current = *Text;
    }
    ASSERT_GE(Current.size(), 2u);
    // The character after 'w' is the writer digit, which holds while kWriters stays below 10.
    const int Writer = Current[1] - '0';
    ASSERT_GE(Writer, 0);
    ASSERT_LT(Writer, kWriters);
    Received[static_cast<size_t>(Writer)].push_back(Current);
  }
  for (int W = 0; W < kWriters; ++W) {
    ASSERT_EQ(Received[static_cast<size_t>(W)].size(), static_cast<size_t>(kMessages));
    // Per writer, messages must arrive complete and in the order that writer sent them; the
    // interleaving between writers is free.
    for (int i = 0; i < kMessages; ++i)
      EXPECT_EQ(Received[static_cast<size_t>(W)][static_cast<size_t>(i)], MessageOf(W, i));
  }
  ASSERT_EQ(Pongs.size(), static_cast<size_t>(kPings));
  // Pongs come back in ping order with the pings' payloads.
  for (int P = 0; P < kPings; ++P)
    EXPECT_EQ(Pongs[static_cast<size_t>(P)], "p" + std::to_string(P));
}

// Run for plain and permessage-deflate; the wire-order check only applies to the latter.
INSTANTIATE_TEST_SUITE_P(Compression, WSConcurrencyTest, ::testing::Values(cmPlain, cmDeflate));

// ---------------------------------------------------------------- Compression

TEST(WSCompression, EverySendIsCompressedOnceWithRSV1OnTheFirstFrameOnly) {
  TOptions Options;
  Options.Compression = cmDeflate;
  TSession S(Options);
  TZPeer Peer;
  std::string Long;
  // 300 numbered lines make a text long enough to need several frames at the sizes below and to
  // compress well.
  for (int i = 0; i < 300; ++i) Long += "line " + std::to_string(i) + " of a long text; ";
  auto Stream = [](const std::string& Text) {
    TkstMemoryStream Data;
    Data.Write(Text);
    return Data;
  };

  struct TSend {
    const char* Name;
    std::function<void()> Write;
    uint8_t Opcode;
    std::string Expected;
    bool Split;  // more than one frame expected
  };
  // Opcode 1 is text and 2 binary; Split says whether the send must produce more than one frame.
  const TSend Sends[] = {
      {"whole text", [&] { S.Connection->WriteData("hello hello hello"); }, 1, "hello hello hello",
       false},
      {"text split by size", [&] { S.Connection->WriteData(Long, 64); }, 1, Long, true},
      {"streamed text",
       [&] {
         S.Connection->WriteData("ab" + Long, 0, stmFirst);
         S.Connection->WriteData("cd", 0, stmContinue);
         S.Connection->WriteData("ef", 0, stmLast);
       },
       1, "ab" + Long + "cdef", true},
      {"streamed text, rest split by size",
       [&] {
         S.Connection->WriteData("start ", 0, stmFirst);
         S.Connection->WriteData(Long, 50, stmContinueAndLast);
       },
       1, "start " + Long, true},
      {"whole binary", [&] { S.Connection->WriteData(Stream(Long)); }, 2, Long, false},
      {"binary split by size", [&] { S.Connection->WriteData(Stream(Long), 100); }, 2, Long, true},
      {"the same text again (context taken over)",
       [&] { S.Connection->WriteData("hello hello hello"); }, 1, "hello hello hello", false},
  };
  // The peer keeps one inflate stream across sends, so the repeated last text only inflates
  // correctly if the server kept its compression history too.
  for (const TSend& Send : Sends) {
    SCOPED_TRACE(Send.Name);
    Send.Write();
    const std::vector<TWSFrame> Frames = S.ReadMessageFrames();
    ASSERT_FALSE(Frames.empty());
    EXPECT_EQ(Frames.size() > 1, Send.Split);
    std::string Joined;
    for (size_t i = 0; i < Frames.size(); ++i) {
      EXPECT_EQ(Frames[i].Opcode, i == 0 ? Send.Opcode : 0);
      EXPECT_EQ(Frames[i].Rsv, i == 0 ? 0x40 : 0) << "frame " << i;
      Joined += Frames[i].Payload;
    }
    EXPECT_LT(Joined.size(), Send.Expected.size()) << "the payload is compressed";
    const auto Text = Peer.Inflate(Joined);
    ASSERT_TRUE(Text.has_value()) << "the peer cannot inflate it";
    EXPECT_EQ(*Text, Send.Expected);
  }
}

// x-webkit-deflate-frame compresses frame by frame: a peer that compresses
// each fragment by itself (one stream, context taken over) is understood, a
// fragment without RSV1 is taken as it is, and what we split is inflatable
// frame by frame.
TEST(WSCompression, DeflateFrameWorksFrameByFrameBothWays) {
  TOptions Options;
  Options.Compression = cmDeflateFrame;
  TSession S(Options);
  TZPeer Peer;
  std::string Text;
  // The text is cut to exactly 4096 bytes, so 700-byte pieces give six frames, the last of 596
  // bytes.
  for (int i = 0; Text.size() < 4096; ++i) Text += "frame text " + std::to_string(i) + "; ";
  Text.resize(4096);
  for (int Round = 0; Round < 2; ++Round) {  // the second refers back into the first
    SCOPED_TRACE(Round);
    std::vector<TkstBytes> Frames;
    for (size_t At = 0; At < Text.size(); At += 700) {
      const std::string Piece = Text.substr(At, 700);
      const bool Last = At + 700 >= Text.size();
      // First header byte: 0x01 (text) on the first piece, 0x00 on continuations, plus 0x80 on the
      // last; RSV1 (0x40) is added below for compressed pieces.
      const uint8_t First = static_cast<uint8_t>((At == 0 ? 0x01 : 0x00) | (Last ? 0x80 : 0));
      // The third fragment goes uncompressed.
      const bool Plain = At == 1400;
      // Each compressed piece is its own sync-flushed chunk of the peer's single deflate stream.
      Frames.push_back(ClientFrame(static_cast<uint8_t>(First | (Plain ? 0 : 0x40)),
                                   Plain ? Piece : Peer.Deflate(Piece)));
    }
    for (const auto& Frame : Frames) ASSERT_TRUE(S.Send(Frame));
    // Round 1 reuses the peer's stream, so its pieces may refer back into round 0's data, and
    // decoding them checks that the server kept its inflate history.
    ASSERT_TRUE(S.Messages.WaitCount(static_cast<size_t>(Round) + 1));
    EXPECT_EQ(S.Messages.Events().back(), "text:" + Text);
  }
  // A size of 700 gives the same six pieces; each must inflate on its own, in order, with RSV1 on
  // every frame rather than only the first.
  S.Connection->WriteData(Text, 700);
  const std::vector<TWSFrame> Frames = S.ReadMessageFrames();
  ASSERT_EQ(Frames.size(), 6u);
  std::string Joined;
  for (size_t i = 0; i < Frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Frames[i].Opcode, i == 0 ? 1 : 0);
    EXPECT_EQ(Frames[i].Rsv, 0x40);
    const auto Piece = Peer.Inflate(Frames[i].Payload);
    ASSERT_TRUE(Piece.has_value());
    EXPECT_EQ(*Piece, Text.substr(i * 700, 700));
    Joined += *Piece;
  }
  EXPECT_EQ(Joined, Text);
  // RSV1 on a control frame is still refused.
  ASSERT_TRUE(S.Send(ClientFrame(0xC9, "p")));
  const auto Close = S.Client.ReadFrame();
  ASSERT_TRUE(Close.has_value());
  EXPECT_EQ(Close->Opcode, 0x08);
  EXPECT_EQ(CodeOf(Close->Payload), 1002);
}

TEST(WSCompression, AWholeMessageCannotJoinAStreamedOne) {
  TOptions Options;
  Options.Compression = cmDeflate;
  TSession S(Options);
  // The first part of a streamed message leaves it open; the whole write that follows raises with
  // the deflate error prefix.
  S.Connection->WriteData("part", 0, stmFirst);
  try {
    S.Connection->WriteData("whole");
    FAIL() << "no exception";
  } catch (const TkstWSException& E) {
    EXPECT_STREQ(E.what(), "Error Deflating Frame: A streamed message is still being compressed");
  }
}

TEST(WSCompression, ReceivedCompressedFragmentsAreInflatedOnceInEveryMode) {
  const std::string Texts[] = {"Hello compressed world, hello compressed world!",
                               "Hello compressed world again: the history is shared."};
  for (TwsFragmentedMessages Mode : {frgOnlyBuffer, frgAll, frgOnlyFragmented}) {
    SCOPED_TRACE(static_cast<int>(Mode));
    TOptions Options;
    Options.Mode = Mode;
    Options.Compression = cmDeflate;
    TSession S(Options);
    TZPeer Peer;
    for (const std::string& Text : Texts) {
      // Each text is compressed by the peer and cut into three frames: the first with RSV1 and the
      // text opcode (0x41), a plain continuation, and a final frame (0x80) holding the rest.
      const std::string Packed = Peer.Deflate(Text);
      ASSERT_GE(Packed.size(), 3u);
      const size_t Third = Packed.size() / 3;
      ASSERT_TRUE(S.Send(ClientFrame(0x41, Packed.substr(0, Third))));
      ASSERT_TRUE(S.Send(ClientFrame(0x00, Packed.substr(Third, Third))));
      ASSERT_TRUE(S.Send(ClientFrame(0x80, Packed.substr(2 * Third))));
    }
    S.Sync();
    const std::vector<std::string> Events = S.Messages.Events();
    std::vector<std::string> Whole, Joined;
    std::string Fragments, Previous;
    for (const std::string& Event : Events) {
      if (Event.rfind("text:", 0) == 0) {
        Whole.push_back(Event.substr(5));
        continue;
      }
      ASSERT_EQ(Event.rfind("frag:text:", 0), 0u) << Event;
      // In "frag:text:X:data" position 10 holds the more-to-come flag and the data starts at 12.
      const bool More = Event[10] == '1';
      const std::string Data = Event.substr(12);
      // In frgAll each fragment event repeats the message so far, so only the last one of a
      // message is kept; in frgOnlyFragmented the pieces are joined here.
      if (Mode == frgAll) {
        EXPECT_EQ(Data.rfind(Previous, 0), 0u) << "fragment events carry the message so far";
        Previous = More ? Data : "";
        if (!More) Joined.push_back(Data);
      } else {
        Fragments += Data;
        if (!More) {
          Joined.push_back(Fragments);
          Fragments.clear();
        }
      }
    }
    const std::vector<std::string> Expected(std::begin(Texts), std::end(Texts));
    // Whole messages must match in the two modes that deliver them, and joined fragment data in
    // the two that raise fragment events: either way the payload was inflated exactly once.
    EXPECT_EQ(Whole, Mode == frgOnlyFragmented ? std::vector<std::string>() : Expected);
    if (Mode != frgOnlyBuffer) {
      EXPECT_EQ(Joined, Expected);
    }
  }
}

TEST(WSCompression, CorruptCompressedDataClosesWith1007) {
  TOptions Options;
  Options.Compression = cmDeflate;
  TSession S(Options);
  // 0xC1 marks the frame compressed, so its payload must inflate; it does not, and the connection
  // closes with 1007.
  ASSERT_TRUE(S.Send(ClientFrame(0xC1, "\xFF\xFF\xFF\xFF")));
  const auto Frame = S.Client.ReadFrame();
  ASSERT_TRUE(Frame.has_value());
  EXPECT_EQ(CodeOf(Frame->Payload), 1007);
  // Only the prefix is checked, which leaves the detail after it free.
  EXPECT_FALSE(S.Server.Events.WaitPrefix("exception:Error Inflating Frame: ").empty());
  EXPECT_TRUE(S.Messages.Events().empty());
}

// A text message that is joined before delivery fails at its first byte no
// valid text can continue; the rest of the message is never awaited.
struct TTextCheckCase {
  const char* Name;
  TwsFragmentedMessages Mode;
  TCompression Compression;
  std::function<TkstBytes(TZPeer&)> Bytes;
  const char* Expected;  // message event, or nullptr for a 1007 close
};

TEST(WSReaderUTF8, TextIsCheckedAsItArrives) {
  const std::string Snowman = "\xE2\x98\x83", Clef = "\xF0\x9D\x84\x9E";
  // In each failing case the bad byte lies in the first frame, before the message is complete, so
  // the 1007 must come without waiting for more.
  const TTextCheckCase Cases[] = {
      {"bad first fragment", frgOnlyBuffer, cmPlain,
       [](TZPeer&) { return ClientFrame(0x01, "\xCE\xBA\xED\xA0\x80"); }, nullptr},
      {"bad first fragment, fragment events", frgAll, cmPlain,
       [](TZPeer&) { return ClientFrame(0x01, "ok\xC0\xAF"); }, nullptr},
      {"bad byte early in a frame whose rest never comes", frgOnlyBuffer, cmPlain,
       [](TZPeer&) {
         // 40 padding bytes follow the bad one, but the frame is cut after three payload bytes, so
         // nothing past the bad byte ever arrives.
         TkstBytes Frame = ClientFrame(0x81, "ab\xFF" + std::string(40, 'x'));
         Frame.resize(2 + 4 + 3);  // header, mask key, three payload bytes
         return Frame;
       },
       nullptr},
      {"bad compressed first fragment", frgOnlyBuffer, cmDeflate,
       [](TZPeer& Peer) { return ClientFrame(0x41, Peer.Deflate("ok\xF5\x80\x80\x80")); }, nullptr},
      {"characters split across fragments", frgOnlyBuffer, cmPlain,
       [&](TZPeer&) {
         // The 4-byte character is split 1+2+1 and the 3-byte one 2+1 across four fragments; the
         // joined message must still be accepted.
         return Concat({ClientFrame(0x01, Clef.substr(0, 1)), ClientFrame(0x00, Clef.substr(1, 2)),
                        ClientFrame(0x00, Clef.substr(3) + Snowman.substr(0, 2)),
                        ClientFrame(0x80, Snowman.substr(2))});
       },
       "text:\xF0\x9D\x84\x9E\xE2\x98\x83"},
  };
  for (const TTextCheckCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TOptions Options;
    Options.Mode = Case.Mode;
    Options.Compression = Case.Compression;
    TSession S(Options);
    TZPeer Peer;
    ASSERT_TRUE(S.Send(Case.Bytes(Peer)));
    // A passing case is checked after a sync; a failing one must close with 1007 before any
    // delivery.
    if (Case.Expected) {
      S.Sync();
      EXPECT_EQ(S.Messages.Events(), std::vector<std::string>{Case.Expected});
      continue;
    }
    const auto Frame = S.Client.ReadFrame();
    ASSERT_TRUE(Frame.has_value());
    EXPECT_EQ(Frame->Opcode, 0x08);
    EXPECT_EQ(CodeOf(Frame->Payload), 1007);
    EXPECT_TRUE(S.Client.WaitClosed());
    EXPECT_TRUE(S.Server.Events.WaitFor("exception:Invalid UTF8 message"));
    EXPECT_TRUE(S.Messages.Events().empty());
  }
}

// ------------------------------------------------------------------ Hixie-76

TEST(WSHixie76, TextFramesBothWaysAndTheCloseIsAnswered) {
  // The setup switches both the protocol version and the transport to Hixie-76, where a text frame
  // is 00, the bytes, then FF.
  TSession S({}, {}, [](TkstWSConnection_TCP& C) {
    C.SetProtocolVersion(spHixie76);
    C.SetTransport(trpHixie76);
  });
  for (TDelivery Delivery : {dlWhole, dlByteByByte})
    ASSERT_TRUE(S.Send(Hex("00 61 62 63 FF"), Delivery));
  ASSERT_TRUE(S.Messages.WaitCount(2));
  EXPECT_EQ(S.Messages.Events(), (std::vector<std::string>{"text:abc", "text:abc"}));

  TkstMemoryStream Binary;
  Binary.Write("zz");
  // Had the binary write produced bytes they would come before "abc"; the five bytes read show it
  // produced none.
  S.Connection->WriteData(Binary);  // no binary frames in this framing
  S.Connection->WriteData("abc");
  const auto Got = S.Client.ReadBytes(5);
  ASSERT_TRUE(Got.has_value());
  EXPECT_EQ(ToHex(Bytes(*Got)), "00 61 62 63 FF");

  // FF 00 is the close; the server answers with the same two bytes before ending the connection.
  ASSERT_TRUE(S.Send(Hex("FF 00")));
  std::string Rest;
  EXPECT_TRUE(S.Client.WaitClosed(&Rest));
  EXPECT_EQ(ToHex(Bytes(Rest)), "FF 00");
}

// ------------------------------------------------------------------- Raw TCP

struct TRawCase {
  const char* Name;
  TtcpEOFScanBuffer Mode;
  std::string Marker;
  std::vector<std::string> Chunks;
  std::vector<std::string> Expected;
};

TEST(WSRawTCP, EndOfFrameScanningDeliversWhatTheModeSays) {
  // eofScanNone delivers what arrives without waiting for the marker; eofScanLatestBytes delivers
  // only when the buffered data ends with the marker, so the marker inside "a\r\nb" is no
  // boundary; eofScanAllBytes splits at each marker, so "a|b" then "c|d|" give "a|", "bc|" and
  // "d|". An empty marker delivers the data as it arrives.
  const TRawCase Cases[] = {
      {"no scanning", eofScanNone, "\n", {"abc"}, {"binary:abc"}},
      {"latest bytes", eofScanLatestBytes, "\r\n", {"ab", "c\r\n"}, {"binary:abc\r\n"}},
      {"latest bytes, marker split between reads",
       eofScanLatestBytes,
       "\r\n",
       {"ab", "c\r", "\n"},
       {"binary:abc\r\n"}},
      {"latest bytes, marker inside",
       eofScanLatestBytes,
       "\r\n",
       {"a\r\nb", "\r\n"},
       {"binary:a\r\nb\r\n"}},
      {"all bytes",
       eofScanAllBytes,
       "|",
       {"a|b", "c|d|"},
       {"binary:a|", "binary:bc|", "binary:d|"}},
      {"all bytes, marker split between reads",
       eofScanAllBytes,
       "||",
       {"a|", "|b||"},
       {"binary:a||", "binary:b||"}},
      {"latest bytes, empty marker", eofScanLatestBytes, "", {"ab"}, {"binary:ab"}},
      {"all bytes, empty marker", eofScanAllBytes, "", {"ab"}, {"binary:ab"}},
  };
  for (const TRawCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSession S(
        {}, [](TSession&, TkstWSConnection_TCP& C) { return C.Execute(false); },
        [&](TkstWSConnection_TCP& C) {
          C.SetTransport(trpTCP);
          C.SetTCPEndOfFrameScanBuffer(Case.Mode);
          for (char B : Case.Marker) C.AddTCPEndOfFrame(static_cast<uint8_t>(B));
        });
    int64_t Sent = 0;
    for (const std::string& Chunk : Case.Chunks) {
      ASSERT_TRUE(S.Client.Send(Bytes(Chunk)));
      Sent += static_cast<int64_t>(Chunk.size());
      // Waiting until the server has counted each chunk keeps chunks in separate reads, so a
      // marker split across chunks really is split across reads.
      ASSERT_TRUE(test::WaitUntil([&] { return S.Connection->RecBytes() >= Sent; }));
    }
    ASSERT_TRUE(S.Messages.WaitCount(Case.Expected.size()));
    EXPECT_EQ(S.Messages.Events(), Case.Expected);
  }
}

TEST(WSRawTCP, TextAndPingGoOutAsPlainBytes) {
  TSession S({}, {}, [](TkstWSConnection_TCP& C) { C.SetTransport(trpTCP); });
  S.Connection->WriteData("hi");
  S.Connection->Ping("p");
  const auto Got = S.Client.ReadBytes(3);
  ASSERT_TRUE(Got.has_value());
  // In raw TCP mode neither write gets framing: "hi" and the ping text "p" arrive as the plain
  // bytes "hip".
  EXPECT_EQ(*Got, "hip");
}

}  // namespace
}  // namespace kst
