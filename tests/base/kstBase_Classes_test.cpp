/*
 * Checks how the component base routes connection events to its handlers. With neNoSync they run
 * on the raising thread, with neAsynchronous or neSynchronous they go through the main-thread
 * queue, and once destruction has begun they do not run at all. A fake connection returns fixed
 * endpoint values and counts disconnects, and a test component counts releases, so each test can
 * confirm a connection was released once and freed. Attach sends every handler into one
 * thread-safe log, RaiseAll fires one event of each kind, and most tests compare that log with
 * kAllEvents line by line. The held-message tests check the order in which held texts, binaries
 * and fragments are delivered later.
 */
#include "base/kstBase_Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kstMainThread.h"

namespace kst {
namespace {

// Upper bound on how long a main-thread test keeps draining, so a lost notification fails the test
// instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(30);

// Connection stub that needs no socket: endpoint queries return fixed values and DoDisconnect only
// counts, so tests can see how often the component dropped the connection.
class TFakeConnection : public TkstTCPConnection {
 public:
  bool GetActive() override { return true; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int GetLocalPort() override { return 80; }
  int GetPort() override { return 50000; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  void DoDisconnect() override { ++Disconnects; }
  // Atomic because the component may disconnect from a worker thread while the test thread reads
  // the count.
  std::atomic<int> Disconnects{0};
};

// Counts ReleaseConnection calls but still runs the base release, so the connection's Freed() flag
// keeps its meaning.
class TTestComponent : public TkstWSComponent_Base {
 public:
  // The derived destructor body runs before the base destructor, so the component is marked as
  // destroying while its members still exist.
  ~TTestComponent() override { BeginDestroy(); }
  void ReleaseConnection(TkstSocketConnection_Base* Connection) override {
    ++Releases;
    TkstWSComponent_Base::ReleaseConnection(Connection);
  }
  // Lets a test put a live component into the destroying state without destroying it.
  void StartDestroying() { BeginDestroy(); }
  std::atomic<int> Releases{0};
};

// Everything the handlers saw, in order, with the thread each ran on.
struct TLog {
  // Guards both vectors, since handlers may log from worker threads and from the main thread.
  std::mutex Lock;
  std::vector<std::string> Lines;
  // Threads[i] is the thread that logged Lines[i]; Add appends both under one lock so the two stay
  // paired by index.
  std::vector<std::thread::id> Threads;

  void Add(std::string Line) {
    std::lock_guard<std::mutex> guard(Lock);
    Lines.push_back(std::move(Line));
    Threads.push_back(std::this_thread::get_id());
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(Lock);
    return Lines.size();
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> guard(Lock);
    return Lines;
  }
};

// Every handler captures Log by reference, so Log must outlive any notification still queued for
// C.
void Attach(TkstWSComponent_Base& C, TLog& Log) {
  C.OnConnect = [&](TkstTCPConnection_Base*) { Log.Add("connect"); };
  C.OnDisconnect = [&](TkstTCPConnection_Base*, int Code) {
    Log.Add("disconnect " + std::to_string(Code));
  };
  C.OnMessage = [&](TkstTCPConnection_Base*, const std::string& Text) {
    Log.Add("message " + Text);
  };
  C.OnBinary = [&](TkstTCPConnection_Base*, TkstMemoryStream& Data) {
    Log.Add("binary " + Data.AsString());
  };
  C.OnFragmented = [&](TkstTCPConnection_Base*, TkstMemoryStream& Data, TOpcode Op, bool More) {
    // Op is printed as a number, so a text fragment with More set logs as "fragment F1 1 more".
    Log.Add("fragment " + Data.AsString() + " " + std::to_string(Op) + (More ? " more" : " last"));
  };
  C.OnError = [&](TkstTCPConnection_Base*, const std::string& Error) { Log.Add("error " + Error); };
  // Connection is null for server-level reports, which get a "server " prefix; exceptions outside
  // the TkstException family log as "foreign".
  C.OnException = [&](TkstTCPConnection_Base* Connection, const std::exception& E) {
    const auto* own = dynamic_cast<const TkstException*>(&E);
    Log.Add(std::string("exception ") + (Connection ? "" : "server ") +
            (own ? own->ClassName() : "foreign") + " " + E.what());
  };
}

// Raises one of every event on Connection, as a connection thread would.
void RaiseAll(TkstWSComponent_Base& C, TFakeConnection& Connection) {
  C.DispatchConnect(&Connection);
  Connection.SetMsgReceived("hello");
  C.DispatchMessage(&Connection);
  // The text changes after the dispatch, yet the expected log still reads "message hello", so a
  // queued notification must carry the text it had when raised.
  Connection.SetMsgReceived("changed after routing");
  Connection.MsgBinaryReceived().Write("B1");
  C.DispatchBinary(&Connection);
  // The expected log still reads "binary B1" after this clear, so a queued binary notification
  // must keep its own payload.
  Connection.MsgBinaryReceived().Clear();
  TkstMemoryStream part;
  part.Write("F1");
  C.DispatchFragmented(&Connection, part, opText, true);
  Connection.SetMsgError("bad frame");
  C.DispatchError(&Connection);
  const TkstWSException failure("Invalid close code");
  // The text is stored as MsgException while the log shows the exception object's message, and the
  // call also drops the connection.
  C.HandleConnectionException(&Connection, "ignored text", &failure);
  Connection.SetCloseCode(1000);
  // The disconnect comes last because it releases the connection, and no event should follow that.
  C.DispatchDisconnect(&Connection);
}

// Expected log for RaiseAll in raising order, the same for every routing mode.
const std::vector<std::string> kAllEvents = {
    "connect",         "message hello",
    "binary B1",       "fragment F1 1 more",
    "error bad frame", "exception TkstWSException Invalid close code",
    "disconnect 1000",
};

TEST(Routing, NoSyncRunsEveryHandlerOnTheRaisingThread) {
  TTestComponent component;
  TLog log;
  Attach(component, log);
  auto connection = std::make_shared<TFakeConnection>();
  std::thread::id raiser;
  // Joining before the checks means every handler has finished, so the log and counters are stable
  // when read.
  std::thread worker([&] {
    raiser = std::this_thread::get_id();
    RaiseAll(component, *connection);
  });
  worker.join();
  EXPECT_EQ(log.Get(), kAllEvents);
  for (auto id : log.Threads) EXPECT_EQ(id, raiser);
  EXPECT_EQ(connection->Disconnects, 1);  // the exception dropped it
  EXPECT_EQ(connection->MsgException(), "ignored text");
  EXPECT_EQ(component.Releases, 1);
  // The release on disconnect marks the connection freed, and the shared_ptr still keeps the
  // object readable.
  EXPECT_TRUE(connection->Freed());
}

// Runs the same checks in both main-thread modes; SetUp makes the test thread the main thread and
// drains leftovers from earlier tests so they cannot reach this log.
class RoutingOnMainThread : public ::testing::TestWithParam<TwsNotifyEvent> {
 protected:
  void SetUp() override {
    TkstMainThread::SetMainThread();
    TkstMainThread::Drain();
  }
  void TearDown() override { TkstMainThread::Drain(); }
  // Drains until Done holds, at most kPatience.
  template <class TDone>
  static bool DrainUntil(TDone Done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!Done() && std::chrono::steady_clock::now() < deadline) TkstMainThread::WaitAndDrain(20);
    // Checks Done once more after the loop, so a condition reached during the last drain still
    // counts as success.
    return Done();
  }
};

TEST_P(RoutingOnMainThread, EveryHandlerRunsOnTheMainThreadWithThePayloadOfItsMoment) {
  TTestComponent component;
  component.SetNotifyEvents(GetParam());
  TLog log;
  Attach(component, log);
  std::atomic<bool> raised{false};
  std::weak_ptr<TFakeConnection> watch;
  const TwsNotifyEvent mode = GetParam();
  // The connection lives only inside the worker, so once the worker ends, only queued
  // notifications can keep it alive.
  std::thread worker([&] {
    auto connection = std::make_shared<TFakeConnection>();
    watch = connection;
    RaiseAll(component, *connection);
    // neSynchronous: every handler has run by now.
    if (mode == neSynchronous) {
      EXPECT_EQ(log.Count(), kAllEvents.size());
    }
    raised = true;
  });  // the worker drops its reference: queued events keep the connection
  // This thread must drain before joining: in neSynchronous the worker waits for each handler to
  // run here, so joining first could never return.
  ASSERT_TRUE(DrainUntil([&] { return raised && log.Count() == kAllEvents.size(); }));
  worker.join();
  EXPECT_EQ(log.Get(), kAllEvents);
  // Every handler ran on the draining thread, which SetUp registered as the main thread.
  for (auto id : log.Threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(component.Releases, 1);
  EXPECT_TRUE(watch.expired());  // released after its disconnect notification
}

// The component is destroyed with notifications still queued. The drain then calls no handler, yet
// the queued disconnect still frees its connection.
TEST(Routing, DestroyingComponentDropsQueuedNotificationsAndFreesDisconnected) {
  TkstMainThread::SetMainThread();
  TLog log;
  auto connection = std::make_shared<TFakeConnection>();
  // Only other receives a disconnect, so it is the one expected to be freed, while connection only
  // had a message.
  auto other = std::make_shared<TFakeConnection>();
  {
    TTestComponent component;
    component.SetNotifyEvents(neAsynchronous);  // queued, not yet drained
    Attach(component, log);
    connection->SetMsgReceived("late");
    component.DispatchMessage(connection.get());
    component.DispatchDisconnect(other.get());
  }
  TkstMainThread::Drain();  // the queued drains find the component gone
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(other->Freed());
  EXPECT_FALSE(connection->Freed());
}

INSTANTIATE_TEST_SUITE_P(Modes, RoutingOnMainThread,
                         ::testing::Values(neAsynchronous, neSynchronous));

// Tests both ways of silencing a connection in all three modes: no handler runs, yet the
// disconnect still releases and frees the connection once.
TEST(Routing, InternalOrSilencedConnectionsRaiseNothingButAreReleased) {
  enum TKind { kInternal, kNoNotify };
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    for (TKind kind : {kInternal, kNoNotify}) {
      SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(kind));
      // Set for each case so the queued modes post to this thread, and Drain below runs what they
      // posted.
      TkstMainThread::SetMainThread();
      TTestComponent component;
      component.SetNotifyEvents(mode);
      TLog log;
      Attach(component, log);
      TFakeConnection connection;
      if (kind == kInternal) {
        connection.SetIsInternal(true);
      } else {
        connection.SetNotifyConnection(false);
        connection.SetNotifyDisconnection(false);
      }
      component.DispatchConnect(&connection);
      component.DispatchDisconnect(&connection);
      TkstMainThread::Drain();
      EXPECT_EQ(log.Count(), 0u);
      EXPECT_EQ(component.Releases, 1);
      EXPECT_TRUE(connection.Freed());
    }
  }
}

// Once the component is destroying, no dispatch, direct handler call or server exception reaches a
// handler, and the exception path no longer releases or disconnects.
TEST(Routing, ADestroyingComponentReachesNoHandler) {
  TTestComponent component;
  TLog log;
  Attach(component, log);
  TFakeConnection connection;
  component.StartDestroying();
  EXPECT_TRUE(component.IsDestroying());
  RaiseAll(component, connection);
  component.CallOnMessage(&connection, "direct");
  component.DispatchServerException("server", nullptr);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_EQ(component.Releases, 0);
  EXPECT_EQ(connection.Disconnects, 0);
}

// The handler spins until destruction has begun, so delete must block until the handler returns;
// handler_done being true right after delete shows it waited.
TEST(Routing, DestructionWaitsForAHandlerRunningOnAnotherThread) {
  auto* component = new TTestComponent;
  std::atomic<bool> entered{false};
  std::atomic<bool> handler_done{false};
  // The handler reads component through the captured pointer after delete has started, which works
  // only because the destructor waits for it.
  component->OnMessage = [&](TkstTCPConnection_Base*, const std::string&) {
    entered = true;
    // Goes on using the component after its destruction has begun.
    for (int i = 0; i < 30000 && !component->IsDestroying(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(component->IsDestroying());
    handler_done = true;
  };
  TFakeConnection connection;
  connection.SetMsgReceived("x");
  std::thread worker([&] { component->DispatchMessage(&connection); });
  for (int i = 0; i < 3000 && !entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(entered);
  delete component;
  EXPECT_TRUE(handler_done);
  worker.join();
}

// The handler's exception reaches the caller, yet the connection has already been released.
TEST(Routing, DisconnectIsReleasedEvenWhenItsHandlerFails) {
  TTestComponent component;
  component.OnDisconnect = [](TkstTCPConnection_Base*, int) {
    throw std::runtime_error("handler failed");
  };
  TFakeConnection connection;
  EXPECT_THROW(component.DispatchDisconnect(&connection), std::runtime_error);
  EXPECT_EQ(component.Releases, 1);
}

TEST(Routing, ExceptionReports) {
  TTestComponent component;
  TLog log;
  Attach(component, log);
  TFakeConnection connection;
  // No exception object: the handler gets one carrying the text.
  component.HandleConnectionException(&connection, "HeartBeat Timeout exceeded.", nullptr);
  // With an empty what(), the text passed in is used instead, and the report is a TkstException
  // because runtime_error is foreign.
  const std::runtime_error foreign("");
  component.HandleConnectionException(&connection, "empty message", &foreign);
  const std::runtime_error server("bind failed");
  // A null connection makes this a server-level report: the foreign exception keeps its own text
  // and no connection is dropped, so three calls give two disconnects.
  component.HandleConnectionException(nullptr, "server text", &server);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{
                           "exception TkstException HeartBeat Timeout exceeded.",
                           "exception TkstException empty message",
                           "exception server foreign bind failed",
                       }));
  EXPECT_EQ(connection.Disconnects, 2);

  // Without a handler the connection is only dropped.
  component.OnException = nullptr;
  component.HandleConnectionException(&connection, "x", nullptr);
  EXPECT_EQ(connection.Disconnects, 3);
  EXPECT_EQ(log.Count(), 3u);

  // A failing handler is swallowed there and the connection still dropped.
  component.OnException = [](TkstTCPConnection_Base*, const std::exception&) {
    throw std::runtime_error("report failed");
  };
  EXPECT_NO_THROW(component.HandleConnectionException(&connection, "y", nullptr));
  EXPECT_EQ(connection.Disconnects, 4);
}

// Held messages come out grouped by kind, not interleaved: t1 and t2, then b1 and b2, then the
// fragment, each group in arrival order.
TEST(HeldMessages, TextsFirstThenBinariesThenFragmentsEachInArrivalOrder) {
  TTestComponent component;
  TLog log;
  Attach(component, log);
  TFakeConnection connection;
  component.HoldMessages(true);
  auto text = [&](const char* T) {
    connection.SetMsgReceived(T);
    component.DispatchMessage(&connection);
  };
  auto binary = [&](const char* B) {
    connection.MsgBinaryReceived().Clear();
    connection.MsgBinaryReceived().Write(B);
    component.DispatchBinary(&connection);
  };
  text("t1");
  binary("b1");
  TkstMemoryStream part;
  part.Write("f1");
  // opBinary logs as 2, and More set to false logs as "last".
  component.DispatchFragmented(&connection, part, opBinary, false);
  text("t2");
  binary("b2");
  component.DispatchConnect(&connection);  // not a message: never held
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"connect"}));
  // Turning holding off delivers everything held before this call returns.
  component.HoldMessages(false);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"connect", "message t1", "message t2", "binary b1",
                                                 "binary b2", "fragment f1 2 last"}));
  text("t3");  // holding is off again
  EXPECT_EQ(log.Count(), 7u);
  component.HoldMessages(false);  // nothing left to deliver
  EXPECT_EQ(log.Count(), 7u);
}

