#include "transport/kstTCP_EventLoop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "transport/kstTCP_Exceptions.h"
#include "transport/kstTCP_Server.h"

namespace kst {

namespace {
// Events taken from the kernel per wait.
constexpr int kEventsPerWait = 256;
// How often, while any connection has unsent bytes or keeps buffer memory,
// the loop looks at all of them: a peer that took nothing for too long is
// dropped, and buffers not used since the last look are given back.
constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr int kSweepMs = 1000;
// Buffers up to this size are given back as soon as a step leaves them
// empty (cheap to make again); larger ones at a sweep, once unused.
constexpr size_t kTrimAtOnce = 4096;
// How long accepting pauses when the system is out of a resource
// (descriptors, memory), so the loop does not spin on a socket that stays
// readable.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Clients one pass takes from one listening socket at most.
constexpr int kAcceptsPerPass = 16;

epoll_event ListenEvent(void* Watch) {
  epoll_event event{};
  // One new client wakes one of the loops that wait, not all of them.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = Watch;
  return event;
}
}  // namespace

// What the epoll set points at: a connection or a listening socket (the
// wake descriptor points at nothing).
struct TkstTCPEventLoop::TWatch {
  bool Listening = false;
};

struct TkstTCPEventLoop::TListen : TWatch {
  TListen() { Listening = true; }
  int Fd = -1;           // -1 once this loop accepts from it no more
  size_t Tag = 0;        // the owner's name for it
  bool Watched = false;  // in the epoll set (not while accepting pauses)
};

// Laid out small (one per connection): the flags first, next to TWatch's.
struct TkstTCPEventLoop::TEntry : TWatch {
  bool Finishing = false;  // its events are over; what it wrote still goes out
  bool Gone = false;       // released; freed at the end of the pass
  bool Holding = false;    // keeps buffer memory (counted in FHolding)
  bool New = false;        // LoopConnect has yet to run
  bool Connected = false;  // LoopConnect ran (or its worker's connect step)
  bool Settled = false;    // LoopSettled said so
  std::atomic<bool> Posted{false};
  int Fd = -1;
  uint32_t Armed = 0;  // the events epoll watches for
  uint32_t Index = 0;  // in FEntries
  std::shared_ptr<TkstTCPContext> Context;
  uint64_t Pass = 0;     // the last pass that took it into its batch
  uint64_t RanPass = 0;  // the last pass that ran it
};

TkstTCPEventLoop::TkstTCPEventLoop(TOwner& Owner) : FOwner(Owner) {}

TkstTCPEventLoop::~TkstTCPEventLoop() {
  Stop();
  if (FEpoll >= 0) ::close(FEpoll);
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TkstTCPEventLoop::Start() {
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) RaiseTCPSocketError(errno);
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) RaiseTCPSocketError(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake descriptor
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &event) < 0) RaiseTCPSocketError(errno);
  std::mutex lock;
  std::condition_variable started;
  FThread.Start([this, &lock, &started] {
    {
      // Signalled under the lock: Start's stack (lock, started) lives until
      // the waiter has it back.
      std::lock_guard guard(lock);
      FThreadId = std::this_thread::get_id();
      started.notify_one();
    }
    Main();
  });
  std::unique_lock guard(lock);
  started.wait(guard, [this] { return FThreadId.load() != std::thread::id(); });
}

void TkstTCPEventLoop::AddListener(int Fd, size_t Tag) {
  auto listen = std::make_unique<TListen>();
  listen->Fd = Fd;
  listen->Tag = Tag;
  std::lock_guard guard(FLock);
  epoll_event event = ListenEvent(static_cast<TWatch*>(listen.get()));
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &event) < 0) RaiseTCPSocketError(errno);
  listen->Watched = true;
  FListens.push_back(std::move(listen));
}

