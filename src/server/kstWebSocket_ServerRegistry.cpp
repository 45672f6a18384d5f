// TkstWSServer_Base's registry operations: lookups, Broadcast, WriteData,
// Ping and DisconnectAll.
#include <algorithm>

#include "base/kstBase_Helpers.h"
#include "base/kstDelimitedStringList.h"
#include "base/kstWebSocket_Helpers.h"
#include "server/kstWebSocket_ServerBase.h"

namespace kst {

namespace {

// Compares each item of the list with Guid using SameText; a list with no items never matches, so
// an empty Exclude excludes no one.
bool InList(const TkstDelimitedStringList& List, const std::string& Guid) {
  return std::any_of(List.Items().begin(), List.Items().end(),
                     [&](const std::string& Item) { return SameText(Item, Guid); });
}

// Whether the buffered head is a complete Hixie-76 upgrade whose 8 key bytes,

}  // namespace

// ---- registry

TkstTCPContextList::TList& TkstWSServer_Base::LockList() { return TCPServer().LockList(); }

// Must follow each LockList call; the pair wraps the TCP server's own list lock, and the list
// reference LockList returns is only for use between the two.
void TkstWSServer_Base::UnLockList() { TCPServer().UnlockList(); }

size_t TkstWSServer_Base::Count() { return TCPServer().Contexts().Count(); }

// Copies the registry under the list guard so that callers can write, ping or disconnect after the
// guard is released, without holding the registry lock while connection handlers run.
std::vector<std::shared_ptr<TkstWSConnectionServer>> TkstWSServer_Base::SnapshotConnections() {
  std::vector<std::shared_ptr<TkstWSConnectionServer>> result;
  TkstThreadListGuard<std::shared_ptr<TkstTCPContext>> guard(TCPServer().Contexts());
  const auto& items = guard.Items();
  result.reserve(items.size());
  // Walks from the end of the list, so the copy holds the connections in reverse list order;
  // contexts whose data is not a TkstWSConnectionServer are left out.
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (auto connection = (*it)->DataAs<TkstWSConnectionServer>()) result.push_back(connection);
  return result;
}

std::shared_ptr<TkstWSConnectionServer> TkstWSServer_Base::GetConnectionByGuid(
    const std::string& aGuid) {
  // With the connections optimization on, the lookup goes to the Connections() index instead of
  // scanning; the cast gives null if the entry found is not a server connection.
  if (Optimizations.Connections.GetEnabled())
    return std::dynamic_pointer_cast<TkstWSConnectionServer>(Connections().GetConnection(aGuid));
  TkstThreadListGuard<std::shared_ptr<TkstTCPContext>> guard(TCPServer().Contexts());
  // Linear scan under the guard, and the first matching Guid wins; an exception from one context
  // is reported and the scan goes on.
  for (const auto& context : guard.Items()) {
    try {
      auto connection = context->DataAs<TkstWSConnectionServer>();
      if (connection && connection->Guid() == aGuid) return connection;
    } catch (const std::exception& E) {
      HandleConnectionException(nullptr, E.what(), &E);
    }
  }
  return nullptr;
}

std::shared_ptr<TkstWSConnectionServer> TkstWSServer_Base::GetConnectionByIndex(size_t Index) {
  TkstThreadListGuard<std::shared_ptr<TkstTCPContext>> guard(TCPServer().Contexts());
  // An out-of-range index gives null rather than throwing; the list can change between calls, so
  // an index is only meaningful inside one caller's view.
  if (Index >= guard.Items().size()) return nullptr;
  return guard.Items()[Index]->DataAs<TkstWSConnectionServer>();
}

void TkstWSServer_Base::BroadcastTo(const std::string& aChannel, const std::string& aProtocol,
                                    const std::string& Exclude, const std::string& Include,
                                    const std::function<void(TkstWSConnectionServer&)>& Write) {
  const TkstDelimitedStringList exclude(Exclude);
  const TkstDelimitedStringList include(Include);
  std::vector<std::shared_ptr<TkstWSConnectionServer>> candidates;
  bool subscribed = false;
  // With a channel and the channels optimization on, the candidates are that channel's members,
  // which are already subscribed, so the Subscribed check further down is skipped for them.
  if (!aChannel.empty() && Optimizations.Channels.GetEnabled()) {
    std::vector<TkstConnectionRef> members;
    Channels().GetConnections(aChannel, members);
    for (auto& member : members)
      candidates.push_back(std::dynamic_pointer_cast<TkstWSConnectionServer>(member));
    subscribed = true;
  } else {
    candidates = SnapshotConnections();
  }
  // Protocols are compared after ASCII upper-casing, so "chat" matches a connection whose protocol
  // is "CHAT", and an empty aProtocol matches only connections with an empty protocol.
  const std::string protocol = UpperCaseAscii(aProtocol);
  for (const auto& connection : candidates) {
    // A channel member that is not a server connection casts to null and is skipped here.
    if (!connection || !connection->Enabled() || connection->Disconnected()) continue;
    const std::string guid = connection->Guid();
    if (InList(exclude, guid)) continue;
    // A non-empty Include turns the broadcast into a whitelist; Exclude is checked first, so a
    // Guid in both lists is excluded.
    if (include.Count() > 0 && !InList(include, guid)) continue;
    // Connections on the HTTP/2 transport never receive broadcasts.
    if (connection->Transport() == trpHTTP2) continue;
    if (UpperCaseAscii(connection->Protocol()) != protocol) continue;
    if (!subscribed && !connection->Subscribed(aChannel)) continue;
    // Each write runs on its own, so one failing connection does not stop the broadcast to the
    // rest.
    try {
      Write(*connection);
    } catch (const std::exception& E) {
      // A connection that ended meanwhile (a slow consumer the write
      // dropped included) is reported by its own thread.
      if (!connection->Disconnected() && connection->Active())
        HandleConnectionException(connection.get(), E.what(), &E);
    }
  }
}

std::shared_ptr<TkstWSLoadBalancerLink> TkstWSServer_Base::LoadBalancerLink() const {
  // FLinkLock guards the shared pointer; the getter returns a copy, so the caller keeps the link
  // alive even if it is replaced meanwhile.
  std::lock_guard guard(FLinkLock);
  return FLoadBalancerLink;
}

void TkstWSServer_Base::SetLoadBalancerLink(std::shared_ptr<TkstWSLoadBalancerLink> Value) {
  std::lock_guard guard(FLinkLock);
  FLoadBalancerLink = std::move(Value);
}

std::shared_ptr<TkstWSLoadBalancerLink> TkstWSServer_Base::ActiveLink() const {
  // Gives null unless the balancer is enabled and the current link reports Linked().
  if (!LoadBalancer.Enabled) return nullptr;
  auto link = LoadBalancerLink();
  return link && link->Linked() ? link : nullptr;
}

// While the balancer is unreachable the server still serves its own clients.
void TkstWSServer_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                  const std::string& aProtocol, const std::string& Exclude,
                                  const std::string& Include) {
  // Falls back to LocalBroadcast only when there is no active link or the link's SendText returns
  // false.
  if (auto link = ActiveLink())
    if (link->SendText({}, aMessage, aChannel, aProtocol, Exclude, Include)) return;
  LocalBroadcast(aMessage, aChannel, aProtocol, Exclude, Include);
}

