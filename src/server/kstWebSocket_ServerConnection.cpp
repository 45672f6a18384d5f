#include "server/kstWebSocket_ServerConnection.h"

#include "base/kstBase_Exceptions.h"
#include "transport/kstTCP_IOHandler.h"

namespace kst {

namespace {
inline constexpr char kNoTransport[] = "The connection has no TCP connection.";
}  // namespace

TkstTCPIOHandler& TkstWSConnectionServer::IOHandler() {
  TkstTCPRuntimeConnection* tcp = TCPConnection();
  if (!tcp) throw TkstWSException(kNoTransport);
  return tcp->IOHandler();
}

void TkstWSConnectionServer::LoadHeadersRequest() {
  FHeadersRequest = SplitRequestLines(IOHandler().InputBufferAsString());
}

void TkstWSConnectionServer::CaptureRequest() {
  TkstTCPBuffer& input = IOHandler().InputBuffer();
  size_t consumed = 0;
  FHeadersRequest = CaptureHeaderLines(input.PeekString(), consumed);
  input.Remove(consumed);
}

std::string TkstWSConnectionServer::GetURL() {
  if (!FURLDone) {
    FURLDone = true;
    SetURL(kst::GetURL(FHeadersRequest));
  }
  return URL();
}

TkstWSConnectionAuthentication& TkstWSConnectionServer::Authentication() {
  std::call_once(FAuthenticationMade,
                 [this] { FAuthentication = std::make_unique<TkstWSConnectionAuthentication>(); });
  return *FAuthentication;
}

void TkstWSConnectionServer::DoAuthentication() {
  TkstWSConnectionAuthentication& state = Authentication();
  bool authenticated = state.Authenticated();
  if (OnAuthentication) OnAuthentication(this, state.User(), state.Password(), authenticated);
  state.SetAuthenticated(authenticated);
}

void TkstWSConnectionServer::WriteRefusal(const TkstWSHandshakeRefused& Refusal) {
  if (Enabled()) return;
  const std::string answer = HandshakeRefusalText(Refusal);
  TkstLock guard(FCS);
  try {
    BeginWrite();
  } catch (const std::exception&) {
    return;
  }
  try {
    WriteBytes(TkstBytes(answer.begin(), answer.end()));
    FlushWrite();
  } catch (const std::exception&) {
  }
  try {
    EndWrite();
  } catch (const std::exception&) {
  }
}

const TkstWSHandShakeServer* TkstWSConnectionServer::Handshake() const {
  std::lock_guard fields(FFieldsLock);
  if (!FHandshake && FHandshakeDone) {
    try {
      FHandshake = std::make_unique<TkstWSHandShakeServer>(FHeadersRequest, std::string_view());
    } catch (const std::exception&) {
      // The lines passed once; they cannot fail now, but nothing is made if so.
    }
  }
  return FHandshake.get();
}

void TkstWSConnectionServer::DoHandshake() {
  TkstTCPBuffer& input = IOHandler().InputBuffer();
  TkstWSHandshakeResult result;
  {
    // The extension set is guarded by FCS; nothing else writes before the
    // connection is enabled, so this is never contended.
    TkstLock guard(FCS);
    result = ServerHandshake(FHeadersRequest, input.PeekString(), Protocol(), FServerOriginsAllowed,
                             Extensions(), FServerVersions);
  }
  // The Hixie-76 key is the handshake's; what follows it is the reader's.
  input.Remove(result.Handshake->PendingUsed());
  {
    std::lock_guard fields(FFieldsLock);
    FHandshake = std::move(result.Handshake);
  }
  SetProtocolVersion(result.ProtocolVersion);
  if (Transport() == trpUndefined) SetTransport(result.Transport);
  SetProtocol(result.Protocol);
  FHeadersResponse = std::move(result.HeadersResponse);
  if (OnHandshake) OnHandshake(this, FHeadersResponse);

  const std::string answer = HandshakeResponseText(FHeadersResponse, result.HixieAnswer);
  // An idle connection keeps no more than it needs: the answer has been
  // made, and the parsed request can be made again from its lines.
  std::vector<std::string>().swap(FHeadersResponse);
  {
    std::lock_guard fields(FFieldsLock);
    FHandshake.reset();
    FHandshakeDone = true;
  }
  {
    TkstLock guard(FCS);
    BeginWrite();
    try {
      WriteBytes(TkstBytes(answer.begin(), answer.end()));
      FlushWrite();
    } catch (...) {
      EndWrite();
      throw;
    }
    EndWrite();
  }
  SetEnabled(true);
  if (OnUpdate) OnUpdate(this, 1);
  if (Disconnected()) return;
  const int code = FAuthenticationCloseCode;
  if (code != kDefaultAuthenticationCloseCode) Close(code);
}

}  // namespace kst
