#pragma once
// The answers a server gives by itself on a new connection, before the HTTP
// runtime: the embedded browser files and posts to a registered subprotocol.
// Each runs on the connection's own thread; the dispatcher drops the
// connection afterwards.

#include <cstddef>
#include <string>

#include "server/kstWebSocket_Request.h"

namespace kst {

class TkstTCPContext;
class TkstTCPIOHandler;
class TkstWSConnectionServer;
class TkstWSHTTPServer;

inline constexpr char kContentTypeJavascript[] = "text/javascript; charset=utf-8";
inline constexpr char kContentTypeHTML[] = "text/html";
inline constexpr char kContentTypeCSS[] = "text/css";
inline constexpr char kContentTypeFlash[] = "application/x-shockwave-flash";
inline constexpr char kProtocolPostPath[] = "/kst/protocol/";

// What decides a built-in file answer.
struct TkstBuiltInSettings {
  bool JavascriptFiles = true;
  bool HTMLFiles = false;
  bool Flash = false;
  bool SSE = false;
  // Placeholder values.
  std::string Host;  // bracketed for an IPv6 binding
  std::string Port;
  std::string SSL;  // "s" on TLS
};

struct TkstBuiltInAnswer {
  bool Handled = false;
  std::string Bytes;  // what to write (may be empty when handled)
};

// The answer to a GET request line (empty when the request is no GET); with
// NotFound a missing file is answered 404, without it left unhandled.
TkstBuiltInAnswer BuiltInFileAnswer(const std::string& GetLine, bool NotFound,
                                    const TkstBuiltInSettings& Settings);

// The server's settings for this connection.
TkstBuiltInSettings BuiltInSettingsFor(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                                       TkstWSConnectionServer& Connection);

// Serves a built-in file on the connection; whether it answered.
bool ServeBuiltInFile(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                      TkstWSConnectionServer& Connection, const std::string& GetLine,
                      bool NotFound = false);

// "POST /kst/protocol/<name>/<path>": the body goes to OnProtocolPost when
// <name> is a registered subprotocol; its answer is written as text/html.
void ServeProtocolPost(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                       TkstWSConnectionServer& Connection);

// The Content-Length of a captured request head; -1 without one.
long long RequestContentLength(const TkstRequestLines& Lines);

// Reads the body the head declares (none without a positive Content-Length)
// from the connection's input, waiting up to TimeoutMs in all. False when it
// is longer than Limit or did not come in time.
bool ReadRequestBody(TkstTCPIOHandler& IO, const TkstRequestLines& Lines, size_t Limit,
                     int TimeoutMs, std::string& Body);

}  // namespace kst
