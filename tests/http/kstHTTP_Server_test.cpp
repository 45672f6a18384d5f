/*
 * Drives TkstHTTPServer in two ways. DoExecuteHTTP runs a whole connection synchronously over
 * TScriptedContext, which feeds scripted input pieces one per read and records the output.
 * Responses then splits that output by Content-Length so codes, headers and bodies can be compared
 * with what the handlers logged. HTTPLoopback instead activates the server on a loopback port and
 * talks to it through real sockets, threads and, when installed, curl, reading each reply with
 * ReadResponse. In both, the handlers installed in SetUp log every dispatch, so a missing log
 * entry shows a request was answered before reaching a handler.
 */
#include "http/kstHTTP_Server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "transport/kstTCP_TestSupport.h"

namespace kst {
namespace {

// A connection that delivers its input in the given pieces, one per read,
// and records what is written. With HoldOpen the peer stays silent instead
// of closing once the pieces are used up.
class TScriptedContext : public TkstHTTPContext {
 public:
  explicit TScriptedContext(std::vector<std::string> Pieces, bool HoldOpen = false)
      : FPieces(std::move(Pieces)), FHoldOpen(HoldOpen) {}

  // Each read appends the next piece and reports data. Once the pieces are used up, a held-open
  // peer reports a timeout only for a bounded wait, so a read with a negative timeout still ends
  // in a close.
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
  // Disconnect only flips the flag that Connected reports and Run checks.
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

// One parsed reply; Head ends with the CR LF of its last header line.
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
  std::vector<TResponse> list;
  while (!Out.empty()) {
    const size_t end = Out.find("\r\n\r\n");
    // Output that does not start with a status line or has no blank line is reported as a failure,
    // and the rest is dropped.
    if (end == std::string::npos || Out.compare(0, 9, "HTTP/1.1 ") != 0) {
      ADD_FAILURE() << "unparsable output: " << Out;
      break;
    }
    TResponse r;
    // end + 2 keeps the last header's CR LF so Header can find where that value ends; the code is
    // the three digits after "HTTP/1.1 ".
    r.Head = Out.substr(0, end + 2);
    r.Code = std::stoi(Out.substr(9, 3));
    Out.erase(0, end + 4);
    const std::string length = r.Header("Content-Length");
    // Without Content-Length no body is taken, so the next reply is expected to start right after
    // the blank line.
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
  void SetUp() override {
    // Builds one handler per command family; Which tags its log entries as get or other.
    auto handler = [this](const char* Which) {
      return [this, Which](TkstHTTPContext&, TkstHTTPRequestInfo& Req, TkstHTTPResponseInfo& Res) {
        std::string body;
        // The body is read to its end, so each dispatch logs and echoes exactly what the server
        // decoded.
        if (Req.PostStream) {
          body.assign(std::istreambuf_iterator<char>(*Req.PostStream),
                      std::istreambuf_iterator<char>());
        }
        Log.push_back(std::string(Which) + " " + Req.Command + " " + Req.Document +
                      (body.empty() ? "" : " [" + body + "]"));
        // Last keeps what the latest dispatch saw, for later checks.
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
    // Handler errors are collected so tests can see which messages the error event received.
    Server.OnCommandError = [this](TkstHTTPContext&, TkstHTTPRequestInfo&, TkstHTTPResponseInfo&,
                                   const std::exception& E) { Errors.push_back(E.what()); };
  }

  // Runs one whole connection until the context closes, times out or is disconnected, and expects
  // the server to disconnect at the end. The context stays in Context so tests can inspect it
  // afterwards.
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

// A complete request that the handlers answer with "ok".
const char kGet[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

struct TCase {
  const char* Name;
  std::vector<std::string> Pieces;
  TKeepAlive KeepAlive;
  std::vector<int> Codes;
  std::vector<std::string> Log;
};

// An HTTP/1.1 request without Host gets 400, while HTTP/1.0 needs none. X-HTTP-Method overrides
// the command, and POST itself goes to the get handler. A chunk extension after ';' is skipped,
// and blank lines before a request are ignored.
TEST_F(HTTPServerRuntime, RequestTable) {
  // The head of a POST that declares 5 body bytes; cases send those bytes separately or not at
  // all.
  const std::string body5 = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
  // Each case lists the expected codes in order and the expected log. A code with no log entry
  // means the server answered before any handler ran. No code at all, as for a truncated head or
  // body, means the connection ended without a reply. With keep-alive off, or after a 404, the
  // request that follows is never answered.
  const std::vector<TCase> cases = {
      {"missing Host on HTTP/1.1", {"GET / HTTP/1.1\r\n\r\n"}, kKeepAliveOn, {400}, {}},
      {"HTTP/1.0 needs no Host", {"GET / HTTP/1.0\r\n\r\n"}, kKeepAliveOn, {200}, {"get GET /"}},
      {"keep-alive off closes after one",
       {std::string(kGet) + kGet},
       kKeepAliveOff,
       {200},
       {"get GET /"}},
      {"keep-alive on serves both",
       {std::string(kGet) + kGet},
       kKeepAliveOn,
       {200, 200},
       {"get GET /", "get GET /"}},
      {"404 closes",
       {"GET /404 HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet)},
       kKeepAliveOn,
       {404},
       {"get GET /404"}},
      {"method override",
       {"POST /r HTTP/1.1\r\nHost: h\r\nX-HTTP-Method: PUT\r\nContent-Length: 0\r\n\r\n"},
       kKeepAliveOn,
       {200},
       {"other PUT /r"}},
      {"PATCH is other",
       {"PATCH /r HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
       kKeepAliveOn,
       {200},
       {"other PATCH /r"}},
      {"body by length, in pieces",
       {body5, "he", "llo"},
       kKeepAliveOn,
       {200},
       {"get POST /echo [hello]"}},
      {"chunked body",
       {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
        "2;x=1\r\nde\r\n0\r\n\r\n" + std::string(kGet)},
       kKeepAliveOn,
       {200, 200},
       {"get POST /echo [abcde]", "get GET /"}},
      {"bad chunk size",
       {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       kKeepAliveOn,
       {400},
       {}},
      {"unknown transfer coding",
       {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
       kKeepAliveOn,
       {400},
       {}},
      {"POST without length but with data",
       {"POST /echo HTTP/1.1\r\nHost: h\r\n\r\n", "data"},
       kKeepAliveOn,
       {411},
       {}},
      {"POST without length and without data",
       {"POST /echo HTTP/1.1\r\nHost: h\r\n\r\n"},
       kKeepAliveOn,
       {200},
       {"get POST /echo"}},
      {"truncated body", {body5, "he"}, kKeepAliveOn, {}, {}},
      {"truncated head", {"GET / HTTP/1.1\r\nHo"}, kKeepAliveOn, {}, {}},
      {"negative length",
       {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n"},
       kKeepAliveOn,
       {400},
       {}},
      {"header without colon",
       {"GET / HTTP/1.1\r\nHost: h\r\nBroken\r\n\r\n"},
       kKeepAliveOn,
       {400},
       {}},
      {"bad percent in path", {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeepAliveOn, {400}, {}},
      {"bad percent in query", {"GET /?a=%z HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeepAliveOn, {400}, {}},
      {"handler exception is 500 and keeps the connection",
       {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet)},
       kKeepAliveOn,
       {500, 200},
       {"get GET /throw", "get GET /"}},
      {"expectation refused",
       {"POST /echo HTTP/1.1\r\nHost: h\r\nExpect: fancy\r\nContent-Length: 1\r\n\r\n"},
       kKeepAliveOn,
       {417},
       {}},
      {"blank lines before a request",
       {"\r\n\r\n" + std::string(kGet)},
       kKeepAliveOn,
       {200},
       {"get GET /"}},
  };
  // Log is cleared for each case; Last and Errors are not, and no case here checks them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Log.clear();
    const auto responses = Run(c.Pieces, c.KeepAlive);
    std::vector<int> codes;
    for (const auto& r : responses) codes.push_back(r.Code);
    EXPECT_EQ(codes, c.Codes);
    EXPECT_EQ(Log, c.Log);
    // The last reply was refused early only when every expected reply arrived but fewer handlers
    // ran than replies were sent.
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

TEST_F(HTTPServerRuntime, HeadCarriesHeadersWithoutBody) {
  Server.SetServerSoftware(" kstWebSockets 2023.2.0 ");
  Context = std::make_unique<TScriptedContext>(
      std::vector<std::string>{"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet)});
  Server.SetKeepAlive(true);
  Server.DoExecuteHTTP(*Context);
  const std::string& out = Context->Output;
  // Searching from offset 1 skips the HEAD reply's own status line and finds the GET reply that
  // follows it.
  const size_t second = out.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << out;
  const std::string head = out.substr(0, second);
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Server: kstWebSockets 2023.2.0\r\n"), std::string::npos);
  // The HEAD reply ends right after its blank line, with no body before the next status line.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(Responses(out.substr(second))[0].Body, "ok");
}

TEST_F(HTTPServerRuntime, AuthorizationSchemes) {
  // A Bearer header with no authentication handler installed gets 401 without reaching the command
  // handler. The connection still stays open for the request behind it.
  auto r =
      Run({"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\n\r\n" + std::string(kGet)},
          kKeepAliveOn);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Code, 401);
  EXPECT_EQ(r[0].Body, "Unsupported authorization scheme.");
  EXPECT_EQ(r[0].Header("WWW-Authenticate"), "Basic");
  EXPECT_EQ(r[0].Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Log.size() == 1 && Log[0] == "get GET /");  // only the second request
  EXPECT_TRUE(Errors.empty());

  Log.clear();
  // The expected user and password show that a password keeps its own colon: only the first colon
  // splits the pair.
  r = Run({"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 200);
  EXPECT_EQ(Last.User, "user");
  EXPECT_EQ(Last.Password, "pa:ss");

  // Credentials that are not valid base64 give 401.
  r = Run({"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic !!!\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 401);

  // Once the handler reports Handled for Bearer, the request passes and the user is taken from the
  // token text.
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
  // The 500 reply carries the exception message as its body, and the error event receives the same
  // text.
  const auto r = Run({"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 500);
  EXPECT_EQ(r[0].Body, "handler failed");
  EXPECT_EQ(Errors, std::vector<std::string>{"handler failed"});
}

TEST_F(HTTPServerRuntime, ExpectContinueSendsTheInterimStatus) {
  // The expectation is written in mixed case. The interim status must come before the final reply,
  // which then echoes the two body bytes.
  Context = std::make_unique<TScriptedContext>(std::vector<std::string>{
      "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", "hi"});
  Server.DoExecuteHTTP(*Context);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(Context->Output.rfind(interim, 0), 0u) << Context->Output;
  const auto r = Responses(Context->Output.substr(interim.size()));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Body, "hi");
}

TEST_F(HTTPServerRuntime, FormAndQueryParameters) {
  // Form fields from the body come first, then the query's, each with + read as a space and
  // percent escapes decoded.
  Run(
      {"POST /f?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 14\r\n\r\na=x+y&b=%C3%A9"});
  EXPECT_EQ(Last.Params, (std::vector<std::string>{"a=x y", "b=\xC3\xA9", "q=1"}));
  Run({"GET /f?q=1&r=a+b HTTP/1.1\r\nHost: h\r\n\r\n"});
  EXPECT_EQ(Last.Params, (std::vector<std::string>{"q=1", "r=a b"}));
  // With parameter parsing off, no parameters are filled at all.
  Server.SetParseParams(false);
  Run({"GET /f?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"});
  EXPECT_TRUE(Last.Params.empty());
}

TEST_F(HTTPServerRuntime, BodiesBeyondTheMaximumAreRefusedBeforeReading) {
  // Every body over 10 bytes is refused with 413 before any handler runs. This covers a declared
  // 11, a fifteen-digit length, and chunks that reach 16 at the second size line before its data
  // arrives.
  Server.SetMaximumContentLength(10);
  auto r = Run({"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 413);
  r = Run({"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999999999\r\n\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 413);
  r =
      Run({"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
           "chunked\r\n\r\n8\r\n12345678\r\n8\r\n"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 413);
  EXPECT_TRUE(Log.empty());
}

TEST_F(HTTPServerRuntime, UnparsableRequestLineEndsTheConnectionWithAnError) {
  // A request line that cannot be parsed makes DoExecuteHTTP throw; the context ends disconnected,
  // with nothing written.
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

TEST_F(HTTPServerRuntime, BlockedHeadersAreAnsweredByTheBlockedHandler) {
  // Setting Continue to false for /private stops the request after its head, with 403 and its
  // default page.
  Server.OnHeadersAvailable = [](TkstHTTPContext&, const std::string& Uri,
                                 const TkstHTTPHeaderList&,
                                 bool& Continue) { Continue = Uri != "/private"; };
  auto r = Run({"GET /private HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeepAliveOn);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 403);
  EXPECT_EQ(r[0].Body, "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>");
  // The blocked handler may choose the code, the reason text and the body itself.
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

TEST_F(HTTPServerRuntime, StalledRequestsTimeOutWhenABoundIsSet) {
  // With a 10 ms bound, a head that never completes gets 408, while a connection left idle after a
  // full reply closes without one.
  Server.SetReadTimeOut(10);
  auto r = Run({"GET / HTTP/1.1\r\nHo"}, kKeepAliveOn, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 408);
  // An idle kept connection just closes.
  r = Run({kGet}, kKeepAliveOn, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Code, 200);
}

TEST_F(HTTPServerRuntime, SessionsStartByCookieAndAreFoundAgain) {
  // Sessions need both the state flag and a timeout; auto start makes the first request create
  // one.
  Server.SetSessionState(true);
  Server.SetSessionTimeOut(60'000);
  Server.SetAutoStartSession(true);
  std::vector<std::string> events;
  Server.OnSessionStart = [&](const TkstHTTPSessionPtr& S) {
    events.push_back("start " + S->SessionID());
  };
  Server.OnSessionEnd = [&](const TkstHTTPSessionPtr& S) {
    events.push_back("end " + S->SessionID());
  };
  // After StartupSessions the session state and cookie name are fixed, and changing them throws.
  Server.StartupSessions();
  EXPECT_THROW(Server.SetSessionState(false), TkstHTTPException);
  EXPECT_THROW(Server.SetSessionIDCookieName("X"), TkstHTTPException);

  auto r = Run({kGet});
  ASSERT_EQ(r.size(), 1u);
  const std::string cookie = r[0].Header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("IDHTTPSESSIONID=", 0), 0u) << cookie;
  // The id is the 15 characters after the 16-character name and '=', as the exact match below
  // confirms.
  const std::string id = cookie.substr(16, 15);
  EXPECT_EQ(cookie, "IDHTTPSESSIONID=" + id + "; Path=/");
  ASSERT_TRUE(Last.Session);
  EXPECT_EQ(Last.Session->SessionID(), id);

  // Sending the id back finds the same session, and no new cookie is set.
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
  // The invalid-session handler refuses the unknown id with its own reply, and the command handler
  // never runs.
  r = Run({"GET / HTTP/1.1\r\nHost: h\r\nCookie: IDHTTPSESSIONID=NOPE\r\n\r\n"});
  EXPECT_EQ(r[0].Code, 403);
  EXPECT_EQ(r[0].Body, "bad session NOPE");
  EXPECT_TRUE(Log.empty());

  // Shutting down ends the one session, so the start and end events pair up.
  Server.ShutdownSessions();
  EXPECT_EQ(events, (std::vector<std::string>{"start " + id, "end " + id}));
}

// Opens the protected port query for the settings test.
class TSSLPortServer : public TkstHTTPServer {
 public:
  using TkstHTTPServer::QuerySSLPort;
};

TEST(HTTPServerSettings, SessionStateNeedsATimeoutAndCookieNamesMustBeNamed) {
  TSSLPortServer server;
  // The default cookie name is IDHTTPSESSIONID; a name made only of spaces is refused.
  EXPECT_EQ(server.SessionIDCookieName(), "IDHTTPSESSIONID");
  EXPECT_THROW(server.SetSessionIDCookieName("  "), TkstHTTPException);
  server.SetSessionState(true);
  server.StartupSessions();
  EXPECT_FALSE(server.SessionState());  // no timeout: sessions off
  server.ShutdownSessions();
  // Without a handler, 443 counts as an SSL port and 8080 does not. Once a handler is set, its
  // answer decides, so 443 becomes false.
  EXPECT_TRUE(server.QuerySSLPort(443));
  EXPECT_FALSE(server.QuerySSLPort(8080));
  server.OnQuerySSLPort = [](uint16_t Port, bool& Use) { Use = Port == 8443; };
  EXPECT_TRUE(server.QuerySSLPort(8443));
  EXPECT_FALSE(server.QuerySSLPort(443));
}

// ---------------------------------------------------------------------------
// Over loopback sockets

using test::TEventLog;
using test::TSocket;

// Reads one response from Fd (bytes after it stay in Carry); Code 0 when the
// peer closed or the wait ran out first.
TResponse ReadResponse(const TSocket& Socket, std::string& Carry) {
  // Waits at most test::kWait, polling in 100 ms steps so the deadline is checked even when
  // nothing arrives.
  const auto deadline = std::chrono::steady_clock::now() + test::kWait;
  // A reply is complete once its head and Content-Length bytes of body are in Carry. Code is set
  // only then, so returning early leaves it 0. Bytes past the reply stay in Carry for the next
  // call, which pipelined tests rely on.
  auto complete = [&](TResponse& R) {
    const size_t end = Carry.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    R.Head = Carry.substr(0, end + 2);
    const std::string length = R.Header("Content-Length");
    const size_t n = length == "<none>" ? 0 : std::stoul(length);
    if (Carry.size() < end + 4 + n) return false;
    R.Code = std::stoi(Carry.substr(9, 3));
    R.Body = Carry.substr(end + 4, n);
    Carry.erase(0, end + 4 + n);
    return true;
  };
  TResponse r;
  while (!complete(r) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{Socket.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(Socket.Fd(), chunk, sizeof chunk, 0);
    // A result of zero or less from recv means the peer closed or the read failed, so the wait
    // ends there.
    if (n <= 0) break;
    Carry.append(chunk, static_cast<size_t>(n));
  }
  return r;
}

// An HTTP server on 127.0.0.1 port 0 whose handlers echo what they saw.
class HTTPLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; Start reads the chosen one after activation.
    Server.Bindings().Add("127.0.0.1", 0, ipV4);
    Server.SetServerSoftware("kstWebSockets 2023.2.0");
    auto handler = [this](const char* Which) {
      return [this, Which](TkstHTTPContext& C, TkstHTTPRequestInfo& Req,
                           TkstHTTPResponseInfo& Res) {
        std::string body;
        if (Req.PostStream) {
          body.assign(std::istreambuf_iterator<char>(*Req.PostStream),
                      std::istreambuf_iterator<char>());
        }
        // The peer port is logged so a test can tell whether two requests shared one connection.
        const uint16_t peer = C.TCPContext() ? C.TCPContext()->Binding().PeerPort() : 0;
        Log.Add(std::string(Which) + " " + Req.Command + " " + Req.Document + " port " +
                std::to_string(peer));
        if (Req.Document == "/404") {
          Res.SetResponseNo(404);
        } else {
          Res.SetContentText(Req.Command + " " + Req.Document + (body.empty() ? "" : ":" + body));
          Res.SetContentType("text/plain");
        }
      };
    };
    Server.OnCommandGet = handler("get");
    Server.OnCommandOther = handler("other");
    // Exceptions raised on a connection are logged so tests can assert that none, or a specific
    // one, occurred.
    Server.OnException = [this](TkstTCPContext&, const std::exception& E) {
      Log.Add(std::string("exception ") + E.what());
    };
  }
  void TearDown() override { Server.SetActive(false); }
  void Start(TKeepAlive KeepAlive) {
    Server.SetKeepAlive(KeepAlive == kKeepAliveOn);
    Server.SetActive(true);
    Port = Server.Bindings()[0].Port();
  }
  TSocket Connect() { return test::ConnectTo("127.0.0.1", Port); }
  std::string URL(const std::string& Path) {
    return "http://127.0.0.1:" + std::to_string(Port) + Path;
  }

  TkstHTTPServer Server;
  TEventLog Log;
  uint16_t Port = 0;
};

enum TAfter { kThenOpen, kThenClosed };

TEST_F(HTTPLoopback, EdgeCasesOverRealSockets) {
  Start(kKeepAliveOn);
  struct TSocketCase {
    const char* Name;
    std::string Request;
    int Code;
    const char* Body;  // nullptr: not checked
    TAfter After;
  };
  // For each case the code and Server header are checked. The connection must then either close or
  // answer a second request on the same socket.
  const std::vector<TSocketCase> cases = {
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400,
       "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>", kThenClosed},
      {"plain GET keeps the connection", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 200, "GET /a",
       kThenOpen},
      {"404 closes", "GET /404 HTTP/1.1\r\nHost: h\r\n\r\n", 404, nullptr, kThenClosed},
      {"override to PUT",
       "POST /o HTTP/1.1\r\nHost: h\r\nX-HTTP-Method: PUT\r\nContent-Length: 2\r\n\r\nab", 200,
       "PUT /o:ab", kThenOpen},
      {"HEAD", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", kThenOpen},
      {"foreign authorization scheme",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Digest x\r\n\r\n", 401,
       "Unsupported authorization scheme.", kThenOpen},
      {"chunked body",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n",
       200, "POST /c:wikipedia", kThenOpen},
      {"length required", "PUT /p HTTP/1.1\r\nHost: h\r\n\r\nbody without length", 411, nullptr,
       kThenClosed},
      {"expectation failed",
       "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 3\r\n\r\n", 417, nullptr,
       kThenClosed},
      {"bad chunk size", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       400, nullptr, kThenClosed},
      {"too many header lines",
       "GET / HTTP/1.1\r\nHost: h\r\n" +
           [] {
             std::string lines;
             // 1100 header lines are expected to exceed the server's limit and get 431.
             for (int i = 0; i < 1100; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
             return lines;
           }() +
           "\r\n",
       431, nullptr, kThenClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSocket client = Connect();
    ASSERT_TRUE(client.Valid());
    client.Send(c.Request);
    std::string carry;
    const TResponse r = ReadResponse(client, carry);
    EXPECT_EQ(r.Code, c.Code) << r.Head;
    if (c.Body) {
      EXPECT_EQ(r.Body, c.Body);
    }
    EXPECT_EQ(r.Header("Server"), "kstWebSockets 2023.2.0");
    if (c.After == kThenClosed) {
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(client.WaitPeerClosed());
    } else {
      client.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
      const TResponse again = ReadResponse(client, carry);
      EXPECT_EQ(again.Code, 200);
      EXPECT_EQ(again.Body, "GET /again");
    }
  }
  // None of these cases may end in a parse error.
  EXPECT_EQ(Log.Count("exception Error in parsing command."), 0u);
}

TEST_F(HTTPLoopback, HeadHasTheHeadersOfGetAndNoBody) {
  Start(kKeepAliveOn);
  TSocket client = Connect();
  // Both requests go in one send. The HEAD reply must end exactly where the GET reply starts, so
  // nothing is left in carry after the two reads.
  client.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string carry;
  const TResponse head = ReadResponse(client, carry);
  const TResponse get = ReadResponse(client, carry);
  EXPECT_EQ(head.Code, 200);
  EXPECT_EQ(head.Header("Content-Length"), "0");
  EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
  EXPECT_EQ(get.Body, "GET /x");
  EXPECT_TRUE(carry.empty()) << "HEAD sent a body: " << carry;
}

TEST_F(HTTPLoopback, KeepAliveOffClosesEveryResponse) {
  Start(kKeepAliveOff);
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    TSocket client = Connect();
    // An explicit keep-alive from the client is still overridden when keep-alive is off, for both
    // protocol versions.
    client.Send(std::string("GET / ") + version + "\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
    std::string carry;
    const TResponse r = ReadResponse(client, carry);
    EXPECT_EQ(r.Code, 200) << version;
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.WaitPeerClosed()) << version;
  }
}

TEST_F(HTTPLoopback, PeerLeavingMidRequestEndsQuietly) {
  Start(kKeepAliveOn);
  {
    // The first client leaves with most of the declared body unsent, and the second resets
    // mid-head; neither may produce an exception.
    TSocket client = Connect();
    client.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly a part");
  }
  {
    TSocket client = Connect();
    client.Send("GET / HTTP/1.1\r\nHo");
    client.Reset();
  }
  // The server still answers afterwards, and nothing was reported.
  TSocket client = Connect();
  client.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string carry;
  EXPECT_EQ(ReadResponse(client, carry).Body, "GET /after");
  for (const auto& event : Log.Events())
    EXPECT_EQ(event.find("exception"), std::string::npos) << event;
}

TEST_F(HTTPLoopback, GarbageRequestLineIsReportedAndClosed) {
  Start(kKeepAliveOn);
  TSocket client = Connect();
  client.Send("HELLO\r\n");
  EXPECT_TRUE(client.WaitPeerClosed());
  EXPECT_TRUE(Log.WaitFor("exception Error in parsing command."));
}

TEST_F(HTTPLoopback, SessionsFromSeveralClientsAtOnce) {
  Server.SetSessionState(true);
  Server.SetSessionTimeOut(60'000);
  Server.SetAutoStartSession(true);
  Start(kKeepAliveOn);
  constexpr int kClients = 4;
  std::vector<std::string> ids(kClients);
  std::vector<int> reused(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only its own slot of ids and reused, so the vectors need no lock.
    clients.emplace_back([&, i] {
      TSocket client = Connect();
      std::string carry;
      client.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
      const TResponse first = ReadResponse(client, carry);
      const std::string cookie = first.Header("Set-Cookie");
      // The name=value pair before ';' is sent back as it came.
      ids[i] = cookie.substr(0, cookie.find(';'));
      for (int n = 0; n < 5; ++n) {
        client.Send("GET /s HTTP/1.1\r\nHost: h\r\nCookie: " + ids[i] + "\r\n\r\n");
        const TResponse again = ReadResponse(client, carry);
        // A reply counts as reuse when it succeeds without setting a new cookie.
        reused[i] += again.Code == 200 && again.Header("Set-Cookie") == "<none>";
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(ids[i].rfind("IDHTTPSESSIONID=", 0), 0u) << ids[i];
    EXPECT_EQ(reused[i], 5);
  }
  ASSERT_NE(Server.SessionList(), nullptr);
  // There is one session per client, and all of them end when the server is deactivated.
  EXPECT_EQ(Server.SessionList()->Count(), static_cast<size_t>(kClients));
  Server.SetActive(false);
  EXPECT_EQ(Server.SessionList()->Count(), 0u);
}

// Runs curl with Args; returns its standard output (empty when curl is missing).
std::string Curl(const std::string& Args) {
  // Standard error is merged into the output, so a curl failure shows up in the comparison instead
  // of being lost.
  const std::string command = "/usr/bin/curl -s -S --max-time 20 " + Args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

TEST_F(HTTPLoopback, CurlReusesAKeptConnection) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl";
  Start(kKeepAliveOn);
  // Two URLs on the same host in one curl run share a kept connection, and their bodies arrive
  // back to back.
  const std::string out = Curl(URL("/one") + " " + URL("/two"));
  EXPECT_EQ(out, "GET /oneGET /two");
  const auto events = Log.Events();
  ASSERT_EQ(events.size(), 2u);
  // Both requests came over one connection: the same client port.
  const std::string port1 = events[0].substr(events[0].rfind(' ') + 1);
  EXPECT_EQ(events[0], "get GET /one port " + port1);
  EXPECT_EQ(events[1], "get GET /two port " + port1);
}

TEST_F(HTTPLoopback, CurlSendsAChunkedPost) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl";
  Start(kKeepAliveOn);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kst_http_chunked_" + std::to_string(::getpid()));
  std::string payload;
  // 20000 bytes cycling through the lowercase letters.
  for (int i = 0; i < 20000; ++i) payload += static_cast<char>('a' + i % 26);
  std::ofstream(file, std::ios::binary) << payload;
  // The explicit Transfer-Encoding header makes curl send the file chunked, and the reply must
  // echo all of it.
  const std::string out = Curl(
      "-H 'Transfer-Encoding: chunked' -H 'Content-Type: application/octet-stream' "
      "--data-binary @" +
      file.string() + " " + URL("/upload"));
  std::filesystem::remove(file);
  EXPECT_EQ(out, "POST /upload:" + payload);
}

}  // namespace
}  // namespace kst
