/*
 * Serves HTTP/1.x requests one after another on a connection and optionally keeps cookie sessions.
 * TRequestReader holds the bytes read but not yet used, so pipelined data moves from the head
 * parser to the body reader to the next request without loss. ProcessRequest parses the head, runs
 * the header, Host and Expect checks, reads the body, decodes parameters, resolves authorization
 * and session, dispatches to the handlers and writes the response. Its result tells DoExecuteHTTP
 * whether to loop again. Session state is set up and torn down under FSessionLock, and each
 * request takes one snapshot of it.
 */
#include "http/kstHTTP_Server.h"

#include <cerrno>
#include <chrono>
#include <iterator>
#include <sstream>

#include "http/kstHTTP_Chunked.h"
#include "http/kstHTTP_Status.h"
#include "transport/kstTCP_Exceptions.h"

namespace kst {

namespace {
// Compared by prefix, so a value such as "application/x-www-form-urlencoded; charset=utf-8" also
// counts as a form.
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";
constexpr char kContinue[] = "100-continue";

// Disconnects on every way out of the request loop.
class TDisconnectGuard {
 public:
  explicit TDisconnectGuard(TkstHTTPContext& AContext) : FContext(AContext) {}
  // A destructor may run while another exception unwinds the loop, and a second throw there would
  // terminate the program, so every failure of Disconnect is swallowed.
  ~TDisconnectGuard() {
    try {
      FContext.Disconnect();
    } catch (...) {
      // Already gone; the loop's own outcome is what matters.
    }
  }
  TDisconnectGuard(const TDisconnectGuard&) = delete;
  TDisconnectGuard& operator=(const TDisconnectGuard&) = delete;

 private:
  TkstHTTPContext& FContext;
};
}  // namespace

// The bytes read from the connection but not used yet: the rest of a head,
// a body, or the start of the next request.
class TkstHTTPServer::TRequestReader {
 public:
  // A non-positive timeout becomes -1, which ReadSome treats as an unbounded wait; for example,
  // ReadTimeOut 0 gives -1.
  TRequestReader(TkstHTTPContext& AContext, int TimeoutMs)
      : FContext(AContext), FTimeoutMs(TimeoutMs > 0 ? TimeoutMs : -1) {}

  std::string& Pending() { return FPending; }
  // The pointer is valid only until the next Consume or Fill, because both may move the string's
  // storage.
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(FPending.data()); }
  void Consume(size_t N) { FPending.erase(0, N); }

  // Waits for more bytes with the configured bound.
  THTTPReadResult Fill() {
    for (;;) {
      const THTTPReadResult r = FContext.ReadSome(FPending, FTimeoutMs);
      // With FTimeoutMs at -1 a timeout result is retried, so only a positive bound can ever
      // surface rrTimeout to callers.
      if (r != THTTPReadResult::rrTimeout || FTimeoutMs > 0) return r;
    }
  }
  // One short look for bytes that are on their way.
  THTTPReadResult Peek(int TimeoutMs) { return FContext.ReadSome(FPending, TimeoutMs); }

 private:
  TkstHTTPContext& FContext;
  const int FTimeoutMs;
  std::string FPending;
};

// ---------------------------------------------------------------------------
// TCP runtime contexts

THTTPReadResult TkstHTTPTCPContext::ReadSome(std::string& Buffer, int TimeoutMs) {
  // Waits until the IO handler has buffered bytes, the connection drops or the deadline passes; a
  // negative TimeoutMs means no deadline, and 0 means a single non-blocking check.
  TkstTCPIOHandler& io = FContext.Connection().IOHandler();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    if (!io.InputBufferIsEmpty()) {
      // Appends the whole input buffer, so bytes the caller has not consumed stay in front of the
      // new ones.
      Buffer += io.InputBuffer().ExtractString(io.InputBuffer().Size());
      return THTTPReadResult::rrData;
    }
    // Checked after the buffer, so bytes that arrived before a close are still delivered.
    if (!io.Connected()) return THTTPReadResult::rrClosed;
    int wait = -1;
    if (TimeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // Each pass recomputes the wait from the fixed deadline; with TimeoutMs 50 and an early wake
      // after 30 ms, the next wait is 20 ms.
      if (left < 0) return THTTPReadResult::rrTimeout;
      wait = static_cast<int>(left);
    }
    // Returns early on a wake from another thread; the loop then waits again.
    io.CheckForDataOnSource(wait);
    if (TimeoutMs == 0 && io.InputBufferIsEmpty() && io.Connected()) {
      return THTTPReadResult::rrTimeout;
    }
  }
}

