/*
 * Checks the thread wrapper's life cycle: starting suspended or at once, a looping Run that
 * repeats until terminated, Stop and Start to pause and resume, Terminate waking a wait, identity
 * and stack size, exceptions in Run, and a thread freeing itself when finished. TProbeThread calls
 * the base Run and then a test-supplied body on each cycle, and records exceptions that reach its
 * handler. TCycles counts cycles under a lock, so the test thread can wait for a given count with
 * a time limit.
 */
#include "base/kstThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace kst {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);

// Counts cycles and lets the test wait for a number of them.
struct TCycles {
  std::mutex Lock;
  std::condition_variable Changed;
  int Count = 0;

  void Add() {
    {
      std::lock_guard<std::mutex> guard(Lock);
      ++Count;
    }
    // Notifies after releasing the lock, so a woken waiter does not block on it again.
    Changed.notify_all();
  }
  // Returns false if N cycles have not arrived within kPatience, so the caller can assert instead
  // of hanging.
  bool WaitFor(int N) {
    std::unique_lock<std::mutex> lock(Lock);
    return Changed.wait_for(lock, kPatience, [&] { return Count >= N; });
  }
  int Get() {
    std::lock_guard<std::mutex> guard(Lock);
    return Count;
  }
};

// Calls the base Run first and then the body, so each loop cycle makes one body call.
class TProbeThread : public TkstIdThread {
 public:
  TProbeThread(bool Suspended, bool Loop, std::function<void(TProbeThread&)> Body,
               size_t Stack = kDefaultStackSize)
      : TkstIdThread(Suspended, Loop, "probe", Stack), FBody(std::move(Body)) {}
  // Terminates and joins before the members go, since the running thread still uses FBody;
  // Destroyed is set last.
  ~TProbeThread() override {
    TerminateAndWaitFor();
    if (Destroyed) *Destroyed = true;
  }
  // Set by a test before the thread may finish; the destructor writes through it, possibly on the
  // thread itself.
  std::atomic<bool>* Destroyed = nullptr;
  std::atomic<bool> SawException{false};
  using TkstThread::WaitUntilTerminated;

 protected:
  void Run() override {
    TkstIdThread::Run();
    FBody(*this);
  }
  // Overrides the base handling so a test can see that an exception thrown by the body reached it.
  void HandleRunException(const std::exception&) override { SawException = true; }

 private:
  std::function<void(TProbeThread&)> FBody;
};

TEST(Thread, SuspendedWaitsForStartAndLoopRepeatsUntilTerminated) {
  TCycles cycles;
  auto thread = TkstThread::Create<TProbeThread>(true, true, [&](TProbeThread&) { cycles.Add(); });
  EXPECT_FALSE(thread->Started());
  EXPECT_EQ(cycles.Get(), 0);
  thread->Start();
  ASSERT_TRUE(cycles.WaitFor(5));
  thread->TerminateAndWaitFor();
  const int after = cycles.Get();
  EXPECT_TRUE(thread->Finished());
  // Once terminated, Start does not restart the loop, so the cycle count stays at its value from
  // termination.
  thread->Start();  // no effect once terminated
  thread->WaitFor();
  EXPECT_EQ(cycles.Get(), after);
}

TEST(Thread, CreateStartsUnlessSuspendedAndRunsOnceWithoutLoop) {
  TCycles cycles;
  auto thread =
      TkstThread::Create<TProbeThread>(false, false, [&](TProbeThread&) { cycles.Add(); });
  EXPECT_TRUE(thread->Started());
  thread->WaitFor();
  EXPECT_EQ(cycles.Get(), 1);
  EXPECT_TRUE(thread->Finished());
}

