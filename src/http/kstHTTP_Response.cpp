/*
 * Writes HTTP/1.1 responses and serves files under a root. WriteHeader builds the status line and
 * header lines from the response record's fields, working out any missing content type and length,
 * and sends them once. WriteContent then sends the body from ContentText or ContentStream, capped
 * at the declared length, and releases both. ServeFile and SmartServeFile fill the record from a
 * file and call WriteContent, and BuildSafeFilePath keeps a request document inside a root. The
 * date helpers format the header date and read the three accepted date forms.
 */
#include "http/kstHTTP_Response.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

#include "http/kstHTTP_Mime.h"
#include "http/kstHTTP_Status.h"

namespace kst {

namespace fs = std::filesystem;

namespace {

// Indexed by tm_wday, so Sunday comes first.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Size of each read when copying a content stream to the connection.
constexpr size_t kBlockSize = 64 * 1024;
// CloseSession sets the session cookie's expiry this far before Date, so the client drops it at
// once.
constexpr auto kSessionCookieAge = std::chrono::hours(24 * 7);
constexpr auto kModifiedTolerance = std::chrono::seconds(2);

// Returns a 0-based month index, or -1 for an unknown name, which MakeTime then rejects.
int MonthIndex(const char* Name) {
  for (int i = 0; i < 12; ++i) {
    if (SameText(Name, kMonths[i])) return i;
  }
  return -1;
}

// Checks field ranges before timegm, with second 60 allowed for a leap second. Day 31 is accepted
// for every month, so timegm rolls "31 Feb" over into March.
bool MakeTime(int Year, int Month, int Day, int H, int M, int S, TkstHTTPTime& Out) {
  if (Month < 0 || Day < 1 || Day > 31 || H > 23 || M > 59 || S > 60 || H < 0 || M < 0 || S < 0) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = Year - 1900;
  tm.tm_mon = Month;
  tm.tm_mday = Day;
  tm.tm_hour = H;
  tm.tm_min = M;
  tm.tm_sec = S;
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  Out = std::chrono::system_clock::from_time_t(t);
  return true;
}

// Header values never carry line breaks: a CR or LF from a handler would
// start a header (or a body) of the peer's choosing.
std::string HeaderSafe(std::string_view Value) {
  // A NUL is also replaced, so the header text never ends early.
  std::string out(Value);
  for (auto& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Only the value is cleaned; the name is appended as given.
void AddLine(std::string& Out, std::string_view Name, std::string_view Value) {
  Out.append(Name);
  Out += ": ";
  Out += HeaderSafe(Value);
  Out += "\r\n";
}

// 1xx, 204 and 304 responses never carry a body, whatever length or content is set.
bool IsBodylessStatus(int Code) {
  return (Code >= 100 && Code < 200) || Code == 204 || Code == 304;
}

// On error, returns the epoch time point, which callers treat as unset.
TkstHTTPTime FileTime(const fs::path& File, std::error_code& Error) {
  const auto ftime = fs::last_write_time(File, Error);
  if (Error) return {};
  const auto sys = std::chrono::file_clock::to_sys(ftime);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys);
}

}  // namespace

// Always formats in UTC. The "% 7" and "% 12" keep the table indexes in range even if gmtime_r
// leaves tm zeroed.
std::string FormatHTTPDate(TkstHTTPTime Time) {
  const time_t t = std::chrono::system_clock::to_time_t(Time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

// Each form must consume the whole trimmed text, checked through %n, so trailing text fails. Text
// over 64 characters is refused before scanning.
bool ParseHTTPDate(std::string_view Text, TkstHTTPTime& Time) {
  const std::string s = TrimBlanks(Text);
  if (s.size() > 64) return false;
  char wday[16] = {};
  char month[8] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wday, &day, month, &year, &h, &m,
                  &sec, &used) == 7 &&
      static_cast<size_t>(used) == s.size()) {
    return MakeTime(year, MonthIndex(month), day, h, m, sec, Time);
  }
  used = 0;
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wday, &day, month, &year,
                  &h, &m, &sec, &used) == 7 &&
      static_cast<size_t>(used) == s.size()) {
    // A two-digit year below 70 goes to the 2000s: "94" gives 1994 and "05" gives 2005.
    year += year < 70 ? 2000 : 1900;
    return MakeTime(year, MonthIndex(month), day, h, m, sec, Time);
  }
  used = 0;
  if (std::sscanf(s.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wday, month, &day, &h, &m, &sec,
                  &year, &used) == 7 &&
      static_cast<size_t>(used) == s.size()) {
    return MakeTime(year, MonthIndex(month), day, h, m, sec, Time);
  }
  return false;
}

