#include "server/kstWebSocket_Server.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Helpers.h"
#include "base/kstDelimitedStringList.h"
#include "base/kstWebSocket_Helpers.h"
#include "transport/kstTCP_Exceptions.h"
#include "transport/kstTCP_IOHandler.h"
#include "transport/kstTCP_Scheduler.h"

namespace kst {

namespace {

using TClock = std::chrono::steady_clock;

bool InList(const TkstDelimitedStringList& List, const std::string& Guid) {
  return std::any_of(List.Items().begin(), List.Items().end(),
                     [&](const std::string& Item) { return SameText(Item, Guid); });
}

// Whether the buffered bytes start with an HTTP/1.x request line whose
// header block has not ended yet.
bool HTTPHeadIncomplete(const std::string& Buffered) {
  const size_t lineEnd = Buffered.find('\n');
  if (lineEnd == std::string::npos) return false;
  const TkstRequestLines first{std::string(Buffered, 0, lineEnd)};
  return IsHTTP(first) && FindHeaderEnd(Buffered) == std::string::npos;
}

// Whether the buffered head is a complete Hixie-76 upgrade whose 8 key bytes,
// sent after the blank line and often in a later packet, have not all come.
bool Hixie76KeyPending(const std::string& Buffered) {
  const size_t end = FindHeaderEnd(Buffered);
  if (end == std::string::npos) return false;
  const std::string_view text(Buffered);
  const TkstRequestLines head = SplitRequestLines(text.substr(0, end));
  return IsWebSocketUpgrade(head) && Hixie76KeyIncomplete(head, text.substr(end));
}

}  // namespace

std::string PingTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                  std::chrono::seconds(1);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", (local.tm_year + 1900) % 10000,
                (local.tm_mon + 1) % 100, local.tm_mday % 100, local.tm_hour % 100,
                local.tm_min % 100, local.tm_sec % 100, static_cast<int>(ms.count()) % 1000);
  return text;
}

// ---------------------------------------------------------------- TkstWSComponent

TkstWSComponent::TkstWSComponent() : FExtensions(std::make_unique<TkstWSExtensions>()) {
  TCPKeepAlive.Time = kDefaultKeepAliveTime;
  TCPKeepAlive.Interval = kDefaultKeepAliveInterval;
}

TkstWSComponent::~TkstWSComponent() {
  BeginDestroy();
  std::lock_guard<std::mutex> guard(FTimersLock);
  ReleaseTimer(FHeartBeatTimer);
  ReleaseTimer(FHeartBeatTimeoutTimer);
  ReleaseTimer(FWatchDogTimer);
}

void TkstWSComponent::SetNotifyEvents(TwsNotifyEvent Value) {
  TkstWSComponent_Base::SetNotifyEvents(Value);
  std::lock_guard<std::mutex> guard(FTimersLock);
  ForEachTimer([Value](TkstTimer& Timer) { Timer.SetNotifyEvents(Value); });
}

void TkstWSComponent::ForEachTimer(const std::function<void(TkstTimer&)>& Action) {
  for (auto* timer : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FWatchDogTimer})
    if (*timer) Action(**timer);
}

void TkstWSComponent::RegisterProtocol(const std::string& Name) {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  for (const auto& name : FProtocols)
    if (SameText(name, Name)) return;
  FProtocols.push_back(Name);
}

void TkstWSComponent::UnRegisterProtocol(const std::string& Name) {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  FProtocols.erase(std::remove_if(FProtocols.begin(), FProtocols.end(),
                                  [&](const std::string& Item) { return SameText(Item, Name); }),
                   FProtocols.end());
}

std::string TkstWSComponent::ProtocolNames() const {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  TkstDelimitedStringList list;
  for (const auto& name : FProtocols) list.Add(name);
  return list.DelimitedText();
}

// ---------------------------------------------------------------- TkstWSComponent_Server