void TkstHTTPTCPContext::Write(const void* Data, size_t Size) {
  FContext.Connection().IOHandler().Write(static_cast<const uint8_t*>(Data), Size);
}

bool TkstHTTPTCPContext::Connected() { return FContext.Connection().Connected(); }

void TkstHTTPTCPContext::Disconnect() { FContext.Connection().Disconnect(false); }

std::string TkstHTTPTCPContext::PeerIP() { return FContext.Binding().PeerIP(); }

uint16_t TkstHTTPTCPContext::LocalPort() { return FContext.Binding().Port(); }

bool TkstHTTPTCPContext::IsTLS() {
  // The connection counts as TLS whenever its IO layer is not a pass-through layer.
  return !FContext.Connection().IOHandler().Layer().PassThrough();
}

bool TkstHTTPTCPContext::IsConnectionError(const std::exception& E) {
  // Any TCP exception counts; ProcessRequest rethrows these instead of turning them into a 500
  // answer.
  return dynamic_cast<const TkstTCPException*>(&E) != nullptr;
}

bool TkstHTTPTCPContext::IsPeerGone(const std::exception& E) {
  // Silent and closed-socket exceptions, and socket errors for reset, abort, shutdown or broken
  // pipe, mean the peer left; DoExecuteHTTP then ends quietly.
  if (dynamic_cast<const TkstTCPSilentException*>(&E) ||
      dynamic_cast<const TkstTCPClosedSocket*>(&E)) {
    return true;
  }
  if (const auto* socket = dynamic_cast<const TkstTCPSocketError*>(&E)) {
    const int code = socket->ErrorCode();
    return code == ECONNRESET || code == ECONNABORTED || code == ESHUTDOWN || code == EPIPE;
  }
  return false;
}

// ---------------------------------------------------------------------------

TkstHTTPServer::~TkstHTTPServer() {
  // Stop while the overridden steps still exist.
  SetActive(false);
  // Does nothing when ShutdownStep already ran it, because it returns at once once FActive is
  // false.
  ShutdownSessions();
}

bool TkstHTTPServer::ExecuteStep(TkstTCPContext& Context) {
  // Without OnExecute, the whole request loop for the connection runs inside this one step.
  if (OnExecute) return TkstTCPServer::ExecuteStep(Context);
  DoExecuteHTTP(Context);
  return false;
}

void TkstHTTPServer::StartupStep() {
  // Sessions are started before the base start-up step and shut down before the base shutdown
  // step.
  StartupSessions();
  TkstTCPServer::StartupStep();
}

void TkstHTTPServer::ShutdownStep() {
  ShutdownSessions();
  TkstTCPServer::ShutdownStep();
}

bool TkstHTTPServer::QuerySSLPort(uint16_t Port) {
  // Unset handler: only port 443 is TLS; set handler: the base implementation decides.
  if (!OnQuerySSLPort) return Port == 443;
  return TkstTCPServer::QuerySSLPort(Port);
}

void TkstHTTPServer::DoExecuteHTTP(TkstTCPContext& AContext) {
  TkstHTTPTCPContext context(AContext);
  DoExecuteHTTP(context);
}

bool TkstHTTPServer::SessionState() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FSessionState;
}

void TkstHTTPServer::SetSessionState(bool Value) {
  std::lock_guard<std::mutex> guard(FSessionLock);
  // Both activity flags are checked so the call is refused in the window before StartupSessions
  // runs; setting the current value again is allowed.
  if ((Active() || FActive.load()) && Value != FSessionState) {
    throw TkstHTTPException(kHTTPSetSessionStateWhileActive);
  }
  FSessionState = Value;
}

TkstHTTPSessionList* TkstHTTPServer::SessionList() {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FSessionList.get();
}

std::shared_ptr<TkstHTTPSessionList> TkstHTTPServer::ActiveSessions() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  // Returns a shared copy, so the list stays alive for a whole request even if ShutdownSessions
  // runs meanwhile.
  return FActive.load() && FSessionState ? FSessionList : nullptr;
}

void TkstHTTPServer::SetSessionIDCookieName(const std::string& Value) {
  if (Active() || FActive.load()) throw TkstHTTPException(kHTTPSetSessionIDCookieWhileActive);
  // The name is trimmed, and an all-blank name is refused.
  const std::string name = TrimBlanks(Value);
  if (name.empty()) throw TkstHTTPException(kHTTPInvalidCookieName);
  FSessionIDCookieName = name;
}