void TkstTCPEventLoop::StopListening() {
  std::unique_lock guard(FLock);
  if (!FThread.Joinable() || FThreadId.load() == std::this_thread::get_id()) {
    ForgetListeners();
    return;
  }
  // A loop that has ended (or never listened) accepts nothing already.
  if (std::none_of(FListens.begin(), FListens.end(), [](const auto& L) { return L->Fd >= 0; }))
    return;
  FUnlisten = true;
  guard.unlock();
  while (eventfd_write(FWakeFd, 1) < 0 && errno == EINTR) {
  }
  guard.lock();
  FUnlistened.wait(guard, [this] { return !FUnlisten; });
}

void TkstTCPEventLoop::ForgetListeners() {
  for (auto& listen : FListens) {
    Unwatch(*listen);
    listen->Fd = -1;
  }
  // A StopListening waiting for this loop has its answer.
  FUnlisten = false;
  FUnlistened.notify_all();
}

void TkstTCPEventLoop::Unwatch(TListen& Listen) {
  if (!Listen.Watched) return;
  epoll_ctl(FEpoll, EPOLL_CTL_DEL, Listen.Fd, nullptr);
  Listen.Watched = false;
}

void TkstTCPEventLoop::ResumeListening() {
  FResumeAt = {};
  std::lock_guard guard(FLock);
  for (auto& listen : FListens) {
    if (listen->Fd < 0 || listen->Watched) continue;
    epoll_event event = ListenEvent(static_cast<TWatch*>(listen.get()));
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, listen->Fd, &event) == 0) listen->Watched = true;
  }
}

void TkstTCPEventLoop::Accept(TListen& Listen, std::vector<TEntry*>& Batch) {
  // A burst of new clients is taken in a few passes, not one pass each, yet
  // never keeps this loop's connections waiting long: the socket is watched
  // level-triggered, so the next pass (or another loop) takes the rest.
  for (int taken = 0; taken < kAcceptsPerPass; ++taken)
    if (!AcceptOne(Listen, Batch)) return;
}

bool TkstTCPEventLoop::AcceptOne(TListen& Listen, std::vector<TEntry*>& Batch) {
  size_t tag;
  {
    std::lock_guard guard(FLock);
    if (Listen.Fd < 0 || !Listen.Watched || FStopping) return false;
    tag = Listen.Tag;
  }
  std::shared_ptr<TkstTCPContext> context;
  TkstTCPLoopAccept result;
  try {
    result = FOwner.LoopAccept(tag, context);
  } catch (...) {
    return false;  // the owner reports its own failures
  }
  if (result == TkstTCPLoopAccept::laPause) {
    {
      std::lock_guard guard(FLock);
      Unwatch(Listen);
    }
    FResumeAt = std::chrono::steady_clock::now() + kAcceptPause;
    return false;
  }
  if (result != TkstTCPLoopAccept::laTaken || !context) return false;
  TkstTCPEventLoop& target = FOwner.LoopFor(*this);
  if (&target != this) {
    if (!target.Adopt(context, true)) ReleaseUnseen(context);
    return true;
  }
  std::unique_ptr<TEntry> entry = MakeEntry(context, true);
  if (!entry) {
    // Closed already (a stop under way): it goes unseen.
    ReleaseUnseen(context);
    return false;
  }
  TakeIn(std::move(entry), Batch);
  return true;
}

void TkstTCPEventLoop::TakeIn(std::unique_ptr<TEntry> Entry, std::vector<TEntry*>& Batch) {
  TEntry& item = *Entry;
  item.Index = static_cast<uint32_t>(FEntries.size());
  FEntries.push_back(std::move(Entry));
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = static_cast<TWatch*>(&item);
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, item.Fd, &event) == 0) {
    item.Armed = event.events;
  } else {
    // Not watchable: it ends at once.
    item.Context->Connection().Abort();
  }
  // Its first step: the reader may already hold bytes (that came with the
  // handshake, or before the accept).
  item.Pass = FPass;
  Batch.push_back(&item);
}

int TkstTCPEventLoop::WaitMs() const {
  if (FSelfPosted) return 0;
  // Idle connections holding nothing cost no wake-ups at all.
  int ms = FSending > 0 || FHolding > 0 ? kSweepMs : -1;
  if (FResumeAt != std::chrono::steady_clock::time_point{}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          FResumeAt - std::chrono::steady_clock::now())
                          .count();
    const int resume = static_cast<int>(std::clamp<int64_t>(left + 1, 0, kSweepMs));
    ms = ms < 0 ? resume : std::min(ms, resume);
  }
  return ms;
}

