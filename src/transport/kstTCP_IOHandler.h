#pragma once
// The IO handler of one TCP connection: input buffer, blocking and waiting
// reads, buffered writes, and the layers bytes pass on their way.
//
// Byte path, receiving:  socket -> byte layer (TLS or pass-through) ->
//                        intercepts, first to last -> input buffer
// Byte path, sending:    Write -> write buffer -> intercepts, last to first ->
//                        byte layer -> socket
//
// Threads: reads (CheckForDataOnSource, ReadBytes, ReadLn, Capture) belong to
// the connection's own thread. Writes may come from any thread; they are
// serialised by FWriteLock (a writer that must keep frames whole still takes
// its own connection lock around them). Close, Abort, Wake, Connected and the
// input buffer's size are safe from any thread.
//
// Sending: once the connection's own thread has registered itself
// (SetOwnerThread), no write ever waits for the peer. The wire bytes (after
// TLS) go to the socket at once as far as it takes them; the rest waits in
// the handler's outgoing buffer, in the order it was written, and the owner
// sends it whenever it waits in the kernel (it then also waits for the socket
// to become writable). A writer on another thread wakes the owner for that.
// A connection whose unsent bytes already exceed MaxPendingSend when another
// thread writes is a slow consumer: it is aborted and the failure recorded
// (Failure); so is one whose unsent bytes made no progress for SendTimeout.
// The owner itself waits for room only where it holds no lock of a higher
// layer: WaitForSendRoom, called by the layers above before they read or
// write more. Without an owner (a handler used by a single thread) writes
// block as on a plain socket, bounded by the socket's send time-out.
//
// Closing: Close is graceful: what was written before it still goes out
// (the owner sends it, bounded by SendTimeout), then the socket is shut down.
// Called on another thread it leaves that to the owner, which finishes it in
// Release. Abort drops what is unsent and shuts the socket down at once.
// Release, on the owner's way out, finishes the close and gives back the
// wake descriptor and the buffers, so a finished connection that others
// still reference holds no descriptor.
//
// Waiting: a read that waits blocks in poll on the socket, and
// CheckForDataOnSource also on the handler's wake descriptor (an eventfd), so
// an idle connection costs no CPU until bytes arrive, the peer closes, the
// connection is closed here (which shuts the socket down and wakes any
// waiter) or another thread calls Wake. A wait without bound first waits
// kIdleTrimMs with the receive buffer kept, then gives that buffer back and
// waits on: an idle connection keeps no receive memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kstBase_Types.h"
#include "transport/kstTCP_Socket.h"

namespace kst {

class TkstTCPSocketError;

// Bytes received and not yet consumed. Internally locked: the connection's
// thread appends and consumes, any thread may ask for the size. Data, Reserve
// and Commit are for the connection's thread alone, the only one that
// changes the contents.
class TkstTCPBuffer {
 public:
  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  void Clear();
  void Append(const uint8_t* Data, size_t Count);
  // Moves up to Count bytes (all when Count < 0) to the end of Dest; returns
  // how many moved.
  size_t ExtractTo(TkstBytes& Dest, ptrdiff_t Count = -1);
  std::string ExtractString(size_t Count);
  void Remove(size_t Count);
  // Up to MaxBytes of the buffered bytes as text, not consumed.
  std::string PeekString(size_t MaxBytes = SIZE_MAX) const;
  // Position of the first Byte at or after From, -1 when there is none.
  ptrdiff_t IndexOf(uint8_t Byte, size_t From = 0) const;

  // The buffered bytes in place; valid until the next change.
  const uint8_t* Data() const;
  // Room for at least Count more bytes at the end: receive into it, then
  // Commit what arrived.
  uint8_t* Reserve(size_t Count, size_t& Room);
  void Commit(size_t Count);
  // Gives the memory back when nothing is buffered.
  void Trim();
  size_t Capacity() const;

