/*
 * Tests the HTTP server's request loop without sockets. TScriptedContext feeds scripted input
 * pieces to DoExecuteHTTP and records everything written. Responses then splits that output back
 * into status, head and body. The fixture installs handlers that log each dispatch and copy the
 * parsed request into Last. Run resets keep-alive and the context for each scenario, so one
 * fixture can run many requests in sequence. The tests check status codes, handler logs and
 * headers for framing, authorization, parameters, limits, blocking, timeouts and sessions.
 */
#include "transport/kstHTTP_Server.h"

#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kst {
namespace {

// A connection that delivers its input in the given pieces, one per read,
// and records what is written. With HoldOpen the peer stays silent instead
// of closing once the pieces are used up.
class TScriptedContext : public TkstHTTPContext {
 public:
  explicit TScriptedContext(std::vector<std::string> Pieces, bool HoldOpen = false)
      : FPieces(std::move(Pieces)), FHoldOpen(HoldOpen) {}

  // Each call hands out exactly one piece, so a piece boundary becomes a read boundary. Once the
  // pieces are used up, it reports a timeout only when HoldOpen is set and TimeoutMs is
  // non-negative; otherwise it reports the peer as closed.
  THTTPReadResult ReadSome(std::string& Buffer, int TimeoutMs) override {
    if (FNext < FPieces.size()) {
      Buffer += FPieces[FNext++];
      return THTTPReadResult::rrData;
    }
    return FHoldOpen && TimeoutMs >= 0 ? THTTPReadResult::rrTimeout : THTTPReadResult::rrClosed;
  }
  void Write(const void* Data, size_t Size) override {
    Output.append(static_cast<const char*>(Data), Size);
  }
  // Connected turns false only through Disconnect, which lets Run check that the server ended the
  // connection.
  bool Connected() override { return !Disconnected; }
  void Disconnect() override { Disconnected = true; }
  std::string PeerIP() override { return "127.0.0.1"; }

  std::string Output;
  bool Disconnected = false;

 private:
  std::vector<std::string> FPieces;
  size_t FNext = 0;
  bool FHoldOpen;
};

struct TResponse {
  int Code = 0;
  std::string Head;
  std::string Body;
  std::string Header(const std::string& Name) const {
    const std::string key = "\r\n" + Name + ": ";
    const size_t at = Head.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t from = at + key.size();
    return Head.substr(from, Head.find("\r\n", from) - from);
  }
};

// Splits written output into responses; bodies by Content-Length.
std::vector<TResponse> Responses(std::string Out) {
  // Each response must start with "HTTP/1.1 ", and its code is read from characters 9 to 11. A
  // body is taken only by Content-Length, so "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
  // yields code 200 and body "ok". Output that does not fit this shape records a test failure and
  // stops parsing.
  std::vector<TResponse> list;
  while (!Out.empty()) {
    const size_t end = Out.find("\r\n\r\n");
    if (end == std::string::npos || Out.compare(0, 9, "HTTP/1.1 ") != 0) {
      ADD_FAILURE() << "unparsable output: " << Out;
      break;
    }
    TResponse r;
    // The head keeps the CRLF of its last header, so Header can find where that last value ends.
    r.Head = Out.substr(0, end + 2);
    r.Code = std::stoi(Out.substr(9, 3));
    Out.erase(0, end + 4);
    const std::string length = r.Header("Content-Length");
    if (length != "<none>") {
      const size_t n = std::stoul(length);
      r.Body = Out.substr(0, n);
      Out.erase(0, n);
    }
    list.push_back(std::move(r));
  }
  return list;
}

enum TKeepAlive { kKeepAliveOff, kKeepAliveOn };

// A server whose handlers log each dispatch and act on the document:
// /404 answers 404, /throw raises, /echo answers with the body, others "ok".
class HTTPServerRuntime : public ::testing::Test {
 protected:
  // handler builds one callback per dispatch kind. Which becomes the first word of each log entry,
  // as in "get POST /echo [hello]", where the bracketed part is the fully read request body. Last
  // is filled before the path decides the reply, so it is set even for /throw.
  void SetUp() override {
    auto handler = [this](const char* Which) {
      return [this, Which](TkstHTTPContext&, TkstHTTPRequestInfo& Req, TkstHTTPResponseInfo& Res) {
        std::string body;
        if (Req.PostStream) {
          body.assign(std::istreambuf_iterator<char>(*Req.PostStream), std::istreambuf_iterator<char>());
        }
        Log.push_back(std::string(Which) + " " + Req.Command + " " + Req.Document +
                      (body.empty() ? "" : " [" + body + "]"));
        Last.Params = Req.Params;
        Last.User = Req.AuthUsername;
        Last.Password = Req.AuthPassword;
        Last.Session = Req.Session;
        if (Req.Document == "/404") {
          Res.SetResponseNo(404);
        } else if (Req.Document == "/throw") {
          throw std::runtime_error("handler failed");
        } else if (Req.Document == "/echo") {
          Res.SetContentText(body);
          Res.SetContentType("text/plain");
        } else {
          Res.SetContentText("ok");
        }
      };
    };
    Server.OnCommandGet = handler("get");
    Server.OnCommandOther = handler("other");
    // Records the message of each handler exception the server reports, so tests can compare it
    // with the 500 body.
    Server.OnCommandError = [this](TkstHTTPContext&, TkstHTTPRequestInfo&, TkstHTTPResponseInfo&,
                                   const std::exception& E) { Errors.push_back(E.what()); };
  }

