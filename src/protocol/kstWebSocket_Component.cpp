#include "protocol/kstWebSocket_Component.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/kstBase_Helpers.h"
#include "base/kstDelimitedStringList.h"
#include "base/kstWebSocket_Helpers.h"

namespace kst {

std::string PingTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                  std::chrono::seconds(1);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", (local.tm_year + 1900) % 10000,
                (local.tm_mon + 1) % 100, local.tm_mday % 100, local.tm_hour % 100,
                local.tm_min % 100, local.tm_sec % 100, static_cast<int>(ms.count()) % 1000);
  return text;
}

void TkstWSSpecifications::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSSpecifications>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(RFC6455, s->RFC6455);
  Copy(Hixie76, s->Hixie76);
  Copy(RFC8441, s->RFC8441);
}

bool TkstWSSpecifications::Allows(TwsSpecification Value) const {
  switch (Value) {
    case spRFC6455:
      return RFC6455;
    case spHixie76:
      return Hixie76;
    case spRFC8441:
      return RFC8441;
  }
  return false;
}

// ---------------------------------------------------------------- TkstWSComponent

TkstWSComponent::TkstWSComponent() : FExtensions(std::make_unique<TkstWSExtensions>()) {
  TCPKeepAlive.Time = kDefaultKeepAliveTime;
  TCPKeepAlive.Interval = kDefaultKeepAliveInterval;
}

TkstWSComponent::~TkstWSComponent() {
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
  ReleaseTimer(timer);
}

void TkstWSComponent::SetNotifyEvents(TwsNotifyEvent Value) {
  TkstWSComponent_Base::SetNotifyEvents(Value);
  std::lock_guard<std::mutex> guard(FTimersLock);
  ForEachTimer([Value](TkstTimer& Timer) { Timer.SetNotifyEvents(Value); });
}

void TkstWSComponent::ForEachTimer(const std::function<void(TkstTimer&)>& Action) {
  for (auto* timer : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FWatchDogTimer})
    if (*timer) Action(**timer);
}

void TkstWSComponent::RegisterProtocol(const std::string& Name) {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  for (const auto& name : FProtocols)
    if (SameText(name, Name)) return;
  FProtocols.push_back(Name);
}

void TkstWSComponent::UnRegisterProtocol(const std::string& Name) {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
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
