#include "transport/kstTCP_Server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "kstTCP_TestSupport.h"
#include "transport/kstTCP_Exceptions.h"

namespace kst {
namespace {

using test::TEventLog;
using test::TSocket;

// Descriptors this process holds now.
size_t OpenDescriptors() {
  // Counts the entries of /proc/self/fd. The result is only compared with another count, so a
  // descriptor held by the iteration itself appears on both sides of the comparison.
  size_t Count = 0;
  for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++Count;
  return Count;
}

// Formats the calling thread's id as a string so that ids recorded on different threads can be
// stored in vectors, sets and maps and compared.
std::string ThreadName() {
  std::ostringstream text;
  text << std::this_thread::get_id();
  return text.str();
}

// A server on 127.0.0.1 port 0 that records its events.
class TCPServerTest : public ::testing::Test {
 protected:
  // Port 0 makes the kernel choose a free port at activation. Each handler logs a fixed name that
  // the tests wait for, and a test may replace any one of these handlers before it activates the
  // server.
  void SetUp() override {
    FServer.Bindings().Add("127.0.0.1", 0, ipV4);
    FServer.OnConnect = [this](TkstTCPContext&) { FLog.Add("connect"); };
    FServer.OnDisconnect = [this](TkstTCPContext&) { FLog.Add("disconnect"); };
    FServer.OnException = [this](TkstTCPContext&, const std::exception& E) {
      FLog.Add(std::string("exception:") + E.what());
    };
    FServer.OnStartup = [this](TkstTCPServer&) { FLog.Add("startup"); };
    FServer.OnShutdown = [this](TkstTCPServer&) { FLog.Add("shutdown"); };
  }
  // Stops the server so that no handler runs after the test body. Tests whose handlers reference
  // their own locals already stop earlier, because those locals are gone by the time TearDown
  // runs.
  void TearDown() override { FServer.SetActive(false); }
  // This is 0 until activation, when the kernel assigns the port. The first test checks that it is
  // nonzero once the server is active.
  uint16_t Port() { return FServer.Bindings()[0].Port(); }
  TSocket Connect() { return test::ConnectTo("127.0.0.1", Port()); }

  // FLog is declared before FServer, so FServer is destroyed first and any handler still writing
  // to FLog runs while FLog still exists.
  TEventLog FLog;
  TkstTCPServer FServer;
};

// Checks that OnConnect and OnDisconnect run once each, on the same thread, and never on the test
// thread. It also checks that the context's Data shared_ptr is released once the connection is
// gone.
TEST_F(TCPServerTest, ConnectAndCloseRunsConnectAndDisconnectOnceOnOneWorker) {
  std::mutex lock;
  std::vector<std::string> threads;
  // A weak_ptr observes Data without keeping it alive, so expired() shows whether the runtime
  // still holds its reference.
  std::weak_ptr<int> data;
  FServer.OnConnect = [&](TkstTCPContext& Context) {
    {
      std::lock_guard guard(lock);
      threads.push_back(ThreadName());
    }
    auto object = std::make_shared<int>(42);
    data = object;
    Context.SetData(object);
    FLog.Add("connect");
  };
  FServer.OnDisconnect = [&](TkstTCPContext& Context) {
    EXPECT_EQ(*Context.DataAs<int>(), 42);
    {
      std::lock_guard guard(lock);
      threads.push_back(ThreadName());
    }
    FLog.Add("disconnect");
  };
  FServer.SetActive(true);
  EXPECT_TRUE(FServer.Active());
  // Activation alone logs only startup. Nothing is connected yet.
  EXPECT_EQ(FLog.Events(), std::vector<std::string>{"startup"});
  ASSERT_NE(Port(), 0);
  {
    TSocket client = Connect();
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(FLog.WaitFor("connect"));
  }
  // The client socket closes when its scope ends, which is what triggers the disconnect.
  ASSERT_TRUE(FLog.WaitFor("disconnect"));
  // The context may leave the list after OnDisconnect returns, so the test waits for an empty list
  // before it checks whether Data expired.
  ASSERT_TRUE(test::WaitUntil([&] { return FServer.Contexts().Count() == 0; }));
  EXPECT_TRUE(test::WaitUntil([&] { return data.expired(); }))
      << "the runtime drops its reference to Data";
  FServer.SetActive(false);
  EXPECT_EQ(FLog.Events(),
            (std::vector<std::string>{"startup", "connect", "disconnect", "shutdown"}));
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], ThreadName());
}

// With a limit of 1, the kernel still completes the second client's handshake from the backlog.
// The server then closes that socket without raising connect or disconnect for it.
TEST_F(TCPServerTest, MaxConnectionsClosesTheExtraClientWithoutEvents) {
  FServer.SetMaxConnections(1);
  FServer.SetActive(true);
  TSocket first = Connect();
  ASSERT_TRUE(FLog.WaitFor("connect"));
  TSocket second = Connect();
  ASSERT_TRUE(second.Valid()) << "accepted at TCP level";
  EXPECT_TRUE(second.WaitPeerClosed());
  first.Close();
  ASSERT_TRUE(FLog.WaitFor("disconnect"));
  FServer.SetActive(false);
  EXPECT_EQ(FLog.Count("connect"), 1u);
  EXPECT_EQ(FLog.Count("disconnect"), 1u);
}