void TkstTCPEventLoop::Stop() {
  if (!FThread.Joinable()) return;
  FStopping = true;
  while (eventfd_write(FWakeFd, 1) < 0 && errno == EINTR) {
  }
  FThread.Join();
}

std::unique_ptr<TkstTCPEventLoop::TEntry> TkstTCPEventLoop::MakeEntry(
    const std::shared_ptr<TkstTCPContext>& Context, bool New) {
  auto entry = std::make_unique<TEntry>();
  TEntry* raw = entry.get();
  entry->Context = Context;
  entry->New = New;
  entry->Connected = !New;
  entry->Fd = Context->Connection().Socket().Handle();
  if (entry->Fd < 0) return nullptr;
  // A wake-up that comes before the loop has taken the entry in is covered
  // by the step the loop runs when it does.
  if (!Context->Connection().IOHandler().MoveToLoop(FThreadId, [this, raw] { Post(raw); }))
    return nullptr;
  ++FCount;
  return entry;
}

void TkstTCPEventLoop::ReleaseUnseen(const std::shared_ptr<TkstTCPContext>& Context) {
  try {
    FOwner.LoopRelease(Context);
  } catch (...) {
    // It goes all the same.
  }
}

bool TkstTCPEventLoop::Adopt(const std::shared_ptr<TkstTCPContext>& Context, bool New) {
  std::unique_ptr<TEntry> entry = MakeEntry(Context, New);
  if (!entry) return false;
  {
    std::lock_guard guard(FLock);
    FAdopted.push_back(std::move(entry));
  }
  while (eventfd_write(FWakeFd, 1) < 0 && errno == EINTR) {
  }
  return true;
}

void TkstTCPEventLoop::Post(TEntry* Entry) {
  if (Entry->Posted.exchange(true)) return;
  bool first;
  {
    std::lock_guard guard(FLock);
    first = FPosted.empty();
    FPosted.push_back(Entry);
  }
  // One write per batch: the loop drains the descriptor before it takes
  // the list, so a list that was not empty has a write still coming to it.
  // The loop posting to itself needs no write: it takes the list before it
  // waits again.
  if (first && std::this_thread::get_id() == FThreadId.load(std::memory_order_relaxed)) {
    FSelfPosted = true;
    return;
  }
  if (first) {
    while (eventfd_write(FWakeFd, 1) < 0 && errno == EINTR) {
    }
  }
}

void TkstTCPEventLoop::TakePosted(std::vector<TEntry*>& Batch) {
  std::vector<std::unique_ptr<TEntry>> adopted;
  std::vector<TEntry*> posted;
  {
    std::lock_guard guard(FLock);
    adopted.swap(FAdopted);
    posted.swap(FPosted);
    if (FUnlisten) ForgetListeners();
  }
  for (auto& entry : adopted) TakeIn(std::move(entry), Batch);
  for (TEntry* entry : posted) {
    entry->Posted = false;
    if (entry->Gone || entry->Pass == FPass) continue;
    // An entry posted before the loop took it in is not listed yet; its
    // adoption runs it.
    if (entry->Index >= FEntries.size() || FEntries[entry->Index].get() != entry) continue;
    entry->Pass = FPass;
    Batch.push_back(entry);
  }
}

