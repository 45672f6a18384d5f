/*
 * Exercises TkstTimer: intervals rounded to whole steps, firing on the timer's own thread,
 * termination cutting a long wait short, exceptions passed to OnException, and ReleaseTimer called
 * from the handler, from another thread and on the main thread. TTicks records each tick's time
 * and thread under a mutex and signals a condition variable, so the test thread waits up to
 * kPatience instead of sleeping for fixed amounts. Each test sets the interval and handlers before
 * enabling the timer and ends with ReleaseTimer, which the tests expect to null the owning
 * pointer. The main-thread suite runs once per notification mode and drains the main-thread queue
 * so that handlers run.
 */
#include "base/kstTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/kstBase_Helpers.h"
#include "base/kstMainThread.h"

namespace kst {
namespace {

// Upper bound for every wait in this file, so a test fails instead of hanging when a tick never
// comes; a passing run never waits this long.
constexpr auto kPatience = std::chrono::seconds(30);

// What the handlers saw, for the test thread to wait on.
struct TTicks {
  std::mutex Lock;
  std::condition_variable Changed;
  // Ticks() value at each handler call, in call order; the tests read it without the lock only
  // after ReleaseTimer.
  std::vector<uint64_t> Times;
  // Thread of each call, appended in step with Times so index i of both describes the same tick.
  std::vector<std::thread::id> Threads;
  int Exceptions = 0;

