// Runs arbitrary first-request bytes through what a new connection does with
// them: split into lines, classify, and answer as a WebSocket upgrade. Only the
// library's own exceptions may leave; every answer must be well formed.
// Input: one configuration byte (enabled extensions, registered subprotocols,
// allowed origins), then the bytes the client sent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/kstBase_Exceptions.h"
#include "base/kstWebSocket_Helpers.h"
#include "protocol/kstWebSocket_Extensions.h"
#include "server/kstWebSocket_Handshake.h"
#include "server/kstWebSocket_Request.h"

namespace {

// Bits 2 and 3 of the configuration byte pick one of these subprotocol lists; the first is empty,
// the others mix commas, spaces and quotes.
constexpr const char* kProtocols[] = {"", "chat", "superchat, chat", "a,\"b\", c"};
// Bits 4 and 5 pick one of these allowed-origin lists, which mix plain names with masks.
constexpr const char* kOrigins[] = {"", "one,*two", "http://*.example.com", "*"};

// Aborting makes the fuzzer record any broken condition as a crash.
void Check(bool Ok) {
  if (!Ok) std::abort();
}

// Checks that splitting the buffer into lines and capturing the header lines stay inside the
// buffer and agree on where the header ends.
void CheckLines(std::string_view Buffered, const kst::TkstRequestLines& Lines) {
  size_t Total = 0;
  for (const auto& L : Lines) {
    Check(L.find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
    Total += L.size() + 1;
  }
  // Each line counts one byte for its separator, and the last line may have none, hence the + 1:
  // "ab\ncd" gives 3 + 3 = 6, within 5 + 1.
  Check(Total <= Buffered.size() + 1);
  const size_t End = kst::FindHeaderEnd(Buffered);
  if (End != std::string_view::npos) {
    // A found header end lies just past a newline, so End - 1 is the newline that closes the
    // header block.
    Check(End <= Buffered.size() && Buffered[End - 1] == '\n');
    // At least one split line must lie outside the counted header block.
    Check(kst::HeaderBlockCount(Lines) < Lines.size());
  }
  size_t Consumed = 0;
  const kst::TkstRequestLines Captured = kst::CaptureHeaderLines(Buffered, Consumed);
  Check(Consumed <= Buffered.size() && Captured.size() <= Lines.size());
  // Capturing must stop exactly at the header end whenever one is found.
  if (End != std::string_view::npos) Check(Consumed == End);
}

// Checks that the request classifiers imply one another; calls whose results go unchecked only run
// the code so that crashes can surface.
void CheckClassifiers(const kst::TkstRequestLines& Lines) {
  const bool Http = kst::IsHTTP(Lines);
  const std::string Get = kst::GetRequestGET(Lines);
  const std::string Post = kst::GetRequestPOST(Lines);
  if (kst::IsWebSocketUpgrade(Lines)) Check(Http && !Get.empty());
  if (kst::IsAuthSessionRequest(Lines) || kst::IsAuthURL(Lines) || kst::IsAuthSession(Lines))
    Check(!Get.empty());
  if (kst::IsXHRPost(Lines) || kst::IsProtocolPost(Lines)) Check(!Post.empty());
  if (kst::IsAuthorizationBasic(Lines)) Check(kst::IsAuthorization(Lines));
  if (kst::IsFlashPolicyRequest(Lines)) Check(!Http && Get.empty() && Post.empty());
  kst::IsEventStream(Lines);
  // An empty id must never match the watchdog monitor request.
  Check(!kst::IsWatchDogMonitor(Lines, ""));
  kst::IsWatchDogMonitor(Lines, "0123456789ABCDEF0123456789ABCDEF");
  const auto First = kst::ClassifyFirstRequest(Lines, true);
  if (First == kst::frqWebSocket) Check(kst::IsWebSocketUpgrade(Lines));
  if (kst::ClassifyOtherRequest(Lines) == kst::orqHTTP) Check(Http);
  const std::string Url = kst::GetURL(Lines);
  // The URL comes from the first line, so it cannot be longer than that line.
  Check(Url.size() <= (Lines.empty() ? 0 : Lines[0].size()));
  Check(kst::GetDocumentQuery(Url).size() <= Url.size());
}

// Checks an accepted handshake: a negotiated subprotocol must be one of those registered, and an
// origin must match the allowed list.
void CheckAnswer(const kst::TkstWSHandshakeResult& R, std::string_view Pending,
                 const std::string& Protocols, const std::string& Origins) {
  Check(R.Handshake != nullptr);
  const auto& H = *R.Handshake;
  Check(H.IsKey() || H.IsKey1() || H.IsKey2());
  Check(H.PendingUsed() <= Pending.size());
  Check(!R.HeadersResponse.empty());
  for (const auto& L : R.HeadersResponse) Check(L.find('\n') == std::string::npos);
  if (!R.Protocol.empty()) {
    Check(!H.Protocols().empty());
    Check(R.Protocol.front() != ' ' && R.Protocol.back() != ' ');
    Check(kst::TextContains(Protocols, R.Protocol));
  }
  if (Origins == "one,*two" && !H.Origin().empty())
    Check(kst::SameText(H.Origin(), "one") || kst::TextMatchesMask(H.Origin(), "*two"));
  // A Hixie-76 answer has seven head lines and a fixed-length answer body; an RFC 6455 answer has
  // an empty body.
  if (R.ProtocolVersion == kst::spHixie76) {
    Check(R.Transport == kst::trpHixie76);
    Check(R.HixieAnswer.size() == kst::kHixie76AnswerLength);
    Check(R.HeadersResponse.size() == 7);
    Check(R.HeadersResponse[0] == kst::kHixie76Response101);
  } else {
    Check(R.Transport == kst::trpRFC6455);
    Check(R.HixieAnswer.empty());
    Check(R.HeadersResponse[0] == kst::kResponse101);
    bool Accept = false;
    // Only the last accept line decides; 28 characters is the Base64 length of a 20-byte SHA-1
    // digest.
    for (const auto& L : R.HeadersResponse)
      if (L.rfind(kst::kResponseAccept, 0) == 0)
        Accept = L.size() == std::char_traits<char>::length(kst::kResponseAccept) + 28;
    Check(Accept);
  }
  const std::string Text = kst::HandshakeResponseText(R.HeadersResponse, R.HixieAnswer);
  Check(Text.size() >= 4);
}

}  // namespace

// The first input byte configures the server side, and the rest is the request as the client sent
// it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t Config = Data[0];
  const std::string_view Buffered(reinterpret_cast<const char*>(Data + 1), Size - 1);