  // Each run gets a new context, replacing the previous one, and runs the whole connection
  // synchronously. The server must have disconnected by the end. Log and Last are not reset here,
  // so tests clear Log themselves.
  std::vector<TResponse> Run(std::vector<std::string> Pieces, TKeepAlive KeepAlive = kKeepAliveOff,
                             bool HoldOpen = false) {
    Server.SetKeepAlive(KeepAlive == kKeepAliveOn);
    Context = std::make_unique<TScriptedContext>(std::move(Pieces), HoldOpen);
    Server.DoExecuteHTTP(*Context);
    EXPECT_TRUE(Context->Disconnected);
    return Responses(Context->Output);
  }

  struct TLast {
    std::vector<std::string> Params;
    std::string User;
    std::string Password;
    TkstHTTPSessionPtr Session;
  } Last;
  TkstHTTPServer Server;
  std::unique_ptr<TScriptedContext> Context;
  std::vector<std::string> Log;
  std::vector<std::string> Errors;
};

// A minimal valid HTTP/1.1 request, often appended to another request to test pipelining on one
// read.
const char kGet[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

struct TCase {
  const char* Name;
  std::vector<std::string> Pieces;
  TKeepAlive KeepAlive;
  std::vector<int> Codes;
  std::vector<std::string> Log;
};

// An empty Codes list means no response bytes at all, as for the truncated head and truncated
// body. The "404 closes" case expects one response even though a second request follows with
// keep-alive on.
TEST_F(HTTPServerRuntime, RequestTable) {
  const std::string body5 = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
  const std::vector<TCase> cases = {
      {"missing Host on HTTP/1.1", {"GET / HTTP/1.1\r\n\r\n"}, kKeepAliveOn, {400}, {}},
      {"HTTP/1.0 needs no Host", {"GET / HTTP/1.0\r\n\r\n"}, kKeepAliveOn, {200}, {"get GET /"}},
      {"keep-alive off closes after one", {std::string(kGet) + kGet}, kKeepAliveOff, {200},
       {"get GET /"}},
      {"keep-alive on serves both", {std::string(kGet) + kGet}, kKeepAliveOn, {200, 200},
       {"get GET /", "get GET /"}},
      {"404 closes", {"GET /404 HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet)}, kKeepAliveOn,
       {404}, {"get GET /404"}},
      {"method override", {"POST /r HTTP/1.1\r\nHost: h\r\nX-HTTP-Method: PUT\r\nContent-Length: 0\r\n\r\n"},
       kKeepAliveOn, {200}, {"other PUT /r"}},
      {"PATCH is other", {"PATCH /r HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"}, kKeepAliveOn,
       {200}, {"other PATCH /r"}},
      {"body by length, in pieces", {body5, "he", "llo"}, kKeepAliveOn, {200},
       {"get POST /echo [hello]"}},
      {"chunked body",
       {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
        "2;x=1\r\nde\r\n0\r\n\r\n" + std::string(kGet)},
       kKeepAliveOn, {200, 200}, {"get POST /echo [abcde]", "get GET /"}},
      {"bad chunk size", {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       kKeepAliveOn, {400}, {}},
      {"unknown transfer coding", {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
       kKeepAliveOn, {400}, {}},
      {"POST without length but with data", {"POST /echo HTTP/1.1\r\nHost: h\r\n\r\n", "data"},
       kKeepAliveOn, {411}, {}},
      {"POST without length and without data", {"POST /echo HTTP/1.1\r\nHost: h\r\n\r\n"},
       kKeepAliveOn, {200}, {"get POST /echo"}},
      {"truncated body", {body5, "he"}, kKeepAliveOn, {}, {}},
      {"truncated head", {"GET / HTTP/1.1\r\nHo"}, kKeepAliveOn, {}, {}},
      {"negative length", {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n"}, kKeepAliveOn,
       {400}, {}},
      {"header without colon", {"GET / HTTP/1.1\r\nHost: h\r\nBroken\r\n\r\n"}, kKeepAliveOn, {400}, {}},
      {"bad percent in path", {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeepAliveOn, {400}, {}},
      {"bad percent in query", {"GET /?a=%z HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeepAliveOn, {400}, {}},
      {"handler exception is 500 and keeps the connection",
       {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet)}, kKeepAliveOn, {500, 200},
       {"get GET /throw", "get GET /"}},
      {"expectation refused", {"POST /echo HTTP/1.1\r\nHost: h\r\nExpect: fancy\r\nContent-Length: 1\r\n\r\n"},
       kKeepAliveOn, {417}, {}},
      {"blank lines before a request", {"\r\n\r\n" + std::string(kGet)}, kKeepAliveOn, {200},
       {"get GET /"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Handlers append to Log on every dispatch, so it is cleared per case to compare only that
    // case's entries.
    Log.clear();
    const auto responses = Run(c.Pieces, c.KeepAlive);
    std::vector<int> codes;
    for (const auto& r : responses) codes.push_back(r.Code);
    EXPECT_EQ(codes, c.Codes);
    EXPECT_EQ(Log, c.Log);
    // Fewer log entries than responses means the last response came from the server without a
    // handler, so it must be the default HTML page with Connection: close. For example, "missing
    // Host" expects {400} with an empty log, so it is checked; "handler exception" expects {500,
    // 200} with two entries, so it is not.
    if (!responses.empty() && responses.size() == c.Codes.size() && Log.size() < c.Codes.size()) {
      // Refused before any handler: the default page and a close.
      EXPECT_EQ(responses.back().Header("Connection"), "close");
      EXPECT_EQ(responses.back().Body.rfind("<HTML><BODY><B>", 0), 0u);
    }
  }
}

TEST_F(HTTPServerRuntime, MissingHostGetsTheDefaultPage) {
  const auto r = Run({"GET / HTTP/1.1\r\n\r\n"}, kKeepAliveOn);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Body, "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>");
  EXPECT_EQ(r[0].Header("Connection"), "close");
}

// The surrounding spaces given to SetServerSoftware must not appear in the Server header. The HEAD
// response ends at its empty line with no body, so the next status line starts right after it;
// searching from offset 1 skips the first status line.
TEST_F(HTTPServerRuntime, HeadCarriesHeadersWithoutBody) {
  Server.SetServerSoftware(" kstWebSockets 2023.2.0 ");
  Context = std::make_unique<TScriptedContext>(
      std::vector<std::string>{"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet)});
  Server.SetKeepAlive(true);
  Server.DoExecuteHTTP(*Context);
  const std::string& out = Context->Output;
  const size_t second = out.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << out;
  const std::string head = out.substr(0, second);
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Server: kstWebSockets 2023.2.0\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(Responses(out.substr(second))[0].Body, "ok");
}

// With no authentication handler, a Bearer token gets 401 with a Basic challenge and no dispatch.
// The connection still serves the pipelined second request, which is the only log entry.
TEST_F(HTTPServerRuntime, AuthorizationSchemes) {
  auto r = Run({"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\n\r\n" + std::string(kGet)},
               kKeepAliveOn);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Code, 401);
  EXPECT_EQ(r[0].Body, "Unsupported authorization scheme.");
  EXPECT_EQ(r[0].Header("WWW-Authenticate"), "Basic");
  EXPECT_EQ(r[0].Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Log.size() == 1 && Log[0] == "get GET /");  // only the second request
  EXPECT_TRUE(Errors.empty());

  Log.clear();
  // The expected values show the credentials are split at the first colon only, so the password
  // keeps its own colon.
  r = Run({"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 200);
  EXPECT_EQ(Last.User, "user");
  EXPECT_EQ(Last.Password, "pa:ss");

  // A Basic value that cannot be decoded is refused with 401.
  r = Run({"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic !!!\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 401);

  // The handler claims only Bearer tokens and copies the token into the user name, which the next
  // request then exposes through Last.User.
  Server.OnParseAuthentication = [](TkstHTTPContext&, const std::string& Type,
                                    const std::string& Data, std::string& User, std::string&,
                                    bool& Handled) {
    Handled = Type == "Bearer";
    User = Data;
  };
  r = Run({"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 200);
  EXPECT_EQ(Last.User, "tok");
}

TEST_F(HTTPServerRuntime, HandlerExceptionBecomes500AndRaisesTheErrorEvent) {
  const auto r = Run({"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 500);
  EXPECT_EQ(r[0].Body, "handler failed");
  EXPECT_EQ(Errors, std::vector<std::string>{"handler failed"});
}

// The interim status comes before the final response. It is removed before calling Responses so
// the check covers only the echoed body. The mixed-case "100-Continue" is still recognized.
TEST_F(HTTPServerRuntime, ExpectContinueSendsTheInterimStatus) {
  Context = std::make_unique<TScriptedContext>(std::vector<std::string>{
      "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", "hi"});
  Server.DoExecuteHTTP(*Context);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(Context->Output.rfind(interim, 0), 0u) << Context->Output;
  const auto r = Responses(Context->Output.substr(interim.size()));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Body, "hi");
}

// 14 is the length of "a=x+y&b=%C3%A9" (5 + 1 + 8). The expected list puts the form fields before
// the query field, with '+' decoded to a space and the percent escapes decoded to their two raw
// bytes.
TEST_F(HTTPServerRuntime, FormAndQueryParameters) {
  Run({"POST /f?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 14\r\n\r\na=x+y&b=%C3%A9"});
  EXPECT_EQ(Last.Params, (std::vector<std::string>{"a=x y", "b=\xC3\xA9", "q=1"}));
  Run({"GET /f?q=1&r=a+b HTTP/1.1\r\nHost: h\r\n\r\n"});
  EXPECT_EQ(Last.Params, (std::vector<std::string>{"q=1", "r=a b"}));
  // With parameter parsing off, the query string produces no parameters at all.
  Server.SetParseParams(false);
  Run({"GET /f?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"});
  EXPECT_TRUE(Last.Params.empty());
}

// No body is supplied in any of these requests, so each 413 must be decided from the head alone.
// In the chunked case, the two sizes of 8 add up to 16, which is over the limit of 10, before the
// second chunk's data arrives. The empty log shows no handler ran.
TEST_F(HTTPServerRuntime, BodiesBeyondTheMaximumAreRefusedBeforeReading) {
  Server.SetMaximumContentLength(10);
  auto r = Run({"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 413);
  r = Run({"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999999999\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 413);
  r = Run({"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 413);
  EXPECT_TRUE(Log.empty());
}

// Called directly instead of through Run, because the exception leaves DoExecuteHTTP. The server
// must still disconnect and write nothing.
TEST_F(HTTPServerRuntime, UnparsableRequestLineEndsTheConnectionWithAnError) {
  Context = std::make_unique<TScriptedContext>(std::vector<std::string>{"HELLO\r\n\r\n"});
  try {
    Server.DoExecuteHTTP(*Context);
    ADD_FAILURE() << "no exception";
  } catch (const TkstHTTPException& e) {
    EXPECT_STREQ(e.what(), "Error in parsing command.");
  }
  EXPECT_TRUE(Context->Disconnected);
  EXPECT_EQ(Context->Output, "");
}

// Refusing headers without OnHeadersBlocked gives the default 403 page. Once the handler is set,
// its code, reason text and body replace it. 26 is the length of "HTTP/1.1 451 Unavailable\r\n" (9
// + 4 + 11 + 2).
TEST_F(HTTPServerRuntime, BlockedHeadersAreAnsweredByTheBlockedHandler) {
  Server.OnHeadersAvailable = [](TkstHTTPContext&, const std::string& Uri,
                                 const TkstHTTPHeaderList&, bool& Continue) {
    Continue = Uri != "/private";
  };
  auto r = Run({"GET /private HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeepAliveOn);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 403);
  EXPECT_EQ(r[0].Body, "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>");
  Server.OnHeadersBlocked = [](TkstHTTPContext&, const TkstHTTPHeaderList&, int& Code,
                               std::string& Text, std::string& Content) {
    Code = 451;
    Text = "Unavailable";
    Content = "no";
  };
  r = Run({"GET /private HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeepAliveOn);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 451);
  EXPECT_EQ(r[0].Head.substr(0, 26), "HTTP/1.1 451 Unavailable\r\n");
  EXPECT_EQ(r[0].Body, "no");
  EXPECT_TRUE(Log.empty());
}

// HoldOpen makes the exhausted context report timeouts. A partly read head then gets 408, while a
// connection that is idle after a complete request closes with no second response.
TEST_F(HTTPServerRuntime, StalledRequestsTimeOutWhenABoundIsSet) {
  Server.SetReadTimeOut(10);
  auto r = Run({"GET / HTTP/1.1\r\nHo"}, kKeepAliveOn, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 408);
  // An idle kept connection just closes.
  r = Run({kGet}, kKeepAliveOn, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 200);
}

// After StartupSessions, changing the session state or the cookie name throws. 16 is the length of
// "IDHTTPSESSIONID=", and the exact-match check fixes the id at 15 characters. Sending the cookie
// back finds the same session without a new Set-Cookie. The final event list shows one start and
// one end for that id only.
TEST_F(HTTPServerRuntime, SessionsStartByCookieAndAreFoundAgain) {
  Server.SetSessionState(true);
  Server.SetSessionTimeOut(60'000);
  Server.SetAutoStartSession(true);
  std::vector<std::string> events;
  Server.OnSessionStart = [&](const TkstHTTPSessionPtr& S) { events.push_back("start " + S->SessionID()); };
  Server.OnSessionEnd = [&](const TkstHTTPSessionPtr& S) { events.push_back("end " + S->SessionID()); };
  Server.StartupSessions();
  EXPECT_THROW(Server.SetSessionState(false), TkstHTTPException);
  EXPECT_THROW(Server.SetSessionIDCookieName("X"), TkstHTTPException);

  auto r = Run({kGet});
  ASSERT_EQ(r.size(), 1u);
  const std::string cookie = r[0].Header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("IDHTTPSESSIONID=", 0), 0u) << cookie;
  const std::string id = cookie.substr(16, 15);
  EXPECT_EQ(cookie, "IDHTTPSESSIONID=" + id + "; Path=/");
  ASSERT_TRUE(Last.Session);
  EXPECT_EQ(Last.Session->SessionID(), id);

  r = Run({"GET / HTTP/1.1\r\nHost: h\r\nCookie: IDHTTPSESSIONID=" + id + "\r\n\r\n"});
  EXPECT_EQ(r[0].Header("Set-Cookie"), "<none>");
  ASSERT_TRUE(Last.Session);
  EXPECT_EQ(Last.Session->SessionID(), id);

  // An unknown id may stop the request.
  Server.OnInvalidSession = [](TkstHTTPContext&, TkstHTTPRequestInfo&, TkstHTTPResponseInfo& Res,
                               bool& Continue, const std::string& Invalid) {
    Continue = false;
    Res.SetResponseNo(403);
    Res.SetContentText("bad session " + Invalid);
  };
  Log.clear();
  r = Run({"GET / HTTP/1.1\r\nHost: h\r\nCookie: IDHTTPSESSIONID=NOPE\r\n\r\n"});
  EXPECT_EQ(r[0].Code, 403);
  EXPECT_EQ(r[0].Body, "bad session NOPE");
  EXPECT_TRUE(Log.empty());

  Server.ShutdownSessions();
  EXPECT_EQ(events, (std::vector<std::string>{"start " + id, "end " + id}));
}

// Enabling sessions without a timeout leaves them off after StartupSessions. With no handler,
// DoQuerySSLPort answers true for 443 and false for 8080, and OnQuerySSLPort can turn any port
// into an SSL port.
TEST(HTTPServerSettings, SessionStateNeedsATimeoutAndCookieNamesMustBeNamed) {
  TkstHTTPServer server;
  EXPECT_EQ(server.SessionIDCookieName(), "IDHTTPSESSIONID");
  EXPECT_THROW(server.SetSessionIDCookieName("  "), TkstHTTPException);
  server.SetSessionState(true);
  server.StartupSessions();
  EXPECT_FALSE(server.SessionState());  // no timeout: sessions off
  server.ShutdownSessions();
  EXPECT_TRUE(server.DoQuerySSLPort(443));
  EXPECT_FALSE(server.DoQuerySSLPort(8080));
  server.OnQuerySSLPort = [](uint16_t, bool& Use) { Use = true; };
  EXPECT_TRUE(server.DoQuerySSLPort(8080));
}

}  // namespace
}  // namespace kst
