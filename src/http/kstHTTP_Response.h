#pragma once
// The response side of the HTTP/1.x runtime: the response record handlers
// fill, header and content writing, the default page, file serving under a
// root, and the HTTP date format.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/kstHTTP_Context.h"
#include "http/kstHTTP_Headers.h"
#include "http/kstHTTP_Request.h"
#include "http/kstHTTP_Session.h"

namespace kst {

inline constexpr char kHTTPHeaderAlreadyWritten[] = "Header has already been written.";
inline constexpr char kHTTPCannotOpenFile[] = "Cannot open file";
inline constexpr char kHTTPDefaultCharSet[] = "utf-8";
inline constexpr char kHTTPContentDisposition[] = "attachment; filename=\"%s\";";

using TkstHTTPTime = std::chrono::system_clock::time_point;

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(TkstHTTPTime Time);
// Reads that form, the older "Sunday, 06-Nov-94 08:49:37 GMT" and the
// "Sun Nov  6 08:49:37 1994" form. False when it is none of them.
bool ParseHTTPDate(std::string_view Text, TkstHTTPTime& Time);

// "<HTML><BODY><B>404 Not Found</B></BODY></HTML>".
std::string HTTPDefaultPage(int Code, const std::string& Text);

// Joins a decoded request document to Root. False when the result would lie
// outside Root: ".." segments, backslashes, NULs, or a symbolic link leading
// out. Empty and "." segments are dropped.
bool BuildSafeFilePath(const std::filesystem::path& Root, std::string_view Document,
                       std::filesystem::path& Out);
// The same for a request, which is refused as well when its raw target
// carries an encoded slash, backslash or NUL.
bool BuildSafeFilePath(const std::filesystem::path& Root, const TkstHTTPRequestInfo& Request,
                       std::filesystem::path& Out);

// One response, made by the runtime for one request and written to that
// request's connection. Used on the connection's own thread only.
class TkstHTTPResponseInfo {
 public:
  TkstHTTPResponseInfo(TkstHTTPContext& AContext, const TkstHTTPRequestInfo& ARequest,
                       TkstHTTPSessionList* ASessions = nullptr,
                       std::string ASessionIDCookieName = {});
  TkstHTTPResponseInfo(const TkstHTTPResponseInfo&) = delete;
  TkstHTTPResponseInfo& operator=(const TkstHTTPResponseInfo&) = delete;

  int ResponseNo() const { return FResponseNo; }
  // Also sets ResponseText from the status table; 404 also closes the connection.
  void SetResponseNo(int Value);
  const std::string& ResponseText() const { return FResponseText; }
  void SetResponseText(std::string Value) { FResponseText = std::move(Value); }

  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string Value) { FContentType = std::move(Value); }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(std::string Value) { FCharSet = std::move(Value); }
  int64_t ContentLength() const { return FContentLength; }  // -1: not yet known
  void SetContentLength(int64_t Value) { FContentLength = Value; }
  const std::string& ContentText() const { return FContentText; }
  void SetContentText(std::string Value) { FContentText = std::move(Value); }
  const std::shared_ptr<std::istream>& ContentStream() const { return FContentStream; }
  // Read from its current position; released after writing.
  void SetContentStream(std::shared_ptr<std::istream> Value) { FContentStream = std::move(Value); }
  const std::string& ContentEncoding() const { return FContentEncoding; }
  void SetContentEncoding(std::string Value) { FContentEncoding = std::move(Value); }
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(std::string Value) { FContentDisposition = std::move(Value); }
  const std::string& CacheControl() const { return FCacheControl; }
  void SetCacheControl(std::string Value) { FCacheControl = std::move(Value); }
  // A handler that sets a transfer coding writes the body itself.
  const std::string& TransferEncoding() const { return FTransferEncoding; }
  void SetTransferEncoding(std::string Value) { FTransferEncoding = std::move(Value); }

  TkstHTTPHeaderList& CustomHeaders() { return FCustomHeaders; }
  TkstHTTPHeaderList& RawHeaders() { return FCustomHeaders; }
  TkstHTTPCookieList& Cookies() { return FCookies; }
  const std::string& Location() const { return FLocation; }
  void SetLocation(std::string Value) { FLocation = std::move(Value); }
  TkstHTTPTime LastModified() const { return FLastModified; }  // epoch: unset
  void SetLastModified(TkstHTTPTime Value) { FLastModified = Value; }
  TkstHTTPTime Date() const { return FDate; }  // epoch: unset
  void SetDate(TkstHTTPTime Value) { FDate = Value; }
  const std::string& Server() const { return FServer; }
  void SetServer(std::string Value) { FServer = std::move(Value); }
  std::vector<std::string>& WWWAuthenticate() { return FWWWAuthenticate; }
  std::vector<std::string>& ProxyAuthenticate() { return FProxyAuthenticate; }
  const std::string& AuthRealm() const { return FAuthRealm; }
  void SetAuthRealm(std::string Value) { FAuthRealm = std::move(Value); }
  bool CloseConnection() const { return FCloseConnection; }
  void SetCloseConnection(bool Value) { FCloseConnection = Value; }
  bool HeaderHasBeenWritten() const { return FHeaderHasBeenWritten; }
  const TkstHTTPSessionPtr& Session() const { return FSession; }
  void SetSession(TkstHTTPSessionPtr Value) { FSession = std::move(Value); }

  TkstHTTPContext& Context() { return FContext; }
  const TkstHTTPRequestInfo& Request() const { return FRequest; }

  void Redirect(const std::string& URL);
  // Once per response; raises "Header has already been written." after that.
  void WriteHeader();
  // Writes the header first if needed. Never sends more than the declared
  // length; a body that falls short of it closes the connection afterwards.
  void WriteContent();
  // Sends File with its size, its media type and an attachment disposition
  // unless set; returns the bytes sent.
  int64_t ServeFile(const std::filesystem::path& File);
  // 404 for a missing file, 304 when the request's If-Modified-Since is not
  // older than the file, else ServeFile with Date and LastModified.
  int64_t SmartServeFile(const TkstHTTPRequestInfo& ARequest, const std::filesystem::path& File);
  // Ends the response's session: its cookie is replaced by an expired one and
  // the session leaves the server's list.
  void CloseSession();

 private:
  bool BodyAllowed() const;
  void SendBytes(const char* Data, size_t Size, bool& Short);
  int64_t StreamRemaining();

  TkstHTTPContext& FContext;
  const TkstHTTPRequestInfo& FRequest;
  TkstHTTPSessionList* FSessions;
  std::string FSessionIDCookieName;

  int FResponseNo = 200;
  std::string FResponseText = "OK";
  std::string FContentType;
  std::string FCharSet;
  int64_t FContentLength = -1;
  std::string FContentText;
  std::shared_ptr<std::istream> FContentStream;
  std::string FContentEncoding;
  std::string FContentDisposition;
  std::string FCacheControl;
  std::string FTransferEncoding;
  TkstHTTPHeaderList FCustomHeaders;
  TkstHTTPCookieList FCookies;
  std::string FLocation;
  TkstHTTPTime FLastModified{};
  TkstHTTPTime FDate{};
  std::string FServer;
  std::vector<std::string> FWWWAuthenticate;
  std::vector<std::string> FProxyAuthenticate;
  std::string FAuthRealm;
  bool FCloseConnection = false;
  bool FHeaderHasBeenWritten = false;
  TkstHTTPSessionPtr FSession;
};

}  // namespace kst
