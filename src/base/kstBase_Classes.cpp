/*
 * Supplies component lifetime and event delivery. A shared life record counts the handlers in
 * flight: TkstEventGuard enters it unless destruction has begun, and BeginDestroy waits for the
 * count to reach zero. WebSocket events either go straight to the handler (neNoSync) or become
 * notify objects in per-kind lists, drained on the main thread by a posted task that may be waited
 * for. While HoldMessages is on, message, binary and fragment events are kept in queue lists and
 * delivered in order when it is turned off.
 */
#include "base/kstBase_Classes.h"

#include <cstdio>

#include "base/kstMainThread.h"

namespace kst {

// ---------------------------------------------------------------- guards

TkstEventGuard::TkstEventGuard(TkstComponentLife& Life) : FLife(Life) {
  // The Destroying check shares FLife.Lock with BeginDestroy. A guard either counts itself before
  // destruction begins, and is waited for, or sees Destroying and stays unentered.
  std::lock_guard<std::mutex> guard(FLife.Lock);
  if (FLife.Destroying) return;
  ++FLife.InFlight;
  FEntered = true;
}

void TkstEventGuard::Leave() {
  // A second Leave, or a Leave on a guard that never entered, does nothing; FEntered is cleared
  // before the lock is taken.
  if (!FEntered) return;
  FEntered = false;
  std::lock_guard<std::mutex> guard(FLife.Lock);
  // Notified under the lock: the destroying thread cannot finish (and free
  // the component's hold on the life record) before this returns.
  if (--FLife.InFlight == 0) FLife.Idle.notify_all();
}

// ---------------------------------------------------------------- components

TkstComponent_Base::TkstComponent_Base() : FLife(std::make_shared<TkstComponentLife>()) {}

TkstComponent_Base::~TkstComponent_Base() { BeginDestroy(); }

void TkstComponent_Base::BeginDestroy() {
  // Set before the wait, so code that checks the component's own flag stops early while running
  // handlers finish.
  FDestroying = true;
  std::unique_lock<std::mutex> lock(FLife->Lock);
  FLife->Destroying = true;
  // Must not run inside one of this component's handlers on the same thread: that handler's own
  // guard keeps InFlight above zero, and the wait never ends.
  FLife->Idle.wait(lock, [this] { return FLife->InFlight == 0; });
}

TkstCriticalSection& TkstSocketComponent_Base::CSIndexed(int Index) {
  // An out-of-range index throws TkstListError with the index formatted into its text.
  if (!HasCSIndexed(Index)) {
    char text[64];
    std::snprintf(text, sizeof text, kListIndexError, Index);
    throw TkstListError(text);
  }
  return FCSArray[Index];
}

void TkstSocketComponent_Base::ReleaseConnection(TkstSocketConnection_Base* Connection) {
  // A null connection is ignored.
  if (Connection) Connection->Free();
}

// ---------------------------------------------------------------- notifications

TkstWSNotifyObject::TkstWSNotifyObject(TkstTCPConnection_Base* Connection)
    : FConnection(Connection), FKeepAlive(Connection ? Connection->SharedSelf() : nullptr) {}

TkstMemoryStream& TkstWSNotifyObject::Stream() {
  // Created lazily, so notify objects without a payload carry no stream.
  if (!FStream) FStream = std::make_unique<TkstMemoryStream>();
  return *FStream;
}

void TkstWSNotifyObject::SetRawException(const std::exception* E) {
  // A null exception leaves FRawException empty. Otherwise a copy is stored, so the queued notify
  // does not depend on the caller's exception object.
  if (E) FRawException = CopyException(*E);
}

void TkstWSObjectList::AddNotifyObject(TkstTCPConnection_Base* Connection) {
  Add(std::make_shared<TkstWSNotifyObject>(Connection));
}

void TkstWSObjectList::AddNotifyObject(TkstTCPConnection_Base* Connection,
                                       const std::string& Text) {
  auto notify = std::make_shared<TkstWSNotifyObject>(Connection);
  // FText carries the text; the int overload uses FInt, and the two-text overload also sets
  // FText1.
  notify->FText = Text;
  Add(notify);
}

void TkstWSObjectList::AddNotifyObject(TkstTCPConnection_Base* Connection, int Int) {
  auto notify = std::make_shared<TkstWSNotifyObject>(Connection);
  notify->FInt = Int;
  Add(notify);
}

void TkstWSObjectList::AddNotifyObject(TkstTCPConnection_Base* Connection,
                                       const TkstMemoryStream& Stream) {
  auto notify = std::make_shared<TkstWSNotifyObject>(Connection);
  notify->Stream().Assign(Stream);
  Add(notify);
}

void TkstWSObjectList::AddNotifyObject(TkstTCPConnection_Base* Connection, const std::string& Text,
                                       const std::string& Text1) {
  auto notify = std::make_shared<TkstWSNotifyObject>(Connection);
  notify->FText = Text;
  notify->FText1 = Text1;
  Add(notify);
}

void TkstWSObjectList::AddNotifyObject(TkstTCPConnection_Base* Connection,
                                       const TkstMemoryStream& Stream, TOpcode OpCode,
                                       bool Continuation) {
  auto notify = std::make_shared<TkstWSNotifyObject>(Connection);
  notify->Stream().Assign(Stream);
  notify->FInt = OpCode;
  // The bool becomes one of two flag strings in FText1; Invoke compares it with kContinuationFlag
  // to recover it, and FInt holds the opcode.
  notify->FText1 = Continuation ? kContinuationFlag : kNoContinuationFlag;
  Add(notify);
}

void TkstWSObjectList::AddNotifyObject(TkstTCPConnection_Base* Connection, const std::string& Text,
                                       const std::exception* E) {
  auto notify = std::make_shared<TkstWSNotifyObject>(Connection);
  notify->FText = Text;
  notify->SetRawException(E);
  Add(notify);
}

void TkstWSObjectList::DeleteAll(bool FreeConnection) {
  // The list lock covers both the freeing and the clearing.
  TkstThreadListGuard<TkstWSNotifyObjectRef> guard(*this);
  if (FreeConnection) {
    for (const auto& notify : guard.Items()) {
      try {
        // Only when asked, as for the disconnect list. Each connection not yet freed is freed, and
        // failures are swallowed so the list is still cleared.
        if (notify->FConnection && !notify->FConnection->Freed()) notify->FConnection->Free();
      } catch (...) {
      }
    }
  }
  guard.Items().clear();
}

// ---------------------------------------------------------------- WebSocket component

TkstWSComponent_Base::~TkstWSComponent_Base() {
  // Waits for running handlers and drains first, so none is part-way through these lists when they
  // are emptied. Only the disconnect list frees its connections.
  BeginDestroy();
  if (FNotifyDisconnect) FNotifyDisconnect->DeleteAll(true);
  for (auto* slot :
       {&FNotifyConnect, &FNotifyMessage, &FNotifyBinary, &FNotifyFragmented, &FNotifyError,
        &FNotifyException, &FQueueMessage, &FQueueBinary, &FQueueFragmented})
    if (*slot) (*slot)->DeleteAll(false);
}

// nkException and the sentinel nkCount both map to the exception list, as they do in AsyncFlag.
std::unique_ptr<TkstWSObjectList>& TkstWSComponent_Base::NotifySlot(TNotifyKind Kind) {
  switch (Kind) {
    case nkConnect:
      return FNotifyConnect;
    case nkDisconnect:
      return FNotifyDisconnect;
    case nkMessage:
      return FNotifyMessage;
    case nkBinary:
      return FNotifyBinary;
    case nkFragmented:
      return FNotifyFragmented;
    case nkError:
      return FNotifyError;
    case nkException:
    case nkCount:
      break;
  }
  return FNotifyException;
}

std::atomic<bool>& TkstWSComponent_Base::AsyncFlag(TNotifyKind Kind) {
  switch (Kind) {
    case nkConnect:
      return FAsyncConnect;
    case nkDisconnect:
      return FAsyncDisconnect;
    case nkMessage:
      return FAsyncMessage;
    case nkBinary:
      return FAsyncBinary;
    case nkFragmented:
      return FAsyncFragmented;
    case nkError:
      return FAsyncError;
    case nkException:
    case nkCount:
      break;
  }
  return FAsyncException;
}

TkstWSObjectList& TkstWSComponent_Base::List(std::unique_ptr<TkstWSObjectList>& Slot) {
  // Created under FListsLock, so two threads asking at once get the same list.
  std::lock_guard<std::mutex> guard(FListsLock);
  if (!Slot) Slot = std::make_unique<TkstWSObjectList>();
  return *Slot;
}

TkstWSObjectList* TkstWSComponent_Base::ExistingList(std::unique_ptr<TkstWSObjectList>& Slot) {
  // Never creates a list: a drain or delivery for a list never used simply finds null.
  std::lock_guard<std::mutex> guard(FListsLock);
  return Slot.get();
}

// ---- handler invocation

namespace {
// The component whose held messages this thread is delivering: what it hands
// over must reach the handler, not go back into the queue being emptied.
thread_local const TkstWSComponent_Base* tDelivering = nullptr;
}  // namespace

template <class TAdd>
bool TkstWSComponent_Base::HoldIfQueueing(std::unique_ptr<TkstWSObjectList>& Slot, TAdd Add) {
  // Not held when queueing is off, or when this thread is already delivering this component's held
  // messages.
  if (!FQueueMessages || tDelivering == this) return false;
  TkstWSObjectList& list = List(Slot);
  // Checked again under the queue's lock: DeliverHeldMessages clears the flag
  // before it takes this lock, so a message is either held before delivery
  // starts or handed over directly, never left behind.
  TkstThreadListGuard<TkstWSNotifyObjectRef> guard(list);
  if (!FQueueMessages) return false;
  Add(list);
  return true;
}

void TkstWSComponent_Base::CallOnConnect(TkstTCPConnection_Base* Connection) {
  // The handler is skipped once destruction has begun, because the guard then tests false.
  TkstEventGuard guard(Life());
  if (guard && OnConnect) OnConnect(Connection);
}

void TkstWSComponent_Base::CallOnDisconnect(TkstTCPConnection_Base* Connection, int CloseCode) {
  TkstEventGuard guard(Life());
  if (guard && OnDisconnect) OnDisconnect(Connection, CloseCode);
}

void TkstWSComponent_Base::CallOnMessage(TkstTCPConnection_Base* Connection,
                                         const std::string& Text) {
  TkstEventGuard guard(Life());
  if (!guard || !OnMessage) return;
  if (HoldIfQueueing(FQueueMessage,
                     [&](TkstWSObjectList& L) { L.AddNotifyObject(Connection, Text); }))
    return;
  OnMessage(Connection, Text);
}

void TkstWSComponent_Base::CallOnBinary(TkstTCPConnection_Base* Connection,
                                        TkstMemoryStream& Data) {
  TkstEventGuard guard(Life());
  if (!guard || !OnBinary) return;
  if (HoldIfQueueing(FQueueBinary,
                     [&](TkstWSObjectList& L) { L.AddNotifyObject(Connection, Data); }))
    return;
  OnBinary(Connection, Data);
}

void TkstWSComponent_Base::CallOnFragmented(TkstTCPConnection_Base* Connection,
                                            TkstMemoryStream& Data, TOpcode OpCode,
                                            bool Continuation) {
  TkstEventGuard guard(Life());
  if (!guard || !OnFragmented) return;
  if (HoldIfQueueing(FQueueFragmented, [&](TkstWSObjectList& L) {
        L.AddNotifyObject(Connection, Data, OpCode, Continuation);
      }))
    return;
  OnFragmented(Connection, Data, OpCode, Continuation);
}

void TkstWSComponent_Base::CallOnError(TkstTCPConnection_Base* Connection,
                                       const std::string& Error) {
  TkstEventGuard guard(Life());
  if (guard && OnError) OnError(Connection, Error);
}

void TkstWSComponent_Base::CallOnException(TkstTCPConnection_Base* Connection,
                                           const std::string& Text, const std::exception* E) {
  TkstEventGuard guard(Life());
  if (!guard || !OnException) return;
  // An exception whose what() is empty is replaced by a TkstException carrying Text; a null E
  // takes the same path.
  if (E && E->what()[0] != '\0') {
    OnException(Connection, *E);
  } else {
    const TkstException carrier(Text);
    OnException(Connection, carrier);
  }
}

// ---- routing

void TkstWSComponent_Base::PostDrain(TNotifyKind Kind, TwsNotifyEvent Mode, TkstEventGuard& Guard) {
  // The task owns a shared_ptr to the life record. It can still test a guard if the component is
  // gone by the time it runs, and it touches this only when the inner guard enters.
  std::shared_ptr<TkstComponentLife> life = SharedLife();
  auto drain = [this, life, Kind] {
    TkstEventGuard inner(*life);
    if (inner) DrainNotifyList(Kind);
  };
  Guard.Leave();  // `this` is not touched below
  // Leaving first also prevents a deadlock with PostAndWait: a BeginDestroy on the main thread
  // would wait for this guard while this thread waits for the main thread.
  if (Mode == neSynchronous)
    TkstMainThread::PostAndWait(std::move(drain));
  else
    TkstMainThread::Post(std::move(drain));
}

void TkstWSComponent_Base::DispatchConnect(TkstTCPConnection_Base* Connection) {
  TkstEventGuard guard(Life());
  // Internal connections, and connections that opt out of connect notices, never reach the
  // handler.
  if (!guard || !Connection || Connection->IsInternal() || !Connection->NotifyConnection()) return;
  const TwsNotifyEvent mode = FNotifyEvents;
  // neNoSync runs the handler on the calling thread; every other mode queues a notify object and
  // posts a drain.
  if (mode == neNoSync) return CallOnConnect(Connection);
  List(FNotifyConnect).AddNotifyObject(Connection);
  PostDrain(nkConnect, mode, guard);
}

void TkstWSComponent_Base::DispatchDisconnect(TkstTCPConnection_Base* Connection) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection) return;
  // Internal or opted-out connections are released here, because no drain will ever release them.
  if (Connection->IsInternal() || !Connection->NotifyDisconnection())
    return ReleaseConnection(Connection);
  const TwsNotifyEvent mode = FNotifyEvents;
  if (mode == neNoSync) {
    // Released even when the handler fails: a disconnected connection must
    // never be left unreleased.
    try {
      CallOnDisconnect(Connection, Connection->CloseCode());
    } catch (...) {
      ReleaseConnection(Connection);
      throw;
    }
    return ReleaseConnection(Connection);
  }
  // The close code is taken now into FInt; the drain releases the connection after the handler
  // runs.
  List(FNotifyDisconnect).AddNotifyObject(Connection, Connection->CloseCode());
  PostDrain(nkDisconnect, mode, guard);
}

