#include "transport/kstTCP_Scheduler.h"

#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "transport/kstTCP_Exceptions.h"

namespace kst {

// One worker thread. Its task is handed over under its own Lock, so that
// starting a connection and a worker waking for it never wait for the
// scheduler's lock, which every thread starting or ending takes.
struct TkstTCPYarn {
  TkstTCPThread Thread;
  std::mutex Lock;             // guards Task, Terminate and Launched
  std::condition_variable Cv;  // a task arrived, the thread is to end, or it was launched
  std::function<void()> Task;
  // Written under the scheduler's lock and Lock both, so either one is
  // enough to read it.
  bool Terminate = false;
  // Before its first task: make one spare idle thread (the pool ran dry
  // when this one was reserved). Written when the yarn is reserved, read
  // once the task reached the thread.
  bool MakeSpare = false;
  // A spare: it joins the idle list itself once it runs.
  bool Spare = false;
  // Thread.Start has returned. Threads are started outside the scheduler's
  // lock, so a thread may want to end before its starter has stored its
  // handle; it waits for this first (whoever joins it reads the handle).
  bool Launched = false;
  std::list<std::unique_ptr<TkstTCPYarn>>::iterator Self;
};

namespace {
// Said by whoever started the yarn's thread, once Thread.Start returned.
void MarkLaunched(TkstTCPYarn& Yarn) {
  std::lock_guard own(Yarn.Lock);
  Yarn.Launched = true;
  Yarn.Cv.notify_one();
}

// Tells the yarn's thread to end; the caller holds the scheduler's lock.
void TerminateLocked(TkstTCPYarn& Yarn) {
  std::lock_guard own(Yarn.Lock);
  Yarn.Terminate = true;
  Yarn.Cv.notify_one();
}
}  // namespace

namespace {
void* ThreadEntry(void* Arg) {
  std::unique_ptr<std::function<void()>> routine(static_cast<std::function<void()>*>(Arg));
  (*routine)();
  return nullptr;
}
}  // namespace

// ---------------------------------------------------------------- TkstTCPThread

void TkstTCPThread::Start(std::function<void()> Routine, size_t StackSize) {
  Join();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(StackSize, PTHREAD_STACK_MIN));
  auto* routine = new std::function<void()>(std::move(Routine));
  const int error = pthread_create(&FThread, &attr, ThreadEntry, routine);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    delete routine;
    throw TkstTCPException(TCPFormat(kTCPCannotCreateThread, TCPErrorText(error).c_str()), error);
  }
  FStarted = true;
}

void TkstTCPThread::Join() {
  if (!FStarted) return;
  pthread_join(FThread, nullptr);
  FStarted = false;
}

bool TkstTCPThread::IsCurrent() const { return FStarted && pthread_equal(FThread, pthread_self()); }

// ----------------------------------------------------- TkstTCPSchedulerOfThread

TkstTCPSchedulerOfThread::TkstTCPSchedulerOfThread() = default;

TkstTCPSchedulerOfThread::~TkstTCPSchedulerOfThread() { ShutdownThreads(); }

int TkstTCPSchedulerOfThread::MaxThreads() const {
  std::lock_guard guard(FLock);
  return FMaxThreads;
}

void TkstTCPSchedulerOfThread::SetMaxThreads(int Value) {
  std::lock_guard guard(FLock);
  FMaxThreads = Value;
  FFreeCv.notify_all();
}

size_t TkstTCPSchedulerOfThread::StackSize() const {
  std::lock_guard guard(FLock);
  return FStackSize;
}

void TkstTCPSchedulerOfThread::SetStackSize(size_t Value) {
  std::lock_guard guard(FLock);
  FStackSize = Value;
}

size_t TkstTCPSchedulerOfThread::KeptIdle() const {
  std::lock_guard guard(FLock);
  return FKeptIdle;
}

void TkstTCPSchedulerOfThread::SetKeptIdle(size_t Value) {
  std::lock_guard guard(FLock);
  FKeptIdle = Value;
}

void TkstTCPSchedulerOfThread::Init() {
  std::lock_guard guard(FLock);
  FCancelWaits = false;
  FStopping = false;
}

void TkstTCPSchedulerOfThread::FillIdle(size_t Count) {
  std::lock_guard guard(FLock);
  while (FThreads.size() < Count) FIdle.push_back(NewThreadLocked());
}

