// Servers linked to a balancer over loopback: a recording balancer for the
// byte-exact report and relays, and the balancer node with two servers.
#include "balancing/kstWebSocket_LoadBalancer_Server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "balancing/kstWebSocket_LoadBalancer_Node.h"
#include "server/kstWebSocket_ServerTestFixture.h"

namespace kst {
namespace {

using test::TServerEvents;

// Polls Ready (bounded, generous); true once it held.
bool WaitFor(const std::function<bool()>& Ready) {
  for (int i = 0; i < 2000; ++i) {
    if (Ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A WebSocket client that records "text:<t>" and "bin:<bytes>".
struct TClient {
  TServerEvents Got;
  TkstWSClient Client;
  explicit TClient(uint16_t Port) {
    Client.OnMessage = [this](TkstTCPConnection_Base*, const std::string& T) {
      Got.Add("text:" + T);
    };
    Client.OnBinary = [this](TkstTCPConnection_Base*, TkstMemoryStream& D) {
      Got.Add("bin:" + D.AsString());
    };
    Client.SetURL("ws://127.0.0.1:" + std::to_string(Port) + "/");
  }
  size_t Count(const std::string& Event) {
    size_t n = 0;
    for (const auto& e : Got.Events()) n += e == Event;
    return n;
  }
};

// A server on 127.0.0.1:0 that joins the balancer at BalancerPort.
struct TLinkedServer {
  // Declared before the server: its events may come until it is gone.
  TServerEvents Events;
  TkstWebSocketHTTPServer Server;
  std::vector<std::unique_ptr<TClient>> Clients;
  std::vector<std::string> Guids;  // of Clients, as the server names them

  TLinkedServer(uint16_t BalancerPort, const std::string& Guid) {
    Server.Bindings().Add("127.0.0.1", 0);
    Server.LoadBalancer.Enabled = true;
    Server.LoadBalancer.Host = "127.0.0.1";
    Server.LoadBalancer.Port = BalancerPort;
    Server.LoadBalancer.AutoRestart = 1;
    Server.LoadBalancer.Guid = Guid;
    Server.OnConnect = [this](TkstTCPConnection_Base* C) { Events.Add("connect:" + C->Guid()); };
    Server.OnDisconnect = [this](TkstTCPConnection_Base* C, int) {
      Events.Add("disconnect:" + C->Guid());
    };
    Server.OnLoadBalancerConnect = [this](TkstWSServer_Base*) { Events.Add("lb-connect"); };
    Server.OnLoadBalancerDisconnect = [this](TkstWSServer_Base*) { Events.Add("lb-disconnect"); };
    AttachLoadBalancer(Server);
  }
  ~TLinkedServer() {
    for (auto& c : Clients) c->Client.Disconnect();
  }
  uint16_t Port() { return Server.Bindings()[0].Port(); }
  TClient& AddClient() {
    const size_t before = Events.CountPrefix("connect:");
    Clients.push_back(std::make_unique<TClient>(Port()));
    EXPECT_TRUE(Clients.back()->Client.Connect());
    EXPECT_TRUE(Events.WaitPrefix("connect:", before + 1));
    size_t seen = 0;
    for (const auto& e : Events.Events())
      if (e.rfind("connect:", 0) == 0 && ++seen == before + 1) Guids.push_back(e.substr(8));
    return *Clients.back();
  }
};

// Records every message a linked server sends, in order; relays nothing
// unless told.
struct TRecordingBalancer {
  TServerEvents Got;
  std::string Link;  // the link connection's GUID
  TkstWebSocketHTTPServer Server;
  TRecordingBalancer() {
    Server.OnConnect = [this](TkstTCPConnection_Base* C) { Link = C->Guid(); };
    Server.OnMessage = [this](TkstTCPConnection_Base*, const std::string& T) { Got.Add(T); };
    Server.OnBinary = [this](TkstTCPConnection_Base*, TkstMemoryStream& D) {
      Got.Add("bin:" + D.AsString());
    };
  }
  std::vector<std::string> After(size_t From) {
    const auto all = Got.Events();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(From, all.size())),
                                    all.end());
  }
};

uint16_t FreePort() {
  TkstWebSocketHTTPServer probe;
  probe.Bindings().Add("127.0.0.1", 0);
  probe.SetActive(true);
  const uint16_t port = probe.Bindings()[0].Port();
  probe.SetActive(false);
  return port;
}

TEST(LoadBalancerLink, ConnectReportRelaysAndClientReportsByteExact) {
  const uint16_t lbPort = FreePort();
  TLinkedServer a(lbPort, "SERVER-A");
  a.Server.LoadBalancer.AutoRegisterBindings = true;
  a.Server.LoadBalancer.Bindings = {"ws://lb.example:8080", "WSS://sec.example:443", "no-port"};
  a.Server.SetActive(true);
  // Clients already connected before the balancer comes up are reported.
  TClient& c1 = a.AddClient();
  a.AddClient();

  TRecordingBalancer lb;
  lb.Server.Bindings().Add("127.0.0.1", lbPort);
  lb.Server.SetActive(true);
  ASSERT_TRUE(lb.Got.WaitPrefix("kst@lb@server@ready"));
  ASSERT_TRUE(WaitFor([&] { return a.Server.LoadBalancerLink()->Linked(); }));

  const std::string port = std::to_string(a.Port());
  auto client = [](bool Active, const std::string& Guid) {
    return std::string(R"({"method":"kst@lb@client@connection","active":)") +
           (Active ? "true" : "false") + R"(,"guid":")" + Guid +
           R"(","ip":"127.0.0.1","channel":"","protocol":""})";
  };
  const auto report = lb.After(0);
  ASSERT_EQ(report.size(), 7u);
  EXPECT_EQ(report[0], R"({"method":"kst@lb@server@data","guid":"SERVER-A"})");
  EXPECT_EQ(report[1], R"({"method":"kst@lb@server@binding","host":"127.0.0.1","port":)" + port +
                           R"(,"ssl":false})");
  EXPECT_EQ(report[2],
            R"({"method":"kst@lb@server@binding","host":"lb.example","port":8080,"ssl":false})");
  EXPECT_EQ(report[3],
            R"({"method":"kst@lb@server@binding","host":"sec.example","port":443,"ssl":true})");
  // Registry order is not fixed: both clients, once each.
  EXPECT_TRUE((report[4] == client(true, a.Guids[0]) && report[5] == client(true, a.Guids[1])) ||
              (report[4] == client(true, a.Guids[1]) && report[5] == client(true, a.Guids[0])))
      << report[4] << "\n"
      << report[5];
  EXPECT_EQ(report[6], "kst@lb@server@ready");

