/*
 * Turns the bytes collected on a new connection into request lines and answers questions about
 * them: whether enough has arrived to judge, what kind of client sent it, and which URL it asks
 * for. FirstRequestProgress decides whether to wait. SplitRequestLines or CaptureHeaderLines then
 * produce the line list that the classifiers and URL helpers read. Every function takes views or
 * line lists and keeps no state. Header-end searches and splitting ignore everything from the
 * first NUL on, while the pending bytes after a found header block keep any NULs they contain.
 */
#include "server/kstWebSocket_Request.h"

#include <algorithm>

#include "base/kstWebSocket_Helpers.h"
#include "server/kstWebSocket_Handshake.h"

namespace kst {

namespace {

// Without a NUL, find returns npos and substr keeps the whole buffer.
std::string_view UpToNul(std::string_view Buffered) {
  return Buffered.substr(0, Buffered.find('\0'));
}

// Only one trailing CR is removed, so "ab\r\r" stays "ab\r".
std::string_view WithoutCR(std::string_view Line) {
  if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
  return Line;
}

std::string_view FirstLine(const TkstRequestLines& Lines) {
  return Lines.empty() ? std::string_view() : std::string_view(Lines.front());
}

// Blanks and control characters at both ends, as request targets are trimmed.
std::string_view TrimControls(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

bool AnyHeaderContains(const TkstRequestLines& Lines, std::string_view Sub) {
  const size_t Count = HeaderBlockCount(Lines);
  for (size_t i = 0; i < Count; ++i)
    if (TextContains(Lines[i], Sub)) return true;
  return false;
}

}  // namespace

TkstRequestLines SplitRequestLines(std::string_view Buffered) {
  const std::string_view Text = UpToNul(Buffered);
  TkstRequestLines Lines;
  // Sized once: the lines stay with the connection for its whole life.
  Lines.reserve(static_cast<size_t>(std::count(Text.begin(), Text.end(), '\n')) + 1);
  size_t Pos = 0;
  // A final line break ends the loop with Pos equal to the size, so "A\r\n\r\n" gives "A" and ""
  // but no third line, while "A\nB" gives "A" and "B".
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    Lines.emplace_back(WithoutCR(Text.substr(Pos, End - Pos)));
    Pos = End + 1;
  }
  return Lines;
}

// Returns the offset after the LF of the first line that is empty once its CR is dropped. For "GET
// / HTTP/1.1\r\n\r\nXY" the first LF is at 15, the empty line's LF at 17, so 18 is returned, where
// "XY" starts. A last line with no LF never ends the block.
size_t FindHeaderEnd(std::string_view Buffered) {
  const std::string_view Text = UpToNul(Buffered);
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) return std::string_view::npos;
    if (WithoutCR(Text.substr(Pos, End - Pos)).empty()) return End + 1;
    Pos = End + 1;
  }
  return std::string_view::npos;
}

std::string_view PendingAfterHeader(std::string_view Buffered) {
  const size_t End = FindHeaderEnd(Buffered);
  // End was found in the NUL-cut text but lies before any NUL, so it is applied to the full buffer
  // and the pending bytes keep NULs that follow the head.
  return End == std::string_view::npos ? std::string_view() : Buffered.substr(End);
}

// A complete block splits so that its last line is the empty terminator, which pop_back drops. For
// "A\r\n\r\nZ", Consumed is 5 and the lines are just "A".
TkstRequestLines CaptureHeaderLines(std::string_view Buffered, size_t& Consumed) {
  const size_t End = FindHeaderEnd(Buffered);
  if (End == std::string_view::npos) {
    Consumed = Buffered.size();
    return SplitRequestLines(Buffered);
  }
  Consumed = End;
  TkstRequestLines Lines = SplitRequestLines(Buffered.substr(0, End));
  Lines.pop_back();  // the empty line
  return Lines;
}

size_t HeaderBlockCount(const TkstRequestLines& Lines) {
  size_t Count = 0;
  while (Count < Lines.size() && !Lines[Count].empty()) ++Count;
  return Count;
}

bool IsHTTP(const TkstRequestLines& Lines) {
  return !Lines.empty() && TextMatchesMask(Lines.front(), kMaskHTTP);
}

std::string GetRequestGET(const TkstRequestLines& Lines) {
  return !Lines.empty() && TextMatchesMask(Lines.front(), kMaskGET) ? Lines.front() : std::string();
}

std::string GetRequestPOST(const TkstRequestLines& Lines) {
  return !Lines.empty() && TextMatchesMask(Lines.front(), kMaskPOST) ? Lines.front()
                                                                     : std::string();
}

bool IsWebSocketUpgrade(const TkstRequestLines& Lines) {
  return IsHTTP(Lines) && !GetRequestGET(Lines).empty() &&
         AnyHeaderContains(Lines, kUpgradeWebSocket);
}

bool IsAuthSessionRequest(const TkstRequestLines& Lines) {
  return TextContains(GetRequestGET(Lines), kAuthSessionRequestGET);
}

bool IsAuthURL(const TkstRequestLines& Lines) {
  return TextContains(GetRequestGET(Lines), kAuthURLGET);
}

bool IsAuthSession(const TkstRequestLines& Lines) {
  return TextContains(GetRequestGET(Lines), kAuthSessionGET);
}

bool IsAuthorization(const TkstRequestLines& Lines) {
  return AnyHeaderContains(Lines, kAuthorizationHeader);
}

bool IsAuthorizationBasic(const TkstRequestLines& Lines) {
  return AnyHeaderContains(Lines, kAuthorizationBasic);
}

bool IsXHRPost(const TkstRequestLines& Lines) {
  return TextMatchesMask(GetRequestPOST(Lines), kMaskXHRPost);
}