TEST(Thread, StopPausesTheLoopAndStartResumesIt) {
  TCycles cycles;
  std::atomic<bool> stop_now{false};
  auto thread = TkstThread::Create<TProbeThread>(false, true, [&](TProbeThread& self) {
    cycles.Add();
    // exchange clears the flag, so Stop is called from one cycle only.
    if (stop_now.exchange(false)) self.Stop();
  });
  ASSERT_TRUE(cycles.WaitFor(1));
  stop_now = true;
  for (int i = 0; i < 3000 && !thread->Stopped(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(thread->Stopped());
  const int paused = cycles.Get();
  // Start resumes the paused loop; two more cycles show it runs again.
  thread->Start();
  ASSERT_TRUE(cycles.WaitFor(paused + 2));
  thread->TerminateAndWaitFor();
}

TEST(Thread, TerminateWakesAWait) {
  std::atomic<bool> woke_terminated{false};
  std::atomic<bool> entered{false};
  auto thread = TkstThread::Create<TProbeThread>(false, false, [&](TProbeThread& self) {
    entered = true;
    // The deadline is an hour away, so the wait is expected to return true when Terminate wakes
    // it, long before that.
    woke_terminated =
        self.WaitUntilTerminated(std::chrono::steady_clock::now() + std::chrono::hours(1));
  });
  for (int i = 0; i < 3000 && !entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  thread->Terminate();
  thread->WaitFor();
  EXPECT_TRUE(woke_terminated);
}

TEST(Thread, IdentityAndStackSize) {
  std::atomic<uint32_t> seen_id{0};
  std::atomic<bool> current_inside{false};
  std::atomic<size_t> stack{0};
  constexpr size_t kStack = 512 * 1024;
  auto thread = TkstThread::Create<TProbeThread>(
      true, false,
      [&](TProbeThread& self) {
        // Kernel thread id, compared with ThreadId() after the run; ThreadId() reads 0 before
        // Start.
        seen_id = static_cast<uint32_t>(syscall(SYS_gettid));
        current_inside = self.IsCurrentThread();
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          size_t size = 0;
          pthread_attr_getstacksize(&attr, &size);
          stack = size;
          pthread_attr_destroy(&attr);
        }
      },
      kStack);
  EXPECT_EQ(thread->ThreadId(), 0u);
  EXPECT_FALSE(thread->IsCurrentThread());
  thread->Start();
  thread->WaitFor();
  EXPECT_EQ(thread->ThreadId(), seen_id.load());
  EXPECT_TRUE(current_inside);
  EXPECT_FALSE(thread->IsCurrentThread());
  // The system may round a requested stack size up, so only a range is checked.
  EXPECT_GE(stack.load(), kStack);
  EXPECT_LE(stack.load(), 4 * kStack);  // not the 8 MiB default
}

TEST(Thread, ExceptionInRunEndsTheThreadAndIsSeen) {
  TCycles cycles;
  auto thread = TkstThread::Create<TProbeThread>(false, true, [&](TProbeThread&) {
    cycles.Add();
    // Throwing in a looping body ends the thread after one cycle instead of starting the next.
    throw std::runtime_error("boom");
  });
  thread->WaitFor();
  EXPECT_TRUE(thread->SawException);
  EXPECT_EQ(cycles.Get(), 1);
}

TEST(Thread, FreeWhenFinishedFreesTheObjectOnItsOwnThread) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> release{false};
  auto thread = TkstThread::Create<TProbeThread>(false, true, [&](TProbeThread& self) {
    while (!release && !self.Terminated())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  thread->Destroyed = &destroyed;
  // Returns true for a running thread, which from then on deletes the object when it ends; that is
  // why the unique_ptr gives up ownership.
  ASSERT_TRUE(thread->FreeWhenFinished());
  thread.release();  // the thread owns itself now
  release = true;
  // destroyed is set by the destructor, so seeing it true shows the thread deleted itself.
  for (int i = 0; i < 3000 && !destroyed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(destroyed);

  // Never started, or already ended: the caller keeps the object.
  auto idle = std::make_unique<TProbeThread>(true, true, [](TProbeThread&) {});
  // false means the caller keeps ownership, so the unique_ptrs still delete these objects.
  EXPECT_FALSE(idle->FreeWhenFinished());
  auto done = TkstThread::Create<TProbeThread>(false, false, [](TProbeThread&) {});
  done->WaitFor();
  EXPECT_FALSE(done->FreeWhenFinished());
}

}  // namespace
}  // namespace kst