std::string HTTPDefaultPage(int Code, const std::string& Text) {
  return "<HTML><BODY><B>" + std::to_string(Code) + " " + Text + "</B></BODY></HTML>";
}

// Walks the document segment by segment; "pos <= size" also visits the empty segment after a
// trailing "/". For example, "/a//./b/" becomes "a/b". A ".." is refused, not resolved.
bool BuildSafeFilePath(const fs::path& Root, std::string_view Document, fs::path& Out) {
  if (Root.empty()) return false;
  if (Document.find('\0') != std::string_view::npos ||
      Document.find('\\') != std::string_view::npos) {
    return false;
  }
  fs::path relative;
  size_t pos = 0;
  while (pos <= Document.size()) {
    size_t end = Document.find('/', pos);
    if (end == std::string_view::npos) end = Document.size();
    const std::string_view segment = Document.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return false;
    relative /= fs::path(std::string(segment));
  }
  // Lexically inside; now make sure no symbolic link leads out.
  std::error_code error;
  // weakly_canonical resolves symbolic links in the existing part of each path. The element-wise
  // prefix check below then catches a link that points outside the root.
  const fs::path root = fs::weakly_canonical(Root, error);
  if (error) return false;
  const fs::path full = fs::weakly_canonical(root / relative, error);
  if (error) return false;
  auto r = root.begin();
  auto f = full.begin();
  for (; r != root.end(); ++r, ++f) {
    // A root given with a trailing separator ends in an empty element, which the joined path has
    // no match for.
    if (r->empty()) continue;  // a trailing separator of the root
    if (f == full.end() || *r != *f) return false;
  }
  Out = full;
  return true;
}

bool BuildSafeFilePath(const fs::path& Root, const TkstHTTPRequestInfo& Request, fs::path& Out) {
  // Decoding turns these escapes into path characters, so they are refused from the raw URI before
  // the document is checked.
  if (TextContains(Request.URI, "%2f") || TextContains(Request.URI, "%5c") ||
      TextContains(Request.URI, "%00")) {
    return false;
  }
  return BuildSafeFilePath(Root, Request.Document, Out);
}

// ---------------------------------------------------------------------------

TkstHTTPResponseInfo::TkstHTTPResponseInfo(TkstHTTPContext& AContext,
                                           const TkstHTTPRequestInfo& ARequest,
                                           TkstHTTPSessionList* ASessions,
                                           std::string ASessionIDCookieName)
    : FContext(AContext),
      FRequest(ARequest),
      FSessions(ASessions),
      FSessionIDCookieName(std::move(ASessionIDCookieName)) {}

// The text comes from the status table and replaces any text set earlier.
void TkstHTTPResponseInfo::SetResponseNo(int Value) {
  FResponseNo = Value;
  FResponseText = HTTPStatusText(Value);
  if (Value == 404) FCloseConnection = true;
}

void TkstHTTPResponseInfo::Redirect(const std::string& URL) {
  SetResponseNo(302);
  FLocation = URL;
}

// A HEAD request or a bodyless status suppresses the body even when content is set.
bool TkstHTTPResponseInfo::BodyAllowed() const {
  return FRequest.CommandType != hcHEAD && !IsBodylessStatus(FResponseNo);
}

// Clears the stream's error flags so tellg works after an earlier read hit the end. Returns -1
// when the position cannot be told, and restores the read position afterwards.
int64_t TkstHTTPResponseInfo::StreamRemaining() {
  auto& s = *FContentStream;
  s.clear();
  const auto here = s.tellg();
  if (here < 0) return -1;
  s.seekg(0, std::ios::end);
  const auto end = s.tellg();
  s.seekg(here);
  return end < here ? 0 : static_cast<int64_t>(end - here);
}