bool IsProtocolPost(const TkstRequestLines& Lines) {
  return TextMatchesMask(GetRequestPOST(Lines), kMaskProtocolPost);
}

bool IsFlashPolicyRequest(const TkstRequestLines& Lines) {
  return FirstLine(Lines) == kFlashPolicyRequest;
}

bool IsEventStream(const TkstRequestLines& Lines) {
  const size_t Count = HeaderBlockCount(Lines);
  for (size_t i = 0; i < Count; ++i)
    if (TextMatchesMask(Lines[i], kMaskEventStream)) return true;
  return false;
}

bool IsWatchDogMonitor(const TkstRequestLines& Lines, std::string_view Secret) {
  if (Secret.empty() || Lines.empty()) return false;
  std::string Mask = "*/";
  Mask.append(Secret);
  Mask += '*';
  return TextMatchesMask(Lines.front(), Mask);
}

TkstFirstRequestProgress FirstRequestProgress(std::string_view Buffered) {
  if (Buffered.empty()) return frpIncomplete;
  const std::string_view Policy(kFlashPolicyRequest);
  // Compares at most the policy's length: "<pol" is a prefix and waits, while the whole policy
  // request, even with bytes after it, is complete.
  if (Policy.starts_with(Buffered.substr(0, Policy.size())))
    return Buffered.size() < Policy.size() ? frpIncomplete : frpComplete;
  // An HTTP request line: a method, a blank, ... "HTTP/1.x". Only the
  // methods HTTP defines are waited for, so a raw client's first words are
  // not taken for the start of a request.
  static constexpr std::string_view kMethods[] = {"GET",     "POST",  "HEAD",  "PUT",    "DELETE",
                                                  "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  // Until a blank or LF arrives the first word may still grow, so a prefix of a method ("GE") is
  // accepted. After that it must equal a method exactly, so "GETX /" is frpUnknown.
  const size_t LineEnd = Buffered.find('\n');
  const std::string_view Line = Buffered.substr(0, LineEnd);
  const size_t Blank = Line.find(' ');
  const std::string_view Word = Line.substr(0, Blank);
  const bool Method =
      std::any_of(std::begin(kMethods), std::end(kMethods), [&](std::string_view M) {
        return Blank == std::string_view::npos && LineEnd == std::string_view::npos
                   ? M.starts_with(Word)
                   : M == Word;
      });
  if (!Method) return frpUnknown;
  // A method word ended by a line break with no blank ("GET\n") cannot be a request line.
  if (Blank == std::string_view::npos)
    return LineEnd == std::string_view::npos ? frpIncomplete : frpUnknown;
  if (LineEnd == std::string_view::npos) return frpIncomplete;
  // Only the request line's own CR is dropped before the "*HTTP/1.*" mask is tried.
  if (!TextMatchesMask(WithoutCR(Line), kMaskHTTP)) return frpUnknown;
  const size_t End = FindHeaderEnd(Buffered);
  if (End == std::string_view::npos) return frpIncomplete;
  // The cheap test rules out most heads. Only a possible Hixie-76 upgrade is split and checked for
  // its 8 key bytes, and the head passed includes its empty line.
  if (!Hixie76KeyMayBePending(Buffered.substr(0, End), Buffered.substr(End))) return frpComplete;
  const TkstRequestLines Head = SplitRequestLines(Buffered.substr(0, End));
  if (IsWebSocketUpgrade(Head) && Hixie76KeyIncomplete(Head, Buffered.substr(End)))
    return frpIncomplete;
  return frpComplete;
}

// Order decides overlaps: an upgrade whose target is the session-request path counts as a
// WebSocket.
TkstFirstRequest ClassifyFirstRequest(const TkstRequestLines& Lines, bool AuthSessionEnabled) {
  if (IsWebSocketUpgrade(Lines)) return frqWebSocket;
  if (AuthSessionEnabled && IsAuthSessionRequest(Lines)) return frqAuthSessionRequest;
  if (IsXHRPost(Lines)) return frqXHRPost;
  if (IsProtocolPost(Lines)) return frqProtocolPost;
  return frqOther;
}

TkstOtherRequest ClassifyOtherRequest(const TkstRequestLines& Lines) {
  if (IsFlashPolicyRequest(Lines)) return orqFlashPolicy;
  if (IsEventStream(Lines)) return orqEventStream;
  if (IsHTTP(Lines)) return orqHTTP;
  return orqUnknown;
}

// For GET the target starts after the blank. For POST index 4 is that blank, which TrimControls
// removes: "POST /x HTTP/1.1" gives " /x", then "/x".
std::string GetDocument(std::string_view RequestLine) {
  constexpr size_t kTargetStart = 4;  // after "GET " or "POST"
  if (RequestLine.size() <= kTargetStart) return std::string();
  size_t End = RequestLine.find(" HTTP");
  if (End == std::string_view::npos) End = RequestLine.size();
  if (End <= kTargetStart) return std::string();
  return std::string(TrimControls(RequestLine.substr(kTargetStart, End - kTargetStart)));
}

// Everything after the first "?" is kept, so "/a?b=1?c" gives "b=1?c", and "/a?" gives empty.
std::string GetDocumentQuery(std::string_view Document) {
  const size_t Mark = Document.find('?');
  return Mark == std::string_view::npos ? std::string() : std::string(Document.substr(Mark + 1));
}

// A GET request line takes precedence; with neither a GET nor a POST line, GetDocument gets an
// empty line and returns empty.
std::string GetURL(const TkstRequestLines& Lines) {
  const std::string Get = GetRequestGET(Lines);
  if (!Get.empty()) return GetDocument(Get);
  return GetDocument(GetRequestPOST(Lines));
}

}  // namespace kst
