#pragma once
// A server's link to a load-balancer node.
//
// TkstWSLoadBalancerClient is a WebSocket client connection to
// LoadBalancer.Host:Port on kLBClientPath. On connect it reports the server
// (data, bindings, every client, then the ready text); it relays the
// server's broadcasts and foreign writes and carries out what the balancer
// relays back, as local broadcasts and writes.
//
// Threads: the link's own thread connects (again every AutoRestart seconds
// after a loss); the client's reading thread runs the link's events, the
// connect-time report and the relayed writes and broadcasts. Sends come from
// any thread (connection threads report their clients). Stop, from the
// thread that stops the server, ends both threads; it must not be called
// from the link's events.
//
// Ownership: made by AttachLoadBalancer, owned by the server (which it
// refers to by reference; the server stops it before it is destroyed).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "balancing/kstWebSocket_LoadBalancer_Message.h"
#include "client/kstWebSocket_Client.h"
#include "server/kstWebSocket_ServerBase.h"

namespace kst {

class TkstWSLoadBalancerClient : public TkstWSLoadBalancerLink {
 public:
  explicit TkstWSLoadBalancerClient(TkstWSServer_Base& Server);
  ~TkstWSLoadBalancerClient() override;

  void Start() override;
  void Stop() override;
  bool Linked() const override { return FLinked; }
  bool SendText(const std::string& Guid, const std::string& Text, const std::string& Channel,
                const std::string& Protocol, const std::string& Exclude,
                const std::string& Include) override;
  bool SendBinary(const std::string& Guid, const TkstMemoryStream& Data) override;
  void ReportConnection(TkstWSConnectionServer& Connection, bool Active) override;

  // The client component (for its options, e.g. ConnectTimeout).
  TkstWSClient& Client() { return *FClient; }

 private:
  void Run();
  void Connected();
  void Received(const std::string& Text);
  void ReceivedBinary(const TkstMemoryStream& Data);
  void RaiseError(const std::string& Text);
  bool Send(const std::string& Text);

  TkstWSServer_Base& FServer;
  std::unique_ptr<TkstWSClient> FClient;
  std::atomic<bool> FLinked{false};
  std::mutex FLock;  // FRunning, FThread
  std::condition_variable FWake;
  bool FRunning = false;
  std::thread FThread;
};

// Makes the server's link (once) and returns it; the server uses it while
// LoadBalancer.Enabled. Call while the server is inactive.
std::shared_ptr<TkstWSLoadBalancerClient> AttachLoadBalancer(TkstWSServer_Base& Server);

}  // namespace kst
