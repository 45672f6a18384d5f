#include "server/kstWebSocket_ServerBase.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Helpers.h"
#include "transport/kstTCP_Exceptions.h"
#include "transport/kstTCP_IOHandler.h"
#include "transport/kstTCP_Scheduler.h"

namespace kst {

namespace {

using TClock = std::chrono::steady_clock;

// The server whose watchdog-initiated restart runs on this thread: its stop
// half leaves the watchdog running.
thread_local const TkstWSServer_Base* tWatchDogRestart = nullptr;

}  // namespace

// ---------------------------------------------------------------- TkstWSServer_Base

// OnStartup and OnShutdown owed by the listener to the thread inside SetActive:
// raised when the listener's own SetActive has returned and released its lock,
// so their handlers may change Active again.
struct TkstWSServer_Base::TNoticeDeferral {
  explicit TNoticeDeferral(TkstWSServer_Base* Server) : FServer(Server), FOuter(tCurrent) {
    tCurrent = this;
  }
  ~TNoticeDeferral() { tCurrent = FOuter; }
  TNoticeDeferral(const TNoticeDeferral&) = delete;
  TNoticeDeferral& operator=(const TNoticeDeferral&) = delete;

  // The deferral of Server on this thread, if any.
  static TNoticeDeferral* Of(const TkstWSServer_Base* Server) {
    for (TNoticeDeferral* d = tCurrent; d; d = d->FOuter)
      if (d->FServer == Server) return d;
    return nullptr;
  }
  void RaiseOwed() {
    tCurrent = FOuter;  // notices raised from here on are not deferred
    if (StartupOwed) {
      StartupOwed = false;
      FServer->RaiseStartup();
    }
    if (ShutdownOwed) {
      ShutdownOwed = false;
      FServer->RaiseShutdown();
    }
  }

  bool StartupOwed = false;
  bool ShutdownOwed = false;