void TkstWSComponent_Base::DispatchMessage(TkstTCPConnection_Base* Connection) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || Connection->IsInternal()) return;
  const TwsNotifyEvent mode = FNotifyEvents;
  // MsgReceived is read at once; queued modes copy it into the notify object, so later messages
  // cannot overwrite it.
  if (mode == neNoSync) return CallOnMessage(Connection, Connection->MsgReceived());
  List(FNotifyMessage).AddNotifyObject(Connection, Connection->MsgReceived());
  PostDrain(nkMessage, mode, guard);
}

void TkstWSComponent_Base::DispatchBinary(TkstTCPConnection_Base* Connection) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || Connection->IsInternal()) return;
  const TwsNotifyEvent mode = FNotifyEvents;
  if (mode == neNoSync) return CallOnBinary(Connection, Connection->MsgBinaryReceived());
  List(FNotifyBinary).AddNotifyObject(Connection, Connection->MsgBinaryReceived());
  PostDrain(nkBinary, mode, guard);
}

void TkstWSComponent_Base::DispatchFragmented(TkstTCPConnection_Base* Connection,
                                              TkstMemoryStream& Data, TOpcode OpCode,
                                              bool Continuation) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || Connection->IsInternal()) return;
  const TwsNotifyEvent mode = FNotifyEvents;
  if (mode == neNoSync) return CallOnFragmented(Connection, Data, OpCode, Continuation);
  List(FNotifyFragmented).AddNotifyObject(Connection, Data, OpCode, Continuation);
  PostDrain(nkFragmented, mode, guard);
}

