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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/kstBase_Classes.h"
#include "base/kstMemoryStream.h"
#include "base/kstTCP_Classes.h"
#include "base/kstThread.h"
#include "base/kstTimer.h"
#include "base/kstVersion.h"
#include "protocol/kstWebSocket_Extensions.h"
#include "queues/kstWebSocket_Classes_Queues.h"
#include "server/kstWebSocket_ServerConnection.h"
#include "server/kstWebSocket_ServerOptions.h"
#include "transport/kstHTTP_Server.h"
#include "transport/kstTCP_Server.h"
#include "transport/kstTLS_Handler.h"
#include "transport/kstTLS_Options.h"

namespace kst {

inline constexpr char kConnectionRejected[] = "Connection rejected by server.";
inline constexpr char kErrorStartingSSL[] = "Error starting SSL connection.";
inline constexpr char kAuthenticationDenied[] = "Authentication Denied";
// An upgrade request whose header block did not end within MaxReadBufferSize.
inline constexpr char kRequestHeadIncomplete[] = "Request header incomplete.";
inline constexpr char kServerSoftware[] = KST_SERVER_SOFTWARE;

inline constexpr char kTimerConnectionsFree[] = "ConnectionsFree";
inline constexpr char kTimerHeartBeat[] = "HeartBeat";
inline constexpr char kTimerHeartBeatTimeout[] = "HeartBeatTimeout";
inline constexpr char kTimerWatchDog[] = "WatchDog";

inline constexpr char kServerThreadStart[] = "start";
inline constexpr char kServerThreadStop[] = "stop";
inline constexpr char kServerThreadReStart[] = "restart";

// Default payload of a ping round: the local time as "yyyymmddhhnnsszzz".
std::string PingTimeText();

class TkstWSServer_Base;

using TkstWSServerEvent = std::function<void(TkstWSServer_Base* Sender)>;
// Accept starts true; false refuses the connection.
using TkstWSTCPConnectEvent = std::function<void(TkstWSConnectionServer* Connection, bool& Accept)>;
// The 101 answer's lines, to change before they are written.
using TkstWSServerHandshakeEvent =
    std::function<void(TkstWSConnectionServer* Connection, std::vector<std::string>& Headers)>;
// Accept starts false; true keeps a connection of an unknown protocol, whose
// bytes then arrive as binary messages.
using TkstWSUnknownProtocolEvent =
    std::function<void(TkstWSConnectionServer* Connection, bool& Accept)>;
// Handled starts false; true: the application answered this round itself.
using TkstWSBeforeHeartBeatEvent = std::function<void(
    TkstWSServer_Base* Sender, TkstWSConnectionServer* Connection, bool& Handled)>;
// Lets the application supply the TLS handler before the server makes one.
using TkstWSSSLGetHandlerEvent =
    std::function<void(TkstWSServer_Base* Sender, TwsSSLHandler Type,
                       std::shared_ptr<TkstTLSServerIOHandler>& Handler)>;
// Lets the application adjust the handler the server configured.
using TkstWSSSLAfterCreateHandlerEvent = std::function<void(
    TkstWSServer_Base* Sender, TwsSSLHandler Type, TkstTLSServerIOHandler& Handler)>;

// ---------------------------------------------------------------------------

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
  TkstWSSpecifications Specifications;
  TkstWSLogFile LogFile;

 protected:
  // The supervision timers, made on first need; FTimersLock guards them.
  std::mutex FTimersLock;
  std::unique_ptr<TkstTimer> FHeartBeatTimer;
  std::unique_ptr<TkstTimer> FHeartBeatTimeoutTimer;
  std::unique_ptr<TkstTimer> FWatchDogTimer;

  // Timers this component owns, for SetNotifyEvents; callers hold FTimersLock.
  virtual void ForEachTimer(const std::function<void(TkstTimer&)>& Action);