void TkstHTTPServer::SetSessionList(std::unique_ptr<TkstHTTPSessionList> Value) {
  std::lock_guard<std::mutex> guard(FSessionLock);
  if (Active() || FActive.load()) throw TkstHTTPException(kHTTPSetSessionListWhileActive);
  FSessionList = std::move(Value);
}

void TkstHTTPServer::StartupSessions() {
  std::lock_guard<std::mutex> guard(FSessionLock);
  // A repeated call is a no-op while sessions are already active.
  if (FActive.load()) return;
  if (!FSessionList) FSessionList = std::make_shared<TkstHTTPSessionList>();
  // A timeout of 0 or less turns the session state off, so no cleaner starts and ActiveSessions
  // yields null for every request.
  if (FSessionTimeOut.load() > 0) {
    FSessionList->SetSessionTimeout(FSessionTimeOut.load());
  } else {
    FSessionState = false;
  }
  FSessionList->SetOnSessionEnd(OnSessionEnd);
  if (FSessionState) FSessionCleaner = std::make_unique<TkstHTTPSessionCleaner>(*FSessionList);
  FActive.store(true);
}

void TkstHTTPServer::ShutdownSessions() {
  std::unique_ptr<TkstHTTPSessionCleaner> cleaner;
  std::shared_ptr<TkstHTTPSessionList> list;
  {
    std::lock_guard<std::mutex> guard(FSessionLock);
    // A second call, such as the destructor's after ShutdownStep, returns here.
    if (!FActive.load()) return;
    FActive.store(false);
    // The cleaner and the list are taken out under the lock, so they can be torn down after the
    // lock is released.
    cleaner = std::move(FSessionCleaner);
    list = FSessionList;
  }
  // Outside the lock: the end handlers run from here.
  cleaner.reset();  // stops and joins
  if (list) list->Clear();
}

void TkstHTTPServer::DoExecuteHTTP(TkstHTTPContext& AContext) {
  // Declared first, so the disconnect runs last, after the reader is gone, on a normal exit and on
  // a throw alike.
  TDisconnectGuard guard(AContext);
  TRequestReader reader(AContext, FReadTimeOut.load());
  try {
    // Requests already buffered are still served after the peer closes its side.
    while (AContext.Connected() || !reader.Pending().empty()) {
      if (!ProcessRequest(AContext, reader)) break;
    }
  } catch (const std::exception& e) {
    // A peer that left ends the connection silently; any other error propagates after the guard
    // has disconnected.
    if (AContext.IsPeerGone(e)) return;
    throw;
  }
}

void TkstHTTPServer::AnswerAndClose(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request,
                                    int Code, const std::string& Text, const std::string& Content) {
  // A fresh response with no session; empty Text keeps the standard status text for Code.
  TkstHTTPResponseInfo response(AContext, Request);
  response.SetServer(TrimBlanks(FServerSoftware));
  response.SetResponseNo(Code);
  if (!Text.empty()) response.SetResponseText(Text);
  response.SetCharSet("utf-8");
  response.SetContentText(Content);
  response.SetCloseConnection(true);
  response.WriteContent();
}