void TkstWSComponent_Base::DispatchError(TkstTCPConnection_Base* Connection) {
  if (Connection) RouteError(Connection, Connection->MsgError());
}

void TkstWSComponent_Base::RouteError(TkstTCPConnection_Base* Connection,
                                      const std::string& Error) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || Connection->IsInternal()) return;
  const TwsNotifyEvent mode = FNotifyEvents;
  if (mode == neNoSync) return CallOnError(Connection, Error);
  List(FNotifyError).AddNotifyObject(Connection, Error);
  PostDrain(nkError, mode, guard);
}

void TkstWSComponent_Base::DispatchException(TkstTCPConnection_Base* Connection) {
  if (!Connection) return;
  // The shared_ptr keeps the raw exception alive for the duration of the routing call.
  const std::shared_ptr<const TkstException> raw = Connection->RawException();
  RouteException(Connection, Connection->MsgException(), raw.get());
}

void TkstWSComponent_Base::RouteException(TkstTCPConnection_Base* Connection,
                                          const std::string& Text, const std::exception* E) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || Connection->IsInternal()) return;
  const TwsNotifyEvent mode = FNotifyEvents;
  if (mode == neNoSync) return CallOnException(Connection, Text, E);
  List(FNotifyException).AddNotifyObject(Connection, Text, E);
  PostDrain(nkException, mode, guard);
}

