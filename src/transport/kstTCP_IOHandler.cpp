#include "transport/kstTCP_IOHandler.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "base/kstBase_Helpers.h"
#include "transport/kstTCP_Exceptions.h"
#include "transport/kstTCP_Scheduler.h"

namespace kst {

namespace {
constexpr char kCRLF[] = "\r\n";
// First receive buffer of a connection; it grows to kRecvChunk when reads
// fill it.
constexpr size_t kRecvFirstChunk = 16384;
// The first read of a connection without a receive buffer.
constexpr size_t kRecvProbe = 1024;
// Writes at least this large skip an empty write buffer.
constexpr size_t kWriteThrough = 4096;
using TClock = std::chrono::steady_clock;

int MsLeft(TClock::time_point Deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}
}  // namespace

// ---------------------------------------------------------------- TkstTCPBuffer

size_t TkstTCPBuffer::Size() const {
  std::lock_guard guard(FLock);
  return SizeLocked();
}

void TkstTCPBuffer::Clear() {
  std::lock_guard guard(FLock);
  FView = nullptr;
  FViewSize = 0;
  FHead = FTail = 0;
}

void TkstTCPBuffer::DropLocked(size_t Count) {
  if (FView) {
    Count = std::min(Count, FViewSize);
    FView += Count;
    FViewSize -= Count;
    if (FViewSize == 0) FView = nullptr;
    return;
  }
  FHead += std::min(Count, FTail - FHead);
}

void TkstTCPBuffer::MakeRoom(size_t Count) {
  SettleLocked();
  if (FHead == FTail) FHead = FTail = 0;
  if (FCapacity - FTail >= Count) return;
  const size_t size = FTail - FHead;
  if (FHead > 0 && FCapacity - size >= Count && size <= FCapacity / 2) {
    // Enough room once the consumed front is dropped: move the rest down.
    std::memmove(FMemory.get(), FMemory.get() + FHead, size);
  } else {
    const size_t capacity = std::max(size + Count, FCapacity * 2);
    auto memory = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size) std::memcpy(memory.get(), FMemory.get() + FHead, size);
    FMemory = std::move(memory);
    FCapacity = capacity;
  }
  FHead = 0;
  FTail = size;
}

void TkstTCPBuffer::Append(const uint8_t* Data, size_t Count) {
  if (Count == 0) return;
  std::lock_guard guard(FLock);
  AppendLocked(Data, Count);
}

void TkstTCPBuffer::AppendLocked(const uint8_t* Data, size_t Count) {
  MakeRoom(Count);
  std::memcpy(FMemory.get() + FTail, Data, Count);
  FTail += Count;
}

size_t TkstTCPBuffer::ExtractTo(TkstBytes& Dest, ptrdiff_t Count) {
  std::lock_guard guard(FLock);
  const size_t available = SizeLocked();
  const size_t n = Count < 0 ? available : std::min(available, static_cast<size_t>(Count));
  const uint8_t* first = FirstLocked();
  Dest.insert(Dest.end(), first, first + n);
  DropLocked(n);
  return n;
}

std::string TkstTCPBuffer::ExtractString(size_t Count) {
  std::lock_guard guard(FLock);
  const size_t n = std::min(Count, SizeLocked());
  std::string text(reinterpret_cast<const char*>(FirstLocked()), n);
  DropLocked(n);
  return text;
}

void TkstTCPBuffer::Remove(size_t Count) {
  std::lock_guard guard(FLock);
  DropLocked(Count);
}

std::string TkstTCPBuffer::PeekString(size_t MaxBytes) const {
  std::lock_guard guard(FLock);
  const size_t n = std::min(MaxBytes, SizeLocked());
  return std::string(reinterpret_cast<const char*>(FirstLocked()), n);
}

ptrdiff_t TkstTCPBuffer::IndexOf(uint8_t Byte, size_t From) const {
  std::lock_guard guard(FLock);
  const size_t size = SizeLocked();
  if (From >= size) return -1;
  const uint8_t* first = FirstLocked();
  const void* found = std::memchr(first + From, Byte, size - From);
  return found ? static_cast<const uint8_t*>(found) - first : -1;
}

const uint8_t* TkstTCPBuffer::Data() const {
  std::lock_guard guard(FLock);
  return FirstLocked();
}

uint8_t* TkstTCPBuffer::Reserve(size_t Count, size_t& Room) {
  std::lock_guard guard(FLock);
  MakeRoom(Count);
  Room = FCapacity - FTail;
  return FMemory.get() + FTail;
}

void TkstTCPBuffer::Commit(size_t Count) {
  std::lock_guard guard(FLock);
  FTail += std::min(Count, FCapacity - FTail);
}

