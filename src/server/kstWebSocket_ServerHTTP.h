#pragma once
// The server's handlers in the HTTP request runtime: forwarding to another
// HTTP server, files from a document root, the application's command events,
// and uploads streamed to disk and split into files.
//
// TkstWSHTTPHandlers is a part of the server component (its settings and
// events are the component's); Install points the runtime at it. Settings
// and events are set while the server is inactive; the handlers run on the
// connections' threads.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "http/kstHTTP_MultipartFormData.h"
#include "http/kstHTTP_Server.h"

namespace kst {

class TkstWSConnectionServer;

inline constexpr char kUploadFileExtension[] = ".kst_ps";
inline constexpr char kForwardedFor[] = "X-Forwarded-For";
inline constexpr char kForwardedHost[] = "X-Forwarded-Host";

// Where a request is forwarded to: URL (scheme, host, port, as
// "http://host:port") + Document.
struct TkstWSForwardHTTP {
  bool Enabled = false;
  std::string URL;
  std::string Document;  // preset to the request target (with its query)
  TkstHTTPHeaderList CustomHeaders;
  // Bound on the whole upstream exchange.
  int TimeOutMs = 60000;
};

using TkstWSBeforeForwardHTTPEvent = std::function<void(
    TkstWSConnectionServer* Connection, TkstHTTPRequestInfo& Request, TkstWSForwardHTTP& Forward)>;
// Error is null when the upstream answered.
using TkstWSAfterForwardHTTPEvent =
    std::function<void(TkstWSConnectionServer* Connection, TkstHTTPRequestInfo& Request,
                       TkstHTTPResponseInfo& Response, const std::exception* Error)>;
// Handled starts false; true writes Answer as text/html.
using TkstWSProtocolPostEvent = std::function<void(
    TkstWSConnectionServer* Connection, const std::string& Protocol, const std::string& Path,
    const std::string& Body, std::string& Answer, bool& Handled)>;

enum TwsPostStreamType : uint8_t { pstMemoryStream, pstFileStream };

class TkstWSHTTPUploadFiles {
 public:
  std::atomic<TwsPostStreamType> StreamType{pstMemoryStream};
  // Bodies shorter than this stay in memory; 0: every multipart body goes
  // to a file.
  std::atomic<int64_t> MinSize{0};
  // Split the stored body into its files, then remove it.
  std::atomic<bool> RemoveBoundaries{true};
  std::string SaveDirectory;
};

// "yyyymmddhhnnsszzz" of the local time now.
std::string UploadTimeStamp();
// Creates (exclusively, mode 0600) and returns a new empty file in Directory
// named after Stamp, with a "_N" suffix when that name is taken; empty when
// none can be made.
std::string CreateUploadFile(std::string Directory, const std::string& Stamp);

class TkstWSHTTPHandlers {
 public:
  virtual ~TkstWSHTTPHandlers() = default;

  // Files served from disk, below this directory; empty: none.
  std::string DocumentRoot;
  TkstWSHTTPUploadFiles HTTPUploadFiles;

  // The application's HTTP handlers (GET, HEAD, POST; the other methods).
  THTTPCommandEvent OnCommandGet;
  THTTPCommandEvent OnCommandOther;
  TkstWSBeforeForwardHTTPEvent OnBeforeForwardHTTP;
  TkstWSAfterForwardHTTPEvent OnAfterForwardHTTP;
  TkstWSProtocolPostEvent OnProtocolPost;
  TkstHTTPMultipartBeforeSaveEvent OnHTTPUploadBeforeSaveFile;
  TkstHTTPMultipartAfterSaveEvent OnHTTPUploadAfterSaveFile;
  TkstHTTPMultipartReadInputEvent OnHTTPUploadReadInput;

 protected:
  // Sets the runtime's command and post-stream handlers to these.
  void InstallHTTPHandlers(TkstHTTPServer& Runtime);

 private:
  void CommandGet(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request,
                  TkstHTTPResponseInfo& Response, bool Other);
  bool Forward(TkstWSConnectionServer* Connection, TkstHTTPRequestInfo& Request,
               TkstHTTPResponseInfo& Response);
  bool ServeDocument(TkstHTTPRequestInfo& Request, TkstHTTPResponseInfo& Response);
  void CreatePostStream(const TkstHTTPHeaderList& Headers, std::unique_ptr<std::iostream>& Stream);
  void DoneWithPostStream(TkstHTTPRequestInfo& Request, bool& CanFree);
};

}  // namespace kst