void TkstWSComponent_Base::DispatchServerException(const std::string& Text,
                                                   const std::exception* E) {
  TkstEventGuard guard(Life());
  if (!guard) return;
  const TwsNotifyEvent mode = FNotifyEvents;
  // Server-level exceptions go the same way with a null connection.
  if (mode == neNoSync) return CallOnException(nullptr, Text, E);
  List(FNotifyException).AddNotifyObject(nullptr, Text, E);
  PostDrain(nkException, mode, guard);
}

void TkstWSComponent_Base::HandleConnectionException(TkstTCPConnection_Base* Connection,
                                                     const std::string& Text,
                                                     const std::exception* E) {
  TkstEventGuard guard(Life());
  if (!guard) return;
  try {
    if (OnException) {
      if (Connection) {
        // Also kept on the connection, where DispatchException reads them back.
        Connection->SetMsgException(Text);
        Connection->SetRawException(E);
        // The payload goes straight on rather than being read back from the
        // connection, where another thread may store its own meanwhile.
        RouteException(Connection, Text, E);
      } else {
        DispatchServerException(Text, E);
      }
    }
  } catch (...) {
  }
  // Dropped even when the report failed: the connection is unusable either way.
  try {
    // Runs whether or not OnException is set.
    if (Connection) Connection->DoDisconnect();
  } catch (...) {
  }
}