void TkstHTTPResponseInfo::WriteHeader() {
  if (FHeaderHasBeenWritten) throw TkstHTTPException(kHTTPHeaderAlreadyWritten);
  // Taken before the realm check, so content set by the handler survives a forced 401.
  const bool hasContent = !FContentText.empty() || FContentStream;
  if (!FAuthRealm.empty()) {
    SetResponseNo(401);
    if (!hasContent) {
      FContentText = HTTPDefaultPage(FResponseNo, FResponseText);
      FContentType = std::string("text/html; charset=") + kHTTPDefaultCharSet;
    }
  }
  if ((!FContentText.empty() || FContentStream) && FContentType.empty()) {
    FContentType = "text/html; charset=" + (FCharSet.empty() ? std::string("UTF-8") : FCharSet);
  }
  // The length is chosen in this order: 0 for HEAD or a bodyless status, then the text size, then
  // what is left in the stream, else a default page for the status. With a transfer coding set,
  // nothing is derived.
  if (FContentLength < 0 && FTransferEncoding.empty()) {
    if (FRequest.CommandType == hcHEAD || IsBodylessStatus(FResponseNo)) {
      FContentLength = 0;
    } else if (!FContentText.empty()) {
      FContentLength = static_cast<int64_t>(FContentText.size());
    } else if (FContentStream) {
      // When this yields -1, no Content-Length line is written and WriteContent sends the stream
      // until it ends.
      FContentLength = StreamRemaining();
    } else {
      FContentText = HTTPDefaultPage(FResponseNo, FResponseText);
      FContentType = std::string("text/html; charset=") + kHTTPDefaultCharSet;
      FContentLength = static_cast<int64_t>(FContentText.size());
    }
  }
  // Date falls back to now only while it is still the epoch.
  if (FDate == TkstHTTPTime{}) FDate = std::chrono::system_clock::now();

  std::string head =
      "HTTP/1.1 " + std::to_string(FResponseNo) + " " + HeaderSafe(FResponseText) + "\r\n";
  if (!FContentType.empty()) {
    std::string type = FContentType;
    // The response charset is appended only when the type does not already name one.
    if (!FCharSet.empty() && !TextContains(type, "charset=")) type += "; charset=" + FCharSet;
    AddLine(head, "Content-Type", type);
  }
  if (FContentLength >= 0 && FTransferEncoding.empty()) {
    AddLine(head, "Content-Length", std::to_string(FContentLength));
  }
  if (!FContentEncoding.empty()) AddLine(head, "Content-Encoding", FContentEncoding);
  if (!FContentDisposition.empty()) AddLine(head, "Content-Disposition", FContentDisposition);
  if (!FTransferEncoding.empty()) AddLine(head, "Transfer-Encoding", FTransferEncoding);
  if (!FCacheControl.empty()) AddLine(head, "Cache-Control", FCacheControl);
  // A Connection entry in the custom headers replaces the one derived from CloseConnection.
  if (!FCustomHeaders.Has("Connection")) {
    AddLine(head, "Connection", FCloseConnection ? "close" : "keep-alive");
  }
  AddLine(head, "Date", FormatHTTPDate(FDate));
  for (const auto& item : FCustomHeaders.Items()) AddLine(head, item.Name, item.Value);
  const std::string server = TrimBlanks(FServer);
  if (!server.empty()) AddLine(head, "Server", server);
  if (!FLocation.empty()) AddLine(head, "Location", FLocation);
  if (FLastModified != TkstHTTPTime{})
    AddLine(head, "Last-Modified", FormatHTTPDate(FLastModified));
  // Explicit challenges win over the Basic challenge built from AuthRealm.
  if (!FWWWAuthenticate.empty()) {
    for (const auto& value : FWWWAuthenticate) AddLine(head, "WWW-Authenticate", value);
  } else if (!FAuthRealm.empty()) {
    AddLine(head, "WWW-Authenticate", "Basic realm=\"" + FAuthRealm + "\"");
  }
  for (const auto& value : FProxyAuthenticate) AddLine(head, "Proxy-Authenticate", value);
  for (const auto& cookie : FCookies.Items()) AddLine(head, "Set-Cookie", cookie.ServerCookie());
  head += "\r\n";
  // Set before the write, so a second call raises even if this write throws.
  FHeaderHasBeenWritten = true;
  FContext.Write(head);
}

// Caps the write at the declared length when no transfer coding is set. With length 10, 15 bytes
// send 10, and 4 bytes send 4 and set Short.
void TkstHTTPResponseInfo::SendBytes(const char* Data, size_t Size, bool& Short) {
  size_t n = Size;
  if (FContentLength >= 0 && FTransferEncoding.empty()) {
    if (static_cast<int64_t>(n) > FContentLength) n = static_cast<size_t>(FContentLength);
    Short = static_cast<int64_t>(n) < FContentLength;
  }
  if (n > 0) FContext.Write(Data, n);
}

