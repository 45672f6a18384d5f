// A server whose NotifyEvents hands connection events to the main thread,
// over real loopback sockets: every handler runs where the main thread
// drains, never on the connection's worker, and with neSynchronous the worker
// waits inside each event until the main thread has run it.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kstMainThread.h"
#include "server/kstWebSocket_ServerTestFixture.h"
#include "support/kstTestWSClient.h"

namespace kst::test {
namespace {

using namespace std::chrono_literals;

inline constexpr char kText[] = "over the main thread";
inline constexpr char kPingData[] = "are you there";
// How long the test leaves the main thread idle before draining, so that a
// worker which wrongly went on would have answered the ping by then. Nothing
// arriving in this spell is what a correct server does however slow the
// machine is; only a faulty one can be missed when it is slower than this.
inline constexpr auto kQuietSpell = 300ms;

// Bytes waiting unread on a socket.
int PendingBytes(int Fd) {
  int count = 0;
  return ::ioctl(Fd, FIONREAD, &count) == 0 ? count : -1;
}

class ServerNotifyTest : public TServerTest, public ::testing::WithParamInterface<TwsNotifyEvent> {
 protected:
  void SetUp() override {
    TkstMainThread::SetMainThread();
    TkstMainThread::Drain();
    TServerTest::SetUp();
    RecordThread(Server->OnConnect);
    RecordThread(Server->OnDisconnect);
    RecordThread(Server->OnMessage);
    RecordThread(Server->OnBinary);
    RecordThread(Server->OnError);
    RecordThread(Server->OnException);
    // Unread bytes at the client when the message handler runs: with
    // neSynchronous the worker has not yet read the ping behind the message,
    // so no pong can be there.
    Server->OnMessage = [this, inner = Server->OnMessage](TkstTCPConnection_Base* C,
                                                          const std::string& Text) {
      if (const int fd = FPeerFd; fd >= 0) FPendingAtMessage = PendingBytes(fd);
      inner(C, Text);
    };
    Server->SetNotifyEvents(GetParam());
  }

  void TearDown() override {
    // A worker may still wait for the main thread (neSynchronous), and the
    // stop waits for the workers: stop on a helper while this thread drains.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      Server->SetActive(false);
      stopped = true;
    });
    DrainUntil([&] { return stopped.load(); });
    stopper.join();
    TServerTest::TearDown();
    TkstMainThread::Drain();
  }

  // Drains the main-thread queue until Done holds, at most kServerWait.
  template <class TDone>
  static bool DrainUntil(TDone Done) {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    while (!Done() && std::chrono::steady_clock::now() < deadline) TkstMainThread::WaitAndDrain(20);
    return Done();
  }

  // Wraps Handler so that the thread of every call is recorded.
  template <class THandler>
  void RecordThread(THandler& Handler) {
    Handler = [this, inner = Handler](auto&&... Args) {
      {
        std::lock_guard<std::mutex> guard(FThreadsLock);
        FThreads.push_back(std::this_thread::get_id());
      }
      inner(std::forward<decltype(Args)>(Args)...);
    };
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> guard(FThreadsLock);
    return FThreads;
  }

  std::atomic<int> FPeerFd{-1};
  std::atomic<int> FPendingAtMessage{-1};

 private:
  std::mutex FThreadsLock;
  std::vector<std::thread::id> FThreads;
};

TEST_P(ServerNotifyTest, ConnectMessageAndDisconnectRunWhereTheMainThreadDrains) {
  const bool synchronous = GetParam() == neSynchronous;
  Start();
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  // The upgrade is answered before the connect event is raised.
  ASSERT_EQ(client.Handshake("/"), 101);
  FPeerFd = client.Fd();
  client.SendText(kText);
  client.SendPing(kPingData);

  TkstTestWSFrame frame;
  if (synchronous) {
    // The worker waits inside the connect event: it reads neither frame.
    EXPECT_FALSE(client.ReadFrame(frame, kQuietSpell))
        << "the worker answered a ping while its connect event was not yet run";
  } else {
    // The worker goes on at once: the ping is answered without any drain.
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.Opcode, kWSOpPong);
    EXPECT_EQ(frame.Payload, kPingData);
  }
  // Whatever the worker did, no handler has run yet: none ran off the main thread.
  EXPECT_EQ(Events.CountPrefix("connect:"), 0u);
  EXPECT_EQ(Events.CountPrefix("message:"), 0u);

  ASSERT_TRUE(DrainUntil([&] { return Events.CountPrefix("message:") > 0; }));
  const std::string guid = Events.First("connect:").substr(8);
  ASSERT_FALSE(guid.empty());
  EXPECT_EQ(Events.First("message:"), "message:" + guid + ":" + kText);
  if (synchronous) {
    EXPECT_EQ(FPendingAtMessage, 0) << "the worker went on before its message event had run";
    // Released by the drain, the worker reads the ping and answers it.
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.Opcode, kWSOpPong);
    EXPECT_EQ(frame.Payload, kPingData);
  }

  client.SendClose(1000);
  ASSERT_TRUE(client.ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, kWSOpClose);
  EXPECT_EQ(frame.CloseCode(), 1000);
  ASSERT_TRUE(DrainUntil([&] { return Events.CountPrefix("disconnect:") > 0; }));
  EXPECT_EQ(Events.First("disconnect:"), "disconnect:" + guid + ":1000");
  EXPECT_TRUE(client.WaitClosed());

  EXPECT_EQ(Events.CountPrefix("error:"), 0u);
  EXPECT_EQ(Events.CountPrefix("exception:"), 0u);
  const auto threads = Threads();
  EXPECT_EQ(threads.size(), 3u);  // connect, message, disconnect
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerNotifyTest, ::testing::Values(neAsynchronous, neSynchronous),
                         [](const ::testing::TestParamInfo<TwsNotifyEvent>& Info) {
                           return Info.param == neSynchronous ? "Synchronous" : "Asynchronous";
                         });

}  // namespace
}  // namespace kst::test