void TkstTCPBuffer::Trim() {
  std::lock_guard guard(FLock);
  if (SizeLocked() != 0) return;
  FView = nullptr;
  if (FMemory) {
    // The allocator keeps freed memory resident; its whole pages go back to
    // the system first (the allocator's own words at either end stay).
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(FMemory.get()) + page - 1) & ~(page - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(FMemory.get()) + FCapacity) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
  FMemory.reset();
  FCapacity = FHead = FTail = 0;
}

size_t TkstTCPBuffer::Capacity() const {
  std::lock_guard guard(FLock);
  return FCapacity;
}

void TkstTCPBuffer::Borrow(const uint8_t* Data, size_t Count) {
  std::lock_guard guard(FLock);
  if (SizeLocked() != 0) {
    // Not empty after all: the bytes join the buffer's own.
    AppendLocked(Data, Count);
    return;
  }
  FHead = FTail = 0;
  FView = Count > 0 ? Data : nullptr;
  FViewSize = Count;
}

void TkstTCPBuffer::Settle() {
  std::lock_guard guard(FLock);
  SettleLocked();
}

void TkstTCPBuffer::SettleLocked() {
  if (!FView) return;
  // The own memory is empty while bytes are borrowed.
  const uint8_t* view = std::exchange(FView, nullptr);
  AppendLocked(view, std::exchange(FViewSize, 0));
}

// ------------------------------------------------------------- TkstTCPSocketLayer

void TkstTCPSocketLayer::Send(const uint8_t* Data, size_t Size) {
  if (FHandler)
    FHandler->WireSend(Data, Size);
  else
    FSocket.Send(Data, Size);
}

void TkstTCPSocketLayer::SendParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body,
                                   size_t BodySize) {
  if (FHandler) {
    FHandler->WireSendParts(Head, HeadSize, Body, BodySize);
  } else {
    FSocket.Send(Head, HeadSize);
    FSocket.Send(Body, BodySize);
  }
}

TkstTCPWaitResult TkstTCPSocketLayer::WaitReadable(int TimeoutMs, int WakeFd) {
  return FHandler ? FHandler->WireWait(TimeoutMs, WakeFd) : FSocket.WaitReadable(TimeoutMs, WakeFd);
}

