#pragma once
// The upper levels of the connection chain: identity (GUID), per-connection
// locks, addresses, byte counters and the disconnected/freed flags. Nothing
// here knows sockets; the transport connection fills the abstract getters.
//
// Ownership: connection objects are held by std::shared_ptr (the runtime
// context, the server's registry and its deferred-free list); events and
// callers borrow a raw pointer for one call. Free() marks a connection
// finished exactly once (FFreed); the object itself goes when its last owner
// lets go, so no thread inside a handler sees freed memory.
//
// Locks: FCS is the connection's general lock and CSIndexed six more whose
// use the read and write paths fix (slot 0 is the write path's message lock;
// slots 1 to 5 are made when first asked for, since nothing here uses them). FFieldsLock is a leaf
// lock over the string and exception fields below that other threads read (FGuid, FIP, FLocalIP,
// FRawException, and the message texts of the subclasses); it is never held
// while calling out. Flags and counters are atomics.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Types.h"
#include "base/kstWebSocket_Classes_SyncObjs.h"

namespace kst {

// A copy of E for delivery to another thread or later: library exceptions keep
// their class (Clone); any other std::exception becomes a plain TkstException
// with the same message.
std::unique_ptr<TkstException> CopyException(const std::exception& E);

class TkstSocketConnection_Base : public std::enable_shared_from_this<TkstSocketConnection_Base> {
 public:
  static constexpr int kCSCount = 6;

  TkstSocketConnection_Base() = default;
  virtual ~TkstSocketConnection_Base() = default;
  TkstSocketConnection_Base(const TkstSocketConnection_Base&) = delete;
  TkstSocketConnection_Base& operator=(const TkstSocketConnection_Base&) = delete;

  virtual void LockCS() { FCS.Acquire(); }
  // Index 0..5; anything else raises TkstListError.
  virtual void LockCSIndexed(int Index) { CSIndexed(Index).Acquire(); }
  virtual void UnlockCS() { FCS.Release(); }
  virtual void UnlockCSIndexed(int Index) { CSIndexed(Index).Release(); }
  TkstCriticalSection& CS() { return FCS; }
  TkstCriticalSection& CSIndexed(int Index);

  // Whether the socket is connected.
  virtual bool GetActive() = 0;
  // Made on the first read and fixed for the connection's life.
  virtual std::string GetGuid();
  // Read from the socket the first time, then answered from the cache (also
  // after the socket has gone).
  virtual std::string GetIP() = 0;
  virtual std::string GetLocalIP() = 0;
  virtual int GetLocalPort() = 0;
  virtual int GetPort() = 0;
  virtual TwsIPVersion GetIPVersion() = 0;

  bool Active() { return GetActive(); }
  std::string Guid() { return GetGuid(); }
  std::string IP() { return GetIP(); }
  std::string LocalIP() { return GetLocalIP(); }
  int LocalPort() { return GetLocalPort(); }
  int Port() { return GetPort(); }
  TwsIPVersion IPVersion() { return GetIPVersion(); }

  int64_t RecBytes() const { return FRecBytes; }
  void AddRecBytes(int64_t N) { FRecBytes += N; }
  int64_t SendBytes() const { return FSendBytes; }
  void AddSendBytes(int64_t N) { FSendBytes += N; }
  TwsTransport Transport() const { return FTransport; }
  void SetTransport(TwsTransport Value) { FTransport = Value; }
  virtual bool Disconnected() const { return FDisconnected; }
  virtual void SetDisconnected(bool Value) { FDisconnected = Value; }
  // An internal connection raises no user events.
  bool IsInternal() const { return FIsInternal; }
  void SetIsInternal(bool Value) { FIsInternal = Value; }
  // User slot; never freed by the connection.
  void* Data() const { return FData; }
  void SetData(void* Value) { FData = Value; }

  // The last exception met on this connection, or null.
  std::shared_ptr<const TkstException> RawException() const;
  // Stores a copy of *E (CopyException); null stores nothing.
  void SetRawException(const std::exception* E);

  // Marks the connection finished; true for the first caller only, so every
  // path that may release a connection does it once.
  bool Free() { return !FFreed.exchange(true); }
  bool Freed() const { return FFreed; }

  // The owning shared_ptr, or null when the object is not held by one.
  std::shared_ptr<TkstSocketConnection_Base> SharedSelf() { return weak_from_this().lock(); }

 protected:
  TkstCriticalSection FCS;
  TkstCriticalSection FCSFirst;  // CSIndexed(0)
  std::once_flag FCSMoreMade;
  std::unique_ptr<TkstCriticalSection[]> FCSMore;  // CSIndexed(1..5)
  mutable std::mutex FFieldsLock;

  std::atomic<bool> FIsInternal{false};
  std::string FGuid;  // FFieldsLock
  std::atomic<int64_t> FRecBytes{0};
  std::atomic<int64_t> FSendBytes{0};
  std::string FIP;       // FFieldsLock
  std::string FLocalIP;  // FFieldsLock
  std::atomic<int> FLocalPort{0};
  std::atomic<int> FPort{0};
  std::atomic<TwsIPVersion> FIPVersion{ipV4};
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<bool> FDisconnected{false};
  std::shared_ptr<const TkstException> FRawException;  // FFieldsLock
  std::atomic<void*> FData{nullptr};
  std::atomic<bool> FFreed{false};
};

class TkstSocketConnection : public TkstSocketConnection_Base {};

}  // namespace kst
