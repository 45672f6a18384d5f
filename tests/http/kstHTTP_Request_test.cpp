/*
 * Tests the HTTP request-head parser, the request record filled from a parsed head, and the URL,
 * parameter and Base64 decoders. FeedHead calls TkstHTTPHeadParser::Feed with the whole text, one
 * byte per call, or in two pieces, and counts the bytes consumed so input after the head can be
 * checked as unused. Parsed heads then go through ApplyRequestHead, whose status code and record
 * fields are checked, and RequestClosesConnection decides persistence from the record and the
 * server's keep-alive setting.
 */
#include "http/kstHTTP_Request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kst {
namespace {

// Feeds Text whole, byte by byte, or split at Split; returns the bytes used.
enum TFeedMode { kWhole, kByteByByte, kSplit };

// Split is used only in kSplit mode and must not exceed the length of Text.
size_t FeedHead(TkstHTTPHeadParser& P, const std::string& Text, TFeedMode Mode, size_t Split = 0) {
  size_t used = 0;
  auto feed = [&](size_t From, size_t N) {
    size_t pos = From;
    // Stops at Done so bytes after the head stay unused, and at Failed because a failed parser
    // takes nothing more.
    while (pos < From + N && !P.Done() && !P.Failed()) {
      const size_t n = P.Feed(reinterpret_cast<const uint8_t*>(Text.data()) + pos, From + N - pos);
      EXPECT_LE(n, From + N - pos);
      pos += n;
      used += n;
      // Zero means the parser will take no more of this piece, so the loop ends here instead of
      // repeating.
      if (n == 0) break;
    }
  };
  switch (Mode) {
    case kWhole:
      feed(0, Text.size());
      break;
    case kByteByByte:
      for (size_t i = 0; i < Text.size(); ++i) feed(i, 1);
      break;
    case kSplit:
      feed(0, Split);
      feed(Split, Text.size() - Split);
      break;
  }
  return used;
}

struct THeadCase {
  const char* Name;
  std::string Input;
  const char* Method;
  const char* Target;
  const char* Version;
  std::vector<std::pair<std::string, std::string>> Headers;
  size_t Rest;  // bytes after the head that must stay unused
};

TEST(HTTPHeadParser, ParsesHeadsWholeByteByByteAndAtEverySplit) {
  // The target runs from the first blank to the last, so "/a b" keeps its blank; blank lines
  // before the request line are skipped.
  const std::vector<THeadCase> cases = {
      {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "HTTP/1.1", {{"Host", "a"}}, 0},
      {"bare LF lines",
       "GET /x HTTP/1.0\nA: 1\nB:2\n\n",
       "GET",
       "/x",
       "HTTP/1.0",
       {{"A", "1"}, {"B", "2"}},
       0},
      {"body stays",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "POST",
       "/p",
       "HTTP/1.1",
       {{"Content-Length", "3"}},
       3},
      {"leading blank lines skipped",
       "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "GET",
       "/",
       "HTTP/1.1",
       {},
       0},
      {"method upper-cased, value trimmed",
       "get /a?b=c HTTP/1.1\r\nX:   v w \t\r\n\r\n",
       "GET",
       "/a?b=c",
       "HTTP/1.1",
       {{"X", "v w"}},
       0},
      {"empty value", "GET / HTTP/1.1\r\nX:\r\n\r\nGET", "GET", "/", "HTTP/1.1", {{"X", ""}}, 3},
      {"target with blank", "GET /a b HTTP/1.1\r\n\r\n", "GET", "/a b", "HTTP/1.1", {}, 0},
  };
  for (const auto& c : cases) {
    // split runs through every position, but whole and byte-by-byte modes run only once, at split
    // 0.
    for (size_t split = 0; split <= c.Input.size(); ++split) {
      for (TFeedMode mode : {kWhole, kByteByByte, kSplit}) {
        if (mode != kSplit && split > 0) continue;
        SCOPED_TRACE(std::string(c.Name) + " mode " + std::to_string(mode) + " split " +
                     std::to_string(split));
        TkstHTTPHeadParser p;
        const size_t used = FeedHead(p, c.Input, mode, split);
        ASSERT_TRUE(p.Done()) << p.FailMessage();
        // The Rest bytes, such as a body or the start of the next request, must be left for the
        // caller.
        EXPECT_EQ(used, c.Input.size() - c.Rest);
        EXPECT_EQ(p.Method(), c.Method);
        EXPECT_EQ(p.Target(), c.Target);
        EXPECT_EQ(p.Version(), c.Version);
        ASSERT_EQ(p.Headers().Count(), c.Headers.size());
        for (size_t i = 0; i < c.Headers.size(); ++i) {
          EXPECT_EQ(p.Headers()[i].Name, c.Headers[i].first);
          EXPECT_EQ(p.Headers()[i].Value, c.Headers[i].second);
        }
      }
    }
  }
}

struct TFailCase {
  const char* Name;
  std::string Input;
  int Code;
  const char* Message;
};

TEST(HTTPHeadParser, RefusesMalformedAndOversizedHeads) {
  // Limits sized so each case trips one of them: 3 header lines, 40-byte lines and a 120-byte
  // head.
  TkstHTTPLimits limits;
  limits.MaximumHeaderLineCount = 3;
  limits.MaximumLineLength = 40;
  limits.MaximumHeaderSize = 120;
  // 50 bytes, over the 40-byte line limit whether it appears in the target or in a header value.
  const std::string longTarget(50, 'a');
  // A malformed request line fails with code 0, unlike the other refusals. The NUL case passes
  // length 24 so the string keeps the NUL and everything after it. "GET /" plus 50 bytes is 55 and
  // fails even without a line end. The head-too-large case has a 16-byte request line and three
  // 36-byte header lines, 124 in total, over 120, while each line is within 40. 200 blank lines
  // pass 120 bytes without ever ending the head.
  const std::vector<TFailCase> cases = {
      {"no blank in request line", "GARBAGE\r\n\r\n", 0, "Error in parsing command."},
      {"no target", "GET HTTP/1.1\r\n\r\n", 400, "Invalid request target"},
      {"line without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400, "Malformed header line"},
      {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", 400, "Malformed header line"},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400, "Malformed header line"},
      {"folded line", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", 400, "Malformed header line"},
      {"NUL in header", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), 400,
       "Invalid characters in request head"},
      {"bare CR", "GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", 400, "Invalid characters in request head"},
      {"request line too long", "GET /" + longTarget + " HTTP/1.1\r\n\r\n", 414,
       "Request line too long"},
      {"request line too long, unterminated", "GET /" + longTarget, 414, "Request line too long"},
      {"header line too long", "GET / HTTP/1.1\r\nA: " + longTarget + "\r\n\r\n", 431,
       "Header line too long"},
      {"too many lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431,
       "Too many header lines"},
      {"head too large",
       "GET / HTTP/1.1\r\nA: 1234567890123456789012345678901\r\nB: "
       "1234567890123456789012345678901\r\nC: 1234567890123456789012345678901\r\n",
       431, "Request header too large"},
      {"blank lines only, endless", std::string(200, '\n'), 431, "Request header too large"},
  };
  for (const auto& c : cases) {
    for (TFeedMode mode : {kWhole, kByteByByte}) {
      SCOPED_TRACE(std::string(c.Name) + " mode " + std::to_string(mode));
      TkstHTTPHeadParser p(limits);
      FeedHead(p, c.Input, mode);
      ASSERT_TRUE(p.Failed());
      EXPECT_EQ(p.FailCode(), c.Code);
      EXPECT_EQ(p.FailMessage(), c.Message);
      // Failure is sticky.
      EXPECT_EQ(p.Feed("GET / HTTP/1.1\r\n\r\n"), 0u);
      EXPECT_TRUE(p.Failed());
    }
  }
}

TEST(HTTPHeadParser, LineAtExactLimitWithCRIsAccepted) {
  TkstHTTPLimits limits;
  // The request line is 16 bytes without its line end, exactly the limit, so the CR and LF are not
  // counted against it.
  limits.MaximumLineLength = 16;
  TkstHTTPHeadParser p(limits);
  // "GET /12345 HTTP/1.1" is 19; use a 16-byte line: "GET /12 HTTP/1.1".
  const std::string input = "GET /12 HTTP/1.1\r\nAbcdefghijkl: 1\r\n\r\n";
  FeedHead(p, input, kByteByByte);
  EXPECT_TRUE(p.Done()) << p.FailMessage();
}

// Expects a complete head. Code receives ApplyRequestHead's result, 0 when the head is accepted,
// and the record is returned even when the head is refused.
TkstHTTPRequestInfo ParseRequest(const std::string& Head, int& Code) {
  TkstHTTPHeadParser p;
  p.Feed(Head);
  EXPECT_TRUE(p.Done()) << Head;
  TkstHTTPRequestInfo r;
  std::string error;
  Code = ApplyRequestHead(p, r, error);
  return r;
}

TEST(HTTPRequestHead, FillsTheRequestRecord) {
  int code = -1;
  auto r = ParseRequest(
      "POST /a%20b/c.txt?x=1&y=%41 HTTP/1.1\r\nHost: h:81\r\nContent-Length: 5\r\n"
      "Content-Type: text/plain; charset=\"ISO-8859-1\"\r\nConnection: keep-alive\r\n"
      "User-Agent: t\r\nCookie: a=1; b=\"two\"\r\nCookie: c=3\r\n\r\n",
      code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(r.RawHTTPCommand, "POST /a%20b/c.txt?x=1&y=%41 HTTP/1.1");
  EXPECT_EQ(r.Command, "POST");
  EXPECT_EQ(r.CommandType, hcPOST);
  EXPECT_EQ(r.VersionMajor, 1);
  EXPECT_EQ(r.VersionMinor, 1);
  // URI keeps the percent escapes and Document is decoded, while QueryParams is kept exactly as
  // sent.
  EXPECT_EQ(r.URI, "/a%20b/c.txt");
  EXPECT_EQ(r.Document, "/a b/c.txt");
  EXPECT_EQ(r.QueryParams, "x=1&y=%41");
  EXPECT_EQ(r.Host, "h:81");
  EXPECT_TRUE(r.HasContentLength);
  EXPECT_EQ(r.ContentLength, 5);
  // The quotes around the charset are removed.
  EXPECT_EQ(r.CharSet, "ISO-8859-1");
  EXPECT_EQ(r.UserAgent, "t");
  // Cookies from both Cookie headers are collected in order, with quotes removed from values.
  ASSERT_EQ(r.Cookies.Count(), 3u);
  EXPECT_EQ(r.Cookies[1].Name, "b");
  EXPECT_EQ(r.Cookies[1].Value, "two");
  EXPECT_EQ(r.Cookies[2].Value, "3");
}

struct TTargetCase {
  const char* Head;
  int Code;
  const char* Command;
  THTTPCommandType Type;
  const char* Document;
  const char* Host;
  int Major;
  int Minor;
};

TEST(HTTPRequestHead, MethodsOverridesTargetsAndErrors) {
  // Method overrides apply only to POST and are upper-cased; an unrecognised method gets
  // hcUnknown. A version not of the form HTTP/n.m gives -1 for each part that cannot be read. An
  // absolute target supplies Document and Host, but a Host header takes precedence. Bad escapes,
  // an escaped NUL, a malformed or repeated Content-Length, and Content-Length together with
  // chunked encoding give 400.
  const std::vector<TTargetCase> cases = {
      {"POST / HTTP/1.1\r\nX-HTTP-Method: PUT\r\n\r\n", 0, "PUT", hcPUT, "/", "", 1, 1},
      {"POST / HTTP/1.1\r\nX-HTTP-Method-Override: delete\r\nX-HTTP-Method: PUT\r\n\r\n", 0,
       "DELETE", hcDELETE, "/", "", 1, 1},
      {"POST / HTTP/1.1\r\nX-METHOD-OVERRIDE: patch\r\n\r\n", 0, "PATCH", hcUnknown, "/", "", 1, 1},
      {"GET / HTTP/1.1\r\nX-HTTP-Method: PUT\r\n\r\n", 0, "GET", hcGET, "/", "", 1, 1},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 0, "OPTIONS", hcOPTION, "*", "", 1, 1},
      {"TRACE / HTTP/1.0\r\n\r\n", 0, "TRACE", hcTRACE, "/", "", 1, 0},
      {"HEAD / FOO\r\n\r\n", 0, "HEAD", hcHEAD, "/", "", -1, -1},
      {"GET / HTTP/x.1\r\n\r\n", 0, "GET", hcGET, "/", "", -1, 1},
      {"GET http://example.org:8080/p%2Fq?z HTTP/1.1\r\n\r\n", 0, "GET", hcGET, "/p/q",
       "example.org:8080", 1, 1},
      {"GET http://u@example.org HTTP/1.1\r\nHost: mine\r\n\r\n", 0, "GET", hcGET, "/", "mine", 1,
       1},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400, "", hcUnknown, "", "", 1, 1},
      {"GET /a%2 HTTP/1.1\r\n\r\n", 400, "", hcUnknown, "", "", 1, 1},
      {"GET /a%00b HTTP/1.1\r\n\r\n", 400, "", hcUnknown, "", "", 1, 1},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400, "", hcUnknown, "", "", 1, 1},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400, "", hcUnknown, "", "", 1, 1},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400, "", hcUnknown, "",
       "", 1, 1},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400, "", hcUnknown, "",
       "", 1, 1},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "",
       hcUnknown, "", "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Head);
    int code = -1;
    auto r = ParseRequest(c.Head, code);
    EXPECT_EQ(code, c.Code);
    // Checked for refused heads too; each refused case still reports version 1.1.
    EXPECT_EQ(r.VersionMajor, c.Major);
    EXPECT_EQ(r.VersionMinor, c.Minor);
    // Other fields are not checked after a refusal.
    if (c.Code != 0) continue;
    EXPECT_EQ(r.Command, c.Command);
    EXPECT_EQ(r.CommandType, c.Type);
    EXPECT_EQ(r.Document, c.Document);
    EXPECT_EQ(r.Host, c.Host);
  }
}

