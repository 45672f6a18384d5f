/*
 * One process-wide queue, built on the first use of Queue(), holds the posted routines and the
 * main thread's id under a single mutex. Post appends a routine and wakes any thread waiting in
 * WaitAndDrain. Drain pops routines and runs them one at a time on the calling thread. PostAndWait
 * posts a wrapper that records completion or an exception in a shared waiter, then blocks on that
 * waiter.
 */
#include "base/kstMainThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace kst {

namespace {

struct TWaiter {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  std::exception_ptr Error;
};

struct TQueue {
  std::mutex Lock;
  std::condition_variable Posted;
  std::deque<TkstMainThread::TRoutine> Routines;
  // This is set by the thread whose call first builds the static queue; SetMainThread replaces it.
  std::thread::id MainId = std::this_thread::get_id();
};

TQueue& Queue() {
  static TQueue queue;  // first use is on the main thread in practice
  return queue;
}

}  // namespace

void TkstMainThread::SetMainThread() {
  std::lock_guard<std::mutex> guard(Queue().Lock);
  Queue().MainId = std::this_thread::get_id();
}

bool TkstMainThread::IsMainThread() {
  std::lock_guard<std::mutex> guard(Queue().Lock);
  return Queue().MainId == std::this_thread::get_id();
}

void TkstMainThread::Post(TRoutine Routine) {
  {
    std::lock_guard<std::mutex> guard(Queue().Lock);
    Queue().Routines.push_back(std::move(Routine));
  }
  Queue().Posted.notify_all();
}

void TkstMainThread::PostAndWait(TRoutine Routine) {
  if (IsMainThread()) {
    Routine();
    return;
  }
  // The waiter is shared because the routine notifies after releasing the lock, so the caller may
  // wake and return before notify_all runs.
  auto waiter = std::make_shared<TWaiter>();
  Post([waiter, Routine = std::move(Routine)] {
    try {
      Routine();
    } catch (...) {
      waiter->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> guard(waiter->Lock);
      waiter->Finished = true;
    }
    waiter->Done.notify_all();
  });
  std::unique_lock<std::mutex> lock(waiter->Lock);
  waiter->Done.wait(lock, [&] { return waiter->Finished; });
  if (waiter->Error) std::rethrow_exception(waiter->Error);
}

size_t TkstMainThread::Drain() {
  size_t ran = 0;
  for (;;) {
    TRoutine routine;
    {
      std::lock_guard<std::mutex> guard(Queue().Lock);
      if (Queue().Routines.empty()) return ran;
      routine = std::move(Queue().Routines.front());
      Queue().Routines.pop_front();
    }
    // The routine runs outside the lock, so it may call Post; anything it posts runs in this same
    // Drain call.
    routine();
    ++ran;
  }
}

size_t TkstMainThread::WaitAndDrain(int TimeoutMs) {
  {
    std::unique_lock<std::mutex> lock(Queue().Lock);
    Queue().Posted.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                            [] { return !Queue().Routines.empty(); });
  }
  return Drain();
}

}  // namespace kst