TkstWSComponent_Server::TkstWSComponent_Server() {
  Optimizations.Connections.Enabled = true;
  Optimizations.Connections.CacheSize = 100;
  Optimizations.Connections.GroupLevel = 1;
  Optimizations.Channels.Enabled = true;
  Optimizations.ConnectionsFree.Enabled = true;
  Optimizations.ConnectionsFree.Interval = 60;
}

TkstWSComponent_Server::~TkstWSComponent_Server() {
  BeginDestroy();
  StopConnectionsFree();
}

void TkstWSComponent_Server::ForEachTimer(const std::function<void(TkstTimer&)>& Action) {
  TkstWSComponent::ForEachTimer(Action);
  if (FConnectionsFreeTimer) Action(*FConnectionsFreeTimer);
}

TkstCacheQueueListConnections& TkstWSComponent_Server::Connections() {
  std::lock_guard<std::mutex> guard(FIndexLock);
  if (!FConnections)
    FConnections = std::make_unique<TkstCacheQueueListConnections>(
        Optimizations.Connections.CacheSize, Optimizations.Connections.GroupLevel);
  return *FConnections;
}

TkstQueueListChannels& TkstWSComponent_Server::Channels() {
  std::lock_guard<std::mutex> guard(FIndexLock);
  if (!FChannels) FChannels = std::make_unique<TkstQueueListChannels>();
  return *FChannels;
}

void TkstWSComponent_Server::ReleaseConnection(TkstSocketConnection_Base* Connection) {
  if (!Connection || !Connection->Free()) return;
  if (!Optimizations.ConnectionsFree.GetEnabled()) return;
  // Kept a while longer, so a thread that looked it up just before its
  // disconnect still finds a live object.
  std::shared_ptr<TkstSocketConnection_Base> keep = Connection->SharedSelf();
  if (!keep) return;
  std::lock_guard<std::mutex> guard(FFreeLock);
  FConnectionsFree.push_back(std::move(keep));
}

size_t TkstWSComponent_Server::ConnectionsFreeCount() {
  std::lock_guard<std::mutex> guard(FFreeLock);
  return FConnectionsFree.size();
}

void TkstWSComponent_Server::FreeConnections() {
  std::vector<std::shared_ptr<TkstSocketConnection_Base>> freed;
  {
    std::lock_guard<std::mutex> guard(FFreeLock);
    freed.swap(FConnectionsFree);
  }
  // The objects go here, outside the lock.
}

void TkstWSComponent_Server::StartConnectionsFree() {
  if (!Optimizations.ConnectionsFree.GetEnabled()) return;
  std::lock_guard<std::mutex> guard(FTimersLock);
  if (FConnectionsFreeTimer) return;
  FConnectionsFreeTimer = std::make_unique<TkstTimer>();
  FConnectionsFreeTimer->SetDebugName(kTimerConnectionsFree);
  FConnectionsFreeTimer->SetInterval(Optimizations.ConnectionsFree.Interval * 1000);
  FConnectionsFreeTimer->SetNotifyEvents(NotifyEvents());
  FConnectionsFreeTimer->OnTimer = [this](TkstTimer*) { FreeConnections(); };
  FConnectionsFreeTimer->SetEnabled(true);
}

void TkstWSComponent_Server::StopConnectionsFree() {
  {
    std::lock_guard<std::mutex> guard(FTimersLock);
    ReleaseTimer(FConnectionsFreeTimer);
  }
  FreeConnections();
}

void TkstWSComponent_Server::DispatchConnect(TkstTCPConnection_Base* Connection) {
  if (!Connection) return;
  {
    TkstEventGuard guard(Life());
    if (!guard) return;
    if (Optimizations.Connections.GetEnabled()) {
      if (auto shared = Connection->SharedSelf()) Connections().AddConnection(shared);
    }
  }
  TkstWSComponent::DispatchConnect(Connection);
}

void TkstWSComponent_Server::DispatchDisconnect(TkstTCPConnection_Base* Connection) {
  if (!Connection) return;
  const std::string guid = Connection->Guid();
  if (Optimizations.Channels.GetEnabled()) Channels().DeleteItem(guid);
  if (Optimizations.Connections.GetEnabled()) Connections().DeleteItem(guid);
  TkstWSComponent::DispatchDisconnect(Connection);
}

