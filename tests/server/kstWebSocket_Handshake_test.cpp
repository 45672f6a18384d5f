/*
 * Table-driven tests pin down how the server side of the WebSocket opening handshake behaves for
 * RFC 6455 and Hixie-76 clients. The parser TkstWSHandShakeServer is checked first. Then come the
 * pieces an answer is built from (SelectProtocol, CheckOrigin, GetHixie76Response), then
 * ServerHandshake as a whole through the HandshakeServer fixture. The fixture feeds it either
 * ready split lines or raw wire bytes cut by SplitRequestLines and PendingAfterHeader. Failures
 * are compared as text: ErrorOf turns a TkstWSException into its message and RefusalOf turns a
 * TkstWSHandshakeRefused into "status message", so an expected "" means the call must succeed.
 */
#include "server/kstWebSocket_Handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "protocol/kstWebSocket_Extensions.h"
#include "server/kstWebSocket_Request.h"

namespace kst {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// The message of the TkstWSException F raises, or "" when it passes.
template <class F>
std::string ErrorOf(F&& Call) {
  // Only TkstWSException and types derived from it are caught here; any other exception escapes to
  // gtest and fails the test.
  try {
    Call();
  } catch (const TkstWSException& E) {
    return E.Message();
  }
  return "";
}

// The status the TkstWSHandshakeRefused F raises carries with its message,
// as "426 <message>", or "" when it passes.
template <class F>
std::string RefusalOf(F&& Call) {
  // Status and message are joined by one blank, so a refusal with status 400 and message "x"
  // yields "400 x"; other exception types are not caught.
  try {
    Call();
  } catch (const TkstWSHandshakeRefused& E) {
    return std::to_string(E.Status()) + " " + E.Message();
  }
  return "";
}

// Copies every byte, NULs included, so binary results such as the 16 Hixie-76 answer bytes compare
// whole against string literals.
std::string Str(const TkstBytes& B) { return std::string(B.begin(), B.end()); }

// The RFC 6455 sample request as split lines, without line ends and without the closing empty
// line; its key has the known accept value checked in RFC6455Response.
const Lines kRFCRequest{
    "GET /chat HTTP/1.1",
    "Host: server.example.com",
    "Upgrade: websocket",
    "Connection: Upgrade",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
    "Origin: http://example.com",
    "Sec-WebSocket-Version: 13",
};

// Base is taken by value, so shared tables such as kRFCRequest stay untouched and each case gets
// its own copy with Extra appended at the end.
Lines With(Lines Base, const std::vector<std::string>& Extra) {
  Base.insert(Base.end(), Extra.begin(), Extra.end());
  return Base;
}

// Each case only constructs the parser with no pending bytes and records the error text. The
// method and header names match in any case, "HTTP/1.0" is refused, and a request line with no
// version passes. The Upgrade value is compared in any case, and a list not ending in websocket is
// refused. Connection needs an Upgrade item, even among others. The only header that must be
// present is the key, inside the block before the first empty line, though Hixie-76 keys alone
// also satisfy the parser.
TEST(HandshakeParse, RequestLinesAndHeaders) {
  struct {
    const char* Name;
    Lines Request;
    const char* Error;
  } Cases[] = {
      {"RFC 6455 request", kRFCRequest, ""},
      {"lower-case names",
       {"get /chat HTTP/1.1", "upgrade: websocket", "connection: upgrade",
        "sec-websocket-key: abc"},
       ""},
      {"HTTP/1.0", {"GET /chat HTTP/1.0", "Sec-WebSocket-Key: abc"}, "Error Decoding Header: GET"},
      {"request line without HTTP", {"GET /chat", "Sec-WebSocket-Key: abc"}, ""},
      {"Upgrade: WebSocket", {"Upgrade: WebSocket", "Sec-WebSocket-Key: abc"}, ""},
      {"Upgrade not ending in websocket",
       {"Upgrade: websocket, h2c", "Sec-WebSocket-Key: abc"},
       "Error Decoding Header: WebSocket"},
      {"Connection: keep-alive, Upgrade",
       {"Connection: keep-alive, Upgrade", "Sec-WebSocket-Key: abc"},
       ""},
      {"Connection: keep-alive",
       {"Connection: keep-alive", "Sec-WebSocket-Key: abc"},
       "Error Decoding Header: Upgrade"},
      {"no key",
       {"GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"},
       "Error Decoding Header: WebSocket-Key"},
      {"empty request", {}, "Error Decoding Header: WebSocket-Key"},
      // The name must be followed by ": ".
      {"key without the blank",
       {"GET /chat HTTP/1.1", "Sec-WebSocket-Key:abc"},
       "Error Decoding Header: WebSocket-Key"},
      {"key after the header block",
       {"GET /chat HTTP/1.1", "", "Sec-WebSocket-Key: abc"},
       "Error Decoding Header: WebSocket-Key"},
      {"only Hixie-76 keys", {"GET /chat HTTP/1.1", "Sec-WebSocket-Key1: 1 2"}, ""},
      {"no Host, Upgrade, Connection, Origin or Version", {"Sec-WebSocket-Key: abc"}, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // H is never read: only whether the constructor throws matters, and ErrorOf returns "" when it
    // does not.
    EXPECT_EQ(ErrorOf([&] { TkstWSHandShakeServer H(C.Request, ""); }), C.Error);
  }
}

// Header names match in any case, but every value keeps the client's text. Only the ": " after the
// name is dropped, so "SEC-WEBSOCKET-KEY:  dGhl " yields " dGhl " with both outer blanks. Get
// keeps the target between method and version, unknown headers are ignored, and each Is flag tells
// only whether its header line was seen.
TEST(HandshakeParse, ValuesKeepTheClientsSpelling) {
  const TkstWSHandShakeServer H(
      {"get /Chat?x=1 HTTP/1.1", "host: Server.Example.com:8080", "origin: http://Example.com",
       "SEC-WEBSOCKET-KEY:  dGhl ", "Sec-WebSocket-Protocol: chat, superchat",
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
       "Sec-WebSocket-Version: 13", "X-Other: ignored"},
      "");
  EXPECT_EQ(H.Get(), "/Chat?x=1");
  EXPECT_EQ(H.Host(), "Server.Example.com:8080");
  EXPECT_EQ(H.Origin(), "http://Example.com");
  EXPECT_EQ(H.Key(), " dGhl ");
  EXPECT_EQ(H.Protocols(), "chat, superchat");
  EXPECT_EQ(H.Extensions(), "permessage-deflate; client_max_window_bits");
  EXPECT_EQ(H.Version(), "13");
  EXPECT_TRUE(H.IsGET() && H.IsHost() && H.IsOrigin() && H.IsKey() && H.IsProtocols() &&
              H.IsExtensions() && H.IsVersion());
  // This request has no Upgrade, Connection or Hixie-76 key lines, so those flags stay false even
  // though the parse succeeded.
  EXPECT_FALSE(H.IsUpgrade() || H.IsConnection() || H.IsKey1() || H.IsKey2());
  // A Sec-WebSocket-Version of 13 together with a Sec-WebSocket-Key yields spRFC6455.
  EXPECT_EQ(H.GetProtocolVersion(), spRFC6455);
}

// With Host given twice, the later value replaces the earlier. Lines after the empty line are body
// and set neither Host nor Origin, so IsOrigin stays false and Origin() is empty.
TEST(HandshakeParse, LaterLinesOverwriteAndTheBlockEndsAtTheEmptyLine) {
  const TkstWSHandShakeServer H({"GET /a HTTP/1.1", "Host: one", "Host: two",
                                 "Sec-WebSocket-Key: k", "", "Host: body", "Origin: body"},
                                "");
  EXPECT_EQ(H.Host(), "two");
  EXPECT_FALSE(H.IsOrigin());
  EXPECT_EQ(H.Origin(), "");
}

// Client is the list the request offered and Server the list this side supports. The chosen name
// is the first client item, in the client's order, that the server lists. Items are split at
// commas, blanks and tabs around them and enclosing quotes are dropped. Names compare in any case
// and the client's spelling is returned. An empty client list chooses "" without error. An offer
// with no match throws, listing each trimmed client item followed by "\r\n", so " , " lists two
// empty items.
TEST(HandshakeProtocol, SelectProtocol) {
  struct {
    const char* Client;
    const char* Server;
    const char* Chosen;
    const char* Error;
  } Cases[] = {
      {"", "chat", "", ""},
      {"", "", "", ""},
      {"chat", "chat", "chat", ""},
      // Clients separate items with ", "; the blank is not part of the name.
      {"chat, superchat", "superchat", "superchat", ""},
      {"chat,\tsuperchat ", "superchat", "superchat", ""},
      {"chat", "superchat, chat", "chat", ""},
      {"superchat, chat", "chat,superchat", "superchat", ""},  // client's order
      {"CHAT", "chat", "CHAT", ""},
      {"\"chat\"", "chat", "chat", ""},
      {"chat, superchat", "other", "", "Error Protocol: chat\r\nsuperchat\r\n not supported."},
      {"chat", "", "", "Error Protocol: chat\r\n not supported."},
      {" , ", ",", "", "Error Protocol: \r\n\r\n not supported."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Client) + " / " + C.Server);
    std::string Chosen;
    // Chosen stays "" when SelectProtocol throws, so each error case also expects an empty choice.
    EXPECT_EQ(ErrorOf([&] { Chosen = SelectProtocol(C.Client, C.Server); }), C.Error);
    EXPECT_EQ(Chosen, C.Chosen);
  }
}

TEST(HandshakeOrigin, CheckOrigin) {
  struct {
    const char* Origin;
    const char* Allowed;
    const char* Error;
  } Cases[] = {
      {"xtwo", "one,*two", ""},
      {"two", "one,*two", ""},
      {"ONE", "one,*two", ""},
      {"three", "one,*two", "Origin three not allowed"},
      {"", "one,*two", ""},
      {"http://a.example.com", "http://*.example.com", ""},
      {"http://a.example.org", "http://*.example.com", "Origin http://a.example.org not allowed"},
      {"http://a?c", "http://a?c", ""},
      {"anything", "", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Origin) + " / " + C.Allowed);
    EXPECT_EQ(ErrorOf([&] { CheckOrigin(C.Origin, C.Allowed); }), C.Error);
  }
}

