#pragma once
// The TCP server runtime: listening bindings, one listener thread per
// binding, one worker per live connection, and the list of live contexts.
//
// Threads
// - The thread that calls SetActive starts and stops the server; OnStartup
//   and OnShutdown run on it.
// - Each binding has a listener thread: it reserves a worker, accepts one
//   socket, builds its context, appends it to Contexts and starts the worker.
//   With event loops there is no listener thread: the loops accept (see
//   EventLoops).
// - Each connection's worker runs, in order: ConnectStep (OnConnect) once,
//   ExecuteStep (OnExecute) while it returns true and the connection is
//   connected, ExceptionStep (OnException) when one of them raised, and
//   DisconnectStep (OnDisconnect) once. All of one connection's events run on
//   that one thread.
//
// Who owns a context and its connection
// - A context is made by the listener and held by std::shared_ptr. The worker
//   holds one reference for the whole connection: it owns the context until
//   OnDisconnect has returned and the context has left Contexts. It then
//   closes the socket, drops the context's Data (so a library object that
//   points back at its context does not keep both alive) and lets its
//   reference go.
// - Contexts holds a second reference while the connection lives. Other
//   threads borrow a context under the Contexts lock (LockList/UnlockList),
//   or copy its shared_ptr there to keep using it afterwards; a kept context
//   stays valid memory, but its socket is closed once its worker has ended,
//   so writes to it fail with TkstTCPClosedSocket.
// - The connection (socket, IO handler, intercepts) is owned by its context
//   and freed with it. Data is never freed by the runtime; it only drops its
//   reference.
//
// Stopping (SetActive(false)): the listeners are stopped and their sockets
// closed, every context is disconnected (which wakes its worker), then the
// caller waits until every worker has run OnDisconnect and left Contexts, the
// scheduler's threads are ended and joined, and OnShutdown runs. Called from
// one of this server's own workers (a handler stopping its own server), the
// first two steps run at once and the rest on a helper thread, since the
// calling worker must return from its handler before it can end: Active()
// is false at once, OnShutdown follows later, and a later SetActive(true) or
// the destructor waits for that helper. A worker that asks for a stop while
// another thread is stopping the server returns at once (the stop under way
// ends it too); starting the server from a worker while a stop is still
// under way raises TkstTCPException.
// The server must not be destroyed from one of its own workers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/kstWebSocket_Classes_SyncObjs.h"
#include "transport/kstTCP_EventLoop.h"
#include "transport/kstTCP_IOHandler.h"
#include "transport/kstTCP_Scheduler.h"
#include "transport/kstTCP_Socket.h"

namespace kst {

inline constexpr char kTCPServerActive[] = "Cannot change this setting while the server is active.";

// One accepted connection, as the server's events see it.
class TkstTCPContext : public std::enable_shared_from_this<TkstTCPContext> {
 public:
  explicit TkstTCPContext(std::unique_ptr<TkstTCPRuntimeConnection> Connection)
      : FConnection(std::move(Connection)) {}
  TkstTCPContext(const TkstTCPContext&) = delete;
  TkstTCPContext& operator=(const TkstTCPContext&) = delete;

  TkstTCPRuntimeConnection& Connection() { return *FConnection; }
  // Local and peer addresses of the accepted socket.
  TkstTCPSocketHandle& Binding() { return FConnection->Socket(); }
  // The library's object for this connection. Any thread.
  std::shared_ptr<void> Data() const {
    std::lock_guard guard(FDataLock);
    return FData;
  }
  void SetData(std::shared_ptr<void> Value) {
    std::shared_ptr<void> old;
    {
      std::lock_guard guard(FDataLock);
      old.swap(FData);
      FData = std::move(Value);
    }
    // old is released outside the lock: its destructor may be long.
  }
  template <class T>
  std::shared_ptr<T> DataAs() const {
    return std::static_pointer_cast<T>(Data());
  }
  // Wakes the worker waiting in CheckForDataOnSource (work was queued for it).
  void Wake() { FConnection->IOHandler().Wake(); }
  // On an event loop: the step under way asks for a thread of its own for
  // the connection (what comes next may block); the loop hands it to a
  // worker once the step has returned, and the worker runs the step again.
  void RequestWorker() { FWorkerRequested = true; }
  bool TakeWorkerRequest() { return FWorkerRequested.exchange(false); }

