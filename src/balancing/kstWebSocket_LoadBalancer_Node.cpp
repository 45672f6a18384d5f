/*
 * Runs a load-balancer node on a WebSocket HTTP server. Each link accepted on the client path gets
 * an FServers entry keyed by its connection GUID. The entry is filled from the control texts the
 * linked server sends and erased when the link ends. Text that parses as a balancer message, and
 * binary that parses as a balancer binary, are relayed unchanged to the links Targets picks, after
 * FLock is released. Servers hands out a copy of the table taken under the same lock.
 */
#include "balancing/kstWebSocket_LoadBalancer_Node.h"

namespace kst {

TkstWSLoadBalancerNode::TkstWSLoadBalancerNode()
    : FServer(std::make_unique<TkstWebSocketHTTPServer>()) {
  // Each handler captures this, which is why the destructor tears the server down before the
  // node's other members.
  FServer->OnConnect = [this](TkstTCPConnection_Base* C) { Linked(C); };
  FServer->OnDisconnect = [this](TkstTCPConnection_Base* C, int) { Unlinked(C); };
  FServer->OnMessage = [this](TkstTCPConnection_Base* C, const std::string& T) { Text(C, T); };
  FServer->OnBinary = [this](TkstTCPConnection_Base* C, TkstMemoryStream& D) { Binary(C, D); };
}

// Members are destroyed in reverse order of declaration, so by default FServer would outlive FLock
// and FServers; resetting it here destroys it while both still exist.
TkstWSLoadBalancerNode::~TkstWSLoadBalancerNode() { FServer.reset(); }

std::vector<TkstWSLoadBalancerNode::TServer> TkstWSLoadBalancerNode::Servers() const {
  std::lock_guard guard(FLock);
  std::vector<TServer> result;
  // Copies each entry, so callers get a snapshot that later links and reports do not change.
  for (const auto& [link, server] : FServers) result.push_back(server);
  return result;
}

void TkstWSLoadBalancerNode::Linked(TkstTCPConnection_Base* Connection) {
  // Only WebSocket server connections have a handshake path; any other connection is neither
  // closed nor recorded.
  auto* connection = dynamic_cast<TkstWSConnectionServer*>(Connection);
  if (!connection) return;
  const auto* handshake = connection->Handshake();
  const std::string path = handshake ? handshake->Get() : std::string();
  // A prefix match, so any path that begins with kLBClientPath is accepted; a missing handshake
  // gives an empty path.
  if (path.compare(0, std::string(kLBClientPath).size(), kLBClientPath) != 0) {
    connection->Close();
    return;
  }
  std::lock_guard guard(FLock);
  // operator[] creates the entry; a repeated connect for the same GUID keeps the earlier data and
  // only sets Link again.
  FServers[connection->Guid()].Link = connection->Guid();
}

void TkstWSLoadBalancerNode::Unlinked(TkstTCPConnection_Base* Connection) {
  std::lock_guard guard(FLock);
  // Erasing a GUID that was never recorded, such as a link closed for a wrong path, does nothing.
  FServers.erase(Connection->Guid());
}

std::vector<std::string> TkstWSLoadBalancerNode::Targets(const std::string& Guid) const {
  std::vector<std::string> links;
  std::lock_guard guard(FLock);
  // An empty Guid is a broadcast to every link, the sender's included; otherwise each server
  // listing that client GUID gets a copy.
  for (const auto& [link, server] : FServers)
    if (Guid.empty() || server.Clients.count(Guid)) links.push_back(link);
  return links;
}

void TkstWSLoadBalancerNode::Text(TkstTCPConnection_Base* Connection, const std::string& Text) {
  const std::string link = Connection->Guid();
  // The ready text is tested before control parsing, and it only marks a link that is already
  // recorded.
  if (Text == kLBServerReady) {
    std::lock_guard guard(FLock);
    if (auto it = FServers.find(link); it != FServers.end()) it->second.Ready = true;
    return;
  }
  // Control texts count only for recorded links; one from an unknown link is dropped.
  if (const auto control = ReadLoadBalancerControl(Text); !control.Method.empty()) {
    std::lock_guard guard(FLock);
    const auto it = FServers.find(link);
    if (it == FServers.end()) return;
    TServer& server = it->second;
    if (control.Method == kLBServerData) {
      server.Guid = control.Data.Guid;
    } else if (control.Method == kLBServerBinding) {
      server.Bindings.push_back(control.Binding);
    } else if (control.Client.Active) {
      server.Clients[control.Client.Guid] = control.Client;
    } else {
      server.Clients.erase(control.Client.Guid);
    }
    return;
  }
  TkstWSLoadBalancerMessage message;
  // Unparsable text is dropped; Targets takes FLock itself and returns, so the writes below run
  // without the lock.
  if (!TkstWSLoadBalancerMessage::Read(Text, message)) return;
  // Relayed as it came: the receiving servers apply its filters.
  for (const auto& target : Targets(message.Guid)) FServer->LocalWriteData(target, Text);
}

void TkstWSLoadBalancerNode::Binary(TkstTCPConnection_Base* Connection,
                                    const TkstMemoryStream& Data) {
  (void)Connection;
  TkstWSLoadBalancerBinary message;
  // The connection is unused: the target comes from the parsed Guid, and the original stream is
  // relayed, not the parsed payload.
  if (!TkstWSLoadBalancerBinary::Read(Data.Bytes(), message)) return;
  for (const auto& target : Targets(message.Guid)) FServer->LocalWriteData(target, Data);
}

}  // namespace kst