  // A broadcast goes to the balancer only; a marker written afterwards
  // reaches c1 first, so nothing of the broadcast went to it directly.
  size_t mark = lb.Got.Events().size();
  a.Server.Broadcast("relay-me", "", "", "", a.Guids[1]);
  ASSERT_TRUE(lb.Got.WaitPrefix("0", 1));
  const std::string header =
      R"({"guid":"","channel":"","protocol":"","include":")" + a.Guids[1] + R"(","exclude":""})";
  EXPECT_EQ(lb.After(mark),
            std::vector<std::string>{"0" + std::to_string(header.size()) + header + "relay-me"});
  ASSERT_TRUE(a.Server.LocalWriteData(a.Guids[0], "marker"));
  ASSERT_TRUE(c1.Got.WaitPrefix("text:marker"));
  EXPECT_EQ(c1.Got.Events(), std::vector<std::string>{"text:marker"});
  // Relayed back, it is broadcast here with its filters (only the included).
  ASSERT_TRUE(lb.Server.LocalWriteData(lb.Link, lb.After(mark)[0]));
  ASSERT_TRUE(a.Clients[1]->Got.WaitPrefix("text:relay-me"));

  // A write to a GUID not held here goes to the balancer and succeeds.
  mark = lb.Got.Events().size();
  EXPECT_TRUE(a.Server.WriteData("FFFF0000", "for-elsewhere"));
  ASSERT_TRUE(lb.Got.WaitPrefix("072", 1));
  EXPECT_EQ(lb.After(mark)[0],
            R"(072{"guid":"FFFF0000","channel":"","protocol":"","include":"","exclude":""})"
            "for-elsewhere");
  // A relayed write to a local GUID reaches that client.
  ASSERT_TRUE(lb.Server.LocalWriteData(
      lb.Link, TkstWSLoadBalancerMessage{a.Guids[0], "", "", "", "", "relayed-write"}.Write()));
  ASSERT_TRUE(c1.Got.WaitPrefix("text:relayed-write"));

  // Binary: broadcast with an empty header, write with the GUID.
  mark = lb.Got.Events().size();
  TkstMemoryStream data;
  data.Write(std::string("\x01\x00\xff", 3));
  a.Server.Broadcast(data);
  ASSERT_TRUE(lb.Got.WaitPrefix("bin:"));
  EXPECT_EQ(lb.After(mark)[0], "bin:" + std::string("0000000000\x01\x00\xff", 13));
  ASSERT_TRUE(lb.Server.LocalWriteData(
      lb.Link, TkstMemoryStream(TkstWSLoadBalancerBinary{a.Guids[0], {9, 8}}.Write())));
  ASSERT_TRUE(c1.Got.WaitPrefix("bin:"));
  EXPECT_EQ(c1.Got.First("bin:"), "bin:" + std::string("\x09\x08"));

  // A client that leaves is reported inactive.
  mark = lb.Got.Events().size();
  a.Clients[1]->Client.Disconnect();
  ASSERT_TRUE(lb.Got.WaitPrefix(R"({"method":"kst@lb@client@connection","active":false)"));
  EXPECT_EQ(lb.After(mark)[0], client(false, a.Guids[1]));

  a.Server.SetActive(false);
  lb.Server.SetActive(false);
}

class LoadBalancerNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Node.Server().Bindings().Add("127.0.0.1", 0);
    Node.Server().SetActive(true);
    NodePort = Node.Server().Bindings()[0].Port();
    A = std::make_unique<TLinkedServer>(NodePort, "A");
    B = std::make_unique<TLinkedServer>(NodePort, "B");
    A->Server.SetActive(true);
    B->Server.SetActive(true);
    A->AddClient();
    A->AddClient();
    B->AddClient();
    ASSERT_TRUE(WaitUntilNodeKnows(2, 1));
  }
  void TearDown() override {
    A.reset();
    B.reset();
  }
  // Both servers linked and ready, with ClientsA and ClientsB clients.
  bool WaitUntilNodeKnows(size_t ClientsA, size_t ClientsB) {
    return WaitFor([&] {
      size_t found = 0;
      for (const auto& s : Node.Servers())
        if (s.Ready && ((s.Guid == "A" && s.Clients.size() == ClientsA) ||
                        (s.Guid == "B" && s.Clients.size() == ClientsB)))
          ++found;
      return found == 2 && A->Server.LoadBalancerLink()->Linked() &&
             B->Server.LoadBalancerLink()->Linked();
    });
  }
  std::vector<TClient*> All() {
    return {A->Clients[0].get(), A->Clients[1].get(), B->Clients[0].get()};
  }

  TkstWSLoadBalancerNode Node;
  uint16_t NodePort = 0;
  std::unique_ptr<TLinkedServer> A;
  std::unique_ptr<TLinkedServer> B;
};

TEST_F(LoadBalancerNode, BroadcastWriteAndClientReportsAcrossServers) {
  // The node knows each server's clients by GUID.
  for (const auto& s : Node.Servers()) {
    const auto& guids = s.Guid == "A" ? A->Guids : B->Guids;
    for (const auto& guid : guids) EXPECT_EQ(s.Clients.count(guid), 1u) << s.Guid;
  }

  A->Server.Broadcast("to-all");
  for (TClient* c : All()) ASSERT_TRUE(c->Got.WaitPrefix("text:to-all"));
  // A write on A to a client of B.
  EXPECT_TRUE(A->Server.WriteData(B->Guids[0], "to-b1"));
  ASSERT_TRUE(B->Clients[0]->Got.WaitPrefix("text:to-b1"));
  // A marker broadcast afterwards: each client saw the first one once.
  B->Server.Broadcast("marker");
  for (TClient* c : All()) {
    ASSERT_TRUE(c->Got.WaitPrefix("text:marker"));
    EXPECT_EQ(c->Count("text:to-all"), 1u);
  }
  EXPECT_EQ(A->Clients[0]->Count("text:to-b1"), 0u);

  // Binary broadcast from B.
  TkstMemoryStream data;
  data.Write(std::string("\x00\x01\x02", 3));
  B->Server.Broadcast(data);
  for (TClient* c : All()) ASSERT_TRUE(c->Got.WaitPrefix("bin:"));
  EXPECT_EQ(A->Clients[0]->Got.First("bin:"), "bin:" + std::string("\x00\x01\x02", 3));

  // A client joining and leaving B is reported to the node.
  B->AddClient();
  ASSERT_TRUE(WaitUntilNodeKnows(2, 2));
  B->Clients[1]->Client.Disconnect();
  ASSERT_TRUE(WaitUntilNodeKnows(2, 1));
}

TEST_F(LoadBalancerNode, BalancerDownServersServeLocallyAndTheLinkComesBack) {
  Node.Server().SetActive(false);
  ASSERT_TRUE(A->Events.WaitPrefix("lb-disconnect"));
  ASSERT_TRUE(B->Events.WaitPrefix("lb-disconnect"));
  EXPECT_TRUE(Node.Servers().empty());

  // Meanwhile each server serves its own clients.
  A->Server.Broadcast("while-down");
  ASSERT_TRUE(A->Clients[0]->Got.WaitPrefix("text:while-down"));
  ASSERT_TRUE(A->Clients[1]->Got.WaitPrefix("text:while-down"));
  EXPECT_FALSE(A->Server.WriteData(B->Guids[0], "lost"));

  // Back on the same port: the links return and report again.
  Node.Server().Bindings().Clear();
  Node.Server().Bindings().Add("127.0.0.1", NodePort);
  Node.Server().SetActive(true);
  ASSERT_TRUE(A->Events.WaitPrefix("lb-connect", 2));
  ASSERT_TRUE(B->Events.WaitPrefix("lb-connect", 2));
  ASSERT_TRUE(WaitUntilNodeKnows(2, 1));
  A->Server.Broadcast("after");
  for (TClient* c : All()) ASSERT_TRUE(c->Got.WaitPrefix("text:after"));
  EXPECT_EQ(B->Clients[0]->Count("text:while-down"), 0u);
}

TEST_F(LoadBalancerNode, OtherPathsAreNotLinks) {
  TClient stranger(NodePort);
  // Closed at once: whether the client still saw the handshake through
  // depends on timing; either way the connection ends.
  stranger.Client.Connect();
  EXPECT_TRUE(stranger.Client.WaitForEnd(20000));
  EXPECT_EQ(Node.Servers().size(), 2u);
}

}  // namespace
}  // namespace kst