 private:
  std::unique_ptr<TkstTCPRuntimeConnection> FConnection;
  mutable std::mutex FDataLock;
  std::shared_ptr<void> FData;
  std::atomic<bool> FWorkerRequested{false};
};

// Makes the byte layer of each accepted socket. The plain handler hands the
// socket back as it is; a TLS handler wraps it in a layer that starts in
// pass-through, and ConnectStep switches TLS on for the ports QuerySSLPort
// names (the handshake then runs on the worker).
class TkstTCPServerIOHandler {
 public:
  virtual ~TkstTCPServerIOHandler() = default;
  // At activation, before any socket is bound (a TLS handler loads its
  // certificate and key here); raising aborts the start.
  virtual void Init() {}
  // After the last worker has ended.
  virtual void Shutdown() {}
  // On the listener thread, for each accepted socket.
  virtual std::unique_ptr<TkstTCPByteLayer> Accept(std::unique_ptr<TkstTCPByteLayer> Plain,
                                                   TkstTCPSocketHandle& Socket) {
    (void)Socket;
    return Plain;
  }
  virtual bool IsTLS() const { return false; }
};

// Makes the per-connection intercept of every accepted connection (the
// traffic log). Accept runs on the connection's worker before OnConnect.
class TkstTCPServerIntercept {
 public:
  virtual ~TkstTCPServerIntercept() = default;
  virtual void Init() {}
  virtual std::shared_ptr<TkstTCPIntercept> Accept(TkstTCPRuntimeConnection& Connection) = 0;
};

using TkstTCPContextList = TkstThreadList<std::shared_ptr<TkstTCPContext>>;

class TkstTCPServer {
 public:
  using TContextEvent = std::function<void(TkstTCPContext&)>;
  using TExceptionEvent = std::function<void(TkstTCPContext&, const std::exception&)>;
  using TServerEvent = std::function<void(TkstTCPServer&)>;
  using TListenExceptionEvent = std::function<void(TkstTCPSocketHandle&, const std::exception&)>;
  using TQuerySSLPortEvent = std::function<void(uint16_t Port, bool& UseSSL)>;
  using TQueryEvent = std::function<bool(TkstTCPContext&)>;

  static constexpr int kDefaultListenQueue = 15;

  TkstTCPServer();
  // Stops the server. A subclass whose steps are overridden stops it in its
  // own destructor, while those overrides still exist.
  virtual ~TkstTCPServer();
  TkstTCPServer(const TkstTCPServer&) = delete;
  TkstTCPServer& operator=(const TkstTCPServer&) = delete;

  // Settings: change them while the server is inactive.
  TkstTCPBindings& Bindings() { return FBindings; }
  uint16_t DefaultPort() const { return FBindings.DefaultPort(); }
  void SetDefaultPort(uint16_t Value) { FBindings.SetDefaultPort(Value); }
  // Live connections allowed, 0 = no limit; more are closed at once, unseen.
  int MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int Value) { FMaxConnections = Value; }
  int ListenQueue() const { return FListenQueue; }
  void SetListenQueue(int Value) { FListenQueue = Value; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool Value) { FUseNagle = Value; }
  // One thread per connection (TkstTCPSchedulerOfThread) by default.
  TkstTCPScheduler& Scheduler() { return *FScheduler; }
  // Event loops (kstTCP_EventLoop.h). With loops, the loops accept, and an
  // accepted connection starts on the loop that took it (a TLS port's on a worker, for its
  // handshake); a step that may block asks for a worker (TkstTCPContext::RequestWorker), and a
  // worker gives the connection back to a loop once HandOffStep allows it.
  // 0 (the default): none, every connection has a worker of its own.
  int EventLoops() const { return FEventLoopCount; }
  void SetEventLoops(int Value);
  void SetScheduler(std::shared_ptr<TkstTCPScheduler> Value);
  // None = plain sockets.
  std::shared_ptr<TkstTCPServerIOHandler> IOHandler() const { return FIOHandler; }
  void SetIOHandler(std::shared_ptr<TkstTCPServerIOHandler> Value);
  std::shared_ptr<TkstTCPServerIntercept> Intercept() const { return FIntercept; }
  void SetIntercept(std::shared_ptr<TkstTCPServerIntercept> Value);

