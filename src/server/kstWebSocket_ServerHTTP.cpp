/*
 * Plugs the server's HTTP handling into the request runtime. A request that is not POST-like is
 * offered to upstream forwarding first, then to files under DocumentRoot, then to OnCommandGet;
 * other methods skip the file step and end at OnCommandOther. Forwarding asks OnBeforeForwardHTTP
 * whether and where to send the request, replays it with libcurl, and copies the upstream's
 * status, headers and body into the response. A multipart upload can be streamed to a temporary
 * file that is created exclusively. When the runtime is done with the body, that file is split
 * into its parts by the multipart decoder and removed.
 */
#include "server/kstWebSocket_ServerHTTP.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/kstBase_Helpers.h"
#include "base/kstWebSocket_Helpers.h"
#include "server/kstWebSocket_ServerConnection.h"
#include "transport/kstTCP_Server.h"

namespace kst {

namespace fs = std::filesystem;

namespace {

constexpr char kMultipartFormData[] = "multipart/form-data";
constexpr char kContentTypeField[] = "Content-Type";
constexpr char kContentLengthField[] = "Content-Length";
// Bounds only the connection phase; forward.TimeOutMs bounds the whole exchange, so the effective
// connect limit is the smaller of the two.
constexpr int kForwardConnectTimeOutMs = 10000;
// After this many taken names CreateUploadFile gives up, and the upload stays in the runtime's
// memory stream.
constexpr int kUploadNameAttempts = 1000;

// Header fields that belong to one hop and are not passed on either way.
constexpr const char* kHopFields[] = {"Host",
                                      "Content-Length",
                                      "Transfer-Encoding",
                                      "Connection",
                                      "Keep-Alive",
                                      "Expect",
                                      "Upgrade",
                                      "TE",
                                      "Trailer",
                                      "Proxy-Connection",
                                      "Proxy-Authorization"};
// Upstream answer fields the runtime writes itself.
constexpr const char* kOwnAnswerFields[] = {"Content-Type", "Date", "Server"};

// Case-insensitive match, used in both directions: on request headers sent upstream and on answer
// headers copied back.
bool HopField(const std::string& Name) {
  for (const char* item : kHopFields)
    if (SameText(Name, item)) return true;
  return false;
}

bool OwnAnswerField(const std::string& Name) {
  for (const char* item : kOwnAnswerFields)
    if (SameText(Name, item)) return true;
  return false;
}

// Null when the context carries no TCP context; the forward events receive it as it is.
TkstWSConnectionServer* ConnectionOf(TkstHTTPContext& AContext) {
  TkstTCPContext* tcp = AContext.TCPContext();
  return tcp ? tcp->DataAs<TkstWSConnectionServer>().get() : nullptr;
}

// curl_global_init must not run concurrently, and first requests can arrive on several connection
// threads at once.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the upstream sent back.
struct TUpstreamAnswer {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// libcurl aborts the transfer when a write callback returns anything other than Size * Count, so
// every chunk is appended and fully acknowledged.
size_t CollectBody(char* Data, size_t Size, size_t Count, void* User) {
  static_cast<TUpstreamAnswer*>(User)->Body.append(Data, Size * Count);
  return Size * Count;
}

size_t CollectHeader(char* Data, size_t Size, size_t Count, void* User) {
  auto* answer = static_cast<TUpstreamAnswer*>(User);
  std::string line(Data, Size * Count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each status line starts a new header block, so only the final answer's fields survive an
  // interim one such as 100 Continue; lines without a colon, like the blank end line, are ignored.
  if (line.rfind("HTTP/", 0) == 0) {
    answer->Headers.clear();  // a new answer (after an interim one)
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    answer->Headers.emplace_back(TrimBlanks(line.substr(0, colon)),
                                 TrimBlanks(line.substr(colon + 1)));
  }
  return Size * Count;
}

// The request body as the runtime left it (a form body was moved to
// FormParams).
std::string RequestBody(TkstHTTPRequestInfo& Request) {
  // clear() drops eof or fail flags left by an earlier read, which would otherwise make seekg and
  // the read do nothing; rewinding afterwards leaves the stream at its start for any later reader.
  if (Request.PostStream) {
    Request.PostStream->clear();
    Request.PostStream->seekg(0);
    std::string body((std::istreambuf_iterator<char>(*Request.PostStream)),
                     std::istreambuf_iterator<char>());
    Request.PostStream->clear();
    Request.PostStream->seekg(0);
    return body;
  }
  return Request.FormParams;
}

// A type of its own, so Forward catches only failed upstream exchanges and lets other exceptions
// pass.
class TCurlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One upstream exchange; raises TCurlError when there was no answer.
TUpstreamAnswer CallUpstream(const std::string& URL, const std::string& Method,
                             const std::vector<std::string>& Headers, const std::string* Body,
                             int TimeOutMs) {
  InitCurlOnce();
  TUpstreamAnswer answer;
  // The handle and header list are owned by unique_ptr, so they are released on every exit,
  // including the throw on failure.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TCurlError("cannot make an HTTP client");
  curl_slist* list = nullptr;
  for (const auto& header : Headers) list = curl_slist_append(list, header.c_str());
  // Neither "Expect: 100-continue" nor a chunked body towards the upstream.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, URL.c_str());
  // Without NOSIGNAL, libcurl may use signals for timeouts, which is unsuitable when several
  // connection threads call it.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kForwardConnectTimeOutMs));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(TimeOutMs));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  // Only http and https are accepted as schemes of the forward URL; any other scheme makes
  // curl_easy_perform fail and the request answers 500.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HEAD needs NOBODY, or curl would wait for a body that never comes; GET is curl's default, and
  // any other verb such as "DELETE" is sent as a custom request.
  if (Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, Method.c_str());
  }
  if (Body) {
    // POSTFIELDS does not copy the data, so Body must stay alive until curl_easy_perform returns;
    // the explicit size lets binary bodies with zero bytes through.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, Body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body->size()));
  }
  const CURLcode code = curl_easy_perform(c);
  // The status is read even on failure, but the throw below discards the answer, so Forward never
  // sees it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Status);
  if (code != CURLE_OK) {
    answer.Body.clear();
    throw TCurlError(curl_easy_strerror(code));
  }
  return answer;
}

// An upload's temporary file; removed with the stream unless kept.
class TUploadFileStream : public std::fstream {
 public:
  // in|out|trunc creates or empties the file and keeps it readable, so the decoder can read back
  // what the runtime wrote.
  explicit TUploadFileStream(std::string Path)
      : std::fstream(Path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc),
        FPath(std::move(Path)) {}
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

}  // namespace

std::string UploadTimeStamp() { return LocalTimeStampMs(); }

// The lambdas capture this, so the handlers object must outlive the runtime's use of them; Other
// is false for the GET path and true for every other method.
void TkstWSHTTPHandlers::InstallHTTPHandlers(TkstHTTPServer& Runtime) {
  Runtime.OnCommandGet = [this](TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request,
                                TkstHTTPResponseInfo& Response) {
    CommandGet(AContext, Request, Response, false);
  };
  Runtime.OnCommandOther = [this](TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request,
                                  TkstHTTPResponseInfo& Response) {
    CommandGet(AContext, Request, Response, true);
  };
  Runtime.OnCreatePostStream = [this](TkstHTTPContext&, const TkstHTTPHeaderList& Headers,
                                      std::unique_ptr<std::iostream>& Stream) {
    CreatePostStream(Headers, Stream);
  };
  Runtime.OnDoneWithPostStream = [this](TkstHTTPContext&, TkstHTTPRequestInfo& Request,
                                        bool& CanFree) { DoneWithPostStream(Request, CanFree); };
}

void TkstWSHTTPHandlers::CommandGet(TkstHTTPContext& AContext, TkstHTTPRequestInfo& Request,
                                    TkstHTTPResponseInfo& Response, bool Other) {
  // Authentication has run already: the runtime's gate sits in front, so a
  // refused client is never forwarded either.
  TkstWSConnectionServer* connection = ConnectionOf(AContext);
  // Forwarding goes first: a request that the event enables never reaches the document root or the
  // application's handler.
  if (Forward(connection, Request, Response)) return;
  if (!Other && ServeDocument(Request, Response)) return;
  const THTTPCommandEvent& handler = Other ? OnCommandOther : OnCommandGet;
  if (handler) handler(AContext, Request, Response);
}

bool TkstWSHTTPHandlers::Forward(TkstWSConnectionServer* Connection, TkstHTTPRequestInfo& Request,
                                 TkstHTTPResponseInfo& Response) {
  // Document is preset to the target; for example, URI "/api/x" with query "a=1" gives
  // "/api/x?a=1". The event may change URL, Document, headers and timeout, and must set Enabled.
  if (!OnBeforeForwardHTTP) return false;
  TkstWSForwardHTTP forward;
  forward.Document = Request.URI;
  if (!Request.QueryParams.empty()) forward.Document += "?" + Request.QueryParams;
  OnBeforeForwardHTTP(Connection, Request, forward);
  if (!forward.Enabled) return false;

  // Sent in this order: the client's fields minus hop fields, the event's CustomHeaders, then
  // X-Forwarded-For and X-Forwarded-Host; a name present in both of the first two lists is sent
  // twice.
  std::vector<std::string> headers;
  for (const auto& item : Request.RawHeaders.Items())
    if (!HopField(item.Name)) headers.push_back(item.Name + ": " + item.Value);
  for (const auto& item : forward.CustomHeaders.Items())
    headers.push_back(item.Name + ": " + item.Value);
  headers.push_back(std::string(kForwardedFor) + ": " + Request.RemoteIP);
  headers.push_back(std::string(kForwardedHost) + ": " + Request.Host);

  std::string method = Request.Command;
  std::string body;
  // Only POST and PUT carry a body upstream; any body on another method is not passed on.
  const bool withBody = method == "POST" || method == "PUT";
  if (withBody) body = RequestBody(Request);
  try {
    const TUpstreamAnswer answer = CallUpstream(forward.URL + forward.Document, method, headers,
                                                withBody ? &body : nullptr, forward.TimeOutMs);
    Response.SetResponseNo(static_cast<int>(answer.Status));
    for (const auto& [name, value] : answer.Headers) {
      // Content-Type is taken before the skip below, since it is also one of the runtime's own
      // answer fields and would otherwise be lost.
      if (SameText(name, kContentTypeField)) Response.SetContentType(value);
      if (HopField(name) || OwnAnswerField(name)) continue;
      Response.CustomHeaders().Add(name, value);
    }
    Response.SetContentText(answer.Body);
    // The length comes from the bytes received, since the upstream's Content-Length is dropped as
    // a hop field; a HEAD answer therefore gets length 0.
    Response.SetContentLength(static_cast<int64_t>(answer.Body.size()));
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection, Request, Response, nullptr);
  } catch (const TCurlError& E) {
    // Any failed exchange becomes an empty 500, whatever status curl had seen; the event gets the
    // error to adjust the answer.
    Response.SetResponseNo(500);
    Response.SetContentText(std::string());
    Response.SetContentLength(0);
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection, Request, Response, &E);
  }
  return true;
}

bool TkstWSHTTPHandlers::ServeDocument(TkstHTTPRequestInfo& Request,
                                       TkstHTTPResponseInfo& Response) {
  // Trailing separators are stripped, but a lone "/" stays because size must exceed 1; an empty
  // root disables file serving.
  std::string root = DocumentRoot;
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  if (root.empty()) return false;
  fs::path file;
  if (!BuildSafeFilePath(fs::path(root), Request, file)) {
    // Outside the root (dot segments, encoded separators, a link leading
    // out): refused without looking further.
    Response.SetResponseNo(404);
    // The request counts as answered, so neither the application's handler nor a later step sees
    // it.
    Response.SetContentText(HTTPDefaultPage(404, Response.ResponseText()));
    return true;
  }
  std::error_code error;
  // A missing path or a directory falls through to the application's handler rather than producing
  // a 404.
  if (!fs::is_regular_file(file, error)) return false;
  // The response takes shared ownership and sends the file from this stream; if the open fails,
  // the request falls through like a missing file.
  auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*stream) return false;
  Response.SetContentType(DefaultMIMETable().GetFileMIMEType(file.filename().string()));
  Response.SetCharSet(kHTTPDefaultCharSet);
  Response.SetContentStream(std::move(stream));
  return true;
}