  // Appends under the lock but notifies after releasing it, so a woken waiter does not at once
  // block on a mutex the notifier still holds.
  void Tick() {
    {
      std::lock_guard<std::mutex> guard(Lock);
      Times.push_back(Ticks());
      Threads.push_back(std::this_thread::get_id());
    }
    Changed.notify_all();
  }
  void Exception() {
    {
      std::lock_guard<std::mutex> guard(Lock);
      ++Exceptions;
    }
    Changed.notify_all();
  }
  // Returns false if fewer than N ticks arrived within kPatience; the predicate form also counts
  // ticks recorded before the wait began and ignores spurious wakeups.
  bool WaitTicks(size_t N) {
    std::unique_lock<std::mutex> lock(Lock);
    return Changed.wait_for(lock, kPatience, [&] { return Times.size() >= N; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(Lock);
    return Times.size();
  }
};

// Lets a test see the moment a self-freeing timer is gone.
class TProbeTimer : public TkstTimer {
 public:
  // Destroyed must outlive the timer, because the destructor writes through it from whichever
  // thread frees the timer.
  explicit TProbeTimer(std::atomic<bool>* Destroyed) : FDestroyed(Destroyed) {}
  ~TProbeTimer() override { *FDestroyed = true; }

 private:
  std::atomic<bool>* FDestroyed;
};

// Polls until Flag is set or kPatience passes and returns the flag's final value. With
// DrainMainThread the polling thread also runs queued main-thread calls, which is needed when the
// awaited event happens inside such a call.
bool WaitFlag(const std::atomic<bool>& Flag, bool DrainMainThread = false) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!Flag && std::chrono::steady_clock::now() < deadline) {
    if (DrainMainThread)
      TkstMainThread::WaitAndDrain(10);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Flag;
}

TEST(Timer, IntervalRoundsUpToWholeSteps) {
  TTicks ticks;
  auto timer = std::make_unique<TkstTimer>();
  // Defaults: a one-minute interval, and handlers called directly on the timer thread.
  EXPECT_EQ(timer->Interval(), 60000);
  EXPECT_EQ(timer->NotifyEvents(), neNoSync);
  timer->SetInterval(250);
  timer->OnTimer = [&](TkstTimer*) { ticks.Tick(); };
  // Taken before enabling, so the first measured gap includes the whole first wait.
  const uint64_t started = Ticks();
  timer->SetEnabled(true);
  ASSERT_TRUE(ticks.WaitTicks(3));
  // ReleaseTimer takes the owning pointer by reference and leaves it null.
  ReleaseTimer(timer);
  EXPECT_EQ(timer, nullptr);
  // 250 ms waits three 100 ms steps: every gap is at least 300 ms.
  EXPECT_GE(ElapsedTicks(started, ticks.Times[0]), 300u);
  // Starts at 1 so each tick is compared with the one before it; the streamed index names the
  // failing gap.
  for (size_t i = 1; i < ticks.Times.size(); ++i)
    EXPECT_GE(ElapsedTicks(ticks.Times[i - 1], ticks.Times[i]), 300u) << i;
}

TEST(Timer, ZeroIntervalFiresEveryCycleOnTheTimerThread) {
  TTicks ticks;
  auto timer = std::make_unique<TkstTimer>();
  timer->SetInterval(0);
  timer->OnTimer = [&](TkstTimer* Sender) {
    // Holds because, with the default notification mode, the handler runs on the timer's own
    // thread.
    EXPECT_TRUE(Sender->IsCurrentThread());
    EXPECT_TRUE(Sender->IsExecuting());
    ticks.Tick();
  };
  timer->SetEnabled(true);
  // Twenty ticks at interval 0 show that the timer keeps cycling without stalling between calls.
  ASSERT_TRUE(ticks.WaitTicks(20));
  ReleaseTimer(timer);
  // Compared only after release, when Threads is no longer being written.
  EXPECT_NE(ticks.Threads[0], std::this_thread::get_id());
}

TEST(Timer, TerminatingDuringTheWaitEndsItWithoutATick) {
  TTicks ticks;
  auto timer = std::make_unique<TkstTimer>();
  // One hour, so any return from WaitFor within the test's time can only come from termination
  // cutting the wait short.
  timer->SetInterval(3600 * 1000);
  timer->OnTimer = [&](TkstTimer*) { ticks.Tick(); };
  timer->SetEnabled(true);
  // Polls up to 3000 × 10 ms = 30 s for the cycle to start, since ThreadId stays 0 until then;
  // disabling earlier would not exercise waking a wait that is already running.
  for (int i = 0; i < 3000 && timer->ThreadId() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(timer->ThreadId(), 0u) << "the cycle never began";
  // Disabling a running timer terminates its cycle, as the check on Finished below requires.
  timer->SetEnabled(false);
  timer->WaitFor();  // an hour unless terminating wakes the wait
  EXPECT_TRUE(timer->Finished());
  EXPECT_EQ(ticks.Count(), 0u);
  timer->SetEnabled(true);  // a terminated timer stays ended
  timer->WaitFor();
  EXPECT_EQ(ticks.Count(), 0u);
  ReleaseTimer(timer);
}

TEST(Timer, FailingHandlerNeverStopsTheTimer) {
  // Three ways a failure can be reported: no OnException, one that returns, and one that throws in
  // turn.
  enum TReport { kNoOnException, kOnException, kFailingOnException };
  for (TReport report : {kNoOnException, kOnException, kFailingOnException}) {
    // Failure messages carry the report mode as 0, 1 or 2.
    SCOPED_TRACE(report);
    TTicks ticks;
    auto timer = std::make_unique<TkstTimer>();
    timer->SetInterval(0);
    timer->OnTimer = [&](TkstTimer*) {
      ticks.Tick();
      // Thrown on every tick, so reaching three ticks proves the timer keeps cycling after each
      // throw.
      throw std::runtime_error("tick failed");
    };
    if (report != kNoOnException) {
      timer->OnException = [&, report](TkstTimer* Sender, const std::exception& E) {
        EXPECT_STREQ(E.what(), "tick failed");
        EXPECT_TRUE(Sender->IsExecuting());
        ticks.Exception();
        // A throwing OnException must not stop the timer either, because the three-tick wait still
        // has to succeed.
        if (report == kFailingOnException) throw std::runtime_error("report failed");
      };
    }
    timer->SetEnabled(true);
    ASSERT_TRUE(ticks.WaitTicks(3));
    ReleaseTimer(timer);
    // Read after release, when the timer thread no longer appends.
    EXPECT_FALSE(ticks.Times.empty());
    if (report != kNoOnException) {
      EXPECT_GE(ticks.Exceptions, 2);
    }
  }
}

TEST(Timer, ReleaseFromItsOwnHandlerReturnsAtOnce) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> returned{false};
  // Held through the base pointer, so freeing it runs the TProbeTimer destructor, which sets
  // destroyed.
  std::unique_ptr<TkstTimer> timer = std::make_unique<TProbeTimer>(&destroyed);
  timer->SetInterval(0);
  timer->OnTimer = [&](TkstTimer*) {
    ReleaseTimer(timer);  // would wait for itself forever if it joined
    returned = true;
  };
  timer->SetEnabled(true);
  // The timer is freed on its own thread, so the test polls for the destructor instead of joining
  // anything.
  ASSERT_TRUE(WaitFlag(destroyed));
  EXPECT_TRUE(returned);
  // The captured unique_ptr was nulled by ReleaseTimer on the timer thread.
  EXPECT_EQ(timer, nullptr);
}

TEST(Timer, ReleaseFromAnotherThreadWaitsForTheRunningHandler) {
  std::atomic<bool> inside{false};
  std::atomic<bool> handler_done{false};
  auto timer = std::make_unique<TkstTimer>();
  timer->SetInterval(0);
  timer->OnTimer = [&](TkstTimer* Sender) {
    inside = true;
    // Runs on until the release terminates the timer, then still uses state
    // the releasing owner may free next.
    while (!Sender->Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    handler_done = true;
  };
  timer->SetEnabled(true);
  // Ensures the release happens while the handler is running, not before the first cycle.
  ASSERT_TRUE(WaitFlag(inside));
  ReleaseTimer(timer);
  EXPECT_EQ(timer, nullptr);
  // Already true when ReleaseTimer returns: the release waits for the running handler to finish,
  // not only for termination.
  EXPECT_TRUE(handler_done);
}

// One step, so an asynchronous timer does not queue calls faster than the
// test drains them.
class TimerOnMainThread : public ::testing::TestWithParam<TwsNotifyEvent> {
 protected:
  static constexpr int kInterval = TkstTimer::kStepMs;

  void SetUp() override {
    // Makes the test thread the main thread before any timer queues calls, and runs calls left
    // over from an earlier test so they cannot land here.
    TkstMainThread::SetMainThread();
    TkstMainThread::Drain();
  }
  // Runs any calls still queued so they do not reach the next test.
  void TearDown() override { TkstMainThread::Drain(); }
};

TEST_P(TimerOnMainThread, HandlerRunsWhereTheMainThreadDrains) {
  TTicks ticks;
  auto timer = std::make_unique<TkstTimer>();
  timer->SetInterval(kInterval);
  timer->SetNotifyEvents(GetParam());
  timer->OnTimer = [&](TkstTimer*) { ticks.Tick(); };
  timer->SetEnabled(true);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Handlers run only inside WaitAndDrain on this thread, so the loop keeps draining until three
  // ticks have arrived.
  while (ticks.Count() < 3 && std::chrono::steady_clock::now() < deadline)
    TkstMainThread::WaitAndDrain(50);
  ASSERT_GE(ticks.Count(), 3u);
  // Released without draining: a synchronous timer thread waiting for the
  // main thread must not hold the release up, and calls still queued for the
  // released timer must do nothing.
  ReleaseTimer(timer);
  const size_t seen = ticks.Count();
  TkstMainThread::Drain();
  EXPECT_EQ(ticks.Count(), seen);
  // In both modes every call ran during a drain on the test thread.
  for (auto id : ticks.Threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_P(TimerOnMainThread, ExceptionsOnTheMainThreadReachOnException) {
  TTicks ticks;
  auto timer = std::make_unique<TkstTimer>();
  timer->SetInterval(kInterval);
  timer->SetNotifyEvents(GetParam());
  timer->OnTimer = [&](TkstTimer*) {
    ticks.Tick();
    throw std::runtime_error("main failed");
  };
  timer->OnException = [&](TkstTimer*, const std::exception&) { ticks.Exception(); };
  timer->SetEnabled(true);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ticks.Count() < 3 && std::chrono::steady_clock::now() < deadline)
    TkstMainThread::WaitAndDrain(50);  // never sees the handler's exception
  ReleaseTimer(timer);
  ASSERT_GE(ticks.Count(), 3u);
  EXPECT_GE(ticks.Exceptions, 2);
}

TEST_P(TimerOnMainThread, ReleaseFromTheHandlerOnTheMainThread) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> returned{false};
  std::unique_ptr<TkstTimer> timer = std::make_unique<TProbeTimer>(&destroyed);
  timer->SetInterval(kInterval);
  timer->SetNotifyEvents(GetParam());
  timer->OnTimer = [&](TkstTimer*) {
    if (!timer) return;  // a call queued before the release
    ReleaseTimer(timer);
    returned = true;
  };
  timer->SetEnabled(true);
  // Drains while polling, because the handler that frees the timer runs only inside a drain on
  // this thread.
  ASSERT_TRUE(WaitFlag(destroyed, true));
  EXPECT_TRUE(returned);
}

// Runs each main-thread test once for the asynchronous mode and once for the synchronous mode.
INSTANTIATE_TEST_SUITE_P(Modes, TimerOnMainThread,
                         ::testing::Values(neAsynchronous, neSynchronous));

}  // namespace
}  // namespace kst
