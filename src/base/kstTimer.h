#pragma once
// A timer thread: one interval after it is enabled, and one interval plus the
// handler's running time apart after that, it fires OnTimer on the thread
// NotifyEvents chooses. Intervals are counted in 100 ms steps (rounded up); an
// interval of 0 or less fires on every cycle without waiting. The wait blocks
// on the thread's condition variable, so terminating wakes it at once and a
// terminated timer never fires again.
//
// Owners set DebugName, Interval, NotifyEvents, OnTimer and OnException, then
// SetEnabled(true). SetEnabled(false) ends the thread for good; to run again,
// release the timer and make a new one. Release with ReleaseTimer, which is
// also safe from inside the timer's own handler.
//
// With neAsynchronous and neSynchronous the handler runs on the main thread
// (TkstMainThread); a call queued there for a timer that has since been
// destroyed does nothing, and destruction waits for a call in progress.

#include <atomic>
#include <functional>
#include <memory>

#include "base/kstBase_Types.h"
#include "base/kstThread.h"

namespace kst {

class TkstTimer;

using TkstTimerOnTimer = std::function<void(TkstTimer* Sender)>;
using TkstTimerOnException = std::function<void(TkstTimer* Sender, const std::exception& E)>;

class TkstTimer : public TkstIdThread {
 public:
  static constexpr int kStepMs = 100;
  static constexpr int kDefaultInterval = 60000;

  TkstTimer();
  ~TkstTimer() override;

  bool Enabled() const { return FEnabled; }
  // true starts the cycles (again nothing when they run); false ends them.
  void SetEnabled(bool Value);
  int Interval() const { return FInterval; }
  void SetInterval(int Value) { FInterval = Value; }
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents; }
  void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents = Value; }

  // Set before enabling; not changed while the timer runs.
  TkstTimerOnTimer OnTimer;
  TkstTimerOnException OnException;

  // Runs OnTimer, marking the timer executing meanwhile. Its exception goes to
  // DoException when OnException is set and is raised on otherwise.
  virtual void DoTimer();
  // Runs OnException, if set, marking the timer executing meanwhile.
  virtual void DoException(const std::exception& E);

 protected:
  void Run() override;

 private:
  struct TLife;
  struct TSyncCall;
  void Fire();
  void RunOnMainThread(const std::shared_ptr<TSyncCall>& Sync);

  std::atomic<bool> FEnabled{false};
  std::atomic<int> FInterval{kDefaultInterval};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  std::shared_ptr<TLife> FLife;
};

// Stops and frees the timer held in Timer and clears Timer. It waits for the
// timer thread to end (and so for a handler that is running), except when
// called from inside the timer's own handler, on the timer thread or as a
// queued call on the main thread: then it returns at once and the timer frees
// itself when its thread ends. A handler must therefore not wait for a thread
// that may be releasing its timer.
void ReleaseTimer(std::unique_ptr<TkstTimer>& Timer);

}  // namespace kst
