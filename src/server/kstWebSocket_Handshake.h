#pragma once
// Server side of the WebSocket opening handshake, RFC 6455 and the older
// Hixie-76 draft, as pure code: request header lines and the bytes pending
// after the header block in, the chosen subprotocol, the response lines and
// the Hixie-76 answer out. Nothing here touches a socket; the connection
// writes what ServerHandshake returns.
//
// Decisions:
// - Only the header block is parsed: lines after the first empty line are the
//   Hixie-76 key bytes or early frames, never headers.
// - The Hixie-76 third key is the first 8 bytes pending after the header
//   block. A client may send them in a later packet than the head, so the
//   caller asks Hixie76KeyIncomplete and waits; the handshake itself refuses
//   to answer without them, since any answer would be wrong.
// - Subprotocol lists are compared with blanks and tabs around each item
//   removed, since every client separates them with ", ".
// - A Hixie-76 response has no extensions line, so the offer is not handed to
//   the extension set there: nothing may be compressed that the peer cannot
//   inflate.
// - A refused request is answered with an HTTP error before the connection
//   is dropped, so the client can tell why: every refusal raises
//   TkstWSHandshakeRefused (a TkstWSException with one of the texts below)
//   carrying its status, and HandshakeRefusalText builds the answer. A bad
//   request is 400, a WebSocket version the server does not speak 426 with
//   the version it does, an Origin not allowed 403.
// - Sec-WebSocket-Version 13 is served, and 8 and 7, whose framing is the
//   same; a request without the line is served too. A Sec-WebSocket-Key must
//   be the base64 of 16 bytes: anything else is not a WebSocket client.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Types.h"
#include "base/kstVersion.h"

namespace kst {

class TkstWSExtensions;

inline constexpr char kErrorDecodingGET[] = "Error Decoding Header: GET";
inline constexpr char kErrorDecodingUpgrade[] = "Error Decoding Header: WebSocket";
inline constexpr char kErrorDecodingConnection[] = "Error Decoding Header: Upgrade";
inline constexpr char kErrorDecodingHost[] = "Error Decoding Header: Host";
inline constexpr char kErrorDecodingKey[] = "Error Decoding Header: WebSocket-Key";
inline constexpr char kErrorDecodingOrigin[] = "Error Decoding Header: Origin";
inline constexpr char kErrorDecodingVersion[] = "Error Decoding Header: WebSocket Version";
inline constexpr char kErrorDecodingKey1[] = "Error Decoding Header: WebSocket-Key1";
inline constexpr char kErrorDecodingKey2[] = "Error Decoding Header: WebSocket-Key2";
inline constexpr char kErrorHixie76KeyIncomplete[] =
    "Error Decoding Header: WebSocket-Key3 incomplete";
inline constexpr char kErrorProtocolNotSupported[] = "Error Protocol: %s not supported.";
inline constexpr char kErrorOriginNotAllowed[] = "Origin %s not allowed";
inline constexpr char kErrorDecodingHixieKey[] = "Error decoding sec-webSocket-key.";
inline constexpr char kErrorVersionNotSupported[] = "Error WebSocket Version: %s not supported.";

inline constexpr char kServerHeader[] = "Server: " KST_SERVER_SOFTWARE;
inline constexpr char kResponse101[] = "HTTP/1.1 101 Switching Protocols";
inline constexpr char kResponseUpgrade[] = "Upgrade: websocket";
inline constexpr char kResponseConnection[] = "Connection: Upgrade";
inline constexpr char kResponseProtocol[] = "Sec-WebSocket-Protocol: ";
inline constexpr char kResponseAccept[] = "Sec-WebSocket-Accept: ";
inline constexpr char kHixie76Response101[] = "HTTP/1.1 101 WebSocket Protocol Handshake";
inline constexpr char kHixie76Upgrade[] = "Upgrade: WebSocket";
inline constexpr char kHixie76Origin[] = "Sec-WebSocket-Origin: ";
inline constexpr char kHixie76Location[] = "Sec-WebSocket-Location: ws://";
inline constexpr char kHixie76AnyProtocol[] = "Sec-WebSocket-Protocol: *";

// Names a Hixie-76 request in kErrorVersionNotSupported: it has no version line.
inline constexpr char kHixie76VersionName[] = "Hixie-76";

// HTTP status of each kind of refusal.
inline constexpr int kRefusedBadRequest = 400;
inline constexpr int kRefusedUnauthorized = 401;
inline constexpr int kRefusedForbidden = 403;
inline constexpr int kRefusedUpgradeRequired = 426;
inline constexpr char kRefusalVersion13[] = "Sec-WebSocket-Version: 13";
inline constexpr char kRefusalContentLength[] = "Content-Length: 0";
inline constexpr char kRefusalConnectionClose[] = "Connection: close";

// An upgrade request refused: the message is what the error event reports,
// Status and Headers what the client is answered.
class TkstWSHandshakeRefused : public TkstWSException {
 public:
  TkstWSHandshakeRefused(std::string Message, int Status, std::vector<std::string> Headers = {})
      : TkstWSException(std::move(Message)), FStatus(Status), FHeaders(std::move(Headers)) {}
  TkstException* Clone() const override { return new TkstWSHandshakeRefused(*this); }
  int Status() const { return FStatus; }
  const std::vector<std::string>& Headers() const { return FHeaders; }

