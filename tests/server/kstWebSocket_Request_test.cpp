/*
 * Raw request bytes are cut into header lines and trailing data, judged for whether more bytes are
 * worth waiting for, and sorted into request kinds by boolean classifiers and two dispatchers.
 * Classify folds every boolean classifier into one TClass bit set so each table row states all
 * verdicts at once. The remaining tests read the request line's document and query and check the
 * watchdog path.
 */
#include "server/kstWebSocket_Request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kst {
namespace {

using namespace std::string_literals;

TEST(RequestLines, SplitAtLineEndsUpToNul) {
  // Lines end at "\n", with one "\r" before it dropped; a lone "\r" stays in the line, and
  // "a\r\r\n" keeps one "\r". Text after the last line end still forms a line, but a final line
  // end adds no empty line. The first NUL ends all splitting, so a leading NUL gives no lines.
  struct {
    std::string Text;
    TkstRequestLines Lines;
  } Cases[] = {
      {"", {}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", {"GET / HTTP/1.1", "Host: a"}},
      {"GET / HTTP/1.1\nHost: a", {"GET / HTTP/1.1", "Host: a"}},
      {"a\r\n\r\nbody", {"a", "", "body"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n", {""}},
      // A lone CR does not end a line.
      {"a\rb\r\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"<policy-file-request/>\0"s, {"<policy-file-request/>"}},
      {"a\r\nb\0c\r\nd"s, {"a", "b"}},
      {"\0GET / HTTP/1.1\r\n"s, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(SplitRequestLines(C.Text), C.Lines);
  }
}

TEST(RequestLines, BytesPendingAfterTheHeaderBlock) {
  // Pending bytes start right after the first empty line, written "\r\n\r\n" or "\n\n", and are
  // returned raw. Without an empty line nothing is pending, and a NUL before the empty line also
  // gives nothing.
  struct {
    std::string Text;
    std::string Pending;
  } Cases[] = {
      {"GET /demo HTTP/1.1\r\nHost: a\r\n\r\n^n:ds[4U", "^n:ds[4U"},
      // Key bytes may hold NUL and line ends; only the header block is NUL-terminated.
      {"GET / HTTP/1.1\r\n\r\n\0\n\r\x01\xff"s, "\0\n\r\x01\xff"s},
      {"a\n\nb", "b"},
      {"a\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: a", ""},
      {"GET / HTTP/1.1\r\n\0\r\n\r\nxyz"s, ""},
      {"", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(PendingAfterHeader(C.Text), C.Pending);
  }
  // "a\r\nb\r\n\r\n" spans bytes 0 to 7, so the block ends at 8, the index of "c".
  EXPECT_EQ(FindHeaderEnd("a\r\nb\r\n\r\nc"), 8u);
  EXPECT_EQ(FindHeaderEnd("a\r\nb\r\n"), std::string_view::npos);
}

TEST(RequestLines, CaptureLeavesTheBody) {
  // Consumed counts the header block with its closing empty line and leaves the body. In the first
  // case, 23 + 2 for the request line, 17 + 2 for Content-Length and 2 for the empty line give 46,
  // with "hello" left over. With no empty line, everything is consumed: 14 + 2 + 7 = 23. Unlike
  // SplitRequestLines, the closing empty line is not returned. Consumed starts at 999 so the empty
  // case shows it is set to 0.
  struct {
    std::string Text;
    TkstRequestLines Lines;
    size_t Consumed;
  } Cases[] = {
      {"POST /kst/xhr/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       {"POST /kst/xhr/ HTTP/1.1", "Content-Length: 5"},
       46},
      {"GET / HTTP/1.1\n\n", {"GET / HTTP/1.1"}, 16},
      {"GET / HTTP/1.1\r\nHost: a", {"GET / HTTP/1.1", "Host: a"}, 23},
      {"", {}, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    size_t Consumed = 999;
    EXPECT_EQ(CaptureHeaderLines(C.Text, Consumed), C.Lines);
    EXPECT_EQ(Consumed, C.Consumed);
  }
}

// Every boolean classifier, so each case states the whole verdict.
enum TClass : unsigned {
  kHTTP = 1 << 0,
  kUpgrade = 1 << 1,
  kAuthSessionRequest = 1 << 2,
  kAuthURL = 1 << 3,
  kAuthSession = 1 << 4,
  kAuthorization = 1 << 5,
  kAuthorizationBasic = 1 << 6,
  kXHRPost = 1 << 7,
  kProtocolPost = 1 << 8,
  kFlashPolicy = 1 << 9,
  kEventStream = 1 << 10,
};

// Each classifier sets its own bit, so an expected value such as kHTTP | kUpgrade claims those two
// true and the other nine false.
unsigned Classify(const TkstRequestLines& L) {
  unsigned R = 0;
  if (IsHTTP(L)) R |= kHTTP;
  if (IsWebSocketUpgrade(L)) R |= kUpgrade;
  if (IsAuthSessionRequest(L)) R |= kAuthSessionRequest;
  if (IsAuthURL(L)) R |= kAuthURL;
  if (IsAuthSession(L)) R |= kAuthSession;
  if (IsAuthorization(L)) R |= kAuthorization;
  if (IsAuthorizationBasic(L)) R |= kAuthorizationBasic;
  if (IsXHRPost(L)) R |= kXHRPost;
  if (IsProtocolPost(L)) R |= kProtocolPost;
  if (IsFlashPolicyRequest(L)) R |= kFlashPolicy;
  if (IsEventStream(L)) R |= kEventStream;
  return R;
}

TEST(FirstRequestProgress, Table) {
  // frpComplete comes once the header block has ended, and, for a Hixie-76 head with both keys,
  // once 8 key bytes follow. An empty buffer or half a policy request is frpIncomplete. Input that
  // cannot become a request gives frpUnknown at once: plain text, JSON, a lone "GET", a line with
  // no HTTP version, a lower-case "get" or binary bytes.
  const std::string Upgrade =
      "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string Hixie =
      "GET /demo HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
      "\r\n";
  struct {
    std::string Buffered;
    TkstFirstRequestProgress Expected;
  } Cases[] = {
      {"", frpIncomplete},
      {Upgrade, frpComplete},
      {"GET / HTTP/1.0\n\n", frpComplete},
      {"POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", frpComplete},
      {Hixie + "^n:d", frpIncomplete},
      {Hixie + "^n:ds[4U", frpComplete},
      // Header names in any letter case.
      {"GET /demo HTTP/1.1\r\nUpgrade: WebSocket\r\nsec-websocket-key1: 4 @1  46546xW%0l 1 5\r\n"
       "SEC-WEBSOCKET-KEY2: 12998 5 Y3 1  .P00\r\n\r\n^n",
       frpIncomplete},
      {"<policy-file", frpIncomplete},
      {"<policy-file-request/>\0"s, frpComplete},
      // Raw clients: judged at once, not waited for.
      {"HELLO SERVER", frpUnknown},
      {"{\"message\":\"start\"}", frpUnknown},
      {"start\n", frpUnknown},
      {"GET\n", frpUnknown},
      {"GET /x\r\nHost: a\r\n\r\n", frpUnknown},
      {"get / HTTP/1.1\r\n", frpUnknown},
      {"\x16\x03\x01\x02\x00", frpUnknown},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Buffered);
    EXPECT_EQ(FirstRequestProgress(C.Buffered), C.Expected);
  }
  // Every part of a request that a slow client has sent so far is waited for.
  for (const std::string& Whole : {Upgrade, Hixie + "^n:ds[4U"})
    for (size_t N = 0; N < Whole.size(); ++N) {
      SCOPED_TRACE(N);
      EXPECT_EQ(FirstRequestProgress(std::string_view(Whole).substr(0, N)), frpIncomplete);
    }
}

TEST(RequestClassifiers, Table) {
  // IsHTTP needs "HTTP/1." in the first line. An upgrade needs a GET line with HTTP/1.x and the
  // Upgrade header inside the header block, with the value in any case. Auth, XHR and protocol
  // paths match in any case, auth url only on GET and XHR only on POST. Authorization counts only
  // in the header block, with its Basic scheme in any case. The policy request must match exactly
  // in case and length. Accept must be text/event-stream alone, in any case.
  struct {
    const char* Name;
    std::string Text;
    unsigned Expected;
  } Cases[] = {
      {"websocket upgrade",
       "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       kHTTP | kUpgrade},
      {"upgrade value in any case", "GET / HTTP/1.1\r\nupgrade: WebSocket\r\n\r\n",
       kHTTP | kUpgrade},
      {"upgrade without HTTP/1. in the request line", "GET /chat\r\nUpgrade: websocket\r\n\r\n", 0},
      {"upgrade over HTTP/2.0", "GET /chat HTTP/2.0\r\nUpgrade: websocket\r\n\r\n", 0},
      {"upgrade on a POST", "POST /chat HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", kHTTP},
      {"upgrade line in the body only",
       "GET /chat HTTP/1.1\r\nHost: a\r\n\r\nUpgrade: websocket\r\n", kHTTP},
      {"HTTP/1.0 is HTTP", "GET / HTTP/1.0\r\n\r\n", kHTTP},
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kHTTP},
      {"auth session request", "GET /kst/req/auth/session/?user=a HTTP/1.1\r\n\r\n",
       kHTTP | kAuthSessionRequest},
      {"auth url", "GET /kst/auth/url/user/pass/ HTTP/1.1\r\n\r\n", kHTTP | kAuthURL},
      {"auth session", "GET /KST/AUTH/SESSION/ABC HTTP/1.1\r\n\r\n", kHTTP | kAuthSession},
      {"auth url on a POST is not", "POST /kst/auth/url/a/b/ HTTP/1.1\r\n\r\n", kHTTP},
      {"bearer authorization", "GET / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n",
       kHTTP | kAuthorization},
      {"basic authorization", "GET / HTTP/1.1\r\nauthorization: basic eDp5\r\n\r\n",
       kHTTP | kAuthorization | kAuthorizationBasic},
      {"authorization in the body only",
       "POST / HTTP/1.1\r\nContent-Length: 25\r\n\r\nAuthorization: Basic eDp5", kHTTP},
      {"xhr post", "POST /kst/xhr/abc HTTP/1.1\r\n\r\n", kHTTP | kXHRPost},
      {"xhr post in any case", "post /KST/XHR/ HTTP/1.1\r\n\r\n", kHTTP | kXHRPost},
      {"xhr path on a GET", "GET /kst/xhr/abc HTTP/1.1\r\n\r\n", kHTTP},
      {"protocol post", "POST /kst/protocol/x HTTP/1.1\r\n\r\n", kHTTP | kProtocolPost},
      {"flash policy with NUL", "<policy-file-request/>\0"s, kFlashPolicy},
      {"flash policy with line end", "<policy-file-request/>\r\n", kFlashPolicy},
      {"flash policy is case-sensitive", "<POLICY-FILE-REQUEST/>\0"s, 0},
      {"flash policy must match whole", "<policy-file-request/> \0"s, 0},
      {"event stream", "GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n",
       kHTTP | kEventStream},
      {"event stream in any case", "GET /e HTTP/1.1\r\naccept: TEXT/EVENT-STREAM\r\n\r\n",
       kHTTP | kEventStream},
      {"event stream among other types",
       "GET /e HTTP/1.1\r\nAccept: text/event-stream, text/html\r\n\r\n", kHTTP},
      {"event stream line in the body only", "POST / HTTP/1.1\r\n\r\nAccept: text/event-stream\r\n",
       kHTTP},
      {"empty", "", 0},
      {"short lines", "G\r\nGET\r\nPOST\r\n", 0},
      {"binary garbage", "\x01\xff\xfe\r\n\x80\n"s, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Classify(SplitRequestLines(C.Text)), C.Expected);
  }
}

// The dispatcher tries the forms in a fixed order; the first that fits wins.
TEST(RequestClassifiers, DispatchOrder) {
  // An upgrade wins over a session path, and a session request counts only when that method is on,
  // else frqOther. ClassifyOtherRequest answers orqEventStream for an Accept of text/event-stream
  // even on a POST or a line without HTTP/1., while an upgrade without HTTP/1. is orqUnknown.
  enum TAuth { kSessionOff, kSessionOn };
  struct {
    const char* Name;
    std::string Text;
    TAuth Auth;
    TkstFirstRequest First;
    TkstOtherRequest Other;
  } Cases[] = {
      {"upgrade on a session path",
       "GET /kst/req/auth/session/ HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", kSessionOn,
       frqWebSocket, orqHTTP},
      {"session request", "GET /kst/req/auth/session/?u=a HTTP/1.1\r\n\r\n", kSessionOn,
       frqAuthSessionRequest, orqHTTP},
      {"session request, method off", "GET /kst/req/auth/session/?u=a HTTP/1.1\r\n\r\n",
       kSessionOff, frqOther, orqHTTP},
      {"xhr post asking for events",
       "POST /kst/xhr/1 HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", kSessionOff, frqXHRPost,
       orqEventStream},
      {"protocol post", "POST /kst/protocol/ HTTP/1.1\r\n\r\n", kSessionOff, frqProtocolPost,
       orqHTTP},
      {"policy", "<policy-file-request/>\0"s, kSessionOff, frqOther, orqFlashPolicy},
      {"events without HTTP/1. line", "GET /e\r\nAccept: text/event-stream\r\n\r\n", kSessionOff,
       frqOther, orqEventStream},
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kSessionOff, frqOther, orqHTTP},
      {"upgrade without HTTP/1.", "GET /chat\r\nUpgrade: websocket\r\n\r\n", kSessionOff, frqOther,
       orqUnknown},
      {"garbage", "\x16\x03\x01\x02\x00"s, kSessionOff, frqOther, orqUnknown},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TkstRequestLines Lines = SplitRequestLines(C.Text);
    EXPECT_EQ(ClassifyFirstRequest(Lines, C.Auth == kSessionOn), C.First);
    EXPECT_EQ(ClassifyOtherRequest(Lines), C.Other);
  }
}

TEST(RequestClassifiers, RequestLineOfGETAndPOST) {
  // Only the first line counts, and the method matches in any case, so "post" is a POST line; an
  // empty list gives "".
  const TkstRequestLines Get{"GET /x HTTP/1.1", "Host: a"};
  const TkstRequestLines Post{"post /x HTTP/1.1"};
  EXPECT_EQ(GetRequestGET(Get), "GET /x HTTP/1.1");
  EXPECT_EQ(GetRequestPOST(Get), "");
  EXPECT_EQ(GetRequestPOST(Post), "post /x HTTP/1.1");
  EXPECT_EQ(GetRequestGET(Post), "");
  EXPECT_EQ(GetRequestGET({}), "");
  // A later GET line is not the request line.
  EXPECT_EQ(GetRequestGET({"Host: a", "GET /x HTTP/1.1"}), "");
}

TEST(RequestClassifiers, WatchDogMonitor) {
  // In these cases the secret must stand as its own path segment of the request line, in any
  // letter case. The bare "/" form and the "/kst/.../x" form match; a segment with the secret
  // after other text does not. Other lines, such as Referer, are ignored, and an empty line list
  // never matches.
  const std::string Secret = "0123456789ABCDEF0123456789ABCDEF";
  struct {
    TkstRequestLines Lines;
    std::string Secret;
    bool Expected;
  } Cases[] = {
      {{"GET /" + Secret + " HTTP/1.1"}, Secret, true},
      {{"GET /kst/0123456789abcdef0123456789abcdef/x HTTP/1.1"}, Secret, true},
      {{"GET /x" + Secret + " HTTP/1.1"}, Secret, false},
      {{"GET / HTTP/1.1", "Referer: http://a/" + Secret}, Secret, false},
      // A stopped server has no secret; nobody may pass for its monitor then.
      {{"GET / HTTP/1.1"}, "", false},
      {{}, Secret, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Lines.empty() ? "" : C.Lines[0]);
    EXPECT_EQ(IsWatchDogMonitor(C.Lines, C.Secret), C.Expected);
  }
}

TEST(RequestTarget, DocumentQueryAndURL) {
  // The document lies between the method and the first " HTTP/", with blanks and tabs cut from
  // both ends. So "/a b" keeps its inner blank, a doubled version stops at the first one, and "GET
  // HTTP/1.1" gives "". Without a version, the rest of the line is taken.
  struct {
    const char* Line;
    const char* Document;
  } Documents[] = {
      {"GET /chat?x=1 HTTP/1.1", "/chat?x=1"},
      {"POST /kst/xhr/ HTTP/1.1", "/kst/xhr/"},
      {"GET /a b HTTP/1.1", "/a b"},
      {"GET  /x \t HTTP/1.1", "/x"},
      {"GET /x", "/x"},
      {"GET /a HTTP/1.1 HTTP/1.1", "/a"},
      {"GET HTTP/1.1", ""},
      {"GET ", ""},
      {"GET", ""},
      {"", ""},
  };
  for (const auto& C : Documents) {
    SCOPED_TRACE(C.Line);
    EXPECT_EQ(GetDocument(C.Line), C.Document);
  }

  // The query is everything after the first '?', with later '?' kept; no '?' gives "".
  EXPECT_EQ(GetDocumentQuery("/chat?x=1&y=2"), "x=1&y=2");
  EXPECT_EQ(GetDocumentQuery("/a?b?c"), "b?c");
  EXPECT_EQ(GetDocumentQuery("/chat"), "");

  // GetURL reads the document of the first line only for GET and POST; PUT or an empty list gives
  // "".
  EXPECT_EQ(GetURL({"GET /chat?x=1 HTTP/1.1", "Host: a"}), "/chat?x=1");
  EXPECT_EQ(GetURL({"POST /kst/xhr/1 HTTP/1.1"}), "/kst/xhr/1");
  EXPECT_EQ(GetURL({"PUT /x HTTP/1.1"}), "");
  EXPECT_EQ(GetURL({}), "");
}

}  // namespace
}  // namespace kst