TkstTCPYarn* TkstTCPSchedulerOfThread::NewYarnLocked() {
  FThreads.push_back(std::make_unique<TkstTCPYarn>());
  TkstTCPYarn* yarn = FThreads.back().get();
  yarn->Self = std::prev(FThreads.end());
  return yarn;
}

TkstTCPYarn* TkstTCPSchedulerOfThread::NewThreadLocked() {
  TkstTCPYarn* yarn = NewYarnLocked();
  try {
    // The new thread only waits for a task (under the yarn's own lock).
    yarn->Thread.Start([this, yarn] { ThreadMain(yarn); }, FStackSize);
  } catch (...) {
    FThreads.erase(yarn->Self);
    throw;
  }
  MarkLaunched(*yarn);
  return yarn;
}

TkstTCPYarn* TkstTCPSchedulerOfThread::AcquireYarn() {
  TkstTCPYarn* yarn;
  size_t stackSize;
  {
    std::lock_guard guard(FLock);
    if (FMaxThreads > 0 && FActive >= static_cast<size_t>(FMaxThreads))
      throw TkstTCPSchedulerMaxThreadsExceeded(TCPFormat(kTCPMaxThreadsExceeded, FMaxThreads));
    ++FActive;
    if (!FIdle.empty()) {
      yarn = FIdle.back();
      FIdle.pop_back();
      // The pool ran dry: the worker itself makes the next one a spare, so
      // starting threads runs beside the accepting thread, not on it.
      yarn->MakeSpare = FIdle.empty() && FKeptIdle > 0;
      return yarn;
    }
    yarn = NewYarnLocked();
    yarn->MakeSpare = FKeptIdle > 0;
    stackSize = FStackSize;
  }
  // Reserved already, so nobody else hands it a task.
  Launch(yarn, stackSize, true);
  return yarn;
}

void TkstTCPSchedulerOfThread::Launch(TkstTCPYarn* Yarn, size_t StackSize, bool Reserved) {
  try {
    Yarn->Thread.Start([this, Yarn] { ThreadMain(Yarn); }, StackSize);
  } catch (...) {
    std::lock_guard guard(FLock);
    FThreads.erase(Yarn->Self);
    if (Reserved) {
      --FActive;
      FFreeCv.notify_all();
    }
    FRetiredCv.notify_all();
    throw;
  }
  MarkLaunched(*Yarn);
}

void TkstTCPSchedulerOfThread::AddSpare() {
  TkstTCPYarn* yarn;
  size_t stackSize;
  {
    std::lock_guard guard(FLock);
    if (FStopping || !FIdle.empty() || FKeptIdle == 0) return;
    yarn = NewYarnLocked();
    yarn->Spare = true;
    stackSize = FStackSize;
  }
  // It is idle (and can be reserved) only once it runs, so a thread that
  // failed to start is never handed a connection.
  try {
    Launch(yarn, stackSize, false);
  } catch (...) {
    // The spare is just not made; the next connection starts its own.
  }
}

void TkstTCPSchedulerOfThread::StartYarn(TkstTCPYarn* Yarn, std::function<void()> Task) {
  std::lock_guard own(Yarn->Lock);
  Yarn->Task = std::move(Task);
  Yarn->Cv.notify_one();
}

void TkstTCPSchedulerOfThread::ReleaseYarn(TkstTCPYarn* Yarn) {
  std::lock_guard guard(FLock);
  --FActive;
  FFreeCv.notify_all();
  if (FIdle.size() < FKeptIdle) {
    FIdle.push_back(Yarn);
  } else {
    TerminateLocked(*Yarn);
  }
}

