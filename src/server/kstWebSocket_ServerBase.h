#pragma once
// The server base: the TCP listener's life (Active, Start, Stop and
// TServerThread), accepting connections, TLS, the registry operations
// (kstWebSocket_ServerRegistry.cpp) and the options every connection copies.
// Threads, locks and ownership: see kstWebSocket_Server.h.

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
#include "base/kstVersion.h"
#include "server/kstWebSocket_LoadBalancerLink.h"
#include "server/kstWebSocket_ServerAuth.h"
#include "server/kstWebSocket_ServerComponent.h"
#include "server/kstWebSocket_ServerConnection.h"
#include "server/kstWebSocket_ServerOptions.h"
#include "transport/kstTCP_Server.h"
#include "transport/kstTLS_Handler.h"
#include "transport/kstTLS_Options.h"

namespace kst {

inline constexpr char kConnectionRejected[] = "Connection rejected by server.";
inline constexpr char kServerSoftware[] = KST_SERVER_SOFTWARE;

inline constexpr char kServerThreadStart[] = "start";
inline constexpr char kServerThreadStop[] = "stop";
inline constexpr char kServerThreadReStart[] = "restart";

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
  // With a load-balancer link up, Broadcast and WriteData for a GUID held
  // elsewhere go to the balancer instead (the balancer relays a broadcast
  // back here too); these always act on the local connections.
  void LocalBroadcast(const std::string& aMessage, const std::string& aChannel = {},
                      const std::string& aProtocol = {}, const std::string& Exclude = {},
                      const std::string& Include = {});
  void LocalBroadcast(const TkstMemoryStream& aStream, const std::string& aChannel = {},
                      const std::string& aProtocol = {}, const std::string& Exclude = {},
                      const std::string& Include = {}, int aSize = 0,
                      TwsStreaming aStreaming = stmNone);
  bool LocalWriteData(const std::string& aGuid, const std::string& aMessage);
  bool LocalWriteData(const std::string& aGuid, const TkstMemoryStream& aStream, int aSize = 0,
                      TwsStreaming aStreaming = stmNone);
  // The load-balancer link (balancing/ makes one); used while
  // LoadBalancer.Enabled. Set while inactive; the server owns it.
  std::shared_ptr<TkstWSLoadBalancerLink> LoadBalancerLink() const;
  void SetLoadBalancerLink(std::shared_ptr<TkstWSLoadBalancerLink> Value);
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
  // Watchdog checks made so far (never reset).
  int WatchDogAttempts() const { return FWatchDogAttempts; }
  // Whether the watchdog timer exists (runs).
  bool WatchDogRunning();
  // How the watchdog's monitor connects (WatchDog.Monitor). Without one the
  // watchdog checks only that the listener runs. Any thread.
  void SetMonitorConnector(TkstWSMonitorConnector Value);
  // Where the monitor connects now: the first binding's address (loopback
  // for a wildcard one); SSLOptions.Port with TLS when SSL is on and names
  // a port, else the first binding's port, else Port.
  TkstWSMonitorTarget MonitorTarget();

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
  // A user and password to decide (also with none, for an upgrade that
  // carried no credentials); the connection may set its authentication close
  // code here.
  TkstWSAuthenticationEvent OnAuthentication;
  TkstWSUnknownAuthenticationEvent OnUnknownAuthentication;
  // The load-balancer link connected, ended, failed (link's thread).
  TkstWSServerEvent OnLoadBalancerConnect;
  TkstWSServerEvent OnLoadBalancerDisconnect;
  std::function<void(TkstWSServer_Base* Sender, const std::string& Error)> OnLoadBalancerError;

  // The upgrade chain, the session list and the HTTP guard.
  TkstWSServerAuthentication& AuthenticationServer() { return *FAuthenticationServer; }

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
  // Heartbeat and watchdog timers (kstWebSocket_ServerSupervision.cpp).
  // Each reads its options when it starts; a running timer keeps its
  // interval.
  virtual void StartHeartBeat();
  virtual void StopHeartBeat();
  virtual void StopHeartBeatTimeout();
  // Destroys the heartbeat and heartbeat time-out timers (before a start
  // from the inactive state).
  virtual void DestroyHeartBeatTimers();
  virtual void StartWatchDog();
  virtual void StopWatchDog();
  // The ticks, on the timer's thread (or the main thread, by NotifyEvents).
  virtual void HeartBeatTick();
  virtual void HeartBeatTimeoutTick();
  virtual void WatchDogTick();
  // The monitor test: false when a connection could not be made.
  virtual bool WatchDogMonitor();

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
  void RunServerThread(const char* Method, bool KeepWatchDog = false);
  // A timer of this component with its handlers pointing here.
  std::unique_ptr<TkstTimer> MakeTimer(const char* Name, void (TkstWSServer_Base::*Tick)());
  void ExecuteServerThread(const std::string& Method, bool KeepWatchDog);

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
  std::mutex FMonitorLock;
  TkstWSMonitorConnector FMonitorConnector;  // FMonitorLock

  std::mutex FServerThreadsLock;
  bool FServerThreadsClosed = false;                           // FServerThreadsLock
  std::vector<std::unique_ptr<TServerThread>> FServerThreads;  // FServerThreadsLock
  bool FStoppedForDestruction = false;
  std::unique_ptr<TkstWSServerAuthentication> FAuthenticationServer;
  mutable std::mutex FLinkLock;
  std::shared_ptr<TkstWSLoadBalancerLink> FLoadBalancerLink;  // FLinkLock
  // The link while LoadBalancer.Enabled and connected, else none.
  std::shared_ptr<TkstWSLoadBalancerLink> ActiveLink() const;
};

// Runs a start, stop or restart of a server on a thread of its own. The
// server keeps the thread and waits for it when it is destroyed; a request
// made while the server is being destroyed does nothing.
class TServerThread : public TkstThread {
 public:
  static void Start(TkstWSServer_Base* Server);
  static void Stop(TkstWSServer_Base* Server);
  static void ReStart(TkstWSServer_Base* Server);

  // KeepWatchDog: a restart the watchdog asked for leaves the watchdog
  // running, so a start that fails is tried again at its next tick.
  TServerThread(TkstWSServer_Base* Server, std::string Method, bool KeepWatchDog = false);
  ~TServerThread() override;
  const std::string& Method() const { return FMethod; }

 protected:
  void Run() override;

 private:
  TkstWSServer_Base* FServer;
  const std::string FMethod;
  const bool FKeepWatchDog;
};

}  // namespace kst