enum TKeepAlive { kServerKeepAliveOff, kServerKeepAliveOn };
enum TCloses { kStaysOpen, kCloses };

TEST(HTTPRequestHead, ConnectionPersistenceRules) {
  struct TCase {
    TKeepAlive Server;
    const char* Head;
    TCloses Expected;
  };
  // With server keep-alive off the connection always closes. With it on, 1.1 and later stay open
  // unless Connection lists close, in any letter case, and 1.0 stays open only with Connection:
  // keep-alive.
  const TCase cases[] = {
      {kServerKeepAliveOff, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kCloses},
      {kServerKeepAliveOff, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kCloses},
      {kServerKeepAliveOn, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kStaysOpen},
      {kServerKeepAliveOn, "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", kCloses},
      {kServerKeepAliveOn, "GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n", kCloses},
      {kServerKeepAliveOn, "GET / HTTP/1.0\r\n\r\n", kCloses},
      {kServerKeepAliveOn, "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", kStaysOpen},
      {kServerKeepAliveOn, "GET / HTTP/2.0\r\n\r\n", kStaysOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Head);
    int code = -1;
    const auto r = ParseRequest(c.Head, code);
    EXPECT_EQ(RequestClosesConnection(c.Server == kServerKeepAliveOn, r), c.Expected == kCloses);
  }
}