  // An empty buffer shows Count bytes at Data as its content without
  // copying them (the bytes an event loop just received into its own
  // memory): they must stay as they are until the buffer is empty or
  // Settle has run. A change that adds bytes settles first.
  void Borrow(const uint8_t* Data, size_t Count);
  // Copies what is left of borrowed bytes into the buffer's own memory.
  void Settle();

 private:
  void MakeRoom(size_t Count);
  void AppendLocked(const uint8_t* Data, size_t Count);
  void SettleLocked();
  const uint8_t* FirstLocked() const { return FView ? FView : FMemory.get() + FHead; }
  size_t SizeLocked() const { return FView ? FViewSize : FTail - FHead; }
  void DropLocked(size_t Count);

  mutable std::mutex FLock;
  std::unique_ptr<uint8_t[]> FMemory;
  size_t FCapacity = 0;
  size_t FHead = 0;  // first unconsumed byte
  size_t FTail = 0;  // end of the buffered bytes
  // Borrowed bytes (see Borrow); while set, the own memory holds nothing.
  const uint8_t* FView = nullptr;
  size_t FViewSize = 0;
};

// What sits between the socket and the buffers. The plain layer passes bytes
// through; a TLS layer wraps the plain one and decrypts/encrypts (or passes
// through on ports that do not use TLS). A layer's Recv and Send run on
// different threads at once; Close may come from any thread.
class TkstTCPByteLayer {
 public:
  virtual ~TkstTCPByteLayer() = default;
  // Never blocks: > 0 bytes, 0 when the peer closed, -1 when nothing is ready.
  // A failure of the socket raises TkstTCPSocketError.
  virtual ptrdiff_t Recv(uint8_t* Data, size_t Size) = 0;
  // Sends every byte, blocking up to the socket's send time-out.
  virtual void Send(const uint8_t* Data, size_t Size) = 0;
  // Sends Head, then Body, as if joined (the plain socket in one call).
  virtual void SendParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body,
                         size_t BodySize) {
    if (HeadSize > 0) Send(Head, HeadSize);
    if (BodySize > 0) Send(Body, BodySize);
  }
  // Bytes the layer already holds that the socket no longer shows (a TLS
  // record read ahead). The reader asks Recv before it waits, so a layer that
  // holds such bytes must return them from Recv.
  virtual bool Pending() const { return false; }
  // Waits for input (see TkstTCPSocketHandle::WaitReadable).
  virtual TkstTCPWaitResult WaitReadable(int TimeoutMs, int WakeFd) = 0;
  // Closes without sending anything further; idempotent, any thread.
  virtual void Close() = 0;
  // TLS on this connection off (true) or on (false). Switching it off may
  // run the TLS handshake on the calling thread and raise when it fails.
  virtual bool PassThrough() const { return true; }
  virtual void SetPassThrough(bool Value) { (void)Value; }
  // The socket at the bottom of the layers.
  virtual TkstTCPSocketHandle& Socket() = 0;
  // Sends Data only when that cannot wait and nothing else is waiting to be
  // sent (a TLS close_notify on the way out); false when it was not sent.
  virtual bool SendIfIdle(const uint8_t* Data, size_t Size) {
    (void)Data;
    (void)Size;
    return false;
  }
  // The plain socket layer at the bottom, when the layers end in one.
  virtual class TkstTCPSocketLayer* Wire() { return nullptr; }
};

class TkstTCPIOHandler;

// The plain socket: bytes as they are on the wire. Once a handler is bound
// to it, its sends and waits go through that handler's outgoing buffer.
class TkstTCPSocketLayer : public TkstTCPByteLayer {
 public:
  explicit TkstTCPSocketLayer(TkstTCPSocketHandle& Socket) : FSocket(Socket) {}
  ptrdiff_t Recv(uint8_t* Data, size_t Size) override { return FSocket.Recv(Data, Size); }
  void Send(const uint8_t* Data, size_t Size) override;
  void SendParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body,
                 size_t BodySize) override;
  TkstTCPWaitResult WaitReadable(int TimeoutMs, int WakeFd) override;
  void Close() override { FSocket.CloseSocket(); }
  TkstTCPSocketHandle& Socket() override { return FSocket; }
  bool SendIfIdle(const uint8_t* Data, size_t Size) override;
  TkstTCPSocketLayer* Wire() override { return this; }
  // Set once by the handler that owns the layers, before any other thread
  // sees the connection.
  void Bind(TkstTCPIOHandler* Handler) { FHandler = Handler; }

 private:
  TkstTCPSocketHandle& FSocket;
  TkstTCPIOHandler* FHandler = nullptr;
};

