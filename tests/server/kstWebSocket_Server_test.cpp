// The server component over loopback: life (start, stop, restart, from
// handlers and threads), accepting and refusing, the registry operations,
// TLS on chosen ports, and broadcasting while clients come and go.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "base/kstWebSocket_Helpers.h"
#include "server/kstWebSocket_ServerTestFixture.h"
#include "support/kstTestCerts.h"
#include "support/kstTestWSClient.h"

namespace kst::test {
namespace {

using namespace std::chrono_literals;

class ServerTest : public TServerTest {};

// Reads the next data message; empty when none came.
std::string NextMessage(TkstTestWSClient& Client) {
  TkstTestWSFrame frame;
  return Client.ReadMessage(frame) ? frame.Payload : std::string("<none>");
}

// A blocking TLS client on 127.0.0.1 (no certificate check); reads wait at
// most kServerWait.
class TTLSTestClient {
 public:
  explicit TTLSTestClient(uint16_t Port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    timeval wait{std::chrono::duration_cast<std::chrono::seconds>(kServerWait).count(), 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    FContext = SSL_CTX_new(TLS_client_method());
    FSSL = SSL_new(FContext);
    SSL_set_fd(FSSL, FFd);
    FConnected = SSL_connect(FSSL) == 1;
  }
  ~TTLSTestClient() {
    if (FSSL) SSL_free(FSSL);
    if (FContext) SSL_CTX_free(FContext);
    if (FFd >= 0) ::close(FFd);
  }
  TTLSTestClient(const TTLSTestClient&) = delete;
  TTLSTestClient& operator=(const TTLSTestClient&) = delete;

  bool Connected() const { return FConnected; }
  void Send(const std::string& Bytes) {
    SSL_write(FSSL, Bytes.data(), static_cast<int>(Bytes.size()));
  }
  // Reads until Until occurs in what arrived, the peer closed or the wait ran out.
  std::string RecvUntil(const std::string& Until) {
    std::string text;
    char chunk[4096];
    while (text.find(Until) == std::string::npos) {
      const int n = SSL_read(FSSL, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }
  // Whether the peer closed (rather than the wait running out).
  bool WaitClosed() {
    char chunk[4096];
    for (;;) {
      const int n = SSL_read(FSSL, chunk, sizeof chunk);
      if (n > 0) continue;
      const int error = SSL_get_error(FSSL, n);
      return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno != EAGAIN);
    }
  }

 private:
  int FFd = -1;
  SSL_CTX* FContext = nullptr;
  SSL* FSSL = nullptr;
  bool FConnected = false;
};

// ---------------------------------------------------------------- broadcast

TEST_F(ServerTest, BroadcastWithoutProtocolSkipsClientsThatChoseOne) {
  Server->RegisterProtocol("chat");
  Start();
  auto plain = Upgrade();
  auto chat = Upgrade(nullptr, "chat");
  EXPECT_EQ(chat->ResponseHeader("Sec-WebSocket-Protocol"), "chat");
  Server->Broadcast("to plain");
  Server->Broadcast("to chat", "", "CHAT");
  EXPECT_EQ(NextMessage(*plain), "to plain");
  // The chat client's first message is the one meant for it.
  EXPECT_EQ(NextMessage(*chat), "to chat");
}

TEST_F(ServerTest, BroadcastExcludeAndIncludeCompareGuidsIgnoringCase) {
  Start();
  std::string a, b, c;
  auto clientA = Upgrade(&a);
  auto clientB = Upgrade(&b);
  auto clientC = Upgrade(&c);
  Server->Broadcast("not a or b", "", "", LowerCaseAscii(a) + "," + b);
  Server->Broadcast("only b", "", "", "", LowerCaseAscii(b));
  Server->Broadcast("all");
  EXPECT_EQ(NextMessage(*clientA), "all");
  EXPECT_EQ(NextMessage(*clientB), "only b");
  EXPECT_EQ(NextMessage(*clientB), "all");
  EXPECT_EQ(NextMessage(*clientC), "not a or b");
  EXPECT_EQ(NextMessage(*clientC), "all");
}

TEST_F(ServerTest, BroadcastToChannelReachesItsSubscribersOnly) {
  // Clients whose request path is /news join the channel news.
  Server->OnConnect = [this](TkstTCPConnection_Base* C) {
    auto* connection = static_cast<TkstWSConnectionServer*>(C);
    if (connection->GetURL() == "/news") connection->DoSubscribe("news");
    Events.Add("connect:" + C->Guid());
  };
  Start();
  auto other = Upgrade();
  auto reader = std::make_unique<TkstTestWSClient>();
  ASSERT_TRUE(reader->Connect("127.0.0.1", Port()));
  ASSERT_EQ(reader->Handshake("/news"), 101);
  ASSERT_TRUE(Events.WaitPrefix("connect:", 2));
  for (const bool channels : {true, false}) {
    // The registry scan must find the same subscribers as the channel index.
    Server->Optimizations.Channels.Enabled = channels;
    Server->Broadcast("news item", "news");
    Server->Broadcast("for everyone");
    EXPECT_EQ(NextMessage(*reader), "news item");
    EXPECT_EQ(NextMessage(*reader), "for everyone");
    EXPECT_EQ(NextMessage(*other), "for everyone");
  }
}

TEST_F(ServerTest, BinaryBroadcastAndWriteDataByGuid) {
  Start();
  std::string guid;
  auto client = Upgrade(&guid);
  TkstMemoryStream data;
  data.Write(std::string("\x00\x01\x02", 3));
  Server->Broadcast(data);
  TkstTestWSFrame frame;
  ASSERT_TRUE(client->ReadMessage(frame));
  EXPECT_EQ(frame.Opcode, kWSOpBinary);
  EXPECT_EQ(frame.Payload, std::string("\x00\x01\x02", 3));

  EXPECT_TRUE(Server->WriteData(guid, "just you"));
  EXPECT_TRUE(Server->WriteData(guid, data));
  ASSERT_TRUE(client->ReadMessage(frame));
  EXPECT_EQ(frame.Payload, "just you");
  ASSERT_TRUE(client->ReadMessage(frame));
  EXPECT_EQ(frame.Opcode, kWSOpBinary);

  const size_t events = Events.Events().size();
  EXPECT_FALSE(Server->WriteData("0123456789ABCDEF0123456789ABCDEF", "nobody"));
  EXPECT_FALSE(Server->WriteData("0123456789ABCDEF0123456789ABCDEF", data));
  EXPECT_EQ(Events.Events().size(), events);
}

// ---------------------------------------------------------------- registry

TEST_F(ServerTest, RegistryHoldsLiveConnectionsAndFreesClosedOnesLater) {
  Start();
  std::string guid;
  auto client = Upgrade(&guid);
  EXPECT_EQ(Server->Count(), 1u);
  auto found = Server->GetConnectionByGuid(guid);
  ASSERT_TRUE(found);
  EXPECT_EQ(Server->GetConnectionByIndex(0), found);
  EXPECT_FALSE(Server->GetConnectionByIndex(1));
  found.reset();

  client->SendClose(1000);
  EXPECT_TRUE(Events.WaitPrefix("disconnect:" + guid + ":1000"));
  EXPECT_FALSE(Server->GetConnectionByGuid(guid));
  // Kept on the deferred-free list (after the handler has returned) until
  // the timer ticks or the server stops.
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  while (Server->ConnectionsFreeCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(Server->ConnectionsFreeCount(), 1u);
  Server->SetActive(false);
  EXPECT_EQ(Server->ConnectionsFreeCount(), 0u);
}

// An upgraded connection keeps its request lines only; the parsed request
// (the path a load-balancer node checks) is made again from them.
TEST_F(ServerTest, TheParsedRequestStaysReachableAfterTheHandshake) {
  std::string inConnect;
  Server->OnConnect = [&](TkstTCPConnection_Base* C) {
    const auto* handshake = dynamic_cast<TkstWSConnectionServer&>(*C).Handshake();
    inConnect = handshake ? handshake->Get() : "none";
    Events.Add("connect:" + C->Guid());
  };
  Start();
  std::string guid;
  auto client = std::make_unique<TkstTestWSClient>();
  ASSERT_TRUE(client->Connect("127.0.0.1", Port()));
  ASSERT_EQ(client->Handshake("/lb/path?x=1"), 101);
  ASSERT_TRUE(Events.WaitPrefix("connect:"));
  EXPECT_EQ(inConnect, "/lb/path?x=1");
  auto connection = Server->GetConnectionByIndex(0);
  ASSERT_TRUE(connection);
  const TkstWSHandShakeServer* later = connection->Handshake();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->Get(), "/lb/path?x=1");
  EXPECT_EQ(connection->Handshake(), later) << "made once";
  EXPECT_FALSE(connection->HeadersRequest().empty());
}

TEST_F(ServerTest, PingReachesEveryClientUnlessTheApplicationAnswers) {
  std::atomic<bool> handle{false};
  Server->OnBeforeHeartBeat = [&](TkstWSServer_Base*, TkstWSConnectionServer*, bool& Handled) {
    Handled = handle.load();
  };
  Start();
  auto client = Upgrade();
  handle = true;
  Server->Ping("handled");
  handle = false;
  Server->Ping();
  TkstTestWSFrame frame;
  ASSERT_TRUE(client->ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, kWSOpPing);
  // yyyymmddhhnnsszzz
  EXPECT_EQ(frame.Payload.size(), 17u);
  EXPECT_TRUE(std::all_of(frame.Payload.begin(), frame.Payload.end(),
                          [](char C) { return C >= '0' && C <= '9'; }));
}

// ---------------------------------------------------------------- accepting

TEST_F(ServerTest, RefusedTCPConnectIsClosedAndReported) {
  Server->OnTCPConnect = [](TkstWSConnectionServer*, bool& Accept) { Accept = false; };
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(Events.First("error:"), "error:Connection rejected by server.");
  EXPECT_EQ(Events.CountPrefix("connect:"), 0u);
}

// Whether a TLS client on Port completes an upgrade and then receives a
// broadcast (sent after its connect event, the Count-th).
bool TLSUpgradeWorks(TkstWSHTTPServer& Server, TServerEvents& Events, uint16_t Port, size_t Count) {
  TTLSTestClient client(Port);
  if (!client.Connected()) return false;
  client.Send(TkstTestWSClient::UpgradeRequest("/") + "\r\n");
  if (client.RecvUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0) != 0) return false;
  if (!Events.WaitPrefix("connect:", Count)) return false;
  Server.Broadcast("secret");
  return client.RecvUntil("secret") == "\x81\x06secret";
}

// The same for a plain client.
bool PlainUpgradeWorks(TkstWSHTTPServer& Server, TServerEvents& Events, uint16_t Port,
                       size_t Count) {
  TkstTestWSClient client;
  if (!client.Connect("127.0.0.1", Port) || client.Handshake("/") != 101) return false;
  if (!Events.WaitPrefix("connect:", Count)) return false;
  Server.Broadcast("plain");
  return NextMessage(client) == "plain";
}

TEST_F(ServerTest, TLSOnlyOnTheNamedPortLeavesOtherBindingsPlain) {
  const TkstTestCerts certs;
  Server->Bindings().Add("127.0.0.1", 0);
  // A first start gives both bindings their ports, which they keep.
  Start();
  const uint16_t plainPort = Server->Bindings()[0].Port();
  const uint16_t tlsPort = Server->Bindings()[1].Port();
  ASSERT_NE(tlsPort, 0);
  Server->SetActive(false);

  Server->SSLOptions().CertFile = certs.ServerCertFile();
  Server->SSLOptions().KeyFile = certs.ServerKeyFile();
  Server->SSLOptions().Port = tlsPort;
  Server->SetSSL(true);
  EXPECT_TRUE(Server->SSL());
  Start();
  ASSERT_EQ(Server->Bindings()[1].Port(), tlsPort);
  EXPECT_TRUE(TLSUpgradeWorks(*Server, Events, tlsPort, 1));
  EXPECT_TRUE(PlainUpgradeWorks(*Server, Events, plainPort, 2));
  // Plain bytes on the TLS port are no request.
  TkstTestWSClient plainOnTLS;
  ASSERT_TRUE(plainOnTLS.Connect("127.0.0.1", tlsPort));
  plainOnTLS.SendRaw(TkstTestWSClient::UpgradeRequest("/") + "\r\n");
  EXPECT_NE(plainOnTLS.ReadResponseHead(), 101);
  EXPECT_TRUE(plainOnTLS.WaitClosed());
  EXPECT_EQ(Events.CountPrefix("connect:"), 2u);

  // No binding listens on the named port: every binding stays plain.
  Server->SetActive(false);
  Server->SSLOptions().Port = 1;
  Start();
  EXPECT_TRUE(PlainUpgradeWorks(*Server, Events, plainPort, 3));
  EXPECT_TRUE(PlainUpgradeWorks(*Server, Events, tlsPort, 4));
}

// Each switch takes effect at the next start: TLS on every binding, then
// plain sockets again, twice over, with a client checking each state.
TEST_F(ServerTest, SSLSwitchedOnAndOffTwiceServesWhatEachSwitchSays) {
  const TkstTestCerts certs;
  Server->SSLOptions().CertFile = certs.ServerCertFile();
  Server->SSLOptions().KeyFile = certs.ServerKeyFile();
  size_t clients = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Server->SetSSL(true);
    EXPECT_TRUE(Server->SSL());
    Start();
    EXPECT_TRUE(TLSUpgradeWorks(*Server, Events, Port(), ++clients));
    Server->SetActive(false);

    Server->SetSSL(false);
    EXPECT_FALSE(Server->SSL());
    EXPECT_FALSE(Server->SSLHandler());
    Start();
    EXPECT_TRUE(PlainUpgradeWorks(*Server, Events, Port(), ++clients));
    Server->SetActive(false);
  }
}

class ServerTLSTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Server->SSLOptions().CertFile = FCerts.ServerCertFile();
    Server->SSLOptions().KeyFile = FCerts.ServerKeyFile();
    Server->SetSSL(true);
    Start();
  }