void TkstTCPSchedulerOfThread::ThreadMain(TkstTCPYarn* Yarn) {
  if (std::exchange(Yarn->Spare, false)) {
    std::unique_lock lock(FLock);
    // Not wanted any more (stopping, or enough came back idle meanwhile).
    if (Yarn->Terminate || FIdle.size() >= FKeptIdle) return RetireLocked(Yarn, lock);
    FIdle.push_back(Yarn);
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock own(Yarn->Lock);
      Yarn->Cv.wait(own, [Yarn] { return Yarn->Task || Yarn->Terminate; });
      if (!Yarn->Task) break;
      task = std::move(Yarn->Task);
      Yarn->Task = nullptr;
    }
    if (std::exchange(Yarn->MakeSpare, false)) AddSpare();
    try {
      task();
    } catch (...) {
      // The server's task reports its own errors; nothing may end the thread early.
    }
    task = nullptr;  // drops what the task held, outside the locks
    std::unique_lock lock(FLock);
    --FActive;
    FFreeCv.notify_all();
    if (Yarn->Terminate || FIdle.size() >= FKeptIdle) return RetireLocked(Yarn, lock);
    FIdle.push_back(Yarn);
  }
  std::unique_lock lock(FLock);
  RetireLocked(Yarn, lock);
}

void TkstTCPSchedulerOfThread::RetireLocked(TkstTCPYarn* Yarn, std::unique_lock<std::mutex>& Lock) {
  {
    // Its starter needs only the yarn's lock for this, and is normally long
    // done with it.
    std::unique_lock own(Yarn->Lock);
    Yarn->Cv.wait(own, [Yarn] { return Yarn->Launched; });
  }
  std::erase(FIdle, Yarn);
  std::unique_ptr<TkstTCPYarn> self = std::move(*Yarn->Self);
  FThreads.erase(Yarn->Self);
  std::unique_ptr<TkstTCPYarn> previous = std::move(FFinished);
  FFinished = std::move(self);  // joined by the next thread that ends, or by Shutdown
  FRetiredCv.notify_all();
  Lock.unlock();
  if (previous) previous->Thread.Join();
}

void TkstTCPSchedulerOfThread::WaitForFreeYarn(int TimeoutMs) {
  std::unique_lock lock(FLock);
  FFreeCv.wait_for(lock, std::chrono::milliseconds(std::max(TimeoutMs, 0)), [this] {
    return FCancelWaits || FMaxThreads <= 0 || FActive < static_cast<size_t>(FMaxThreads);
  });
}

void TkstTCPSchedulerOfThread::CancelWaits() {
  std::lock_guard guard(FLock);
  FCancelWaits = true;
  FFreeCv.notify_all();
}

void TkstTCPSchedulerOfThread::ShutdownThreads() {
  std::unique_lock lock(FLock);
  FStopping = true;
  for (auto& yarn : FThreads) TerminateLocked(*yarn);
  FRetiredCv.wait(lock, [this] { return FThreads.empty(); });
  std::unique_ptr<TkstTCPYarn> last = std::move(FFinished);
  lock.unlock();
  if (last) last->Thread.Join();
}

void TkstTCPSchedulerOfThread::Shutdown() { ShutdownThreads(); }

size_t TkstTCPSchedulerOfThread::ActiveYarns() const {
  std::lock_guard guard(FLock);
  return FActive;
}

size_t TkstTCPSchedulerOfThread::ThreadCount() const {
  std::lock_guard guard(FLock);
  return FThreads.size();
}

size_t TkstTCPSchedulerOfThread::IdleCount() const {
  std::lock_guard guard(FLock);
  return FIdle.size();
}

// ------------------------------------------------- TkstTCPSchedulerOfThreadPool

void TkstTCPSchedulerOfThreadPool::Init() {
  TkstTCPSchedulerOfThread::Init();
  FillIdle(PoolSize());
}

void ReleaseUnusedStack() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers keep their own records of the stack.
#else
  // The lowest address of this thread's stack that may be released (0: not
  // known yet; 1: not to be done on this thread).
  thread_local uintptr_t tLow = 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (tLow == 0) {
    tLow = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    size_t size = 0;
    size_t guard = 0;
    const bool known = pthread_attr_getstack(&attr, &address, &size) == 0 &&
                       pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    // The main thread's stack grows on demand: left alone.
    if (!known || getpid() == gettid()) return;
    tLow = (reinterpret_cast<uintptr_t>(address) + guard + page - 1) & ~(page - 1);
  }
  if (tLow == 1) return;
  // One page of margin below the current frame: the wait that follows
  // (a system call through a thin wrapper) uses a few hundred bytes of it.
  const uintptr_t current = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t top = (current & ~(page - 1)) - page;
  if (top > tLow) madvise(reinterpret_cast<void*>(tLow), top - tLow, MADV_DONTNEED);
#endif
}

}  // namespace kst
