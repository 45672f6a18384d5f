#pragma once
// An event loop: one thread that owns many connections and waits for all of
// them in one epoll set (level-triggered), plus one eventfd through which
// other threads hand it work.
//
// A connection comes to a loop once (accepted by the loop itself from a
// listening socket it watches, or handed over by a worker with Adopt) and
// stays on it until it ends, so its events never run concurrently, as with
// a thread of its own. Every loop watches every listening socket
// (EPOLLEXCLUSIVE, so a new client wakes one loop, not all). On the loop its IO handler never
// blocks (TkstTCPIOHandler::MoveToLoop): a step reads what the socket has,
// runs the reader and the events, and leaves; what the socket does not take
// at once waits in the connection's outgoing buffer, and the loop watches for
// room (EPOLLOUT) while any does. While more than kSendHighWater bytes are
// unsent the loop stops watching for input, so a client that does not read
// stops being read. Writes from other threads, closes and wake-ups post the
// connection to the loop (one eventfd per loop, not per connection).
//
// The loop calls its owner (the server) for what a connection does:
// LoopStep runs one step and says when its events are over; once the bytes
// written before that have gone (or cannot go), the loop stops watching the
// socket and LoopRelease lets the connection go (the owner unlists it and
// releases its IO handler, which closes the descriptor).
//
// A loop thread must never block: handlers that run there (message, close,
// error events) must not wait for the network or for other connections.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/kstTCP_Scheduler.h"

namespace kst {

class TkstTCPContext;

// What an accept on a loop came to.
enum class TkstTCPLoopAccept : uint8_t {
  laTaken,  // a connection, to run on this loop
  laNone,   // nothing to take now (none pending, or one refused or failed)
  laPause   // the system is out of a resource: stop accepting for a while
};

// What a step on a loop leaves the connection to.
enum class TkstTCPLoopStep : uint8_t {
  lsMore,     // stays on the loop
  lsEnded,    // its events are over
  lsToWorker  // it needs a thread of its own from here on (it may block)
};

class TkstTCPEventLoop {
 public:
  class TOwner {
   public:
    virtual ~TOwner() = default;
    // Runs on the loop thread once, before any connection.
    virtual void LoopStarted() {}
    // A listening socket (its Tag from AddListener) is readable: accept one
    // client; on laTaken, Context is its new connection.
    virtual TkstTCPLoopAccept LoopAccept(size_t Tag, std::shared_ptr<TkstTCPContext>& Context) = 0;
    // The loop that runs a connection Accepting took: itself, or another
    // with fewer connections (the kernel wakes whichever loop waits, which
    // need not spread them).
    virtual TkstTCPEventLoop& LoopFor(TkstTCPEventLoop& Accepting) { return Accepting; }
    // The first step of a connection accepted straight onto the loop.
    virtual TkstTCPLoopStep LoopConnect(TkstTCPContext& Context) = 0;
    // One step of a connection.
    virtual TkstTCPLoopStep LoopStep(TkstTCPContext& Context) = 0;
    // Whether the connection has settled on the loop for good (then only
    // its socket and wake-ups run it; until then a sweep runs it too, so
    // its time-outs are looked at).
    virtual bool LoopSettled(TkstTCPContext& Context) = 0;
    // The connection has left the loop for a thread of its own; Connected:
    // whether LoopConnect ran. On failure the owner ends it itself.
    virtual void LoopToWorker(const std::shared_ptr<TkstTCPContext>& Context, bool Connected) = 0;
    // The connection leaves the loop for good.
    virtual void LoopRelease(const std::shared_ptr<TkstTCPContext>& Context) = 0;
  };

  explicit TkstTCPEventLoop(TOwner& Owner);
  // Stops the thread (see Stop).
  ~TkstTCPEventLoop();
  TkstTCPEventLoop(const TkstTCPEventLoop&) = delete;
  TkstTCPEventLoop& operator=(const TkstTCPEventLoop&) = delete;

  // Makes the epoll set and starts the thread; raises when the system
  // refuses either.
  void Start();
  // Ends the thread and joins it. The owner has let every connection go
  // first (they would be released unseen otherwise).
  void Stop();

  // Accepts clients of a listening socket from now on (any thread, after
  // Start). The socket is non-blocking; it stays the caller's.
  void AddListener(int Fd, size_t Tag);
  // Stops accepting: on return no accept runs here, or will, so the caller
  // may close the listening sockets. Any thread; from another loop of the
  // same owner too, since a loop answers without blocking.
  void StopListening();

  // Moves Context's connection to this loop (any thread). New: it was just
  // accepted, and its first step is LoopConnect. False when the connection
  // is closed already: it then stays with the caller.
  bool Adopt(const std::shared_ptr<TkstTCPContext>& Context, bool New = false);
  // Connections on the loop.
  size_t Count() const { return FCount; }

 private:
  struct TWatch;
  struct TEntry;
  struct TListen;
  void Main();
  void Accept(TListen& Listen, std::vector<TEntry*>& Batch);
  // One client from Listen; false when none was taken (none waiting, a
  // pause, a refusal, a stop).
  bool AcceptOne(TListen& Listen, std::vector<TEntry*>& Batch);
  void TakeIn(std::unique_ptr<TEntry> Entry, std::vector<TEntry*>& Batch);
  void Unwatch(TListen& Listen);
  // With FLock held: no listening socket is watched or accepted from any
  // more, and StopListening is answered.
  void ForgetListeners();
  // An entry for Context moved onto this loop (counted); null when the
  // connection is closed already.
  std::unique_ptr<TEntry> MakeEntry(const std::shared_ptr<TkstTCPContext>& Context, bool New);
  // A connection taken but not run here: the owner lets it go.
  void ReleaseUnseen(const std::shared_ptr<TkstTCPContext>& Context);
  void ResumeListening();
  int WaitMs() const;
  void Post(TEntry* Entry);
  void TakePosted(std::vector<TEntry*>& Batch);
  void Run(TEntry& Entry);
  void Arm(TEntry& Entry, uint32_t Events);
  void Forget(TEntry& Entry);
  void Unlist(TEntry& Entry);
  void ToWorker(TEntry& Entry);
  void Sweep(std::vector<TEntry*>& Batch);
  void Hold(TEntry& Entry, bool Value);

  TOwner& FOwner;
  int FEpoll = -1;
  int FWakeFd = -1;
  TkstTCPThread FThread;
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<bool> FStopping{false};
  std::atomic<size_t> FCount{0};

  std::mutex FLock;  // the lists below and FUnlisten; a leaf lock
  std::vector<TEntry*> FPosted;
  std::vector<std::unique_ptr<TEntry>> FAdopted;
  // Live until the loop is destroyed, so an event already taken from the
  // kernel never points at freed memory.
  std::vector<std::unique_ptr<TListen>> FListens;
  bool FUnlisten = false;  // StopListening waits for the loop to clear it
  std::condition_variable FUnlistened;

  // The loop thread's own.
  std::vector<std::unique_ptr<TEntry>> FEntries;  // index = TEntry::Index
  std::vector<std::unique_ptr<TEntry>> FGone;     // freed at the end of a pass
  size_t FSending = 0;                            // entries that watch for room
  size_t FHolding = 0;                            // entries that keep buffer memory
  bool FSelfPosted = false;                       // the loop posted to itself: FPosted is not empty
  uint64_t FPass = 0;
  uint64_t FSweptPass = 0;  // the pass of the last sweep
  // Accepting paused (out of descriptors) until then; zero when not.
  std::chrono::steady_clock::time_point FResumeAt{};
};

}  // namespace kst