// ---- main-thread drain

void TkstWSComponent_Base::Invoke(TNotifyKind Kind, TkstWSNotifyObject& Notify) {
  // Null for server-level exceptions, and passed to the handler as it is.
  TkstTCPConnection_Base* connection = Notify.FConnection;
  switch (Kind) {
    case nkConnect:
      CallOnConnect(connection);
      break;
    case nkDisconnect:
      CallOnDisconnect(connection, Notify.FInt);
      break;
    case nkMessage:
      CallOnMessage(connection, Notify.FText);
      break;
    case nkBinary:
      CallOnBinary(connection, Notify.Stream());
      break;
    case nkFragmented:
      // FInt and FText1 are turned back into the opcode and continuation flag that AddNotifyObject
      // stored.
      CallOnFragmented(connection, Notify.Stream(), static_cast<TOpcode>(Notify.FInt),
                       Notify.FText1 == kContinuationFlag);
      break;
    case nkError:
      CallOnError(connection, Notify.FText);
      break;
    case nkException:
      CallOnException(connection, Notify.FText, Notify.FRawException.get());
      break;
    case nkCount:
      break;
  }
}

void TkstWSComponent_Base::DrainNotifyList(TNotifyKind Kind) {
  TkstEventGuard guard(Life());
  if (!guard) return;
  // A kind whose list was never created has nothing to drain.
  TkstWSObjectList* list = ExistingList(NotifySlot(Kind));
  if (!list) return;
  // The list stays locked for the whole drain, so other threads' additions wait until it ends.
  TkstThreadListGuard<TkstWSNotifyObjectRef> lock(*list);
  // The per-kind flag stops a nested drain of the same list on this thread. Items appended
  // meanwhile are still handled, because the loop re-reads the size each pass.
  std::atomic<bool>& busy = AsyncFlag(Kind);
  if (busy) return;  // a drain of this list is running further up this thread
  busy = true;
  auto& items = lock.Items();
  // By index: a handler on this thread may append to the list meanwhile.
  size_t done = 0;
  for (; done < items.size(); ++done) {
    const TkstWSNotifyObjectRef notify = items[done];
    // A failing handler has nobody to report to on the main thread; the
    // remaining notifications still go out.
    try {
      Invoke(Kind, *notify);
    } catch (...) {
    }
    // A disconnect notice releases its connection after the handler, even when the handler threw.
    if (Kind == nkDisconnect && notify->FConnection && !notify->FConnection->Freed()) {
      try {
        ReleaseConnection(notify->FConnection);
      } catch (...) {
      }
    }
  }
  // Removes every handled item, including items appended during the loop, in one step.
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done));
  busy = false;
}

