#pragma once
// The first request on a new connection: splitting the collected bytes into
// lines and the classifiers that decide what kind of client this is. Pure
// functions over the request header list (line 0 is the request line); no
// sockets, no state, callable from any thread.
//
// Decisions:
// - The "some line" tests look only at the header block, the lines before the
//   first empty line. A request body (or the Hixie-76 key bytes after the blank
//   line) is not a header and must not turn a plain POST into an event stream
//   or make a request look authorised.
// - An empty watchdog secret recognises nothing: the mask "*/*" would make
//   every client the server's own monitor and exempt it from authentication.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

using TkstRequestLines = std::vector<std::string>;

inline constexpr char kMaskHTTP[] = "*HTTP/1.*";
inline constexpr char kMaskGET[] = "GET *";
inline constexpr char kMaskPOST[] = "POST *";
inline constexpr char kUpgradeWebSocket[] = "Upgrade: websocket";
inline constexpr char kAuthSessionRequestGET[] = "GET /kst/req/auth/session/";
inline constexpr char kAuthURLGET[] = "GET /kst/auth/url/";
inline constexpr char kAuthSessionGET[] = "GET /kst/auth/session/";
inline constexpr char kAuthorizationHeader[] = "Authorization: ";
inline constexpr char kAuthorizationBasic[] = "Authorization: Basic";
inline constexpr char kMaskXHRPost[] = "POST /kst/xhr/*";
inline constexpr char kMaskProtocolPost[] = "POST /kst/protocol/*";
inline constexpr char kFlashPolicyRequest[] = "<policy-file-request/>";
inline constexpr char kMaskEventStream[] = "Accept: text/event-stream";

// The collected first-request bytes as lines: the text ends at the first NUL,
// lines end at CR LF or LF (a lone CR stays in its line), and a final line
// break does not start another line.
TkstRequestLines SplitRequestLines(std::string_view Buffered);

// Offset just past the empty line that ends the header block, looked for in
// the text before the first NUL; npos when the block is not complete.
size_t FindHeaderEnd(std::string_view Buffered);
// The bytes after the header block (body, Hixie-76 key bytes, early frames);
// empty when the block is not complete.
std::string_view PendingAfterHeader(std::string_view Buffered);

// Capture: the header block's lines without the empty line that ends it, and
// in Consumed the bytes they take including that line, so the body stays in
// the buffer. An incomplete block gives every line and consumes everything.
TkstRequestLines CaptureHeaderLines(std::string_view Buffered, size_t& Consumed);

// Number of leading lines that form the header block (up to the first empty
// line, which is not counted).
size_t HeaderBlockCount(const TkstRequestLines& Lines);

bool IsHTTP(const TkstRequestLines& Lines);
// The request line when it is a GET (POST) request, else empty.
std::string GetRequestGET(const TkstRequestLines& Lines);
std::string GetRequestPOST(const TkstRequestLines& Lines);
bool IsWebSocketUpgrade(const TkstRequestLines& Lines);
bool IsAuthSessionRequest(const TkstRequestLines& Lines);
bool IsAuthURL(const TkstRequestLines& Lines);
bool IsAuthSession(const TkstRequestLines& Lines);
bool IsAuthorization(const TkstRequestLines& Lines);
bool IsAuthorizationBasic(const TkstRequestLines& Lines);
bool IsXHRPost(const TkstRequestLines& Lines);
bool IsProtocolPost(const TkstRequestLines& Lines);
bool IsFlashPolicyRequest(const TkstRequestLines& Lines);
bool IsEventStream(const TkstRequestLines& Lines);
bool IsWatchDogMonitor(const TkstRequestLines& Lines, std::string_view Secret);

// Whether the buffered start of a connection can be judged yet.
enum TkstFirstRequestProgress : uint8_t {
  frpComplete,    // a whole HTTP head (with the Hixie-76 key bytes that follow an
                  // upgrade), or a whole policy request
  frpIncomplete,  // nothing yet, or the start of one of those: wait for the rest
  frpUnknown      // no form this server waits for: judge it as it is
};
TkstFirstRequestProgress FirstRequestProgress(std::string_view Buffered);

// What the first request asks for, in the order the dispatcher tries the
// forms that need no server component: frqOther leaves built-in files and the
// remaining forms (ClassifyOtherRequest) to the dispatcher.
enum TkstFirstRequest : uint8_t {
  frqWebSocket,
  frqAuthSessionRequest,  // only when the session method is enabled
  frqXHRPost,
  frqProtocolPost,
  frqOther
};
TkstFirstRequest ClassifyFirstRequest(const TkstRequestLines& Lines, bool AuthSessionEnabled);

// The forms tried after the built-in files.
enum TkstOtherRequest : uint8_t { orqFlashPolicy, orqEventStream, orqHTTP, orqUnknown };
TkstOtherRequest ClassifyOtherRequest(const TkstRequestLines& Lines);

// Request target of a GET or POST line: from the fifth character up to the
// blank before the first " HTTP" (or the end), trimmed. Includes the query.
std::string GetDocument(std::string_view RequestLine);
// What follows the first "?" of a document, or empty.
std::string GetDocumentQuery(std::string_view Document);
// The connection's URL: the target of a GET request line, else of a POST one.
std::string GetURL(const TkstRequestLines& Lines);

}  // namespace kst
