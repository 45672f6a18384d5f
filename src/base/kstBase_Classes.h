#pragma once
// The component chain's upper levels and the event-notification machinery
// through which an event raised on a connection thread reaches the user's
// handler.
//
// Threads: the Dispatch... and HandleConnectionException entry points are
// called by connection threads (and by the main thread for broadcasts). With
// neNoSync the handler runs right there; with neAsynchronous the event is
// queued in its notification list and a drain routine is posted to the main
// thread (TkstMainThread); with neSynchronous the raising thread also waits
// for that drain. Handlers are std::function fields set before the component
// runs and are not changed while it does.
//
// Destruction: every event path enters through an event guard. Once
// BeginDestroy has run, IsDestroying() is true and no guard is granted, so
// events return at once; BeginDestroy itself waits until the events already
// inside (handlers running on other threads included) have left. Queued drain
// routines hold the component's life record, not the component, and do
// nothing once it is destroying. A thread raising a neSynchronous event leaves
// its guard before waiting for the main thread, so a main thread that is busy
// destroying the component never waits for it. Consequently a handler must not
// destroy its own component, nor wait for a thread that is destroying it.
//
// Locks: FCS and FCSArray are the component's locks for its subclasses. Each
// notification list has its own lock; the main-thread drain holds it while the
// handler runs. The lists are made on first use under FListsLock, a leaf lock.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Types.h"
#include "base/kstMemoryStream.h"
#include "base/kstTCP_Classes.h"
#include "base/kstVersion.h"
#include "base/kstWebSocket_Classes_SyncObjs.h"

namespace kst {

inline constexpr char kComponentVersion[] = KST_LIBRARY_VERSION;
inline constexpr char kContinuationFlag[] = "1";
inline constexpr char kNoContinuationFlag[] = "0";

// Whether a component still accepts events, and how many are inside. Shared
// with routines queued on the main thread, which may outlive the component.
struct TkstComponentLife {
  std::mutex Lock;
  std::condition_variable Idle;
  bool Destroying = false;
  int InFlight = 0;
};

// Admits one event path unless the component is destroying; leaves on scope
// exit or at Leave().
class TkstEventGuard {
 public:
  explicit TkstEventGuard(TkstComponentLife& Life);
  ~TkstEventGuard() { Leave(); }
  TkstEventGuard(const TkstEventGuard&) = delete;
  TkstEventGuard& operator=(const TkstEventGuard&) = delete;
  explicit operator bool() const { return FEntered; }
  void Leave();

 private:
  TkstComponentLife& FLife;
  bool FEntered = false;
};

class TkstComponent_Base {
 public:
  TkstComponent_Base();
  virtual ~TkstComponent_Base();
  TkstComponent_Base(const TkstComponent_Base&) = delete;
  TkstComponent_Base& operator=(const TkstComponent_Base&) = delete;

  virtual bool IsDesigning() const { return false; }
  // True once destruction has begun; every event path then returns at once.
  virtual bool IsDestroying() const { return FDestroying; }
  virtual bool IsLoading() const { return false; }
  std::string Version() const { return kComponentVersion; }

 protected:
  // Marks destruction begun and waits for the events in flight on other
  // threads. The most derived destructor calls it first thing, before it
  // tears anything down; calling it again does nothing.
  void BeginDestroy();
  TkstComponentLife& Life() { return *FLife; }
  const std::shared_ptr<TkstComponentLife>& SharedLife() const { return FLife; }

 private:
  std::shared_ptr<TkstComponentLife> FLife;
  std::atomic<bool> FDestroying{false};
};

class TkstSocketComponent_Base : public TkstComponent_Base {
 public:
  static constexpr int kCSCount = 6;

  TkstSocketComponent_Base() = default;

  virtual void LockCS() { FCS.Acquire(); }
  // Index 0..5; anything else raises TkstListError.
  virtual void LockCSIndexed(int Index) { CSIndexed(Index).Acquire(); }
  virtual void UnlockCS() { FCS.Release(); }
  virtual void UnlockCSIndexed(int Index) { CSIndexed(Index).Release(); }
  virtual bool HasCS() const { return true; }
  virtual bool HasCSIndexed(int Index) const { return Index >= 0 && Index < kCSCount; }
  TkstCriticalSection& CS() { return FCS; }
  TkstCriticalSection& CSIndexed(int Index);

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents; }
  // Subclasses also pass the value on to the timers and sub-components they own.
  virtual void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents = Value; }

  // Marks the connection finished (Free). The object goes when its last owner
  // lets go; the server keeps it a while longer on its deferred-free list.
  virtual void ReleaseConnection(TkstSocketConnection_Base* Connection);

 protected:
  TkstCriticalSection FCSArray[kCSCount];
  TkstCriticalSection FCS;
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

