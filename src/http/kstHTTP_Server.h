#pragma once
// The HTTP/1.x request runtime: reads requests from a connection one after
// another, builds a request and a response record for each, runs the command
// handlers, writes the response and keeps the connection for the next request
// or closes it. Optionally keeps cookie sessions.
//
// Settings and handlers are set while the server is inactive; DoExecuteHTTP
// then runs on each connection's own thread. The session list has its own
// lock; nothing else is shared between connection threads.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "http/kstHTTP_Context.h"
#include "http/kstHTTP_Mime.h"
#include "http/kstHTTP_Request.h"
#include "http/kstHTTP_Response.h"
#include "http/kstHTTP_Session.h"
#include "transport/kstTCP_Server.h"

namespace kst {

inline constexpr char kHTTPInvalidCookieName[] = "Invalid cookie name";
inline constexpr char kHTTPSetSessionStateWhileActive[] =
    "Cannot change session state when the server is active.";
inline constexpr char kHTTPSetSessionListWhileActive[] =
    "Cannot change session list when the server is active.";
inline constexpr char kHTTPSetSessionIDCookieWhileActive[] =
    "Cannot change session ID cookie name when the server is active.";
inline constexpr char kHTTPDefaultSessionIDCookieName[] = "IDHTTPSESSIONID";

using THTTPCommandEvent =
    std::function<void(TkstHTTPContext& AContext, TkstHTTPRequestInfo& ARequestInfo,
                       TkstHTTPResponseInfo& AResponseInfo)>;
using THTTPCommandErrorEvent =
    std::function<void(TkstHTTPContext& AContext, TkstHTTPRequestInfo& ARequestInfo,
                       TkstHTTPResponseInfo& AResponseInfo, const std::exception& AException)>;
using THTTPHeadersAvailableEvent =
    std::function<void(TkstHTTPContext& AContext, const std::string& AUri,
                       const TkstHTTPHeaderList& AHeaders, bool& VContinueProcessing)>;
using THTTPHeadersBlockedEvent =
    std::function<void(TkstHTTPContext& AContext, const TkstHTTPHeaderList& AHeaders,
                       int& VResponseNo, std::string& VResponseText, std::string& VContentText)>;
using THTTPHeaderExpectationsEvent = std::function<void(
    TkstHTTPContext& AContext, const std::string& AExpectations, bool& VContinueProcessing)>;
using THTTPParseAuthenticationEvent = std::function<void(
    TkstHTTPContext& AContext, const std::string& AAuthType, const std::string& AAuthData,
    std::string& VUsername, std::string& VPassword, bool& VHandled)>;
using THTTPCreatePostStreamEvent =
    std::function<void(TkstHTTPContext& AContext, const TkstHTTPHeaderList& AHeaders,
                       std::unique_ptr<std::iostream>& VPostStream)>;
// Clearing VCanFree keeps the runtime from freeing the stream (the handler
// has taken or freed it).
using THTTPDoneWithPostStreamEvent = std::function<void(
    TkstHTTPContext& AContext, TkstHTTPRequestInfo& ARequestInfo, bool& VCanFree)>;
using THTTPCreateSessionEvent =
    std::function<void(TkstHTTPContext& AContext, TkstHTTPSessionPtr& VHTTPSession)>;
using THTTPInvalidSessionEvent =
    std::function<void(TkstHTTPContext& AContext, TkstHTTPRequestInfo& ARequestInfo,
                       TkstHTTPResponseInfo& AResponseInfo, bool& VContinueProcessing,
                       const std::string& AInvalidSessionID)>;
using THTTPSessionEvent = std::function<void(const TkstHTTPSessionPtr& Sender)>;
// Runs before the command handlers; false refuses the request: no handler
// runs and the response is written as the gate left it.
using THTTPCommandGateEvent =
    std::function<bool(TkstHTTPContext& AContext, TkstHTTPRequestInfo& ARequestInfo,
                       TkstHTTPResponseInfo& AResponseInfo)>;
// A TCP runtime context seen by the HTTP runtime: reads move the IO
// handler's buffered bytes (a request that dispatch already collected comes
// first), writes go through the IO handler.
class TkstHTTPTCPContext : public TkstHTTPContext {
 public:
  explicit TkstHTTPTCPContext(TkstTCPContext& AContext) : FContext(AContext) {}