void TkstTCPEventLoop::Main() {
  FOwner.LoopStarted();
  epoll_event events[kEventsPerWait];
  std::vector<TEntry*> batch;
  std::vector<TListen*> listening;
  auto lastSweep = std::chrono::steady_clock::now();
  bool busy = false;
  while (!FStopping) {
    // After a pass with work, look again without waiting, and give the
    // processor away once before sleeping: on a busy machine the peers'
    // next bytes often arrive meanwhile, and one pass then takes many
    // events instead of one sleep and wake-up each.
    int n = epoll_wait(FEpoll, events, kEventsPerWait, busy ? 0 : WaitMs());
    if (n == 0 && busy) {
      sched_yield();
      n = epoll_wait(FEpoll, events, kEventsPerWait, WaitMs());
    }
    busy = n > 0;
    if (n < 0 && errno != EINTR) break;
    ++FPass;
    batch.clear();
    listening.clear();
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto* watch = static_cast<TWatch*>(events[i].data.ptr);
      if (!watch) {
        woken = true;
        continue;
      }
      if (watch->Listening) {
        listening.push_back(static_cast<TListen*>(watch));
        continue;
      }
      auto* entry = static_cast<TEntry*>(watch);
      if (entry->Pass == FPass) continue;
      entry->Pass = FPass;
      batch.push_back(entry);
    }
    if (woken || FSelfPosted) {
      if (woken) {
        eventfd_t drained;
        (void)eventfd_read(FWakeFd, &drained);
      }
      FSelfPosted = false;
      TakePosted(batch);
    }
    if (FResumeAt != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= FResumeAt)
      ResumeListening();
    // After the posted work, so a stop of listening that came with it holds.
    for (TListen* listen : listening) Accept(*listen, batch);
    if (FSending > 0 || FHolding > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastSweep >= kSweepInterval) {
        lastSweep = now;
        Sweep(batch);
      }
    } else {
      lastSweep = std::chrono::steady_clock::now();
    }
    for (TEntry* entry : batch)
      if (!entry->Gone) Run(*entry);
    FGone.clear();
  }
  {
    // A loop that ended early (its epoll set failed) accepts no more.
    std::lock_guard guard(FLock);
    ForgetListeners();
  }
  // The owner lets every connection go before it stops a loop; anything
  // still here (adopted during the stop) goes unseen.
  std::vector<TEntry*> rest;
  TakePosted(rest);
  while (!FEntries.empty()) {
    FEntries.back()->Context->Connection().Abort();
    Forget(*FEntries.back());
  }
  FGone.clear();
}

void TkstTCPEventLoop::Run(TEntry& Entry) {
  TkstTCPIOHandler& io = Entry.Context->Connection().IOHandler();
  if (!Entry.Finishing) {
    TkstTCPLoopStep step = TkstTCPLoopStep::lsEnded;
    try {
      if (Entry.New) {
        Entry.New = false;
        step = FOwner.LoopConnect(*Entry.Context);
        if (step != TkstTCPLoopStep::lsToWorker) Entry.Connected = true;
      } else {
        step = TkstTCPLoopStep::lsMore;
      }
      // A connection just accepted reads its request at once.
      if (step == TkstTCPLoopStep::lsMore) step = FOwner.LoopStep(*Entry.Context);
      if (step == TkstTCPLoopStep::lsMore && !Entry.Settled)
        Entry.Settled = FOwner.LoopSettled(*Entry.Context);
    } catch (...) {
      // The owner reports what ends a connection itself.
    }
    // What the step left unread leaves this loop's receive buffer now.
    io.SettleInput();
    if (step == TkstTCPLoopStep::lsToWorker) {
      ToWorker(Entry);
      return;
    }
    if (step == TkstTCPLoopStep::lsEnded) Entry.Finishing = true;
  }
  const size_t unsent = io.SendPending();
  if (Entry.Finishing) {
    if (unsent == 0 || io.Aborted()) {
      Forget(Entry);
      return;
    }
    Arm(Entry, EPOLLOUT);
    return;
  }
  uint32_t events = unsent > TkstTCPIOHandler::kSendHighWater ? 0 : EPOLLIN | EPOLLRDHUP;
  if (unsent > 0) events |= EPOLLOUT;
  Arm(Entry, events);
  Entry.RanPass = FPass;
  const size_t held = io.BufferCapacity();
  if (held > 0 && held <= kTrimAtOnce && unsent == 0 && io.InputBufferIsEmpty()) {
    io.TrimBuffers();
    Hold(Entry, false);
  } else {
    Hold(Entry, held > 0);
  }
}

void TkstTCPEventLoop::Hold(TEntry& Entry, bool Value) {
  if (Entry.Holding == Value) return;
  Entry.Holding = Value;
  if (Value)
    ++FHolding;
  else
    --FHolding;
}