void TkstHTTPResponseInfo::WriteContent() {
  if (!FHeaderHasBeenWritten) WriteHeader();
  bool shortBody = false;
  if (BodyAllowed()) {
    if (!FContentText.empty()) {
      SendBytes(FContentText.data(), FContentText.size(), shortBody);
    } else if (FContentStream) {
      // All of the stream without a length, else exactly the declared length.
      const bool bounded = FContentLength >= 0 && FTransferEncoding.empty();
      // -1 means no bound: read until the stream ends.
      int64_t left = bounded ? FContentLength : -1;
      std::vector<char> block(kBlockSize);
      while (left != 0) {
        const size_t want =
            left < 0 ? block.size() : static_cast<size_t>(std::min<int64_t>(left, block.size()));
        FContentStream->read(block.data(), static_cast<std::streamsize>(want));
        const auto got = FContentStream->gcount();
        // A read that returns nothing, at the end or on an error, ends the copy; any remaining
        // bounded count then marks the body short.
        if (got <= 0) break;
        FContext.Write(block.data(), static_cast<size_t>(got));
        if (left > 0) left -= got;
      }
      shortBody = left > 0;
    } else if (FContentLength > 0 && FTransferEncoding.empty()) {
      shortBody = true;
    }
  }
  // The peer waits for the declared bytes; only closing tells it they won't come.
  if (shortBody) FCloseConnection = true;
  // Content is released, so a second WriteContent sends no body again.
  FContentText.clear();
  FContentStream.reset();
}

// Fails with kHTTPCannotOpenFile when the file cannot be opened or sized. Returns the file size,
// or 0 when no body is allowed.
int64_t TkstHTTPResponseInfo::ServeFile(const fs::path& File) {
  auto in = std::make_shared<std::ifstream>(File, std::ios::binary);
  std::error_code error;
  const auto size = fs::file_size(File, error);
  if (!*in || error) throw TkstHTTPException(kHTTPCannotOpenFile);
  if (FContentType.empty()) FContentType = DefaultMIMETable().GetFileMIMEType(File.string());
  FContentLength = static_cast<int64_t>(size);
  if (FContentDisposition.empty() && !FCustomHeaders.Has("Content-Disposition")) {
    std::string name = File.filename().string();
    for (auto& c : name) {
      // Quotes and backslashes would break the quoted filename, so they become "_".
      if (c == '"' || c == '\\') c = '_';
    }
    // snprintf truncates a long file name to fit the 512-byte buffer.
    char text[512];
    std::snprintf(text, sizeof text, kHTTPContentDisposition, name.c_str());
    FContentDisposition = text;
  }
  FContentText.clear();
  FContentStream = in;
  WriteContent();
  return BodyAllowed() ? static_cast<int64_t>(size) : 0;
}

// A path that is not a regular file gets 404, which also closes the connection. When the file time
// cannot be read, the If-Modified-Since check and LastModified are both skipped.
int64_t TkstHTTPResponseInfo::SmartServeFile(const TkstHTTPRequestInfo& ARequest,
                                             const fs::path& File) {
  std::error_code error;
  if (!fs::is_regular_file(File, error)) {
    SetResponseNo(404);
    return 0;
  }
  const TkstHTTPTime modified = FileTime(File, error);
  TkstHTTPTime since;
  // Not modified when the file is no newer than the client's copy; the
  // tolerance covers clocks and file systems with coarse time stamps.
  if (!error && ParseHTTPDate(ARequest.RawHeaders.Values("If-Modified-Since"), since) &&
      modified <= since + kModifiedTolerance) {
    SetResponseNo(304);
    return 0;
  }
  FDate = std::chrono::system_clock::now();
  // Cut to whole seconds, the precision of the header date format.
  if (!error) FLastModified = std::chrono::time_point_cast<std::chrono::seconds>(modified);
  return ServeFile(File);
}

// Does nothing without a session. Any earlier cookie of the same name is removed first, so the
// response carries only the expired one, with path "/".
void TkstHTTPResponseInfo::CloseSession() {
  if (!FSession) return;
  FCookies.Remove(FSessionIDCookieName);
  const TkstHTTPTime base = FDate == TkstHTTPTime{} ? std::chrono::system_clock::now() : FDate;
  auto& cookie = FCookies.Add(FSessionIDCookieName, FSession->SessionID());
  cookie.Path = "/";
  cookie.Expires = FormatHTTPDate(base - kSessionCookieAge);
  if (FSessions) FSessions->Remove(FSession);
  FSession.reset();
}

}  // namespace kst
