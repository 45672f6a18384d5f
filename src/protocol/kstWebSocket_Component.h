#pragma once
// The component base shared by the WebSocket server and the WebSocket client:
// heartbeat and keep-alive options, registered subprotocol names, the
// extension set, the allowed protocol versions and the supervision timers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/kstBase_Classes.h"
#include "base/kstTCP_Classes.h"
#include "base/kstTimer.h"
#include "protocol/kstWebSocket_Extensions.h"

namespace kst {

inline constexpr char kTimerConnectionsFree[] = "ConnectionsFree";
inline constexpr char kTimerHeartBeat[] = "HeartBeat";
inline constexpr char kTimerHeartBeatTimeout[] = "HeartBeatTimeout";
inline constexpr char kTimerWatchDog[] = "WatchDog";

// Default payload of a ping round: the local time as "yyyymmddhhnnsszzz".
std::string PingTimeText();

// Where a server's watchdog proves that the server still answers: a
// WebSocket connection to Host:Port (TLS when set) asking for Parameters.
struct TkstWSMonitorTarget {
  std::string Host;
  uint16_t Port = 0;
  bool TLS = false;
  std::string Parameters;
  int TimeoutMs = 0;  // connect time-out
};
// Opens that connection, closes it again and tells whether it was made. Set
// on a server from outside (the client layer supplies one), so the server
// never depends on the client.
using TkstWSMonitorConnector = std::function<bool(const TkstWSMonitorTarget& Target)>;

// Which opening handshakes a server completes; a connection that negotiated
// a switched-off one is closed as soon as its handshake is done.
class TkstWSProtocolVersions : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSProtocolVersions)
  void Assign(const TkstPersistent& Source) override;
  // Whether Value is switched on.
  bool Allows(TwsProtocolVersion Value) const;
  std::atomic<bool> RFC6455{true};
  std::atomic<bool> Hixie76{true};
  std::atomic<bool> RFC8441{false};
};

class TkstWSComponent : public TkstWSComponent_Base {
 public:
  static constexpr int kDefaultKeepAliveTime = 7200000;
  static constexpr int kDefaultKeepAliveInterval = 1000;

  TkstWSComponent();
  ~TkstWSComponent() override;

  // The component's general lock.
  void EnterCS() { LockCS(); }
  void LeaveCS() { UnlockCS(); }
  bool AssignedCS() const { return HasCS(); }

  // Also passes the value on to the timers.
  void SetNotifyEvents(TwsNotifyEvent Value) override;

  // Subprotocol names a client may choose from (compared ignoring case).
  // Set while the component is inactive.
  void RegisterProtocol(const std::string& Name);
  void UnRegisterProtocol(const std::string& Name);
  // The registered names, comma-separated.
  std::string ProtocolNames() const;

  // The extension set every connection copies. Set up while inactive.
  TkstWSExtensions& Extensions() { return *FExtensions; }

  TkstWSHeartBeat_Options HeartBeat;
  TkstTCPKeepAlive TCPKeepAlive;
  TkstWSProtocolVersions ProtocolVersions;
  TkstWSLogFile LogFile;

 protected:
  // The supervision timers, made on first need; FTimersLock guards them.
  std::mutex FTimersLock;
  std::unique_ptr<TkstTimer> FHeartBeatTimer;
  std::unique_ptr<TkstTimer> FHeartBeatTimeoutTimer;
  std::unique_ptr<TkstTimer> FWatchDogTimer;

  // Timers this component owns, for SetNotifyEvents; callers hold FTimersLock.
  virtual void ForEachTimer(const std::function<void(TkstTimer&)>& Action);
  // Takes the timer out of Slot under FTimersLock and releases it outside
  // the lock, so a tick that takes the lock itself never deadlocks with it.
  void ReleaseTimerSlot(std::unique_ptr<TkstTimer>& Slot);

 private:
  mutable std::mutex FProtocolsLock;
  std::vector<std::string> FProtocols;
  std::unique_ptr<TkstWSExtensions> FExtensions;
};

}  // namespace kst