void TkstTCPEventLoop::Sweep(std::vector<TEntry*>& Batch) {
  for (auto& item : FEntries) {
    TEntry& entry = *item;
    // Not settled yet (a first request under way): its step looks at its
    // time-outs.
    if (!entry.Settled && !entry.Finishing && entry.Pass != FPass) {
      entry.Pass = FPass;
      Batch.push_back(&entry);
      continue;
    }
    // Waiting for room: run it even when its peer sends nothing, so a
    // stalled one is found.
    if ((entry.Armed & EPOLLOUT) && entry.Pass != FPass) {
      entry.Pass = FPass;
      Batch.push_back(&entry);
      continue;
    }
    if (entry.Holding && entry.RanPass <= FSweptPass && entry.Pass != FPass) {
      TkstTCPIOHandler& io = entry.Context->Connection().IOHandler();
      io.TrimBuffers();
      Hold(entry, io.BufferCapacity() > 0);
    }
  }
  FSweptPass = FPass;
}

void TkstTCPEventLoop::Arm(TEntry& Entry, uint32_t Events) {
  if (Entry.Armed == Events) return;
  epoll_event event{};
  event.events = Events;
  event.data.ptr = static_cast<TWatch*>(&Entry);
  if (epoll_ctl(FEpoll, EPOLL_CTL_MOD, Entry.Fd, &event) < 0) {
    // The socket cannot be watched any more: end it.
    Entry.Context->Connection().Abort();
    Post(&Entry);
    return;
  }
  if ((Entry.Armed & EPOLLOUT) && !(Events & EPOLLOUT)) --FSending;
  if (!(Entry.Armed & EPOLLOUT) && (Events & EPOLLOUT)) ++FSending;
  Entry.Armed = Events;
}

void TkstTCPEventLoop::Forget(TEntry& Entry) {
  // Unwatched before the descriptor is closed (by the owner's release), so
  // a descriptor number the system hands out again is never confused.
  epoll_ctl(FEpoll, EPOLL_CTL_DEL, Entry.Fd, nullptr);
  if (Entry.Armed & EPOLLOUT) --FSending;
  Entry.Armed = 0;
  Hold(Entry, false);
  Entry.Gone = true;
  try {
    FOwner.LoopRelease(Entry.Context);
  } catch (...) {
    // The connection goes all the same.
  }
  Unlist(Entry);
}

void TkstTCPEventLoop::ToWorker(TEntry& Entry) {
  TkstTCPIOHandler& io = Entry.Context->Connection().IOHandler();
  epoll_ctl(FEpoll, EPOLL_CTL_DEL, Entry.Fd, nullptr);
  if (!io.MoveFromLoop()) {
    // No thread can wait for it: it ends here.
    Entry.Context->Connection().Abort();
    Entry.Finishing = true;
    if (Entry.Connected) {
      try {
        FOwner.LoopStep(*Entry.Context);  // not connected: only its end runs
      } catch (...) {
      }
    }
    Forget(Entry);
    return;
  }
  if (Entry.Armed & EPOLLOUT) --FSending;
  Entry.Armed = 0;
  Hold(Entry, false);
  Entry.Gone = true;
  const std::shared_ptr<TkstTCPContext> context = Entry.Context;
  const bool connected = Entry.Connected;
  // Unlisted first: the loop no longer owns it once a worker does.
  Unlist(Entry);
  FOwner.LoopToWorker(context, connected);
}

void TkstTCPEventLoop::Unlist(TEntry& Entry) {
  {
    // Released or moved: nobody posts it here any more; drop a post still
    // queued.
    std::lock_guard guard(FLock);
    std::erase(FPosted, &Entry);
  }
  const size_t index = Entry.Index;
  std::unique_ptr<TEntry> gone = std::move(FEntries[index]);
  if (index + 1 != FEntries.size()) {
    FEntries[index] = std::move(FEntries.back());
    FEntries[index]->Index = static_cast<uint32_t>(index);
  }
  FEntries.pop_back();
  gone->Context.reset();
  FGone.push_back(std::move(gone));
  --FCount;
}

}  // namespace kst