  THTTPReadResult ReadSome(std::string& Buffer, int TimeoutMs) override;
  void Write(const void* Data, size_t Size) override;
  bool Connected() override;
  void Disconnect() override;
  std::string PeerIP() override;
  uint16_t LocalPort() override;
  bool IsTLS() override;
  bool IsConnectionError(const std::exception& E) override;
  bool IsPeerGone(const std::exception& E) override;
  TkstTCPContext* TCPContext() override { return &FContext; }

 private:
  TkstTCPContext& FContext;
};

// The HTTP server: the TCP runtime whose execute step, unless OnExecute is
// set, is the HTTP request loop.
class TkstHTTPServer : public TkstTCPServer {
 public:
  static constexpr uint16_t kDefaultHTTPPort = 80;

  TkstHTTPServer() { SetDefaultPort(kDefaultHTTPPort); }
  ~TkstHTTPServer() override;
  TkstHTTPServer(const TkstHTTPServer&) = delete;
  TkstHTTPServer& operator=(const TkstHTTPServer&) = delete;

  // Settings -----------------------------------------------------------------
  // The flags and times may change while the server runs (each request reads
  // them once); the session settings, the names and the limits are set while
  // it is inactive.
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool Value) { FKeepAlive = Value; }
  bool ParseParams() const { return FParseParams; }
  void SetParseParams(bool Value) { FParseParams = Value; }
  bool SessionState() const;
  void SetSessionState(bool Value);
  int64_t SessionTimeOut() const { return FSessionTimeOut; }  // milliseconds
  void SetSessionTimeOut(int64_t Value) { FSessionTimeOut = Value; }
  bool AutoStartSession() const { return FAutoStartSession; }
  void SetAutoStartSession(bool Value) { FAutoStartSession = Value; }
  const std::string& SessionIDCookieName() const { return FSessionIDCookieName; }
  void SetSessionIDCookieName(const std::string& Value);
  int MaximumHeaderLineCount() const { return FLimits.MaximumHeaderLineCount; }
  void SetMaximumHeaderLineCount(int Value) { FLimits.MaximumHeaderLineCount = Value; }
  const std::string& ServerSoftware() const { return FServerSoftware; }
  void SetServerSoftware(std::string Value) { FServerSoftware = std::move(Value); }
  // Line length, head size and body size bounds; see TkstHTTPLimits.
  const TkstHTTPLimits& Limits() const { return FLimits; }
  void SetLimits(const TkstHTTPLimits& Value) { FLimits = Value; }
  int64_t MaximumContentLength() const { return FLimits.MaximumContentLength; }
  void SetMaximumContentLength(int64_t Value) { FLimits.MaximumContentLength = Value; }
  // Longest wait in ms for the next bytes of a request, or for the next
  // request on a kept connection; 0 waits as long as the connection lives.
  int ReadTimeOut() const { return FReadTimeOut; }
  void SetReadTimeOut(int Value) { FReadTimeOut = Value; }
  // Wait in ms for body bytes of a POST or PUT that declared no length.
  int LengthPeekTimeOut() const { return FLengthPeekTimeOut; }
  void SetLengthPeekTimeOut(int Value) { FLengthPeekTimeOut = Value; }

  // The shared extension to media type table.
  TkstMIMETable& MIMETable() { return DefaultMIMETable(); }
  // The session list; a default one is made at start-up when none was set.
  TkstHTTPSessionList* SessionList();
  void SetSessionList(std::unique_ptr<TkstHTTPSessionList> Value);

