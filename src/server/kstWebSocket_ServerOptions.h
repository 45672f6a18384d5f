#pragma once
// Option records of the WebSocket server component: connection options,
// origin checks, thread pool, IO handler, fallbacks, authentication switches,
// allowed protocol versions and the named-only switches (load balancer, HTTP/2).
//
// Each record is a TkstPersistent copied with Assign. Scalar fields are
// atomics, since commands may change an option while connection threads read
// it; text fields are set while the server is inactive. Accepted connections
// copy what they need when they are made, so a change reaches the
// connections accepted afterwards.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/kstHTTP_JWT_Server.h"
#include "auth/kstWebSocket_Authentication.h"
#include "base/kstBase_Types.h"
#include "base/kstTCP_Classes.h"

namespace kst {

// What every accepted connection copies.
class TkstWSOptionsServer : public TkstPersistent {
 public:
  static constexpr int kDefaultReadTimeOut = 10;
  static constexpr int kDefaultFirstRequestTimeOut = 30000;
  static constexpr size_t kDefaultMaxPendingSend = 16 * 1024 * 1024;

  KST_PERSISTENT_CLASS(TkstWSOptionsServer)
  void Assign(const TkstPersistent& Source) override;

  // Milliseconds a read step waits for more input; 0 or less reads as 1.
  int GetReadTimeOut() const { return ReadTimeOut > 0 ? ReadTimeOut.load() : 1; }

  std::atomic<int> ReadTimeOut{kDefaultReadTimeOut};
  // Milliseconds unsent bytes may wait for the peer to take any of them
  // before the connection is dropped; 0 = the runtime's default (30 s).
  std::atomic<int> WriteTimeOut{0};
  // Milliseconds a new connection has to complete its first request (TLS
  // handshake included); then it is dropped. 0 or less: no bound.
  std::atomic<int> FirstRequestTimeOut{kDefaultFirstRequestTimeOut};
  // Unsent bytes past which a connection is dropped as a slow consumer when
  // another thread writes to it (a broadcast); 0 = the default.
  std::atomic<size_t> MaxPendingSend{kDefaultMaxPendingSend};
  std::atomic<bool> ValidateUTF8{false};
  // Send a close frame before dropping a connection.
  std::atomic<bool> CleanDisconnect{false};
  std::atomic<bool> RaiseDisconnectExceptions{true};
  std::atomic<TwsFragmentedMessages> FragmentedMessages{frgOnlyBuffer};
  // Built-in files (served by the built-in HTTP answers).
  std::atomic<bool> JavascriptFiles{true};
  std::atomic<bool> HTMLFiles{false};
};

class TkstWSSecurityOptions : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSSecurityOptions)
  void Assign(const TkstPersistent& Source) override;
  // Comma-separated Origin masks an upgrade must match; empty allows all.
  std::string OriginsAllowed;
};

class TkstWSThreadPool_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSThreadPool_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<int> MaxThreads{0};  // 0 = no limit
  std::atomic<int> PoolSize{32};
};

enum TwsIOHandlerType : uint8_t { iohDefault, iohIOCP, iohEPOLL };

// iohDefault: one thread per connection. iohEPOLL: the first request runs on
// a worker as in the default mode; an upgraded WebSocket connection then
// moves to one of EPOLLThreads event loops (0: one per core) for the rest of
// its life. iohIOCP is kept as a named option and served as iohDefault.
class TkstWSIOHandler_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSIOHandler_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<TwsIOHandlerType> IOHandlerType{iohDefault};
  std::atomic<int> EPOLLThreads{0};
  std::atomic<int> IOCPThreads{0};
  std::atomic<int> IOCPTimeout{30000};
  std::atomic<int> IOCPAcceptMultiplier{1};
};

class TkstWSFallBack_Flash : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSFallBack_Flash)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::string Domain = "*";
  std::string Ports = "*";
};

class TkstWSFallBack_SSE : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSFallBack_SSE)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::atomic<int> Retry{3000};
};

class TkstWSFallBack_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSFallBack_Options)
  void Assign(const TkstPersistent& Source) override;
  TkstWSFallBack_Flash Flash;
  TkstWSFallBack_SSE ServerSentEvents;
};

class TkstWSAuthenticationServer_Session : public TkstWSAuthentication_Session {
 public:
  static constexpr int kDefaultTimeOut = 60;
  KST_PERSISTENT_CLASS(TkstWSAuthenticationServer_Session)
  void Assign(const TkstPersistent& Source) override;
  // Seconds an issued session id waits for its upgrade before it is
  // forgotten, so session requests that are never used cannot fill memory.
  std::atomic<int> TimeOut{kDefaultTimeOut};
};

// A JWT validator checks bearer tokens when attached.
class TkstWSAuthenticationServer_JWT : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSAuthenticationServer_JWT)
  void Assign(const TkstPersistent& Source) override;
  std::shared_ptr<TkstHTTPComponentServer_JWT> JWT;
};

// OAuth2 validators an application may attach; none comes with the library.
class TkstWSAuthenticationServer_OAuth : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSAuthenticationServer_OAuth)
  void Assign(const TkstPersistent& Source) override;
  std::shared_ptr<TkstWSOAuth2Validator> OAuth2;
  std::shared_ptr<TkstWSOAuth2Validator> OAuth2Provider;
};

// Who may upgrade and which plain HTTP requests are answered. Set while the
// server is inactive; connection threads only read it.
class TkstWSAuthenticationServer_Options : public TkstPersistent {
 public:
  TkstWSAuthenticationServer_Options();
  KST_PERSISTENT_CLASS(TkstWSAuthenticationServer_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  // Unauthenticated upgrades go through (reading as not authenticated).
  std::atomic<bool> AllowNonAuth{false};
  // One "user=password" line per user; names compared ignoring case.
  std::vector<std::string> AuthUsers;
  TkstWSAuthentication_URL URL;
  TkstWSAuthenticationServer_Session Session;
  TkstWSAuthentication_Basic Basic;
  TkstWSAuthenticationServer_JWT JWT;
  TkstWSAuthenticationServer_OAuth OAuth;
};

// Joining a load balancer (set while inactive): the link connects to
// Host:Port when the server starts.
class TkstWSLoadBalancer_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSLoadBalancer_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::string Host;
  std::atomic<int> Port{0};
  // Seconds between reconnection attempts after a loss; 0: none.
  std::atomic<int> AutoRestart{0};
  // Report every binding of the server itself.
  std::atomic<bool> AutoRegisterBindings{false};
  // Further bindings to report, each "scheme://host:port".
  std::vector<std::string> Bindings;
  // This server's identity at the balancer.
  std::string Guid;
};

// Named-only switches: with their defaults (off) nothing of them runs.

class TkstWSHTTP2_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSHTTP2_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
};

}  // namespace kst
