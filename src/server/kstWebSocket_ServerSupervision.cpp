// TkstWSServer_Base's supervision: the heartbeat (a ping round at a fixed
// interval), its time-out check (drops clients whose pongs stopped) and the
// watchdog (starts a listener that stopped, restarts a server its monitor
// cannot reach).
#include "server/kstWebSocket_ServerSupervision.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "server/kstWebSocket_ServerBase.h"

namespace kst {

namespace {

constexpr char kLoopback[] = "127.0.0.1";

// Whole seconds between two times, either way round.
int64_t SecondsApart(TkstDateTime A, TkstDateTime B) {
  const auto d = A > B ? A - B : B - A;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Seconds as a timer interval in ms, kept inside int.
int IntervalMs(int Seconds) {
  return static_cast<int>(std::clamp<int64_t>(int64_t{Seconds} * 1000, 0, INT32_MAX));
}

bool Supervised(TwsTransport Transport) {
  switch (Transport) {
    case trpRFC6455:
    case trpHixie76:
    case trpFlash:
    case trpRFC8441:
      return true;
    default:
      return false;
  }
}

bool IsWildcardAddress(const std::string& IP) {
  return IP.empty() || IP == "0.0.0.0" || IP == "0:0:0:0:0:0:0:0" || IP == "::";
}

}  // namespace

TkstHeartBeatVerdict JudgeHeartBeat(const TkstHeartBeatTimes& Times, TkstDateTime Now, int Interval,
                                    int Timeout) {
  const TkstDateTime never{};
  // Not pinged yet (it joined after the last round): nothing to wait for; a
  // pong it sent unasked must not count against it.
  if (Times.LastPing == never) return hbvWaiting;
  if (SecondsApart(Times.LastPing, Times.LastPong) < Timeout) return hbvAnswered;
  if (Interval >= Timeout && SecondsApart(Now, Times.LastPing) >= Timeout) return hbvTimedOut;
  if (Timeout >= Interval && Times.FirstPing != never &&
      SecondsApart(Now, Times.FirstPing) >= Timeout)
    return hbvTimedOut;
  return hbvWaiting;
}

std::unique_ptr<TkstTimer> TkstWSServer_Base::MakeTimer(const char* Name,
                                                        void (TkstWSServer_Base::*Tick)()) {
  auto timer = std::make_unique<TkstTimer>();
  timer->SetDebugName(Name);
  timer->SetNotifyEvents(NotifyEvents());
  timer->OnTimer = [this, Tick](TkstTimer*) { (this->*Tick)(); };
  // A failing tick is the server's error; the timer goes on.
  timer->OnException = [this](TkstTimer*, const std::exception& E) {
    if (!Destroying()) DispatchServerException(E.what(), &E);
  };
  return timer;
}

// ---- heartbeat

void TkstWSServer_Base::StartHeartBeat() {
  if (!HeartBeat.Enabled) return;
  std::lock_guard<std::mutex> guard(FTimersLock);
  if (!FHeartBeatTimer)
    FHeartBeatTimer = MakeTimer(kTimerHeartBeat, &TkstWSServer_Base::HeartBeatTick);
  const int interval = IntervalMs(HeartBeat.Interval);
  if (interval > 0 && !FHeartBeatTimer->Enabled()) {
    FHeartBeatTimer->SetInterval(interval);
    FHeartBeatTimer->SetEnabled(true);
  }
}

void TkstWSServer_Base::StopHeartBeat() { ReleaseTimerSlot(FHeartBeatTimer); }

void TkstWSServer_Base::StopHeartBeatTimeout() { ReleaseTimerSlot(FHeartBeatTimeoutTimer); }

void TkstWSServer_Base::HeartBeatTick() {
  if (Destroying()) return;
  Ping();
  // The time-out check begins after the first round, on its own period.
  if (HeartBeat.Timeout < 1) return;
  std::lock_guard<std::mutex> guard(FTimersLock);
  if (!FHeartBeatTimeoutTimer)
    FHeartBeatTimeoutTimer =
        MakeTimer(kTimerHeartBeatTimeout, &TkstWSServer_Base::HeartBeatTimeoutTick);
  if (!FHeartBeatTimeoutTimer->Enabled()) {
    FHeartBeatTimeoutTimer->SetInterval(IntervalMs(HeartBeat.Timeout));
    FHeartBeatTimeoutTimer->SetEnabled(true);
  }
}

void TkstWSServer_Base::HeartBeatTimeoutTick() {
  if (Destroying()) return;
  const int timeout = HeartBeat.Timeout;
  const int interval = HeartBeat.Interval;
  if (timeout < 1) return;
  const TkstDateTime now = NowDateTime();
  // Judged on a copy of the registry: dropping a client (its handlers run)
  // never happens under the registry lock.
  std::vector<std::shared_ptr<TkstWSConnectionServer>> late;
  for (const auto& connection : SnapshotConnections()) {
    if (!connection || !Supervised(connection->Transport())) continue;
    if (connection->HeartBeatHandled()) continue;
    const TkstHeartBeatTimes times{connection->FirstPing(), connection->LastPing(),
                                   connection->LastPong()};
    switch (JudgeHeartBeat(times, now, interval, timeout)) {
      case hbvAnswered:
        connection->SetFirstPing(TkstDateTime{});
        break;
      case hbvTimedOut:
        late.push_back(connection);
        break;
      case hbvWaiting:
        break;
    }
  }
  for (const auto& connection : late)
    if (!connection->Disconnected())
      HandleConnectionException(connection.get(), kHeartBeatTimeoutExceeded, nullptr);
}

// ---- watchdog

void TkstWSServer_Base::StartWatchDog() {
  std::lock_guard<std::mutex> guard(FTimersLock);
  if (!FWatchDogTimer) FWatchDogTimer = MakeTimer(kTimerWatchDog, &TkstWSServer_Base::WatchDogTick);
  const int interval = IntervalMs(WatchDog.Interval);
  if (interval > 0 && !FWatchDogTimer->Enabled()) {
    FWatchDogTimer->SetInterval(interval);
    FWatchDogTimer->SetEnabled(true);
  }
}

bool TkstWSServer_Base::WatchDogRunning() {
  std::lock_guard<std::mutex> guard(FTimersLock);
  return FWatchDogTimer && FWatchDogTimer->Enabled();
}

void TkstWSServer_Base::SetMonitorConnector(TkstWSMonitorConnector Value) {
  std::lock_guard<std::mutex> guard(FMonitorLock);
  FMonitorConnector = std::move(Value);
}

TkstWSMonitorTarget TkstWSServer_Base::MonitorTarget() {
  TkstWSMonitorTarget target;
  std::string ip;
  uint16_t bound = 0;
  TkstTCPBindings& bindings = Bindings();
  if (!bindings.Empty()) {
    ip = bindings[0].IP();
    bound = bindings[0].Port();
  }
  target.Host = IsWildcardAddress(ip) ? kLoopback : ip;
  // The port the server listens on: a default Port that no binding uses
  // would fail every check of a healthy server.
  target.Port = bound ? bound : Port();
  if (SSL()) {
    target.TLS = true;
    if (const int port = FSSLOptions.Port; port > 0 && port <= UINT16_MAX)
      target.Port = static_cast<uint16_t>(port);
  }
  target.TimeoutMs = IntervalMs(std::max(1, WatchDog.Monitor.Timeout.load()));
  return target;
}

bool TkstWSServer_Base::WatchDogMonitor() {
  const std::string secret = WatchDogMonitorSecret();
  if (secret.empty()) return true;  // stopped meanwhile: nothing to prove
  TkstWSMonitorConnector connector;
  {
    std::lock_guard<std::mutex> guard(FMonitorLock);
    connector = FMonitorConnector;
  }
  // Without a connector the listener check is the whole test.
  if (!connector) return true;
  TkstWSMonitorTarget target = MonitorTarget();
  target.Parameters = "/" + secret;
  try {
    return connector(target);
  } catch (...) {
    return false;
  }
}

void TkstWSServer_Base::WatchDogTick() {
  if (Destroying()) return;
  if (!Active())
    RunServerThread(kServerThreadStart);
  else if (WatchDog.Monitor.Enabled && !WatchDogMonitor())
    RunServerThread(kServerThreadReStart, true);
  if (const int attempts = WatchDog.Attempts; attempts > 0 && ++FWatchDogAttempts >= attempts)
    StopWatchDog();  // from its own tick: the timer ends when this returns
}

}  // namespace kst
