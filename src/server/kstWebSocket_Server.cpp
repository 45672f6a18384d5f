#include "server/kstWebSocket_Server.h"

#include <algorithm>
#include <chrono>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Helpers.h"
#include "base/kstWebSocket_Helpers.h"
#include "server/kstWebSocket_BuiltIn.h"
#include "server/kstWebSocket_FallBack.h"
#include "transport/kstTCP_Exceptions.h"
#include "transport/kstTCP_IOHandler.h"

namespace kst {

namespace {

using TClock = std::chrono::steady_clock;

bool Hixie76KeyPending(const std::string& Buffered) {
  const size_t end = FindHeaderEnd(Buffered);
  if (end == std::string::npos) return false;
  const std::string_view text(Buffered);
  if (!Hixie76KeyMayBePending(text.substr(0, end), text.substr(end))) return false;
  const TkstRequestLines head = SplitRequestLines(text.substr(0, end));
  return IsWebSocketUpgrade(head) && Hixie76KeyIncomplete(head, text.substr(end));
}

}  // namespace

// ---------------------------------------------------------------- TkstWSHTTPServer

TkstWSHTTPServer::TkstWSHTTPServer() : FHTTPServer(std::make_unique<TkstHTTPServer>()) {
  FHTTPServer->SetServerSoftware(kServerSoftware);
  InstallListenerEvents(*FHTTPServer);
  InstallHTTPHandlers(*FHTTPServer);
  // Authentication of plain HTTP requests, in front of the application's
  // handlers; the connection object is still in the context's data slot.
  const auto connectionOf = [](TkstHTTPContext& AContext) {
    TkstTCPContext* tcp = AContext.TCPContext();
    return tcp ? tcp->DataAs<TkstWSConnectionServer>() : nullptr;
  };
  FHTTPServer->OnCommandGate = [this, connectionOf](TkstHTTPContext& AContext,
                                                    TkstHTTPRequestInfo& Request,
                                                    TkstHTTPResponseInfo& Response) {
    return AuthenticationServer().GuardHTTPRequest(connectionOf(AContext).get(), Request, Response);
  };
  FHTTPServer->OnParseAuthentication = [this, connectionOf](
                                           TkstHTTPContext& AContext, const std::string& AuthType,
                                           const std::string& AuthData, std::string& User,
                                           std::string& Password, bool& Handled) {
    AuthenticationServer().ParseHTTPAuthentication(connectionOf(AContext).get(), AuthType, AuthData,
                                                   User, Password, Handled);
  };
}

TkstWSHTTPServer::~TkstWSHTTPServer() { StopForDestruction(); }

void TkstWSHTTPServer::UpdateLogIntercept() {
  if (!LogFile.Enabled) {
    TCPServer().SetIntercept(nullptr);
    return;
  }
  if (!FLogFileServer) FLogFileServer = std::make_shared<TkstWSIdLogFileServer>();
  // The server's lines carry the data as it was on the wire.
  FLogFileServer->SetReplaceCRLF(false);
  FLogFileServer->SetFilename(LogFile.FileName);
  FLogFileServer->SetUnMaskFrames(LogFile.UnMaskFrames);
  TCPServer().SetIntercept(FLogFileServer);
}

void TkstWSHTTPServer::DoTCPExecute(TkstTCPContext& Context) {
  TkstTCPRuntimeConnection& tcp = Context.Connection();
  const auto connection = Context.DataAs<TkstWSConnectionServer>();
  if (Destroying() || !connection) {
    tcp.Abort();
    return;
  }
  try {
    // An upgraded (or taken) connection runs its own step: queued writes,
    // the wait in the kernel, the reader, and the close once it is over.
    if (connection->Enabled() || connection->Disconnected()) {
      connection->Execute(connection->RequireMasked());
      return;
    }
    if (!WaitForFirstRequest(Context, *connection)) return;
    // On an event loop only a plain upgrade is answered there; anything
    // that may wait (authentication, HTTP, the fallbacks) gets a worker,
    // which runs this step again.
    const bool onLoop = tcp.IOHandler().OnLoop();
    if (onLoop && !UpgradeFitsLoop(*connection)) {
      Context.RequestWorker();
      return;
    }
    // On a loop the lines were just read from the same bytes.
    DispatchFirstRequest(Context, connection, onLoop);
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

bool TkstWSHTTPServer::UpgradeFitsLoop(TkstWSConnectionServer& Connection) {
  if (Authentication.Enabled) return false;
  Connection.LoadHeadersRequest();
  return ClassifyFirstRequest(Connection.HeadersRequest(), false) == frqWebSocket;
}

bool TkstWSHTTPServer::WaitForFirstRequest(TkstTCPContext& Context,
                                           TkstWSConnectionServer& Connection) {
  TkstTCPIOHandler& io = Context.Connection().IOHandler();
  TkstTCPBuffer& input = io.InputBuffer();
  // A loop never waits: it takes what is there and comes back when more is.
  const bool onLoop = io.OnLoop();
  if (onLoop) io.CheckForDataOnSource(0);
  const size_t limit = static_cast<size_t>(std::max(0, MaxReadBufferSize()));
  const auto deadline = Connection.FirstRequestDeadline();
  const bool bounded = deadline != TClock::time_point();
  const int step = Options.GetReadTimeOut();
  for (;;) {
    const size_t size = input.Size();
    if (size > limit) return true;  // too long to wait for: judged (and refused) as it is
    const bool closed = !io.Opened() || io.ClosedGracefully();
    if (closed && size == 0) {
      Context.Connection().Disconnect(false);
      return false;
    }
    const std::string_view buffered(reinterpret_cast<const char*>(input.Data()), size);
    const TkstFirstRequestProgress progress = FirstRequestProgress(buffered);
    if (progress == frpComplete || closed) return true;
    if (progress == frpUnknown) {
      // Nothing this server waits for (a raw TCP client): what follows at
      // once joins it, then it is judged.
      if (io.CheckForDataOnSource(step)) continue;
      return true;
    }
    if (size == 0 && FReadEmptySource >= 1) {
      // Silent clients are dropped after a number of empty steps.
      if (io.CheckForDataOnSource(step)) continue;
      Connection.SetReadCount(Connection.ReadCount() + 1);
      if (Connection.ReadCount() >= FReadEmptySource) DropConnection(Context);
      return false;
    }
    if (size == 1 && Connection.ServerSSL()) {
      // The first byte of a split first record; the rest gets a few steps.
      if (io.CheckForDataOnSource(step)) continue;
      Connection.SetReadStartSSLCount(Connection.ReadStartSSLCount() + 1);
      if (Connection.ReadStartSSLCount() > FReadStartSSL) {
        input.Clear();
        throw TkstWSException(kErrorStartingSSL);
      }
      return false;
    }
    int wait = kTCPInfiniteTimeout;
    if (bounded) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) {
        // Time is up: a silent client is dropped; an unfinished request is
        // judged as it is (and refused, with its error reported), so
        // neither keeps a thread and a descriptor.
        if (size > 0) return true;
        DropConnection(Context);
        return false;
      }
      wait = static_cast<int>(std::min<long long>(left, INT32_MAX));
    }
    if (onLoop) {
      if (io.CheckForDataOnSource(0)) continue;
      return false;
    }
    io.CheckForDataOnSource(wait);
  }
}

void TkstWSHTTPServer::DispatchFirstRequest(
    TkstTCPContext& Context, const std::shared_ptr<TkstWSConnectionServer>& Connection,
    bool LinesLoaded) {
  TkstTCPIOHandler& io = Context.Connection().IOHandler();
  Connection->SetReadCount(0);
  if (!LinesLoaded) Connection->LoadHeadersRequest();
  TkstRequestLines& lines = Connection->HeadersRequest();

  switch (ClassifyFirstRequest(lines, Authentication.Enabled && Authentication.Session.Enabled)) {
    case frqWebSocket: {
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
    case frqAuthSessionRequest:
      HandleAuthSessionRequest(Context, *Connection);
      Connection->CaptureRequest();
      DropConnection(Context);
      return;
    case frqXHRPost:
      Connection->SetTransport(trpHTTP);
      Connection->CaptureRequest();
      HandleXHRPost(Context, *Connection);
      DropConnection(Context);
      return;
    case frqProtocolPost:
      Connection->SetTransport(trpHTTP);
      Connection->CaptureRequest();
      HandleProtocolPost(Context, *Connection);
      DropConnection(Context);
      return;
    case frqOther:
      break;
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
  switch (ClassifyOtherRequest(lines)) {
    case orqFlashPolicy:
      Connection->SetTransport(trpFlash);
      lines.clear();
      io.InputBuffer().Clear();
      if (FallBack.Flash.Enabled && HandleFlashPolicy(Context, *Connection)) return;
      DropConnection(Context);
      return;
    case orqEventStream:
      Connection->SetTransport(trpSSE);
      Connection->CaptureRequest();
      if (FallBack.ServerSentEvents.Enabled && StartEventStream(Context, *Connection)) return;
      DropConnection(Context);
      return;
    case orqHTTP:
      Connection->SetTransport(trpHTTP);
      // The runtime reads the request from the input buffer, answers it and
      // closes the connection.
      FHTTPServer->DoExecuteHTTP(Context);
      DropConnection(Context);
      return;
    case orqUnknown:
      break;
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
  return AuthenticationServer().AuthenticateUpgrade(Connection);
}

void TkstWSHTTPServer::HandleAuthSessionRequest(TkstTCPContext& Context,
                                                TkstWSConnectionServer& Connection) {
  AuthenticationServer().SessionRequest(Connection, Context.Connection().IOHandler());
}

void TkstWSHTTPServer::HandleXHRPost(TkstTCPContext& Context, TkstWSConnectionServer& Connection) {
  AnswerXHRPost(*this, Context, Connection);
}

void TkstWSHTTPServer::HandleProtocolPost(TkstTCPContext& Context,
                                          TkstWSConnectionServer& Connection) {
  ServeProtocolPost(*this, Context, Connection);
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
  return ServeBuiltInFile(*this, Context, Connection, GetLine);
}

bool TkstWSHTTPServer::HandleFlashPolicy(TkstTCPContext& Context,
                                         TkstWSConnectionServer& Connection) {
  return AnswerFlashPolicy(*this, Context, Connection);
}

bool TkstWSHTTPServer::StartEventStream(TkstTCPContext& Context,
                                        TkstWSConnectionServer& Connection) {
  return StartSSEStream(*this, Context, Connection);
}

// ---------------------------------------------------------------- TkstWebSocketHTTPServer

TkstWebSocketHTTPServer::~TkstWebSocketHTTPServer() { StopForDestruction(); }

}  // namespace kst