// Sees every buffer that crosses the connection, above TLS (plain text), in
// both directions: the throttler and the traffic log. Receive runs on the
// reading thread, Send on whichever thread writes (under the handler's write
// lock, so sent buffers arrive in wire order). An exception raised here
// leaves through the read or write that called it.
class TkstTCPIntercept {
 public:
  virtual ~TkstTCPIntercept() = default;
  // Joined an open connection (at once when added to one).
  virtual void Connect(TkstTCPIOHandler& Handler) { (void)Handler; }
  // The connection was closed on this side; once.
  virtual void Disconnect() {}
  // Bytes just received, before they reach the input buffer; may change them.
  virtual void Receive(TkstBytes& Buffer) { (void)Buffer; }
  // Bytes about to be sent; may change them.
  virtual void Send(TkstBytes& Buffer) { (void)Buffer; }
};

// Caps the rate of one connection: after each buffer of N bytes the passing
// thread waits N * 8000 / cap milliseconds (no wait for a cap of 0 or less).
// The wait ends early when the connection is closed.
class TkstTCPInterceptThrottler : public TkstTCPIntercept {
 public:
  // Sets both caps.
  void SetBitsPerSec(int Value) {
    FRecvBitsPerSec = Value;
    FSendBitsPerSec = Value;
  }
  int RecvBitsPerSec() const { return FRecvBitsPerSec; }
  void SetRecvBitsPerSec(int Value) { FRecvBitsPerSec = Value; }
  int SendBitsPerSec() const { return FSendBitsPerSec; }
  void SetSendBitsPerSec(int Value) { FSendBitsPerSec = Value; }
  // Milliseconds to wait after Bytes at BitsPerSec.
  static int64_t DelayMs(size_t Bytes, int BitsPerSec);

  void Connect(TkstTCPIOHandler& Handler) override { FHandler = &Handler; }
  void Receive(TkstBytes& Buffer) override { Delay(Buffer.size(), FRecvBitsPerSec); }
  void Send(TkstBytes& Buffer) override { Delay(Buffer.size(), FSendBitsPerSec); }

 private:
  void Delay(size_t Bytes, int BitsPerSec);

  std::atomic<int> FRecvBitsPerSec{0};
  std::atomic<int> FSendBitsPerSec{0};
  std::atomic<TkstTCPIOHandler*> FHandler{nullptr};
};

inline constexpr char kTCPSlowConsumer[] =
    "Slow consumer: more than %d bytes were waiting to be sent; connection dropped.";
inline constexpr char kTCPSendTimedOut[] =
    "Send timed out: the peer took nothing for %d ms; connection dropped.";

// No wake descriptor for a new IO handler (see its constructor).
inline constexpr int kTCPNoWakeFd = -2;

class TkstTCPIOHandler {
 public:
  static constexpr size_t kDefaultMaxLineLength = 16384;
  static constexpr size_t kDefaultMaxCapturedLines = 16384;
  // Unsent bytes past which another thread's write drops the connection.
  static constexpr size_t kDefaultMaxPendingSend = 16 * 1024 * 1024;
  // Milliseconds unsent bytes may wait without any going out.
  static constexpr int kDefaultSendTimeout = 30000;
  // Unsent bytes above which the owner waits before it reads or writes more.
  static constexpr size_t kSendHighWater = 1024 * 1024;
  // An unbounded wait keeps the receive buffer this long before freeing it.
  static constexpr int kIdleTrimMs = 1000;
  // Largest single receive into a connection's own buffer.
  static constexpr size_t kRecvChunk = 65536;
  // A loop thread's receive buffer: a 64 KiB message and its header, or
  // many small frames, in one receive.
  static constexpr size_t kLoopRecvChunk = 262144;

