#pragma once
// The library's own worker thread and the thread that knows its identity.
//
// TkstThread runs Run() once, or again and again in Loop mode, on an operating
// system thread with a small stack of its own (thousands of connection threads
// must fit in memory). Terminate() sets a flag Run() reads and wakes every wait
// of the thread; destruction terminates and waits for the thread to end. A
// thread may also be handed to itself to free when it ends (FreeWhenFinished).
//
// A constructor never starts the thread: it must not run while the derived part
// of the object is still being built. Create<T>() builds and starts in one go
// unless CreateSuspended was given; otherwise the owner calls Start().
// A subclass whose Run() reads its own members calls TerminateAndWaitFor() first
// thing in its destructor, so the thread is gone before those members are.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/kstBase_Exceptions.h"

namespace kst {

// The operating system refused to create a thread.
KST_DECLARE_EXCEPTION(TkstThreadError, TkstException)

inline constexpr char kThreadCreateFailed[] = "Thread creation failed (error %d)";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KST_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KST_SANITIZED_STACKS 1
#endif
#endif

class TkstThread {
 public:
#ifdef KST_SANITIZED_STACKS
  // Sanitizers pad every frame; give their builds the same headroom.
  static constexpr size_t kDefaultStackSize = 1024 * 1024;
#else
  static constexpr size_t kDefaultStackSize = 256 * 1024;
#endif

  // StackSize 0 uses the system default (usually 8 MiB).
  TkstThread(bool CreateSuspended, bool Loop, std::string Name,
             size_t StackSize = kDefaultStackSize);
  virtual ~TkstThread();
  TkstThread(const TkstThread&) = delete;
  TkstThread& operator=(const TkstThread&) = delete;

  // Builds a T and starts it unless it was made suspended.
  template <class T, class... Args>
  static std::unique_ptr<T> Create(Args&&... A) {
    auto thread = std::make_unique<T>(std::forward<Args>(A)...);
    if (!thread->CreateSuspended()) thread->Start();
    return thread;
  }

  // First call creates the operating-system thread; later calls resume a
  // stopped loop. Nothing happens once terminated. Raises TkstThreadError.
  void Start();
  // Loop mode: pause before the next cycle until Start.
  void Stop();
  // Sets the terminated flag and wakes every wait of the thread. The current
  // Run() goes on until it looks at the flag.
  void Terminate();
  // Waits until the thread has ended (joins it). Not from the thread itself,
  // and not for a thread that frees itself.
  void WaitFor();
  void TerminateAndWaitFor();

  // Hands the object to its own thread, which frees it when it ends, and
  // terminates it. False when no running thread can do that (never started,
  // or already ended): the caller still owns the object and must free it.
  bool FreeWhenFinished();
  void SetFreeOnTerminate(bool Value);
  bool FreeOnTerminate() const { return FFreeOnTerminate; }

  bool Terminated() const { return FTerminated; }
  bool Stopped() const { return FStopped; }
  bool Started() const { return FStarted; }
  bool Finished() const { return FFinished; }
  bool Loop() const { return FLoop; }
  bool CreateSuspended() const { return FCreateSuspended; }
  const std::string& Name() const { return FName; }
  size_t StackSize() const { return FStackSize; }
  // True when called on this object's own thread.
  bool IsOwnThread() const;

  // Objects alive right now; lets tests see that self-freeing threads went.
  static size_t InstanceCount();

 protected:
  // One cycle of work; called once, or repeatedly in Loop mode while neither
  // terminated nor stopped.
  virtual void Run() = 0;
  // An exception escaping Run() ends the thread; this sees it first.
  virtual void HandleRunException(const std::exception& E);
  // Name given to the operating-system thread when it starts (cut to 15 chars).
  virtual std::string ThreadName() const { return FName; }

  // Blocks until Deadline or until terminated; true when terminated.
  bool WaitUntilTerminated(std::chrono::steady_clock::time_point Deadline);
  // Blocks until Ready() holds or the thread is terminated; true when
  // terminated. Ready is evaluated under the thread's state lock; whoever
  // changes what it reads calls NotifyStateChanged() afterwards.
  template <class TPred>
  bool WaitUntil(TPred Ready) {
    std::unique_lock<std::mutex> lock(FStateLock);
    FStateChanged.wait(lock, [&] { return FTerminated.load() || Ready(); });
    return FTerminated;
  }
  void NotifyStateChanged();

 private:
  static void* ThreadMain(void* Self);
  void Execute();

  const bool FCreateSuspended;
  const bool FLoop;
  const std::string FName;
  const size_t FStackSize;

  mutable std::mutex FStateLock;  // guards creation, stop/terminate waits, self-freeing
  std::condition_variable FStateChanged;
  std::mutex FJoinLock;  // one joiner at a time
  pthread_t FHandle{};
  bool FJoined = false;  // under FJoinLock
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStopped{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFreeOnTerminate{false};
};

// A thread that records the operating-system id of the thread running it and
// whether a user handler is running on it.
class TkstIdThread : public TkstThread {
 public:
  TkstIdThread(bool CreateSuspended, bool Loop, std::string Name,
               size_t StackSize = kDefaultStackSize);

  std::string DebugName() const;
  void SetDebugName(std::string Value);
  // Kernel thread id of the running thread; 0 until its first cycle.
  uint32_t ThreadId() const { return FThreadId; }
  bool IsExecuting() const { return FIsExecuting; }
  bool IsCurrentThread() const;

 protected:
  // Records the thread id; subclasses call it at the start of their Run().
  void Run() override;
  std::string ThreadName() const override;

  std::atomic<uint32_t> FThreadId{0};
  std::atomic<bool> FIsExecuting{false};

 private:
  mutable std::mutex FNameLock;
  std::string FDebugName;
};

}  // namespace kst
