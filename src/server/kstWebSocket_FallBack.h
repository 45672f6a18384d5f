#pragma once
// The fallback transports for browsers without WebSocket: the Flash policy
// answer, the Server-Sent-Events stream and the XHR posts that carry a
// browser's messages to its event-stream connection.
//
// Threads: the policy answer, the stream start and the XHR post run on their
// own connection's thread. WriteSSE runs on any thread that writes to an
// event-stream connection, under that connection's FCS.

#include <string>
#include <string_view>

namespace kst {

class TkstTCPContext;
class TkstWSConnectionServer;
class TkstWSHTTPServer;

inline constexpr char kFlashPolicyStart[] = "<cross-domain-policy><allow-access-from domain=\"";
inline constexpr char kFlashPolicyPorts[] = "\" to-ports=\"";
inline constexpr char kFlashPolicyEnd[] = "\" />";
inline constexpr char kFlashPolicyClose[] = "</cross-domain-policy>";
inline constexpr char kXHRPath[] = "/kst/xhr/";
inline constexpr char kSSEBinaryEvent[] = "event: binary";

// The policy line: the element, a NUL, CR LF.
std::string FlashPolicyText(const std::string& Domain, const std::string& Ports);

// The response head of an event stream, written once when it starts.
std::string SSEHeaderBlock();
// One event: lines that already name a field ("data:", "retry:", "event:",
// "id:") go as they are, other text as data lines (one per line of the text);
// then the empty line that makes the browser dispatch it.
std::string SSEEventText(std::string_view Text);
// A binary message: an event named "binary" with the bytes in base64.
std::string SSEBinaryEventText(std::string_view Bytes);

// Writes the policy when the Flash fallback is on; whether it did.
bool AnswerFlashPolicy(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                       TkstWSConnectionServer& Connection);

// Starts the event stream: subprotocol from the URL, the head, the retry
// value and the connection's GUID (twice), then enables the connection and
// raises the connect event. Whether it started.
bool StartSSEStream(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                    TkstWSConnectionServer& Connection);

// "POST /kst/xhr/<GUID>": the body becomes a text message of that
// event-stream connection and gets an empty 200; otherwise nothing is written.
void AnswerXHRPost(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                   TkstWSConnectionServer& Connection);

}  // namespace kst
