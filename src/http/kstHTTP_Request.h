#pragma once
// The request side of the HTTP/1.x runtime, free of sockets: a resumable
// request-head parser, the request record it fills, and the decoders the
// runtime applies to it (target, parameters, cookies, Basic credentials,
// method override, connection persistence).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kstBase_Exceptions.h"
#include "http/kstHTTP_Headers.h"

namespace kst {

inline constexpr char kHTTPErrorParsingCommand[] = "Error in parsing command.";
inline constexpr char kHTTPUnsupportedAuthScheme[] = "Unsupported authorization scheme.";
inline constexpr char kHTTPRequestLineTooLong[] = "Request line too long";
inline constexpr char kHTTPHeaderLineTooLong[] = "Header line too long";
inline constexpr char kHTTPHeaderTooLarge[] = "Request header too large";
inline constexpr char kHTTPTooManyHeaderLines[] = "Too many header lines";
inline constexpr char kHTTPBadHeaderLine[] = "Malformed header line";
inline constexpr char kHTTPBadCharacters[] = "Invalid characters in request head";
inline constexpr char kHTTPBadTarget[] = "Invalid request target";
inline constexpr char kHTTPBadPercentEncoding[] = "Invalid percent-encoding";
inline constexpr char kHTTPBadContentLength[] = "Invalid Content-Length";
inline constexpr char kHTTPConflictingLength[] = "Content-Length together with Transfer-Encoding";
inline constexpr char kHTTPBadAuthorization[] = "Malformed Authorization header";
inline constexpr char kHTTPContentTooLarge[] = "Request body too large";

// Raised where the runtime ends a connection by an error rather than an answer.
KST_DECLARE_EXCEPTION(TkstHTTPException, TkstException)

enum THTTPCommandType : uint8_t {
  hcUnknown,
  hcHEAD,
  hcGET,
  hcPOST,
  hcDELETE,
  hcPUT,
  hcTRACE,
  hcOPTION
};

THTTPCommandType DecodeHTTPCommand(std::string_view Command) noexcept;

// Bounds on what one request may make the runtime hold.
struct TkstHTTPLimits {
  int MaximumHeaderLineCount = 1024;
  size_t MaximumLineLength = 8192;       // one request or header line, without its CR LF
  size_t MaximumHeaderSize = 64 * 1024;  // request line + header lines
  int64_t MaximumContentLength = 100LL * 1024 * 1024;  // request body; 0 or less: no limit
};

// Reads one request head: the request line, header lines and the empty line
// that ends them. Bytes go in as they arrive; Feed stops right after the head,
// so the body or the next request stays with the caller. Failure is sticky and
// tells the status to answer with (0: end the connection without an answer).
class TkstHTTPHeadParser {
 public:
  enum class TState : uint8_t { RequestLine, Headers, Done, Failed };

  explicit TkstHTTPHeadParser(const TkstHTTPLimits& Limits = {}) : FLimits(Limits) {}

  // Returns the count of bytes used (<= N).
  size_t Feed(const uint8_t* P, size_t N);
  size_t Feed(std::string_view S) {
    return Feed(reinterpret_cast<const uint8_t*>(S.data()), S.size());
  }
  void Reset();

  TState State() const { return FState; }
  bool Done() const { return FState == TState::Done; }
  bool Failed() const { return FState == TState::Failed; }
  // True once anything other than blank lines arrived.
  bool Started() const { return FState != TState::RequestLine || !FLine.empty(); }
  int FailCode() const { return FFailCode; }
  const std::string& FailMessage() const { return FFailMessage; }

  const std::string& RequestLine() const { return FRequestLine; }
  const std::string& Method() const { return FMethod; }  // upper case
  const std::string& Target() const { return FTarget; }
  const std::string& Version() const { return FVersion; }
  const TkstHTTPHeaderList& Headers() const { return FHeaders; }

 private:
  void Fail(int Code, const char* Message);
  void TakeLine();
  void TakeRequestLine();
  void TakeHeaderLine();

  TkstHTTPLimits FLimits;
  TState FState = TState::RequestLine;
  std::string FLine;  // bytes of the line in progress
  size_t FHeadSize = 0;
  int FFailCode = 0;
  std::string FFailMessage;
  std::string FRequestLine;
  std::string FMethod;
  std::string FTarget;
  std::string FVersion;
  TkstHTTPHeaderList FHeaders;
};

class TkstHTTPSession;

// One request, filled by the runtime and handed to the command handlers; freed
// after its response is written.
struct TkstHTTPRequestInfo {
  std::string RawHTTPCommand;  // the whole request line
  std::string Command;         // method, upper case, after any override
  THTTPCommandType CommandType = hcUnknown;
  std::string Version;
  int VersionMajor = -1;
  int VersionMinor = -1;
  std::string URI;          // request target before "?"
  std::string Document;     // decoded path
  std::string QueryParams;  // text after "?"
  std::string FormParams;
  std::string UnparsedParams;
  std::vector<std::string> Params;  // decoded "name=value" items
  TkstHTTPHeaderList RawHeaders;

  std::string Host;
  std::string Connection;
  std::string ContentType;
  std::string CharSet;  // from the content type's charset parameter
  int64_t ContentLength = -1;
  bool HasContentLength = false;
  std::string TransferEncoding;
  std::string Accept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string From;
  std::string Referer;
  std::string UserAgent;
  std::string Range;
  std::string MethodOverride;  // X-HTTP-Method-Override

  TkstHTTPCookieList Cookies;
  std::string RemoteIP;

  std::string AuthType;
  std::string AuthUsername;
  std::string AuthPassword;
  bool AuthExists = false;

  std::unique_ptr<std::iostream> PostStream;
  std::shared_ptr<TkstHTTPSession> Session;

  // The value of the first "Name=value" item in Params, or empty.
  std::string Param(std::string_view Name) const;
  bool IsVersionAtLeast(int Major, int Minor) const;
};

// Fills Request from a completed head: version, headers, method (with the
// POST override), target and document, cookies. Returns 0, or the status to
// answer a malformed request with (Error says why).
int ApplyRequestHead(const TkstHTTPHeadParser& Head, TkstHTTPRequestInfo& Request,
                     std::string& Error);

// Whether the connection closes after this request's response.
bool RequestClosesConnection(bool KeepAlive, const TkstHTTPRequestInfo& Request);

// Percent-decoding. False on a bad escape; PlusAsBlank turns "+" into " ".
bool URLDecode(std::string_view In, std::string& Out, bool PlusAsBlank);
// Splits at "&" and decodes each item into Out. False on a bad escape.
bool DecodeParams(std::string_view Text, std::vector<std::string>& Out);
// Strict base64 (padding optional). False on anything else.
bool Base64Decode(std::string_view In, std::string& Out);
std::string Base64Encode(std::string_view In);
// Splits "Basic <base64>" credentials at the first ":". False when malformed.
bool DecodeBasicCredentials(std::string_view Credentials, std::string& User, std::string& Password);

}  // namespace kst
