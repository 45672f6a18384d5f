/*
 * Holds the settings shared by a WebSocket component: which protocol versions may be used, the
 * supervision timers and a list of subprotocol names. Each timer slot and the name list has its
 * own mutex. A timer is moved out of its slot under FTimersLock and released only after the lock
 * is dropped. Names match without regard to case, so each name appears once.
 */
#include "protocol/kstWebSocket_Component.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/kstBase_Helpers.h"
#include "base/kstDelimitedStringList.h"
#include "base/kstWebSocket_Helpers.h"

namespace kst {

std::string PingTimeText() { return LocalTimeStampMs(); }

void TkstWSProtocolVersions::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSProtocolVersions>(Source);
  // A source of another type is handed to the base class's Assign; there is no partial copy.
  if (!s) return TkstPersistent::Assign(Source);
  Copy(RFC6455, s->RFC6455);
  Copy(Hixie76, s->Hixie76);
  Copy(RFC8441, s->RFC8441);
}

bool TkstWSProtocolVersions::Allows(TwsProtocolVersion Value) const {
  switch (Value) {
    case spRFC6455:
      return RFC6455;
    case spHixie76:
      return Hixie76;
    case spRFC8441:
      return RFC8441;
  }
  // Any value outside the three listed versions counts as switched off.
  return false;
}

// ---------------------------------------------------------------- TkstWSComponent

TkstWSComponent::TkstWSComponent() : FExtensions(std::make_unique<TkstWSExtensions>()) {
  TCPKeepAlive.Time = kDefaultKeepAliveTime;
  TCPKeepAlive.Interval = kDefaultKeepAliveInterval;
}

TkstWSComponent::~TkstWSComponent() {
  // BeginDestroy runs before the timers are released, so teardown has started before any timer
  // goes away.
  BeginDestroy();
  ReleaseTimerSlot(FHeartBeatTimer);
  ReleaseTimerSlot(FHeartBeatTimeoutTimer);
  ReleaseTimerSlot(FWatchDogTimer);
}

void TkstWSComponent::ReleaseTimerSlot(std::unique_ptr<TkstTimer>& Slot) {
  std::unique_ptr<TkstTimer> timer;
  {
    std::lock_guard<std::mutex> guard(FTimersLock);
    timer = std::move(Slot);
  }
  // Released outside FTimersLock: a timer tick that takes that lock can finish while the release
  // waits for it.
  ReleaseTimer(timer);
}

void TkstWSComponent::SetNotifyEvents(TwsNotifyEvent Value) {
  TkstWSComponent_Base::SetNotifyEvents(Value);
  std::lock_guard<std::mutex> guard(FTimersLock);
  // The base class gets the value first, then each existing timer gets it under FTimersLock, as
  // ForEachTimer requires. A slot that is still empty is skipped; nothing passes the value to a
  // timer made later.
  ForEachTimer([Value](TkstTimer& Timer) { Timer.SetNotifyEvents(Value); });
}

void TkstWSComponent::ForEachTimer(const std::function<void(TkstTimer&)>& Action) {
  for (auto* timer : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FWatchDogTimer})
    if (*timer) Action(**timer);
}

void TkstWSComponent::RegisterProtocol(const std::string& Name) {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  // A name that is already there under any case is ignored, and its first spelling is kept.
  for (const auto& name : FProtocols)
    if (SameText(name, Name)) return;
  FProtocols.push_back(Name);
}

void TkstWSComponent::UnRegisterProtocol(const std::string& Name) {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  // Removes every entry that matches Name without regard to case. A name that is not registered
  // leaves the list as it is.
  FProtocols.erase(std::remove_if(FProtocols.begin(), FProtocols.end(),
                                  [&](const std::string& Item) { return SameText(Item, Name); }),
                   FProtocols.end());
}

std::string TkstWSComponent::ProtocolNames() const {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  TkstDelimitedStringList list;
  for (const auto& name : FProtocols) list.Add(name);
  return list.DelimitedText();
}

}  // namespace kst