  // Handlers -------------------------------------------------------------------
  THTTPCommandEvent OnCommandGet;    // HEAD, GET, POST
  THTTPCommandEvent OnCommandOther;  // every other command
  THTTPCommandErrorEvent OnCommandError;
  // Set by the server that owns the runtime (its authentication guard).
  THTTPCommandGateEvent OnCommandGate;
  THTTPHeadersAvailableEvent OnHeadersAvailable;
  THTTPHeadersBlockedEvent OnHeadersBlocked;
  THTTPHeaderExpectationsEvent OnHeaderExpectations;
  THTTPParseAuthenticationEvent OnParseAuthentication;
  THTTPCreatePostStreamEvent OnCreatePostStream;
  THTTPDoneWithPostStreamEvent OnDoneWithPostStream;
  THTTPCreateSessionEvent OnCreateSession;
  THTTPInvalidSessionEvent OnInvalidSession;
  THTTPSessionEvent OnSessionStart;
  THTTPSessionEvent OnSessionEnd;
  // OnQuerySSLPort is the TCP runtime's: unset, only port 443 is TLS here.

  // Lifecycle --------------------------------------------------------------------
  // Sets up the session machinery; the owning TCP server calls these from its
  // start-up and shutdown steps.
  void StartupSessions();
  void ShutdownSessions();
  bool SessionsActive() const { return FActive.load(); }

  // Serves requests on AContext until the connection is to close; the
  // connection is disconnected on leaving. A peer that goes away ends it
  // quietly; other transport failures and unparsable request lines are raised.
  void DoExecuteHTTP(TkstHTTPContext& AContext);
  // The same on a TCP runtime connection; request dispatch hands plain HTTP
  // connections here with the first request still in the input buffer.
  void DoExecuteHTTP(TkstTCPContext& AContext);

 protected:
  bool ExecuteStep(TkstTCPContext& Context) override;
  void StartupStep() override;
  void ShutdownStep() override;
  // Unset OnQuerySSLPort: port 443 only; set: the handler decides from false.
  bool QuerySSLPort(uint16_t Port) override;

 private:
  class TRequestReader;
  // One request; false when the connection is to close afterwards.
  bool ProcessRequest(TkstHTTPContext& AContext, TRequestReader& Reader);
  // Status, default page, close.
  void AnswerAndClose(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request, int Code,
                      const std::string& Text = {}, const std::string& Content = {});
  bool ReadBody(TkstHTTPContext& AContext, TRequestReader& Reader, TkstHTTPRequestInfo& Request,
                const std::string& WireMethod);
  void ParseAuthorization(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request);
  // The session list while sessions are on, else null.
  std::shared_ptr<TkstHTTPSessionList> ActiveSessions() const;
  bool ResolveSession(TkstHTTPContext& AContext, TkstHTTPSessionList* Sessions,
                      TkstHTTPRequestInfo& Request, TkstHTTPResponseInfo& Response);
  void Dispatch(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request,
                TkstHTTPResponseInfo& Response);
  void DoneWithPostStream(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request);

  std::atomic<bool> FKeepAlive{false};
  std::atomic<bool> FParseParams{true};
  bool FSessionState = false;  // guarded by FSessionLock
  std::atomic<int64_t> FSessionTimeOut{0};
  std::atomic<bool> FAutoStartSession{false};
  std::string FSessionIDCookieName = kHTTPDefaultSessionIDCookieName;
  std::string FServerSoftware;
  TkstHTTPLimits FLimits;
  std::atomic<int> FReadTimeOut{0};
  std::atomic<int> FLengthPeekTimeOut{50};

  // Connections are served from the moment the sockets listen, before the
  // start-up step has set sessions up: they read the session state under
  // this lock, once per request.
  mutable std::mutex FSessionLock;
  std::atomic<bool> FActive{false};
  std::shared_ptr<TkstHTTPSessionList> FSessionList;        // guarded by FSessionLock
  std::unique_ptr<TkstHTTPSessionCleaner> FSessionCleaner;  // guarded by FSessionLock
};

}  // namespace kst