 private:
  static thread_local TNoticeDeferral* tCurrent;
  TkstWSServer_Base* FServer;
  TNoticeDeferral* FOuter;
};

thread_local TkstWSServer_Base::TNoticeDeferral* TkstWSServer_Base::TNoticeDeferral::tCurrent =
    nullptr;

TkstWSServer_Base::TkstWSServer_Base()
    : FAuthenticationServer(std::make_unique<TkstWSServerAuthentication>(
          Authentication, OnAuthentication, OnUnknownAuthentication, Life(), kServerSoftware)) {
  SetNotifyEvents(neNoSync);
  Extensions().SetMode(appServer);
}

TkstWSServer_Base::~TkstWSServer_Base() { BeginDestroy(); }

bool TkstWSServer_Base::Destroying() {
  TkstEventGuard probe(Life());
  return !probe;
}

void TkstWSServer_Base::InstallListenerEvents(TkstTCPServer& Server) {
  Server.OnConnect = [this](TkstTCPContext& Context) { DoTCPConnect(Context); };
  Server.OnExecute = [this](TkstTCPContext& Context) { DoTCPExecute(Context); };
  Server.OnDisconnect = [this](TkstTCPContext& Context) { DoTCPDisconnect(Context); };
  Server.OnException = [this](TkstTCPContext& Context, const std::exception& E) {
    DoTCPException(Context, E);
  };
  // With event loops on, an upgraded WebSocket connection moves to one;
  // plain HTTP, event streams and raw TCP keep their workers.
  Server.OnQueryHandOff = [](TkstTCPContext& Context) {
    const auto connection = Context.DataAs<TkstWSConnectionServer>();
    if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
    const TwsTransport transport = connection->Transport();
    return transport == trpRFC6455 || transport == trpHixie76;
  };
  Server.OnStartup = [this](TkstTCPServer&) { RuntimeStartupNotice(); };
  Server.OnShutdown = [this](TkstTCPServer&) { RuntimeShutdownNotice(); };
  // A refused client (MaxConnections) or an accept that failed (out of
  // descriptors) is the server's error, not a connection's.
  Server.OnListenException = [this](TkstTCPSocketHandle&, const std::exception& E) {
    if (!Destroying()) DispatchServerException(E.what(), &E);
  };
  Server.SetMaxConnections(0);
  Server.SetListenQueue(TkstTCPServer::kDefaultListenQueue);
  Server.SetUseNagle(true);
}

void TkstWSServer_Base::StopForDestruction() {
  BeginDestroy();
  if (FStoppedForDestruction) return;
  FStoppedForDestruction = true;
  // Requests still queued on server threads find the server destroying and
  // end; wait for them.
  std::vector<std::unique_ptr<TServerThread>> threads;
  {
    std::lock_guard<std::mutex> guard(FServerThreadsLock);
    FServerThreadsClosed = true;
    threads.swap(FServerThreads);
  }
  threads.clear();
  // The link's thread calls into this server: it ends first.
  if (auto link = LoadBalancerLink()) link->Stop();
  try {
    SetActive(false);
  } catch (...) {
    // Nothing is left to report to.
  }
  {
    // A stop begun on one of the connection threads may still be finishing
    // on the listener's helper thread; it ends with the shutdown notice.
    std::unique_lock<std::mutex> lock(FSecretLock);
    FListenerIdle.wait(lock, [this] { return !FListenerRunning; });
  }
  TCPServer().Bindings().Clear();
  ReleaseTimerSlot(FHeartBeatTimer);
  ReleaseTimerSlot(FHeartBeatTimeoutTimer);
  ReleaseTimerSlot(FWatchDogTimer);
  StopConnectionsFree();
}

// ---- life

bool TkstWSServer_Base::Active() {
  if (IsLoading() || IsDesigning()) return FActive;
  return TCPServer().Active();
}

void TkstWSServer_Base::SetActive(bool Value) {
  if (IsLoading() || IsDesigning()) {
    FActive = Value;
    return;
  }
  TkstTCPServer& server = TCPServer();
  if (Value && server.Active()) return;
  if (Value && Destroying()) return;
  if (Value) PrepareActivation();
  if (server.Active()) {
    DisconnectAll();
  } else {
    DestroyHeartBeatTimers();
    StopConnectionsFree();
  }
  if (Value) {
    server.SetUseNagle(FUseNagle);
    server.SetDefaultPort(FPort);
  }
  TNoticeDeferral deferral(this);
  server.SetActive(Value);
  auto link = LoadBalancer.Enabled ? LoadBalancerLink() : nullptr;
  if (server.Active() && link) link->Start();
  if (!server.Active()) {
    if (auto any = LoadBalancerLink()) any->Stop();
  }
  if (server.Active()) {
    StartHeartBeat();
    StartConnectionsFree();
    FWatchDogEnabled = WatchDog.Enabled.load();
    if (FWatchDogEnabled)
      StartWatchDog();
    else
      StopWatchDog();  // one a watchdog restart kept, switched off since
  } else {
    if (tWatchDogRestart != this) {
      FWatchDogEnabled = false;
      StopWatchDog();
    }
    StopConnectionsFree();
    // The heartbeat first: its last tick may still start the time-out timer.
    StopHeartBeat();
    StopHeartBeatTimeout();
  }
  deferral.RaiseOwed();
}

void TkstWSServer_Base::PrepareActivation() {
  if (FSSL && FHandlerSSL) FHandlerSSL->PrepareActivation(FSSLOptions);
  TkstTCPServer& server = TCPServer();
  if (FThreadPool) {
    auto pool = std::make_shared<TkstTCPSchedulerOfThreadPool>();
    pool->SetPoolSize(static_cast<size_t>(std::max(0, ThreadPoolOptions.PoolSize.load())));
    pool->SetMaxThreads(ThreadPoolOptions.MaxThreads);
    server.SetScheduler(pool);
  } else if (dynamic_cast<TkstTCPSchedulerOfThreadPool*>(&server.Scheduler())) {
    server.SetScheduler(nullptr);  // one thread per connection again
  }
  int loops = 0;
  if (IOHandlerOptions.IOHandlerType == iohEPOLL) {
    loops = IOHandlerOptions.EPOLLThreads;
    if (loops <= 0) loops = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  }
  server.SetEventLoops(loops);
  UpdateLogIntercept();
}

void TkstWSServer_Base::DestroyHeartBeatTimers() {
  ReleaseTimerSlot(FHeartBeatTimer);
  ReleaseTimerSlot(FHeartBeatTimeoutTimer);
}

void TkstWSServer_Base::StopWatchDog() { ReleaseTimerSlot(FWatchDogTimer); }

void TkstWSServer_Base::RuntimeStartupNotice() {
  {
    std::lock_guard<std::mutex> guard(FSecretLock);
    FWatchDogMonitorSecret = NewGuid();
    FListenerRunning = true;
  }
  if (TNoticeDeferral* deferral = TNoticeDeferral::Of(this)) {
    deferral->StartupOwed = true;
    return;
  }
  // Started by someone other than SetActive: nobody to hand a failing
  // handler's error to, and the listener must not fail its start for it.
  try {
    RaiseStartup();
  } catch (...) {
  }
}

void TkstWSServer_Base::RuntimeShutdownNotice() {
  try {
    if (TNoticeDeferral* deferral = TNoticeDeferral::Of(this))
      deferral->ShutdownOwed = true;
    else
      RaiseShutdown();
  } catch (...) {
    // Raised on the listener's helper thread, which has nobody to tell.
  }
  {
    std::lock_guard<std::mutex> guard(FSecretLock);
    FWatchDogMonitorSecret.clear();
    FListenerRunning = false;
  }
  FListenerIdle.notify_all();
}

void TkstWSServer_Base::RaiseStartup() {
  TkstEventGuard guard(Life());
  if (!guard || !OnStartup) return;
  OnStartup(this);
}

void TkstWSServer_Base::RaiseShutdown() {
  TkstEventGuard guard(Life());
  if (!guard || !OnShutdown) return;
  OnShutdown(this);
}

std::string TkstWSServer_Base::WatchDogMonitorSecret() const {
  std::lock_guard<std::mutex> guard(FSecretLock);
  return FWatchDogMonitorSecret;
}

void TkstWSServer_Base::Start() { TServerThread::Start(this); }
void TkstWSServer_Base::Stop() { TServerThread::Stop(this); }
void TkstWSServer_Base::ReStart() { TServerThread::ReStart(this); }

void TkstWSServer_Base::RunServerThread(const char* Method, bool KeepWatchDog) {
  std::lock_guard<std::mutex> guard(FServerThreadsLock);
  if (FServerThreadsClosed) return;
  // Threads that have ended are let go here.
  FServerThreads.erase(
      std::remove_if(FServerThreads.begin(), FServerThreads.end(),
                     [](const std::unique_ptr<TServerThread>& T) { return T->Finished(); }),
      FServerThreads.end());
  auto thread = std::make_unique<TServerThread>(this, Method, KeepWatchDog);
  thread->TkstThread::Start();
  FServerThreads.push_back(std::move(thread));
}

void TkstWSServer_Base::ExecuteServerThread(const std::string& Method, bool KeepWatchDog) {
  TkstEventGuard guard(Life());
  if (!guard) return;
  // A start that fails ends the thread without a report: the caller asked
  // for it asynchronously and the watchdog tries again.
  auto change = [this](bool Value) {
    EnterCS();
    try {
      SetActive(Value);
    } catch (...) {
    }
    LeaveCS();
  };
  if (Method == kServerThreadStart) {
    change(true);
  } else if (Method == kServerThreadStop) {
    change(false);
  } else if (Method == kServerThreadReStart) {
    // The watchdog's own restart keeps it running: after a start that
    // fails, its next tick starts the server again.
    if (KeepWatchDog) tWatchDogRestart = this;
    if (Active()) change(false);
    tWatchDogRestart = nullptr;
    change(true);
  }
}

TServerThread::TServerThread(TkstWSServer_Base* Server, std::string Method, bool KeepWatchDog)
    : TkstThread(true, false, "ServerThread"),
      FServer(Server),
      FMethod(std::move(Method)),
      FKeepWatchDog(KeepWatchDog) {}

TServerThread::~TServerThread() { TerminateAndWaitFor(); }

void TServerThread::Start(TkstWSServer_Base* Server) {
  if (Server) Server->RunServerThread(kServerThreadStart);
}

void TServerThread::Stop(TkstWSServer_Base* Server) {
  if (Server) Server->RunServerThread(kServerThreadStop);
}

void TServerThread::ReStart(TkstWSServer_Base* Server) {
  if (Server) Server->RunServerThread(kServerThreadReStart);
}

void TServerThread::Run() {
  if (FServer) FServer->ExecuteServerThread(FMethod, FKeepWatchDog);
}

// ---- listener settings

TkstTCPBindings& TkstWSServer_Base::Bindings() { return TCPServer().Bindings(); }
int TkstWSServer_Base::MaxConnections() { return TCPServer().MaxConnections(); }
void TkstWSServer_Base::SetMaxConnections(int Value) { TCPServer().SetMaxConnections(Value); }
int TkstWSServer_Base::ListenQueue() { return TCPServer().ListenQueue(); }
void TkstWSServer_Base::SetListenQueue(int Value) { TCPServer().SetListenQueue(Value); }

// ---- TLS

bool TkstWSServer_Base::SSL() {
  if (IsLoading() || IsDesigning()) return FSSL;
  return TLSHandlerOf(TCPServer()) != nullptr;
}

void TkstWSServer_Base::SetSSL(bool Value) {
  if (IsLoading()) {
    FSSL = Value;
    return;
  }
  // The flag follows only a change that took: the listener refuses a new IO
  // handler while it is active.
  if (Value) {
    if (!FHandlerSSL || !TLSHandlerOf(TCPServer())) {
      std::shared_ptr<TkstTLSServerIOHandler> handler = FHandlerSSL;
      GetSSLHandler(sslServer, handler);
      FHandlerSSL = std::move(handler);
    }
  } else if (!IsDesigning()) {
    DetachTLSHandler(TCPServer());
    FHandlerSSL.reset();
  }
  FSSL = Value;
}

std::shared_ptr<TkstTLSServerIOHandler> TkstWSServer_Base::SSLHandler() {
  return TLSHandlerOf(TCPServer());
}

void TkstWSServer_Base::GetSSLHandler(TwsSSLHandler aType,
                                      std::shared_ptr<TkstTLSServerIOHandler>& Handler) {
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, Handler);
  if (!Handler) Handler = std::make_shared<TkstTLSServerIOHandler>();
  Handler->OnGetPassword = [this] { return GetSSLPassword(); };
  Handler->Configure(FSSLOptions);
  AttachTLSHandler(TCPServer(), Handler);
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, *Handler);
}