void TkstWSComponent_Server::DoSubscription(TkstWSConnection* Connection,
                                            const std::string& Channel) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || !Optimizations.Channels.GetEnabled()) return;
  auto shared = Connection->SharedSelf();
  if (!shared) return;
  Channels().AddItem(std::make_shared<TkstQueueItemChannel>(shared, Channel));
}

void TkstWSComponent_Server::DoUnSubscription(TkstWSConnection* Connection,
                                              const std::string& Channel) {
  TkstEventGuard guard(Life());
  if (!guard || !Connection || !Optimizations.Channels.GetEnabled()) return;
  Channels().DeleteItem(Channel, Connection->Guid());
}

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

TkstWSServer_Base::TkstWSServer_Base() {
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
  Server.OnStartup = [this](TkstTCPServer&) { RuntimeStartupNotice(); };
  Server.OnShutdown = [this](TkstTCPServer&) { RuntimeShutdownNotice(); };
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
  {
    std::lock_guard<std::mutex> guard(FTimersLock);
    ReleaseTimer(FHeartBeatTimer);
    ReleaseTimer(FHeartBeatTimeoutTimer);
    ReleaseTimer(FWatchDogTimer);
  }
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
  if (server.Active()) {
    StartHeartBeat();
    StartConnectionsFree();
    FWatchDogEnabled = WatchDog.Enabled.load();
    if (FWatchDogEnabled) StartWatchDog();
  } else {
    FWatchDogEnabled = false;
    StopWatchDog();
    StopConnectionsFree();
    StopHeartBeatTimeout();
    StopHeartBeat();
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
  UpdateLogIntercept();
}

void TkstWSServer_Base::DestroyHeartBeatTimers() {
  std::lock_guard<std::mutex> guard(FTimersLock);
  ReleaseTimer(FHeartBeatTimer);
  ReleaseTimer(FHeartBeatTimeoutTimer);
}

void TkstWSServer_Base::StopWatchDog() {
  std::lock_guard<std::mutex> guard(FTimersLock);
  ReleaseTimer(FWatchDogTimer);
}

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

void TkstWSServer_Base::RunServerThread(const char* Method) {
  std::lock_guard<std::mutex> guard(FServerThreadsLock);
  if (FServerThreadsClosed) return;
  // Threads that have ended are let go here.
  FServerThreads.erase(
      std::remove_if(FServerThreads.begin(), FServerThreads.end(),
                     [](const std::unique_ptr<TServerThread>& T) { return T->Finished(); }),
      FServerThreads.end());
  auto thread = std::make_unique<TServerThread>(this, Method);
  thread->TkstThread::Start();
  FServerThreads.push_back(std::move(thread));
}

void TkstWSServer_Base::ExecuteServerThread(const std::string& Method) {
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
    if (Active()) change(false);
    change(true);
  }
}

TServerThread::TServerThread(TkstWSServer_Base* Server, std::string Method)
    : TkstThread(true, false, "ServerThread"), FServer(Server), FMethod(std::move(Method)) {}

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
  if (FServer) FServer->ExecuteServerThread(FMethod);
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
      C->MsgBinaryReceived().Assign(Data);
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
      Context.Connection().Disconnect(false);
      return;
    }
    TkstTCPSocketHandle& socket = Context.Binding();
    if (const int timeout = Options.WriteTimeOut; timeout > 0) socket.SetSendTimeout(timeout);
    if (TCPKeepAlive.Enabled)
      socket.SetKeepAliveValues(true, TCPKeepAlive.Time, TCPKeepAlive.Interval);

    connection = std::make_shared<TkstWSConnectionServer>();
    connection->SetServerSSL(FSSL && !Context.Connection().IOHandler().Layer().PassThrough());
    connection->SetServerOriginsAllowed(SecurityOptions.OriginsAllowed);
    connection->SetServerVersions({Specifications.RFC6455, Specifications.Hixie76});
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
      Context.Connection().Disconnect(false);
    }
  }
}

