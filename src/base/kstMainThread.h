#pragma once
// The main-thread queue behind the neAsynchronous and neSynchronous
// notification modes: any thread posts a routine, the main thread runs posted
// routines when it calls Drain (or WaitAndDrain). The console program uses
// neNoSync only and never needs to drain.

#include <functional>

namespace kst {

class TkstMainThread {
 public:
  using TRoutine = std::function<void()>;

  // Records the calling thread as the main thread (the first caller of any
  // operation otherwise, which is the process's main thread in practice).
  static void SetMainThread();
  static bool IsMainThread();

  // Queues Routine for the main thread and returns at once.
  static void Post(TRoutine Routine);
  // Runs Routine on the main thread and waits until it has returned; an
  // exception it raises is raised again here. On the main thread it runs
  // at once.
  static void PostAndWait(TRoutine Routine);

  // Main thread only: runs every queued routine; returns how many ran.
  static size_t Drain();
  // Main thread only: waits up to TimeoutMs for work, then drains.
  static size_t WaitAndDrain(int TimeoutMs);
};

}  // namespace kst
