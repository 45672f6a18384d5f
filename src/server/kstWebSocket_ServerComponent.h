#pragma once
// The server side of the component base: watchdog and optimisation options,
// the GUID cache, the channel registry and deferred freeing of connections.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/kstWebSocket_Component.h"
#include "protocol/kstWebSocket_Connection.h"
#include "queues/kstWebSocket_Classes_Queues.h"
#include "server/kstWebSocket_ServerOptions.h"

namespace kst {

class TkstWSComponent_Server : public TkstWSComponent {
 public:
  TkstWSComponent_Server();
  ~TkstWSComponent_Server() override;

  // With deferred freeing on, a released connection waits on the
  // deferred-free list until the "ConnectionsFree" timer ticks.
  void ReleaseConnection(TkstSocketConnection_Base* Connection) override;
  // Adds the connection to the GUID cache, then routes the event.
  void DispatchConnect(TkstTCPConnection_Base* Connection) override;
  // Removes the connection from every channel and the GUID cache, then
  // routes the event.
  void DispatchDisconnect(TkstTCPConnection_Base* Connection) override;

  // Made on first use (the cache with the sizes of that moment).
  TkstCacheQueueListConnections& Connections();
  TkstQueueListChannels& Channels();
  // Connections waiting to be freed: the timer frees them, and past
  // kConnectionsFreeMax the oldest is freed at once. They hold no descriptor
  // (the runtime gave those back when the connection's thread ended).
  static constexpr size_t kConnectionsFreeMax = 256;
  size_t ConnectionsFreeCount();

  TkstWSWatchDogServer_Options WatchDog;
  TkstWSOptimization_Options Optimizations;

 protected:
  void StartConnectionsFree();
  // Stops and releases the timer, then frees what waits on the list.
  void StopConnectionsFree();
  void FreeConnections();
  // A connection joined (left) a channel.
  void DoSubscription(TkstWSConnection* Connection, const std::string& Channel);
  void DoUnSubscription(TkstWSConnection* Connection, const std::string& Channel);
  void ForEachTimer(const std::function<void(TkstTimer&)>& Action) override;

 private:
  std::mutex FIndexLock;  // leaf: making the cache and the channel registry
  std::unique_ptr<TkstCacheQueueListConnections> FConnections;
  std::unique_ptr<TkstQueueListChannels> FChannels;
  std::mutex FFreeLock;  // leaf: FConnectionsFree
  std::deque<std::shared_ptr<TkstSocketConnection_Base>> FConnectionsFree;
  std::unique_ptr<TkstTimer> FConnectionsFreeTimer;  // FTimersLock
};

}  // namespace kst
