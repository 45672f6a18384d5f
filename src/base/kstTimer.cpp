#include "base/kstTimer.h"

#include <chrono>
#include <mutex>

#include "base/kstMainThread.h"

namespace kst {

// Shared with calls queued on the main thread, which may run after the timer
// is gone: Alive is cleared by the destructor under Lock, and a queued call
// holds Lock while it uses the timer.
struct TkstTimer::TLife {
  std::mutex Lock;
  bool Alive = true;
};

// One neSynchronous firing: the timer thread waits until Finished (or until it
// is terminated, when it leaves without waiting further).
struct TkstTimer::TSyncCall {
  std::atomic<bool> Finished{false};
  std::exception_ptr Error;  // written before Finished is set
};

TkstTimer::TkstTimer() : TkstIdThread(true, true, ""), FLife(std::make_shared<TLife>()) {}

TkstTimer::~TkstTimer() {
  Terminate();
  {
    std::lock_guard<std::mutex> guard(FLife->Lock);
    FLife->Alive = false;
  }
  WaitFor();
}

void TkstTimer::SetEnabled(bool Value) {
  FEnabled = Value;
  if (Value)
    Start();
  else
    Terminate();
}

void TkstTimer::DoTimer() {
  if (!OnTimer) return;
  FIsExecuting = true;
  try {
    OnTimer(this);
  } catch (const std::exception& E) {
    FIsExecuting = false;
    if (!OnException) throw;
    try {
      DoException(E);
    } catch (...) {
      // The report itself failed; reporting that too would only loop.
    }
    return;
  } catch (...) {
    FIsExecuting = false;
    throw;
  }
  FIsExecuting = false;
}

void TkstTimer::DoException(const std::exception& E) {
  if (!OnException) return;
  FIsExecuting = true;
  try {
    OnException(this, E);
  } catch (...) {
    FIsExecuting = false;
    throw;
  }
  FIsExecuting = false;
}

void TkstTimer::Run() {
  try {
    TkstIdThread::Run();
    const int interval = FInterval;
    if (interval > 0) {
      const int steps = (interval + kStepMs - 1) / kStepMs;
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(steps * kStepMs);
      if (WaitUntilTerminated(deadline)) return;
    }
    if (Terminated()) return;
    Fire();
  } catch (const std::exception& E) {
    // A failing handler never ends the timer, not even when OnException fails.
    try {
      DoException(E);
    } catch (...) {
    }
  }
}

void TkstTimer::Fire() {
  switch (FNotifyEvents.load()) {
    case neNoSync:
      DoTimer();
      break;
    case neAsynchronous: {
      std::shared_ptr<TLife> life = FLife;
      TkstMainThread::Post([this, life] {
        std::lock_guard<std::mutex> guard(life->Lock);
        if (life->Alive) RunOnMainThread(nullptr);
      });
      break;
    }
    case neSynchronous: {
      auto sync = std::make_shared<TSyncCall>();
      std::shared_ptr<TLife> life = FLife;
      TkstMainThread::Post([this, life, sync] {
        std::lock_guard<std::mutex> guard(life->Lock);
        if (life->Alive) RunOnMainThread(sync);
      });
      // Terminate wakes this wait, so a main thread that is busy releasing the
      // timer never waits for a call it will not run.
      if (WaitUntil([&] { return sync->Finished.load(); })) return;
      if (sync->Error) std::rethrow_exception(sync->Error);
      break;
    }
  }
}

void TkstTimer::RunOnMainThread(const std::shared_ptr<TSyncCall>& Sync) {
  try {
    DoTimer();
  } catch (const std::exception& E) {
    if (Sync) {
      Sync->Error = std::current_exception();
    } else {
      try {
        DoException(E);
      } catch (...) {
      }
    }
  } catch (...) {
    if (Sync) Sync->Error = std::current_exception();
  }
  if (Sync) {
    Sync->Finished = true;
    NotifyStateChanged();
  }
}

void ReleaseTimer(std::unique_ptr<TkstTimer>& Timer) {
  if (!Timer) return;
  // Only a caller nested inside the handler cannot wait for the thread: the
  // timer's own thread, or the main thread running a queued call. Any other
  // caller waits, so a handler never outlives the owner that released it.
  const bool nested =
      Timer->IsCurrentThread() ||
      (Timer->IsExecuting() && Timer->NotifyEvents() != neNoSync && TkstMainThread::IsMainThread());
  if (!nested) {
    Timer.reset();  // terminates and waits for the thread
    return;
  }
  TkstTimer* timer = Timer.release();
  timer->SetEnabled(false);
  if (timer->FreeWhenFinished()) return;
  // The thread had already ended, so the running handler is a queued call on
  // the main thread: free the timer once that call has returned.
  if (timer->IsCurrentThread() || timer->IsExecuting())
    TkstMainThread::Post([timer] { delete timer; });
  else
    delete timer;
}

}  // namespace kst
