/*
 * Keeps the server component's connection bookkeeping: a GUID cache and a channel registry, both
 * made on first use, and a bounded list of released connections waiting to be freed.
 * DispatchConnect adds a connection to the cache before handing the event to the base class.
 * DispatchDisconnect removes its GUID from every channel and from the cache first.
 * ReleaseConnection parks a shared reference on the list, which the ConnectionsFree timer or
 * StopConnectionsFree empties. FIndexLock guards only the creation of the two indexes, and
 * FFreeLock guards the list.
 */
#include "server/kstWebSocket_ServerComponent.h"

namespace kst {

// ---------------------------------------------------------------- TkstWSComponent_Server

TkstWSComponent_Server::TkstWSComponent_Server() {
  // Defaults: a cache of 100 with group level 1, and deferred freeing every 60 seconds
  // (StartConnectionsFree turns this into 60000 ms).
  Optimizations.Connections.Enabled = true;
  Optimizations.Connections.CacheSize = 100;
  Optimizations.Connections.GroupLevel = 1;
  Optimizations.Channels.Enabled = true;
  Optimizations.ConnectionsFree.Enabled = true;
  Optimizations.ConnectionsFree.Interval = 60;
}

TkstWSComponent_Server::~TkstWSComponent_Server() {
  // Destruction is marked before the timer goes, so events guarded by Life() return early while
  // the remaining connections are freed.
  BeginDestroy();
  StopConnectionsFree();
}

void TkstWSComponent_Server::ForEachTimer(const std::function<void(TkstTimer&)>& Action) {
  TkstWSComponent::ForEachTimer(Action);
  if (FConnectionsFreeTimer) Action(*FConnectionsFreeTimer);
}

TkstCacheQueueListConnections& TkstWSComponent_Server::Connections() {
  std::lock_guard<std::mutex> guard(FIndexLock);
  // The sizes are read only here, on the first call; changing CacheSize later does not resize an
  // existing cache.
  if (!FConnections)
    FConnections = std::make_unique<TkstCacheQueueListConnections>(
        Optimizations.Connections.CacheSize, Optimizations.Connections.GroupLevel);
  return *FConnections;
}

TkstQueueListChannels& TkstWSComponent_Server::Channels() {
  std::lock_guard<std::mutex> guard(FIndexLock);
  if (!FChannels) FChannels = std::make_unique<TkstQueueListChannels>();
  return *FChannels;
}

void TkstWSComponent_Server::ReleaseConnection(TkstSocketConnection_Base* Connection) {
  // With deferred freeing off, or for a connection not marked free, nothing is kept here.
  if (!Connection || !Connection->Free()) return;
  if (!Optimizations.ConnectionsFree.GetEnabled()) return;
  // Kept a while longer, so a thread that looked it up just before its
  // disconnect still finds a live object.
  std::shared_ptr<TkstSocketConnection_Base> keep = Connection->SharedSelf();
  if (!keep) return;
  // Declared before the guard so a popped connection is destroyed after FFreeLock is released, not
  // while it is held.
  std::shared_ptr<TkstSocketConnection_Base> oldest;
  std::lock_guard<std::mutex> guard(FFreeLock);
  FConnectionsFree.push_back(std::move(keep));
  // Bounded: under churn the oldest goes at once rather than at the timer.
  // Nothing needs it still: whoever uses a connection holds a reference.
  if (FConnectionsFree.size() > kConnectionsFreeMax) {
    oldest = std::move(FConnectionsFree.front());
    FConnectionsFree.pop_front();
  }
}

size_t TkstWSComponent_Server::ConnectionsFreeCount() {
  std::lock_guard<std::mutex> guard(FFreeLock);
  return FConnectionsFree.size();
}

void TkstWSComponent_Server::FreeConnections() {
  std::deque<std::shared_ptr<TkstSocketConnection_Base>> freed;
  {
    std::lock_guard<std::mutex> guard(FFreeLock);
    // Swapping empties the list under the lock, while the connections themselves are destroyed
    // when freed leaves scope.
    freed.swap(FConnectionsFree);
  }
  // The objects go here, outside the lock.
}

void TkstWSComponent_Server::StartConnectionsFree() {
  if (!Optimizations.ConnectionsFree.GetEnabled()) return;
  std::lock_guard<std::mutex> guard(FTimersLock);
  // Starting twice keeps the existing timer and its interval.
  if (FConnectionsFreeTimer) return;
  FConnectionsFreeTimer = std::make_unique<TkstTimer>();
  FConnectionsFreeTimer->SetDebugName(kTimerConnectionsFree);
  FConnectionsFreeTimer->SetInterval(Optimizations.ConnectionsFree.Interval * 1000);
  FConnectionsFreeTimer->SetNotifyEvents(NotifyEvents());
  FConnectionsFreeTimer->OnTimer = [this](TkstTimer*) { FreeConnections(); };
  FConnectionsFreeTimer->SetEnabled(true);
}

void TkstWSComponent_Server::StopConnectionsFree() {
  {
    std::lock_guard<std::mutex> guard(FTimersLock);
    ReleaseTimer(FConnectionsFreeTimer);
  }
  // Runs even when the timer never existed, so every parked connection goes on stop or
  // destruction.
  FreeConnections();
}

void TkstWSComponent_Server::DispatchConnect(TkstTCPConnection_Base* Connection) {
  if (!Connection) return;
  {
    TkstEventGuard guard(Life());
    // When the guard fails, the connection is neither cached nor passed to the base dispatch.
    if (!guard) return;
    if (Optimizations.Connections.GetEnabled()) {
      if (auto shared = Connection->SharedSelf()) Connections().AddConnection(shared);
    }
  }
  TkstWSComponent::DispatchConnect(Connection);
}

void TkstWSComponent_Server::DispatchDisconnect(TkstTCPConnection_Base* Connection) {
  if (!Connection) return;
  // Copied first because both removals look the connection up by this GUID.
  const std::string guid = Connection->Guid();
  if (Optimizations.Channels.GetEnabled()) Channels().DeleteItem(guid);
  if (Optimizations.Connections.GetEnabled()) Connections().DeleteItem(guid);
  TkstWSComponent::DispatchDisconnect(Connection);
}

void TkstWSComponent_Server::DoSubscription(TkstWSConnection* Connection,
                                            const std::string& Channel) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || !Optimizations.Channels.GetEnabled()) return;
  auto shared = Connection->SharedSelf();
  if (!shared) return;
  // The channel item holds a shared reference, keeping the connection alive until unsubscription
  // or disconnect removes it.
  Channels().AddItem(std::make_shared<TkstQueueItemChannel>(shared, Channel));
}

void TkstWSComponent_Server::DoUnSubscription(TkstWSConnection* Connection,
                                              const std::string& Channel) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || !Optimizations.Channels.GetEnabled()) return;
  // Removes only this connection's entry for the one channel.
  Channels().DeleteItem(Channel, Connection->Guid());
}

}  // namespace kst