  const kst::TkstRequestLines Lines = kst::SplitRequestLines(Buffered);
  CheckLines(Buffered, Lines);
  CheckClassifiers(Lines);

  kst::TkstWSExtensions Extensions;
  Extensions.SetMode(kst::appServer);
  Extensions.PerMessage_Deflate().SetEnabled(Config & 1);
  Extensions.DeflateFrame().SetEnabled(Config & 2);
  const std::string Protocols = kProtocols[(Config >> 2) & 3];
  const std::string Origins = kOrigins[(Config >> 4) & 3];
  // Pending holds the bytes after the header block, which the handshake may consume.
  const std::string_view Pending = kst::PendingAfterHeader(Buffered);
  // Bits 6 and 7 switch the two handshakes off.
  const kst::TkstWSHandshakeVersions Versions{(Config & 64) == 0, (Config & 128) == 0};
  try {
    // A refusal or any other library exception ends the run normally; an exception of any other
    // type escapes, and the fuzzer reports it.
    const auto R = kst::ServerHandshake(Lines, Pending, Protocols, Origins, Extensions, Versions);
    CheckAnswer(R, Pending, Protocols, Origins);
  } catch (const kst::TkstWSHandshakeRefused& E) {
    // Every refusal is answered with a whole HTTP error head.
    const std::string Answer = kst::HandshakeRefusalText(E);
    Check(Answer.rfind("HTTP/1.1 4", 0) == 0);
    Check(Answer.size() >= 4 && Answer.compare(Answer.size() - 4, 4, "\r\n\r\n") == 0);
  } catch (const kst::TkstException&) {
    return 0;
  }
  return 0;
}
