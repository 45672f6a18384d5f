#pragma once
// The embedded browser files and the fixed HTTP answers a server connection
// writes by itself.
//
// The registry maps file names to embedded resources; it is filled once,
// when the program starts, and only read afterwards (any thread).

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kstVersion.h"

namespace kst {

class TkstTCPIOHandler;

inline constexpr char kHTTPResponseOK[] = "HTTP/1.1 200 OK";
inline constexpr char kHTTPResponseNoCache[] = "Cache-Control: no-cache";
inline constexpr char kHTTPResponseRedirect[] = "HTTP/1.1 302 Moved Temporarily";
inline constexpr char kHTTPResponseServer[] = "Server: kstWebSockets 2023.2.0";
inline constexpr char kHTTPNotFoundText[] = "Not Found";

inline constexpr char kPlaceholderHost[] = "{%host%}";
inline constexpr char kPlaceholderPort[] = "{%port%}";
inline constexpr char kPlaceholderSSL[] = "{%ssl%}";

// One embedded text file: its resource name and the file name it is served as.
class TkstWSHTTPResponse_Base {
 public:
  virtual ~TkstWSHTTPResponse_Base() = default;
  virtual std::string ResourceName() const = 0;
  virtual std::string GetFileName() const = 0;
};

class TkstWSProtocol_JS_Base : public TkstWSHTTPResponse_Base {
 public:
  std::string ResourceName() const override { return "KST_JS_KSTWEBSOCKETS"; }
  std::string GetFileName() const override { return "kstWebSockets.js"; }
};

class TkstWSProtocol_HTML_Base : public TkstWSHTTPResponse_Base {
 public:
  std::string ResourceName() const override { return "KST_HTML_KSTWEBSOCKETS"; }
  std::string GetFileName() const override { return "kstWebSockets.html"; }
};

class TkstWSProtocol_JS_Flash : public TkstWSHTTPResponse_Base {
 public:
  std::string ResourceName() const override { return "KST_JS_KSTWEBSOCKETSFLASH"; }
  std::string GetFileName() const override { return "kstWebSocketsFlash.js"; }
};

class TkstWSProtocol_JS_EventSource : public TkstWSHTTPResponse_Base {
 public:
  std::string ResourceName() const override { return "KST_JS_KSTWEBSOCKETSEVENTSOURCE"; }
  std::string GetFileName() const override { return "kstWebSocketsEventSource.js"; }
};

// The Flash bridge movie, served as it is (none is shipped).
inline constexpr char kResourceFlashMovie[] = "KST_WEBSOCKETMAIN_SWF";

class TkstWSHTTPResponse {
 public:
  // Appends a file class to the process-wide list (the four above are
  // registered first, in that order). Call before any server runs.
  static void RegisterFileName(std::unique_ptr<TkstWSHTTPResponse_Base> Class);
  // For each comma-separated name (not trimmed), the resource text of the
  // first class whose file name equals it ignoring case, followed by CR LF.
  // Unknown names and names without a resource add nothing.
  static std::string GetResponseMessage(const std::string& FileNames);
};

// Every occurrence of the placeholders (ignoring case) replaced.
std::string ReplacePlaceholders(std::string_view Text, const std::string& Host,
                                const std::string& Port, const std::string& SSL);

// The three answer forms, as bytes. Form 1 has no Content-Length: the body
// ends when the connection closes.
std::string ResponseHTTPHead(const std::string& ContentType,
                             const std::vector<std::string>& Headers = {},
                             const std::string& AltSvc = {});
std::string ResponseErrorText(int Code, const std::string& Text,
                              const std::vector<std::string>& Headers = {});
std::string ResponseRedirectText(const std::string& Location,
                                 const std::vector<std::string>& Headers = {});

// Writes the forms to a connection (collected, then sent in one go).
void SendResponseHTTP(TkstTCPIOHandler& IO, std::string_view Content,
                      const std::string& ContentType, const std::vector<std::string>& Headers = {},
                      const std::string& AltSvc = {});
// The stream is read from its current position to its end.
void SendResponseHTTP(TkstTCPIOHandler& IO, std::istream& Content, const std::string& ContentType,
                      const std::vector<std::string>& Headers = {}, const std::string& AltSvc = {});
void SendResponseError(TkstTCPIOHandler& IO, int Code, const std::string& Text,
                       const std::vector<std::string>& Headers = {});
void SendResponseRedirect(TkstTCPIOHandler& IO, const std::string& Location,
                          const std::vector<std::string>& Headers = {});

}  // namespace kst