// ---- accepting, state, disconnecting

void TkstWSServer_Base::AttachConnectionEvents(TkstWSConnectionServer& Connection) {
  auto server = [](TkstWSConnection* C) { return static_cast<TkstWSConnectionServer*>(C); };
  Connection.OnMessage = [this](TkstWSConnection* C, const std::string& Text) {
    try {
      C->SetMsgReceived(Text);
      DispatchMessage(C);
    } catch (const std::exception& E) {
      HandleConnectionError(C, E.what());
    }
  };
  Connection.OnBinary = [this](TkstWSConnection* C, TkstMemoryStream& Data) {
    try {
      // The message's own stream is cleared once this returns: its bytes
      // move instead of being copied.
      C->MsgBinaryReceived().TakeFrom(Data);
      DispatchBinary(C);
    } catch (const std::exception& E) {
      HandleConnectionError(C, E.what());
    }
  };
  Connection.OnFragmented = [this](TkstWSConnection* C, TkstMemoryStream& Data, TOpcode OpCode,
                                   bool Continuation) {
    try {
      DispatchFragmented(C, Data, OpCode, Continuation);
    } catch (const std::exception& E) {
      HandleConnectionError(C, E.what());
    }
  };
  Connection.OnUpdate = [this, server](TkstWSConnection* C, int Value) {
    DoConnectionUpdate(server(C), Value);
  };
  if (OnHandshake) {
    Connection.OnHandshake = [this, server](TkstWSConnection* C, std::vector<std::string>& Lines) {
      TkstEventGuard guard(Life());
      if (guard && OnHandshake) OnHandshake(server(C), Lines);
    };
  }
  if (Authentication.Enabled) {
    Connection.OnAuthentication = [this](TkstWSConnectionServer* C, const std::string& User,
                                         const std::string& Password, bool& Authenticated) {
      FAuthenticationServer->AuthenticationHandler(*C, User, Password, Authenticated);
    };
  }
  if (Optimizations.Channels.GetEnabled()) {
    Connection.OnSubscription = [this](TkstWSConnection* C, const std::string& Channel) {
      DoSubscription(C, Channel);
    };
    Connection.OnUnSubscription = [this](TkstWSConnection* C, const std::string& Channel) {
      DoUnSubscription(C, Channel);
    };
  }
}