void TkstWSServer_Base::DoConnectionUpdate(TkstWSConnectionServer* Connection, int Value) {
  (void)Value;
  if (!Connection) return;
  if (!Specifications.Allows(Connection->Specification())) {
    Connection->Close();
    return;
  }
  if (Connection->Enabled()) DispatchConnect(Connection);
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
  tcp.Disconnect(false);
}

void TkstWSServer_Base::HandleConnectionError(TkstTCPConnection_Base* Connection,
                                              const std::string& Text) {
  if (Destroying()) return;
  try {
    if (OnError) {
      if (Connection) {
        Connection->SetMsgError(Text);
        DispatchError(Connection);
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

// ---- registry

TkstTCPContextList::TList& TkstWSServer_Base::LockList() { return TCPServer().LockList(); }

void TkstWSServer_Base::UnLockList() { TCPServer().UnlockList(); }

size_t TkstWSServer_Base::Count() { return TCPServer().Contexts().Count(); }

std::vector<std::shared_ptr<TkstWSConnectionServer>> TkstWSServer_Base::SnapshotConnections() {
  std::vector<std::shared_ptr<TkstWSConnectionServer>> result;
  TkstThreadListGuard<std::shared_ptr<TkstTCPContext>> guard(TCPServer().Contexts());
  const auto& items = guard.Items();
  result.reserve(items.size());
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (auto connection = (*it)->DataAs<TkstWSConnectionServer>()) result.push_back(connection);
  return result;
}

std::shared_ptr<TkstWSConnectionServer> TkstWSServer_Base::GetConnectionByGuid(
    const std::string& aGuid) {
  if (Optimizations.Connections.GetEnabled())
    return std::dynamic_pointer_cast<TkstWSConnectionServer>(Connections().GetConnection(aGuid));
  TkstThreadListGuard<std::shared_ptr<TkstTCPContext>> guard(TCPServer().Contexts());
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
  if (!aChannel.empty() && Optimizations.Channels.GetEnabled()) {
    std::vector<TkstConnectionRef> members;
    Channels().GetConnections(aChannel, members);
    for (auto& member : members)
      candidates.push_back(std::dynamic_pointer_cast<TkstWSConnectionServer>(member));
    subscribed = true;
  } else {
    candidates = SnapshotConnections();
  }
  const std::string protocol = UpperCaseAscii(aProtocol);
  for (const auto& connection : candidates) {
    if (!connection || !connection->Enabled() || connection->Disconnected()) continue;
    const std::string guid = connection->Guid();
    if (InList(exclude, guid)) continue;
    if (include.Count() > 0 && !InList(include, guid)) continue;
    if (connection->Transport() == trpHTTP2) continue;
    if (UpperCaseAscii(connection->Protocol()) != protocol) continue;
    if (!subscribed && !connection->Subscribed(aChannel)) continue;
    try {
      Write(*connection);
    } catch (const std::exception& E) {
      // A connection that ended meanwhile has already been reported.
      if (!connection->Disconnected()) HandleConnectionException(connection.get(), E.what(), &E);
    }
  }
}

void TkstWSServer_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                  const std::string& aProtocol, const std::string& Exclude,
                                  const std::string& Include) {
  BroadcastTo(aChannel, aProtocol, Exclude, Include,
              [&](TkstWSConnectionServer& Connection) { Connection.WriteData(aMessage); });
}

void TkstWSServer_Base::Broadcast(const TkstMemoryStream& aStream, const std::string& aChannel,
                                  const std::string& aProtocol, const std::string& Exclude,
                                  const std::string& Include, int aSize, TwsStreaming aStreaming) {
  BroadcastTo(aChannel, aProtocol, Exclude, Include, [&](TkstWSConnectionServer& Connection) {
    Connection.WriteData(aStream, aSize, aStreaming);
  });
}

bool TkstWSServer_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  const auto connection = GetConnectionByGuid(aGuid);
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aMessage);
    return true;
  } catch (const std::exception& E) {
    HandleConnectionError(connection.get(), E.what());
    return false;
  }
}