  // The socket at the bottom of Layer must outlive the handler. WakeFd, when
  // given, is an eventfd the handler takes over (so a listener can make it
  // before it accepts); kTCPNoWakeFd: none (a connection that starts on an
  // event loop); otherwise the handler makes its own.
  explicit TkstTCPIOHandler(std::unique_ptr<TkstTCPByteLayer> Layer, int WakeFd = -1);
  ~TkstTCPIOHandler();
  TkstTCPIOHandler(const TkstTCPIOHandler&) = delete;
  TkstTCPIOHandler& operator=(const TkstTCPIOHandler&) = delete;

  TkstTCPByteLayer& Layer() { return *FLayer; }
  TkstTCPSocketHandle& Socket() { return FLayer->Socket(); }

  // --- Reading (the connection's own thread) ---
  TkstTCPBuffer& InputBuffer() { return FInputBuffer; }
  bool InputBufferIsEmpty() const { return FInputBuffer.Empty(); }
  std::string InputBufferAsString() const { return FInputBuffer.PeekString(); }
  // On a loop, the input may be bytes still in the loop's receive buffer:
  // the loop calls this after each step, before that buffer is used again.
  void SettleInput();

  // Milliseconds each blocking read waits for more bytes; <= 0 waits
  // without bound (the default).
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int Value) { FReadTimeout = Value; }
  size_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(size_t Value) { FMaxLineLength = Value ? Value : kDefaultMaxLineLength; }
  size_t MaxCapturedLines() const { return FMaxCapturedLines; }
  void SetMaxCapturedLines(size_t Value) {
    FMaxCapturedLines = Value ? Value : kDefaultMaxCapturedLines;
  }

  // Waits up to TimeoutMs (< 0: without bound, 0: no wait) for bytes and
  // appends what arrives to the input buffer. Returns whether bytes arrived.
  // Also returns when the peer closes (recorded, not raised: see
  // ClosedGracefully), when the connection is closed here, or when Wake is
  // called. Socket failures are recorded the same way.
  bool CheckForDataOnSource(int TimeoutMs);
  // Moves exactly Count bytes to the end of Buffer (after clearing it when
  // Append is false), reading while fewer are buffered, each wait bounded by
  // ReadTimeout (TkstTCPReadTimeout when it passes). Count < 0 moves what is
  // buffered, without waiting. Needing bytes after the peer closed raises
  // TkstTCPConnClosedGracefully (TkstTCPSocketError when the peer failed),
  // after a close on this side TkstTCPClosedSocket.
  void ReadBytes(TkstBytes& Buffer, ptrdiff_t Count, bool Append = true);
  // One line ending in LF (a CR before it is dropped). A line longer than
  // MaxLength (<= 0: MaxLineLength()) raises TkstTCPMaxLineLengthExceeded
  // before more than that is buffered. Waits and failures as ReadBytes.
  std::string ReadLn(ptrdiff_t MaxLength = -1);
  // Appends lines to Lines until one equals Delimiter (read, not stored).
  // More than MaxLines lines (<= 0: MaxCapturedLines()) raise
  // TkstTCPMaxCaptureLineExceeded.
  void Capture(std::vector<std::string>& Lines, ptrdiff_t MaxLines = -1,
               const std::string& Delimiter = "");

  // --- Sending without waiting (see the header comment) ---
  // The calling thread becomes the connection's own thread: from here on
  // writes never wait for the peer. Called by the runtime's worker.
  void SetOwnerThread();
  bool IsOwnerThread() const { return FOwner.load() == std::this_thread::get_id(); }
  size_t MaxPendingSend() const { return FMaxPendingSend; }
  void SetMaxPendingSend(size_t Value) { FMaxPendingSend = Value ? Value : kDefaultMaxPendingSend; }
  int SendTimeout() const { return FSendTimeout; }
  void SetSendTimeout(int Value) { FSendTimeout = Value > 0 ? Value : kDefaultSendTimeout; }
  // Wire bytes written and not yet taken by the socket.
  size_t PendingSend() const { return FOutSize; }
  // Owner thread: while more than kSendHighWater bytes are unsent, waits
  // for the socket to take them (bounded by SendTimeout, which fails the
  // connection). Elsewhere: nothing.
  void WaitForSendRoom();
  // Why the connection was aborted (slow consumer, send time-out); empty
  // otherwise. Recorded once.
  std::string Failure() const;
  // --- On an event loop ---
  // Moves the connection to an event loop whose thread is LoopThread. From
  // here on that thread owns it; its waits never block (a check for data
  // takes what is there and reads nothing while more than kSendHighWater
  // bytes are unsent, a wait for room returns at once, a close with bytes
  // unsent leaves them to the loop); Wake calls Hook instead of the wake
  // descriptor, which is closed here; and a close on any thread only shuts
  // the socket down: the loop closes the descriptor in Release, after it
  // has stopped watching it. False (nothing changed) when the connection is
  // already closed.
  bool MoveToLoop(std::thread::id LoopThread, std::function<void()> Hook);
  // The loop gives the connection up to a thread of its own (which then
  // calls SetOwnerThread): waits block again, and wake-ups go to a new wake
  // descriptor. Loop thread. False (still on the loop) when no descriptor
  // can be made.
  bool MoveFromLoop();
  bool OnLoop() const { return FOnLoop; }
  // The loop's send step: sends what the socket takes now and returns what
  // is left. Unsent bytes the peer took none of for SendTimeout fail the
  // connection; a failed send aborts it (nothing is then left).
  size_t SendPending();
  bool Aborted() const { return FAborted; }
  // Memory the connection holds for bytes in flight (the input buffer and
  // the outgoing buffer), used or not.
  size_t BufferCapacity() const;
  // Gives back the input and outgoing buffers where they are empty. Owner
  // thread.
  void TrimBuffers();
  // Owner thread: while corked, its own writes only queue; Uncork sends
  // them in one go. Answers to a batch of received frames then leave in one
  // send instead of one each.
  void Cork() { FCorked = true; }
  void Uncork();

  // --- Writing (any thread) ---
  // Sends all bytes (or adds them to the open write buffer). Fails with
  // TkstTCPClosedSocket after a close here, TkstTCPSocketError otherwise.
  void Write(const uint8_t* Data, size_t Size);
  // Writes Head and then Body as one write, without joining them first when
  // they go out at once (a frame header and its large payload).
  void WriteParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body, size_t BodySize);
  void Write(const TkstBytes& Bytes, ptrdiff_t Length = -1, size_t Offset = 0);
  void Write(const std::string& Text);
  // Text + CR LF, in one write.
  void WriteLn(const std::string& Text = "");
  // Collects writes until flushed; with Threshold > 0 they are sent whenever
  // that many bytes are collected. Without a threshold, a write of 4 KiB or
  // more that finds nothing collected is sent at once (in order all the
  // same; only a copy is saved).
  void WriteBufferOpen(ptrdiff_t Threshold = -1);
  void WriteBufferFlush();   // sends what is collected, keeps collecting
  void WriteBufferClose();   // sends what is collected, stops collecting
  void WriteBufferClear();   // drops what is collected, keeps collecting
  void WriteBufferCancel();  // drops what is collected, stops collecting
  bool WriteBufferingActive() const;

  // --- State (any thread) ---
  // The socket is open on this side.
  bool Opened() const { return !FClosed; }
  // The peer closed (or the socket failed, see SourceError).
  bool ClosedGracefully() const { return FPeerClosed; }
  // errno of a receive or send failure, 0 for an orderly close.
  int SourceError() const { return FSourceError; }
  // Open here, and the peer has not closed or there are still bytes to read.
  bool Connected() const { return !FClosed && !(FPeerClosed && FInputBuffer.Empty()); }
  // Closes gracefully: nothing more is read or written, what was written
  // still goes out (see the header comment), then the socket is shut down,
  // waiting reads wake and the intercepts are told. Idempotent. Returns
  // whether this call closed it.
  bool Close();
  // Closes at once, dropping unsent bytes. Idempotent, any thread.
  void Abort();
  // Records Reason (the first one only) and aborts.
  void Fail(const std::string& Reason);
  // The owner's last step: finishes a close left to it, closes the socket
  // and the wake descriptor, frees the buffers.
  void Release();
  // Makes a waiting (or the next) CheckForDataOnSource return early: another
  // thread queued work for the connection's thread. Nothing after Release,
  // and nothing when called by the worker that owns the connection (it is
  // not waiting). On a loop the connection is posted to its loop.
  void Wake();
  // Waits Ms unless the connection is closed first; returns false when closed.
  bool SleepUnlessClosed(int64_t Ms);

  // --- Intercepts (any thread) ---
  void AddIntercept(std::shared_ptr<TkstTCPIntercept> Intercept);
  void RemoveIntercept(const TkstTCPIntercept* Intercept);
  std::vector<std::shared_ptr<TkstTCPIntercept>> Intercepts() const;
  // Cheap test before a lookup on a hot path.
  bool HasIntercepts() const { return FHasIntercepts; }
  // The first intercept of class T, or none.
  template <class T>
  std::shared_ptr<T> FindIntercept() const {
    if (!FHasIntercepts) return nullptr;
    for (auto& item : Intercepts())
      if (auto found = std::dynamic_pointer_cast<T>(item)) return found;
    return nullptr;
  }

 private:
  size_t ReadAvailable();
  void WaitForMore(int TimeoutMs);
  [[noreturn]] void RaiseNotReadable() const;
  void SendNow(const uint8_t* Data, size_t Size);
  void SendNowParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body, size_t BodySize);
  // In a catch of TkstTCPSocketError from a send: records a peer that went
  // and raises what the writer sees.
  [[noreturn]] void RethrowSendFailure(const TkstTCPSocketError& E);
  void FlushLocked();
  // The socket layer's side (see TkstTCPSocketLayer).
  friend class TkstTCPSocketLayer;
  void WireSend(const uint8_t* Data, size_t Size);
  void WireSendParts(const uint8_t* Head, size_t HeadSize, const uint8_t* Body, size_t BodySize);
  bool WireSendIfIdle(const uint8_t* Data, size_t Size);
  TkstTCPWaitResult WireWait(int TimeoutMs, int WakeFd);
  // Sends unsent bytes as far as the socket takes them; what is left.
  size_t FlushOut();
  // Waits until at most Bytes are unsent; false after a time-out (the
  // connection is then failed) or a close.
  bool DrainOut(size_t Bytes);
  bool SendStalled() const;
  void CloseLayer();
  bool HasOwner() const { return FOwner.load() != std::thread::id(); }

  std::unique_ptr<TkstTCPByteLayer> FLayer;
  TkstTCPSocketLayer* FWire = nullptr;  // the bottom of FLayer, when it is a socket
  // FWakeFd and FWakeHook against Release; FOnLoop against CloseLayer.
  mutable std::mutex FWakeLock;
  int FWakeFd = -1;
  std::function<void()> FWakeHook;  // set on an event loop
  std::atomic<bool> FOnLoop{false};
  std::atomic<bool> FReleasing{false};  // Release (or the destructor) closes the socket for good
  TkstTCPBuffer FInputBuffer;
  // Reading thread only: how much a read into the input buffer asks for
  // while bytes come in bulk (0: they do not; reads start with the probe).
  size_t FRecvWant = 0;
  std::atomic<int> FReadTimeout{kTCPInfiniteTimeout};
  std::atomic<size_t> FMaxLineLength{kDefaultMaxLineLength};
  std::atomic<size_t> FMaxCapturedLines{kDefaultMaxCapturedLines};

  std::atomic<bool> FClosed{false};
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FLayerClosed{false};
  std::atomic<bool> FCloseDeferred{false};  // a graceful close left to the owner
  std::atomic<bool> FPeerClosed{false};
  std::atomic<int> FSourceError{0};
  // What SleepUnlessClosed waits on; made by its first call (only a
  // throttled connection sleeps), freed with the handler.
  struct TSleep {
    std::mutex Lock;
    std::condition_variable Cv;
  };
  std::atomic<TSleep*> FSleep{nullptr};
  void WakeSleepers();

  std::atomic<std::thread::id> FOwner{};
  bool FCorked = false;  // the owner's own field
  std::atomic<size_t> FMaxPendingSend{kDefaultMaxPendingSend};
  std::atomic<int> FSendTimeout{kDefaultSendTimeout};
  mutable std::mutex FOutLock;  // the outgoing wire bytes below
  TkstBytes FOut;
  size_t FOutHead = 0;
  std::chrono::steady_clock::time_point FOutProgress;  // last time bytes went out
  std::atomic<size_t> FOutSize{0};
  // Why the connection was dropped here: set once (the first reason), freed
  // with the handler.
  std::atomic<std::string*> FFailure{nullptr};

  mutable std::recursive_mutex FWriteLock;  // guards the three fields below
  bool FWriteBuffering = false;
  ptrdiff_t FWriteThreshold = -1;
  TkstBytes FWriteBuffer;

  mutable std::mutex FInterceptLock;
  std::vector<std::shared_ptr<TkstTCPIntercept>> FIntercepts;
  std::atomic<bool> FHasIntercepts{false};
};

