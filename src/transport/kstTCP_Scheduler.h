#pragma once
// Worker threads for connections. The default scheduler starts one thread
// per connection and ends it with the connection; the pool keeps up to
// PoolSize idle threads for the next connections. Both can cap the number of
// busy workers (MaxThreads); the listener then waits with new clients left in
// the listen backlog.
//
// Threads get a small stack (kTCPThreadStackSize) so thousands of
// connections fit in memory; std::thread cannot choose it, so these are
// pthreads. Every thread is joined: a worker that ends joins the one that
// ended before it, so at most one finished thread waits to be joined, and
// Shutdown joins that last one.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace kst {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers enlarge every frame.
inline constexpr size_t kTCPThreadStackSize = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kTCPThreadStackSize = 1024 * 1024;
#else
inline constexpr size_t kTCPThreadStackSize = 256 * 1024;
#endif
#else
inline constexpr size_t kTCPThreadStackSize = 256 * 1024;
#endif

// Gives the pages of the calling thread's stack below the frames in use
// back to the system: a deep call made once (a handshake) leaves them
// resident otherwise, for the thread's whole life. Called by a worker that
// is about to wait long; nothing in sanitizer builds.
void ReleaseUnusedStack();

// A joinable thread with a chosen stack size.
class TkstTCPThread {
 public:
  TkstTCPThread() = default;
  ~TkstTCPThread() { Join(); }
  TkstTCPThread(const TkstTCPThread&) = delete;
  TkstTCPThread& operator=(const TkstTCPThread&) = delete;

  // Raises TkstTCPException when the system refuses a thread.
  void Start(std::function<void()> Routine, size_t StackSize = kTCPThreadStackSize);
  // Waits for the routine to return; nothing when not started or joined.
  void Join();
  bool Joinable() const { return FStarted; }
  bool IsCurrent() const;

 private:
  pthread_t FThread{};
  bool FStarted = false;
};

struct TkstTCPYarn;  // one worker thread, reserved for one connection

class TkstTCPScheduler {
 public:
  virtual ~TkstTCPScheduler() = default;
  // Most busy workers, 0 = no limit.
  virtual int MaxThreads() const = 0;
  virtual void SetMaxThreads(int Value) = 0;
  // Called at activation.
  virtual void Init() = 0;
  // Reserves a worker for one connection. Raises
  // TkstTCPSchedulerMaxThreadsExceeded when MaxThreads are busy.
  virtual TkstTCPYarn* AcquireYarn() = 0;
  // Runs Task on the reserved worker; the worker is free again after it.
  virtual void StartYarn(TkstTCPYarn* Yarn, std::function<void()> Task) = 0;
  // Gives back a reservation that never ran a task.
  virtual void ReleaseYarn(TkstTCPYarn* Yarn) = 0;
  // Waits up to TimeoutMs until a worker could be reserved, or CancelWaits.
  virtual void WaitForFreeYarn(int TimeoutMs) = 0;
  virtual void CancelWaits() = 0;
  // Ends idle threads and waits for busy ones; every thread joined after it.
  virtual void Shutdown() = 0;
  virtual size_t ActiveYarns() const = 0;
  virtual size_t ThreadCount() const = 0;
};

// One thread per connection. A thread whose connection ended waits, up to
// kDefaultKeptIdle of them, for the next connection instead of ending: a new
// connection rarely pays for a thread of its own. Thread-safe; FLock guards
// every field below it.
class TkstTCPSchedulerOfThread : public TkstTCPScheduler {
 public:
  static constexpr size_t kDefaultKeptIdle = 64;
  TkstTCPSchedulerOfThread();
  ~TkstTCPSchedulerOfThread() override;

  int MaxThreads() const override;
  void SetMaxThreads(int Value) override;
  size_t StackSize() const;
  void SetStackSize(size_t Value);

  void Init() override;
  TkstTCPYarn* AcquireYarn() override;
  void StartYarn(TkstTCPYarn* Yarn, std::function<void()> Task) override;
  void ReleaseYarn(TkstTCPYarn* Yarn) override;
  void WaitForFreeYarn(int TimeoutMs) override;
  void CancelWaits() override;
  void Shutdown() override;
  size_t ActiveYarns() const override;
  size_t ThreadCount() const override;
  size_t IdleCount() const;

 protected:
  // Idle threads kept for later connections.
  size_t KeptIdle() const;
  void SetKeptIdle(size_t Value);
  // Starts idle threads until Count exist.
  void FillIdle(size_t Count);

 private:
  // A yarn in FThreads whose thread is not started yet.
  TkstTCPYarn* NewYarnLocked();
  // The same, started (with FLock held: only for filling the pool).
  TkstTCPYarn* NewThreadLocked();
  // Starts one idle thread when none is idle (and none are being stopped).
  void AddSpare();
  // Starts the thread of a yarn from NewYarnLocked, FLock not held. One that
  // cannot start leaves FThreads (giving its reservation back when Reserved)
  // and the failure is raised.
  void Launch(TkstTCPYarn* Yarn, size_t StackSize, bool Reserved);
  void ThreadMain(TkstTCPYarn* Yarn);
  void RetireLocked(TkstTCPYarn* Yarn, std::unique_lock<std::mutex>& Lock);
  void ShutdownThreads();

  mutable std::mutex FLock;
  std::condition_variable FFreeCv;     // a worker became free, or waits were cancelled
  std::condition_variable FRetiredCv;  // a thread left FThreads
  std::list<std::unique_ptr<TkstTCPYarn>> FThreads;  // running threads, idle or busy
  std::vector<TkstTCPYarn*> FIdle;
  std::unique_ptr<TkstTCPYarn> FFinished;  // the last thread that ended, not yet joined
  size_t FActive = 0;                      // reserved or running a task
  size_t FKeptIdle = kDefaultKeptIdle;
  int FMaxThreads = 0;
  size_t FStackSize = kTCPThreadStackSize;
  bool FCancelWaits = false;
  bool FStopping = false;  // threads are being stopped: no spares
};

// Keeps up to PoolSize idle threads; Init starts them.
class TkstTCPSchedulerOfThreadPool : public TkstTCPSchedulerOfThread {
 public:
  static constexpr size_t kDefaultPoolSize = 32;
  TkstTCPSchedulerOfThreadPool() { SetKeptIdle(kDefaultPoolSize); }
  size_t PoolSize() const { return KeptIdle(); }
  void SetPoolSize(size_t Value) { SetKeptIdle(Value); }
  void Init() override;
};

}  // namespace kst
