#include "transport/kstTCP_IOHandler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "transport/kstTCP_Exceptions.h"

namespace kst {

namespace {
// One receive step. On the worker's stack, not per connection: idle
// connections keep no receive memory.
constexpr size_t kRecvChunk = 16384;
constexpr char kCRLF[] = "\r\n";
}  // namespace

// ---------------------------------------------------------------- TkstTCPBuffer

size_t TkstTCPBuffer::Size() const {
  std::lock_guard guard(FLock);
  return FData.size() - FHead;
}

void TkstTCPBuffer::Clear() {
  std::lock_guard guard(FLock);
  FData.clear();
  FHead = 0;
}

void TkstTCPBuffer::Append(const uint8_t* Data, size_t Count) {
  if (Count == 0) return;
  std::lock_guard guard(FLock);
  FData.insert(FData.end(), Data, Data + Count);
}

void TkstTCPBuffer::Compact() {
  if (FHead == FData.size()) {
    FData.clear();
    FHead = 0;
  } else if (FHead > 4096 && FHead * 2 > FData.size()) {
    FData.erase(FData.begin(), FData.begin() + static_cast<ptrdiff_t>(FHead));
    FHead = 0;
  }
}

size_t TkstTCPBuffer::ExtractTo(TkstBytes& Dest, ptrdiff_t Count) {
  std::lock_guard guard(FLock);
  const size_t available = FData.size() - FHead;
  const size_t n = Count < 0 ? available : std::min(available, static_cast<size_t>(Count));
  const auto first = FData.begin() + static_cast<ptrdiff_t>(FHead);
  Dest.insert(Dest.end(), first, first + static_cast<ptrdiff_t>(n));
  FHead += n;
  Compact();
  return n;
}

std::string TkstTCPBuffer::ExtractString(size_t Count) {
  std::lock_guard guard(FLock);
  const size_t n = std::min(Count, FData.size() - FHead);
  std::string text(reinterpret_cast<const char*>(FData.data() + FHead), n);
  FHead += n;
  Compact();
  return text;
}

void TkstTCPBuffer::Remove(size_t Count) {
  std::lock_guard guard(FLock);
  FHead += std::min(Count, FData.size() - FHead);
  Compact();
}

std::string TkstTCPBuffer::PeekString(size_t MaxBytes) const {
  std::lock_guard guard(FLock);
  const size_t n = std::min(MaxBytes, FData.size() - FHead);
  return std::string(reinterpret_cast<const char*>(FData.data() + FHead), n);
}

ptrdiff_t TkstTCPBuffer::IndexOf(uint8_t Byte, size_t From) const {
  std::lock_guard guard(FLock);
  const auto first = FData.begin() + static_cast<ptrdiff_t>(FHead);
  if (From >= static_cast<size_t>(FData.end() - first)) return -1;
  const auto found = std::find(first + static_cast<ptrdiff_t>(From), FData.end(), Byte);
  return found == FData.end() ? -1 : found - first;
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
  if (FWakeFd < 0) FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) RaiseTCPSocketError(errno);
}

TkstTCPIOHandler::~TkstTCPIOHandler() {
  Close();
  // Closed only here: Wake may come from any thread holding the connection.
  ::close(FWakeFd);
}

size_t TkstTCPIOHandler::ReadAvailable() {
  uint8_t chunk[kRecvChunk];
  ptrdiff_t n;
  try {
    n = FLayer->Recv(chunk, sizeof chunk);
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
    TkstBytes buffer(chunk, chunk + n);
    for (auto& intercept : Intercepts()) intercept->Receive(buffer);
    FInputBuffer.Append(buffer.data(), buffer.size());
    return buffer.size();
  }
  FInputBuffer.Append(chunk, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

bool TkstTCPIOHandler::CheckForDataOnSource(int TimeoutMs) {
  if (FClosed || FPeerClosed) return false;
  if (ReadAvailable() > 0) return true;
  if (FPeerClosed || TimeoutMs == 0) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  for (;;) {
    if (FLayer->Pending() && ReadAvailable() > 0) return true;
    int wait = kTCPInfiniteTimeout;
    if (TimeoutMs > 0) {
      wait = static_cast<int>(std::max<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0));
    }
    switch (FLayer->WaitReadable(wait, FWakeFd)) {
      case TkstTCPWaitResult::wrReady:
        break;
      case TkstTCPWaitResult::wrWoken:
        return ReadAvailable() > 0;
      case TkstTCPWaitResult::wrTimeout:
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
    if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
    // The peer is gone; let the reader see it too.
    if (E.ErrorCode() == EPIPE || E.ErrorCode() == ECONNRESET) {
      FSourceError = E.ErrorCode();
      FPeerClosed = true;
    }
    throw;
  }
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
  if (!FWriteBuffering) {
    SendNow(Data, Size);
    return;
  }
  if (FClosed) throw TkstTCPClosedSocket(kTCPClosedSocket);
  FWriteBuffer.insert(FWriteBuffer.end(), Data, Data + Size);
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
  { std::lock_guard guard(FCloseLock); }
  FCloseCv.notify_all();
  Wake();
  FLayer->Close();
  for (auto& intercept : Intercepts()) intercept->Disconnect();
  return true;
}

void TkstTCPIOHandler::Wake() {
  while (eventfd_write(FWakeFd, 1) < 0 && errno == EINTR) {
  }
}

bool TkstTCPIOHandler::SleepUnlessClosed(int64_t Ms) {
  std::unique_lock guard(FCloseLock);
  return !FCloseCv.wait_for(guard, std::chrono::milliseconds(Ms),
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
  if (!FIOHandler->Close()) return;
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
