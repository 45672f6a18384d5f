/*
 * Answers requests the server can serve itself: GET lines for the client scripts, HTML, CSS, the
 * Flash movie and the favicon, and POSTs to the protocol path, which are handed to OnProtocolPost.
 * BuiltInFileAnswer decides from the request line and a settings value alone, with no I/O.
 * ServeBuiltInFile fills those settings from the server and the context's bound socket, then
 * writes the answer. ServeProtocolPost reads the body through ReadRequestBody, which accepts only
 * a plain decimal Content-Length and waits for the bytes against a deadline.
 */
#include "server/kstWebSocket_BuiltIn.h"

#include <algorithm>
#include <chrono>

#include "base/kstDelimitedStringList.h"
#include "base/kstWebSocket_Helpers.h"
#include "http/kstHTTP_Headers.h"
#include "resources/kstResources.h"
#include "server/kstWebSocket_HTTPResponse.h"
#include "server/kstWebSocket_Server.h"
#include "transport/kstTCP_IOHandler.h"

namespace kst {

namespace {

constexpr char kMaskJS[] = "GET *.js *";
constexpr char kMaskHTML[] = "GET *.html *";
constexpr char kMaskCSS[] = "GET *.css *";
constexpr char kMaskFlashMovie[] = "GET *WebSocketMain.swf *";
constexpr char kMaskFavicon[] = "GET *favicon*";
constexpr char kClientScript[] = "kstWebSockets.js";
constexpr char kFlashScriptFirst[] = "kstWebSocketsFlash.js,";
constexpr char kEventSourceScriptFirst[] = "kstWebSocketsEventSource.js,";
constexpr char kContentLengthField[] = "content-length";
constexpr char kSSLMark[] = "s";
constexpr int kBodyTimeOutMs = 30000;

// Text after the last "/" of the request target, query included.
std::string LastSegment(const std::string& GetLine) {
  const std::string target = GetDocument(GetLine);
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

TkstBuiltInAnswer BuiltInFileAnswer(const std::string& GetLine, bool NotFound,
                                    const TkstBuiltInSettings& Settings) {
  TkstBuiltInAnswer answer;
  std::string names;
  std::string type;
  // Branches are tried in order and the first matching mask wins. Scripts, HTML and CSS are served
  // only when enabled in Settings; the Flash movie is checked in every case.
  if (Settings.JavascriptFiles && TextMatchesMask(GetLine, kMaskJS)) {
    names = LastSegment(GetLine);
    // Only an exact request for the client script, with no query, gets the fallback scripts
    // prepended. With both fallbacks on, names becomes
    // "kstWebSocketsEventSource.js,kstWebSocketsFlash.js,kstWebSockets.js".
    if (names == kClientScript) {
      // The EventSource script ends up first, then the Flash script.
      if (Settings.Flash) names = kFlashScriptFirst + names;
      if (Settings.SSE) names = kEventSourceScriptFirst + names;
    }
    type = kContentTypeJavascript;
  } else if (Settings.HTMLFiles && TextMatchesMask(GetLine, kMaskHTML)) {
    names = LastSegment(GetLine);
    type = kContentTypeHTML;
  } else if (Settings.HTMLFiles && TextMatchesMask(GetLine, kMaskCSS)) {
    names = LastSegment(GetLine);
    type = kContentTypeCSS;
  } else if (TextMatchesMask(GetLine, kMaskFlashMovie)) {
    // The request counts as handled even when the movie resource is missing; Bytes then stays
    // empty and nothing is written.
    answer.Handled = true;
    std::string_view movie;
    if (FindResource(kResourceFlashMovie, movie))
      answer.Bytes = ResponseHTTPHead(kContentTypeFlash) + std::string(movie);
    return answer;
  } else if (NotFound && TextMatchesMask(GetLine, kMaskFavicon)) {
    // Reached only when nothing else answered the request: it is handled with no bytes, so nothing
    // is written and no 404 follows.
    answer.Handled = true;
    return answer;
  } else {
    return answer;
  }
  // The stored text gets Host, Port and the SSL mark substituted before it is sent.
  const std::string text = ReplacePlaceholders(TkstWSHTTPResponse::GetResponseMessage(names),
                                               Settings.Host, Settings.Port, Settings.SSL);
  if (!text.empty()) {
    answer.Handled = true;
    answer.Bytes = ResponseHTTPHead(type) + text;
  } else if (NotFound) {
    answer.Handled = true;
    answer.Bytes = ResponseErrorText(404, kHTTPNotFoundText);
  }
  return answer;
}

TkstBuiltInSettings BuiltInSettingsFor(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                                       TkstWSConnectionServer& Connection) {
  TkstBuiltInSettings settings;
  settings.JavascriptFiles = Server.Options.JavascriptFiles;
  settings.HTMLFiles = Server.Options.HTMLFiles;
  settings.Flash = Server.FallBack.Flash.Enabled;
  settings.SSE = Server.FallBack.ServerSentEvents.Enabled;
  TkstTCPSocketHandle& socket = Context.Binding();
  // IPv6 addresses are bracketed for use in URLs, so ::1 on port 8080 gives Host "[::1]" and Port
  // "8080".
  settings.Host = socket.IPVersion() == ipV6 ? "[" + socket.IP() + "]" : socket.IP();
  settings.Port = std::to_string(socket.Port());
  if (Connection.ServerSSL()) settings.SSL = kSSLMark;
  return settings;
}

bool ServeBuiltInFile(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                      TkstWSConnectionServer& Connection, const std::string& GetLine,
                      bool NotFound) {
  if (GetLine.empty()) return false;
  const TkstBuiltInAnswer answer =
      BuiltInFileAnswer(GetLine, NotFound, BuiltInSettingsFor(Server, Context, Connection));
  if (!answer.Handled) return false;
  // A connection with no transport yet is marked HTTP; one that already has a transport keeps it.
  if (Connection.Transport() == trpUndefined) Connection.SetTransport(trpHTTP);
  // On HTTP/2 nothing is written here, yet the request still counts as handled.
  if (!answer.Bytes.empty() && Connection.Transport() != trpHTTP2)
    Context.Connection().IOHandler().Write(answer.Bytes);
  return true;
}

void ServeProtocolPost(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                       TkstWSConnectionServer& Connection) {
  std::string rest = GetDocument(GetRequestPOST(Connection.HeadersRequest()));
  // Every occurrence of kProtocolPostPath is cut out; sizeof counts the array's terminating zero,
  // hence the minus one. What is left splits at the first slash, so "chat/room/1" gives name
  // "chat" and path "room/1".
  for (size_t at = rest.find(kProtocolPostPath); at != std::string::npos;
       at = rest.find(kProtocolPostPath))
    rest.erase(at, sizeof kProtocolPostPath - 1);
  const size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (name.empty() || !Server.OnProtocolPost) return;
  bool registered = false;
  const TkstDelimitedStringList names(Server.ProtocolNames());
  // The name must match an entry of ProtocolNames by SameText.
  for (const auto& item : names.Items()) registered |= SameText(item, name);
  if (!registered) return;
  TkstTCPIOHandler& io = Context.Connection().IOHandler();
  std::string body;
  if (!ReadRequestBody(io, Connection.HeadersRequest(),
                       static_cast<size_t>(std::max(0, Server.MaxReadBufferSize())), kBodyTimeOutMs,
                       body))
    return;
  std::string answer;
  bool handled = false;
  Server.OnProtocolPost(&Connection, name, path, body, answer, handled);
  // Nothing is sent unless the handler set handled, and nothing is sent on HTTP/2.
  if (handled && Connection.Transport() != trpHTTP2) SendResponseHTTP(io, answer, kContentTypeHTML);
}

long long RequestContentLength(const TkstRequestLines& Lines) {
  const size_t count = HeaderBlockCount(Lines);
  // Index 0 is skipped. The first header whose trimmed name matches content-length by SameText
  // decides the result.
  for (size_t i = 1; i < count; ++i) {
    const std::string& line = Lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string::npos ||
        !SameText(TrimBlanks(line.substr(0, colon)), kContentLengthField))
      continue;
    const std::string value = TrimBlanks(line.substr(colon + 1));
    // At most 18 digits keeps length*10 + digit inside long long. A sign, an inner blank or any
    // other non-digit gives -1, so "  42 " gives 42 and "4 2" gives -1.
    if (value.empty() || value.size() > 18) return -1;
    long long length = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return -1;
      length = length * 10 + (c - '0');
    }
    return length;
  }
  // -1 also means there is no Content-Length header.
  return -1;
}

bool ReadRequestBody(TkstTCPIOHandler& IO, const TkstRequestLines& Lines, size_t Limit,
                     int TimeoutMs, std::string& Body) {
  Body.clear();
  const long long length = RequestContentLength(Lines);
  // A missing, invalid or zero length counts as an empty body and succeeds.
  if (length <= 0) return true;
  if (static_cast<unsigned long long>(length) > Limit) return false;
  const size_t want = static_cast<size_t>(length);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  TkstTCPBuffer& input = IO.InputBuffer();
  // Each poll waits at most the time left, so the deadline bounds all polls together, not each
  // one.
  while (input.Size() < want) {
    // A closed connection or a passed deadline fails the read before the body is complete.
    if (!IO.Opened() || IO.ClosedGracefully()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    IO.CheckForDataOnSource(static_cast<int>(left));
  }
  // Exactly Content-Length bytes are taken; anything after them stays in the buffer.
  Body = input.ExtractString(want);
  return true;
}

}  // namespace kst