 private:
  mutable std::mutex FProtocolsLock;
  std::vector<std::string> FProtocols;
  std::unique_ptr<TkstWSExtensions> FExtensions;
};

// ---------------------------------------------------------------------------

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
  // Connections waiting to be freed.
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
  std::vector<std::shared_ptr<TkstSocketConnection_Base>> FConnectionsFree;
  std::unique_ptr<TkstTimer> FConnectionsFreeTimer;  // FTimersLock
};

// ---------------------------------------------------------------------------

class TServerThread;

class TkstWSServer_Base : public TkstWSComponent_Server {
 public:
  static constexpr uint16_t kDefaultPort = 80;
  static constexpr int kDefaultMaxReadBufferSize = 1024000;

  TkstWSServer_Base();
  ~TkstWSServer_Base() override;

  // --- Life ---
  // True starts the listener (binding failures raise here), the
  // deferred-free timer and the heartbeat and watchdog when enabled, then
  // raises OnStartup; setting it when already active does nothing. False
  // drops every connection (each raises its disconnect event), waits for
  // their threads, stops the timers, then raises OnShutdown.
  bool Active();
  void SetActive(bool Value);
  // The same on a TServerThread, returning at once.
  void Start();
  void Stop();
  void ReStart();

  // --- Listener settings (set while inactive) ---
  // Port of the bindings made when none is given. Raises TkstConvertError
  // for a value outside 0..65535.
  uint16_t Port() const { return FPort; }
  void SetPort(long long Value) { FPort = PortNumber(Value); }
  // Empty: every address on Port.
  TkstTCPBindings& Bindings();
  int MaxConnections();
  void SetMaxConnections(int Value);
  // Listen backlog per binding: clients the kernel holds until they are
  // accepted.
  int ListenQueue();
  void SetListenQueue(int Value);
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool Value) { FUseNagle = Value; }
  bool ThreadPool() const { return FThreadPool; }
  void SetThreadPool(bool Value) { FThreadPool = Value; }
  // Size at which collecting a new connection's first request stops.
  int MaxReadBufferSize() const { return FMaxReadBufferSize; }
  void SetMaxReadBufferSize(int Value) { FMaxReadBufferSize = Value; }

  // --- TLS (set while inactive) ---
  // Whether the listener's IO handler is the TLS one. True makes and attaches
  // the handler (once), false removes it (plain sockets again). Which
  // bindings negotiate TLS: SSLOptions.Port, 0 = all.
  bool SSL();
  void SetSSL(bool Value);
  TkstWSSSL_Options& SSLOptions() { return FSSLOptions; }
  void SetSSLOptions(const TkstWSSSL_Options& Value) { FSSLOptions.Assign(Value); }
  // The TLS handler while SSL is on, else none.
  std::shared_ptr<TkstTLSServerIOHandler> SSLHandler();

  // --- Registry (any thread) ---
  // Text to every enabled connection that passes the tests: subscribed to
  // the channel (any of a comma list; empty: all), negotiated exactly the
  // subprotocol (ignoring case; empty: only connections without one), GUID
  // not in Exclude, in Include when that is given (comma lists, GUIDs
  // compared ignoring case). A failing write is reported for that connection
  // (OnException) and drops it; the others still get the message.
  virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                         const std::string& aProtocol = {}, const std::string& Exclude = {},
                         const std::string& Include = {});
  virtual void Broadcast(const TkstMemoryStream& aStream, const std::string& aChannel = {},
                         const std::string& aProtocol = {}, const std::string& Exclude = {},
                         const std::string& Include = {}, int aSize = 0,
                         TwsStreaming aStreaming = stmNone);
  // To the enabled connection with this GUID; false when there is none or the
  // write failed (reported through OnError, the connection dropped).
  virtual bool WriteData(const std::string& aGuid, const std::string& aMessage);
  virtual bool WriteData(const std::string& aGuid, const TkstMemoryStream& aStream, int aSize = 0,
                         TwsStreaming aStreaming = stmNone);
  // The listener's context list, locked; pair with UnLockList.
  virtual TkstTCPContextList::TList& LockList();
  virtual void UnLockList();
  // Pings every enabled connection (empty text: PingTimeText()), after
  // OnBeforeHeartBeat.
  void Ping(const std::string& aText = {});
  // Drops every live connection.
  void DisconnectAll();
  std::shared_ptr<TkstWSConnectionServer> GetConnectionByGuid(const std::string& aGuid);
  std::shared_ptr<TkstWSConnectionServer> GetConnectionByIndex(size_t Index);
  // Registry entries: every accepted TCP connection, also those not (yet)
  // WebSocket connections.
  size_t Count();

  // Reports Text for Connection (stored as its error message, OnError) and
  // drops it; without an OnError handler only drops it. Swallows its own
  // errors; does nothing once destruction has begun.
  void HandleConnectionError(TkstTCPConnection_Base* Connection, const std::string& Text);

  // Set while the server is active: recognises its own watchdog monitor.
  std::string WatchDogMonitorSecret() const;
  bool WatchDogEnabled() const { return FWatchDogEnabled; }

  // --- Options ---
  TkstWSOptionsServer Options;
  TkstWSSecurityOptions SecurityOptions;
  TkstWSThreadPool_Options ThreadPoolOptions;
  TkstWSIOHandler_Options IOHandlerOptions;
  TkstWSAuthenticationServer_Options Authentication;
  TkstWSFallBack_Options FallBack;
  TkstWSLoadBalancer_Options LoadBalancer;
  TkstWSQueueServer_Options QueueOptions;
  TkstWSHTTP2_Options HTTP2Options;
  TkstWSThrottle Throttle;

  // --- Events (set while inactive) ---
  TkstWSServerEvent OnStartup;
  TkstWSServerEvent OnShutdown;
  TkstWSTCPConnectEvent OnTCPConnect;
  TkstWSServerHandshakeEvent OnHandshake;
  TkstWSUnknownProtocolEvent OnUnknownProtocol;
  TkstWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TkstWSSSLGetHandlerEvent OnSSLGetHandler;
  TkstWSSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;

 protected:
  friend class TServerThread;

  // The listener; made by the subclass before it calls InstallListenerEvents.
  virtual TkstTCPServer& TCPServer() = 0;
  // Points the listener's events at this component.
  void InstallListenerEvents(TkstTCPServer& Server);
  // Stops the server for destruction: the most derived destructor calls it
  // first (it begins destruction itself). Idempotent.
  void StopForDestruction();

  // Listener steps, on the connection's worker thread.
  virtual void DoTCPConnect(TkstTCPContext& Context);
  virtual void DoTCPExecute(TkstTCPContext& Context) = 0;
  virtual void DoTCPDisconnect(TkstTCPContext& Context);
  virtual void DoTCPException(TkstTCPContext& Context, const std::exception& E);

  // A connection finished its handshake (Value 1) or was otherwise enabled.
  void DoConnectionUpdate(TkstWSConnectionServer* Connection, int Value);
  // Drops a connection that never became a WebSocket connection: no events;
  // the object goes with the last reference.
  void DropConnection(TkstTCPContext& Context);
  // Whether destruction has begun (no virtual call: safe from any thread
  // while the most derived destructor runs).
  bool Destroying();

  // Activation preparation: TLS files, thread pool, traffic log.
  virtual void PrepareActivation();
  // Traffic-log intercept on or off (the traffic log fills this in).
  virtual void UpdateLogIntercept() {}
  // Heartbeat and watchdog timers (the supervision unit fills these in).
  virtual void StartHeartBeat() {}
  virtual void StopHeartBeat() {}
  virtual void StopHeartBeatTimeout() {}
  // Destroys the heartbeat and heartbeat time-out timers (before a start
  // from the inactive state).
  virtual void DestroyHeartBeatTimers();
  virtual void StartWatchDog() {}
  virtual void StopWatchDog();

  // Makes the TLS handler (OnSSLGetHandler may supply it) and attaches it.
  virtual void GetSSLHandler(TwsSSLHandler aType, std::shared_ptr<TkstTLSServerIOHandler>& Handler);
  std::string GetSSLPassword() const { return FSSLOptions.Password; }

  // Watchdog checks made so far (the watchdog counts them; never reset).
  std::atomic<int> FWatchDogAttempts{0};

 private:
  struct TNoticeDeferral;
  friend struct TNoticeDeferral;

  void RuntimeStartupNotice();
  void RuntimeShutdownNotice();
  void RaiseStartup();
  void RaiseShutdown();
  // Connections to visit, from the last registry entry to the first.
  std::vector<std::shared_ptr<TkstWSConnectionServer>> SnapshotConnections();
  void BroadcastTo(const std::string& aChannel, const std::string& aProtocol,
                   const std::string& Exclude, const std::string& Include,
                   const std::function<void(TkstWSConnectionServer&)>& Write);
  void AttachConnectionEvents(TkstWSConnectionServer& Connection);
  void RunServerThread(const char* Method);
  void ExecuteServerThread(const std::string& Method);

  std::atomic<uint16_t> FPort{kDefaultPort};
  std::atomic<bool> FUseNagle{true};
  std::atomic<bool> FThreadPool{false};
  std::atomic<int> FMaxReadBufferSize{kDefaultMaxReadBufferSize};
  std::atomic<bool> FActive{false};  // kept while loading or designing
  std::atomic<bool> FSSL{false};
  TkstWSSSL_Options FSSLOptions;
  std::shared_ptr<TkstTLSServerIOHandler> FHandlerSSL;

  mutable std::mutex FSecretLock;
  std::string FWatchDogMonitorSecret;  // FSecretLock
  // Between the listener's startup and shutdown notices; FSecretLock.
  bool FListenerRunning = false;
  std::condition_variable FListenerIdle;
  std::atomic<bool> FWatchDogEnabled{false};

  std::mutex FServerThreadsLock;
  bool FServerThreadsClosed = false;                           // FServerThreadsLock
  std::vector<std::unique_ptr<TServerThread>> FServerThreads;  // FServerThreadsLock
  bool FStoppedForDestruction = false;
};

