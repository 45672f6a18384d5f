/*
 * Checks how a response object turns its settings into bytes on a connection. It covers status
 * texts, the header block and body that TkstHTTPResponseInfo writes through a capturing context,
 * HTTP date formatting and parsing, building file paths that must stay under a document root,
 * serving files with conditional requests, and ending a session. Each response test builds a
 * TOutput and wraps it with a request made by Request. It sets fields on the response and calls
 * WriteContent, ServeFile or SmartServeFile. The captured text is then split at the first blank
 * line into head and body and compared.
 */
#include "http/kstHTTP_Response.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/kstHTTP_Status.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

// Collects what a response writes.
class TOutput : public TkstHTTPContext {
 public:
  // Responses only write, so any read reports the peer as closed.
  THTTPReadResult ReadSome(std::string&, int) override { return THTTPReadResult::rrClosed; }
  void Write(const void* Data, size_t Size) override {
    Text.append(static_cast<const char*>(Data), Size);
  }
  bool Connected() override { return true; }
  void Disconnect() override {}
  std::string PeerIP() override { return "127.0.0.1"; }

  // Head keeps the blank line that ends the header block and Body is everything after it, so a
  // body that itself holds CR LF CR LF stays whole.
  std::string Head() const { return Text.substr(0, Text.find("\r\n\r\n") + 4); }
  std::string Body() const { return Text.substr(Text.find("\r\n\r\n") + 4); }
  std::string Text;
};

// Builds a request that differs from the default only in its command, since GET versus HEAD is
// what these tests vary.
TkstHTTPRequestInfo Request(THTTPCommandType Type) {
  TkstHTTPRequestInfo r;
  r.CommandType = Type;
  return r;
}

// Known codes map to their table text; a code outside the table, such as 418, and a negative code
// both give the same fallback text.
TEST(HTTPStatus, TextsOfTheTable) {
  EXPECT_STREQ(HTTPStatusText(200), "OK");
  EXPECT_STREQ(HTTPStatusText(302), "Moved Temporarily");
  EXPECT_STREQ(HTTPStatusText(405), "Method not allowed");
  EXPECT_STREQ(HTTPStatusText(413), "Request Entity Too Long");
  EXPECT_STREQ(HTTPStatusText(414), "Request-URI Too Long. 256 Chars max");
  EXPECT_STREQ(HTTPStatusText(504), "Gateway timeout");
  EXPECT_STREQ(HTTPStatusText(511), "Network Authentication Required");
  EXPECT_STREQ(HTTPStatusText(418), "Unknown Response Code");
  EXPECT_STREQ(HTTPStatusText(-1), "Unknown Response Code");
}

TEST(HTTPResponse, WritesStatusLineHeadersCookiesAndBody) {
  TOutput out;
  const auto req = Request(hcGET);
  TkstHTTPResponseInfo r(out, req);
  // The spaces around the name are expected to be trimmed in the Server header.
  r.SetServer("  srv 1.0 ");
  // Content-Length counts bytes, not characters: h, the two-byte é in UTF-8 and llo give 6.
  r.SetContentText("héllo");
  r.SetCharSet("utf-8");
  // The CR LF inside the value is expected to become two spaces, so it cannot start a header line
  // of its own.
  r.SetLocation("/x\r\nInjected: 1");
  r.CustomHeaders().Add("X-A", "1");
  r.Cookies().Add("k", "v").Path = "/";
  r.SetDate(TkstHTTPTime(std::chrono::seconds(784111777)));
  r.WriteContent();
  // The expected order is fixed: status line, content headers, connection, date, custom headers,
  // server, location, then cookies.
  EXPECT_EQ(out.Text,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 6\r\n"
            "Connection: keep-alive\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "X-A: 1\r\n"
            "Server: srv 1.0\r\n"
            "Location: /x  Injected: 1\r\n"
            "Set-Cookie: k=v; Path=/\r\n"
            "\r\n"
            "héllo");
  // Once WriteContent has sent the header, a second WriteHeader throws instead of writing it
  // again.
  EXPECT_THROW(r.WriteHeader(), TkstHTTPException);
}