bool TkstWSServer_Base::WriteData(const std::string& aGuid, const TkstMemoryStream& aStream,
                                  int aSize, TwsStreaming aStreaming) {
  const auto connection = GetConnectionByGuid(aGuid);
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& E) {
    HandleConnectionError(connection.get(), E.what());
    return false;
  }
}

void TkstWSServer_Base::Ping(const std::string& aText) {
  const std::string text = aText.empty() ? PingTimeText() : aText;
  for (const auto& connection : SnapshotConnections()) {
    if (!connection->Enabled()) continue;
    try {
      bool handled = false;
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
  for (const auto& connection : SnapshotConnections()) {
    try {
      if (connection->Active() && !connection->Disconnected()) connection->DisconnectPeer(false);
    } catch (const std::exception& E) {
      HandleConnectionException(connection.get(), E.what(), &E);
    }
  }
}

// ---------------------------------------------------------------- TkstWSHTTPServer

TkstWSHTTPServer::TkstWSHTTPServer() : FHTTPServer(std::make_unique<TkstHTTPServer>()) {
  FHTTPServer->SetServerSoftware(kServerSoftware);
  InstallListenerEvents(*FHTTPServer);
}

TkstWSHTTPServer::~TkstWSHTTPServer() { StopForDestruction(); }

void TkstWSHTTPServer::DoTCPExecute(TkstTCPContext& Context) {
  TkstTCPRuntimeConnection& tcp = Context.Connection();
  TkstTCPIOHandler& io = tcp.IOHandler();
  if (Destroying()) {
    tcp.Disconnect(false);
    return;
  }
  const auto connection = Context.DataAs<TkstWSConnectionServer>();
  // Nothing to do: wait in the kernel until bytes arrive, the peer closes or
  // another thread wakes this one (queued writes, a close, a stop). Only a
  // connection that has sent nothing yet and is to be dropped after a number
  // of empty steps waits a step at a time.
  if (io.InputBufferIsEmpty() && connection && !connection->Disconnected() &&
      !connection->HasQueuedWrites()) {
    const int emptySteps = FReadEmptySource;
    const bool counting = !connection->Enabled() && emptySteps >= 1;
    io.CheckForDataOnSource(counting ? Options.GetReadTimeOut() : kTCPInfiniteTimeout);
  }
  if (!connection || connection->Disconnected()) {
    if (connection) {
      // A close frame another thread is writing goes out first.
      TkstLock guard(connection->CS());
    }
    io.InputBuffer().Clear();
    tcp.Disconnect(false);
    return;
  }
  try {
    if (connection->HasQueuedWrites()) connection->FlushQueues();
    if (io.InputBufferIsEmpty()) {
      const int emptySteps = FReadEmptySource;
      if (!connection->Enabled() && emptySteps >= 1) {
        connection->SetReadCount(connection->ReadCount() + 1);
        if (connection->ReadCount() >= emptySteps) DropConnection(Context);
      }
      return;
    }
    connection->SetReadCount(0);

    if (!connection->Enabled() && connection->ServerSSL() && io.InputBuffer().Size() == 1) {
      // Give the rest of the first record one step to arrive.
      io.CheckForDataOnSource(Options.GetReadTimeOut());
      if (io.InputBuffer().Size() == 1) {
        connection->SetReadStartSSLCount(connection->ReadStartSSLCount() + 1);
        if (connection->ReadStartSSLCount() > FReadStartSSL) {
          connection->HeadersRequest().clear();
          io.InputBuffer().Clear();
          throw TkstWSException(kErrorStartingSSL);
        }
        return;
      }
    }

    if (connection->Enabled()) {
      connection->ReadData(connection->RequireMasked());
      return;
    }
    DispatchFirstRequest(Context, connection);
  } catch (const TkstTCPSilentException&) {
    throw;
  } catch (const TkstWSHandshakeRefused& E) {
    // The client is told why before it is dropped.
    connection->WriteRefusal(E);
    HandleConnectionError(connection.get(), E.what());
  } catch (const std::exception& E) {
    HandleConnectionError(connection.get(), E.what());
  }
}

void TkstWSHTTPServer::CollectFirstRequest(TkstTCPIOHandler& IO) {
  const size_t limit = static_cast<size_t>(std::max(0, MaxReadBufferSize()));
  const auto step = std::chrono::milliseconds(Options.GetReadTimeOut());
  const auto headDeadline = TClock::now() + std::chrono::milliseconds(kFirstRequestHeadWaitMs);
  size_t size = IO.InputBuffer().Size();
  while (size <= limit) {
    // One step: up to ReadTimeOut for more bytes. A wake-up without bytes
    // does not end it early.
    const auto deadline = TClock::now() + step;
    bool grew = false;
    while (!grew && IO.Opened() && !IO.ClosedGracefully()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) break;
      IO.CheckForDataOnSource(static_cast<int>(left));
      grew = IO.InputBuffer().Size() > size;
    }
    if (grew) {
      size = IO.InputBuffer().Size();
      continue;
    }
    if (!IO.Opened() || IO.ClosedGracefully()) break;
    // A request head that a slow client sends in pieces is waited for a
    // while longer, so an upgrade is not judged on its first half; so are
    // the Hixie-76 key bytes that follow the head.
    if (TClock::now() < headDeadline) {
      const std::string buffered = IO.InputBufferAsString();
      if (HTTPHeadIncomplete(buffered) || Hixie76KeyPending(buffered)) continue;
    }
    break;
  }
}

void TkstWSHTTPServer::DispatchFirstRequest(
    TkstTCPContext& Context, const std::shared_ptr<TkstWSConnectionServer>& Connection) {
  TkstTCPIOHandler& io = Context.Connection().IOHandler();
  CollectFirstRequest(io);
  Connection->LoadHeadersRequest();
  TkstRequestLines& lines = Connection->HeadersRequest();

  if (IsWebSocketUpgrade(lines)) {
    CheckWatchDogMonitor(*Connection);
    if (Authentication.Enabled && !Connection->IsInternal() &&
        !AuthenticateUpgrade(Context, *Connection)) {
      lines.clear();
      io.InputBuffer().Clear();
      throw TkstWSHandshakeRefused(kAuthenticationDenied, kRefusedUnauthorized);
    }
    // The head is consumed; what follows it (the Hixie-76 key, frames sent
    // early) stays for the handshake and the reader.
    const size_t end = FindHeaderEnd(io.InputBufferAsString());
    if (end == std::string::npos) {
      // Over the size limit without its end: the request cannot be judged.
      lines.clear();
      io.InputBuffer().Clear();
      throw TkstWSException(kRequestHeadIncomplete);
    }
    if (Hixie76KeyPending(io.InputBufferAsString())) {
      // The key bytes did not come in time: any answer would be wrong.
      lines.clear();
      io.InputBuffer().Clear();
      throw TkstWSException(kErrorHixie76KeyIncomplete);
    }
    io.InputBuffer().Remove(end);
    Connection->ReadData(true);
    return;
  }
  if (IsAuthSessionRequest(lines) && Authentication.Enabled && Authentication.Session.Enabled) {
    HandleAuthSessionRequest(Context, *Connection);
    Connection->CaptureRequest();
    DropConnection(Context);
    return;
  }
  if (IsXHRPost(lines)) {
    Connection->SetTransport(trpHTTP);
    Connection->CaptureRequest();
    HandleXHRPost(Context, *Connection);
    DropConnection(Context);
    return;
  }
  if (IsProtocolPost(lines)) {
    Connection->SetTransport(trpHTTP);
    Connection->CaptureRequest();
    HandleProtocolPost(Context, *Connection);
    DropConnection(Context);
    return;
  }
  if (HandleOAuth2Request(Context, *Connection)) {
    DropConnection(Context);
    return;
  }
  if (HandleBuiltInFile(Context, *Connection, GetRequestGET(lines))) {
    Connection->CaptureRequest();
    DropConnection(Context);
    return;
  }
  if (IsFlashPolicyRequest(lines)) {
    Connection->SetTransport(trpFlash);
    lines.clear();
    io.InputBuffer().Clear();
    if (FallBack.Flash.Enabled && HandleFlashPolicy(Context, *Connection)) return;
    DropConnection(Context);
    return;
  }
  if (IsEventStream(lines)) {
    Connection->SetTransport(trpSSE);
    Connection->CaptureRequest();
    if (FallBack.ServerSentEvents.Enabled && StartEventStream(Context, *Connection)) return;
    DropConnection(Context);
    return;
  }
  if (IsHTTP(lines)) {
    Connection->SetTransport(trpHTTP);
    // The runtime reads the request from the input buffer, answers it and
    // closes the connection.
    FHTTPServer->DoExecuteHTTP(Context);
    DropConnection(Context);
    return;
  }
  bool accept = false;
  if (OnUnknownProtocol) {
    TkstEventGuard guard(Life());
    if (guard) OnUnknownProtocol(Connection.get(), accept);
  }
  if (!accept) {
    DropConnection(Context);
    return;
  }
  // The application takes the connection as it is: its bytes arrive as
  // binary messages unless the handler chose another transport.
  if (Connection->Transport() == trpUndefined) Connection->SetTransport(trpTCP);
  Connection->SetRequireMasked(false);
  Connection->SetEnabled(true);
  DoConnectionUpdate(Connection.get(), 1);
  if (Connection->Disconnected()) return;
  Connection->ReadData(false);
}

void TkstWSHTTPServer::CheckWatchDogMonitor(TkstWSConnectionServer& Connection) {
  if (!WatchDog.Enabled || !WatchDog.Monitor.Enabled) return;
  if (IsWatchDogMonitor(Connection.HeadersRequest(), WatchDogMonitorSecret()))
    Connection.SetIsInternal(true);
}

bool TkstWSHTTPServer::AuthenticateUpgrade(TkstTCPContext& Context,
                                           TkstWSConnectionServer& Connection) {
  (void)Context;
  (void)Connection;
  return true;
}

void TkstWSHTTPServer::HandleAuthSessionRequest(TkstTCPContext& Context,
                                                TkstWSConnectionServer& Connection) {
  (void)Context;
  (void)Connection;
}

void TkstWSHTTPServer::HandleXHRPost(TkstTCPContext& Context, TkstWSConnectionServer& Connection) {
  (void)Context;
  (void)Connection;
}

void TkstWSHTTPServer::HandleProtocolPost(TkstTCPContext& Context,
                                          TkstWSConnectionServer& Connection) {
  (void)Context;
  (void)Connection;
}

bool TkstWSHTTPServer::HandleOAuth2Request(TkstTCPContext& Context,
                                           TkstWSConnectionServer& Connection) {
  (void)Context;
  (void)Connection;
  return false;
}

bool TkstWSHTTPServer::HandleBuiltInFile(TkstTCPContext& Context,
                                         TkstWSConnectionServer& Connection,
                                         const std::string& GetLine) {
  (void)Context;
  (void)Connection;
  (void)GetLine;
  return false;
}

bool TkstWSHTTPServer::HandleFlashPolicy(TkstTCPContext& Context,
                                         TkstWSConnectionServer& Connection) {
  (void)Context;
  (void)Connection;
  return false;
}

bool TkstWSHTTPServer::StartEventStream(TkstTCPContext& Context,
                                        TkstWSConnectionServer& Connection) {
  (void)Context;
  (void)Connection;
  return false;
}

// ---------------------------------------------------------------- TkstWebSocketHTTPServer

TkstWebSocketHTTPServer::~TkstWebSocketHTTPServer() { StopForDestruction(); }

}  // namespace kst
