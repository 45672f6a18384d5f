// The first request of a new connection, over real loopback sockets: what
// each kind of client gets, and that odd input ends in a clear outcome.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "server/kstWebSocket_Handshake.h"
#include "server/kstWebSocket_ServerTestFixture.h"
#include "support/kstTestWSClient.h"

namespace kst::test {
namespace {

using namespace std::chrono_literals;

// Uses the shared server fixture unchanged. The tests below start the server themselves and read
// its events.
class ServerDispatchTest : public TServerTest {};

// Adds the empty line that ends a request head.
std::string Request(const std::string& Head) { return Head + "\r\n"; }

// ---------------------------------------------------------------- outcomes

enum TOutcome { kUpgraded, kHTTPAnswer, kDropped };

// One first request to try: the raw bytes sent on a new connection and the outcome expected.
struct TDispatchCase {
  const char* Name;
  std::string Bytes;
  TOutcome Outcome;
};

// The cases run in order against one server, each on its own connection. Only the two upgrade
// cases may produce connect events, which the count at the end checks.
TEST_F(ServerDispatchTest, EachKindOfFirstRequestGetsItsOutcome) {
  // The helper's head has no closing blank line, so the cases below add the final "\r\n".
  const std::string upgrade = TkstTestWSClient::UpgradeRequest("/chat");
  const TDispatchCase cases[] = {
      {"upgrade", upgrade + "\r\n", kUpgraded},
      {"upgrade in lower case",
       "get /chat http/1.1\r\nhost: x\r\nupgrade: websocket\r\n"
       "connection: upgrade\r\nsec-websocket-key: " +
           std::string(kWSSampleKey) + "\r\n\r\n",
       kUpgraded},
      {"plain GET", Request("GET / HTTP/1.1\r\nHost: x\r\n"), kHTTPAnswer},
      {"first line without HTTP/1.",
       "GET /chat HTTP/2.0\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: " +
           std::string(kWSSampleKey) + "\r\n\r\n",
       kDropped},
      {"first line without any version",
       "GET /chat\r\nUpgrade: websocket\r\nSec-WebSocket-Key: x\r\n\r\n", kDropped},
      // The Accept line must be exactly the event-stream type to mean SSE.
      {"Accept with more types than event-stream",
       Request("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream, text/html\r\n"),
       kHTTPAnswer},
      {"event stream with the fallback off",
       Request("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"), kDropped},
      // The XHR and protocol transports have no handler here: the request is
      // taken off the plain HTTP path and the connection closed unanswered.
      {"XHR post", "POST /kst/xhr/send HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       kDropped},
      {"protocol post",
       "POST /kst/protocol/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", kDropped},
      {"policy request followed by NUL", std::string("<policy-file-request/>\0", 23), kDropped},
      {"unknown protocol", "HELLO SERVER\r\n", kDropped},
      {"binary garbage with NUL and line ends", std::string("\xFF\x00\r\n\r\n\x81\x85", 8),
       kDropped},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkstTestWSClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    // Both the policy case and the garbage case pass an explicit length to their string, so the
    // embedded NUL bytes are actually sent.
    client.SendRaw(c.Bytes);
    switch (c.Outcome) {
      case kUpgraded:
        EXPECT_EQ(client.ReadResponseHead(), 101);
        // The accept value must be the one that belongs to the sample key, which shows the key was
        // read from the head.
        EXPECT_EQ(client.ResponseHeader("Sec-WebSocket-Accept"), kWSSampleAccept);
        break;
      case kHTTPAnswer: {
        const std::string answer = client.RecvAll();
        // A plain HTTP client gets an answer and then a close. It must not be left open.
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
        EXPECT_TRUE(client.PeerClosedNow());
        break;
      }
      case kDropped:
        // A dropped client is closed without receiving a single byte.
        EXPECT_EQ(client.RecvAll(), "");
        EXPECT_TRUE(client.PeerClosedNow());
        break;
    }
  }
  // Only the two upgrades became WebSocket connections.
  EXPECT_EQ(Events.CountPrefix("connect:"), 2u);
}

// ---------------------------------------------------------------- WebSocket

TEST_F(ServerDispatchTest, UpgradedClientExchangesMessagesAndClosesWithItsCode) {
  // Echoes each text message back on the same connection. The test expects the server's frames to
  // be unmasked.
  Server->OnMessage = [this](TkstTCPConnection_Base* C, const std::string& Text) {
    Events.Add("message:" + Text);
    static_cast<TkstWSConnectionServer*>(C)->WriteData("echo " + Text);
  };
  Start();
  std::string guid;
  // Upgrade fills in the connection's guid, which the disconnect event must carry together with
  // close code 1000.
  auto client = Upgrade(&guid);
  client->SendText("hello");
  TkstTestWSFrame frame;
  ASSERT_TRUE(client->ReadMessage(frame));
  EXPECT_EQ(frame.Opcode, kWSOpText);
  EXPECT_EQ(frame.Payload, "echo hello");
  EXPECT_FALSE(frame.Masked);
  client->SendClose(1000);
  ASSERT_TRUE(client->ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, kWSOpClose);
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(Events.WaitPrefix("disconnect:" + guid + ":1000"));
}

TEST_F(ServerDispatchTest, FramesSentRightAfterTheRequestReachTheReader) {
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  // The frame travels in the same write as the head, so the bytes after the blank line must be
  // handed to the WebSocket reader rather than thrown away with the head.
  client.SendRaw(TkstTestWSClient::UpgradeRequest("/") + "\r\n" +
                 EncodeTestFrame(kWSOpText, "early"));
  EXPECT_EQ(client.ReadResponseHead(), 101);
  EXPECT_NE(Events.First("message:").find(":early"), std::string::npos);
}

TEST_F(ServerDispatchTest, HeadSentInPiecesSlowerThanTheReadTimeOutIsStillUpgraded) {
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  const std::string request = TkstTestWSClient::UpgradeRequest("/") + "\r\n";
  // Cuts the head just before the key line, so the server holds an incomplete upgrade head across
  // many reads.
  const size_t cut = request.find("Sec-WebSocket-Key");
  client.SendRaw(request.substr(0, cut));
  // The pause is the input under test: several read steps of 10 ms pass
  // with half a head buffered.
  std::this_thread::sleep_for(200ms);
  client.SendRaw(request.substr(cut));
  EXPECT_EQ(client.ReadResponseHead(), 101);
}

TEST_F(ServerDispatchTest, Hixie76KeyAfterTheBlankLineReachesTheHandshake) {
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  // The example request of the Hixie-76 draft.
  client.SendRaw(
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n"
      "^n:ds[4U");
  // The 8 bytes after the blank line are part of the Hixie-76 handshake. The answer must carry a
  // Location header and then a 16-byte body.
  EXPECT_EQ(client.ReadResponseHead(), 101);
  EXPECT_EQ(client.ResponseHeader("Sec-WebSocket-Location"), "ws://example.com/demo");
  EXPECT_EQ(client.RecvRaw(16), "8jKS'y:G*Co,Wxa-");
  ASSERT_TRUE(Events.WaitPrefix("connect:"));
  // Hixie-76 text framing both ways.
  client.SendRaw(std::string("\x00hi\xFF", 4));
  EXPECT_NE(Events.First("message:").find(":hi"), std::string::npos);
}

// The example request of the Hixie-76 draft without its 8 key bytes; the
// answer to the full request is "8jKS'y:G*Co,Wxa-".
const char kHixieHead[] =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n";
const char kHixieKey[] = "^n:ds[4U";

TEST_F(ServerDispatchTest, Hixie76KeySentAfterAPauseGetsTheRightAnswer) {
  Start();
  // Key bytes sent with the head, then the rest after the pause.
  for (const size_t withHead : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(withHead);
    TkstTestWSClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    client.SendRaw(kHixieHead + std::string(kHixieKey, withHead));
    // The pause is the input under test: many read steps of 10 ms pass with
    // a complete head and a short key buffered.
    std::this_thread::sleep_for(200ms);
    // The pointer offset skips the bytes already sent, and the string takes the rest of the key up
    // to the terminating NUL.
    client.SendRaw(std::string(kHixieKey + withHead));
    EXPECT_EQ(client.ReadResponseHead(), 101);
    EXPECT_EQ(client.RecvRaw(16), "8jKS'y:G*Co,Wxa-");
  }
  // Each pass must have upgraded exactly once without any error.
  EXPECT_TRUE(Events.WaitPrefix("connect:", 2));
  EXPECT_EQ(Events.CountPrefix("error:"), 0u);
}

enum TKeyEnd { kKeepOpen, kHalfClose };

TEST_F(ServerDispatchTest, Hixie76KeyThatNeverComesIsReportedAndDropped) {
  // The half-closed case runs first and ends at once. The kept-open case waits for this time-out,
  // and the 60 s bound on RecvAll only caps how long the test can hang.
  Server->Options.FirstRequestTimeOut = 1000;
  Start();
  // Kept open, the server waits until the first-request time-out before it
  // judges the request; a half-close ends the wait at once.
  const std::string error = "error:Error Decoding Header: WebSocket-Key3 incomplete";
  size_t dropped = 0;
  for (const TKeyEnd end : {kHalfClose, kKeepOpen}) {
    SCOPED_TRACE(end == kKeepOpen ? "kept open" : "half-closed");
    TkstTestWSClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    client.SendRaw(kHixieHead + std::string(kHixieKey, 3));
    // Shutting down the write side sends the server an end of stream while only 3 of the 8 key
    // bytes have arrived.
    if (end == kHalfClose) ::shutdown(client.Fd(), SHUT_WR);
    const auto bound = std::chrono::seconds(60);
    EXPECT_EQ(client.RecvAll(bound), "");
    EXPECT_TRUE(client.PeerClosedNow());
    // dropped is raised once per pass, so each connection must add exactly one such error.
    EXPECT_TRUE(Events.WaitPrefix(error, ++dropped));
  }
  EXPECT_EQ(Events.CountPrefix("error:"), 2u);
  EXPECT_EQ(Events.CountPrefix("connect:"), 0u);
}

// ---------------------------------------------------------------- refusals

// A server whose authentication refuses every upgrade to /private.
class TDenyingServer final : public TkstWSHTTPServer {
 public:
  // Stopping here, in the most derived destructor, happens while virtual calls still reach this
  // class's override. Once the base destructor runs, they would reach the base version instead.
  ~TDenyingServer() override { StopForDestruction(); }

 protected:
  bool AuthenticateUpgrade(TkstTCPContext&, TkstWSConnectionServer& Connection) override {
    // Element 0 is the request line. The trailing space in the prefix makes only the exact path
    // /private match, so "/private/x" is still allowed.
    return Connection.HeadersRequest().at(0).rfind("GET /private ", 0) != 0;
  }
};

class ServerRefusalTest : public TServerTest {
 protected:
  std::unique_ptr<TkstWSHTTPServer> MakeServer() override {
    // The fixture's factory hook makes the shared test server this subclass.
    return std::make_unique<TDenyingServer>();
  }
};

std::string UpgradeHead(const std::string& Path, const std::string& Extra,
                        const std::string& Key = kWSSampleKey) {
  // Builds a complete upgrade head. An empty Key leaves out the key line, and the Extra lines go
  // just before the blank line.
  return "GET " + Path + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         (Key.empty() ? "" : "Sec-WebSocket-Key: " + Key + "\r\n") + Extra + "\r\n";
}

std::string Refusal(const std::string& Status, const std::string& Extra = "") {
  // Builds the exact refusal expected: the status line, any extra lines, then the fixed headers
  // with an empty body and Connection: close.
  return "HTTP/1.1 " + Status + "\r\n" + Extra +
         "Server: kstWebSockets 2023.2.0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST_F(ServerRefusalTest, RefusedUpgradesAreAnsweredWithTheirStatusReportedAndDropped) {
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  // The key of 20 base64 characters decodes to 15 bytes, so it is refused with the error for a
  // malformed key. Versions 8 and no version line upgrade, while version 12 and Hixie-76 get 426
  // with a version 13 line. The protocol error text keeps its "\r\n" exactly as shown.
  const struct {
    const char* Name;
    std::string Request;
    std::string Answer;  // empty: 101
    const char* Error;
  } cases[] = {
      {"no key", UpgradeHead("/", v13, ""), Refusal("400 Bad Request"),
       "Error Decoding Header: WebSocket-Key"},
      {"key of 15 bytes", UpgradeHead("/", v13, "dGhlIHNhbXBsZSBub25j"), Refusal("400 Bad Request"),
       "Error Decoding Header: WebSocket-Key"},
      {"key that is not base64", UpgradeHead("/", v13, "not a key at all, no!!=="),
       Refusal("400 Bad Request"), "Error Decoding Header: WebSocket-Key"},
      {"Connection without Upgrade",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
       "Sec-WebSocket-Key: " +
           std::string(kWSSampleKey) + "\r\n\r\n",
       Refusal("400 Bad Request"), "Error Decoding Header: Upgrade"},
      {"Upgrade not ending in websocket",
       "GET / HTTP/1.1\r\nUpgrade: websocket, h2c\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: " +
           std::string(kWSSampleKey) + "\r\n\r\n",
       Refusal("400 Bad Request"), "Error Decoding Header: WebSocket"},
      {"version 12", UpgradeHead("/", "Sec-WebSocket-Version: 12\r\n"),
       Refusal("426 Upgrade Required", v13), "Error WebSocket Version: 12 not supported."},
      {"version 8", UpgradeHead("/", "Sec-WebSocket-Version: 8\r\n"), "", nullptr},
      {"no version line", UpgradeHead("/", ""), "", nullptr},
      {"origin not allowed", UpgradeHead("/", v13 + "Origin: http://evil.example\r\n"),
       Refusal("403 Forbidden"), "Origin http://evil.example not allowed"},
      {"allowed origin", UpgradeHead("/", v13 + "Origin: http://good.example\r\n"), "", nullptr},
      {"subprotocol not registered", UpgradeHead("/", v13 + "Sec-WebSocket-Protocol: chat\r\n"),
       Refusal("400 Bad Request"), "Error Protocol: chat\r\n not supported."},
      {"compression offer out of range",
       UpgradeHead("/", v13 + "Sec-WebSocket-Extensions: permessage-deflate; "
                              "client_max_window_bits=16\r\n"),
       Refusal("400 Bad Request"), "Invalid Value for WindowBits 16"},
      {"authentication denied", UpgradeHead("/private", v13), Refusal("401 Unauthorized"),
       "Authentication Denied"},
      {"Hixie-76 switched off",
       "GET /demo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
       "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
       "\r\n^n:ds[4U",
       Refusal("426 Upgrade Required", v13), "Error WebSocket Version: Hixie-76 not supported."},
  };
  // These settings are what the cases rely on: the one allowed origin, deflate on so extension
  // offers are checked, authentication on so the denying override runs, and Hixie-76 off.
  Server->SecurityOptions.OriginsAllowed = "http://good.example";
  Server->Extensions().PerMessage_Deflate().SetEnabled(true);
  Server->Authentication.Enabled = true;
  Server->ProtocolVersions.Hixie76 = false;
  Start();
  size_t refused = 0;
  size_t upgraded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkstTestWSClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    client.SendRaw(c.Request);
    if (c.Answer.empty()) {
      EXPECT_EQ(client.ReadResponseHead(), 101);
      // An accepted case adds a connect event instead of an error, so the two counters advance
      // separately.
      EXPECT_TRUE(Events.WaitPrefix("connect:", ++upgraded));
      continue;
    }
    EXPECT_EQ(client.RecvAll(), c.Answer);
    EXPECT_TRUE(client.PeerClosedNow());
    ASSERT_TRUE(Events.WaitPrefix("error:", ++refused));
    std::vector<std::string> errors;
    // Collects the error events in order. The last one must be the error that this case caused.
    for (const auto& e : Events.Events())
      if (e.rfind("error:", 0) == 0) errors.push_back(e);
    EXPECT_EQ(errors.back(), std::string("error:") + c.Error);
  }
  EXPECT_EQ(Events.CountPrefix("connect:"), upgraded);
}

// ---------------------------------------------------------------- bounds

TEST_F(ServerDispatchTest, FirstRequestTimeOutDropsSilentAndUnfinishedClients) {
  // Three kinds of first request that never finish: nothing sent, a head without its blank line,
  // and a lone method.
  Server->Options.FirstRequestTimeOut = 300;
  Start();
  const struct {
    const char* Name;
    std::string Sent;
  } Cases[] = {
      {"silent", ""},
      {"half a head", "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"},
      {"a method only", "GET"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TkstTestWSClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    if (!C.Sent.empty()) client.SendRaw(C.Sent);
    // Whatever it is answered (an unfinished head is judged as it is), the
    // connection ends without the client doing anything more.
    client.RecvAll(std::chrono::seconds(30));
    EXPECT_TRUE(client.PeerClosedNow());
  }
  EXPECT_EQ(Events.CountPrefix("connect:"), 0u);
}

TEST_F(ServerDispatchTest, ClientsPastTheConnectionBoundAreRefusedAndReportedOnce) {
  // Two upgraded clients take both places. The two clients after them must be closed without a
  // byte, and the refusal reported only once for both.
  Server->SetMaxConnections(2);
  Start();
  auto first = Upgrade();
  auto second = Upgrade();
  const std::string refused =
      "exception:Connection refused: the limit of 2 connections is reached.";
  for (int i = 0; i < 2; ++i) {
    TkstTestWSClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    EXPECT_EQ(client.RecvAll(), "");
    EXPECT_TRUE(client.PeerClosedNow());
  }
  EXPECT_TRUE(Events.WaitPrefix(refused));
  EXPECT_EQ(Events.CountPrefix(refused), 1u);
  // A place that frees up is taken by the next client.
  first.reset();
  EXPECT_TRUE(Events.WaitPrefix("disconnect:"));
  // The disconnect event can come before the place is freed, so the test polls the count until it
  // falls below 2, within kServerWait.
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  while (Server->Count() >= 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto third = Upgrade();
  // The three connects are first, second and the third client, which took the freed place.
  EXPECT_EQ(Events.CountPrefix("connect:"), 3u);
}

// ---------------------------------------------------------------- unknown protocols

TEST_F(ServerDispatchTest, AcceptedUnknownProtocolDeliversRawBytesAsBinaryMessages) {
  // Logs the first line and accepts it. The bytes already received then arrive as the first binary
  // message.
  Server->OnUnknownProtocol = [this](TkstWSConnectionServer* C, bool& Accept) {
    Events.Add("unknown:" + C->HeadersRequest().at(0));
    Accept = true;
  };
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  client.SendRaw("HELLO SERVER");
  EXPECT_EQ(Events.First("unknown:"), "unknown:HELLO SERVER");
  const std::string connect = Events.First("connect:");
  ASSERT_FALSE(connect.empty());
  // Skips the 8 characters of "connect:" to keep only the guid.
  const std::string guid = connect.substr(8);
  EXPECT_EQ(Events.First("binary:"), "binary:" + guid + ":HELLO SERVER");
  // Unmasked, unframed bytes keep arriving as they are.
  client.SendRaw(std::string("\x81\x05more", 7));
  ASSERT_TRUE(Events.WaitPrefix("binary:", 2));
  EXPECT_EQ(Events.Events().back(), "binary:" + guid + ":" + std::string("\x81\x05more", 7));
  client.Close();
  EXPECT_TRUE(Events.WaitPrefix("disconnect:" + guid));
}

TEST_F(ServerDispatchTest, LargeRandomGarbageIsDropped) {
  Start();
  // The fixed seed 7 makes the same 100000 bytes every run.
  std::mt19937 random(7);
  std::string garbage(100000, '\0');
  for (auto& c : garbage) c = static_cast<char>(random());
  garbage[0] = '\x17';  // not a letter of any request line
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  client.SendRaw(garbage);
  EXPECT_EQ(client.RecvAll(), "");
  EXPECT_TRUE(client.PeerClosedNow());
  EXPECT_EQ(Events.CountPrefix("connect:"), 0u);
}

// ---------------------------------------------------------------- limits

TEST_F(ServerDispatchTest, IdleConnectionIsDroppedAfterReadEmptySourceSteps) {
  // A connection that sends nothing must be closed after 3 empty read steps.
  Server->SetReadEmptySource(3);
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  EXPECT_TRUE(client.WaitClosed());
}

// With the default of zero, a silent connection is kept open and can still upgrade after the
// pause.
TEST_F(ServerDispatchTest, IdleConnectionIsKeptWithReadEmptySourceZero) {
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  // Far more than three read steps of 10 ms pass in silence.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(client.PeerClosedNow());
  EXPECT_EQ(client.Handshake("/"), 101);
}

TEST_F(ServerDispatchTest, UpgradeWhoseHeadOutgrowsTheBufferLimitIsRefused) {
  // The head never reaches its blank line and grows past 4096 bytes. It must be dropped without an
  // answer and reported as an incomplete header.
  Server->SetMaxReadBufferSize(4096);
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  // A head with no end, larger than the limit.
  client.SendRaw(TkstTestWSClient::UpgradeRequest("/") + "X-Pad: " + std::string(20000, 'a') +
                 "\r\n");
  EXPECT_EQ(client.RecvAll(), "");
  EXPECT_TRUE(client.PeerClosedNow());
  EXPECT_EQ(Events.First("error:"), "error:Request header incomplete.");
  EXPECT_EQ(Events.CountPrefix("connect:"), 0u);
}

// Under the default limit, a plain request of about 100 kB gets a 4xx answer, unlike the oversized
// upgrade head above, which gets none.
TEST_F(ServerDispatchTest, OversizedPlainRequestGetsAnErrorAnswer) {
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  client.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100000, 'a') + "\r\n\r\n");
  const std::string answer = client.RecvAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer.substr(0, 80);
  EXPECT_TRUE(client.PeerClosedNow());
}

TEST_F(ServerDispatchTest, RequestThatNeverEndsIsCutOff) {
  Server->SetMaxReadBufferSize(65536);
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  // Header lines keep coming and the empty line never does.
  std::atomic<bool> stop{false};
  // Header lines are sent from a separate thread so the main thread can read the server's answer
  // while sending is still going on. MSG_NOSIGNAL turns a write to a closed peer into an error
  // return instead of a SIGPIPE, and the loop stops on that error.
  std::thread sender([&] {
    const std::string line = "X-More: " + std::string(100, 'b') + "\r\n";
    client.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n");
    for (int i = 0; i < 20000 && !stop; ++i) {
      if (::send(client.Fd(), line.data(), line.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  std::string answer;
  // Reads one byte at a time until the end of the answer's head, or stops early if the server
  // closes with nothing more.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const std::string part = client.RecvRaw(1);
    if (part.empty()) break;
    answer += part;
  }
  // The stop flag ends the sender if it is still writing, so join cannot wait through all 20000
  // lines.
  stop = true;
  sender.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer;
  EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
}  // namespace kst::test