class TkstTCPComponent_Base : public TkstSocketComponent_Base {};

// One queued event: the connection (kept alive while queued when it is held by
// a shared_ptr) and the payload copied when the event was raised.
class TkstWSNotifyObject {
 public:
  TkstWSNotifyObject() = default;
  explicit TkstWSNotifyObject(TkstTCPConnection_Base* Connection);

  TkstMemoryStream& Stream();  // made on first use
  bool HasStream() const { return FStream != nullptr; }
  // Stores a copy of *E (CopyException); null stores nothing.
  void SetRawException(const std::exception* E);

  TkstTCPConnection_Base* FConnection = nullptr;  // not owned; may be null
  std::shared_ptr<TkstSocketConnection_Base> FKeepAlive;
  int FInt = 0;
  std::unique_ptr<TkstException> FRawException;
  std::unique_ptr<TkstMemoryStream> FStream;
  std::string FText;
  std::string FText1;
};

using TkstWSNotifyObjectRef = std::shared_ptr<TkstWSNotifyObject>;

// A lock-protected list of notification objects, which it owns.
class TkstWSObjectList : public TkstThreadList<TkstWSNotifyObjectRef> {
 public:
  TkstWSObjectList() { SetDuplicates(TDuplicates::dupAccept); }

  void AddNotifyObject(TkstTCPConnection_Base* Connection);
  void AddNotifyObject(TkstTCPConnection_Base* Connection, const std::string& Text);
  void AddNotifyObject(TkstTCPConnection_Base* Connection, int Int);
  void AddNotifyObject(TkstTCPConnection_Base* Connection, const TkstMemoryStream& Stream);
  void AddNotifyObject(TkstTCPConnection_Base* Connection, const std::string& Text,
                       const std::string& Text1);
  void AddNotifyObject(TkstTCPConnection_Base* Connection, const TkstMemoryStream& Stream,
                       TOpcode OpCode, bool Continuation);
  void AddNotifyObject(TkstTCPConnection_Base* Connection, const std::string& Text,
                       const std::exception* E);

  // Removes every entry; with FreeConnection also marks each entry's
  // connection freed (unless it already is), swallowing any error.
  void DeleteAll(bool FreeConnection);
};

using TkstWSOnConnect = std::function<void(TkstTCPConnection_Base* Connection)>;
using TkstWSOnDisconnect = std::function<void(TkstTCPConnection_Base* Connection, int CloseCode)>;
using TkstWSOnMessage =
    std::function<void(TkstTCPConnection_Base* Connection, const std::string& Text)>;
using TkstWSOnBinary =
    std::function<void(TkstTCPConnection_Base* Connection, TkstMemoryStream& Data)>;
using TkstWSOnFragmented = std::function<void(
    TkstTCPConnection_Base* Connection, TkstMemoryStream& Data, TOpcode OpCode, bool Continuation)>;
using TkstWSOnError =
    std::function<void(TkstTCPConnection_Base* Connection, const std::string& Error)>;
using TkstWSOnException =
    std::function<void(TkstTCPConnection_Base* Connection, const std::exception& E)>;

class TkstWSComponent_Base : public TkstTCPComponent_Base {
 public:
  TkstWSComponent_Base() = default;
  // Begins destruction (see the unit comment), then frees the connections
  // still waiting for their disconnect notification; other pending
  // notifications and held messages are dropped.
  ~TkstWSComponent_Base() override;

  // Run the user's handler, if set, on the calling thread. Messages are held
  // instead while HoldMessages(true) is in force; a message without a handler
  // is dropped.
  virtual void CallOnConnect(TkstTCPConnection_Base* Connection);
  virtual void CallOnDisconnect(TkstTCPConnection_Base* Connection, int CloseCode);
  virtual void CallOnMessage(TkstTCPConnection_Base* Connection, const std::string& Text);
  virtual void CallOnBinary(TkstTCPConnection_Base* Connection, TkstMemoryStream& Data);
  virtual void CallOnFragmented(TkstTCPConnection_Base* Connection, TkstMemoryStream& Data,
                                TOpcode OpCode, bool Continuation);
  virtual void CallOnError(TkstTCPConnection_Base* Connection, const std::string& Error);
  // E may be null: the handler then gets a TkstException carrying Text. An E
  // with an empty message is passed as a TkstException carrying Text.
  virtual void CallOnException(TkstTCPConnection_Base* Connection, const std::string& Text,
                               const std::exception* E);