bool TkstTCPSocketLayer::SendIfIdle(const uint8_t* Data, size_t Size) {
  if (FHandler) return FHandler->WireSendIfIdle(Data, Size);
  try {
    return FSocket.SendSome(Data, Size) == Size;
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------- TkstTCPInterceptThrottler

int64_t TkstTCPInterceptThrottler::DelayMs(size_t Bytes, int BitsPerSec) {
  if (BitsPerSec <= 0) return 0;
  return static_cast<int64_t>(Bytes) * 8000 / BitsPerSec;
}

void TkstTCPInterceptThrottler::Delay(size_t Bytes, int BitsPerSec) {
  const int64_t ms = DelayMs(Bytes, BitsPerSec);
  if (ms <= 0) return;
  if (TkstTCPIOHandler* handler = FHandler.load()) {
    handler->SleepUnlessClosed(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// ------------------------------------------------------------- TkstTCPIOHandler

TkstTCPIOHandler::TkstTCPIOHandler(std::unique_ptr<TkstTCPByteLayer> Layer, int WakeFd)
    : FLayer(std::move(Layer)), FWakeFd(WakeFd) {
  if (FWakeFd == kTCPNoWakeFd) {
    FWakeFd = -1;
  } else {
    if (FWakeFd < 0) FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0) RaiseTCPSocketError(errno);
  }
  FWire = FLayer->Wire();
  if (FWire) FWire->Bind(this);
}

TkstTCPIOHandler::~TkstTCPIOHandler() {
  FClosed = true;
  FReleasing = true;
  CloseLayer();
  delete FSleep.load();
  delete FFailure.load();
  std::lock_guard guard(FWakeLock);
  if (FWakeFd >= 0) ::close(FWakeFd);
}

size_t TkstTCPIOHandler::ReadAvailable() {
  ptrdiff_t n;
  size_t room = 0;
  // With nothing buffered, a small read on the stack comes first: most
  // reads are small (a frame or two), and they then never make the buffer
  // large, so an idle connection keeps little or nothing. A read that fills
  // the probe goes on into a buffer large enough for many frames, and while
  // reads keep filling it (a large message coming in) they go there at
  // once, each asking for more, up to kRecvChunk.
  uint8_t probe[kRecvProbe];
  const bool probing = FInputBuffer.Empty() && (FOnLoop || FRecvWant == 0);
  uint8_t* into = probe;
  size_t want = 0;  // what a read into the input buffer asks for
  if (probing) {
    room = sizeof probe;
    if (FOnLoop) {
      // A loop thread reads into one large buffer of its own instead: many
      // connections share it, and a large message takes few reads.
      thread_local std::unique_ptr<uint8_t[]> tlsLoopScratch;
      if (!tlsLoopScratch)
        tlsLoopScratch = std::make_unique_for_overwrite<uint8_t[]>(kLoopRecvChunk);
      into = tlsLoopScratch.get();
      room = kLoopRecvChunk;
    }
  } else {
    // Straight into the input buffer (kRecvChunk at once on a loop, where
    // buffers go back as soon as they are idle).
    want = FOnLoop ? kRecvChunk : std::max(FRecvWant, kRecvFirstChunk);
    into = FInputBuffer.Reserve(want, room);
    room = std::min(room, want);
  }
  try {
    n = FLayer->Recv(into, room);
  } catch (const TkstTCPSocketError& E) {
    // A reset or failed peer ends the connection like a close; the reader
    // that needs more bytes raises it with the code.
    FSourceError = E.ErrorCode();
    FPeerClosed = true;
    return 0;
  } catch (const TkstTCPClosedSocket&) {
    return 0;  // closed here meanwhile; FClosed already tells
  }
  if (n == 0) {
    FPeerClosed = true;
    return 0;
  }
  if (n < 0) return 0;
  if (FHasIntercepts) {
    // The intercepts may change the bytes: they see a copy, and what they
    // leave is what is buffered.
    TkstBytes buffer(into, into + n);
    for (auto& intercept : Intercepts()) intercept->Receive(buffer);
    FInputBuffer.Append(buffer.data(), buffer.size());
    return buffer.size();
  }
  if (!probing) {
    FInputBuffer.Commit(static_cast<size_t>(n));
    // A worker's read that filled its room asks for twice as much next
    // time; one that took a quarter or less, half (below kRecvFirstChunk:
    // back to the probe).
    if (!FOnLoop && static_cast<size_t>(n) == room)
      FRecvWant = std::min(want * 2, kRecvChunk);
    else if (!FOnLoop && static_cast<size_t>(n) < room / 4)
      FRecvWant = want / 2 < kRecvFirstChunk ? 0 : want / 2;
    return static_cast<size_t>(n);
  }
  if (FOnLoop) {
    // The reader takes the bytes from the loop's buffer where they landed;
    // the loop settles what it leaves before that buffer serves another
    // connection (SettleInput). More waiting in the socket is read once
    // these are used (the loop's epoll set is level-triggered).
    FInputBuffer.Borrow(into, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  FInputBuffer.Append(into, static_cast<size_t>(n));
  // A full probe: there is more, and now a buffer to take it.
  if (static_cast<size_t>(n) == room && !FPeerClosed) {
    FRecvWant = kRecvFirstChunk;
    return static_cast<size_t>(n) + ReadAvailable();
  }
  return static_cast<size_t>(n);
}

void TkstTCPIOHandler::SettleInput() { FInputBuffer.Settle(); }

bool TkstTCPIOHandler::CheckForDataOnSource(int TimeoutMs) {
  if (FClosed || FPeerClosed) return false;
  if (FOnLoop) {
    // A loop never waits here; while the peer owes us a lot of reading,
    // nothing more is read (the loop watches for room instead).
    if (FOutSize > kSendHighWater) return false;
    TimeoutMs = 0;
  }
  if (ReadAvailable() > 0) return true;
  if (FPeerClosed || TimeoutMs == 0) return false;
  // Give the processor away once before sleeping: on a busy machine the
  // peer often answers meanwhile, which saves a sleep and a wake-up.
  sched_yield();
  if (ReadAvailable() > 0) return true;
  if (FPeerClosed) return false;
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  // An unbounded wait on an idle connection gives its receive buffer back
  // after a while, so idle connections hold no receive memory.
  bool trimmed = TimeoutMs > 0 || FInputBuffer.Capacity() == 0;
  for (;;) {
    if (FLayer->Pending() && ReadAvailable() > 0) return true;
    int wait = kTCPInfiniteTimeout;
    if (TimeoutMs > 0) wait = MsLeft(deadline);
    if (!trimmed) wait = kIdleTrimMs;
    switch (FLayer->WaitReadable(wait, FWakeFd)) {
      case TkstTCPWaitResult::wrReady:
        break;
      case TkstTCPWaitResult::wrWoken:
        return ReadAvailable() > 0;
      case TkstTCPWaitResult::wrTimeout:
        if (!trimmed) {
          trimmed = true;
          if (FInputBuffer.Empty()) FInputBuffer.Trim();
          FRecvWant = 0;
          ReleaseUnusedStack();
          continue;
        }
        return false;
      case TkstTCPWaitResult::wrClosed:
        return false;
    }
    if (ReadAvailable() > 0) return true;
    if (FPeerClosed || FClosed) return false;
    // Readable but nothing for us yet (part of a TLS record): wait on.
  }
}

void TkstTCPIOHandler::RaiseNotReadable() const {
  if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
  if (const int error = FSourceError) RaiseTCPSocketError(error);
  throw TkstTCPConnClosedGracefully(kTCPConnClosedGracefully);
}

void TkstTCPIOHandler::WaitForMore(int TimeoutMs) {
  if (FClosed || FPeerClosed) RaiseNotReadable();
  if (ReadAvailable() > 0) return;
  for (;;) {
    if (FClosed || FPeerClosed) RaiseNotReadable();
    if (FLayer->Pending() && ReadAvailable() > 0) return;
    switch (FLayer->WaitReadable(TimeoutMs > 0 ? TimeoutMs : kTCPInfiniteTimeout, -1)) {
      case TkstTCPWaitResult::wrReady:
      case TkstTCPWaitResult::wrWoken:
        break;
      case TkstTCPWaitResult::wrTimeout:
        throw TkstTCPReadTimeout(kTCPReadTimeout);
      case TkstTCPWaitResult::wrClosed:
        RaiseNotReadable();
    }
    if (ReadAvailable() > 0) return;
  }
}

void TkstTCPIOHandler::ReadBytes(TkstBytes& Buffer, ptrdiff_t Count, bool Append) {
  if (!Append) Buffer.clear();
  if (Count < 0) {
    FInputBuffer.ExtractTo(Buffer);
    return;
  }
  while (FInputBuffer.Size() < static_cast<size_t>(Count)) WaitForMore(FReadTimeout);
  FInputBuffer.ExtractTo(Buffer, Count);
}

std::string TkstTCPIOHandler::ReadLn(ptrdiff_t MaxLength) {
  const size_t limit = MaxLength > 0 ? static_cast<size_t>(MaxLength) : FMaxLineLength.load();
  size_t scanned = 0;
  for (;;) {
    const ptrdiff_t end = FInputBuffer.IndexOf('\n', scanned);
    if (end >= 0) {
      std::string line = FInputBuffer.ExtractString(static_cast<size_t>(end) + 1);
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit) throw TkstTCPMaxLineLengthExceeded(kTCPMaxLineLengthExceeded);
      return line;
    }
    scanned = FInputBuffer.Size();
    // Without its LF the line is already at least scanned - 1 bytes long
    // (the last byte may be the CR of CR LF): stop before buffering more.
    if (scanned > limit + 1) throw TkstTCPMaxLineLengthExceeded(kTCPMaxLineLengthExceeded);
    WaitForMore(FReadTimeout);
  }
}

void TkstTCPIOHandler::Capture(std::vector<std::string>& Lines, ptrdiff_t MaxLines,
                               const std::string& Delimiter) {
  const size_t limit = MaxLines > 0 ? static_cast<size_t>(MaxLines) : FMaxCapturedLines.load();
  size_t count = 0;
  for (;;) {
    std::string line = ReadLn();
    if (line == Delimiter) return;
    if (count == limit) throw TkstTCPMaxCaptureLineExceeded(kTCPMaxCaptureLineExceeded);
    Lines.push_back(std::move(line));
    ++count;
  }
}

void TkstTCPIOHandler::SendNow(const uint8_t* Data, size_t Size) {
  if (Size == 0) return;
  if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
  try {
    if (FHasIntercepts) {
      TkstBytes buffer(Data, Data + Size);
      auto intercepts = Intercepts();
      for (auto it = intercepts.rbegin(); it != intercepts.rend(); ++it) (*it)->Send(buffer);
      if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
      FLayer->Send(buffer.data(), buffer.size());
    } else {
      FLayer->Send(Data, Size);
    }
  } catch (const TkstTCPSocketError& E) {
    RethrowSendFailure(E);
  }
}

void TkstTCPIOHandler::SendNowParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body,
                                    size_t BodySize) {
  if (FHasIntercepts) {
    // Intercepts see one buffer per write, as from Write.
    const TkstBytes joined = JoinBytes(Head, HeadSize, Body, BodySize);
    SendNow(joined.data(), joined.size());
    return;
  }
  if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
  try {
    FLayer->SendParts(Head, HeadSize, Body, BodySize);
  } catch (const TkstTCPSocketError& E) {
    RethrowSendFailure(E);
  }
}

void TkstTCPIOHandler::RethrowSendFailure(const TkstTCPSocketError& E) {
  if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
  // The peer is gone; let the reader see it too.
  if (E.ErrorCode() == EPIPE || E.ErrorCode() == ECONNRESET) {
    FSourceError = E.ErrorCode();
    FPeerClosed = true;
  }
  throw;
}

// ------------------------------------------------------ outgoing wire bytes

void TkstTCPIOHandler::SetOwnerThread() { FOwner = std::this_thread::get_id(); }

std::string TkstTCPIOHandler::Failure() const {
  const std::string* failure = FFailure.load();
  return failure ? *failure : std::string();
}

void TkstTCPIOHandler::Fail(const std::string& Reason) {
  // The first reason stays; it is never changed once set.
  auto reason = std::make_unique<std::string>(Reason);
  std::string* none = nullptr;
  if (!Reason.empty() && FFailure.compare_exchange_strong(none, reason.get())) reason.release();
  Abort();
}

bool TkstTCPIOHandler::SendStalled() const {
  // Called with FOutLock held.
  return FOutSize > 0 &&
         TClock::now() - FOutProgress >= std::chrono::milliseconds(FSendTimeout.load());
}

void TkstTCPIOHandler::WireSend(const uint8_t* Data, size_t Size) {
  WireSendParts(Data, Size, nullptr, 0);
}

void TkstTCPIOHandler::WireSendParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body,
                                     size_t BodySize) {
  if (!HasOwner()) {
    // A handler without an owner blocks like a plain socket.
    if (HeadSize > 0) FLayer->Socket().Send(Head, HeadSize);
    if (BodySize > 0) FLayer->Socket().Send(Body, BodySize);
    return;
  }
  const size_t size = HeadSize + BodySize;
  std::unique_lock guard(FOutLock);
  if (FAborted) throw TkstTCPClosedSocket(kTCPClosedSocket);
  const bool owner = IsOwnerThread();
  const auto keep = [this](const uint8_t* P, size_t N) {
    if (N > 0) FOut.insert(FOut.end(), P, P + N);
  };
  if (owner && FCorked && size < kWriteThrough) {
    // Collected: the batch leaves in one send when the cork comes off.
    if (FOutSize == 0) {
      FOut.clear();
      FOutHead = 0;
      FOutProgress = TClock::now();
    }
    keep(Head, HeadSize);
    keep(Body, BodySize);
    FOutSize += size;
    return;
  }
  if (!owner && FOutSize >= FMaxPendingSend) {
    guard.unlock();
    Fail(TCPFormat(kTCPSlowConsumer,
                   static_cast<int>(std::min<size_t>(FMaxPendingSend, INT32_MAX))));
    throw TkstTCPClosedSocket(kTCPClosedSocket);
  }
  if (FOutSize > 0 && !owner) {
    // The owner sends what waits; these go after it.
    keep(Head, HeadSize);
    keep(Body, BodySize);
    FOutSize += size;
    guard.unlock();
    Wake();
    return;
  }
  // What waits (collected while corked) goes first, in the same call; a
  // large write does not wait for the cork to come off.
  const uint8_t* parts[3] = {FOut.data() + FOutHead, Head, Body};
  const size_t sizes[3] = {FOutSize, HeadSize, BodySize};
  const size_t waited = FOutSize;
  size_t sent = FLayer->Socket().SendSomeParts(parts, sizes, 3);
  if (sent > 0) FOutProgress = TClock::now();
  if (sent >= waited) {
    sent -= waited;
    FOut.clear();
    FOutHead = 0;
    FOutSize = 0;
    if (sent == size) return;
    if (waited == 0) FOutProgress = TClock::now();
  } else {
    FOutHead += sent;
    FOutSize -= sent;
    sent = 0;
  }
  // The rest waits, in order: what is left of the head, then of the body.
  if (sent < HeadSize) keep(Head + sent, HeadSize - sent);
  const size_t bodySent = sent > HeadSize ? sent - HeadSize : 0;
  keep(Body + bodySent, BodySize - bodySent);
  FOutSize += size - sent;
  guard.unlock();
  // The owner sends the rest when it next waits; wake it if it waits now.
  if (!owner) Wake();
}

bool TkstTCPIOHandler::WireSendIfIdle(const uint8_t* Data, size_t Size) {
  std::unique_lock guard(FOutLock, std::try_to_lock);
  if (!guard.owns_lock() || FOutSize > 0) return false;
  try {
    return FLayer->Socket().SendSome(Data, Size) == Size;
  } catch (const std::exception&) {
    return false;
  }
}

size_t TkstTCPIOHandler::FlushOut() {
  std::lock_guard guard(FOutLock);
  if (FOutSize == 0 || FAborted) return FOutSize;
  const size_t sent = FLayer->Socket().SendSome(FOut.data() + FOutHead, FOutSize);
  if (sent > 0) {
    FOutHead += sent;
    FOutSize -= sent;
    FOutProgress = TClock::now();
    if (FOutSize == 0) {
      // A large burst leaves a large buffer: give it back.
      if (FOut.capacity() > kSendHighWater) TkstBytes().swap(FOut);
      FOut.clear();
      FOutHead = 0;
    } else if (FOutHead > kSendHighWater && FOutHead * 2 > FOut.size()) {
      FOut.erase(FOut.begin(), FOut.begin() + static_cast<ptrdiff_t>(FOutHead));
      FOutHead = 0;
    }
  }
  return FOutSize;
}

TkstTCPWaitResult TkstTCPIOHandler::WireWait(int TimeoutMs, int WakeFd) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  for (;;) {
    size_t unsent;
    try {
      unsent = FlushOut();
    } catch (const TkstTCPException&) {
      // The peer is gone, or the socket closed here; the read that follows
      // finds out which.
      return TkstTCPWaitResult::wrReady;
    }
    int wait = TimeoutMs < 0 ? kTCPInfiniteTimeout : MsLeft(deadline);
    if (unsent > 0) {
      std::unique_lock guard(FOutLock);
      if (SendStalled()) {
        guard.unlock();
        Fail(TCPFormat(kTCPSendTimedOut, FSendTimeout.load()));
        return TkstTCPWaitResult::wrClosed;
      }
      const int stall = MsLeft(FOutProgress + std::chrono::milliseconds(FSendTimeout.load()));
      wait = wait < 0 ? stall : std::min(wait, stall);
    }
    short revents = 0;
    const TkstTCPWaitResult result =
        FLayer->Socket().Wait(unsent > 0 ? POLLIN | POLLOUT : POLLIN, wait, WakeFd, revents);
    if (result == TkstTCPWaitResult::wrReady) {
      if (revents & (POLLIN | POLLHUP | POLLERR)) return result;
      continue;  // writable: send more, wait on
    }
    if (result == TkstTCPWaitResult::wrTimeout && TimeoutMs >= 0 && MsLeft(deadline) > 0) continue;
    if (result == TkstTCPWaitResult::wrTimeout && TimeoutMs < 0) continue;
    return result;
  }
}

bool TkstTCPIOHandler::DrainOut(size_t Bytes) {
  for (;;) {
    size_t unsent;
    try {
      unsent = FlushOut();
    } catch (const TkstTCPException&) {
      return false;
    }
    if (unsent <= Bytes) return true;
    if (FAborted) return false;
    int wait;
    {
      std::lock_guard guard(FOutLock);
      if (SendStalled())
        wait = -1;
      else
        wait = MsLeft(FOutProgress + std::chrono::milliseconds(FSendTimeout.load()));
    }
    if (wait < 0) {
      Fail(TCPFormat(kTCPSendTimedOut, FSendTimeout.load()));
      return false;
    }
    short revents = 0;
    int wakeFd;
    {
      std::lock_guard guard(FWakeLock);
      wakeFd = FWakeFd;
    }
    if (FLayer->Socket().Wait(POLLOUT, wait, wakeFd, revents) == TkstTCPWaitResult::wrClosed)
      return false;
    if (revents & (POLLHUP | POLLERR)) return false;
  }
}

bool TkstTCPIOHandler::MoveToLoop(std::thread::id LoopThread, std::function<void()> Hook) {
  std::lock_guard guard(FWakeLock);
  if (FLayerClosed || FClosed) return false;
  FOwner = LoopThread;
  FWakeHook = std::move(Hook);
  if (FWakeFd >= 0) ::close(FWakeFd);
  FWakeFd = -1;
  FOnLoop = true;
  return true;
}

bool TkstTCPIOHandler::MoveFromLoop() {
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return false;
  std::lock_guard guard(FWakeLock);
  FOnLoop = false;
  FWakeHook = nullptr;
  FWakeFd = wakeFd;
  // Wake-ups posted meanwhile went to the loop: the new owner's first wait
  // must not sleep through them.
  while (eventfd_write(FWakeFd, 1) < 0 && errno == EINTR) {
  }
  return true;
}

size_t TkstTCPIOHandler::SendPending() {
  size_t unsent;
  try {
    unsent = FlushOut();
  } catch (const TkstTCPException&) {
    // The peer is gone (or the socket was shut down here): nothing more
    // can go out.
    Abort();
    return 0;
  }
  if (unsent == 0) return 0;
  bool stalled;
  {
    std::lock_guard guard(FOutLock);
    stalled = SendStalled();
  }
  if (!stalled) return unsent;
  Fail(TCPFormat(kTCPSendTimedOut, FSendTimeout.load()));
  return 0;
}

size_t TkstTCPIOHandler::BufferCapacity() const {
  std::lock_guard guard(FOutLock);
  return FInputBuffer.Capacity() + FOut.capacity();
}

void TkstTCPIOHandler::TrimBuffers() {
  if (FInputBuffer.Empty()) FInputBuffer.Trim();
  std::lock_guard guard(FOutLock);
  if (FOutSize == 0) {
    TkstBytes().swap(FOut);
    FOutHead = 0;
  }
}

void TkstTCPIOHandler::Uncork() {
  FCorked = false;
  try {
    FlushOut();
  } catch (const TkstTCPException&) {
    // The peer is gone; the next read finds out how.
  }
}

void TkstTCPIOHandler::WaitForSendRoom() {
  if (FOutSize <= kSendHighWater || !IsOwnerThread() || FOnLoop) return;
  // A failure aborts the connection; the caller's next read finds it closed.
  DrainOut(kSendHighWater);
}

void TkstTCPIOHandler::FlushLocked() {
  if (FWriteBuffer.empty()) return;
  // Moved out first: a failed send must not leave the bytes to go out later.
  TkstBytes pending;
  pending.swap(FWriteBuffer);
  SendNow(pending.data(), pending.size());
}

void TkstTCPIOHandler::Write(const uint8_t* Data, size_t Size) {
  if (Size == 0) return;
  std::lock_guard guard(FWriteLock);
  // A large write into an empty buffer goes on at once: collecting it would
  // only copy it, and nothing written before it is waiting.
  const bool through = FWriteBuffer.empty() && FWriteThreshold <= 0 && Size >= kWriteThrough;
  if (!FWriteBuffering || through) {
    SendNow(Data, Size);
    return;
  }
  if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
  FWriteBuffer.insert(FWriteBuffer.end(), Data, Data + Size);
  if (FWriteThreshold > 0 && FWriteBuffer.size() >= static_cast<size_t>(FWriteThreshold))
    FlushLocked();
}

void TkstTCPIOHandler::WriteParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body,
                                  size_t BodySize) {
  const size_t size = HeadSize + BodySize;
  if (size == 0) return;
  std::lock_guard guard(FWriteLock);
  const bool through = FWriteBuffer.empty() && FWriteThreshold <= 0 && size >= kWriteThrough;
  if (!FWriteBuffering || through) {
    SendNowParts(Head, HeadSize, Body, BodySize);
    return;
  }
  if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
  FWriteBuffer.insert(FWriteBuffer.end(), Head, Head + HeadSize);
  FWriteBuffer.insert(FWriteBuffer.end(), Body, Body + BodySize);
  if (FWriteThreshold > 0 && FWriteBuffer.size() >= static_cast<size_t>(FWriteThreshold))
    FlushLocked();
}

void TkstTCPIOHandler::Write(const TkstBytes& Bytes, ptrdiff_t Length, size_t Offset) {
  if (Offset >= Bytes.size()) return;
  const size_t available = Bytes.size() - Offset;
  const size_t n = Length < 0 ? available : std::min(available, static_cast<size_t>(Length));
  Write(Bytes.data() + Offset, n);
}

void TkstTCPIOHandler::Write(const std::string& Text) {
  Write(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

void TkstTCPIOHandler::WriteLn(const std::string& Text) { Write(Text + kCRLF); }

void TkstTCPIOHandler::WriteBufferOpen(ptrdiff_t Threshold) {
  std::lock_guard guard(FWriteLock);
  FWriteBuffering = true;
  FWriteThreshold = Threshold;
}

void TkstTCPIOHandler::WriteBufferFlush() {
  std::lock_guard guard(FWriteLock);
  FlushLocked();
}

void TkstTCPIOHandler::WriteBufferClose() {
  std::lock_guard guard(FWriteLock);
  FWriteBuffering = false;  // closed even when the flush fails
  FlushLocked();
}

void TkstTCPIOHandler::WriteBufferClear() {
  std::lock_guard guard(FWriteLock);
  FWriteBuffer.clear();
}

void TkstTCPIOHandler::WriteBufferCancel() {
  std::lock_guard guard(FWriteLock);
  FWriteBuffer.clear();
  FWriteBuffering = false;
}

bool TkstTCPIOHandler::WriteBufferingActive() const {
  std::lock_guard guard(FWriteLock);
  return FWriteBuffering;
}

bool TkstTCPIOHandler::Close() {
  if (FClosed.exchange(true)) return false;
  WakeSleepers();
  if (FOutSize > 0 && !FAborted && HasOwner()) {
    if (!IsOwnerThread() || FOnLoop) {
      // The owner sends what is left, then closes (Release); a loop does so
      // once the socket has taken it.
      FCloseDeferred = true;
      Wake();
      return true;
    }
    DrainOut(0);
  }
  Wake();
  CloseLayer();
  return true;
}

void TkstTCPIOHandler::Abort() {
  FAborted = true;
  FClosed = true;
  WakeSleepers();
  {
    std::lock_guard guard(FOutLock);
    TkstBytes().swap(FOut);
    FOutHead = 0;
    FOutSize = 0;
  }
  Wake();
  CloseLayer();
}

void TkstTCPIOHandler::CloseLayer() {
  {
    std::lock_guard guard(FWakeLock);
    if (FOnLoop && !FReleasing) {
      // The loop still watches the descriptor: shut it down (the loop sees
      // that) and leave the close to Release.
      FLayer->Socket().Shutdown();
      if (FWakeHook) FWakeHook();
      return;
    }
    if (FLayerClosed) return;
    FLayerClosed = true;
  }
  FLayer->Close();
  for (auto& intercept : Intercepts()) intercept->Disconnect();
}

void TkstTCPIOHandler::Release() {
  // On a loop, Release comes once nothing is left to send.
  if (FCloseDeferred.exchange(false) && !FAborted && !FOnLoop) DrainOut(0);
  FClosed = true;
  FReleasing = true;
  CloseLayer();
  {
    std::lock_guard guard(FWakeLock);
    if (FWakeFd >= 0) ::close(FWakeFd);
    FWakeFd = -1;
    FWakeHook = nullptr;
  }
  FInputBuffer.Clear();
  FInputBuffer.Trim();
  std::lock_guard guard(FOutLock);
  TkstBytes().swap(FOut);
  FOutHead = 0;
  FOutSize = 0;
}

void TkstTCPIOHandler::Wake() {
  // A worker does not sleep while it runs, and it looks at what it would
  // be woken for (queued writes, a close) before it waits again.
  if (!FOnLoop && IsOwnerThread()) return;
  std::lock_guard guard(FWakeLock);
  if (FWakeHook) {
    FWakeHook();
    return;
  }
  if (FWakeFd < 0) return;
  while (eventfd_write(FWakeFd, 1) < 0 && errno == EINTR) {
  }
}

void TkstTCPIOHandler::WakeSleepers() {
  // FClosed is set before this looks: a sleeper that comes later sees it.
  if (TSleep* sleep = FSleep.load()) {
    { std::lock_guard guard(sleep->Lock); }
    sleep->Cv.notify_all();
  }
}

bool TkstTCPIOHandler::SleepUnlessClosed(int64_t Ms) {
  TSleep* sleep = FSleep.load();
  if (!sleep) {
    auto made = std::make_unique<TSleep>();
    if (FSleep.compare_exchange_strong(sleep, made.get()))
      sleep = made.release();  // else another thread's is in sleep
  }
  std::unique_lock guard(sleep->Lock);
  return !sleep->Cv.wait_for(guard, std::chrono::milliseconds(Ms),
                             [this] { return FClosed.load(); });
}

void TkstTCPIOHandler::AddIntercept(std::shared_ptr<TkstTCPIntercept> Intercept) {
  if (!Intercept) return;
  {
    std::lock_guard guard(FInterceptLock);
    FIntercepts.push_back(Intercept);
    FHasIntercepts = true;
  }
  if (!FClosed) Intercept->Connect(*this);
}

void TkstTCPIOHandler::RemoveIntercept(const TkstTCPIntercept* Intercept) {
  std::lock_guard guard(FInterceptLock);
  std::erase_if(FIntercepts, [Intercept](const auto& Item) { return Item.get() == Intercept; });
  FHasIntercepts = !FIntercepts.empty();
}

std::vector<std::shared_ptr<TkstTCPIntercept>> TkstTCPIOHandler::Intercepts() const {
  std::lock_guard guard(FInterceptLock);
  return FIntercepts;
}

// ----------------------------------------------------- TkstTCPRuntimeConnection

TkstTCPRuntimeConnection::TkstTCPRuntimeConnection(std::unique_ptr<TkstTCPSocketHandle> Socket,
                                                   const TWrapLayer& Wrap, int WakeFd)
    : FSocket(std::move(Socket)) {
  std::unique_ptr<TkstTCPByteLayer> layer = std::make_unique<TkstTCPSocketLayer>(*FSocket);
  if (Wrap) layer = Wrap(std::move(layer));
  FIOHandler = std::make_unique<TkstTCPIOHandler>(std::move(layer), WakeFd);
}

TkstTCPRuntimeConnection::~TkstTCPRuntimeConnection() {
  // The handler's layers point at the socket: they go first.
  FIOHandler.reset();
}

void TkstTCPRuntimeConnection::Disconnect(bool NotifyPeer) {
  (void)NotifyPeer;
  if (FIOHandler->Close()) ReportDisconnected();
}

void TkstTCPRuntimeConnection::Abort() {
  const bool first = FIOHandler->Opened();
  FIOHandler->Abort();
  if (first) ReportDisconnected();
}

void TkstTCPRuntimeConnection::ReportDisconnected() {
  if (FReported.exchange(true)) return;
  TStatusEvent handler;
  {
    std::lock_guard guard(FEventLock);
    handler = FOnStatus;
  }
  if (handler) handler(*this, TkstTCPStatus::hsDisconnected);
}

void TkstTCPRuntimeConnection::SetOnStatus(TStatusEvent Handler) {
  std::lock_guard guard(FEventLock);
  FOnStatus = std::move(Handler);
}

}  // namespace kst