// The digits of each key form a number that is divided by the count of blanks in that key. The
// 16-byte answer comes from both results and the 8 bytes of Key3. A key with no blank, such as
// "12345" or the empty Key2, cannot be divided and throws. The first case is the same exchange
// that kHixieRequest carries on the wire.
TEST(HandshakeHixie76, Answer) {
  struct {
    const char* Key1;
    const char* Key2;
    std::string Key3;
    std::string Answer;  // the 16 bytes, or the error text
  } Cases[] = {
      {"4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "^n:ds[4U", "8jKS'y:G*Co,Wxa-"},
      // 9999999999 wraps to 1410065407; 7 / 2 truncates to 3.
      {"9999999999 ", "7  ", "12345678",
       "\x68\x45\x33\xaf\xa6\x38\x3d\x2d\x93\x74\xb8\x00\xa6\x21\x7e\xd9"s},
      {"12345", "1 2", "12345678", "Error decoding sec-webSocket-key."},
      {"1 2", "", "12345678", "Error decoding sec-webSocket-key."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Key1) + " / " + C.Key2);
    std::string Answer;
    const std::string Error =
        ErrorOf([&] { Answer = Str(GetHixie76Response(C.Key1, C.Key2, C.Key3)); });
    // When GetHixie76Response throws, Answer stays empty and the error text is what gets compared;
    // otherwise Error is "" and the answer bytes are compared.
    EXPECT_EQ(Error.empty() ? Answer : Error, C.Answer);
  }
}

// The example request of the Hixie-76 draft, as bytes on the wire.
const std::string kHixieRequest =
    "GET /demo HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Sec-WebSocket-Protocol: sample\r\n"
    "Upgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "Origin: http://example.com\r\n"
    "\r\n"
    "^n:ds[4U";

// The fixture's Extensions object is put in server mode before each test and passed to every
// ServerHandshake call. Tests therefore switch extensions on before Run and afterwards read
// whether one was negotiated.
class HandshakeServer : public ::testing::Test {
 protected:
  HandshakeServer() { Extensions.SetMode(appServer); }

  // Wire form: the header lines come from SplitRequestLines, and the bytes after the empty line,
  // such as a Hixie-76 Key3, come from PendingAfterHeader.
  TkstWSHandshakeResult Run(const std::string& Wire, const std::string& Protocols = "",
                            const std::string& Origins = "") {
    return ServerHandshake(SplitRequestLines(Wire), PendingAfterHeader(Wire), Protocols, Origins,
                           Extensions);
  }
  // Line form passes no pending bytes, so a Hixie-76 request run this way has no Key3.
  TkstWSHandshakeResult Run(const Lines& Request, const std::string& Protocols = "",
                            const std::string& Origins = "") {
    return ServerHandshake(Request, "", Protocols, Origins, Extensions);
  }

  TkstWSExtensions Extensions;
};

// Header order is fixed: status, Upgrade, Connection, the chosen protocol, then
// Sec-WebSocket-Accept, which RFC 6455 derives from the key, then Server last when no extension is
// negotiated. HandshakeResponseText ends each line with "\r\n" and adds one empty line; with no
// Hixie answer nothing follows it.
TEST_F(HandshakeServer, RFC6455Response) {
  const auto R = Run(With(kRFCRequest, {"Sec-WebSocket-Protocol: chat, superchat"}), "superchat");
  EXPECT_EQ(R.ProtocolVersion, spRFC6455);
  EXPECT_EQ(R.Transport, trpRFC6455);
  EXPECT_EQ(R.Protocol, "superchat");
  EXPECT_EQ(R.HeadersResponse, (Lines{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket",
                                      "Connection: Upgrade", "Sec-WebSocket-Protocol: superchat",
                                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                                      "Server: kstWebSockets 2023.2.0"}));
  EXPECT_TRUE(R.HixieAnswer.empty());
  ASSERT_NE(R.Handshake, nullptr);
  EXPECT_EQ(R.Handshake->Host(), "server.example.com");
  EXPECT_EQ(HandshakeResponseText(R.HeadersResponse, R.HixieAnswer),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Protocol: superchat\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Server: kstWebSockets 2023.2.0\r\n\r\n");
}

// Requests as two client libraries send them, offering two subprotocols.
TEST_F(HandshakeServer, ClientLibraryRequestsGetTheSecondProtocol) {
  Extensions.PerMessage_Deflate().SetEnabled(true);
  // The two wire requests differ in header order, Host port, a User-Agent line and the ", " versus
  // "," protocol separator; the same key gives the same accept line. The origin list is exactly
  // the origin sent. The deflate offer with a bare client_max_window_bits is answered with the
  // value 15 written out and no blank after ';'.
  const std::string Requests[] = {
      "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:55965\r\nOrigin: http://example.com\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: fw3lTLS99K3/JDlOe0GdqQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
      "Sec-WebSocket-Protocol: chat, superchat\r\nUser-Agent: Python/3.11 websockets/10.4\r\n"
      "\r\n",
      "GET /chat HTTP/1.1\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: fw3lTLS99K3/JDlOe0GdqQ==\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
      "Sec-WebSocket-Protocol: chat,superchat\r\nOrigin: http://example.com\r\n"
      "Host: 127.0.0.1:33309\r\n\r\n",
  };
  for (const auto& Wire : Requests) {
    SCOPED_TRACE(Wire);
    ASSERT_TRUE(IsWebSocketUpgrade(SplitRequestLines(Wire)));
    const auto R = Run(Wire, "superchat", "http://example.com");
    EXPECT_EQ(R.Protocol, "superchat");
    EXPECT_EQ(R.HeadersResponse,
              (Lines{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket",
                     "Connection: Upgrade", "Sec-WebSocket-Protocol: superchat",
                     "Sec-WebSocket-Accept: hla/P9klxsnCq7FRqVIH2dYiato=",
                     "Server: kstWebSockets 2023.2.0",
                     "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"}));
  }
}

TEST_F(HandshakeServer, NoProtocolOfferedNoProtocolLine) {
  // The server lists "chat" but the client offers nothing, so no protocol is chosen and the answer
  // has 5 lines: status, Upgrade, Connection, Accept and Server.
  const auto R = Run(kRFCRequest, "chat");
  EXPECT_EQ(R.Protocol, "");
  EXPECT_EQ(R.HeadersResponse.size(), 5u);
  for (const auto& L : R.HeadersResponse)
    EXPECT_EQ(L.find("Sec-WebSocket-Protocol"), std::string::npos) << L;
}

TEST_F(HandshakeServer, ExtensionLineComesLast) {
  // With deflate enabled and offered, the extension line follows Server as the sixth line, and the
  // shared Extensions object records the negotiation.
  Extensions.PerMessage_Deflate().SetEnabled(true);
  const auto R = Run(
      With(kRFCRequest, {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"}));
  ASSERT_EQ(R.HeadersResponse.size(), 6u);
  EXPECT_EQ(R.HeadersResponse.back(),
            "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15");
  EXPECT_TRUE(Extensions.ExtensionNegotiated());
}

TEST_F(HandshakeServer, Errors) {
  Extensions.PerMessage_Deflate().SetEnabled(true);
  struct {
    const char* Name;
    Lines Request;
    const char* Protocols;
    const char* Origins;
    const char* Refusal;  // status and message
  } Cases[] = {
      {"protocol not registered", With(kRFCRequest, {"Sec-WebSocket-Protocol: chat"}), "other", "",
       "400 Error Protocol: chat\r\n not supported."},
      {"origin not allowed", kRFCRequest, "", "one,*two",
       "403 Origin http://example.com not allowed"},
      {"origin allowed by mask", kRFCRequest, "", "one,*example.com", ""},
      {"bad window bits",
       With(kRFCRequest,
            {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=16"}),
       "", "", "400 Invalid Value for WindowBits 16"},
      {"window bits not a number",
       With(kRFCRequest,
            {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=x"}),
       "", "", "400 'x' is not a valid integer value"},
      {"Hixie-76 key without blanks",
       {"GET /demo HTTP/1.1", "Sec-WebSocket-Key1: 123", "Sec-WebSocket-Key2: 1 2"},
       "",
       "",
       "400 Error decoding sec-webSocket-key."},
      {"Hixie-76 with one key only",
       {"GET /demo HTTP/1.1", "Sec-WebSocket-Key1: 1 2"},
       "",
       "",
       "400 Error decoding sec-webSocket-key."},
      {"HTTP/1.0",
       {"GET /chat HTTP/1.0", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       "",
       "",
       "400 Error Decoding Header: GET"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(RefusalOf([&] { Run(C.Request, C.Protocols, C.Origins); }), C.Refusal);
  }
}

TEST_F(HandshakeServer, VersionsAndKeys) {
  // Eight 'k' bytes are passed as pending, so Hixie-76 requests have a complete Key3. Versions 13,
  // 8 and 7, or no version line, are accepted. Any other value, the empty one included, is refused
  // with 426 and its text. The key, after its outer blanks are cut, must decode to 16 bytes: 20
  // base64 characters give 120 bits, or 15 bytes, and 24 characters with one '=' give 18 - 1 = 17.
  // '*' or an empty value also fail with 400.
  const Lines Base{"GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"};
  const std::string Key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  const Lines Hixie{"GET /demo HTTP/1.1", "Sec-WebSocket-Key1: 1 2", "Sec-WebSocket-Key2: 1 2"};
  enum TServed { kBoth, kNoHixie, kNoRFC };
  struct {
    const char* Name;
    Lines Request;
    TServed Served;
    const char* Refusal;  // status and message
  } Cases[] = {
      {"version 13", With(Base, {Key, "Sec-WebSocket-Version: 13"}), kBoth, ""},
      {"version 8", With(Base, {Key, "Sec-WebSocket-Version: 8"}), kBoth, ""},
      {"version 7", With(Base, {Key, "Sec-WebSocket-Version: 7"}), kBoth, ""},
      {"no version line", With(Base, {Key}), kBoth, ""},
      {"version 12", With(Base, {Key, "Sec-WebSocket-Version: 12"}), kBoth,
       "426 Error WebSocket Version: 12 not supported."},
      {"version 0", With(Base, {Key, "Sec-WebSocket-Version: 0"}), kBoth,
       "426 Error WebSocket Version: 0 not supported."},
      {"empty version", With(Base, {Key, "Sec-WebSocket-Version: "}), kBoth,
       "426 Error WebSocket Version:  not supported."},
      {"RFC 6455 switched off", With(Base, {Key, "Sec-WebSocket-Version: 13"}), kNoRFC,
       "426 Error WebSocket Version: 13 not supported."},
      {"Hixie-76 switched off", Hixie, kNoHixie,
       "426 Error WebSocket Version: Hixie-76 not supported."},
      {"key padded with blanks", With(Base, {"Sec-WebSocket-Key:  dGhlIHNhbXBsZSBub25jZQ== "}),
       kBoth, ""},
      {"key of 15 bytes", With(Base, {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j"}), kBoth,
       "400 Error Decoding Header: WebSocket-Key"},
      {"key of 17 bytes", With(Base, {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZTE="}), kBoth,
       "400 Error Decoding Header: WebSocket-Key"},
      {"key outside the alphabet", With(Base, {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q=="}),
       kBoth, "400 Error Decoding Header: WebSocket-Key"},
      {"empty key", With(Base, {"Sec-WebSocket-Key: "}), kBoth,
       "400 Error Decoding Header: WebSocket-Key"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // kNoRFC clears the first flag (RFC 6455 served) and kNoHixie the second (Hixie-76 served);
    // kBoth sets both.
    const TkstWSHandshakeVersions Versions{C.Served != kNoRFC, C.Served != kNoHixie};
    EXPECT_EQ(RefusalOf([&] {
                ServerHandshake(C.Request, std::string(8, 'k'), "", "", Extensions, Versions);
              }),
              C.Refusal);
  }
}

TEST(HandshakeRefusal, AnswerText) {
  // The reason phrase follows the status code. Extra headers come right after the status line and
  // before Server, and each refusal here ends with Content-Length: 0 and Connection: close. The
  // message "any" does not appear in the text.
  struct {
    int Status;
    Lines Headers;
    const char* Answer;
  } Cases[] = {
      {400,
       {},
       "HTTP/1.1 400 Bad Request\r\nServer: kstWebSockets 2023.2.0\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {426,
       {"Sec-WebSocket-Version: 13"},
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
       "Server: kstWebSockets 2023.2.0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {403,
       {},
       "HTTP/1.1 403 Forbidden\r\nServer: kstWebSockets 2023.2.0\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {401,
       {},
       "HTTP/1.1 401 Unauthorized\r\nServer: kstWebSockets 2023.2.0\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Status);
    EXPECT_EQ(HandshakeRefusalText(TkstWSHandshakeRefused("any", C.Status, C.Headers)), C.Answer);
  }
}

TEST_F(HandshakeServer, Hixie76DraftExample) {
  const auto R = Run(kHixieRequest, "sample");
  EXPECT_EQ(R.ProtocolVersion, spHixie76);
  EXPECT_EQ(R.Transport, trpHixie76);
  EXPECT_EQ(R.Protocol, "sample");
  EXPECT_EQ(R.Handshake->Key3(), "5E6E3A64735B3455");
  EXPECT_EQ(R.Handshake->PendingUsed(), 8u);
  EXPECT_EQ(R.HeadersResponse,
            (Lines{"HTTP/1.1 101 WebSocket Protocol Handshake", "Upgrade: WebSocket",
                   "Connection: Upgrade", "Sec-WebSocket-Origin: http://example.com",
                   "Sec-WebSocket-Location: ws://example.com/demo",
                   "Sec-WebSocket-Protocol: sample", "Server: kstWebSockets 2023.2.0"}));
  EXPECT_EQ(Str(R.HixieAnswer), "8jKS'y:G*Co,Wxa-");
  const std::string Text = HandshakeResponseText(R.HeadersResponse, R.HixieAnswer);
  // The last 21 bytes are the "0" ending the Server line, its "\r\n", the empty line and the 16
  // answer bytes: 1 + 2 + 2 + 16 = 21. The answer therefore follows the empty line directly.
  EXPECT_EQ(Text.substr(Text.size() - 21), "0\r\n\r\n8jKS'y:G*Co,Wxa-");
}

TEST_F(HandshakeServer, Hixie76WithoutProtocolAnswersAnyAndNegotiatesNoExtension) {
  Extensions.PerMessage_Deflate().SetEnabled(true);
  Extensions.DeflateFrame().SetEnabled(true);
  std::string Wire = kHixieRequest;
  // 30 is the length of "Sec-WebSocket-Protocol: sample" (22 + 2 + 6), so the protocol line is
  // swapped for an extension offer naming two deflate variants.
  Wire.replace(Wire.find("Sec-WebSocket-Protocol: sample"), 30,
               "Sec-WebSocket-Extensions: permessage-deflate, x-webkit-deflate-frame");
  const auto R = Run(Wire, "sample");
  EXPECT_EQ(R.Protocol, "");
  // With no protocol offered, the Hixie-76 answer still carries a protocol line, "*", at index 5
  // after status, Upgrade, Connection, Origin and Location, while Protocol stays empty.
  EXPECT_EQ(R.HeadersResponse[5], "Sec-WebSocket-Protocol: *");
  EXPECT_EQ(R.HeadersResponse.size(), 7u);
  // No extension line in this variant, so nothing may be compressed either.
  EXPECT_FALSE(Extensions.ExtensionNegotiated());
  EXPECT_EQ(Str(R.HixieAnswer), "8jKS'y:G*Co,Wxa-");
}

// The key bytes may come in a later packet than the head: until all 8 are
// there the caller is told to wait, and the handshake refuses to answer
// rather than answer from a short key.
TEST_F(HandshakeServer, Hixie76KeyBytesNotYetArrived) {
  // head is the length up to and including the empty line. Pending runs from 0 to 8, so eight
  // prefixes lack key bytes and only the whole request is complete.
  const size_t head = kHixieRequest.size() - 8;
  for (size_t pending = 0; pending <= 8; ++pending) {
    SCOPED_TRACE(pending);
    const std::string Wire = kHixieRequest.substr(0, head + pending);
    const bool complete = pending == 8;
    EXPECT_EQ(Hixie76KeyIncomplete(SplitRequestLines(Wire), PendingAfterHeader(Wire)), !complete);
    std::string Answer;
    // A short Key3 makes ServerHandshake throw the "WebSocket-Key3 incomplete" error, so Answer
    // stays empty for every prefix but the last.
    const std::string Error = ErrorOf([&] { Answer = Str(Run(Wire, "sample").HixieAnswer); });
    EXPECT_EQ(Error, complete ? "" : "Error Decoding Header: WebSocket-Key3 incomplete");
    EXPECT_EQ(Answer, complete ? "8jKS'y:G*Co,Wxa-" : "");
  }
}

// Whether Hixie76KeyIncomplete is expected to tell the caller to wait for more bytes.
enum TKeyWait { kWait, kNoWait };

TEST(HandshakeHixie76, KeyIncompleteOnlyForAHixieHeadShortOfItsKey) {
  // A wait is expected only when the header block holds both Key1 and Key2, in any letter case and
  // with values, and no RFC 6455 key, and fewer than 8 bytes are pending. Eight or more bytes,
  // frame bytes after the key included, end the wait.
  const std::string Key1 = "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5";
  const std::string Key2 = "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00";
  const std::string Key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  const std::string Get = "GET /demo HTTP/1.1";
  struct {
    const char* Name;
    Lines Request;
    std::string Pending;
    TKeyWait Wait;
  } Cases[] = {
      {"both keys, nothing pending", {Get, Key1, Key2}, "", kWait},
      {"both keys, 7 bytes", {Get, Key2, Key1}, "1234567", kWait},
      {"names in lower case",
       {Get, "sec-websocket-key1: 1 2", "SEC-WEBSOCKET-KEY2: 3 4"},
       "",
       kWait},
      {"both keys, 8 bytes", {Get, Key1, Key2}, "12345678", kNoWait},
      {"both keys, frames after the key", {Get, Key1, Key2}, "12345678\x00hi\xFF"s, kNoWait},
      {"RFC 6455 request", kRFCRequest, "", kNoWait},
      {"Key1 only", {Get, Key1}, "", kNoWait},
      {"Key2 only", {Get, Key2}, "", kNoWait},
      {"empty Key1 value", {Get, "Sec-WebSocket-Key1: ", Key2}, "", kNoWait},
      {"RFC 6455 key as well", {Get, Key1, Key, Key2}, "", kNoWait},
      {"keys after the header block", {Get, "", Key1, Key2}, "", kNoWait},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Hixie76KeyIncomplete(C.Request, C.Pending), C.Wait == kWait);
  }
}

}  // namespace
}  // namespace kst
