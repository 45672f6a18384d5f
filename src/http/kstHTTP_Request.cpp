/*
 * Turns the bytes of a request head into a TkstHTTPRequestInfo and supplies the text decoders this
 * needs. TkstHTTPHeadParser is fed raw bytes until it reaches Done or Failed, collecting the
 * request line and header lines under the line-length, head-size and header-count limits.
 * ApplyRequestHead then copies those results into the request record: it checks body framing,
 * applies method overrides, and splits and decodes the target. RequestClosesConnection decides
 * keep-alive from that record, while URLDecode, DecodeParams and the Base64 helpers serve the
 * path, query and credentials.
 */
#include "http/kstHTTP_Request.h"

#include <cstring>
#include <iostream>
#include <limits>

#include "http/kstHTTP_Session.h"

namespace kst {

namespace {

// Header names may hold only visible ASCII that is not a separator; blanks, controls, DEL and
// bytes above 126 fail.
bool IsTokenChar(unsigned char C) noexcept {
  if (C <= 32 || C >= 127) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", C) == nullptr;
}

// "1" / "11" style version number; -1 when not plain decimal.
int VersionNumber(std::string_view S) {
  // At most four digits, so n cannot overflow.
  if (S.empty() || S.size() > 4) return -1;
  int n = 0;
  for (char c : S) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

int HexValue(char C) noexcept {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Decimal Content-Length; false on anything but digits or beyond int64.
bool ParseLength(std::string_view S, int64_t& Out) {
  // Eighteen digits stay below the int64 maximum, so n never overflows; a nineteenth digit is
  // refused outright.
  if (S.empty() || S.size() > 18) return false;
  int64_t n = 0;
  for (char c : S) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  Out = n;
  return true;
}

// Skips the text before the first ';' (the media type) and returns the first matching parameter,
// unquoted: "text/html; charset=\"utf-8\"" gives utf-8.
std::string ParamOf(std::string_view Value, std::string_view Name) {
  size_t pos = 0;
  while ((pos = Value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    size_t end = Value.find(';', pos);
    if (end == std::string_view::npos) end = Value.size();
    const std::string item = TrimBlanks(Value.substr(pos, end - pos));
    const size_t eq = item.find('=');
    if (eq != std::string::npos && SameText(TrimBlanks(item.substr(0, eq)), Name)) {
      std::string v = TrimBlanks(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

// Case-insensitive match on comma-separated items: "keep-alive, Upgrade" contains "upgrade". An
// empty list counts as one empty item.
bool HasToken(std::string_view List, std::string_view Token) {
  size_t pos = 0;
  while (pos <= List.size()) {
    size_t end = List.find(',', pos);
    if (end == std::string_view::npos) end = List.size();
    if (SameText(TrimBlanks(List.substr(pos, end - pos)), Token)) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

THTTPCommandType DecodeHTTPCommand(std::string_view Command) noexcept {
  struct TEntry {
    const char* Name;
    THTTPCommandType Type;
  };
  static constexpr TEntry kCommands[] = {{"HEAD", hcHEAD},     {"GET", hcGET}, {"POST", hcPOST},
                                         {"DELETE", hcDELETE}, {"PUT", hcPUT}, {"TRACE", hcTRACE},
                                         {"OPTIONS", hcOPTION}};
  for (const auto& entry : kCommands) {
    // Case-insensitive, so "options" maps to hcOPTION.
    if (SameText(Command, entry.Name)) return entry.Type;
  }
  return hcUnknown;
}

// ---------------------------------------------------------------------------
// Head parser

void TkstHTTPHeadParser::Reset() {
  // Clears every field, so the same parser can read another head.
  FState = TState::RequestLine;
  FLine.clear();
  FHeadSize = 0;
  FFailCode = 0;
  FFailMessage.clear();
  FRequestLine.clear();
  FMethod.clear();
  FTarget.clear();
  FVersion.clear();
  FHeaders.Clear();
}

void TkstHTTPHeadParser::Fail(int Code, const char* Message) {
  FState = TState::Failed;
  FFailCode = Code;
  FFailMessage = Message;
  FLine.clear();
  // Also releases the memory a long refused line may have grown.
  FLine.shrink_to_fit();
}

size_t TkstHTTPHeadParser::Feed(const uint8_t* P, size_t N) {
  size_t used = 0;
  // Runs only while the head is incomplete. After Done, the bytes that follow are not used, so the
  // returned count marks the end of the head.
  while (used < N && (FState == TState::RequestLine || FState == TState::Headers)) {
    const auto* nl = static_cast<const uint8_t*>(std::memchr(P + used, '\n', N - used));
    const size_t take = nl ? static_cast<size_t>(nl - (P + used)) : N - used;
    const bool requestLine = FState == TState::RequestLine;
    // The CR of a CR LF pair is not part of the line's length.
    size_t lineLength = FLine.size() + take;
    // The last byte of the line so far. When this piece is empty (an LF at the very start of a
    // buffer), a CR may sit at the end of FLine from the previous call.
    const char last =
        take > 0 ? static_cast<char>(P[used + take - 1]) : (FLine.empty() ? '\0' : FLine.back());
    // Example: with a limit of 8, "12345678\r\n" counts as 8 and passes.
    if (last == '\r') --lineLength;
    if (lineLength > FLimits.MaximumLineLength) {
      Fail(requestLine ? 414 : 431, requestLine ? kHTTPRequestLineTooLong : kHTTPHeaderLineTooLong);
      return used;
    }
    if (FHeadSize + take + (nl ? 1 : 0) > FLimits.MaximumHeaderSize) {
      Fail(431, kHTTPHeaderTooLarge);
      return used;
    }
    FLine.append(reinterpret_cast<const char*>(P + used), take);
    FHeadSize += take;
    used += take;
    // No LF yet: every byte was used, and the partial line waits in FLine.
    if (!nl) break;
    ++used;  // the LF
    ++FHeadSize;
    TakeLine();
  }
  return used;
}

void TkstHTTPHeadParser::TakeLine() {
  std::string line;
  line.swap(FLine);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Only one trailing CR belongs to the line end; any other CR, or a NUL inside the line, is
  // refused.
  if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos) {
    Fail(400, kHTTPBadCharacters);
    return;
  }
  // Handed back to FLine because TakeRequestLine and TakeHeaderLine read the line from there.
  FLine = std::move(line);
  if (FState == TState::RequestLine) {
    TakeRequestLine();
  } else {
    TakeHeaderLine();
  }
  if (FState != TState::Failed) FLine.clear();
}

void TkstHTTPHeadParser::TakeRequestLine() {
  // Blank lines between requests are skipped; the head size bound still counts them.
  if (FLine.empty()) return;
  // The version is taken after the last space, so a target holding spaces stays whole: "GET /a b
  // HTTP/1.1" gives method GET and target "/a b".
  const size_t blank = FLine.find_last_of(' ');
  if (blank == std::string::npos) {
    // A line with no space at all fails with code 0 rather than an HTTP status.
    Fail(0, kHTTPErrorParsingCommand);
    return;
  }
  FRequestLine = FLine;
  FVersion = FLine.substr(blank + 1);
  const std::string rest = TrimBlanks(std::string_view(FLine).substr(0, blank));
  const size_t sep = rest.find_first_of(" \t");
  FMethod = UpperCase(rest.substr(0, sep));
  FTarget = sep == std::string::npos ? std::string() : TrimBlanks(rest.substr(sep + 1));
  if (FMethod.empty() || FTarget.empty()) {
    Fail(400, kHTTPBadTarget);
    return;
  }
  FState = TState::Headers;
}

void TkstHTTPHeadParser::TakeHeaderLine() {
  if (FLine.empty()) {
    // The empty line ends the head; Feed stops here.
    FState = TState::Done;
    return;
  }
  // Folded continuation lines are refused: they let two parsers disagree
  // about where a header ends.
  const size_t colon = FLine.find(':');
  if (FLine[0] == ' ' || FLine[0] == '\t' || colon == std::string::npos || colon == 0) {
    Fail(400, kHTTPBadHeaderLine);
    return;
  }
  for (size_t i = 0; i < colon; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(FLine[i]))) {
      Fail(400, kHTTPBadHeaderLine);
      return;
    }
  }
  // Checked before adding, so at most MaximumHeaderLineCount headers are stored.
  if (static_cast<int>(FHeaders.Count()) >= FLimits.MaximumHeaderLineCount) {
    Fail(431, kHTTPTooManyHeaderLines);
    return;
  }
  // The name keeps its case; the value is trimmed of blanks and tabs.
  FHeaders.Add(FLine.substr(0, colon), TrimBlanks(std::string_view(FLine).substr(colon + 1)));
}

// ---------------------------------------------------------------------------
// Request record

std::string TkstHTTPRequestInfo::Param(std::string_view Name) const {
  // Case-sensitive name match on the decoded "name=value" items. An item without '=' gives an
  // empty value, and the first match wins.
  for (const auto& item : Params) {
    const size_t eq = item.find('=');
    const std::string_view name = std::string_view(item).substr(0, eq);
    if (name == Name) return eq == std::string::npos ? std::string() : item.substr(eq + 1);
  }
  return {};
}

bool TkstHTTPRequestInfo::IsVersionAtLeast(int Major, int Minor) const {
  // HTTP/1.0 tested against (1, 1): the majors are equal and 0 < 1, so the result is false.
  return VersionMajor > Major || (VersionMajor == Major && VersionMinor >= Minor);
}

// Returns 0 on success; otherwise it returns an HTTP status with Error set, and Request may be
// partly filled.
int ApplyRequestHead(const TkstHTTPHeadParser& Head, TkstHTTPRequestInfo& Request,
                     std::string& Error) {
  auto& r = Request;
  r.RawHTTPCommand = Head.RequestLine();
  r.Version = Head.Version();
  {
    // "HTTP/1.1" gives 1 and 1; "HTTP/2" gives major 2 and minor -1; a version without a slash
    // gives -1 for both.
    const std::string& v = r.Version;
    const size_t slash = v.find('/');
    const std::string number = slash == std::string::npos ? std::string() : v.substr(slash + 1);
    const size_t dot = number.find('.');
    r.VersionMajor = VersionNumber(std::string_view(number).substr(0, dot));
    r.VersionMinor =
        dot == std::string::npos ? -1 : VersionNumber(std::string_view(number).substr(dot + 1));
  }
  r.RawHeaders = Head.Headers();
  const auto& h = r.RawHeaders;
  r.Host = h.Values("Host");
  r.Connection = h.Values("Connection");
  r.ContentType = h.Values("Content-Type");
  r.CharSet = ParamOf(r.ContentType, "charset");
  r.TransferEncoding = h.Values("Transfer-Encoding");
  r.Accept = h.Values("Accept");
  r.AcceptCharSet = h.Values("Accept-Charset");
  r.AcceptEncoding = h.Values("Accept-Encoding");
  r.AcceptLanguage = h.Values("Accept-Language");
  r.From = h.Values("From");
  r.Referer = h.Values("Referer");
  r.UserAgent = h.Values("User-Agent");
  r.Range = h.Values("Range");
  r.MethodOverride = h.Values("X-HTTP-Method-Override");

  // Every Content-Length must agree: a disagreement is a smuggling attempt.
  const auto lengths = h.AllValues("Content-Length");
  // ContentLength stays -1 when no Content-Length header is sent; repeated equal values such as
  // "5" and "5" are accepted.
  r.HasContentLength = !lengths.empty();
  r.ContentLength = -1;
  for (const auto& text : lengths) {
    int64_t n = 0;
    if (!ParseLength(text, n) || (r.ContentLength >= 0 && n != r.ContentLength)) {
      Error = kHTTPBadContentLength;
      return 400;
    }
    r.ContentLength = n;
  }
  // A request carrying both framings is refused whatever their values.
  if (r.HasContentLength && h.Has("Transfer-Encoding")) {
    Error = kHTTPConflictingLength;
    return 400;
  }

  r.Command = Head.Method();
  // Overrides apply only to POST and are tried in the order shown; the first non-empty one,
  // trimmed and upper-cased, replaces the method.
  if (r.Command == "POST") {
    std::string override = r.MethodOverride;
    if (override.empty()) override = h.Values("X-HTTP-Method");
    if (override.empty()) override = h.Values("X-METHOD-OVERRIDE");
    override = TrimBlanks(override);
    if (!override.empty()) r.Command = UpperCase(override);
  }
  r.CommandType = DecodeHTTPCommand(r.Command);

  const std::string& target = Head.Target();
  const size_t question = target.find('?');
  r.URI = target.substr(0, question);
  // The query is split off before the fragment is handled, so a '#' after '?' stays in
  // QueryParams.
  r.QueryParams = question == std::string::npos ? std::string() : target.substr(question + 1);
  if (target == "*") {
    r.Document = "*";
  } else {
    std::string path = r.URI;
    const size_t hash = path.find('#');
    if (hash != std::string::npos) path.resize(hash);
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos && path[0] != '/') {
      const size_t hostStart = scheme + 3;
      const size_t pathStart = path.find('/', hostStart);
      std::string authority = path.substr(hostStart, pathStart - hostStart);
      const size_t at = authority.rfind('@');
      if (at != std::string::npos) authority.erase(0, at + 1);
      if (r.Host.empty() && !h.Has("Host")) r.Host = authority;
      path = pathStart == std::string::npos ? std::string("/") : path.substr(pathStart);
    }
    // '+' stays literal in the path; a NUL produced by decoding is refused.
    if (!URLDecode(path, r.Document, false) || r.Document.find('\0') != std::string::npos) {
      Error = kHTTPBadPercentEncoding;
      return 400;
    }
  }

  // Every Cookie header contributes, in header order.
  for (const auto& value : h.AllValues("Cookie")) r.Cookies.AddClientCookies(value);
  return 0;
}

bool RequestClosesConnection(bool KeepAlive, const TkstHTTPRequestInfo& Request) {
  // HTTP/1.1 keeps the connection unless "close" is listed; older versions close unless
  // "keep-alive" is listed.
  if (!KeepAlive) return true;
  if (Request.IsVersionAtLeast(1, 1)) return HasToken(Request.Connection, "close");
  return !HasToken(Request.Connection, "keep-alive");
}

// ---------------------------------------------------------------------------
// Decoders

bool URLDecode(std::string_view In, std::string& Out, bool PlusAsBlank) {
  Out.clear();
  Out.reserve(In.size());
  for (size_t i = 0; i < In.size(); ++i) {
    const char c = In[i];
    if (c == '%') {
      // A '%' needs two following characters: "a%4" fails, while "a%2Fb" decodes to "a/b". On
      // failure, Out holds what was decoded so far.
      if (i + 2 >= In.size()) return false;
      const int hi = HexValue(In[i + 1]);
      const int lo = HexValue(In[i + 2]);
      if (hi < 0 || lo < 0) return false;
      Out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && PlusAsBlank) {
      Out.push_back(' ');
    } else {
      Out.push_back(c);
    }
  }
  return true;
}

// Appends to Out without clearing it: "a=1&&b=x+y" adds "a=1" and "b=x y" and skips the empty
// item.
bool DecodeParams(std::string_view Text, std::vector<std::string>& Out) {
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t end = Text.find('&', pos);
    if (end == std::string_view::npos) end = Text.size();
    const std::string_view item = Text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    std::string decoded;
    if (!URLDecode(item, decoded, true)) return false;
    Out.push_back(std::move(decoded));
  }
  return true;
}

namespace {
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64Chars: -1 for any character outside the 64, '=' included.
int Base64Value(char C) noexcept {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}
}  // namespace

bool Base64Decode(std::string_view In, std::string& Out) {
  Out.clear();
  size_t n = In.size();
  size_t pad = 0;
  // At most two '=' are stripped. With padding, the total length must be a multiple of 4; without
  // it, any length except 4k+1 is taken.
  while (n > 0 && In[n - 1] == '=' && pad < 2) {
    --n;
    ++pad;
  }
  if (pad > 0 && (n + pad) % 4 != 0) return false;
  if (n % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = Base64Value(In[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and a byte is emitted once 8 are held: 4 characters give 3
    // bytes, and 3 give 2 bytes with 2 bits dropped.
    if (bits >= 8) {
      bits -= 8;
      Out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

std::string Base64Encode(std::string_view In) {
  std::string out;
  // Every started group of 3 bytes takes 4 characters, so 5 bytes reserve 8.
  out.reserve((In.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < In.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(In[i]) << 16) |
                       (static_cast<uint8_t>(In[i + 1]) << 8) | static_cast<uint8_t>(In[i + 2]);
    out += kBase64Chars[(v >> 18) & 63];
    out += kBase64Chars[(v >> 12) & 63];
    out += kBase64Chars[(v >> 6) & 63];
    out += kBase64Chars[v & 63];
  }
  // One leftover byte gives 2 characters and "=="; two give 3 characters and "=".
  if (i < In.size()) {
    uint32_t v = static_cast<uint8_t>(In[i]) << 16;
    if (i + 1 < In.size()) v |= static_cast<uint8_t>(In[i + 1]) << 8;
    out += kBase64Chars[(v >> 18) & 63];
    out += kBase64Chars[(v >> 12) & 63];
    out += i + 1 < In.size() ? kBase64Chars[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool DecodeBasicCredentials(std::string_view Credentials, std::string& User,
                            std::string& Password) {
  std::string decoded;
  if (!Base64Decode(TrimBlanks(Credentials), decoded)) return false;
  // Split at the first colon, so the password may contain colons; with no colon, the whole text is
  // the user and the password is empty.
  const size_t colon = decoded.find(':');
  User = decoded.substr(0, colon);
  Password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
  return true;
}

}  // namespace kst