TEST(HTTPDecoders, PercentDecodingAndParams) {
  struct TCase {
    const char* In;
    bool Plus;
    bool Ok;
    const char* Out;
  };
  // Plus decides whether + becomes a space. A % without two hex digits after it fails, and hex
  // digits may be upper- or lower-case.
  const TCase cases[] = {
      {"a%20b+c", false, true, "a b+c"},
      {"a%20b+c", true, true, "a b c"},
      {"%e2%82%AC", false, true, "\xE2\x82\xAC"},
      {"100%", false, false, ""},
      {"%4", false, false, ""},
      {"%g1", false, false, ""},
      {"", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    std::string out;
    ASSERT_EQ(URLDecode(c.In, out, c.Plus), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(out, c.Out);
    }
  }
  std::vector<std::string> params;
  // Empty fields between && are dropped, each field is decoded with + as a space, and a field
  // without = is kept as it is.
  ASSERT_TRUE(DecodeParams("a=1&&b=x+y%26z&c", params));
  EXPECT_EQ(params, (std::vector<std::string>{"a=1", "b=x y&z", "c"}));
  TkstHTTPRequestInfo r;
  r.Params = params;
  // Param returns the decoded value after "name=", or an empty string when the name is absent.
  EXPECT_EQ(r.Param("b"), "x y&z");
  EXPECT_EQ(r.Param("zz"), "");
  std::vector<std::string> bad;
  // One invalid escape fails the whole string.
  EXPECT_FALSE(DecodeParams("a=%%", bad));
}

TEST(HTTPDecoders, Base64AndBasicCredentials) {
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "user:pa:ss", std::string("\0\xff", 2)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Encode("user:pass"), "dXNlcjpwYXNz");
  std::string out;
  // A character outside the alphabet, a length that leaves one stray character, and = before the
  // end all fail.
  EXPECT_FALSE(Base64Decode("dXNl*jpwYXNz", out));
  EXPECT_FALSE(Base64Decode("a", out));
  EXPECT_FALSE(Base64Decode("ab=c", out));
  std::string user, password;
  // Only the first colon separates user from password; with no colon the password is empty.
  ASSERT_TRUE(DecodeBasicCredentials("dXNlcjpwYTpzcw==", user, password));
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "pa:ss");
  ASSERT_TRUE(DecodeBasicCredentials("dXNlcg==", user, password));
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "");
}

}  // namespace
}  // namespace kst
