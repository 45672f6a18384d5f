/*
 * Runs a worker object on a POSIX thread: Start creates the thread, ThreadMain calls Execute, and
 * Execute repeats Run until terminated or, outside Loop mode, after one pass. Every state flag
 * changes under FStateLock and is announced on FStateChanged, so the waits wake on Terminate,
 * Start or NotifyStateChanged. The object ends either through the destructor, which terminates and
 * joins, or through the self-freeing flag, which Execute reads under the same lock before deleting
 * the object itself.
 */
#include "base/kstThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace kst {

namespace {
std::atomic<size_t> gInstances{0};

constexpr size_t kOsNameMax = 15;  // the kernel keeps 16 bytes with the NUL

// TkstIdThread treats 0 as no id recorded yet.
uint32_t CurrentKernelThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
}  // namespace

TkstThread::TkstThread(bool CreateSuspended, bool Loop, std::string Name, size_t StackSize)
    : FCreateSuspended(CreateSuspended),
      FLoop(Loop),
      FName(std::move(Name)),
      FStackSize(StackSize) {
  ++gInstances;
}

TkstThread::~TkstThread() {
  Terminate();
  if (FStarted) {
    // A self-freeing thread reaches this from the delete at the end of Execute, and joining itself
    // would never return.
    if (IsOwnThread()) {
      // Freeing itself at the end of its run: nobody is left to join it.
      pthread_detach(FHandle);
    } else {
      WaitFor();
    }
  }
  --gInstances;
}

size_t TkstThread::InstanceCount() { return gInstances; }

bool TkstThread::IsOwnThread() const {
  // FHandle holds no thread until Start succeeds, so it is compared only once FStarted is set.
  return FStarted && pthread_equal(FHandle, pthread_self()) != 0;
}

void TkstThread::Start() {
  std::lock_guard<std::mutex> guard(FStateLock);
  // A terminated object never restarts. Clearing FStopped and notifying lets a paused loop resume
  // even when the thread already exists.
  if (FTerminated) return;
  FStopped = false;
  FStateChanged.notify_all();
  if (FStarted) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (FStackSize > 0) {
    // Requests below the system minimum are raised to it, and 0 skips this to keep the default.
    size_t size = FStackSize < static_cast<size_t>(PTHREAD_STACK_MIN)
                      ? static_cast<size_t>(PTHREAD_STACK_MIN)
                      : FStackSize;
    pthread_attr_setstacksize(&attr, size);
  }
  const int rc = pthread_create(&FHandle, &attr, &TkstThread::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    char text[64];
    std::snprintf(text, sizeof text, kThreadCreateFailed, rc);
    throw TkstThreadError(text);
  }
  // This is set only after a successful create, so a failed Start leaves nothing to join. The new
  // thread's first wait in Execute takes FStateLock, which is held until this returns, so its
  // first cycle sees FStarted true.
  FStarted = true;
}

void TkstThread::Stop() {
  std::lock_guard<std::mutex> guard(FStateLock);
  FStopped = true;
}

// Notifications go out under the lock: once it is released, a thread that
// frees itself may already have deleted the condition variable.
void TkstThread::Terminate() {
  std::lock_guard<std::mutex> guard(FStateLock);
  FTerminated = true;
  FStateChanged.notify_all();
}

void TkstThread::NotifyStateChanged() {
  std::lock_guard<std::mutex> guard(FStateLock);
  FStateChanged.notify_all();
}

void TkstThread::WaitFor() {
  if (!FStarted || IsOwnThread()) return;
  std::lock_guard<std::mutex> guard(FJoinLock);
  // Joining a pthread twice is undefined, so later or concurrent callers return once the first
  // join is done.
  if (FJoined) return;
  pthread_join(FHandle, nullptr);
  FJoined = true;
}

void TkstThread::TerminateAndWaitFor() {
  Terminate();
  WaitFor();
}

bool TkstThread::FreeWhenFinished() {
  std::lock_guard<std::mutex> guard(FStateLock);
  // Execute reads FFreeOnTerminate under this same lock when it finishes. Either it sees the flag
  // and deletes the object, or it has already finished and false tells the caller to free it.
  if (!FStarted || FFinished) return false;
  FFreeOnTerminate = true;
  FTerminated = true;
  FStateChanged.notify_all();
  return true;
}

void TkstThread::SetFreeOnTerminate(bool Value) {
  std::lock_guard<std::mutex> guard(FStateLock);
  FFreeOnTerminate = Value;
}

bool TkstThread::WaitUntilTerminated(std::chrono::steady_clock::time_point Deadline) {
  std::unique_lock<std::mutex> lock(FStateLock);
  // At the deadline, wait_until returns the predicate's value, so a timeout gives false unless
  // termination landed meanwhile.
  return FStateChanged.wait_until(lock, Deadline, [this] { return FTerminated.load(); });
}

void TkstThread::HandleRunException(const std::exception&) {}

void* TkstThread::ThreadMain(void* Self) {
  static_cast<TkstThread*>(Self)->Execute();
  return nullptr;
}

void TkstThread::Execute() {
  // For example, "ConnectionWorker01" becomes "ConnectionWorke".
  const std::string name = ThreadName().substr(0, kOsNameMax);
  if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(FStateLock);
        // The thread pauses here between cycles while stopped, and termination wins over a resume.
        FStateChanged.wait(lock, [this] { return FTerminated.load() || !FStopped.load(); });
        if (FTerminated) break;
      }
      Run();
      if (!FLoop) break;
    }
  } catch (const std::exception& E) {
    // Only std::exception reaches the handler, and a throw from the handler is swallowed, so the
    // finishing steps below always run.
    try {
      HandleRunException(E);
    } catch (...) {
    }
  } catch (...) {
  }
  bool free_self;
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    // The lock is released before the delete, because the delete destroys the mutex.
    FTerminated = true;
    FFinished = true;
    free_self = FFreeOnTerminate;
    FStateChanged.notify_all();
  }
  // Nothing of this object may be touched after the delete.
  if (free_self) delete this;
}

TkstIdThread::TkstIdThread(bool CreateSuspended, bool Loop, std::string Name, size_t StackSize)
    : TkstThread(CreateSuspended, Loop, std::move(Name), StackSize) {}

std::string TkstIdThread::DebugName() const {
  std::lock_guard<std::mutex> guard(FNameLock);
  return FDebugName;
}

void TkstIdThread::SetDebugName(std::string Value) {
  std::lock_guard<std::mutex> guard(FNameLock);
  FDebugName = std::move(Value);
}

bool TkstIdThread::IsCurrentThread() const {
  const uint32_t id = FThreadId;
  // While the id is still 0 no cycle has run, so no thread matches.
  return id != 0 && id == CurrentKernelThreadId();
}

void TkstIdThread::Run() {
  // The id is recorded on the first cycle only, since a Loop thread keeps the same kernel thread.
  if (FThreadId == 0) FThreadId = CurrentKernelThreadId();
}

std::string TkstIdThread::ThreadName() const {
  std::string name = DebugName();
  // An empty debug name falls back to the constructor's Name.
  return name.empty() ? TkstThread::ThreadName() : name;
}

}  // namespace kst