void TkstWSServer_Base::Broadcast(const TkstMemoryStream& aStream, const std::string& aChannel,
                                  const std::string& aProtocol, const std::string& Exclude,
                                  const std::string& Include, int aSize, TwsStreaming aStreaming) {
  if (auto link = ActiveLink())
    if (link->SendBinary({}, aStream)) return;
  LocalBroadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

bool TkstWSServer_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  // With an active link, a Guid that is not found locally is sent through the balancer and the
  // link's result is returned; a local Guid, or no link at all, goes to LocalWriteData.
  if (auto link = ActiveLink(); link && !GetConnectionByGuid(aGuid))
    return link->SendText(aGuid, aMessage, {}, {}, {}, {});
  return LocalWriteData(aGuid, aMessage);
}

bool TkstWSServer_Base::WriteData(const std::string& aGuid, const TkstMemoryStream& aStream,
                                  int aSize, TwsStreaming aStreaming) {
  if (auto link = ActiveLink(); link && !GetConnectionByGuid(aGuid))
    return link->SendBinary(aGuid, aStream);
  return LocalWriteData(aGuid, aStream, aSize, aStreaming);
}

void TkstWSServer_Base::LocalBroadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include) {
  // The lambda captures by reference, which holds because BroadcastTo calls it synchronously
  // before returning.
  BroadcastTo(aChannel, aProtocol, Exclude, Include,
              [&](TkstWSConnectionServer& Connection) { Connection.WriteData(aMessage); });
}

void TkstWSServer_Base::LocalBroadcast(const TkstMemoryStream& aStream, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include, int aSize,
                                       TwsStreaming aStreaming) {
  BroadcastTo(aChannel, aProtocol, Exclude, Include, [&](TkstWSConnectionServer& Connection) {
    Connection.WriteData(aStream, aSize, aStreaming);
  });
}

bool TkstWSServer_Base::LocalWriteData(const std::string& aGuid, const std::string& aMessage) {
  const auto connection = GetConnectionByGuid(aGuid);
  // Gives false for an unknown, disabled or disconnected Guid, without trying to write.
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aMessage);
    return true;
  } catch (const std::exception& E) {
    // One the write dropped (a slow consumer) is reported by its own thread.
    if (connection->Active()) HandleConnectionError(connection.get(), E.what());
    return false;
  }
}

bool TkstWSServer_Base::LocalWriteData(const std::string& aGuid, const TkstMemoryStream& aStream,
                                       int aSize, TwsStreaming aStreaming) {
  const auto connection = GetConnectionByGuid(aGuid);
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& E) {
    // One the write dropped (a slow consumer) is reported by its own thread.
    if (connection->Active()) HandleConnectionError(connection.get(), E.what());
    return false;
  }
}

void TkstWSServer_Base::Ping(const std::string& aText) {
  // An empty aText is replaced by PingTimeText().
  const std::string text = aText.empty() ? PingTimeText() : aText;
  for (const auto& connection : SnapshotConnections()) {
    if (!connection->Enabled()) continue;
    try {
      bool handled = false;
      // OnBeforeHeartBeat may set handled to take over this connection's heartbeat, and it runs
      // only while the guard on Life() holds; the stored flag lets HeartBeatTimeoutTick skip the
      // connection.
      if (OnBeforeHeartBeat) {
        TkstEventGuard guard(Life());
        if (guard) OnBeforeHeartBeat(this, connection.get(), handled);
      }
      connection->SetHeartBeatHandled(handled);
      if (!handled) connection->Ping(text);
    } catch (const std::exception& E) {
      HandleConnectionException(connection.get(), E.what(), &E);
    }
  }
}

void TkstWSServer_Base::DisconnectAll() {
  // Runs on a snapshot, so the peer disconnects happen outside the registry lock; connections
  // already inactive or disconnected are skipped, and an exception from one is reported before the
  // loop moves on.
  for (const auto& connection : SnapshotConnections()) {
    try {
      if (connection->Active() && !connection->Disconnected()) connection->DisconnectPeer(false);
    } catch (const std::exception& E) {
      HandleConnectionException(connection.get(), E.what(), &E);
    }
  }
}

}  // namespace kst