enum class TkstTCPStatus : uint8_t { hsConnected, hsDisconnected };

// The runtime's connection: one accepted socket and its IO handler.
// Owned by its context (see kstTCP_Server.h for who frees it when).
class TkstTCPRuntimeConnection {
 public:
  using TWrapLayer =
      std::function<std::unique_ptr<TkstTCPByteLayer>(std::unique_ptr<TkstTCPByteLayer>)>;
  using TStatusEvent = std::function<void(TkstTCPRuntimeConnection&, TkstTCPStatus)>;

  // Takes an open socket. Wrap may put a layer (TLS) over the plain one.
  // WakeFd: see TkstTCPIOHandler; taken over once the handler exists.
  explicit TkstTCPRuntimeConnection(std::unique_ptr<TkstTCPSocketHandle> Socket,
                                    const TWrapLayer& Wrap = {}, int WakeFd = -1);
  ~TkstTCPRuntimeConnection();
  TkstTCPRuntimeConnection(const TkstTCPRuntimeConnection&) = delete;
  TkstTCPRuntimeConnection& operator=(const TkstTCPRuntimeConnection&) = delete;

  TkstTCPIOHandler& IOHandler() { return *FIOHandler; }
  // The socket's addresses (PeerIP, PeerPort, IP, Port, IPVersion) and options.
  TkstTCPSocketHandle& Socket() { return *FSocket; }
  bool Connected() const { return FIOHandler->Connected(); }
  // Closes the connection gracefully (TkstTCPIOHandler::Close: what was
  // written before still goes out; NotifyPeer has no protocol of its own to
  // run here). Any thread; the first call reports hsDisconnected to the
  // status handler.
  void Disconnect(bool NotifyPeer = true);
  // Closes at once, dropping unsent bytes; reports like Disconnect.
  void Abort();
  // Runs on the thread that disconnects, after the socket is closed.
  void SetOnStatus(TStatusEvent Handler);

 private:
  std::unique_ptr<TkstTCPSocketHandle> FSocket;  // declared first: the layers use it
  std::unique_ptr<TkstTCPIOHandler> FIOHandler;
  void ReportDisconnected();

  std::mutex FEventLock;
  TStatusEvent FOnStatus;
  std::atomic<bool> FReported{false};
};

}  // namespace kst