// DeliverHeldMessages empties the hold while holding stays on, so t2 is held again; QueueClear
// then discards it, and the final release delivers nothing.
TEST(HeldMessages, DeliveringWhileStillHoldingHandsOverInsteadOfRequeueing) {
  TTestComponent component;
  TLog log;
  Attach(component, log);
  TFakeConnection connection;
  component.HoldMessages(true);
  connection.SetMsgReceived("t1");
  component.DispatchMessage(&connection);
  component.DeliverHeldMessages();  // holding stays on
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"message t1"}));
  connection.SetMsgReceived("t2");
  component.DispatchMessage(&connection);
  EXPECT_EQ(log.Count(), 1u);
  component.QueueClear();
  component.HoldMessages(false);
  EXPECT_EQ(log.Count(), 1u);
}

// Attaching a handler while holding does not bring back a message raised when no OnMessage was
// set: that message was never kept.
TEST(HeldMessages, AMessageWithoutHandlerIsDroppedEvenWhenHeld) {
  TTestComponent component;
  TLog log;
  TFakeConnection connection;
  component.HoldMessages(true);
  connection.SetMsgReceived("lost");
  component.DispatchMessage(&connection);
  Attach(component, log);
  component.HoldMessages(false);
  EXPECT_EQ(log.Count(), 0u);
}

// A new component's defaults; indexed locks exist for 0 through 5, and index 6 raises
// TkstListError.
TEST(Components, LocksAndVersion) {
  TTestComponent component;
  EXPECT_EQ(component.Version(), "2023.2.0");
  EXPECT_FALSE(component.IsDesigning());
  EXPECT_FALSE(component.IsLoading());
  EXPECT_FALSE(component.IsDestroying());
  EXPECT_EQ(component.NotifyEvents(), neNoSync);
  EXPECT_TRUE(component.HasCS());
  EXPECT_TRUE(component.HasCSIndexed(5));
  EXPECT_FALSE(component.HasCSIndexed(6));
  component.LockCSIndexed(0);
  component.UnlockCSIndexed(0);
  EXPECT_THROW(component.LockCSIndexed(6), TkstListError);
}

}  // namespace
}  // namespace kst
