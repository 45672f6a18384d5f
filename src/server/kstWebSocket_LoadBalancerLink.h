#pragma once
// What the server needs of its load-balancer link (the link itself is in
// balancing/, built on the client). The server calls it from any thread.

#include <string>

#include "base/kstMemoryStream.h"

namespace kst {

class TkstWSConnectionServer;

class TkstWSLoadBalancerLink {
 public:
  virtual ~TkstWSLoadBalancerLink() = default;
  // The server started / stopped (the link connects and reconnects on its
  // own thread; Stop waits for it).
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Connected to the balancer: broadcasts and foreign writes go to it.
  virtual bool Linked() const = 0;
  // Relayed broadcasts and writes; false when the link could not send.
  virtual bool SendText(const std::string& Guid, const std::string& Text,
                        const std::string& Channel, const std::string& Protocol,
                        const std::string& Exclude, const std::string& Include) = 0;
  virtual bool SendBinary(const std::string& Guid, const TkstMemoryStream& Data) = 0;
  // A connection finished its handshake (Active) or ended.
  virtual void ReportConnection(TkstWSConnectionServer& Connection, bool Active) = 0;
};

}  // namespace kst