bool TkstHTTPServer::ProcessRequest(TkstHTTPContext& AContext, TRequestReader& Reader) {
  // Request line and headers.
  TkstHTTPHeadParser head(FLimits);
  for (;;) {
    // Buffered bytes are fed before any read, so a pipelined head is parsed without waiting;
    // whatever the parser leaves stays for the body or the next request.
    if (!Reader.Pending().empty()) {
      Reader.Consume(head.Feed(Reader.Data(), Reader.Pending().size()));
      if (head.Done() || head.Failed()) break;
    }
    const THTTPReadResult r = Reader.Fill();
    if (r == THTTPReadResult::rrClosed) return false;  // gone between or inside a head
    if (r == THTTPReadResult::rrTimeout) {
      // A timeout mid-head gets 408, while an idle kept connection that never began a new head
      // closes without an answer.
      if (head.Started()) {
        TkstHTTPRequestInfo request;
        AnswerAndClose(AContext, request, 408);
      }
      return false;
    }
  }

  TkstHTTPRequestInfo request;
  request.RemoteIP = AContext.PeerIP();
  if (head.Failed()) {
    // A failure with code 0 carries no status to send, so it is raised instead of answered.
    if (head.FailCode() == 0) throw TkstHTTPException(head.FailMessage());
    AnswerAndClose(AContext, request, head.FailCode());
    return false;
  }
  std::string error;
  // ApplyRequestHead returns a status code to answer with, or 0 when the head is usable.
  if (const int code = ApplyRequestHead(head, request, error); code != 0) {
    AnswerAndClose(AContext, request, code);
    return false;
  }

  // One snapshot per request; null means sessions are off for this request.
  const std::shared_ptr<TkstHTTPSessionList> sessions = ActiveSessions();
  TkstHTTPResponseInfo response(AContext, request, sessions.get(), FSessionIDCookieName);
  response.SetServer(TrimBlanks(FServerSoftware));
  response.SetCloseConnection(RequestClosesConnection(FKeepAlive, request));

  // Header gate: nothing below reaches a handler when it refuses.
  bool accepted = true;
  if (OnHeadersAvailable) OnHeadersAvailable(AContext, request.URI, request.RawHeaders, accepted);
  if (!accepted) {
    // A refusal defaults to 403 with default text and page; OnHeadersBlocked may change all three.
    int code = 403;
    std::string text;
    std::string content;
    if (OnHeadersBlocked) OnHeadersBlocked(AContext, request.RawHeaders, code, text, content);
    AnswerAndClose(AContext, request, code, text, content);
    return false;
  }
  // An HTTP/1.1 or later request without Host gets 400.
  if (request.IsVersionAtLeast(1, 1) && request.Host.empty()) {
    AnswerAndClose(AContext, request, 400);
    return false;
  }
  // Only checked while no body bytes are buffered; if the client already sent body bytes, no
  // Expect handling happens. Only an exact, case-insensitive "100-continue" proceeds by default,
  // and the handler may override that.
  if (Reader.Pending().empty() && request.RawHeaders.Has("Expect")) {
    const std::string expect = request.RawHeaders.Values("Expect");
    bool proceed = SameText(expect, kContinue);
    if (OnHeaderExpectations) OnHeaderExpectations(AContext, expect, proceed);
    if (!proceed) {
      AnswerAndClose(AContext, request, 417);
      return false;
    }
    // The interim answer speaks this server's version; a client older than
    // HTTP/1.1 does not know interim answers and gets none.
    if (TextContains(expect, kContinue) && request.IsVersionAtLeast(1, 1)) {
      AContext.Write(std::string("HTTP/1.1 100 ") + HTTPStatusText(100) + "\r\n\r\n");
    }
  }

  // False means the answer was already sent or the connection is gone.
  if (!ReadBody(AContext, Reader, request, head.Method())) return false;

  // Parameters.
  if (request.PostStream && TextStartsWith(request.ContentType, kFormContentType)) {
    request.FormParams.assign(std::istreambuf_iterator<char>(*request.PostStream),
                              std::istreambuf_iterator<char>());
    request.PostStream.reset();
  }
  // Form and query parameters are joined with "&"; for example, form "a=1" and query "b=2" give
  // "a=1&b=2".
  request.UnparsedParams = request.FormParams;
  if (!request.FormParams.empty() && !request.QueryParams.empty()) request.UnparsedParams += "&";
  request.UnparsedParams += request.QueryParams;
  if (FParseParams) {
    // Forms decode the joined string; any other request decodes only the query.
    const bool form =
        !request.FormParams.empty() || TextStartsWith(request.ContentType, kFormContentType);
    if (!DecodeParams(form ? request.UnparsedParams : request.QueryParams, request.Params)) {
      DoneWithPostStream(AContext, request);
      AnswerAndClose(AContext, request, 400);
      return false;
    }
  }

  try {
    ParseAuthorization(AContext, request);
    if (ResolveSession(AContext, sessions.get(), request, response)) {
      Dispatch(AContext, request, response);
    }
  } catch (const std::exception& e) {
    // Transport errors go up to the request loop rather than becoming a 500 answer.
    if (AContext.IsConnectionError(e)) throw;
    if (response.HeaderHasBeenWritten()) {
      // Part of an answer is out already; a second one would corrupt it.
      response.SetCloseConnection(true);
    } else {
      // Whatever content the handler set is dropped in favour of the error text.
      response.SetContentStream(nullptr);
      response.SetContentLength(-1);
      const auto* own = dynamic_cast<const TkstHTTPException*>(&e);
      // An unusable Authorization header yields 401 with a Basic challenge, added only if none is
      // already listed.
      if (own && own->Message() == kHTTPUnsupportedAuthScheme) {
        response.SetResponseNo(401);
        bool hasBasic = false;
        for (const auto& entry : response.WWWAuthenticate())
          hasBasic |= TextStartsWith(entry, "Basic");
        if (!hasBasic) response.WWWAuthenticate().push_back("Basic");
      } else {
        response.SetResponseNo(500);
        if (OnCommandError) OnCommandError(AContext, request, response, e);
      }
      response.SetContentText(e.what());
      response.SetCharSet("utf-8");
    }
  }

  // Writes unless a handler already wrote the header and left no content behind.
  if (!response.HeaderHasBeenWritten() || !response.ContentText().empty() ||
      response.ContentStream()) {
    response.WriteContent();
  }
  DoneWithPostStream(AContext, request);
  return !response.CloseConnection();
}

