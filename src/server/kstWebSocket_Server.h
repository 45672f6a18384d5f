#pragma once
// The WebSocket server component: what an application creates to run a
// WebSocket and HTTP server on one set of listening bindings.
//
//   TkstWSComponent          heartbeat and keep-alive options, registered
//                            subprotocol names, the extension set, the
//                            allowed protocol versions, the supervision timers
//   TkstWSComponent_Server   watchdog and optimisation options, the GUID
//                            cache, the channel registry, deferred freeing
//   TkstWSServer_Base        the TCP listener's life (Active, Start, Stop),
//                            accepting connections, registry operations
//                            (Broadcast, WriteData, Ping, DisconnectAll),
//                            TLS, options every connection copies
//   TkstWSHTTPServer         the HTTP-capable listener and the execute step
//                            that classifies each new connection
//   TkstWebSocketHTTPServer  the published class
//
// Threads
// - Active/Start/Stop: the caller's thread, or a TServerThread. OnStartup and
//   OnShutdown run on the thread that changed Active, after the listener has
//   started or stopped and the timers have followed, and outside every lock,
//   so a handler may set Active again. A stop requested from one of the
//   server's own connection threads finishes on a helper thread, where
//   OnShutdown then runs.
// - Each accepted connection has its own worker thread: the accept step, the
//   execute step (first request, handshake, reading) and the disconnect step
//   run there, and with NotifyEvents = neNoSync so do the connection events.
//   An idle connection waits in the kernel and costs no CPU.
// - Broadcast, WriteData, Ping, DisconnectAll and the lookups may come from
//   any thread.
// - Timer threads: the deferred-free timer (and, later, heartbeat and
//   watchdog).
//
// Locks, in order: the registry (the listener's context list, LockList),
// then a connection's write locks, then the GUID cache and channel locks.
// Broadcast, Ping and DisconnectAll copy the connections they will visit
// under the registry lock and act on them after releasing it, so a client
// that does not read holds up only the thread writing to it, never the
// registry (accepting and ending connections). Such a write is bounded by
// Options.WriteTimeOut when one is set (the socket's send time-out);
// without one it lasts until the client reads, goes away, is dropped, or
// the server stops.
//
// Ownership: a connection object is held by std::shared_ptr: the runtime
// context's data slot, the GUID cache and channels while it is live, and the
// deferred-free list after its disconnect until the "ConnectionsFree" timer
// ticks (or the server stops). Handlers borrow raw pointers for one call.
//
// Destruction: the most derived destructor stops the server before anything
// is torn down; no event reaches a handler once destruction has begun (so an
// active server destroyed raises no OnShutdown). A handler must not destroy
// its own server.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/kstHTTP_Server.h"
#include "logging/kstWebSocket_LogFile.h"
#include "server/kstWebSocket_ServerBase.h"
#include "server/kstWebSocket_ServerHTTP.h"

namespace kst {

inline constexpr char kErrorStartingSSL[] = "Error starting SSL connection.";
inline constexpr char kAuthenticationDenied[] = "Authentication Denied";
// An upgrade request whose header block did not end within MaxReadBufferSize.
inline constexpr char kRequestHeadIncomplete[] = "Request header incomplete.";

// ---------------------------------------------------------------------------

class TkstWSHTTPServer : public TkstWSServer_Base, public TkstWSHTTPHandlers {
 public:
  static constexpr int kDefaultReadStartSSL = 10;

  TkstWSHTTPServer();
  ~TkstWSHTTPServer() override;

  // The HTTP request runtime that serves plain HTTP on the same port; its
  // command events are the application's HTTP handlers.
  TkstHTTPServer& HTTPServer() { return *FHTTPServer; }

  // Empty execute steps after which an idle connection that has not sent a
  // request is dropped, each step ReadTimeOut ms; 0 = never (it then waits
  // without costing anything).
  int ReadEmptySource() const { return FReadEmptySource; }
  void SetReadEmptySource(int Value) { FReadEmptySource = Value; }
  // Steps with a single byte pending that a TLS connection may take before
  // it fails with "Error starting SSL connection.".
  int ReadStartSSL() const { return FReadStartSSL; }
  void SetReadStartSSL(int Value) { FReadStartSSL = Value; }

