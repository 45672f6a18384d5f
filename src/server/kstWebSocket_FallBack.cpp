#include "server/kstWebSocket_FallBack.h"

#include <algorithm>

#include "base/kstDelimitedStringList.h"
#include "base/kstWebSocket_Helpers.h"
#include "http/kstHTTP_Request.h"
#include "server/kstWebSocket_BuiltIn.h"
#include "server/kstWebSocket_HTTPResponse.h"
#include "server/kstWebSocket_Server.h"
#include "transport/kstTCP_IOHandler.h"

namespace kst {

namespace {

constexpr char kCRLF[] = "\r\n";
constexpr char kSSEHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr char kSSEData[] = "data: ";
constexpr char kSSERetry[] = "retry: ";
constexpr const char* kSSEFieldMasks[] = {"data:*", "retry:*", "event:*", "id:*"};
constexpr int kXHRBodyTimeOutMs = 30000;

bool NamesField(std::string_view Text) {
  return std::any_of(std::begin(kSSEFieldMasks), std::end(kSSEFieldMasks),
                     [&](const char* Mask) { return TextMatchesMask(Text, Mask); });
}

}  // namespace

std::string FlashPolicyText(const std::string& Domain, const std::string& Ports) {
  std::string text =
      kFlashPolicyStart + Domain + kFlashPolicyPorts + Ports + kFlashPolicyEnd + kFlashPolicyClose;
  text += '\0';
  text += kCRLF;
  return text;
}

std::string SSEHeaderBlock() { return kSSEHead; }

std::string SSEEventText(std::string_view Text) {
  std::string out;
  if (NamesField(Text)) {
    out.append(Text);
    out += kCRLF;
  } else {
    // A line break inside the text would end the data line early: each line
    // becomes a data line, which the browser joins with line feeds again.
    size_t from = 0;
    for (;;) {
      const size_t end = Text.find_first_of("\r\n", from);
      out += kSSEData;
      out.append(Text.substr(from, end - from));
      out += kCRLF;
      if (end == std::string_view::npos) break;
      from = end + (Text.compare(end, 2, kCRLF) == 0 ? 2 : 1);
    }
  }
  out += kCRLF;
  return out;
}

std::string SSEBinaryEventText(std::string_view Bytes) {
  return std::string(kSSEBinaryEvent) + kCRLF + kSSEData + Base64Encode(Bytes) + kCRLF + kCRLF;
}

// ---- the connection's event-stream writers

void TkstWSConnectionServer::WriteSSEBytes(const std::string& Bytes) {
  TkstLock guard(FCS);
  BeginWrite();
  try {
    WriteBytes(TkstBytes(Bytes.begin(), Bytes.end()));
    FlushWrite();
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

void TkstWSConnectionServer::WriteSSE(const std::string& Text) {
  WriteSSEBytes(SSEEventText(Text));
}

void TkstWSConnectionServer::WriteSSEBinary(const TkstMemoryStream& Stream) {
  WriteSSEBytes(SSEBinaryEventText(
      std::string_view(reinterpret_cast<const char*>(Stream.Memory()), Stream.Size())));
}

// ---- the handlers the dispatcher calls

bool AnswerFlashPolicy(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                       TkstWSConnectionServer& Connection) {
  (void)Connection;
  if (!Server.FallBack.Flash.Enabled) return false;
  Context.Connection().IOHandler().Write(
      FlashPolicyText(Server.FallBack.Flash.Domain, Server.FallBack.Flash.Ports));
  return true;
}

bool StartSSEStream(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                    TkstWSConnectionServer& Connection) {
  (void)Context;
  if (!Server.FallBack.ServerSentEvents.Enabled) return false;
  // Before the start the subprotocol field holds the registered names.
  const std::string url = Connection.GetURL();
  std::string protocol;
  const TkstDelimitedStringList names(Connection.Protocol());
  for (const auto& name : names.Items()) {
    if (!name.empty() && TextMatchesMask(url, "*" + name + "*")) {
      protocol = name;
      break;
    }
  }
  Connection.SetProtocol(protocol);
  // The head goes once; each event ends with its empty line, so the browser
  // delivers every event as it arrives. The GUID events come before the
  // connect event: whatever a connect handler sends follows them.
  Connection.WriteSSEBytes(SSEHeaderBlock());
  Connection.WriteSSEBytes(SSEEventText(
      kSSERetry + std::to_string(std::max(0, Server.FallBack.ServerSentEvents.Retry.load()))));
  const std::string guid = Connection.Guid();
  Connection.WriteSSEBytes(SSEEventText(guid));
  Connection.WriteSSEBytes(SSEEventText(guid));
  Connection.SetEnabled(true);
  Server.DispatchConnect(&Connection);
  return true;
}

void AnswerXHRPost(TkstWSHTTPServer& Server, TkstTCPContext& Context,
                   TkstWSConnectionServer& Connection) {
  std::string guid = GetDocument(GetRequestPOST(Connection.HeadersRequest()));
  for (size_t at = guid.find(kXHRPath); at != std::string::npos; at = guid.find(kXHRPath))
    guid.erase(at, sizeof kXHRPath - 1);
  if (guid.empty()) return;
  const auto target = Server.GetConnectionByGuid(guid);
  // Only an event-stream connection takes messages this way; a WebSocket
  // connection's GUID does not let a third party speak for it.
  if (!target || target->Transport() != trpSSE || !target->Enabled() || target->Disconnected())
    return;
  TkstTCPIOHandler& io = Context.Connection().IOHandler();
  std::string body;
  if (!ReadRequestBody(io, Connection.HeadersRequest(),
                       static_cast<size_t>(std::max(0, Server.MaxReadBufferSize())),
                       kXHRBodyTimeOutMs, body))
    return;
  if (target->OnMessage) target->OnMessage(target.get(), body);
  SendResponseHTTP(io, std::string_view(), kContentTypeHTML);
}

}  // namespace kst