bool TkstHTTPServer::ReadBody(TkstHTTPContext& AContext, TRequestReader& Reader,
                              TkstHTTPRequestInfo& Request, const std::string& WireMethod) {
  // A maximum of 0 or less sets no size limit.
  const int64_t maximum = FLimits.MaximumContentLength;
  auto createStream = [&] {
    if (OnCreatePostStream) OnCreatePostStream(AContext, Request.RawHeaders, Request.PostStream);
    if (!Request.PostStream) Request.PostStream = std::make_unique<std::stringstream>();
  };
  auto rewind = [&] {
    Request.PostStream->flush();
    Request.PostStream->clear();
    Request.PostStream->seekg(0);
  };

  const std::string& coding = Request.TransferEncoding;
  if (coding.empty() || SameText(TrimBlanks(coding), "identity")) {
    if (Request.HasContentLength) {
      // An oversized declared length is refused with 413 before any body byte is read.
      if (maximum > 0 && Request.ContentLength > maximum) {
        AnswerAndClose(AContext, Request, 413);
        return false;
      }
      createStream();
      // Bytes go to the stream as they come: a declared length reserves nothing.
      int64_t left = Request.ContentLength;
      while (left > 0) {
        if (Reader.Pending().empty()) {
          const THTTPReadResult r = Reader.Fill();
          if (r == THTTPReadResult::rrClosed) {
            DoneWithPostStream(AContext, Request);
            return false;
          }
          if (r == THTTPReadResult::rrTimeout) {
            DoneWithPostStream(AContext, Request);
            AnswerAndClose(AContext, Request, 408);
            return false;
          }
          continue;
        }
        // Takes no more than the declared rest; for example, with length 10 and 25 bytes buffered,
        // 10 are taken and 15 stay for the next request.
        const size_t take = static_cast<size_t>(
            std::min<int64_t>(left, static_cast<int64_t>(Reader.Pending().size())));
        Request.PostStream->write(Reader.Pending().data(), static_cast<std::streamsize>(take));
        Reader.Consume(take);
        left -= static_cast<int64_t>(take);
      }
      // Clears the end-of-file state and seeks to 0, so handlers read the body from the start.
      rewind();
      return true;
    }
    // A POST or PUT without a length gets a short wait; any bytes that show up draw 411, while
    // silence means an empty body.
    if (WireMethod == "POST" || WireMethod == "PUT") {
      if (Reader.Pending().empty()) Reader.Peek(FLengthPeekTimeOut);
      if (!Reader.Pending().empty()) {
        AnswerAndClose(AContext, Request, 411);
        return false;
      }
    }
    return true;
  }

  // A coding that is neither identity nor mentions chunked gets 400.
  if (!TextContains(coding, "chunked")) {
    AnswerAndClose(AContext, Request, 400);
    return false;
  }
  createStream();
  TkstHTTPChunkedDecoder decoder(FLimits);
  const auto sink = [&](const uint8_t* P, size_t N) {
    Request.PostStream->write(reinterpret_cast<const char*>(P), static_cast<std::streamsize>(N));
  };
  for (;;) {
    if (!Reader.Pending().empty()) {
      // The decoder writes the payload to the stream through the sink and returns how many
      // buffered bytes it used.
      Reader.Consume(decoder.Feed(Reader.Data(), Reader.Pending().size(), sink));
      if (decoder.Done()) break;
      if (decoder.Failed()) {
        DoneWithPostStream(AContext, Request);
        AnswerAndClose(AContext, Request, decoder.FailCode());
        return false;
      }
      continue;
    }
    const THTTPReadResult r = Reader.Fill();
    if (r == THTTPReadResult::rrClosed) {
      DoneWithPostStream(AContext, Request);
      return false;
    }
    if (r == THTTPReadResult::rrTimeout) {
      DoneWithPostStream(AContext, Request);
      AnswerAndClose(AContext, Request, 408);
      return false;
    }
  }
  rewind();
  return true;
}