  // HTTP settings, passed on to the runtime (set while inactive).
  bool KeepAlive() { return FHTTPServer->KeepAlive(); }
  void SetKeepAlive(bool Value) { FHTTPServer->SetKeepAlive(Value); }
  bool SessionState() { return FHTTPServer->SessionState(); }
  void SetSessionState(bool Value) { FHTTPServer->SetSessionState(Value); }
  int64_t SessionTimeOut() { return FHTTPServer->SessionTimeOut(); }
  void SetSessionTimeOut(int64_t Value) { FHTTPServer->SetSessionTimeOut(Value); }
  bool AutoStartSession() { return FHTTPServer->AutoStartSession(); }
  void SetAutoStartSession(bool Value) { FHTTPServer->SetAutoStartSession(Value); }
  // DocumentRoot, HTTPUploadFiles and the HTTP events: TkstWSHTTPHandlers.

  // The traffic log's server object: made on the first start with LogFile
  // enabled and kept (its file stays open); none before.
  std::shared_ptr<TkstWSIdLogFileServer> LogFileServer() const { return FLogFileServer; }

 protected:
  TkstTCPServer& TCPServer() override { return *FHTTPServer; }
  // LogFile.Enabled: the log's intercept on the listener, else none.
  void UpdateLogIntercept() override;
  void DoTCPExecute(TkstTCPContext& Context) override;

  // First request: waited for in the kernel until it can be judged (a whole
  // head, or bytes of no form this server waits for), within
  // Options.FirstRequestTimeOut of the accept; false when the connection was
  // dropped or the step is to be repeated. Then classified and handed on.
  // On an event loop the wait is not made: false until the request is in
  // (a sweep of the loop looks at the time-out meanwhile).
  bool WaitForFirstRequest(TkstTCPContext& Context, TkstWSConnectionServer& Connection);
  // Whether a complete first request can be answered on an event loop: a
  // plain upgrade, with authentication off.
  bool UpgradeFitsLoop(TkstWSConnectionServer& Connection);
  // LinesLoaded: HeadersRequest already holds the buffered request.
  void DispatchFirstRequest(TkstTCPContext& Context,
                            const std::shared_ptr<TkstWSConnectionServer>& Connection,
                            bool LinesLoaded = false);

  // Branches of features that later units provide; each behaves as when
  // its feature is switched off.
  // Marks the server's own watchdog monitor connection internal.
  virtual void CheckWatchDogMonitor(TkstWSConnectionServer& Connection);
  // The authentication chain for an upgrade; true lets it through.
  virtual bool AuthenticateUpgrade(TkstTCPContext& Context, TkstWSConnectionServer& Connection);
  virtual void HandleAuthSessionRequest(TkstTCPContext& Context,
                                        TkstWSConnectionServer& Connection);
  virtual void HandleXHRPost(TkstTCPContext& Context, TkstWSConnectionServer& Connection);
  virtual void HandleProtocolPost(TkstTCPContext& Context, TkstWSConnectionServer& Connection);
  // An attached OAuth2 server or provider answered the request.
  virtual bool HandleOAuth2Request(TkstTCPContext& Context, TkstWSConnectionServer& Connection);
  // A built-in file was served for GetLine (empty when not a GET).
  virtual bool HandleBuiltInFile(TkstTCPContext& Context, TkstWSConnectionServer& Connection,
                                 const std::string& GetLine);
  // The Flash policy was written (the connection then stays open).
  virtual bool HandleFlashPolicy(TkstTCPContext& Context, TkstWSConnectionServer& Connection);
  // An event stream was started (the connection is then enabled).
  virtual bool StartEventStream(TkstTCPContext& Context, TkstWSConnectionServer& Connection);

 private:
  std::unique_ptr<TkstHTTPServer> FHTTPServer;
  std::shared_ptr<TkstWSIdLogFileServer> FLogFileServer;  // set while inactive
  std::atomic<int> FReadEmptySource{0};
  std::atomic<int> FReadStartSSL{kDefaultReadStartSSL};
};

// ---------------------------------------------------------------------------

class TkstWebSocketHTTPServer final : public TkstWSHTTPServer {
 public:
  TkstWebSocketHTTPServer() = default;
  ~TkstWebSocketHTTPServer() override;
};

}  // namespace kst