 private:
  const TkstTestCerts FCerts;
};

TEST_F(ServerTLSTest, UpgradeOverTLS) {
  TTLSTestClient client(Port());
  ASSERT_TRUE(client.Connected());
  client.Send(TkstTestWSClient::UpgradeRequest("/") + "\r\n");
  EXPECT_EQ(client.RecvUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(Events.WaitPrefix("connect:"));
  Server->Broadcast("secret");
  EXPECT_EQ(client.RecvUntil("secret"), "\x81\x06secret");
}

TEST_F(ServerTLSTest, SingleByteThatNeverGrowsIntoARequestFails) {
  TTLSTestClient client(Port());
  ASSERT_TRUE(client.Connected());
  client.Send("G");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(Events.First("error:"), "error:Error starting SSL connection.");
}

TEST_F(ServerTest, SwitchingTLSWhileActiveIsRefusedAndChangesNothing) {
  Start();
  EXPECT_ANY_THROW(Server->SetSSL(true));
  EXPECT_FALSE(Server->SSL());
  EXPECT_FALSE(Server->SSLHandler());
  auto client = Upgrade();
}

// ---------------------------------------------------------------- life

TEST_F(ServerTest, ActiveTwiceBindsOnceAndStartsOnce) {
  Start();
  const uint16_t port = Port();
  Server->SetActive(true);
  EXPECT_EQ(Server->Bindings().Count(), 1u);
  EXPECT_EQ(Server->Bindings()[0].Port(), port);
  EXPECT_EQ(Events.CountPrefix("startup"), 1u);
  EXPECT_FALSE(Server->WatchDogMonitorSecret().empty());
  auto client = Upgrade();
  Server->SetActive(false);
  Server->SetActive(false);
  EXPECT_EQ(Events.CountPrefix("shutdown"), 1u);
  EXPECT_TRUE(Server->WatchDogMonitorSecret().empty());
}

TEST_F(ServerTest, StopDropsEveryClientThenShutsDownOnce) {
  Start();
  std::string a, b;
  auto clientA = Upgrade(&a);
  auto clientB = Upgrade(&b);
  Server->SetActive(false);
  EXPECT_FALSE(Server->Active());
  const auto events = Events.Events();
  ASSERT_GE(events.size(), 3u);
  const std::vector<std::string> last(events.end() - 3, events.end());
  EXPECT_EQ(last[0].rfind("disconnect:", 0), 0u);
  EXPECT_EQ(last[1].rfind("disconnect:", 0), 0u);
  EXPECT_EQ(last[2], "shutdown");
  EXPECT_EQ(Events.CountPrefix("disconnect:" + a), 1u);
  EXPECT_EQ(Events.CountPrefix("disconnect:" + b), 1u);
  EXPECT_TRUE(clientA->WaitClosed());
  EXPECT_TRUE(clientB->WaitClosed());
}

TEST_F(ServerTest, StopFromInsideAMessageHandlerFinishes) {
  Server->OnMessage = [this](TkstTCPConnection_Base*, const std::string& Text) {
    Events.Add("message:" + Text);
    Server->SetActive(false);
  };
  Start();
  auto client = Upgrade();
  client->SendText("stop");
  EXPECT_TRUE(Events.WaitPrefix("shutdown"));
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_FALSE(Server->Active());
  EXPECT_EQ(Events.CountPrefix("disconnect:"), 1u);
  // It starts again afterwards.
  Start();
  Upgrade();
}

TEST_F(ServerTest, StopFromInsideTheStartupHandlerFinishes) {
  bool once = true;
  Server->OnStartup = [&](TkstWSServer_Base* Sender) {
    Events.Add("startup");
    if (std::exchange(once, false)) Sender->SetActive(false);
  };
  Server->SetActive(true);
  EXPECT_FALSE(Server->Active());
  EXPECT_EQ(Events.Events(), (std::vector<std::string>{"startup", "shutdown"}));
}

TEST_F(ServerTest, StartStopAndRestartOnServerThreads) {
  Server->Start();
  ASSERT_TRUE(Events.WaitPrefix("startup"));
  ASSERT_TRUE(WaitUntilActive(true));
  Server->ReStart();
  ASSERT_TRUE(Events.WaitPrefix("startup", 2));
  EXPECT_EQ(Events.CountPrefix("shutdown"), 1u);
  Server->Stop();
  ASSERT_TRUE(Events.WaitPrefix("shutdown", 2));
  EXPECT_FALSE(Server->Active());
}

TEST_F(ServerTest, DestroyingAnActiveServerStopsIt) {
  Start();
  auto client = Upgrade();
  // A request still queued on a server thread is dropped, not run.
  Server->Stop();
  Server.reset();
  EXPECT_TRUE(client->WaitClosed());
}

// ---------------------------------------------------------------- threads

class ServerChurnTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

// Broadcasts, pings and registry reads from one thread while clients connect,
// upgrade, read and leave (with or without a close frame) on three others;
// with compression on, every write also deflates under the connection's lock.
TEST_P(ServerChurnTest, BroadcastWhileClientsComeAndGo) {
  const bool deflate = GetParam();
  Server->Extensions().PerMessage_Deflate().SetEnabled(deflate);
  Start();
  std::atomic<bool> done{false};
  std::thread broadcaster([&] {
    TkstMemoryStream data;
    data.Write("bytes");
    while (!done) {
      Server->Broadcast("tick");
      Server->Broadcast(data);
      Server->Ping("p");
      Server->Count();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        TkstTestWSClient client;
        if (!client.Connect("127.0.0.1", Port())) continue;
        if (client.Handshake("/", "", deflate ? "permessage-deflate" : "") != 101) continue;
        TkstTestWSFrame frame;
        client.ReadMessage(frame);
        if (i % 2) client.SendClose(1000);
        client.Close();
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  broadcaster.join();
  Server->SetActive(false);
  EXPECT_EQ(Events.CountPrefix("connect:"), Events.CountPrefix("disconnect:"));
  EXPECT_EQ(Events.CountPrefix("shutdown"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Compression, ServerChurnTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "Deflate" : "Plain";
                         });

TEST_F(ServerTest, ClientThatDoesNotReadHoldsUpOnlyTheWritingThread) {
  Start();
  auto stalled = Upgrade();
  std::atomic<bool> writing{true};
  // Enough to fill every socket buffer between the two ends.
  const std::string big(1 << 20, 'x');
  std::thread writer([&] {
    for (int i = 0; i < 64; ++i) Server->Broadcast(big);
    writing = false;
  });
  // Meanwhile new clients are accepted and served.
  std::string guid;
  auto fresh = Upgrade(&guid);
  ASSERT_TRUE(Server->GetConnectionByGuid(guid));
  EXPECT_EQ(Server->Count(), 2u);
  EXPECT_TRUE(writing);  // 64 MiB cannot all be on the way yet
  // Dropping the clients (neither reads) frees the writer.
  stalled->Reset();
  fresh->Reset();
  writer.join();
  EXPECT_FALSE(writing);
}

TEST_F(ServerTest, SendTimeOutEndsAWriteToAClientThatDoesNotRead) {
  Server->Options.WriteTimeOut = 200;
  Start();
  std::string guid;
  auto stalled = Upgrade(&guid);
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 64 && Server->GetConnectionByGuid(guid); ++i) Server->Broadcast(big);
  // No broadcast waited for the client; its own thread reported it once,
  // as a slow consumer or a send time-out, and dropped it.
  EXPECT_TRUE(Events.WaitPrefix("disconnect:" + guid));
  EXPECT_EQ(Events.CountPrefix("error:"), 1u);
  EXPECT_EQ(Events.CountPrefix("exception:"), 0u);
}

// A port that does not exist is refused where it is set, and the value
// before it stays: wrapped round, 70000 would listen on 4464.
TEST(ServerPort, OutOfRangeIsRefusedByTheSetterAndTheBindings) {
  TkstWebSocketHTTPServer server;
  server.SetPort(65535);
  for (const long long bad : {65536LL, 70000LL, -1LL, -5LL}) {
    SCOPED_TRACE(bad);
    try {
      server.SetPort(bad);
      ADD_FAILURE() << "no exception";
    } catch (const TkstConvertError& E) {
      EXPECT_EQ(std::string(E.what()), "'" + std::to_string(bad) + "' is not a valid port number");
    }
    EXPECT_EQ(server.Port(), 65535);
    EXPECT_THROW(server.Bindings().Add("127.0.0.1", bad), TkstConvertError);
    EXPECT_EQ(server.Bindings().Count(), 0u);
  }
  server.SetPort(0);
  EXPECT_EQ(server.Port(), 0);
}

}  // namespace
}  // namespace kst::test