// ---- held messages

void TkstWSComponent_Base::HoldMessages(bool Value) {
  // Ignored while held messages are being delivered, so a handler cannot switch holding
  // mid-delivery.
  if (FQueueProcessing) return;
  FQueueMessages = Value;
  // Turning holding off delivers at once on this thread; turning it on only diverts later
  // messages.
  if (!Value) DeliverHeldMessages();
}

void TkstWSComponent_Base::DeliverHeld(std::unique_ptr<TkstWSObjectList>& Slot, TNotifyKind Kind) {
  TkstWSObjectList* list = ExistingList(Slot);
  if (!list) return;
  TkstThreadListGuard<TkstWSNotifyObjectRef> lock(*list);
  auto& items = lock.Items();
  size_t done = 0;
  try {
    while (done < items.size()) {
      // done is advanced before Invoke, so a throwing message is erased together with those before
      // it.
      const TkstWSNotifyObjectRef notify = items[done++];
      Invoke(Kind, *notify);
    }
  } catch (...) {
    // The failing message counts as delivered; the rest stay held.
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done));
}

void TkstWSComponent_Base::DeliverHeldMessages() {
  TkstEventGuard guard(Life());
  if (!guard) return;
  // One delivery pass at a time; a nested or concurrent call returns at once.
  if (FQueueProcessing.exchange(true)) return;
  // The previous marker is saved and restored, so a nested delivery for another component puts
  // back the outer one.
  const TkstWSComponent_Base* outer = tDelivering;
  tDelivering = this;
  try {
    // All held texts go first, then binaries, then fragments; arrival order across kinds is not
    // kept.
    DeliverHeld(FQueueMessage, nkMessage);
    DeliverHeld(FQueueBinary, nkBinary);
    // Held fragments go out too: nothing else would ever deliver them.
    DeliverHeld(FQueueFragmented, nkFragmented);
  } catch (...) {
    tDelivering = outer;
    FQueueProcessing = false;
    throw;
  }
  tDelivering = outer;
  FQueueProcessing = false;
}

void TkstWSComponent_Base::QueueClear() {
  // Drops held messages without delivering them, and their connections are not freed.
  for (auto* slot : {&FQueueMessage, &FQueueBinary, &FQueueFragmented})
    if (TkstWSObjectList* list = ExistingList(*slot)) list->DeleteAll(false);
}

}  // namespace kst
