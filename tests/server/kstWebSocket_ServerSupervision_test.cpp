// The heartbeat (ping rounds, the time-out check, OnBeforeHeartBeat) and the
// watchdog (restarts, Attempts, a restart whose start fails).
#include "server/kstWebSocket_ServerSupervision.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "kstWebSocket_ServerTestFixture.h"

namespace kst::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------- the rule

TEST(HeartBeatRule, JudgesPingsAndPongs) {
  // Every moment in the table is given as seconds after t0, so each case reads as a small timeline
  // that JudgeHeartBeat must classify.
  const TkstDateTime t0 = NowDateTime();
  // duration<double> carries fractional seconds, so at(5.2) is t0 plus 5.2 s, cast down to the
  // system clock's own tick.
  const auto at = [&](double Seconds) {
    return t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(Seconds));
  };
  // A default-constructed TkstDateTime stands for a moment that never happened, as the case names
  // use it.
  const TkstDateTime never{};
  // Name labels a failing case in the output, and Now is in seconds after t0 like the Times. In
  // the fourth case the last ping at 5 s is 3 s old at 8 s, and with Timeout 3 the verdict is
  // hbvTimedOut. The fifth case differs only in Now = 7, where the ping is 2 s old and the verdict
  // is hbvWaiting.
  struct TCase {
    const char* Name;
    TkstHeartBeatTimes Times;
    double Now;
    int Interval;
    int Timeout;
    TkstHeartBeatVerdict Expected;
  } cases[] = {
      {"never pinged", {never, never, never}, 10, 1, 1, hbvWaiting},
      {"unasked pong, never pinged", {never, never, at(1)}, 10, 1, 1, hbvWaiting},
      {"pong right after the ping", {at(0), at(5), at(5.2)}, 6, 5, 3, hbvAnswered},
      {"interval >= timeout: last ping 3 s old", {at(0), at(5), at(1)}, 8, 5, 3, hbvTimedOut},
      {"interval >= timeout: last ping 2 s old", {at(0), at(5), at(1)}, 7, 5, 3, hbvWaiting},
      {"never answered, interval >= timeout", {at(5), at(5), never}, 8.5, 5, 3, hbvTimedOut},
      {"timeout > interval: first unanswered 4 s old",
       {at(1), at(4), never},
       5.5,
       1,
       4,
       hbvTimedOut},
      {"timeout > interval: first unanswered 3 s old",
       {at(2), at(4), never},
       5.5,
       1,
       4,
       hbvWaiting},
      {"equal: first unanswered old, last ping fresh",
       {at(0), at(9), at(-5)},
       9.5,
       3,
       3,
       hbvTimedOut},
  };
  // Every case runs even after a failure, and the Name in the message shows which one broke.
  for (const auto& c : cases)
    EXPECT_EQ(JudgeHeartBeat(c.Times, at(c.Now), c.Interval, c.Timeout), c.Expected) << c.Name;
}

// ---------------------------------------------------------------- heartbeat

class HeartBeatTest : public TServerTest {
 protected:
  // The exception line carries the connection's GUID so a test can tell which client the heartbeat
  // dropped. Timeout is left to each test.
  void SetUp() override {
    TServerTest::SetUp();
    Server->OnException = [this](TkstTCPConnection_Base* C, const std::exception& E) {
      Events.Add("exception:" + (C ? C->Guid() : std::string()) + ":" + E.what());
    };
    Server->HeartBeat.Enabled = true;
    Server->HeartBeat.Interval = 1;
  }
};