 private:
  int FStatus;
  std::vector<std::string> FHeaders;
};

// The answer to a refused request: status line, the refusal's own header
// lines, Server, "Content-Length: 0", "Connection: close" and the empty line.
std::string HandshakeRefusalText(const TkstWSHandshakeRefused& Refusal);

// Which opening handshakes the server completes; the others are refused
// before anything else is answered.
struct TkstWSHandshakeVersions {
  bool RFC6455 = true;
  bool Hixie76 = true;
};

// Bytes of the Hixie-76 third key and of its answer.
inline constexpr size_t kHixie76Key3Length = 8;
inline constexpr size_t kHixie76AnswerLength = 16;

// Base of every handshake, client and server: what the peer offered.
class TkstWSHandshake_Base {
 public:
  virtual ~TkstWSHandshake_Base() = default;
  // Sec-WebSocket-Protocol value as sent, empty if absent.
  const std::string& Protocols() const { return FProtocols; }
  // Sec-WebSocket-Extensions value as sent, empty if absent.
  const std::string& Extensions() const { return FExtensions; }

 protected:
  std::string FProtocols;
  std::string FExtensions;
};

class TkstWSHandshake : public TkstWSHandshake_Base {};

// The values of one upgrade request. Values are the rest of the header line
// after name, colon and one blank, kept as sent.
class TkstWSHandShakeServer_Base : public TkstWSHandshake {
 public:
  const std::string& Get() const { return FGet; }
  const std::string& Host() const { return FHost; }
  const std::string& Origin() const { return FOrigin; }
  const std::string& Key() const { return FKey; }
  const std::string& Version() const { return FVersion; }
  const std::string& Key1() const { return FKey1; }
  const std::string& Key2() const { return FKey2; }
  // The Hixie-76 third key as 16 upper-case hex digits, or empty.
  const std::string& Key3() const { return FKey3; }

  bool IsConnection() const { return FIsConnection; }
  bool IsGET() const { return FIsGET; }
  bool IsHost() const { return FIsHost; }
  bool IsKey() const { return FIsKey; }
  bool IsOrigin() const { return FIsOrigin; }
  bool IsProtocols() const { return FIsProtocols; }
  bool IsUpgrade() const { return FIsUpgrade; }
  bool IsVersion() const { return FIsVersion; }
  bool IsExtensions() const { return FIsExtensions; }
  bool IsKey1() const { return FIsKey1; }
  bool IsKey2() const { return FIsKey2; }

  // spHixie76 when a Sec-WebSocket-Key1 value was given, else spRFC6455.
  TwsProtocolVersion GetProtocolVersion() const;

 protected:
  std::string FGet;
  std::string FHost;
  std::string FOrigin;
  std::string FKey;
  std::string FVersion;
  bool FIsConnection = false;
  bool FIsGET = false;
  bool FIsHost = false;
  bool FIsKey = false;
  bool FIsOrigin = false;
  bool FIsProtocols = false;
  bool FIsUpgrade = false;
  bool FIsVersion = false;
  bool FIsExtensions = false;
  bool FIsKey1 = false;
  bool FIsKey2 = false;
  std::string FKey1;
  std::string FKey2;
  std::string FKey3;
};

class TkstWSHandShakeServer : public TkstWSHandShakeServer_Base {
 public:
  // Parses at once. Pending: the bytes received after the header block, whose
  // first 8 are the Hixie-76 third key. Raises TkstWSException for a malformed
  // line or when no key line is present.
  TkstWSHandShakeServer(const std::vector<std::string>& HeadersRequest, std::string_view Pending);