void TkstWSHTTPHandlers::CreatePostStream(const TkstHTTPHeaderList& Headers,
                                          std::unique_ptr<std::iostream>& Stream) {
  // In file mode, only bodies whose Content-Type contains multipart/form-data are diverted;
  // everything else keeps the runtime's default stream.
  if (HTTPUploadFiles.StreamType != pstFileStream) return;
  if (!TextContains(Headers.Values(kContentTypeField), kMultipartFormData)) return;
  const int64_t minimum = HTTPUploadFiles.MinSize;
  // With a minimum, Content-Length must be a complete decimal number at least that large. With
  // MinSize 1000, " 512 " trims to 512 and stays in memory, "12ab" stops at 'a' and stays in
  // memory, and a missing length stays in memory too.
  if (minimum > 0) {
    const std::string length = TrimBlanks(Headers.Values(kContentLengthField));
    char* end = nullptr;
    const long long value = std::strtoll(length.c_str(), &end, 10);
    if (length.empty() || *end != '\0' || value < minimum) return;
  }
  const std::string path = CreateUploadFile(HTTPUploadFiles.SaveDirectory, UploadTimeStamp());
  if (path.empty()) return;  // the runtime's memory stream then
  // CreateUploadFile only reserved the name and closed it; here it is reopened for reading and
  // writing, and removed if that open fails.
  auto stream = std::make_unique<TUploadFileStream>(path);
  if (!*stream) {
    ::unlink(path.c_str());
    return;
  }
  Stream = std::move(stream);
}