// True only for exactly 17 characters that are all decimal digits, which is the shape the tests
// require of ping payloads. Empty text gives false.
bool IsTimeStamp(const std::string& Text) {
  if (Text.size() != 17) return false;
  for (const char c : Text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Answers every ping on its own thread until stopped; records the payloads.
class TPongResponder {
 public:
  // Members are initialised in declaration order, and FThread comes last. So Run only starts once
  // the client and every atomic already hold their values.
  explicit TPongResponder(std::unique_ptr<TkstTestWSClient> Client)
      : FClient(std::move(Client)), FThread([this] { Run(); }) {}
  // Run checks FStop after each read, and every read is given 100 ms, so the join ends soon after
  // the flag is set.
  ~TPongResponder() {
    FStop = true;
    FThread.join();
  }
  size_t Pings() const { return FPings; }
  bool AllTimeStamps() const { return FAllTimeStamps; }
  bool Closed() const { return FClosed; }
  // Waits until Count pings arrived; false when the wait ran out.
  bool WaitPings(size_t Count) const {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    while (FPings < Count && !FClosed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    return FPings >= Count;
  }

 private:
  // The two-minute cap ends the thread even if the destructor never runs. A read timeout with the
  // peer gone, or a close frame, sets Closed and ends the loop. Frames other than pings are
  // ignored.
  void Run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!FStop && std::chrono::steady_clock::now() < deadline) {
      TkstTestWSFrame frame;
      if (!FClient->ReadFrame(frame, milliseconds(100))) {
        if (FClient->PeerClosedNow()) {
          FClosed = true;
          return;
        }
        continue;
      }
      if (frame.Opcode == kWSOpClose) {
        FClosed = true;
        return;
      }
      if (frame.Opcode != kWSOpPing) continue;
      if (!IsTimeStamp(frame.Payload)) FAllTimeStamps = false;
      // The pong echoes the ping's payload, and the count rises only after it is sent. So
      // WaitPings succeeding means those pongs went out.
      FClient->SendFrame(kWSOpPong, frame.Payload);
      ++FPings;
    }
  }
  std::unique_ptr<TkstTestWSClient> FClient;
  std::atomic<bool> FStop{false};
  std::atomic<size_t> FPings{0};
  std::atomic<bool> FAllTimeStamps{true};
  std::atomic<bool> FClosed{false};
  std::thread FThread;
};

// The silent client never reads, so it never pongs. With Timeout 2 the server must raise the
// time-out exception for it and then disconnect it.
TEST_F(HeartBeatTest, SilentClientDroppedAnsweringClientStays) {
  Server->HeartBeat.Timeout = 2;
  Start();
  std::string silentGuid;
  std::string answeringGuid;
  auto silent = Upgrade(&silentGuid);
  TPongResponder answering(Upgrade(&answeringGuid));

  ASSERT_TRUE(Events.WaitPrefix("exception:" + silentGuid + ":"));
  EXPECT_EQ(Events.First("exception:" + silentGuid + ":"),
            "exception:" + silentGuid + ":" + kHeartBeatTimeoutExceeded);
  EXPECT_TRUE(Events.WaitPrefix("disconnect:" + silentGuid));
  EXPECT_TRUE(silent->WaitClosed());

  // Pings go on reaching the one that answers, each a local time stamp,
  // and it is never dropped.
  const size_t seen = answering.Pings();
  // Three more pings after the drop show that the answering client survives later rounds as well
  // as the first.
  ASSERT_TRUE(answering.WaitPings(seen + 3));
  EXPECT_TRUE(answering.AllTimeStamps());
  EXPECT_FALSE(answering.Closed());
  EXPECT_EQ(Events.CountPrefix("exception:" + answeringGuid), 0u);
  EXPECT_EQ(Events.CountPrefix("disconnect:" + answeringGuid), 0u);
}

// Only Enabled and Interval are set, so Timeout keeps the server's default. The test expects a
// client that never answers to keep receiving time-stamp pings without being dropped.
TEST_F(HeartBeatTest, WithoutTimeoutNobodyIsDropped) {
  Start();
  std::string guid;
  auto client = Upgrade(&guid);
  // A client that never answers gets ping after ping and stays.
  for (int i = 0; i < 3; ++i) {
    TkstTestWSFrame frame;
    ASSERT_TRUE(client->ReadFrame(frame));
    EXPECT_EQ(frame.Opcode, kWSOpPing);
    EXPECT_TRUE(IsTimeStamp(frame.Payload)) << frame.Payload;
  }
  EXPECT_EQ(Events.CountPrefix("exception:"), 0u);
  EXPECT_EQ(Events.CountPrefix("disconnect:"), 0u);
}

TEST_F(HeartBeatTest, HandledConnectionIsNeitherPingedNorDropped) {
  Server->HeartBeat.Timeout = 1;
  std::string handledGuid;
  std::mutex guidLock;
  std::atomic<int> rounds{0};
  // The handler runs on a server thread while the test thread writes handledGuid, hence guidLock.
  // Setting Handled is what makes the server skip its own ping and check for that connection.
  Server->OnBeforeHeartBeat = [&](TkstWSServer_Base*, TkstWSConnectionServer* C, bool& Handled) {
    std::lock_guard<std::mutex> guard(guidLock);
    if (C->Guid() == handledGuid) {
      Handled = true;
      ++rounds;
    }
  };
  Start();
  std::string guid;
  auto handled = Upgrade(&guid);
  {
    std::lock_guard<std::mutex> guard(guidLock);
    handledGuid = guid;
  }
  std::string otherGuid;
  auto other = Upgrade(&otherGuid);

  // The unhandled silent client shows that the check runs ...
  ASSERT_TRUE(Events.WaitPrefix("exception:" + otherGuid + ":"));
  // ... and after more rounds the handled one is still there, unpinged.
  const int seen = rounds;
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  // Three more handled rounds after the other client's drop give the handled client time to be
  // dropped if the handler were ignored.
  while (rounds < seen + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_GE(rounds, seen + 3);
  EXPECT_EQ(Events.CountPrefix("exception:" + handledGuid), 0u);
  EXPECT_EQ(Events.CountPrefix("disconnect:" + handledGuid), 0u);
  TkstTestWSFrame frame;
  // Within 200 ms no frame may arrive and the peer must not have closed.
  EXPECT_FALSE(handled->ReadFrame(frame, milliseconds(200)));
  EXPECT_FALSE(handled->PeerClosedNow());
}

// ---------------------------------------------------------------- watchdog

class WatchDogTest : public TServerTest {
 protected:
  // Each watchdog test starts from Interval 1, and the tests vary Attempts and Monitor on top of
  // it.
  void SetUp() override {
    TServerTest::SetUp();
    Server->WatchDog.Enabled = true;
    Server->WatchDog.Interval = 1;
  }
  // Polls every 10 ms and returns false once kServerWait has passed without Condition holding.
  template <typename F>
  static bool WaitFor(F Condition) {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    while (!Condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
};

TEST_F(WatchDogTest, StartsAListenerThatStoppedByItself) {
  Start();
  ASSERT_TRUE(Events.WaitPrefix("startup"));
  // The runtime stops underneath the component, as a failed listener would.
  Server->HTTPServer().SetActive(false);
  ASSERT_TRUE(Events.WaitPrefix("shutdown"));
  ASSERT_TRUE(Events.WaitPrefix("startup", 2));
  ASSERT_TRUE(WaitUntilActive(true));
  EXPECT_TRUE(Server->WatchDogRunning());
  auto client = Upgrade();
  client->SendText("after the restart");
  EXPECT_TRUE(Events.WaitPrefix("message:"));
}

// The test expects the attempt count to reach 3 and then stay at 3 for 2.5 s with the watchdog
// stopped. The server must stay active throughout.
TEST_F(WatchDogTest, AttemptsEndTheWatchDog) {
  Server->WatchDog.Attempts = 3;
  Start();
  ASSERT_TRUE(WaitFor([&] { return !Server->WatchDogRunning(); }));
  EXPECT_EQ(Server->WatchDogAttempts(), 3);
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(Server->WatchDogAttempts(), 3);
  EXPECT_FALSE(Server->WatchDogRunning());
  EXPECT_TRUE(Server->Active());
}

// A listening socket on Port of 127.0.0.1, so the server cannot bind it.
class TPortBlocker {
 public:
  // listen holds the port so the server's bind fails. FBound is false when bind or listen fails.
  explicit TPortBlocker(uint16_t Port) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FBound = ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(FFd, 1) == 0;
  }
  ~TPortBlocker() { ::close(FFd); }
  bool Bound() const { return FBound; }

 private:
  int FFd;
  bool FBound = false;
};

TEST_F(WatchDogTest, RestartWhoseStartFailsIsTriedAgain) {
  Server->WatchDog.Monitor.Enabled = true;
  std::atomic<int> checks{0};
  // The first monitor check fails; the rest succeed.
  Server->SetMonitorConnector([&](const TkstWSMonitorTarget&) { return ++checks > 1; });
  std::unique_ptr<TPortBlocker> blocker;
  std::atomic<bool> blocked{false};
  std::atomic<uint16_t> port{0};
  // This replaces the fixture's shutdown handler. exchange lets only the first shutdown create the
  // blocker, and port is atomic because this runs on a server thread.
  Server->OnShutdown = [&](TkstWSServer_Base*) {
    // The stop half of the restart: take the port so its start half fails.
    if (!blocked.exchange(true)) blocker = std::make_unique<TPortBlocker>(port);
    Events.Add("shutdown");
  };
  Start();
  port = Port();
  ASSERT_TRUE(Events.WaitPrefix("shutdown"));
  ASSERT_TRUE(blocker && blocker->Bound());
  // The blocked port makes the start half fail, so the server stays inactive.
  ASSERT_TRUE(WaitUntilActive(false));
  // The failed start left the watchdog running; once the port is free, its
  // next tick starts the server.
  std::this_thread::sleep_for(milliseconds(1500));
  // After 1.5 s the watchdog must still run and no second startup may have happened while the port
  // was taken.
  EXPECT_TRUE(Server->WatchDogRunning());
  EXPECT_EQ(Events.CountPrefix("startup"), 1u);
  // Freeing the port lets the watchdog's next tick start the server, giving the second startup.
  blocker.reset();
  ASSERT_TRUE(Events.WaitPrefix("startup", 2));
  ASSERT_TRUE(WaitUntilActive(true));
  Upgrade();

  // An explicit stop still ends the watchdog.
  Server->SetActive(false);
  EXPECT_FALSE(Server->WatchDogRunning());
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_FALSE(Server->Active());
  EXPECT_EQ(Events.CountPrefix("startup"), 2u);
}

TEST_F(WatchDogTest, MonitorTargetsTheListeningAddress) {
  struct TCase {
    const char* IP;
    uint16_t BindingPort;
    const char* Host;
    uint16_t Port;
  } cases[] = {
      {"", 8080, "127.0.0.1", 8080},
      {"0.0.0.0", 8081, "127.0.0.1", 8081},
      {"0:0:0:0:0:0:0:0", 8082, "127.0.0.1", 8082},
      {"127.0.0.7", 8083, "127.0.0.7", 8083},
      {"127.0.0.7", 0, "127.0.0.7", 81},  // no port bound: Port
  };
  Server->SetPort(81);
  Server->WatchDog.Monitor.Timeout = 3;
  for (const auto& c : cases) {
    Server->Bindings().Clear();
    Server->Bindings().Add(c.IP, c.BindingPort);
    const TkstWSMonitorTarget target = Server->MonitorTarget();
    EXPECT_EQ(target.Host, c.Host) << c.IP;
    EXPECT_EQ(target.Port, c.Port) << c.IP;
    EXPECT_FALSE(target.TLS);
    EXPECT_EQ(target.TimeoutMs, 3000);
  }
}

}  // namespace
}  // namespace kst::test