  // Starts: binds every binding (with none, all IPv4 and, where the system
  // has it, all IPv6 addresses on DefaultPort), starts the listeners, then
  // StartupStep. Any failure closes what was opened and raises to the caller.
  void SetActive(bool Value);
  bool Active() const { return FActive; }

  // Live connections in accept order. Holding its lock blocks accepting and
  // the end of connections.
  TkstTCPContextList& Contexts() { return FContexts; }
  TkstTCPContextList::TList& LockList() { return FContexts.LockList(); }
  void UnlockList() { FContexts.UnlockList(); }

  // Whether the calling thread is one of this server's connection workers.
  bool IsWorkerThread() const;

  // Events. Set them while the server is inactive; they run on the threads
  // named in the header comment. OnException receives every exception that
  // ended a connection, the silent ones (peer closed) included.
  TContextEvent OnConnect;
  TContextEvent OnExecute;
  TContextEvent OnDisconnect;
  TExceptionEvent OnException;
  TServerEvent OnStartup;
  TServerEvent OnShutdown;
  // A listener could not accept (worker limit, out of descriptors...); runs
  // on the listener thread (or the loop that accepts), which then waits and
  // tries again.
  TListenExceptionEvent OnListenException;
  // Which ports negotiate TLS; unset, every port does.
  TQuerySSLPortEvent OnQuerySSLPort;
  // With event loops: asked on the worker after each step; true moves the
  // connection to a loop, where its later steps (and OnException,
  // OnDisconnect) run. Unset, connections stay on their workers.
  TQueryEvent OnQueryHandOff;

 protected:
  // TLS on or off for the connection's port, then OnConnect.
  virtual void ConnectStep(TkstTCPContext& Context);
  // OnExecute, then whether the connection is still connected. Without an
  // OnExecute the input is read and dropped, waiting in the kernel between
  // reads, until the peer closes.
  virtual bool ExecuteStep(TkstTCPContext& Context);
  virtual void ExceptionStep(TkstTCPContext& Context, const std::exception& E);
  virtual void DisconnectStep(TkstTCPContext& Context);
  virtual void StartupStep();
  virtual void ShutdownStep();
  virtual bool QuerySSLPort(uint16_t Port);
  virtual bool HandOffStep(TkstTCPContext& Context);
  virtual void ListenExceptionStep(TkstTCPSocketHandle& Binding, const std::exception& E);

 private:
  struct TListener;