TEST(HTTPResponse, DefaultPageHeadAndBodylessCodes) {
  struct TCase {
    THTTPCommandType Command;
    int Code;
    const char* Length;
    const char* Body;
  };
  // A default page's length is its byte count: the markup around the text takes 33 bytes, so 200
  // OK gives 33 + 6 = 39 and 400 Bad Request gives 33 + 15 = 48. HEAD, 204 and 304 get length 0
  // and no body.
  const TCase cases[] = {
      {hcGET, 200, "39", "<HTML><BODY><B>200 OK</B></BODY></HTML>"},
      {hcGET, 400, "48", "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>"},
      {hcHEAD, 200, "0", ""},
      {hcGET, 204, "0", ""},
      {hcGET, 304, "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    TOutput out;
    const auto req = Request(c.Command);
    TkstHTTPResponseInfo r(out, req);
    r.SetResponseNo(c.Code);
    r.WriteContent();
    EXPECT_NE(out.Head().find(std::string("Content-Length: ") + c.Length + "\r\n"),
              std::string::npos)
        << out.Text;
    EXPECT_EQ(out.Body(), c.Body);
  }
}

TEST(HTTPResponse, HeadKeepsContentTypeButSendsNoBody) {
  TOutput out;
  const auto req = Request(hcHEAD);
  TkstHTTPResponseInfo r(out, req);
  // Content-Type stays as it would be for a GET, but the declared length is 0 and the four bytes
  // of text are not sent.
  r.SetContentText("body");
  r.WriteContent();
  EXPECT_NE(out.Head().find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(out.Head().find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(out.Body(), "");
}

TEST(HTTPResponse, NotFoundClosesAndRealmChallenges) {
  TOutput out;
  const auto req = Request(hcGET);
  TkstHTTPResponseInfo r(out, req);
  r.SetResponseNo(404);
  // Setting 404 alone marks the connection for closing and picks the table text.
  EXPECT_TRUE(r.CloseConnection());
  EXPECT_EQ(r.ResponseText(), "Not Found");

  TOutput out2;
  TkstHTTPResponseInfo r2(out2, req);
  // A realm with no code set turns the reply into 401 with a Basic challenge and the 401 default
  // page.
  r2.SetAuthRealm("kst");
  r2.WriteContent();
  EXPECT_EQ(out2.Text.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
  EXPECT_NE(out2.Head().find("WWW-Authenticate: Basic realm=\"kst\"\r\n"), std::string::npos);
  EXPECT_EQ(out2.Body(), "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
}

TEST(HTTPResponse, StreamsAreCutToTheDeclaredLengthAndShortBodiesClose) {
  const auto req = Request(hcGET);
  {
    TOutput out;
    TkstHTTPResponseInfo r(out, req);
    // Without a declared length, the stream's ten bytes set Content-Length, and the response drops
    // the stream once it has been written.
    r.SetContentStream(std::make_shared<std::istringstream>("0123456789"));
    r.WriteContent();
    EXPECT_NE(out.Head().find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(out.Body(), "0123456789");
    EXPECT_FALSE(r.CloseConnection());
    EXPECT_FALSE(r.ContentStream());
  }
  {
    TOutput out;
    TkstHTTPResponseInfo r(out, req);
    r.SetContentStream(std::make_shared<std::istringstream>("0123456789"));
    // A declared length shorter than the stream cuts the body to 4 bytes, and the connection may
    // stay open.
    r.SetContentLength(4);
    r.WriteContent();
    EXPECT_EQ(out.Body(), "0123");
    EXPECT_FALSE(r.CloseConnection());
  }
  {
    TOutput out;
    TkstHTTPResponseInfo r(out, req);
    r.SetContentStream(std::make_shared<std::istringstream>("01"));
    // The stream holds only 2 of the 5 declared bytes, so the response closes the connection
    // rather than leave the client waiting for the other 3.
    r.SetContentLength(5);
    r.WriteContent();
    EXPECT_EQ(out.Body(), "01");
    EXPECT_TRUE(r.CloseConnection());
  }
  {
    TOutput out;
    TkstHTTPResponseInfo r(out, req);
    r.SetContentText("too long");
    // A text longer than the declared length is cut the same way, to the 3 bytes of "too".
    r.SetContentLength(3);
    r.WriteContent();
    EXPECT_EQ(out.Body(), "too");
  }
}

// All three HTTP date forms parse to the same instant: RFC 1123, RFC 850 with a two-digit year,
// and asctime with a space-padded day. Formatting that instant gives the RFC 1123 form.
TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  const TkstHTTPTime t(std::chrono::seconds(784111777));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    TkstHTTPTime parsed;
    ASSERT_TRUE(ParseHTTPDate(text, parsed)) << text;
    EXPECT_EQ(parsed, t) << text;
  }
  TkstHTTPTime parsed;
  // Empty text, an unknown month, hour 25 and characters after GMT are all refused.
  for (const char* bad : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMTX"}) {
    EXPECT_FALSE(ParseHTTPDate(bad, parsed)) << bad;
  }
}

// A document root with a file, a subfolder, a file beside the root and a
// symbolic link out of it.
class HTTPFileRoot : public ::testing::Test {
 protected:
  // The folder name joins the random seed and the test name so separate runs do not share it;
  // remove_all first clears anything an aborted run left behind.
  void SetUp() override {
    Base = fs::temp_directory_path() /
           ("kst_http_root_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Base);
    Root = Base / "www";
    fs::create_directories(Root / "sub");
    Write(Root / "index.html", "<p>hi</p>");
    Write(Root / "sub" / "a.txt", "A");
    Write(Base / "secret.txt", "secret");
    // The link makes Root/out point back at Base, so a path through it reaches secret.txt outside
    // the root.
    fs::create_directory_symlink(Base, Root / "out");
  }
  void TearDown() override { fs::remove_all(Base); }
  static void Write(const fs::path& P, const std::string& Text) { std::ofstream(P) << Text; }

  fs::path Base;
  fs::path Root;
};

TEST_F(HTTPFileRoot, PathsBuiltFromRequestsStayUnderTheRoot) {
  struct TCase {
    const char* Document;
    bool Ok;
    const char* Relative;
  };
  // Any .. segment is refused, even /sub/.., which would land on the root itself. Backslash
  // segments and a path through the link are refused too. A path that does not exist is accepted
  // if it would lie inside.
  const TCase cases[] = {
      {"/index.html", true, "index.html"},
      {"/sub//./a.txt", true, "sub/a.txt"},
      {"/", true, ""},
      {"/../secret.txt", false, ""},
      {"/sub/../../secret.txt", false, ""},
      {"/sub/..", false, ""},
      {"..", false, ""},
      {"/sub\\..\\..\\secret.txt", false, ""},
      {"/out/secret.txt", false, ""},
      {"/missing/but/inside", true, "missing/but/inside"},
  };
  const fs::path canonicalRoot = fs::canonical(Root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Document);
    fs::path out;
    ASSERT_EQ(BuildSafeFilePath(Root, c.Document, out), c.Ok);
    if (c.Ok) {
      // The built path is canonical, with the root's links resolved and duplicate slashes and dot
      // segments removed.
      EXPECT_EQ(out, fs::weakly_canonical(canonicalRoot / c.Relative));
    }
  }
  fs::path out;
  // An embedded NUL byte and an empty root are both refused.
  EXPECT_FALSE(BuildSafeFilePath(Root, std::string("/a\0b", 4), out));
  EXPECT_FALSE(BuildSafeFilePath(fs::path(), "/index.html", out));

  // The request overload also checks the raw URI: an encoded slash is refused even though the
  // decoded document is a valid path.
  TkstHTTPRequestInfo encoded;
  encoded.URI = "/sub%2Fa.txt";
  encoded.Document = "/sub/a.txt";
  EXPECT_FALSE(BuildSafeFilePath(Root, encoded, out));
  encoded.URI = "/sub/a.txt";
  EXPECT_TRUE(BuildSafeFilePath(Root, encoded, out));
}

TEST_F(HTTPFileRoot, ServeFileAndSmartServeFile) {
  const auto req = Request(hcGET);
  {
    TOutput out;
    TkstHTTPResponseInfo r(out, req);
    // ServeFile returns the number of bytes sent and names the file as an attachment; the type
    // comes without a charset.
    EXPECT_EQ(r.ServeFile(Root / "index.html"), 9);
    EXPECT_NE(out.Head().find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(out.Head().find("Content-Length: 9\r\n"), std::string::npos);
    EXPECT_NE(out.Head().find("Content-Disposition: attachment; filename=\"index.html\";\r\n"),
              std::string::npos);
    EXPECT_EQ(out.Body(), "<p>hi</p>");
  }
  {
    TOutput out;
    TkstHTTPResponseInfo r(out, req);
    // A missing file throws before anything is written.
    EXPECT_THROW(r.ServeFile(Root / "nothing"), TkstHTTPException);
    EXPECT_EQ(out.Text, "");
  }
  {
    TOutput out;
    TkstHTTPResponseInfo r(out, req);
    // SmartServeFile answers a missing file with 404 and a close instead of throwing, and returns
    // 0 bytes.
    EXPECT_EQ(r.SmartServeFile(req, Root / "nothing"), 0);
    EXPECT_EQ(r.ResponseNo(), 404);
    EXPECT_TRUE(r.CloseConnection());
  }
  const auto mtime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(fs::last_write_time(Root / "sub" / "a.txt")));
  struct TCase {
    std::chrono::seconds Offset;  // If-Modified-Since relative to the file's time
    int Code;
  };
  // Equal or later dates give 304, and so does a date one second earlier. A date an hour earlier
  // gives 200 with Last-Modified and the body.
  for (const TCase c :
       {TCase{std::chrono::seconds(0), 304}, TCase{std::chrono::seconds(3600), 304},
        TCase{std::chrono::seconds(-1), 304}, TCase{std::chrono::seconds(-3600), 200}}) {
    SCOPED_TRACE(c.Offset.count());
    auto conditional = Request(hcGET);
    conditional.RawHeaders.Add("If-Modified-Since", FormatHTTPDate(mtime + c.Offset));
    TOutput out;
    TkstHTTPResponseInfo r(out, conditional);
    r.SmartServeFile(conditional, Root / "sub" / "a.txt");
    EXPECT_EQ(r.ResponseNo(), c.Code);
    if (c.Code == 200) {
      EXPECT_NE(out.Head().find("Last-Modified: "), std::string::npos);
      EXPECT_EQ(out.Body(), "A");
    }
  }
}

TEST(HTTPResponse, CloseSessionExpiresTheCookieAndEndsTheSession) {
  TOutput out;
  const auto req = Request(hcGET);
  TkstHTTPSessionList sessions;
  const auto session = sessions.CreateSession("127.0.0.1");
  // The response is tied to the session list and the cookie name SID, so CloseSession can find
  // both.
  TkstHTTPResponseInfo r(out, req, &sessions, "SID");
  r.SetSession(session);
  r.Cookies().Add("SID", "old").Path = "/";
  r.SetDate(TkstHTTPTime(std::chrono::seconds(784111777)));
  // CloseSession removes the session from the list and clears it from the response. It rewrites
  // the SID cookie with the session id and an Expires one week before the Date set above.
  r.CloseSession();
  EXPECT_FALSE(r.Session());
  EXPECT_EQ(sessions.Count(), 0u);
  ASSERT_EQ(r.Cookies().Count(), 1u);
  EXPECT_EQ(r.Cookies()[0].ServerCookie(),
            "SID=" + session->SessionID() + "; Path=/; Expires=Sun, 30 Oct 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace kst