void TkstHTTPServer::ParseAuthorization(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request) {
  if (!Request.RawHeaders.Has("Authorization")) return;
  const std::string value = TrimBlanks(Request.RawHeaders.Values("Authorization"));
  // The scheme is the text before the first blank or tab; for example, "Basic abc" gives type
  // "Basic" and data "abc", and a value with no blank gives empty data.
  const size_t blank = value.find_first_of(" \t");
  Request.AuthType = value.substr(0, blank);
  const std::string data =
      blank == std::string::npos ? std::string() : TrimBlanks(value.substr(blank));
  bool handled = false;
  // The handler gets the first try; the built-in Basic decoding runs only when it does not handle
  // the header.
  if (OnParseAuthentication) {
    OnParseAuthentication(AContext, Request.AuthType, data, Request.AuthUsername,
                          Request.AuthPassword, handled);
  }
  if (!handled && SameText(Request.AuthType, "Basic")) {
    // Unreadable Basic credentials get the same challenge as a foreign scheme.
    handled = DecodeBasicCredentials(data, Request.AuthUsername, Request.AuthPassword);
  }
  // Caught in ProcessRequest and answered with 401; AuthExists is set only when parsing succeeded.
  if (!handled) throw TkstHTTPException(kHTTPUnsupportedAuthScheme);
  Request.AuthExists = true;
}

bool TkstHTTPServer::ResolveSession(TkstHTTPContext& AContext, TkstHTTPSessionList* Sessions,
                                    TkstHTTPRequestInfo& Request, TkstHTTPResponseInfo& Response) {
  if (!Sessions) return true;
  bool proceed = true;
  std::string invalidID;
  // The first cookie of that name that maps to a live session wins; invalidID keeps the last one
  // that did not.
  for (const auto& cookie : Request.Cookies.Items()) {
    if (cookie.Name != FSessionIDCookieName) continue;
    Request.Session = Sessions->GetSession(cookie.Value, Request.RemoteIP);
    if (Request.Session) break;
    invalidID = cookie.Value;
  }
  // OnInvalidSession runs only when a session cookie was sent; it may clear proceed to skip the
  // handlers.
  if (!Request.Session && Request.Cookies.Find(FSessionIDCookieName) && OnInvalidSession) {
    OnInvalidSession(AContext, Request, Response, proceed, invalidID);
  }
  if (!Request.Session && proceed && FAutoStartSession) {
    TkstHTTPSessionPtr session;
    if (OnCreateSession) OnCreateSession(AContext, session);
    // A session from OnCreateSession is used only if the list accepts it; otherwise the list makes
    // one itself.
    if (!session || !Sessions->Add(session)) session = Sessions->CreateSession(Request.RemoteIP);
    Request.Session = session;
    auto& cookie = Response.Cookies().Add(FSessionIDCookieName, session->SessionID());
    cookie.Path = "/";
    if (OnSessionStart) OnSessionStart(session);
  }
  Response.SetSession(Request.Session);
  // False skips Dispatch, but ProcessRequest still writes the response.
  return proceed;
}

void TkstHTTPServer::Dispatch(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request,
                              TkstHTTPResponseInfo& Response) {
  // A false gate skips both command handlers.
  if (OnCommandGate && !OnCommandGate(AContext, Request, Response)) return;
  switch (Request.CommandType) {
    case hcHEAD:
    case hcGET:
    case hcPOST:
      // HEAD, GET and POST go to OnCommandGet; every other command goes to OnCommandOther.
      if (OnCommandGet) OnCommandGet(AContext, Request, Response);
      break;
    default:
      if (OnCommandOther) OnCommandOther(AContext, Request, Response);
      break;
  }
}

void TkstHTTPServer::DoneWithPostStream(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request) {
  if (!Request.PostStream) return;
  bool canFree = true;
  if (OnDoneWithPostStream) OnDoneWithPostStream(AContext, Request, canFree);
  // A handler that cleared canFree keeps the stream out of the runtime's reset.
  if (canFree) Request.PostStream.reset();
}

}  // namespace kst