  void Start();
  void OpenBindings();
  void StopListening();
  void DisconnectAll();
  void FinishStop();
  void ListenerMain(TListener& Listener);
  bool AcquireYarn(TListener& Listener, TkstTCPYarn*& Yarn);
  bool WaitForStop(TListener& Listener, int TimeoutMs);
  // Reports an accept that failed for want of a resource, once until one
  // succeeds again.
  void ReportAcceptFailure(TListener& Listener, int Error);
  // One client of Listener, taken on a loop.
  TkstTCPLoopAccept AcceptOnLoop(TListener& Listener, std::shared_ptr<TkstTCPContext>& Context);
  // The context of an accepted socket; null (reported) when it cannot be
  // made. WakeFd becomes the connection's (kTCPNoWakeFd: none).
  std::shared_ptr<TkstTCPContext> MakeContext(TListener& Listener, int Fd,
                                              const sockaddr_storage& Peer, int& WakeFd);
  // Lists the context as live, or refuses it (closed, reported) when
  // MaxConnections are live.
  bool Admit(TListener& Listener, const std::shared_ptr<TkstTCPContext>& Context);
  // Connected: the connection comes from a loop, where it already ran
  // ConnectStep.
  void RunContext(const std::shared_ptr<TkstTCPContext>& Context, bool Connected = false);
  // On a loop: whether the connection's first steps can run there (not a
  // TLS port, whose handshake blocks).
  bool StartsOnLoop(TkstTCPContext& Context);
  bool HandOff(const std::shared_ptr<TkstTCPContext>& Context);
  // The loop with the fewest connections; with Preferred, that one unless
  // another has more than one fewer.
  TkstTCPEventLoop& LeastBusyLoop(TkstTCPEventLoop* Preferred = nullptr);
  // The intercept (traffic log) joins, then ConnectStep.
  void Connect(TkstTCPContext& Context);
  // The end of a connection, on whichever thread runs it: the failure
  // another thread recorded is reported (unless Reported), OnDisconnect
  // runs, and the connection is closed (gracefully: what was written still
  // goes out).
  void EndContext(TkstTCPContext& Context, bool Reported);
  // Hands E to ExceptionStep; whether it said more than "closed".
  bool ReportEnd(TkstTCPContext& Context, const std::exception& E);
  // The connection leaves the list and gives its descriptors and buffers
  // back; one owner fewer to wait for.
  void ReleaseContext(const std::shared_ptr<TkstTCPContext>& Context);
  void StartLoops();
  void StopLoops();

  struct TLoopOwner : TkstTCPEventLoop::TOwner {
    explicit TLoopOwner(TkstTCPServer& Server) : FServer(Server) {}
    void LoopStarted() override;
    TkstTCPLoopAccept LoopAccept(size_t Tag, std::shared_ptr<TkstTCPContext>& Context) override;
    TkstTCPEventLoop& LoopFor(TkstTCPEventLoop& Accepting) override;
    TkstTCPLoopStep LoopConnect(TkstTCPContext& Context) override;
    TkstTCPLoopStep LoopStep(TkstTCPContext& Context) override;
    bool LoopSettled(TkstTCPContext& Context) override;
    void LoopToWorker(const std::shared_ptr<TkstTCPContext>& Context, bool Connected) override;
    void LoopRelease(const std::shared_ptr<TkstTCPContext>& Context) override;
    TkstTCPServer& FServer;
  };

  TkstTCPBindings FBindings;
  bool FAutoBindings = false;  // the bindings were added by Start; removed again at stop
  std::atomic<int> FMaxConnections{0};
  std::atomic<int> FListenQueue{kDefaultListenQueue};
  std::atomic<bool> FUseNagle{true};
  std::shared_ptr<TkstTCPScheduler> FScheduler;
  std::shared_ptr<TkstTCPServerIOHandler> FIOHandler;
  std::shared_ptr<TkstTCPServerIntercept> FIntercept;
  TkstTCPContextList FContexts;
  std::atomic<int> FEventLoopCount{0};
  TLoopOwner FLoopOwner{*this};
  // Made at the start, ended at the end of a stop (after the last connection).
  std::vector<std::unique_ptr<TkstTCPEventLoop>> FLoops;

  std::mutex FActiveLock;  // one start or stop at a time
  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};        // listeners are to end
  std::atomic<bool> FStopInProgress{false};  // from the start of a stop to the end of FinishStop
  bool FStartupDone = false;                 // OnStartup ran, so OnShutdown is owed
  std::vector<std::unique_ptr<TListener>> FListeners;
  TkstTCPThread FStopper;  // finishes a stop begun on a worker

  std::mutex FWorkersLock;  // with FWorkersCv: FLiveWorkers
  std::condition_variable FWorkersCv;
  size_t FLiveWorkers = 0;  // contexts whose worker has not finished
};

}  // namespace kst