  // The Key3 bytes (0 or 8), decoded from Key3().
  std::string Key3Bytes() const;
  // Pending bytes the handshake took (the Hixie-76 third key); the rest
  // belongs to the frame reader.
  size_t PendingUsed() const { return FPendingUsed; }

 private:
  void ParseLine(const std::string& Line);
  size_t FPendingUsed = 0;
};

// A quick look at the raw head (up to its empty line) and what follows it:
// false when Hixie76KeyIncomplete cannot be true (no Key1 line, or the 8
// key bytes are there), so most requests need no splitting to tell.
bool Hixie76KeyMayBePending(std::string_view Head, std::string_view Pending);

// Whether the request is a Hixie-76 upgrade (Sec-WebSocket-Key1 and -Key2
// with values, no Sec-WebSocket-Key) and fewer than the 8 key bytes are
// pending after its header block: the caller should wait for more. Looks
// only at the lines before the first empty one.
bool Hixie76KeyIncomplete(const std::vector<std::string>& HeadersRequest, std::string_view Pending);

// Everything the connection needs to answer an upgrade request.
struct TkstWSHandshakeResult {
  std::unique_ptr<TkstWSHandShakeServer> Handshake;
  TwsProtocolVersion ProtocolVersion = spRFC6455;
  // trpRFC6455 or trpHixie76: the connection's transport when still undefined.
  TwsTransport Transport = trpRFC6455;
  // The chosen subprotocol, empty when the client offered none.
  std::string Protocol;
  // Response lines without line ends; the connection writes each followed by
  // CR LF, then an empty line, then HixieAnswer.
  std::vector<std::string> HeadersResponse;
  // The 16-byte Hixie-76 answer; empty for RFC 6455.
  TkstBytes HixieAnswer;
};

// Parses and validates an upgrade request and builds the answer, in this
// order: parse, check the version against Versions and the key, choose the
// subprotocol among ServerProtocols (comma list of the names registered on
// the server), check the Origin against OriginsAllowed (comma list of masks;
// empty allows all), negotiate compression on Extensions (RFC 6455 only),
// build the response lines. A Hixie-76 request with well-formed keys but
// fewer than 8 pending bytes raises kErrorHixie76KeyIncomplete. Every
// refusal raises TkstWSHandshakeRefused.
TkstWSHandshakeResult ServerHandshake(const std::vector<std::string>& HeadersRequest,
                                      std::string_view Pending, const std::string& ServerProtocols,
                                      const std::string& OriginsAllowed,
                                      TkstWSExtensions& Extensions,
                                      const TkstWSHandshakeVersions& Versions = {});

// Refuses (426) a request for a handshake Versions switches off, or an RFC
// 6455 request whose Sec-WebSocket-Version is not 13, 8 or 7.
void CheckVersion(const TkstWSHandShakeServer& Handshake, const TkstWSHandshakeVersions& Versions);
// Whether Key is the base64 of 16 bytes (blanks and tabs around it allowed).
bool IsValidWebSocketKey(std::string_view Key);

// What the connection writes: each line + CR LF, an empty line, the answer.
std::string HandshakeResponseText(const std::vector<std::string>& HeadersResponse,
                                  const TkstBytes& HixieAnswer);

// The first of the client's offered subprotocols (client's order) that the
// server registered, compared case-insensitively with surrounding blanks and
// tabs removed, returned trimmed; empty when the client offered none. Raises
// "Error Protocol: %s not supported." when none matches.
std::string SelectProtocol(const std::string& ClientProtocols, const std::string& ServerProtocols);

// Passes when Origin is empty, OriginsAllowed is empty, or Origin matches one
// of its comma-separated masks; raises "Origin %s not allowed" otherwise.
void CheckOrigin(const std::string& Origin, const std::string& OriginsAllowed);

// MD5 over the two key numbers (big-endian) and Key3. Raises
// "Error decoding sec-webSocket-key." for a key without blanks.
TkstBytes GetHixie76Response(const std::string& Key1, const std::string& Key2,
                             std::string_view Key3);

// Response lines without the extension lines, which the extension set adds.
std::vector<std::string> BuildResponseRFC6455(const std::string& Protocol, const std::string& Key);
std::vector<std::string> BuildResponseHixie76(const std::string& Origin, const std::string& Host,
                                              const std::string& Get, const std::string& Protocol);

}  // namespace kst
