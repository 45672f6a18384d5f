#pragma once
// A load-balancer node built on the server component: servers link to it on
// kLBClientPath and report themselves; it relays a broadcast to every linked
// server (the sender included) and a write to the server holding the GUID,
// and forgets a server whose link ends. Connections on other paths are
// closed.
//
// Threads: every link's events run on that link's worker; the node's state
// (FLock, a leaf lock) is read and changed there and by Servers(). Relays
// are written after the lock is released.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "balancing/kstWebSocket_LoadBalancer_Message.h"
#include "server/kstWebSocket_Server.h"

namespace kst {

class TkstWSLoadBalancerNode {
 public:
  // What the node knows of one linked server.
  struct TServer {
    std::string Link;  // the link connection's GUID at this node
    std::string Guid;  // from the server-data message
    std::vector<TkstWSLoadBalancerServerBinding> Bindings;
    std::map<std::string, TkstWSLoadBalancerClientConnection> Clients;  // by GUID
    bool Ready = false;
  };

  TkstWSLoadBalancerNode();
  ~TkstWSLoadBalancerNode();

  // The listening server (bindings, options) and its Active switch.
  TkstWebSocketHTTPServer& Server() { return *FServer; }
  std::vector<TServer> Servers() const;

 private:
  void Linked(TkstTCPConnection_Base* Connection);
  void Unlinked(TkstTCPConnection_Base* Connection);
  void Text(TkstTCPConnection_Base* Connection, const std::string& Text);
  void Binary(TkstTCPConnection_Base* Connection, const TkstMemoryStream& Data);
  // The links to relay a message for Guid to (all for an empty one).
  std::vector<std::string> Targets(const std::string& Guid) const;

  std::unique_ptr<TkstWebSocketHTTPServer> FServer;
  mutable std::mutex FLock;
  std::map<std::string, TServer> FServers;  // by link GUID; FLock
};

}  // namespace kst