// Runs a start, stop or restart of a server on a thread of its own. The
// server keeps the thread and waits for it when it is destroyed; a request
// made while the server is being destroyed does nothing.
class TServerThread : public TkstThread {
 public:
  static void Start(TkstWSServer_Base* Server);
  static void Stop(TkstWSServer_Base* Server);
  static void ReStart(TkstWSServer_Base* Server);

  TServerThread(TkstWSServer_Base* Server, std::string Method);
  ~TServerThread() override;
  const std::string& Method() const { return FMethod; }

 protected:
  void Run() override;

 private:
  TkstWSServer_Base* FServer;
  const std::string FMethod;
};

// ---------------------------------------------------------------------------

class TkstWSHTTPServer : public TkstWSServer_Base {
 public:
  static constexpr int kDefaultReadStartSSL = 10;
  // Longest wait, over all steps, for the rest of an HTTP request head whose
  // first line has arrived, and for the 8 Hixie-76 key bytes after the head.
  static constexpr int kFirstRequestHeadWaitMs = 10000;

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
  // Files served from disk by the built-in answers; empty: none.
  std::string DocumentRoot;

 protected:
  TkstTCPServer& TCPServer() override { return *FHTTPServer; }
  void DoTCPExecute(TkstTCPContext& Context) override;

  // First request: collected, classified, handed on.
  void CollectFirstRequest(TkstTCPIOHandler& IO);
  void DispatchFirstRequest(TkstTCPContext& Context,
                            const std::shared_ptr<TkstWSConnectionServer>& Connection);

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