// Six connections with kind++ % 3 give kinds 0,1,2,0,1,2, so two workers block in each of the
// three waits. SetActive(false) must wake all six, log six disconnects before shutdown, and leave
// the scheduler with no threads.
TEST_F(TCPServerTest, StopDisconnectsEveryClientBeforeShutdown) {
  // Workers blocked in every kind of wait, to be woken by the stop.
  std::atomic<int> kind{0};
  FServer.OnExecute = [&](TkstTCPContext& Context) {
    TkstTCPIOHandler& io = Context.Connection().IOHandler();
    TkstBytes out;
    switch (kind++ % 3) {
      case 0:
        io.CheckForDataOnSource(kTCPInfiniteTimeout);
        break;
      case 1:
        io.ReadBytes(out, 100);
        break;
      default:
        io.ReadLn();
    }
  };
  FServer.SetActive(true);
  std::vector<TSocket> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(Connect());
  ASSERT_TRUE(FLog.WaitFor("connect", 6));
  FServer.SetActive(false);
  EXPECT_FALSE(FServer.Active());
  const auto events = FLog.Events();
  ASSERT_EQ(events.back(), "shutdown");
  EXPECT_EQ(FLog.Count("disconnect"), 6u);
  EXPECT_EQ(FServer.Contexts().Count(), 0u);
  for (auto& client : clients) EXPECT_TRUE(client.WaitPeerClosed());
  EXPECT_EQ(FServer.Scheduler().ThreadCount(), 0u) << "every worker ended";
}