void TkstWSServer_Base::DoTCPConnect(TkstTCPContext& Context) {
  std::shared_ptr<TkstWSConnectionServer> connection;
  try {
    TkstEventGuard guard(Life());
    if (!guard) {
      Context.Connection().Abort();
      return;
    }
    TkstTCPSocketHandle& socket = Context.Binding();
    TkstTCPIOHandler& io = Context.Connection().IOHandler();
    // Every socket has a send time-out: unsent bytes that the peer takes
    // none of for that long drop the connection.
    io.SetSendTimeout(Options.WriteTimeOut);
    io.SetMaxPendingSend(Options.MaxPendingSend);
    // The socket's own time-out bounds a blocking send; a loop never makes
    // one (nor does a worker it hands the connection to: its writes wait in
    // the handler, under the time-out above).
    if (const int timeout = Options.WriteTimeOut; timeout > 0 && !io.OnLoop())
      socket.SetSendTimeout(timeout);
    if (TCPKeepAlive.Enabled)
      socket.SetKeepAliveValues(true, TCPKeepAlive.Time, TCPKeepAlive.Interval);

    connection = std::make_shared<TkstWSConnectionServer>();
    if (const int limit = Options.FirstRequestTimeOut; limit > 0)
      connection->SetFirstRequestDeadline(TClock::now() + std::chrono::milliseconds(limit));
    connection->SetServerSSL(FSSL && !Context.Connection().IOHandler().Layer().PassThrough());
    connection->SetServerOriginsAllowed(SecurityOptions.OriginsAllowed);
    connection->SetServerVersions({ProtocolVersions.RFC6455, ProtocolVersions.Hixie76});
    connection->SetValidateUTF8(Options.ValidateUTF8);
    connection->SetCleanDisconnect(Options.CleanDisconnect);
    connection->SetRaiseDisconnectExceptions(IOHandlerOptions.IOHandlerType != iohDefault ||
                                             Options.RaiseDisconnectExceptions);
    connection->QueueOptions().Assign(QueueOptions);
    connection->SetFragmentedMessages(Options.FragmentedMessages);
    connection->Extensions().Assign(Extensions());
    connection->SetMasked(false);
    // Before the handshake the subprotocol field holds the names a client
    // may choose from.
    connection->SetProtocol(ProtocolNames());
    connection->SetReadTimeOut(Options.GetReadTimeOut());
    connection->SetContext(Context.shared_from_this());
    AttachConnectionEvents(*connection);
    if (Throttle.Enabled) {
      auto throttler = std::make_shared<TkstTCPInterceptThrottler>();
      throttler->SetBitsPerSec(Throttle.BitsPerSec);
      Context.Connection().IOHandler().AddIntercept(throttler);
    }
    Context.SetData(connection);

    bool accept = true;
    if (OnTCPConnect) OnTCPConnect(connection.get(), accept);
    if (!accept) throw TkstWSException(kConnectionRejected);
  } catch (const std::exception& E) {
    if (connection) {
      HandleConnectionError(connection.get(), E.what());
    } else {
      // Nothing was made to report for; the client just goes.
      Context.Connection().Abort();
    }
  }
}

