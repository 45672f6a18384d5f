#include "transport/kstTCP_Server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "transport/kstTCP_Exceptions.h"

namespace kst {

namespace {
// Pause of a listener after an accept failure it cannot do anything about
// (out of descriptors or memory), so it does not spin.
constexpr int kAcceptBackOffMs = 100;
// Longest wait of a listener for a free worker before it tries again.
constexpr int kWorkerWaitMs = 1000;
// Descriptors the process's table is made ready for when a server starts
// (fewer under a lower descriptor limit).
constexpr size_t kDescriptorTableReserve = 65536;
constexpr char kTCPUnknownException[] = "Unknown exception";

thread_local const TkstTCPServer* tlsWorkerOf = nullptr;

bool IsTransientAcceptError(int Error) {
  switch (Error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      // Already-failed clients (the kernel reports their errors on accept).
      return true;
    default:
      return false;
  }
}
}  // namespace

struct TkstTCPServer::TListener {
  TkstTCPSocketHandle* Binding = nullptr;
  // Clients are being refused for MaxConnections; said once until one is
  // taken again.
  std::atomic<bool> Refusing{false};
  // An accept failure for want of a resource was reported; said once until
  // accepting works again.
  std::atomic<bool> Failing{false};
  int StopFd = -1;       // fired by Stop; one per listener, since a wait drains it
  TkstTCPThread Thread;  // none with event loops: they accept themselves
  ~TListener() {
    Thread.Join();
    if (StopFd >= 0) ::close(StopFd);
  }
};

TkstTCPServer::TkstTCPServer() : FScheduler(std::make_shared<TkstTCPSchedulerOfThread>()) {
  FContexts.SetDuplicates(TDuplicates::dupAccept);  // each context is added once; skip the search
}

TkstTCPServer::~TkstTCPServer() {
  SetActive(false);
  FStopper.Join();
}

void TkstTCPServer::SetScheduler(std::shared_ptr<TkstTCPScheduler> Value) {
  if (FActive) throw TkstTCPException(kTCPServerActive);
  FScheduler = Value ? std::move(Value) : std::make_shared<TkstTCPSchedulerOfThread>();
}

void TkstTCPServer::SetEventLoops(int Value) {
  if (FActive) throw TkstTCPException(kTCPServerActive);
  FEventLoopCount = std::max(Value, 0);
}

void TkstTCPServer::SetIOHandler(std::shared_ptr<TkstTCPServerIOHandler> Value) {
  if (FActive) throw TkstTCPException(kTCPServerActive);
  FIOHandler = std::move(Value);
}

void TkstTCPServer::SetIntercept(std::shared_ptr<TkstTCPServerIntercept> Value) {
  if (FActive) throw TkstTCPException(kTCPServerActive);
  FIntercept = std::move(Value);
}

bool TkstTCPServer::IsWorkerThread() const { return tlsWorkerOf == this; }

void TkstTCPServer::SetActive(bool Value) {
  std::unique_lock guard(FActiveLock, std::defer_lock);
  if (IsWorkerThread()) {
    // A worker never waits for a stop: the stop waits for this very thread.
    // A start in progress elsewhere is short and is waited for.
    while (!guard.try_lock()) {
      if (FStopInProgress) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (FStopInProgress) {
      if (Value) throw TkstTCPException(kTCPRestartFromWorker);
      return;  // the stop under way ends this worker too
    }
  } else {
    guard.lock();
  }
  if (Value == FActive) return;
  if (Value) {
    FStopper.Join();
    Start();
    return;
  }
  FStopInProgress = true;
  FActive = false;
  StopListening();
  DisconnectAll();
  if (IsWorkerThread()) {
    // This worker is inside a handler: it can only end after returning, so
    // the wait for it (and OnShutdown) goes to a helper thread.
    FStopper.Join();
    FStopper.Start([this] { FinishStop(); });
    return;
  }
  FinishStop();
}

void TkstTCPServer::OpenBindings() {
  const bool v6Auto = FAutoBindings && FBindings.Count() == 2;
  for (size_t i = 0; i < FBindings.Count(); ++i) {
    TkstTCPSocketHandle& binding = FBindings[i];
    // With DefaultPort 0 both automatic bindings share the port the first got.
    if (v6Auto && i == 1 && binding.Port() == 0) binding.SetPort(FBindings[0].Port());
    try {
      binding.AllocateSocket();
      binding.SetReuseAddress();
      binding.Bind();
      binding.SetNagle(FUseNagle);
    } catch (const TkstTCPException& E) {
      binding.CloseSocket();
      // A system without usable IPv6 keeps its IPv4 binding alone.
      const bool noIPv6 = E.ErrorCode() == EAFNOSUPPORT || E.ErrorCode() == EADDRNOTAVAIL;
      if (v6Auto && i == 1 && noIPv6) {
        FBindings.Delete(1);
        break;
      }
      throw;
    }
  }
}

void TkstTCPServer::Start() {
  FStopping = false;
  FStartupDone = false;
  FAutoBindings = FBindings.Empty();
  if (FAutoBindings) {
    FBindings.Add("", FBindings.DefaultPort(), ipV4);
    if (TkstTCPSocketHandle::IPv6Available()) FBindings.Add("", FBindings.DefaultPort(), ipV6);
  }
  FActive = true;
  try {
    if (FIOHandler) FIOHandler->Init();
    if (FIntercept) FIntercept->Init();
    FScheduler->Init();
    ReserveDescriptorTable(kDescriptorTableReserve);
    StartLoops();
    OpenBindings();
    for (size_t i = 0; i < FBindings.Count(); ++i) FBindings[i].Listen(FListenQueue);
    for (size_t i = 0; i < FBindings.Count(); ++i) {
      auto listener = std::make_unique<TListener>();
      listener->Binding = &FBindings[i];
      TListener& ref = *listener;
      FListeners.push_back(std::move(listener));
      if (!FLoops.empty()) {
        // Every loop accepts from every binding.
        for (auto& loop : FLoops) loop->AddListener(ref.Binding->Handle(), i);
        continue;
      }
      ref.StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (ref.StopFd < 0) RaiseTCPSocketError(errno);
      ref.Thread.Start([this, &ref] { ListenerMain(ref); });
    }
    StartupStep();
    FStartupDone = true;
  } catch (...) {
    FStopInProgress = true;
    FActive = false;
    StopListening();
    DisconnectAll();
    FinishStop();
    throw;
  }
}

void TkstTCPServer::StopListening() {
  FStopping = true;
  FScheduler->CancelWaits();
  // No loop accepts any more once this returns, so the sockets can close.
  for (auto& loop : FLoops) loop->StopListening();
  for (auto& listener : FListeners)
    if (listener->StopFd >= 0) eventfd_write(listener->StopFd, 1);
  FListeners.clear();  // joins each listener thread
  for (size_t i = 0; i < FBindings.Count(); ++i) FBindings[i].CloseSocket();
  if (FAutoBindings) {
    FBindings.Clear();  // a later start uses the DefaultPort of that time
    FAutoBindings = false;
  }
}

void TkstTCPServer::DisconnectAll() {
  // A stop does not wait for clients to take what is unsent.
  TkstThreadListGuard<std::shared_ptr<TkstTCPContext>> guard(FContexts);
  for (auto& context : guard.Items()) context->Connection().Abort();
}

void TkstTCPServer::FinishStop() {
  {
    std::unique_lock lock(FWorkersLock);
    FWorkersCv.wait(lock, [this] { return FLiveWorkers == 0; });
  }
  StopLoops();
  FScheduler->Shutdown();
  try {
    if (FIOHandler) FIOHandler->Shutdown();
  } catch (...) {
    // Nothing is left to report a shutdown failure to.
  }
  if (FStartupDone) {
    FStartupDone = false;
    try {
      ShutdownStep();
    } catch (...) {
      // A failing shutdown handler must not leave the server half stopped.
    }
  }
  FStopInProgress = false;
}

bool TkstTCPServer::AcquireYarn(TListener& Listener, TkstTCPYarn*& Yarn) {
  while (!Yarn) {
    if (FStopping) return false;
    try {
      Yarn = FScheduler->AcquireYarn();
    } catch (const TkstTCPSchedulerMaxThreadsExceeded& E) {
      // Clients wait in the listen backlog until a worker ends.
      ListenExceptionStep(*Listener.Binding, E);
      FScheduler->WaitForFreeYarn(kWorkerWaitMs);
    } catch (const std::exception& E) {
      ListenExceptionStep(*Listener.Binding, E);
      if (WaitForStop(Listener, kAcceptBackOffMs)) return false;
    }
  }
  return true;
}

bool TkstTCPServer::WaitForStop(TListener& Listener, int TimeoutMs) {
  pollfd fd{Listener.StopFd, POLLIN, 0};
  while (::poll(&fd, 1, TimeoutMs) < 0 && errno == EINTR) {
  }
  return FStopping;
}

void TkstTCPServer::ListenerMain(TListener& Listener) {
  TkstTCPYarn* yarn = nullptr;
  int wakeFd = -1;  // the next connection's wake descriptor, made before its accept
  auto resourceFailure = [&](int Error) {
    ReportAcceptFailure(Listener, Error);
    // The client stays queued; pause instead of spinning on a socket that stays readable.
    return !WaitForStop(Listener, kAcceptBackOffMs);
  };
  while (!FStopping) {
    const TkstTCPWaitResult wait =
        Listener.Binding->WaitReadable(kTCPInfiniteTimeout, Listener.StopFd);
    if (wait == TkstTCPWaitResult::wrWoken || wait == TkstTCPWaitResult::wrClosed) break;
    if (wait != TkstTCPWaitResult::wrReady || FStopping) continue;
    // What the connection needs comes first, so that when it is lacking
    // (a worker, a descriptor) the client waits in the backlog instead of
    // being accepted and dropped.
    if (!AcquireYarn(Listener, yarn)) break;
    if (wakeFd < 0) wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
      if (!resourceFailure(errno)) break;
      continue;
    }
    int error = 0;
    sockaddr_storage peer{};
    const int fd = Listener.Binding->Accept(error, &peer);
    if (fd < 0) {
      if (IsTransientAcceptError(error)) continue;
      if (!resourceFailure(error)) break;
      continue;
    }
    Listener.Failing = false;
    std::shared_ptr<TkstTCPContext> context = MakeContext(Listener, fd, peer, wakeFd);
    if (!context || !Admit(Listener, context)) continue;
    FScheduler->StartYarn(yarn, [this, context] { RunContext(context); });
    yarn = nullptr;
  }
  if (yarn) FScheduler->ReleaseYarn(yarn);
  if (wakeFd >= 0) ::close(wakeFd);
}

void TkstTCPServer::ReportAcceptFailure(TListener& Listener, int Error) {
  if (Listener.Failing.exchange(true)) return;
  const TkstTCPSocketError failure(TCPSocketErrorMessage(Error), Error);
  ListenExceptionStep(*Listener.Binding, failure);
}

TkstTCPLoopAccept TkstTCPServer::AcceptOnLoop(TListener& Listener,
                                              std::shared_ptr<TkstTCPContext>& Context) {
  if (FStopping) return TkstTCPLoopAccept::laNone;
  int error = 0;
  sockaddr_storage peer{};
  const int fd = Listener.Binding->Accept(error, &peer);
  if (fd < 0) {
    if (IsTransientAcceptError(error)) return TkstTCPLoopAccept::laNone;
    // The client stays queued until a descriptor is free again.
    ReportAcceptFailure(Listener, error);
    return TkstTCPLoopAccept::laPause;
  }
  if (Listener.Failing.load(std::memory_order_relaxed)) Listener.Failing = false;
  int noWake = kTCPNoWakeFd;
  std::shared_ptr<TkstTCPContext> context = MakeContext(Listener, fd, peer, noWake);
  if (!context || !Admit(Listener, context)) return TkstTCPLoopAccept::laNone;
  Context = std::move(context);
  return TkstTCPLoopAccept::laTaken;
}

bool TkstTCPServer::StartsOnLoop(TkstTCPContext& Context) {
  return !(FIOHandler && FIOHandler->IsTLS() && QuerySSLPort(Context.Binding().Port()));
}

std::shared_ptr<TkstTCPContext> TkstTCPServer::MakeContext(TListener& Listener, int Fd,
                                                           const sockaddr_storage& Peer,
                                                           int& WakeFd) {
  try {
    // Nagle's setting comes with the socket: an accepted socket inherits
    // TCP_NODELAY from its listener (OpenBindings set it there).
    auto socket = std::make_unique<TkstTCPSocketHandle>(Fd, Peer, *Listener.Binding);
    TkstTCPRuntimeConnection::TWrapLayer wrap;
    if (auto handler = FIOHandler) {
      TkstTCPSocketHandle* raw = socket.get();
      wrap = [handler, raw](std::unique_ptr<TkstTCPByteLayer> Plain) {
        return handler->Accept(std::move(Plain), *raw);
      };
    }
    auto connection = std::make_unique<TkstTCPRuntimeConnection>(std::move(socket), wrap, WakeFd);
    if (WakeFd != kTCPNoWakeFd) WakeFd = -1;  // the connection's now
    return std::make_shared<TkstTCPContext>(std::move(connection));
  } catch (const std::exception& E) {
    ListenExceptionStep(*Listener.Binding, E);
    return nullptr;
  }
}

bool TkstTCPServer::Admit(TListener& Listener, const std::shared_ptr<TkstTCPContext>& Context) {
  bool refused;
  const int limit = FMaxConnections;
  {
    TkstThreadListGuard<std::shared_ptr<TkstTCPContext>> guard(FContexts);
    refused = limit > 0 && guard.Items().size() >= static_cast<size_t>(limit);
    if (!refused) {
      guard.Items().push_back(Context);
      std::lock_guard workers(FWorkersLock);
      ++FLiveWorkers;
    }
  }
  if (!refused) {
    if (Listener.Refusing.load(std::memory_order_relaxed)) Listener.Refusing = false;
    return true;
  }
  // Over the limit: closed at once, before any event of its own (a reserved
  // worker waits for the next client). Said once until a client is taken
  // again, so a flood does not flood the report too.
  Context->Connection().Abort();
  if (!Listener.Refusing.exchange(true))
    ListenExceptionStep(*Listener.Binding,
                        TkstTCPMaxConnectionsExceeded(TCPFormat(kTCPMaxConnections, limit)));
  return false;
}

void TkstTCPServer::RunContext(const std::shared_ptr<TkstTCPContext>& Context, bool Connected) {
  tlsWorkerOf = this;
  TkstTCPRuntimeConnection& connection = Context->Connection();
  TkstTCPIOHandler& io = connection.IOHandler();
  // From here on no write to this connection waits for its peer.
  io.SetOwnerThread();
  bool reported = false;  // a failure that says more than "closed" was reported
  try {
    if (!Connected) Connect(*Context);
    while (connection.Connected() && ExecuteStep(*Context)) {
      if (!FLoops.empty() && HandOff(Context)) {
        // The loop runs the rest; this worker is free for the next client.
        tlsWorkerOf = nullptr;
        return;
      }
    }
  } catch (const std::exception& E) {
    reported = ReportEnd(*Context, E);
  } catch (...) {
    reported = ReportEnd(*Context, TkstTCPException(kTCPUnknownException));
  }
  EndContext(*Context, reported);
  ReleaseContext(Context);
  tlsWorkerOf = nullptr;
}

bool TkstTCPServer::ReportEnd(TkstTCPContext& Context, const std::exception& E) {
  try {
    ExceptionStep(Context, E);
  } catch (...) {
    // The report itself failed; the connection ends all the same.
  }
  // A silent end (the peer closed) says nothing more than "closed".
  return dynamic_cast<const TkstTCPSilentException*>(&E) == nullptr;
}

void TkstTCPServer::EndContext(TkstTCPContext& Context, bool Reported) {
  TkstTCPRuntimeConnection& connection = Context.Connection();
  // A connection another thread dropped (a slow consumer) is reported here,
  // once, on the thread that runs it.
  if (const std::string failure = connection.IOHandler().Failure(); !failure.empty() && !Reported) {
    try {
      ExceptionStep(Context, TkstTCPException(failure));
    } catch (...) {
      // The report itself failed; the connection ends all the same.
    }
  }
  try {
    DisconnectStep(Context);
  } catch (...) {
    // The connection is ending; nothing is left to report to.
  }
  // What was written still goes out (bounded by the send time-out; a loop
  // sends it without waiting); while it does, the context stays listed, so
  // a stop can cut it short.
  connection.Disconnect(false);
}

void TkstTCPServer::ReleaseContext(const std::shared_ptr<TkstTCPContext>& Context) {
  FContexts.Remove(Context);
  // Descriptors and buffers go now, whoever still holds the context.
  Context->Connection().IOHandler().Release();
  Context->SetData(nullptr);
  std::lock_guard workers(FWorkersLock);
  if (--FLiveWorkers == 0) FWorkersCv.notify_all();
}

bool TkstTCPServer::HandOff(const std::shared_ptr<TkstTCPContext>& Context) {
  if (!HandOffStep(*Context)) return false;
  // A throttled connection sleeps in its reads and writes: it keeps its worker.
  if (Context->Connection().IOHandler().FindIntercept<TkstTCPInterceptThrottler>()) return false;
  return LeastBusyLoop().Adopt(Context);
}

TkstTCPEventLoop& TkstTCPServer::LeastBusyLoop(TkstTCPEventLoop* Preferred) {
  TkstTCPEventLoop* least = Preferred ? Preferred : FLoops.front().get();
  for (auto& loop : FLoops)
    if (loop->Count() < least->Count()) least = loop.get();
  // The preferred loop keeps it unless the loops have drifted more than one
  // apart: moving costs a wake-up of the other loop.
  if (Preferred && Preferred->Count() <= least->Count() + 1) return *Preferred;
  return *least;
}

bool TkstTCPServer::HandOffStep(TkstTCPContext& Context) {
  return OnQueryHandOff && OnQueryHandOff(Context);
}

void TkstTCPServer::StartLoops() {
  for (int i = 0; i < FEventLoopCount; ++i) {
    FLoops.push_back(std::make_unique<TkstTCPEventLoop>(FLoopOwner));
    FLoops.back()->Start();
  }
}

void TkstTCPServer::StopLoops() {
  for (auto& loop : FLoops) loop->Stop();
  FLoops.clear();
}

void TkstTCPServer::TLoopOwner::LoopStarted() { tlsWorkerOf = &FServer; }

TkstTCPEventLoop& TkstTCPServer::TLoopOwner::LoopFor(TkstTCPEventLoop& Accepting) {
  return FServer.LeastBusyLoop(&Accepting);
}

TkstTCPLoopAccept TkstTCPServer::TLoopOwner::LoopAccept(size_t Tag,
                                                        std::shared_ptr<TkstTCPContext>& Context) {
  return FServer.AcceptOnLoop(*FServer.FListeners[Tag], Context);
}

TkstTCPLoopStep TkstTCPServer::TLoopOwner::LoopConnect(TkstTCPContext& Context) {
  if (!FServer.StartsOnLoop(Context)) return TkstTCPLoopStep::lsToWorker;
  try {
    FServer.Connect(Context);
  } catch (const std::exception& E) {
    FServer.EndContext(Context, FServer.ReportEnd(Context, E));
    return TkstTCPLoopStep::lsEnded;
  } catch (...) {
    FServer.EndContext(Context, FServer.ReportEnd(Context, TkstTCPException(kTCPUnknownException)));
    return TkstTCPLoopStep::lsEnded;
  }
  // A throttled connection sleeps in its reads and writes: its first step
  // asks for a worker.
  if (Context.Connection().IOHandler().FindIntercept<TkstTCPInterceptThrottler>())
    Context.RequestWorker();
  return TkstTCPLoopStep::lsMore;
}

TkstTCPLoopStep TkstTCPServer::TLoopOwner::LoopStep(TkstTCPContext& Context) {
  bool reported = false;
  try {
    if (Context.TakeWorkerRequest()) return TkstTCPLoopStep::lsToWorker;
    if (Context.Connection().Connected() && FServer.ExecuteStep(Context)) {
      if (Context.TakeWorkerRequest()) return TkstTCPLoopStep::lsToWorker;
      return TkstTCPLoopStep::lsMore;
    }
  } catch (const std::exception& E) {
    reported = FServer.ReportEnd(Context, E);
  } catch (...) {
    reported = FServer.ReportEnd(Context, TkstTCPException(kTCPUnknownException));
  }
  FServer.EndContext(Context, reported);
  return TkstTCPLoopStep::lsEnded;
}

bool TkstTCPServer::TLoopOwner::LoopSettled(TkstTCPContext& Context) {
  return FServer.HandOffStep(Context);
}

void TkstTCPServer::TLoopOwner::LoopToWorker(const std::shared_ptr<TkstTCPContext>& Context,
                                             bool Connected) {
  TkstTCPYarn* yarn = nullptr;
  try {
    yarn = FServer.FScheduler->AcquireYarn();
  } catch (const std::exception& E) {
    // No thread for it: it ends here, with the reason.
    Context->Connection().Abort();
    if (Connected) FServer.EndContext(*Context, FServer.ReportEnd(*Context, E));
    FServer.ReleaseContext(Context);
    return;
  }
  FServer.FScheduler->StartYarn(
      yarn, [this, Context, Connected] { FServer.RunContext(Context, Connected); });
}

void TkstTCPServer::TLoopOwner::LoopRelease(const std::shared_ptr<TkstTCPContext>& Context) {
  FServer.ReleaseContext(Context);
}

void TkstTCPServer::Connect(TkstTCPContext& Context) {
  TkstTCPRuntimeConnection& connection = Context.Connection();
  if (auto intercept = FIntercept)
    connection.IOHandler().AddIntercept(intercept->Accept(connection));
  ConnectStep(Context);
}

void TkstTCPServer::ConnectStep(TkstTCPContext& Context) {
  if (FIOHandler && FIOHandler->IsTLS())
    Context.Connection().IOHandler().Layer().SetPassThrough(
        !QuerySSLPort(Context.Binding().Port()));
  if (OnConnect) OnConnect(Context);
}

bool TkstTCPServer::ExecuteStep(TkstTCPContext& Context) {
  if (OnExecute) {
    OnExecute(Context);
  } else {
    TkstTCPIOHandler& handler = Context.Connection().IOHandler();
    handler.CheckForDataOnSource(kTCPInfiniteTimeout);
    handler.InputBuffer().Clear();
  }
  return Context.Connection().Connected();
}

void TkstTCPServer::ExceptionStep(TkstTCPContext& Context, const std::exception& E) {
  if (OnException) OnException(Context, E);
}

void TkstTCPServer::DisconnectStep(TkstTCPContext& Context) {
  if (OnDisconnect) OnDisconnect(Context);
}

void TkstTCPServer::StartupStep() {
  if (OnStartup) OnStartup(*this);
}

void TkstTCPServer::ShutdownStep() {
  if (OnShutdown) OnShutdown(*this);
}

bool TkstTCPServer::QuerySSLPort(uint16_t Port) {
  if (!OnQuerySSLPort) return true;
  bool useSSL = false;
  OnQuerySSLPort(Port, useSSL);
  return useSSL;
}

void TkstTCPServer::ListenExceptionStep(TkstTCPSocketHandle& Binding, const std::exception& E) {
  if (!OnListenException) return;
  try {
    OnListenException(Binding, E);
  } catch (...) {
    // The listener keeps listening whatever its report handler does.
  }
}

}  // namespace kst