// FServer already holds a port. `other` binds a free port first and then the busy one. The second
// bind must throw EADDRINUSE, close the first binding again, leave `other` inactive, and skip
// OnStartup.
TEST_F(TCPServerTest, BindFailureLeavesTheServerInactiveAndRaises) {
  FServer.SetActive(true);
  bool started = false;
  TkstTCPServer other;
  other.Bindings().Add("127.0.0.1", 0, ipV4);  // free: bound, then closed again
  other.Bindings().Add("127.0.0.1", Port(), ipV4);
  other.OnStartup = [&](TkstTCPServer&) { started = true; };
  try {
    other.SetActive(true);
    FAIL() << "bound a port in use";
  } catch (const TkstTCPCouldNotBindSocket& E) {
    EXPECT_EQ(E.ErrorCode(), EADDRINUSE);
    EXPECT_STREQ(E.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(other.Active());
  EXPECT_FALSE(started);
  EXPECT_FALSE(other.Bindings()[0].HandleAllocated()) << "the first binding was closed again";
  // The first binding's port is free again.
  TkstTCPServer third;
  // Binding a third server to the first binding's port shows that the failed start released it.
  third.Bindings().Add("127.0.0.1", other.Bindings()[0].Port(), ipV4);
  EXPECT_NO_THROW(third.SetActive(true));
}

// Skips the test when binding ::1 throws. OnConnect passes the peer address and IP version out
// through a promise, so the test thread can wait on the result with a timeout.
TEST_F(TCPServerTest, IPv6LoopbackWorks) {
  std::promise<std::string> peer;
  TkstTCPServer server6;
  server6.Bindings().Add("::1", 0, ipV6);
  server6.OnConnect = [&](TkstTCPContext& Context) {
    peer.set_value(Context.Binding().PeerIP() + " " +
                   (Context.Binding().IPVersion() == ipV6 ? "v6" : "v4"));
  };
  try {
    server6.SetActive(true);
  } catch (const TkstTCPException& E) {
    GTEST_SKIP() << "no IPv6 loopback: " << E.what();
  }
  TSocket client = test::ConnectTo("::1", server6.Bindings()[0].Port());
  ASSERT_TRUE(client.Valid());
  auto result = peer.get_future();
  ASSERT_EQ(result.wait_for(test::kWait), std::future_status::ready);
  EXPECT_EQ(result.get(), "::1 v6");
}

// With no bindings, activation adds an IPv4 binding on DefaultPort and, where available, an IPv6
// binding. With DefaultPort 0 the kernel picks the IPv4 port, and the IPv6 binding must reuse that
// same port. The ::1 connect is only checked when it succeeds.
TEST(TCPServer, NoBindingsListenOnAllIPv4AndIPv6AddressesOfDefaultPort) {
  TEventLog log;
  TkstTCPServer server;
  server.OnConnect = [&](TkstTCPContext& Context) { log.Add(Context.Binding().PeerIP()); };
  server.SetDefaultPort(0);
  server.SetActive(true);
  ASSERT_GE(server.Bindings().Count(), 1u);
  const uint16_t port = server.Bindings()[0].Port();
  TSocket v4 = test::ConnectTo("127.0.0.1", port);
  ASSERT_TRUE(v4.Valid());
  EXPECT_TRUE(log.WaitFor("127.0.0.1"));
  if (server.Bindings().Count() == 2) {
    EXPECT_EQ(server.Bindings()[1].IPVersion(), ipV6);
    EXPECT_EQ(server.Bindings()[1].Port(), port) << "both on one port";
    TSocket v6 = test::ConnectTo("::1", port);
    if (v6.Valid()) {
      EXPECT_TRUE(log.WaitFor("::1"));
    }
  }
  server.SetActive(false);
  // Deactivation removes the automatically added bindings.
  EXPECT_EQ(server.Bindings().Count(), 0u) << "the automatic bindings follow DefaultPort next time";
}

// With PoolSize 2, activation starts two idle threads. Five connections are made one at a time,
// and across all five OnConnect must see at most two distinct thread ids.
TEST_F(TCPServerTest, PoolReusesIdleThreads) {
  auto pool = std::make_shared<TkstTCPSchedulerOfThreadPool>();
  pool->SetPoolSize(2);
  FServer.SetScheduler(pool);
  std::mutex lock;
  std::set<std::string> workers;
  FServer.OnConnect = [&](TkstTCPContext&) {
    std::lock_guard guard(lock);
    workers.insert(ThreadName());
  };
  FServer.SetActive(true);
  EXPECT_EQ(pool->ThreadCount(), 2u) << "PoolSize idle threads at start";
  EXPECT_EQ(pool->IdleCount(), 2u);
  // Each round waits for its own disconnect count (1 to 5), so the next client is only connected
  // after the previous connection has fully ended.
  for (size_t i = 1; i <= 5; ++i) {
    { TSocket client = Connect(); }
    ASSERT_TRUE(FLog.WaitFor("disconnect", i));
    // The worker is back in the pool once it is no longer active.
    ASSERT_TRUE(test::WaitUntil([&] { return pool->ActiveYarns() == 0; }));
  }
  FServer.SetActive(false);  // the handlers use this test's locals
  EXPECT_LE(workers.size(), 2u);
}

// With PoolSize 1, four simultaneous clients force at least four active yarns. When they close,
// the threads above the pool size end and exactly one idle thread stays.
TEST_F(TCPServerTest, PoolEndsThreadsAboveItsSize) {
  auto pool = std::make_shared<TkstTCPSchedulerOfThreadPool>();
  pool->SetPoolSize(1);
  FServer.SetScheduler(pool);
  FServer.SetActive(true);
  std::vector<TSocket> clients;
  // Clients are kept in the vector so that all four stay connected at the same time.
  for (int i = 0; i < 4; ++i) clients.push_back(Connect());
  ASSERT_TRUE(test::WaitUntil([&] { return pool->ActiveYarns() >= 4; }));
  clients.clear();
  ASSERT_TRUE(test::WaitUntil([&] { return pool->ThreadCount() == 1; }));
  EXPECT_EQ(pool->IdleCount(), 1u);
}

// With MaxThreads 1, the second client waits in the kernel backlog. The listener reports
// TkstTCPSchedulerMaxThreadsExceeded through OnListenException, and only after the first worker
// ends does the second connection's OnConnect run.
TEST_F(TCPServerTest, MaxThreadsKeepsClientsInTheBacklogUntilAWorkerEnds) {
  FServer.Scheduler().SetMaxThreads(1);
  TEventLog listen;
  FServer.OnListenException = [&](TkstTCPSocketHandle&, const std::exception& E) {
    // The dynamic_cast keeps other listen exceptions out of this log.
    if (dynamic_cast<const TkstTCPSchedulerMaxThreadsExceeded*>(&E)) listen.Add("max");
  };
  FServer.SetActive(true);
  TSocket first = Connect();
  ASSERT_TRUE(FLog.WaitFor("connect"));
  TSocket second = Connect();
  ASSERT_TRUE(second.Valid());
  // While the second client waits, only the first connection's connect has been logged.
  ASSERT_TRUE(listen.WaitFor("max"));
  EXPECT_EQ(FLog.Count("connect"), 1u);
  first.Close();
  ASSERT_TRUE(FLog.WaitFor("connect", 2)) << "accepted once the first worker ended";
  second.Close();
  ASSERT_TRUE(FLog.WaitFor("disconnect", 2));
  FServer.SetActive(false);  // the handlers use this test's locals
}

// A throw in one connection's handler logs the exception and then a disconnect for that connection
// alone. The other connection keeps echoing.
TEST_F(TCPServerTest, AnExceptionEndsOnlyItsConnection) {
  FServer.OnExecute = [](TkstTCPContext& Context) {
    std::string line = Context.Connection().IOHandler().ReadLn();
    if (line == "boom") throw TkstException("boom");
    Context.Connection().IOHandler().WriteLn("echo " + line);
  };
  FServer.SetActive(true);
  TSocket good = Connect();
  TSocket bad = Connect();
  ASSERT_TRUE(FLog.WaitFor("connect", 2));
  bad.Send("boom\r\n");
  ASSERT_TRUE(FLog.WaitFor("exception:boom"));
  ASSERT_TRUE(FLog.WaitFor("disconnect"));
  EXPECT_TRUE(bad.WaitPeerClosed());
  good.Send("hi\r\n");
  // The reply is 9 bytes: "echo " (5) + "hi" (2) + "\r\n" (2).
  EXPECT_EQ(good.Recv(9), "echo hi\r\n");
  const auto events = FLog.Events();
  // Searching for "disconnect" only in the range before "exception:boom" returns the end of that
  // range exactly when no disconnect came earlier.
  const auto exception = std::find(events.begin(), events.end(), "exception:boom");
  EXPECT_EQ(std::find(events.begin(), exception, "disconnect"), exception)
      << "OnException comes before OnDisconnect";
  FServer.SetActive(false);
}

// The client sends 3 bytes and closes, so a read of 10 bytes cannot complete. The peer close must
// reach OnException as a TkstTCPConnClosedGracefully.
TEST_F(TCPServerTest, APeerCloseInsideAReadReachesOnExceptionAsSilent) {
  std::promise<bool> silent;
  FServer.OnExecute = [](TkstTCPContext& Context) {
    TkstBytes out;
    Context.Connection().IOHandler().ReadBytes(out, 10);
  };
  FServer.OnException = [&](TkstTCPContext&, const std::exception& E) {
    silent.set_value(dynamic_cast<const TkstTCPConnClosedGracefully*>(&E) != nullptr);
  };
  FServer.SetActive(true);
  {
    TSocket client = Connect();
    client.Send("abc");
  }
  auto result = silent.get_future();
  ASSERT_EQ(result.wait_for(test::kWait), std::future_status::ready);
  EXPECT_TRUE(result.get());
  FServer.SetActive(false);  // the handlers use this test's locals
}

// The handler waits with no timeout. Each Wake must make that wait return without data and without
// ending the connection, so the handler returns and runs again. Three rounds give passes of at
// least 1, 2 and 3, and no disconnect is logged.
TEST_F(TCPServerTest, WakeReturnsAnIdleWorkerToItsHandler) {
  std::atomic<int> passes{0};
  FServer.OnExecute = [&](TkstTCPContext& Context) {
    Context.Connection().IOHandler().CheckForDataOnSource(kTCPInfiniteTimeout);
    ++passes;
  };
  FServer.SetActive(true);
  TSocket client = Connect();
  ASSERT_TRUE(FLog.WaitFor("connect"));
  for (int round = 1; round <= 3; ++round) {
    {
      // LockList returns the context list held under the server's lock. UnlockList releases it, so
      // Wake is called on each context while the list cannot change.
      auto& items = FServer.LockList();
      for (auto& context : items) context->Wake();
      FServer.UnlockList();
    }
    ASSERT_TRUE(test::WaitUntil([&] { return passes >= round; }));
  }
  EXPECT_EQ(FLog.Count("disconnect"), 0u);
  FServer.SetActive(false);  // the handlers use this test's locals
}

// The caller's handler stops the server from its own worker thread. That call must return instead
// of waiting on itself. Both connections must disconnect, with shutdown logged last. A later
// SetActive(true) from the test thread must then succeed.
TEST_F(TCPServerTest, StopFromInsideAWorkerDoesNotDeadlock) {
  FServer.OnExecute = [this](TkstTCPContext& Context) {
    Context.Connection().IOHandler().ReadLn();
    FServer.SetActive(false);
    FLog.Add("stop returned");
    EXPECT_FALSE(FServer.Active());
  };
  FServer.SetActive(true);
  TSocket caller = Connect();
  TSocket bystander = Connect();
  ASSERT_TRUE(FLog.WaitFor("connect", 2));
  caller.Send("stop\r\n");
  // Shutdown is only logged after the stop returns, and the worker's own disconnect comes after
  // its handler returns.
  ASSERT_TRUE(FLog.WaitFor("shutdown"));
  const auto events = FLog.Events();
  EXPECT_EQ(FLog.Count("disconnect"), 2u);
  EXPECT_EQ(events.back(), "shutdown") << "after the caller's own disconnect too";
  EXPECT_TRUE(bystander.WaitPeerClosed());
  // Started again from outside, it waits for the stop to finish first.
  FServer.SetActive(true);
  EXPECT_TRUE(FServer.Active());
}

// The test thread's stop waits for this worker, while the worker calls SetActive(false) itself.
// The worker's call must return rather than wait for the first stop. A restart attempted from the
// worker must throw instead of blocking.
TEST_F(TCPServerTest, AWorkerStoppingWhileAnotherThreadStopsReturns) {
  FServer.OnExecute = [this](TkstTCPContext& Context) {
    Context.Connection().IOHandler().ReadLn();
    FLog.Add("in handler");
    // The main thread's stop waits for this worker; this stop must not wait for it.
    EXPECT_TRUE(test::WaitUntil([this] { return !FServer.Active(); }));
    FServer.SetActive(false);
    FLog.Add("stop returned");
    EXPECT_THROW(FServer.SetActive(true), TkstTCPException) << "a restart cannot wait here";
  };
  FServer.SetActive(true);
  TSocket client = Connect();
  client.Send("go\r\n");
  ASSERT_TRUE(FLog.WaitFor("in handler"));
  // Running the stop on another thread lets wait_for with a timeout detect a deadlock instead of
  // hanging the test.
  std::future<void> stop = std::async(std::launch::async, [this] { FServer.SetActive(false); });
  ASSERT_EQ(stop.wait_for(test::kWait), std::future_status::ready);
  stop.get();
  EXPECT_EQ(FLog.Count("stop returned"), 1u);
  EXPECT_EQ(FLog.Events().back(), "shutdown");
}

// The server intercept's Accept runs per connection and returns a counting intercept. Echoing
// "ping" must count 4 bytes received and 4 bytes sent. UseNagle false must set TCP_NODELAY on the
// accepted socket, and SetIntercept must throw while the server is active.
TEST_F(TCPServerTest, EchoThroughTheServerInterceptAndOptions) {
  // A server intercept (the traffic log's place) sees both directions of each connection.
  struct TCount : TkstTCPIntercept {
    void Receive(TkstBytes& Buffer) override { In += Buffer.size(); }
    void Send(TkstBytes& Buffer) override { Out += Buffer.size(); }
    std::atomic<size_t> In{0}, Out{0};
  };
  struct TFactory : TkstTCPServerIntercept {
    std::shared_ptr<TkstTCPIntercept> Accept(TkstTCPRuntimeConnection&) override {
      Last = std::make_shared<TCount>();
      return Last;
    }
    std::shared_ptr<TCount> Last;
  };
  auto factory = std::make_shared<TFactory>();
  FServer.SetIntercept(factory);
  FServer.SetUseNagle(false);
  std::promise<int> nodelay;
  FServer.OnConnect = [&](TkstTCPContext& Context) {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(Context.Binding().Handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    nodelay.set_value(value);
  };
  FServer.OnExecute = [](TkstTCPContext& Context) {
    TkstTCPIOHandler& io = Context.Connection().IOHandler();
    // The InputBufferIsEmpty check also echoes bytes that are already buffered when
    // CheckForDataOnSource returns false.
    if (io.CheckForDataOnSource(kTCPInfiniteTimeout) || !io.InputBufferIsEmpty()) {
      TkstBytes data;
      io.ReadBytes(data, -1);
      io.Write(data);
    }
  };
  FServer.SetActive(true);
  EXPECT_THROW(FServer.SetIntercept(nullptr), TkstTCPException) << "fixed while active";
  TSocket client = Connect();
  client.Send("ping");
  EXPECT_EQ(client.Recv(4), "ping");
  auto option = nodelay.get_future();
  ASSERT_EQ(option.wait_for(test::kWait), std::future_status::ready);
  EXPECT_NE(option.get(), 0) << "UseNagle false sets TCP_NODELAY";
  ASSERT_TRUE(factory->Last);
  EXPECT_EQ(factory->Last->In, 4u);
  EXPECT_EQ(factory->Last->Out, 4u);
  FServer.SetActive(false);  // the handlers use this test's locals
}

// A stand-in for the TLS handler: records what the server asks of it.
class TFakeTLSLayer : public TkstTCPByteLayer {
 public:
  // Wraps the lower byte layer and forwards every call to it unchanged. Its only state is the
  // PassThrough flag, which starts true, so the test can read whether the server cleared it.
  explicit TFakeTLSLayer(std::unique_ptr<TkstTCPByteLayer> Lower) : FLower(std::move(Lower)) {}
  ptrdiff_t Recv(uint8_t* Data, size_t Size) override { return FLower->Recv(Data, Size); }
  void Send(const uint8_t* Data, size_t Size) override { FLower->Send(Data, Size); }
  TkstTCPWaitResult WaitReadable(int TimeoutMs, int WakeFd) override {
    return FLower->WaitReadable(TimeoutMs, WakeFd);
  }
  void Close() override { FLower->Close(); }
  bool PassThrough() const override { return FPassThrough; }
  void SetPassThrough(bool Value) override { FPassThrough = Value; }
  TkstTCPSocketHandle& Socket() override { return FLower->Socket(); }
  TkstTCPSocketLayer* Wire() override { return FLower->Wire(); }

 private:
  std::unique_ptr<TkstTCPByteLayer> FLower;
  std::atomic<bool> FPassThrough{true};
};

// Counts Init and Shutdown calls, and throws from Init when FailInit is set. Accept wraps each
// plain layer in TFakeTLSLayer, and IsTLS returning true makes the server treat the handler as
// TLS.
class TFakeTLSHandler : public TkstTCPServerIOHandler {
 public:
  void Init() override {
    if (FailInit) throw TkstException("no certificate");
    ++Inits;
  }
  void Shutdown() override { ++Shutdowns; }
  std::unique_ptr<TkstTCPByteLayer> Accept(std::unique_ptr<TkstTCPByteLayer> Plain,
                                           TkstTCPSocketHandle&) override {
    return std::make_unique<TFakeTLSLayer>(std::move(Plain));
  }
  bool IsTLS() const override { return true; }
  bool FailInit = false;
  std::atomic<int> Inits{0}, Shutdowns{0};
};

// Each case starts and stops the server once and reads PassThrough on the first connection. With
// no query TLS is on (PassThrough false). A query answering true also turns it on, and a query
// answering false leaves PassThrough true. Three activations give three Init and three Shutdown
// calls.
TEST_F(TCPServerTest, TLSIsSwitchedOnPerPortByTheQuery) {
  auto tls = std::make_shared<TFakeTLSHandler>();
  FServer.SetIOHandler(tls);
  std::mutex lock;
  std::vector<bool> passThrough;
  FServer.OnConnect = [&](TkstTCPContext& Context) {
    std::lock_guard guard(lock);
    passThrough.push_back(Context.Connection().IOHandler().Layer().PassThrough());
    FLog.Add("connect");
  };
  struct Case {
    bool HasQuery;
    bool Answer;
    bool PassThrough;
  };
  // Fields in order: HasQuery, Answer, expected PassThrough.
  const Case cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
  for (const Case& c : cases) {
    passThrough.clear();
    if (c.HasQuery) {
      // c is captured by value because the loop variable changes before a later query could run.
      // The query receives the listening port and a UseSSL flag that starts as false.
      FServer.OnQuerySSLPort = [&, c](uint16_t Port, bool& UseSSL) {
        EXPECT_EQ(Port, this->Port());
        EXPECT_FALSE(UseSSL) << "starts from false";
        UseSSL = c.Answer;
      };
    } else {
      FServer.OnQuerySSLPort = nullptr;
    }
    FServer.SetActive(true);
    TSocket client = Connect();
    // Waits until OnConnect has recorded the flag before stopping, otherwise passThrough[0] could
    // be read while still empty.
    ASSERT_TRUE(test::WaitUntil([&] {
      std::lock_guard guard(lock);
      return passThrough.size() == 1;
    }));
    FServer.SetActive(false);
    EXPECT_EQ(passThrough[0], c.PassThrough) << c.HasQuery << c.Answer;
  }
  EXPECT_EQ(tls->Inits, 3);
  EXPECT_EQ(tls->Shutdowns, 3);

  // When Init throws, SetActive throws and the server stays inactive. No fourth shutdown event is
  // raised.
  tls->FailInit = true;
  EXPECT_THROW(FServer.SetActive(true), TkstException);
  EXPECT_FALSE(FServer.Active());
  EXPECT_EQ(FLog.Count("shutdown"), 3u) << "no shutdown event for a start that failed";
}

}  // namespace
}  // namespace kst

namespace kst {
namespace {

// Connections start on one of two event loops; each step echoes the
// complete lines it finds. A "work" line needs a thread of its own: on a
// loop the step asks for one and leaves the line for the worker, which
// answers "worked" and gives the connection back. Waits in a handler never
// block on a loop, so the handler is the same on both sides.
class TCPEventLoopTest : public TCPServerTest {
 protected:
  // Runs two event loops. OnQueryHandOff logs each query and answers true.
  void SetUp() override {
    TCPServerTest::SetUp();
    FServer.SetEventLoops(2);
    FServer.OnQueryHandOff = [this](TkstTCPContext&) {
      FLog.Add("handoff");
      return true;
    };
    // Records whether this step runs on a loop or a worker, then takes each complete line from the
    // input buffer. A "work" line met on a loop calls RequestWorker and returns, leaving that line
    // in the buffer for the worker. "work" becomes "worked", "stop" stops the server from inside
    // the handler, and every other line is echoed.
    FServer.OnExecute = [this](TkstTCPContext& Context) {
      TkstTCPIOHandler& io = Context.Connection().IOHandler();
      Record(Context, io.OnLoop() ? "loop" : "worker");
      io.CheckForDataOnSource(kTCPInfiniteTimeout);
      TkstTCPBuffer& input = io.InputBuffer();
      for (ptrdiff_t end; (end = input.IndexOf('\n')) >= 0;) {
        // end + 1 includes the newline, so for "work\n" IndexOf returns 4 and 5 bytes are
        // compared. PeekString leaves the bytes in place for the worker to extract.
        if (input.PeekString(static_cast<size_t>(end) + 1) == "work\n" && io.OnLoop()) {
          Context.RequestWorker();
          return;
        }
        std::string line = input.ExtractString(static_cast<size_t>(end) + 1);
        if (line == "work\n") line = "worked\n";
        if (line == "stop\n") {
          FServer.SetActive(false);
          FLog.Add("stop returned");
          return;
        }
        io.Write(line);
      }
    };
    FServer.OnDisconnect = [this](TkstTCPContext& Context) {
      Record(Context, "disconnect");
      FLog.Add("disconnect");
    };
  }
  // A client whose first line has come back.
  TSocket Echoing(const std::string& Line) {
    // Returning only after the first line has echoed back guarantees that the connection has
    // already run at least one step on its loop.
    TSocket client = Connect();
    client.Send(Line);
    EXPECT_EQ(client.Recv(Line.size()), Line);
    return client;
  }
  // Steps are keyed by context address and kept in order under FThreadsLock, because loops,
  // workers and the test thread all call this.
  void Record(TkstTCPContext& Context, const std::string& Where) {
    std::lock_guard guard(FThreadsLock);
    FThreads[&Context].emplace_back(Where, ThreadName());
  }
  // Where and on which thread each step of each connection ran.
  std::map<TkstTCPContext*, std::vector<std::pair<std::string, std::string>>> Threads() {
    std::lock_guard guard(FThreadsLock);
    return FThreads;
  }

  std::mutex FThreadsLock;
  std::map<TkstTCPContext*, std::vector<std::pair<std::string, std::string>>> FThreads;
};

// Four clients each echo "hello i\n" (8 bytes) and then "again\n" three times. Each context must
// show at least three steps, all on one thread other than the test thread, none marked "worker",
// ending with "disconnect". Across the contexts, exactly two loop threads must appear.
TEST_F(TCPEventLoopTest, AConnectionRunsOnOneLoopFromItsAcceptToItsEnd) {
  FServer.SetActive(true);
  std::vector<TSocket> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Connect());
    clients.back().Send("hello " + std::to_string(i) + "\n");
    EXPECT_EQ(clients.back().Recv(8), "hello " + std::to_string(i) + "\n");
  }
  for (int round = 0; round < 3; ++round)
    for (auto& client : clients) {
      client.Send("again\n");
      EXPECT_EQ(client.Recv(6), "again\n");
    }
  for (auto& client : clients) client.Close();
  ASSERT_TRUE(FLog.WaitFor("disconnect", 4));
  ASSERT_TRUE(test::WaitUntil([&] { return FServer.Contexts().Count() == 0; }));
  std::set<std::string> loops;
  // Threads() returns a copy taken under the lock, so iterating it needs no locking.
  for (const auto& [context, steps] : Threads()) {
    ASSERT_GE(steps.size(), 3u);
    const std::string loop = steps.front().second;
    EXPECT_NE(loop, ThreadName());
    for (const auto& [where, thread] : steps) {
      EXPECT_NE(where, "worker") << "nothing asked for a worker";
      EXPECT_EQ(thread, loop) << "one loop for the connection's life";
    }
    EXPECT_EQ(steps.back().first, "disconnect");
    loops.insert(loop);
  }
  EXPECT_EQ(loops.size(), 2u) << "connections are spread over the loops";
  EXPECT_EQ(FLog.Count("handoff"), 4u) << "asked once each, after the first step";
}

// After "work\n", a step must run on a worker and answer "worked\n". The connection then returns
// to a loop: its first step is "loop", its last is "disconnect", and the disconnect runs on a
// different thread from the worker step.
TEST_F(TCPEventLoopTest, AStepThatAsksForAWorkerRunsThereAndTheConnectionComesBack) {
  FServer.SetActive(true);
  TSocket client = Connect();
  client.Send("hi\n");
  ASSERT_EQ(client.Recv(3), "hi\n");
  client.Send("work\n");
  EXPECT_EQ(client.Recv(7), "worked\n");
  client.Send("again\n");
  EXPECT_EQ(client.Recv(6), "again\n");
  client.Close();
  ASSERT_TRUE(FLog.WaitFor("disconnect"));
  const auto all = Threads();
  ASSERT_EQ(all.size(), 1u);
  const auto& steps = all.begin()->second;
  std::vector<std::string> where;
  for (const auto& step : steps) where.push_back(step.first);
  const auto worker = std::find(where.begin(), where.end(), "worker");
  ASSERT_NE(worker, where.end()) << "the work ran on a worker";
  EXPECT_EQ(where.front(), "loop");
  EXPECT_EQ(where.back(), "disconnect");
  EXPECT_NE(steps.back().second, steps[static_cast<size_t>(worker - where.begin())].second)
      << "after the work it went back to a loop";
}

// Waiting for the handoff query means the connection is idle on its loop when the test thread
// writes to it. Writing 4 MiB from that thread must still reach the client in full.
TEST_F(TCPEventLoopTest, AnotherThreadsWriteReachesAnIdleLoopConnection) {
  FServer.SetActive(true);
  TSocket client = Connect();
  client.Send("hi\n");
  ASSERT_EQ(client.Recv(3), "hi\n");
  ASSERT_TRUE(FLog.WaitFor("handoff"));
  // Large enough to leave bytes unsent, which only the loop can send.
  const std::string big(4 * 1024 * 1024, 'x');
  {
    auto& items = FServer.LockList();
    ASSERT_EQ(items.size(), 1u);
    auto context = items.front();
    FServer.UnlockList();
    // The context shared_ptr was copied under the lock, so the write runs after UnlockList while
    // the context is still held.
    context->Connection().IOHandler().Write(big);
  }
  EXPECT_EQ(client.Recv(big.size()), big);
}

// Both clients share one loop. OnConnect caps pending sends at 256 * 1024 = 262144 bytes, the
// figure that appears in the expected exception message. The slow client never reads, so 64 KiB
// writes pile up until a Write throws and the connection is dropped. The reader on the same loop
// must still echo afterwards.
TEST_F(TCPEventLoopTest, ASlowConsumerIsDroppedWithoutStallingItsLoop) {
  FServer.SetEventLoops(1);  // both clients on one loop
  FServer.OnConnect = [](TkstTCPContext& Context) {
    Context.Connection().IOHandler().SetMaxPendingSend(256 * 1024);
  };
  FServer.SetActive(true);
  TSocket slow = Echoing("a\n");
  TSocket reader = Echoing("b\n");
  ASSERT_TRUE(FLog.WaitFor("handoff", 2));
  std::shared_ptr<TkstTCPContext> slowContext;
  {
    auto& items = FServer.LockList();
    slowContext = items.front();  // accept order
    FServer.UnlockList();
  }
  // The slow client reads nothing: writes from here pile up until it is
  // dropped. Bounded: the limit is far below what this loop writes.
  const std::string chunk(64 * 1024, 's');
  bool dropped = false;
  // At most 4096 chunks of 64 KiB (256 MiB) are written, far above the 262144-byte cap, so the
  // loop ends.
  for (int i = 0; i < 4096 && !dropped; ++i) {
    try {
      slowContext->Connection().IOHandler().Write(chunk);
    } catch (const TkstTCPException&) {
      dropped = true;
    }
  }
  EXPECT_TRUE(dropped);
  ASSERT_TRUE(FLog.WaitFor("disconnect"));
  EXPECT_EQ(FLog.Count("exception:Slow consumer: more than 262144 bytes were waiting to be sent; "
                       "connection dropped."),
            1u);
  reader.Send("still here\n");
  EXPECT_EQ(reader.Recv(11), "still here\n");
}

// Accepting on a loop: a client past MaxConnections is closed unseen and
// reported once; running out of descriptors is reported once, and the
// client that waited in the backlog is served once one is free again.
TEST_F(TCPEventLoopTest, LoopsRefuseCleanlyAndSurviveRunningOutOfDescriptors) {
  // Listen exceptions are logged by message, so the refusal and the EMFILE report can each be
  // counted.
  FServer.OnListenException = [this](TkstTCPSocketHandle&, const std::exception& E) {
    FLog.Add(std::string("listen:") + E.what());
  };
  FServer.SetMaxConnections(1);
  FServer.SetActive(true);
  TSocket first = Echoing("a\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Connect().WaitPeerClosed()) << "refused " << i;
  first.Close();
  ASSERT_TRUE(FLog.WaitFor("disconnect"));
  ASSERT_TRUE(test::WaitUntil([&] { return FServer.Contexts().Count() == 0; }));
  // Three refused clients in a row must produce exactly one refusal report.
  const std::string refused = "listen:" + TCPFormat(kTCPMaxConnections, 1);
  EXPECT_EQ(FLog.Count(refused), 1u) << "said once for a run of refusals";
  // Taken after the first connection is gone, as the baseline that the second connection's
  // descriptors must return to.
  const size_t before = OpenDescriptors();
  TSocket second = Echoing("b\n");
  second.Close();
  ASSERT_TRUE(FLog.WaitFor("disconnect", 2));
  // Its socket is closed after the event: the count below must not find
  // that descriptor coming free later.
  ASSERT_TRUE(test::WaitUntil([&] { return OpenDescriptors() <= before; }));

  // Every descriptor but one in use: the client takes the last, so the
  // server's accept finds none. (The report's type is looked at once first:
  // a sanitizer's first look at a type needs a descriptor of its own.)
  {
    const TkstTCPSocketError warm(TCPSocketErrorMessage(EMFILE), EMFILE);
    const std::exception& general = warm;
    EXPECT_FALSE(std::string(general.what()).empty());
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A limit of at most 512 bounds how many /dev/null descriptors the loop below must open before
  // open fails.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; filler.size() < 1024 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  // One descriptor was just freed. The client's socket, in this same process, takes it, so the
  // server's accept of that client fails with EMFILE.
  TSocket waiting = Connect();
  ASSERT_TRUE(waiting.Valid());
  waiting.Send("c\n");
  const bool reported = FLog.WaitFor("listen:" + TCPSocketErrorMessage(EMFILE));
  // The fillers are closed and the limit restored before asserting, so a failed assertion does not
  // leave the process out of descriptors. Freeing them also lets the server accept the waiting
  // client.
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(reported);
  EXPECT_EQ(waiting.Recv(2), "c\n") << "served once a descriptor was free";
  EXPECT_EQ(FLog.Count("listen:" + TCPSocketErrorMessage(EMFILE)), 1u);
}

// "stop" runs SetActive(false) on the caller's loop. That call must return, both connections must
// disconnect, and shutdown must be logged last. A restart then creates new loops and serves a new
// client.
TEST_F(TCPEventLoopTest, StopEndsLoopConnectionsAndAStopFromALoopReturns) {
  FServer.SetActive(true);
  TSocket bystander = Echoing("x\n");
  TSocket caller = Echoing("y\n");
  caller.Send("stop\n");  // runs on the caller's loop
  ASSERT_TRUE(FLog.WaitFor("shutdown"));
  EXPECT_EQ(FLog.Count("stop returned"), 1u);
  EXPECT_EQ(FLog.Count("disconnect"), 2u);
  EXPECT_EQ(FLog.Events().back(), "shutdown");
  EXPECT_TRUE(bystander.WaitPeerClosed());
  EXPECT_TRUE(caller.WaitPeerClosed());
  FServer.SetActive(true);  // loops are made again
  Echoing("z\n");
}

}  // namespace
}  // namespace kst
