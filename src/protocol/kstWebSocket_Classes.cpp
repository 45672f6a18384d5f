/*
 * Implements the thread-shared parts of a WebSocket connection: pong matching against sent pings,
 * draining whole queue levels, the choice between sending a write at once and queueing it, the
 * wait state behind Ping with a timeout and WriteAndWaitData, channel subscriptions, and text
 * fields read under a lock. Writers on any thread either call the engine's direct operations or
 * add to a level queue and wake the reader, whose pass later calls FlushQueues. The reader reports
 * pongs and text messages through SignalPong and SignalMessage, which wake the waiters.
 * SetDisconnected empties the queues and releases every waiter and the reader.
 */
#include "protocol/kstWebSocket_Classes.h"

#include <algorithm>

#include "base/kstDelimitedStringList.h"

namespace kst {

// ------------------------------------------------------ TkstThreadListQueuePings

TkstThreadListQueuePings::TMatch TkstThreadListQueuePings::MatchPong(const std::string& Text) {
  TkstThreadListGuard<TkstPingRef> Guard(*this);
  auto& Items = Guard.Items();
  // An empty list is told apart from a mismatch, so the caller can tell an unsolicited pong from
  // one whose text matches no pending ping.
  if (Items.empty()) return TMatch::pmEmpty;
  auto It = std::find_if(Items.begin(), Items.end(),
                         [&](const TkstPingRef& Ping) { return Ping->FText == Text; });
  if (It == Items.end()) return TMatch::pmMismatch;
  // Only the first equal entry goes: duplicates are accepted, so two pings sent with text "x" need
  // two pongs "x" before the list is empty.
  Items.erase(It);
  return TMatch::pmMatched;
}

// ----------------------------------------------------------------- TkstQueueList

std::vector<TkstQueueObjectRef> TkstQueueList::TakeAll() {
  TkstThreadListGuard<TkstQueueObjectRef> Guard(*this);
  std::vector<TkstQueueObjectRef> Taken;
  // The swap takes every entry in one step under the lock, so writes queued while the caller sends
  // these wait for the next take.
  Taken.swap(Guard.Items());
  return Taken;
}

// --------------------------------------------------------------------- TkstWSMsg

void TkstWSMsg::Clear() {
  FContinuation = false;
  FFragmented = false;
  FOpCode = opNone;
  FCompressed = false;
  FReadBuffer.clear();
  FStream.reset();
}

TkstMemoryStream& TkstWSMsg::Stream() {
  // Made lazily, so a message with no payload, or one already delivered, costs no stream.
  if (!FStream) FStream = std::make_unique<TkstMemoryStream>();
  return *FStream;
}

// -------------------------------------------------------------- TkstWSConnection

TkstWSConnection::TkstWSConnection() : FExtensions(std::make_unique<TkstWSExtensions>()) {}

// The wait state has no other owner; it lives as long as the connection because waiters and the
// reader hold a reference to it without a count.
TkstWSConnection::~TkstWSConnection() { delete FWait.load(); }

TkstWSConnection::TWaitState& TkstWSConnection::Wait() {
  TWaitState* state = FWait.load();
  if (state) return *state;
  auto made = std::make_unique<TWaitState>();
  // If another thread installs its state first, the exchange fails and loads that pointer into
  // state; made is then freed on return, and every caller ends up with the one installed object.
  if (FWait.compare_exchange_strong(state, made.get())) return *made.release();
  return *state;  // another thread made it first
}

void TkstWSConnection::WriteData(const std::string& Text, int Size, TwsStreaming Streaming) {
  const TwsQueueMsgLevels Level = FQueueOptions.Text.Level;
  // With no queue level for text, the engine sends it on this thread; otherwise a copy is queued
  // and the reader is woken to send it on its next pass.
  if (Level == qmNone) return WriteTextDirect(Text, Size, Streaming);
  auto Item = std::make_shared<TkstQueueObject>();
  Item->FOpCode = opText;
  Item->FText = Text;
  Item->FSize = Size;
  Item->FStreaming = Streaming;
  QueueLevel(Level).Add(Item);
  WakeReader();
}

void TkstWSConnection::WriteData(const TkstMemoryStream& Stream, int Size, TwsStreaming Streaming) {
  const TwsQueueMsgLevels Level = FQueueOptions.Binary.Level;
  if (Level == qmNone) return WriteStreamDirect(Stream, Size, Streaming);
  auto Item = std::make_shared<TkstQueueObject>();
  Item->FOpCode = opBinary;
  // The stream is copied now, so the caller may change or free its own once this returns.
  Item->FStream.Assign(Stream);
  Item->FSize = Size;
  Item->FStreaming = Streaming;
  QueueLevel(Level).Add(Item);
  WakeReader();
}

std::string TkstWSConnection::WriteAndWaitData(const std::string& Text, int TimeoutMs) {
  // Registered before the write, so an answer that beats the wait counts.
  TWaiter Waiter;
  TWaitState& State = Wait();
  {
    std::lock_guard Guard(State.Lock);
    State.Waiters.push_back(&Waiter);
  }
  // The destructor unregisters the waiter on every exit, including an exception from WriteData, so
  // no dangling pointer stays in Waiters after this frame ends.
  struct TUnregister {
    TWaitState& State;
    TWaiter* Item;
    ~TUnregister() {
      std::lock_guard Guard(State.Lock);
      State.Waiters.remove(Item);
    }
  } Unregister{State, &Waiter};

  WriteData(Text, 0, stmNone);
  // The reader thread would deliver the answer itself, so waiting there could only run out the
  // timeout.
  if (TimeoutMs <= 0 || OnReaderThread()) return {};
  std::unique_lock Guard(State.Lock);
  State.Cv.wait_for(Guard, std::chrono::milliseconds(TimeoutMs),
                    [&] { return Waiter.Text.has_value() || Disconnected(); });
  return Waiter.Text.value_or(std::string());
}

void TkstWSConnection::Ping(const std::string& Text) {
  if (FQueueOptions.Ping.Level == qmNone) return PingDirect(Text);
  auto Item = std::make_shared<TkstQueueObject>();
  Item->FOpCode = opPing;
  Item->FText = Text;
  QueueLevel(FQueueOptions.Ping.Level).Add(Item);
  WakeReader();
}

bool TkstWSConnection::Ping(const std::string& Text, int TimeoutMs) {
  TWaitState& State = Wait();  // before the ping: its pong must find it
  Ping(Text);
  // The ping is still sent in both early cases; only the wait is skipped.
  if (TimeoutMs <= 0 || OnReaderThread()) return false;
  std::unique_lock Guard(State.Lock);
  State.Cv.wait_for(Guard, std::chrono::milliseconds(TimeoutMs),
                    [&] { return State.Pong == Text || Disconnected(); });
  return State.Pong == Text;
}

void TkstWSConnection::Close(int Code) {
  const TwsTransport Kind = Transport();
  if (Kind == trpRFC6455 || Kind == trpFlash || Kind == trpRFC8441) {
    // Held from marking to sending: the connection's thread drops the TCP
    // connection once it sees the mark, and waits for FCS to do so.
    TkstLock Guard(FCS);
    SetDisconnected(true);
    SendClose(Code);
  } else {
    Disconnect(Code);
  }
}

void TkstWSConnection::Disconnect(int Code) {
  // AbortConnection marks the connection under FCS while it sends the close
  // frame; marking it here first would let the connection's thread drop the
  // TCP connection before that frame is out.
  AbortConnection(std::string(), Code);
  SetDisconnected(true);
}

void TkstWSConnection::FlushQueues() {
  for (TwsQueueMsgLevels Level : {qmLevel0, qmLevel1, qmLevel2}) {
    // Checked before each level, so disabling the connection stops the flush between levels,
    // though a level already taken is still sent in full.
    if (!FEnabled) return;
    TkstQueueList* List;
    {
      std::lock_guard Guard(FMakeLock);
      auto& Slot = Level == qmLevel0   ? FQueueLevel0
                   : Level == qmLevel1 ? FQueueLevel1
                                       : FQueueLevel2;
      // Only the pointer is read under FMakeLock; the sends below run after it is released,
      // because that lock is a leaf and the direct writes take other locks.
      List = Slot.get();
    }
    if (List == nullptr) continue;
    for (const TkstQueueObjectRef& Item : List->TakeAll()) {
      switch (Item->FOpCode) {
        case opText:
          WriteTextDirect(Item->FText, Item->FSize, Item->FStreaming);
          break;
        case opBinary:
          WriteStreamDirect(Item->FStream, Item->FSize, Item->FStreaming);
          break;
        case opPing:
          PingDirect(Item->FText);
          break;
        default:
          break;
      }
    }
  }
}

bool TkstWSConnection::HasQueuedWrites() {
  std::lock_guard Guard(FMakeLock);
  for (auto* Slot : {&FQueueLevel0, &FQueueLevel1, &FQueueLevel2})
    if (*Slot && !(*Slot)->GetIsEmpty()) return true;
  return false;
}

TkstQueueList& TkstWSConnection::QueueLevel(TwsQueueMsgLevels Level) {
  std::lock_guard Guard(FMakeLock);
  auto& Slot = Level == qmLevel0 ? FQueueLevel0 : Level == qmLevel1 ? FQueueLevel1 : FQueueLevel2;
  // Lists are made on first use under FMakeLock, so two threads queueing at once get the same
  // list.
  if (!Slot) Slot = std::make_unique<TkstQueueList>();
  return *Slot;
}

TkstThreadListQueuePings& TkstWSConnection::QueuePingList() {
  std::lock_guard Guard(FMakeLock);
  if (!FQueuePingList) FQueuePingList = std::make_unique<TkstThreadListQueuePings>();
  return *FQueuePingList;
}

void TkstWSConnection::ClearQueues() {
  std::lock_guard Guard(FMakeLock);
  for (auto* Slot : {&FQueueLevel2, &FQueueLevel1, &FQueueLevel0})
    if (*Slot) (*Slot)->Clear();
}

void TkstWSConnection::SetDisconnected(bool Value) {
  // The queues are emptied only on the change from connected to disconnected, so a second call
  // does not clear them again.
  if (Value && !FDisconnected) ClearQueues();
  TkstTCPConnection::SetDisconnected(Value);
  if (!Value) return;
  // Disconnected is set before this looks: a wait that starts later sees it.
  if (TWaitState* State = FWait.load()) {
    { std::lock_guard Guard(State->Lock); }
    State->Cv.notify_all();
  }
  // Woken last, after the flag is set and waiters released, so the reader sees the connection
  // ended.
  WakeReader();
}

bool TkstWSConnection::OnReaderThread() const {
  return FReaderThread.load() == std::this_thread::get_id();
}

void TkstWSConnection::SignalPong(const std::string& Text) {
  TWaitState& State = Wait();
  {
    std::lock_guard Guard(State.Lock);
    State.Pong = Text;
  }
  State.Cv.notify_all();
}

void TkstWSConnection::SignalMessage(const std::string& Text) {
  // Nobody has ever waited: nobody waits now.
  TWaitState* State = FWait.load();
  if (!State) return;
  {
    std::lock_guard Guard(State->Lock);
    // With nobody waiting, the message is not kept: a later WriteAndWaitData only sees messages
    // that arrive after it registers.
    if (State->Waiters.empty()) return;
    for (TWaiter* Waiter : State->Waiters)
      if (!Waiter->Text) Waiter->Text = Text;
  }
  State->Cv.notify_all();
}

std::string TkstWSConnection::Pong() const {
  TWaitState* State = FWait.load();
  // No wait state means no pong has been signalled, so the result is empty.
  if (!State) return {};
  std::lock_guard Guard(State->Lock);
  return State->Pong;
}

// ------------------------------------------------------------------- Channels

void TkstWSConnection::DoSubscribe(const std::string& Channels) {
  const TkstDelimitedStringList Names(Channels);
  for (const std::string& Name : Names.Items()) {
    {
      TkstLock Guard(FCS);
      if (!FChannels) FChannels = std::make_unique<TChannels>();
      std::vector<std::string>& names = FChannels->Names;
      // A name already subscribed is skipped without an event: "a,a" adds a once and raises
      // OnSubscription once.
      if (std::find(names.begin(), names.end(), Name) != names.end()) continue;
      names.push_back(Name);
      FChannels->Last = Name;
    }
    // The event is raised after FCS is released, so the handler does not run while this connection
    // holds that lock.
    if (OnSubscription) OnSubscription(this, Name);
  }
}

void TkstWSConnection::DoUnSubscribe(const std::string& Channels) {
  const TkstDelimitedStringList Names(Channels);
  for (const std::string& Name : Names.Items()) {
    {
      TkstLock Guard(FCS);
      // With no subscriptions ever made, every name is skipped and no event is raised.
      if (!FChannels) continue;
      std::vector<std::string>& names = FChannels->Names;
      auto It = std::find(names.begin(), names.end(), Name);
      if (It == names.end()) continue;
      names.erase(It);
      FChannels->LastRemoved = Name;
    }
    if (OnUnSubscription) OnUnSubscription(this, Name);
  }
}

bool TkstWSConnection::Subscribed(const std::string& Channels) {
  // An empty filter matches every connection, so Subscribed() with no argument is true even with
  // no subscriptions.
  if (Channels.empty()) return true;
  const TkstDelimitedStringList Names(Channels);
  TkstLock Guard(FCS);
  if (!FChannels) return false;
  const std::vector<std::string>& names = FChannels->Names;
  // Any one match is enough: with "news" subscribed, Subscribed("sports,news") is true.
  return std::any_of(Names.Items().begin(), Names.Items().end(), [&](const std::string& Name) {
    return std::find(names.begin(), names.end(), Name) != names.end();
  });
}

std::vector<std::string> TkstWSConnection::Subscriptions() {
  TkstLock Guard(FCS);
  // A copy is returned, so the caller can iterate it after FCS is released.
  return FChannels ? FChannels->Names : std::vector<std::string>();
}

std::string TkstWSConnection::LastSubscription() {
  TkstLock Guard(FCS);
  return FChannels ? FChannels->Last : std::string();
}

std::string TkstWSConnection::LastUnSubscription() {
  TkstLock Guard(FCS);
  return FChannels ? FChannels->LastRemoved : std::string();
}

// ----------------------------------------------------------- Locked text fields

std::string TkstWSConnection::CloseReason() const {
  std::lock_guard Guard(FFieldsLock);
  return FCloseReason;
}

void TkstWSConnection::SetCloseReason(std::string Value) {
  std::lock_guard Guard(FFieldsLock);
  FCloseReason = std::move(Value);
}

std::string TkstWSConnection::Protocol() const {
  std::lock_guard Guard(FFieldsLock);
  return FProtocol;
}

void TkstWSConnection::SetProtocol(std::string Value) {
  std::lock_guard Guard(FFieldsLock);
  FProtocol = std::move(Value);
}

std::string TkstWSConnection::URL() const {
  std::lock_guard Guard(FFieldsLock);
  return FURL;
}

void TkstWSConnection::SetURL(std::string Value) {
  std::lock_guard Guard(FFieldsLock);
  FURL = std::move(Value);
}

std::string TkstWSConnection::OwnerText(std::string TOwnerTexts::*Field) const {
  std::lock_guard Guard(FFieldsLock);
  // Without the struct both owner texts read as empty.
  return FOwnerTexts ? (*FOwnerTexts).*Field : std::string();
}

void TkstWSConnection::SetOwnerText(std::string TOwnerTexts::*Field, std::string Value) {
  std::lock_guard Guard(FFieldsLock);
  if (!FOwnerTexts) {
    // Setting an empty text when none was ever set allocates nothing, since the read already
    // returns empty.
    if (Value.empty()) return;  // as good as unset
    FOwnerTexts = std::make_unique<TOwnerTexts>();
  }
  (*FOwnerTexts).*Field = std::move(Value);
}

std::string TkstWSConnection::ProtocolData() const { return OwnerText(&TOwnerTexts::ProtocolData); }

void TkstWSConnection::SetProtocolData(std::string Value) {
  SetOwnerText(&TOwnerTexts::ProtocolData, std::move(Value));
}

std::string TkstWSConnection::ApiData() const { return OwnerText(&TOwnerTexts::ApiData); }

void TkstWSConnection::SetApiData(std::string Value) {
  SetOwnerText(&TOwnerTexts::ApiData, std::move(Value));
}

}  // namespace kst