void TkstWSServer_Base::DoConnectionUpdate(TkstWSConnectionServer* Connection, int Value) {
  (void)Value;
  if (!Connection) return;
  if (!ProtocolVersions.Allows(Connection->ProtocolVersion())) {
    Connection->Close();
    return;
  }
  if (Connection->Enabled()) {
    DispatchConnect(Connection);
    if (auto link = ActiveLink()) link->ReportConnection(*Connection, true);
  }
}

void TkstWSServer_Base::DoTCPDisconnect(TkstTCPContext& Context) {
  const auto connection = Context.DataAs<TkstWSConnectionServer>();
  if (!connection) return;
  // Only connections that became WebSocket connections (or were taken by
  // the application) announce their end; the rest just go.
  if (connection->Enabled()) {
    connection->SetDisconnected(true);
    if (!Destroying()) {
      try {
        DispatchDisconnect(connection.get());
      } catch (const std::exception& E) {
        HandleConnectionError(connection.get(), E.what());
      }
      if (auto link = ActiveLink()) link->ReportConnection(*connection, false);
    }
  }
  Context.SetData(nullptr);
}

void TkstWSServer_Base::DoTCPException(TkstTCPContext& Context, const std::exception& E) {
  // A peer that went away is the normal end of a connection.
  if (dynamic_cast<const TkstTCPSilentException*>(&E)) return;
  const auto connection = Context.DataAs<TkstWSConnectionServer>();
  // Without a connection object (a TLS handshake that failed) there is
  // nobody to report to.
  if (connection) HandleConnectionError(connection.get(), E.what());
}

void TkstWSServer_Base::DropConnection(TkstTCPContext& Context) {
  TkstTCPRuntimeConnection& tcp = Context.Connection();
  tcp.IOHandler().InputBuffer().Clear();
  // The local reference of the caller keeps the object until it returns.
  Context.SetData(nullptr);
  tcp.SetOnStatus(nullptr);
  // An answer written before still goes out.
  tcp.Disconnect(true);
}

void TkstWSServer_Base::HandleConnectionError(TkstTCPConnection_Base* Connection,
                                              const std::string& Text) {
  if (Destroying()) return;
  try {
    // A connection fails once: the first failure is reported, later ones
    // (another thread finding it broken meanwhile) only see it dropped.
    if (OnError && (!Connection || Connection->MarkFailed())) {
      if (Connection) {
        Connection->SetMsgError(Text);
        // The text goes straight on: another thread may set the field too.
        RouteError(Connection, Text);
      } else {
        CallOnError(nullptr, Text);
      }
    }
  } catch (...) {
  }
  try {
    if (Connection) Connection->DoDisconnect();
  } catch (...) {
  }
}

}  // namespace kst