  // Route one event by NotifyEvents. The payload is taken from the connection:
  // CloseCode, MsgReceived, MsgBinaryReceived, MsgError, MsgException with
  // RawException. Internal connections raise nothing; a disconnect always ends
  // in ReleaseConnection, with or without a handler.
  virtual void DispatchConnect(TkstTCPConnection_Base* Connection);
  virtual void DispatchDisconnect(TkstTCPConnection_Base* Connection);
  virtual void DispatchMessage(TkstTCPConnection_Base* Connection);
  virtual void DispatchBinary(TkstTCPConnection_Base* Connection);
  virtual void DispatchFragmented(TkstTCPConnection_Base* Connection, TkstMemoryStream& Data,
                                  TOpcode OpCode, bool Continuation);
  virtual void DispatchError(TkstTCPConnection_Base* Connection);
  virtual void DispatchException(TkstTCPConnection_Base* Connection);
  virtual void DispatchServerException(const std::string& Text, const std::exception* E);

  // Reports an exception met on Connection (or on the server when Connection
  // is null) and drops the connection. Swallows its own errors.
  virtual void HandleConnectionException(TkstTCPConnection_Base* Connection,
                                         const std::string& Text, const std::exception* E);

  // true: text, binary and fragmented messages are held instead of handed
  // over; false: the held ones are delivered. Ignored during a delivery.
  virtual void HoldMessages(bool Value);
  // Delivers the held messages: texts oldest first, then binaries, then
  // fragments.
  virtual void DeliverHeldMessages();
  void QueueClear();
  bool QueueMessages() const { return FQueueMessages; }

  TkstWSOnConnect OnConnect;
  TkstWSOnDisconnect OnDisconnect;
  TkstWSOnMessage OnMessage;
  TkstWSOnBinary OnBinary;
  TkstWSOnFragmented OnFragmented;
  TkstWSOnError OnError;
  TkstWSOnException OnException;

 protected:
  enum TNotifyKind : uint8_t {
    nkConnect,
    nkDisconnect,
    nkMessage,
    nkBinary,
    nkFragmented,
    nkError,
    nkException,
    nkCount
  };

  // Route an event with the payload given (the Dispatch... routines read it
  // from the connection and call these).
  void RouteError(TkstTCPConnection_Base* Connection, const std::string& Error);
  void RouteException(TkstTCPConnection_Base* Connection, const std::string& Text,
                      const std::exception* E);

  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  std::unique_ptr<TkstWSObjectList> FQueueMessage;
  std::unique_ptr<TkstWSObjectList> FQueueBinary;
  std::unique_ptr<TkstWSObjectList> FQueueFragmented;

  std::unique_ptr<TkstWSObjectList> FNotifyConnect;
  std::unique_ptr<TkstWSObjectList> FNotifyDisconnect;
  std::unique_ptr<TkstWSObjectList> FNotifyMessage;
  std::unique_ptr<TkstWSObjectList> FNotifyBinary;
  std::unique_ptr<TkstWSObjectList> FNotifyFragmented;
  std::unique_ptr<TkstWSObjectList> FNotifyError;
  std::unique_ptr<TkstWSObjectList> FNotifyException;

  // Each true while the main thread drains that event's list.
  std::atomic<bool> FAsyncConnect{false};
  std::atomic<bool> FAsyncDisconnect{false};
  std::atomic<bool> FAsyncMessage{false};
  std::atomic<bool> FAsyncBinary{false};
  std::atomic<bool> FAsyncFragmented{false};
  std::atomic<bool> FAsyncError{false};
  std::atomic<bool> FAsyncException{false};

 private:
  std::unique_ptr<TkstWSObjectList>& NotifySlot(TNotifyKind Kind);
  std::atomic<bool>& AsyncFlag(TNotifyKind Kind);
  // The list in Slot, made on first use.
  TkstWSObjectList& List(std::unique_ptr<TkstWSObjectList>& Slot);
  // The list in Slot if it exists yet, else null.
  TkstWSObjectList* ExistingList(std::unique_ptr<TkstWSObjectList>& Slot);
  // Posts (neAsynchronous) or runs and waits for (neSynchronous) the drain of
  // Kind's list. Leaves Guard first: see the unit comment.
  void PostDrain(TNotifyKind Kind, TwsNotifyEvent Mode, TkstEventGuard& Guard);
  // Main thread: hands every queued notification of Kind to its handler.
  void DrainNotifyList(TNotifyKind Kind);
  void Invoke(TNotifyKind Kind, TkstWSNotifyObject& Notify);
  // Appends to the held queue in Slot when holding is on; true when it did.
  template <class TAdd>
  bool HoldIfQueueing(std::unique_ptr<TkstWSObjectList>& Slot, TAdd Add);
  void DeliverHeld(std::unique_ptr<TkstWSObjectList>& Slot, TNotifyKind Kind);

  std::mutex FListsLock;  // leaf: creation of the lists above
};

}  // namespace kst