std::string CreateUploadFile(std::string Directory, const std::string& Stamp) {
  // A separator is added when missing: Directory "/tmp/up" with Stamp S gives "/tmp/up/S.kst_ps",
  // then "/tmp/up/S_1.kst_ps", and so on; an empty Directory yields a name relative to the working
  // directory.
  if (!Directory.empty() && Directory.back() != '/') Directory += '/';
  // Created exclusively: two uploads in the same millisecond each get a
  // name of their own.
  for (int attempt = 0; attempt < kUploadNameAttempts; ++attempt) {
    const std::string path =
        Directory + Stamp + (attempt ? "_" + std::to_string(attempt) : "") + kUploadFileExtension;
    // O_EXCL makes creation fail with EEXIST when the name exists, so two uploads never share a
    // file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Any other error, such as a missing directory or no permission, would repeat on every name,
    // so the loop stops at once.
    if (errno != EEXIST) break;
  }
  return {};
}

void TkstWSHTTPHandlers::DoneWithPostStream(TkstHTTPRequestInfo& Request, bool& CanFree) {
  // Only the file streams made by CreatePostStream are handled here; memory streams are left to
  // the runtime.
  auto* file = dynamic_cast<TUploadFileStream*>(Request.PostStream.get());
  if (!file) return;
  const std::string path = file->Path();
  // StreamType is checked again because it may have changed since the stream was made; with
  // RemoveBoundaries off, the file and the runtime's CanFree are left untouched.
  if (HTTPUploadFiles.StreamType == pstFileStream && HTTPUploadFiles.RemoveBoundaries) {
    TkstHTTPMultipartFormDataDecoder decoder;
    decoder.OnBeforeSaveFile = OnHTTPUploadBeforeSaveFile;
    decoder.OnAfterSaveFile = OnHTTPUploadAfterSaveFile;
    decoder.OnReadInput = OnHTTPUploadReadInput;
    try {
      // Pending writes must reach the file before its size is measured and the decoder reads it.
      file->flush();
      // Only a body that came whole is split; a cut one is just removed.
      file->seekg(0, std::ios::end);
      const auto size = static_cast<int64_t>(file->tellg());
      // With Content-Length 5000 but 3200 bytes stored, nothing is extracted and the file is only
      // removed; with no Content-Length, the body is always split.
      if (!Request.HasContentLength || size == Request.ContentLength)
        decoder.ExtractFiles(*file, MultipartBoundary(Request.RawHeaders.Values(kContentTypeField)),
                             HTTPUploadFiles.SaveDirectory);
    } catch (...) {
      // On any decoder failure, the stream is closed and the file removed before the exception
      // propagates; CanFree false tells the runtime the stream is already released.
      Request.PostStream.reset();
      ::unlink(path.c_str());
      CanFree = false;
      throw;
    }
    // The stream is closed before the file is unlinked, and CanFree false keeps the runtime from
    // freeing the already released stream.
    Request.PostStream.reset();
    ::unlink(path.c_str());
    CanFree = false;
  }
}

}  // namespace kst
