/*
 * Builds the fixed HTTP answers a server connection writes by itself and serves embedded browser
 * files by name. Classes holds a process-wide list of file classes, each pairing a file name with
 * a resource name, and returns it with its mutex locked through the caller's unique_lock, so
 * RegisterFileName and GetResponseMessage never touch the list at the same time. The Response*Text
 * functions assemble heads as CRLF-joined lines, and the Send* functions write those bytes to a
 * TkstTCPIOHandler. ReplacePlaceholders fills host, port and TLS markers in served text.
 */
#include "server/kstWebSocket_HTTPResponse.h"

#include <mutex>

#include "base/kstWebSocket_Helpers.h"
#include "resources/kstResources.h"
#include "transport/kstTCP_IOHandler.h"

namespace kst {

namespace {

constexpr char kCRLF[] = "\r\n";
constexpr char kContentTypeLine[] = "Content-Type: ";
constexpr char kConnectionClose[] = "Connection: close";
constexpr char kLocationLine[] = "Location: ";
constexpr size_t kStreamChunk = 64 * 1024;

using TClassList = std::vector<std::unique_ptr<TkstWSHTTPResponse_Base>>;

// Filled on first use with the built-in classes, so the order holds however
// static initialisation runs.
TClassList& Classes(std::unique_lock<std::mutex>& Lock) {
  static std::mutex lock;
  static TClassList list = [] {
    TClassList l;
    l.push_back(std::make_unique<TkstWSProtocol_JS_Base>());
    l.push_back(std::make_unique<TkstWSProtocol_HTML_Base>());
    l.push_back(std::make_unique<TkstWSProtocol_JS_Flash>());
    l.push_back(std::make_unique<TkstWSProtocol_JS_EventSource>());
    return l;
  }();
  // The lock is taken only after the one-time list build, and it stays held until the caller's
  // unique_lock goes out of scope.
  Lock = std::unique_lock<std::mutex>(lock);
  return list;
}

void AddLines(std::string& Out, const std::vector<std::string>& Lines) {
  for (const auto& line : Lines) {
    Out += line;
    Out += kCRLF;
  }
}

// Matches are found in a lower-cased copy, and their positions are used on the original text,
// which relies on the lowering keeping every byte in place. For example, "a{%HOST%}b" with Value
// "x" becomes "axb". An inserted value is never searched again, so it cannot produce a second
// match.
void ReplaceAll(std::string& Text, std::string_view Placeholder, const std::string& Value) {
  const std::string lower = LowerCaseAscii(Placeholder);
  std::string folded = LowerCaseAscii(Text);
  std::string out;
  size_t from = 0;
  for (size_t at = folded.find(lower); at != std::string::npos; at = folded.find(lower, from)) {
    out.append(Text, from, at - from);
    out += Value;
    from = at + lower.size();
  }
  out.append(Text, from, std::string::npos);
  Text = std::move(out);
}

}  // namespace

void TkstWSHTTPResponse::RegisterFileName(std::unique_ptr<TkstWSHTTPResponse_Base> Class) {
  if (!Class) return;
  std::unique_lock<std::mutex> lock;
  Classes(lock).push_back(std::move(Class));
}

std::string TkstWSHTTPResponse::GetResponseMessage(const std::string& FileNames) {
  std::string result;
  std::unique_lock<std::mutex> lock;
  const TClassList& classes = Classes(lock);
  size_t from = 0;
  for (;;) {
    const size_t comma = FileNames.find(',', from);
    // On the last name, comma is npos and substr takes the rest of the string. So "a.js,,b.js"
    // yields an empty middle name, which matches no class unless one has an empty file name.
    const std::string name = FileNames.substr(from, comma - from);
    for (const auto& c : classes) {
      if (!SameText(c->GetFileName(), name)) continue;
      std::string_view data;
      if (FindResource(c->ResourceName(), data)) {
        result.append(data);
        result += kCRLF;
      }
      // The search stops at the first class with that name, even when it has no resource, so a
      // later registration of the same name is never consulted.
      break;
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return result;
}

std::string ReplacePlaceholders(std::string_view Text, const std::string& Host,
                                const std::string& Port, const std::string& SSL) {
  std::string out(Text);
  ReplaceAll(out, kPlaceholderHost, Host);
  ReplaceAll(out, kPlaceholderPort, Port);
  ReplaceAll(out, kPlaceholderSSL, SSL);
  return out;
}

std::string ResponseHTTPHead(const std::string& ContentType,
                             const std::vector<std::string>& Headers, const std::string& AltSvc) {
  std::string out;
  AddLines(out, {kHTTPResponseOK, kHTTPResponseNoCache, kContentTypeLine + ContentType});
  if (!AltSvc.empty()) AddLines(out, {AltSvc});
  AddLines(out, Headers);
  // The empty entry adds the blank line that ends the head, and the content follows it directly.
  AddLines(out, {kHTTPResponseServer, ""});
  return out;
}

std::string ResponseErrorText(int Code, const std::string& Text,
                              const std::vector<std::string>& Headers) {
  // Unlike the other forms, the error form carries no Server line.
  std::string out = "HTTP/1.1 " + std::to_string(Code) + " " + Text + kCRLF;
  AddLines(out, Headers);
  out += kCRLF;
  return out;
}

std::string ResponseRedirectText(const std::string& Location,
                                 const std::vector<std::string>& Headers) {
  std::string out;
  AddLines(out, {kHTTPResponseRedirect, kConnectionClose, kLocationLine + Location});
  AddLines(out, Headers);
  AddLines(out, {kHTTPResponseServer, ""});
  return out;
}

void SendResponseHTTP(TkstTCPIOHandler& IO, std::string_view Content,
                      const std::string& ContentType, const std::vector<std::string>& Headers,
                      const std::string& AltSvc) {
  std::string out = ResponseHTTPHead(ContentType, Headers, AltSvc);
  out.append(Content);
  IO.Write(out);
}

void SendResponseHTTP(TkstTCPIOHandler& IO, std::istream& Content, const std::string& ContentType,
                      const std::vector<std::string>& Headers, const std::string& AltSvc) {
  IO.Write(ResponseHTTPHead(ContentType, Headers, AltSvc));
  std::string chunk(kStreamChunk, '\0');
  // A 100 KiB stream goes out as one 64 KiB write and then one 36 KiB write. The short read sets
  // the stream's end state, so the loop stops after writing those bytes.
  while (Content) {
    Content.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize got = Content.gcount();
    if (got <= 0) break;
    IO.Write(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(got));
  }
}

void SendResponseError(TkstTCPIOHandler& IO, int Code, const std::string& Text,
                       const std::vector<std::string>& Headers) {
  IO.Write(ResponseErrorText(Code, Text, Headers));
}

void SendResponseRedirect(TkstTCPIOHandler& IO, const std::string& Location,
                          const std::vector<std::string>& Headers) {
  IO.Write(ResponseRedirectText(Location, Headers));
}

}  // namespace kst
