/*
 * Opens a WebSocket or raw TCP client connection and runs it. A URL is split into host, port, TLS
 * and path, and a socket is connected within one deadline. The socket is optionally wrapped in
 * TLS, and the opening request is written on the calling thread. A reading thread per connection
 * then runs the connection's engine, where DoHandshake parses and checks the server's answer
 * before frames flow. Connect and that thread meet through FLock and FChanged: FSettled means the
 * answer was judged or the connection ended, and FEnded means the reading thread finished.
 * Failures from either side go through Fail, which stores LastError and raises the error event.
 */
#include "client/kstWebSocket_Client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/kstBase_Exceptions.h"
#include "base/kstBase_Helpers.h"
#include "base/kstDelimitedStringList.h"
#include "base/kstWebSocket_Helpers.h"
#include "protocol/kstWebSocket_Frame.h"
#include "transport/kstTCP_Exceptions.h"
#include "transport/kstTCP_IOHandler.h"
#include "transport/kstTLS_Handler.h"

namespace kst {

namespace {

using TClock = std::chrono::steady_clock;

constexpr char kRequestUpgrade[] = "Upgrade: websocket";
constexpr char kRequestConnection[] = "Connection: Upgrade";
constexpr char kRequestVersion[] = "Sec-WebSocket-Version: 13";
constexpr char kAnswerAccept[] = "Sec-WebSocket-Accept: ";
constexpr char kAnswerProtocol[] = "Sec-WebSocket-Protocol: ";
constexpr char kAnswerExtensions[] = "Sec-WebSocket-Extensions: ";
constexpr char kAnswerLocation[] = "Location: ";

// EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a terminating NUL, so the
// buffer has one extra byte and is then cut to the returned length; for N = 16 that is 25 bytes,
// resized to 24.
std::string Base64(const uint8_t* P, size_t N) {
  std::string out(4 * ((N + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), P, static_cast<int>(N));
  out.resize(static_cast<size_t>(length));
  return out;
}

// Leading spaces and tabs are cut, and so are trailing ones and a trailing CR, so a header line
// that kept its "\r" trims cleanly; all-blank text gives an empty string.
std::string Trim(std::string Text) {
  const size_t first = Text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = Text.find_last_not_of(" \t\r");
  return Text.substr(first, last - first + 1);
}

// The rest of Line from 1-based position Pos, trimmed.
std::string From(const std::string& Line, size_t Pos) {
  // A Pos beyond Line.size() gives an empty string without calling substr.
  return Line.size() >= Pos ? Trim(Line.substr(Pos - 1)) : std::string();
}

// A connected, blocking socket within DeadlineMs; raises with the reason.
int ConnectSocket(const std::string& Host, uint16_t Port, TClock::time_point Deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(Port);
  // A bracketed IPv6 literal such as "[::1]" becomes "::1" for getaddrinfo; a lone "[" (size 1) is
  // kept as it is.
  const std::string host = Host.size() > 1 && Host.front() == '[' && Host.back() == ']'
                               ? Host.substr(1, Host.size() - 2)
                               : Host;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    throw TkstWSException(TCPFormat(kClientHostUnknown, host.c_str()));
  std::string reason = "no address";
  int fd = -1;
  // Each resolved address is tried in turn until one connects, on a non-blocking socket so the
  // connect can be bounded by Deadline; each failure records its strerror text, so the final error
  // names the last failure.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        // ceil rounds the remaining time up, so 0.4 ms left still polls for 1 ms; a deadline
        // already passed skips poll and counts as a time-out.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        // A time-out ends the whole attempt at once, without trying further addresses, after
        // closing the socket and freeing the list.
        if (ready == 0) {
          close(fd);
          freeaddrinfo(found);
          throw TkstWSException(kClientConnectTimeout);
        }
        socklen_t size = sizeof error;
        error = 0;
        // Once the socket is writable, SO_ERROR holds the connect's outcome; a failed poll or
        // getsockopt takes errno instead.
        if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (error != 0) {
      reason = std::strerror(error);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0)
    throw TkstWSException(TCPFormat(kClientConnectFailed, host.c_str(), Port, reason.c_str()));
  // Callers get a blocking socket; the non-blocking flag served only the bounded connect.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------- URL, request, answer

TkstWSClientURL ParseClientURL(const std::string& URL) {
  TkstWSClientURL result;
  std::string rest = URL;
  if (const size_t scheme = rest.find("://"); scheme != std::string::npos) {
    result.Scheme = LowerCaseAscii(rest.substr(0, scheme));
    rest = rest.substr(scheme + 3);
  } else {
    result.Scheme = "ws";
  }
  result.TLS = result.Scheme == "wss" || result.Scheme == "tcps";
  result.RawTCP = result.Scheme == "tcp" || result.Scheme == "tcps";
  result.Port = result.TLS ? 443 : 80;
  const size_t pathStart = rest.find_first_of("/?");
  std::string authority = rest.substr(0, pathStart);
  std::string path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
  // user:password@ is not ours to send in the request line.
  if (const size_t at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  size_t colon = std::string::npos;
  // For a bracketed host only a colon right after "]" separates a port, so the colons inside an
  // IPv6 address are not taken for one; otherwise the last colon is used.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = authority.rfind(':');
  }
  if (colon != std::string::npos) {
    // std::stoul raises std::invalid_argument for a port that does not start with digits, and that
    // exception leaves ParseClientURL.
    result.Port = static_cast<uint16_t>(std::stoul(authority.substr(colon + 1)));
    authority = authority.substr(0, colon);
  }
  result.Host = authority;
  const size_t query = path.find('?');
  std::string p = path.substr(0, query);
  // The path always starts with "/": an empty path or one like "?a" becomes "/" and "/?a".
  if (p.empty() || p.front() != '/') p = "/" + p;
  result.Parameters = query == std::string::npos ? p : p + "?" + path.substr(query + 1);
  return result;
}

std::vector<std::string> BuildClientRequest(const TkstWSClientRequest& Request) {
  std::vector<std::string> lines;
  // Lines come out in a fixed order: request line, Host, Upgrade, Connection, key, Origin, the
  // optional protocol line, authorization lines, extension lines, and the version last.
  lines.push_back("GET " + Request.Parameters + " HTTP/1.1");
  std::string host = "Host: " + Request.Host;
  // The port is left out for 80 and 443 whatever the scheme, so a plain connection to port 443
  // also sends a bare Host.
  if (Request.Port != 80 && Request.Port != 443) host += ":" + std::to_string(Request.Port);
  lines.push_back(host);
  lines.push_back(kRequestUpgrade);
  lines.push_back(kRequestConnection);
  lines.push_back("Sec-WebSocket-Key: " + Request.Key);
  // Without an Origin, the host name is sent as the Origin.
  lines.push_back("Origin: " + (Request.Origin.empty() ? Request.Host : Request.Origin));
  if (!Request.Protocols.empty()) lines.push_back(kAnswerProtocol + Request.Protocols);
  for (const auto& line : Request.Authorization) lines.push_back(line);
  for (const auto& line : Request.Extensions) lines.push_back(line);
  lines.push_back(kRequestVersion);
  return lines;
}

std::string NewClientKey() {
  std::array<uint8_t, 16> bytes{};
  // 16 random bytes give a 24-character base64 key.
  RandomBytes(bytes.data(), bytes.size());
  return Base64(bytes.data(), bytes.size());
}

TkstWSHandShakeClient ParseClientAnswer(const std::vector<std::string>& Lines) {
  TkstWSHandShakeClient answer;
  for (const auto& line : Lines) {
    // The status starts at the 10th character of the status line: in "HTTP/1.1 101 Switching
    // Protocols" it reads "101 Switching Protocols". A status starting with "30" marks a redirect,
    // and one with no "101" in it raises.
    if (TextMatchesMask(line, "HTTP/*")) {
      const std::string status = From(line, 10);
      if (status.rfind("30", 0) == 0) {
        answer.Redirect = true;
      } else if (!TextMatchesMask(status, "*101*")) {
        throw TkstWSException(std::string(kClientErrorSwitchingProtocols) + " [" + line + "]");
      }
    } else if (!answer.Redirect) {
      if (TextMatchesMask(line, "Upgrade: *")) {
        if (!TextMatchesMask(line, "* websocket")) throw TkstWSException(kClientErrorUpgrade);
      } else if (TextMatchesMask(line, "Connection: *")) {
        if (!TextMatchesMask(line, "*Upgrade*")) throw TkstWSException(kClientErrorUpgrade);
      } else if (TextMatchesMask(line, "Sec-WebSocket-Accept: *")) {
        // sizeof on a prefix counts its NUL, which is the 1-based position after the prefix:
        // "Sec-WebSocket-Accept: " has 22 characters and sizeof is 23, so From starts at the 23rd
        // character, the value.
        answer.Accept = From(line, sizeof kAnswerAccept);
      } else if (TextMatchesMask(line, "Sec-WebSocket-Protocol: *")) {
        answer.Protocol = From(line, sizeof kAnswerProtocol);
      } else if (TextMatchesMask(line, "Sec-WebSocket-Extensions: *")) {
        answer.Extensions = From(line, sizeof kAnswerExtensions);
      }
    } else if (TextMatchesMask(line, "Location: *")) {
      answer.Location = From(line, sizeof kAnswerLocation);
      break;
    }
  }
  return answer;
}

void CheckClientAnswer(const TkstWSHandShakeClient& Answer, const std::string& Key,
                       const std::string& Protocols) {
  // The server must answer with the value GetAcceptKey derives from the key that was sent.
  if (Answer.Accept != GetAcceptKey(Key)) throw TkstWSException(kClientInvalidAcceptKey);
  // Subprotocols are checked only when one side named any; asking for none and getting none
  // passes.
  if (Protocols.empty() && Answer.Protocol.empty()) return;
  bool found = false;
  const TkstDelimitedStringList requested(Protocols);
  // The answered protocol must match one requested name, each trimmed and compared with SameText.
  // An empty answer when some were asked, or any answer when none were asked, raises with the
  // answered name.
  if (!Answer.Protocol.empty())
    for (const auto& name : requested.Items())
      if (SameText(Trim(name), Answer.Protocol)) found = true;
  if (!found)
    throw TkstWSException(TCPFormat(kClientProtocolNotSupported, Answer.Protocol.c_str()));
}

// ---------------------------------------------------------------- options

void TkstWSOptionsClient::Assign(const TkstPersistent& Source) {
  // A source of another type falls back to the base class's Assign; otherwise each field is
  // copied, atomics through Copy.
  const auto* s = SourceAs<TkstWSOptionsClient>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Parameters = s->Parameters;
  Origin = s->Origin;
  Copy(ValidateUTF8, s->ValidateUTF8);
  Copy(CleanDisconnect, s->CleanDisconnect);
  Copy(RaiseDisconnectExceptions, s->RaiseDisconnectExceptions);
  Copy(FragmentedMessages, s->FragmentedMessages);
}

std::string TkstWSOptionsClient::GetParameters() {
  // The leading slash is written back into Parameters, so an empty value reads, and stays, "/".
  if (Parameters.empty() || Parameters.front() != '/') Parameters = "/" + Parameters;
  return Parameters;
}

void TkstWSAuthenticationClient_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSAuthenticationClient_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  URL.Assign(s->URL);
  Session.Assign(s->Session);
  Basic.Assign(s->Basic);
  Token.Assign(s->Token);
  User = s->User;
  Password = s->Password;
}

void TkstWSProxyClient_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSProxyClient_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
  Host = s->Host;
  Copy(Port, s->Port);
}

void TkstWSTLSClient_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstWSTLSClient_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  CAFile = s->CAFile;
  Copy(HandshakeTimeout, s->HandshakeTimeout);
}

// ---------------------------------------------------------------- TkstWSConnectionClient

TkstWSConnectionClient::TkstWSConnectionClient() {
  // A client connection speaks RFC 6455, masks every frame it sends, and negotiates extensions
  // from the client side.
  SetProtocolVersion(spRFC6455);
  SetMasked(true);
  Extensions().SetMode(appClient);
}

void TkstWSConnectionClient::EnableRaw() {
  // A raw TCP connection has no opening request or answer, so it is enabled at once and OnEnabled
  // runs on the calling thread.
  SetTransport(trpTCP);
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

void TkstWSConnectionClient::BeginClose(int Code) {
  // The exchange lets only the first call send a close frame; later calls, non-WebSocket
  // transports and disconnected connections do nothing.
  if (Transport() != trpRFC6455 || Disconnected() || FCloseSent.exchange(true)) return;
  SetCloseCode(Code);
  WriteCloseFrame(Code);
}

void TkstWSConnectionClient::SendClose(int Code) {
  // Before BeginClose, a close is answered as usual. After it, the server's close is the reply, so
  // the connection is marked disconnected and pending input dropped instead of sending a second
  // close.
  if (!FCloseSent) return TkstWSConnection_TCP::SendClose(Code);
  SetDisconnected(true);
  ClearInput();
}

void TkstWSConnectionClient::SendRequest() {
  SetTransport(trpRFC6455);
  // Each request gets a new key, kept in FKey so DoHandshake can check the server's accept value
  // against it.
  FKey = NewClientKey();
  TkstWSClientRequest request;
  request.Parameters = FOptions.GetParameters();
  request.Host = FHost;
  request.Port = FPort;
  request.Key = FKey;
  request.Origin = FOptions.Origin;
  request.Protocols = FRequestedProtocols;
  if (FAuthentication.Enabled) {
    // Basic sends "User:Password" in base64, and a token sends its AuthName and AuthToken; both
    // need Authentication.Enabled too, and with both on, two Authorization lines go out.
    if (FAuthentication.Basic.Enabled) {
      const std::string pair = FAuthentication.User + ":" + FAuthentication.Password;
      request.Authorization.push_back(
          "Authorization: Basic " +
          Base64(reinterpret_cast<const uint8_t*>(pair.data()), pair.size()));
    }
    if (FAuthentication.Token.Enabled)
      request.Authorization.push_back("Authorization: " + FAuthentication.Token.AuthName + " " +
                                      FAuthentication.Token.AuthToken);
  }
  Extensions().WriteHeader(request.Extensions);
  std::vector<std::string> lines = BuildClientRequest(request);
  // OnHandshake may edit the lines before they are joined, each ended by CRLF, plus one empty line
  // that ends the head.
  if (OnHandshake) OnHandshake(this, lines);
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  text += "\r\n";
  // The whole request is written as one block between BeginWrite and EndWrite.
  BeginWrite();
  WriteBytes(TkstBytes(text.begin(), text.end()));
  FlushWrite();
  EndWrite();
}

void TkstWSConnectionClient::DoHandshake() {
  size_t n = 0;
  const uint8_t* p = InputView(n);
  const std::string_view buffered(reinterpret_cast<const char*>(p), n);
  // Without "\r\n\r\n" in the buffer nothing is consumed, so the next call sees the same bytes
  // plus more.
  const size_t end = buffered.find("\r\n\r\n");
  if (end == std::string_view::npos) return;  // the rest of the head follows
  std::vector<std::string>& lines = HeadersResponse();
  lines.clear();
  size_t start = 0;
  // The head is split at CRLFs up to the blank line: for "HTTP/1.1 101 X\r\nUpgrade:
  // websocket\r\n\r\n", end is 34 and the lines are "HTTP/1.1 101 X" and "Upgrade: websocket", the
  // second ending at the CRLF found at end.
  while (start < end) {
    const size_t eol = buffered.find("\r\n", start);
    lines.emplace_back(buffered.substr(start, eol - start));
    start = eol + 2;
  }
  // Only the head and its blank line are consumed, so frame bytes that came in the same read stay
  // in the input for the engine.
  ConsumeInput(end + 4);
  FHandshake = ParseClientAnswer(lines);
  // A redirect with a Location goes to OnRedirect without enabling the connection; with no handler
  // it raises, and the reading thread reports it as an error.
  if (FHandshake.Redirect && !FHandshake.Location.empty()) {
    if (OnRedirect) return OnRedirect(this, FHandshake.Location);
    throw TkstWSException(kClientRedirectTo + FHandshake.Location);
  }
  // Only after the key and subprotocol checks pass are the protocol and extensions applied and the
  // connection enabled, which fires OnEnabled on the reading thread.
  CheckClientAnswer(FHandshake, FKey, FRequestedProtocols);
  SetProtocol(FHandshake.Protocol);
  Extensions().DecodeExtensions(FHandshake.Extensions);
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

// ---------------------------------------------------------------- TkstWSClient

TkstWSClient::TkstWSClient() {
  SetNotifyEvents(neNoSync);
  Extensions().SetMode(appClient);
  WatchDog.Interval = 10;
}

TkstWSClient::~TkstWSClient() {
  // Disconnect drops the connection and joins the reading thread before BeginDestroy runs.
  Disconnect();
  BeginDestroy();
}

void TkstWSClient::SetURL(const std::string& URL) {
  // Only the parsed fields are set; Options.Parameters receives path and query, and the scheme
  // itself is not kept.
  const TkstWSClientURL url = ParseClientURL(URL);
  Host = url.Host;
  Port = url.Port;
  TLS = url.TLS;
  RawTCP = url.RawTCP;
  Options.Parameters = url.Parameters;
}

std::shared_ptr<TkstWSConnectionClient> TkstWSClient::Connection() const {
  std::lock_guard guard(FLock);
  return FConnection;
}

std::string TkstWSClient::LastError() const {
  std::lock_guard guard(FLock);
  return FLastError;
}

bool TkstWSClient::Active() {
  // Connection() copies the shared_ptr under FLock, so the checks run on an object a concurrent
  // Connect cannot free meanwhile.
  const auto connection = Connection();
  return connection && connection->Enabled() && !connection->Disconnected() &&
         connection->GetActive();
}

void TkstWSClient::SetActive(bool Value) {
  if (Value) {
    // Connecting while already active does nothing.
    if (!Active()) Connect();
  } else {
    Disconnect();
  }
}

void TkstWSClient::Fail(TkstWSConnectionClient* Connection, const std::string& Text) {
  {
    std::lock_guard guard(FLock);
    FLastError = Text;
  }
  try {
    // Without a connection, the component's error event gets the text; with one, the text reaches
    // the connection's error path only when MarkFailed returns true. Exceptions from handlers are
    // swallowed, so Fail can run inside catch blocks and on the reading thread.
    if (!Connection) {
      CallOnError(nullptr, Text);
    } else if (Connection->MarkFailed()) {
      Connection->SetMsgError(Text);
      RouteError(Connection, Text);
    }
  } catch (...) {
  }
}

void TkstWSClient::Settle(bool Enabled) {
  (void)Enabled;
  {
    std::lock_guard guard(FLock);
    FSettled = true;
  }
  FChanged.notify_all();
}

bool TkstWSClient::Connect(int TimeoutMs) {
  Disconnect();
  // A TimeoutMs of 0 or more wins; below 0, a positive ConnectTimeout is used, else
  // kDefaultConnectTimeout, so Connect() with ConnectTimeout 0 waits up to 10000 ms. One deadline
  // covers the TCP connect, the TLS handshake and the wait for the answer.
  const int limit = TimeoutMs >= 0       ? TimeoutMs
                    : ConnectTimeout > 0 ? ConnectTimeout.load()
                                         : kDefaultConnectTimeout;
  const auto deadline = TClock::now() + std::chrono::milliseconds(limit);
  auto connection = std::make_shared<TkstWSConnectionClient>();
  try {
    if (Host.empty()) throw TkstWSException(kClientNoHost);
    auto socket = std::make_unique<TkstTCPSocketHandle>(ConnectSocket(Host, Port, deadline));
    if (WriteTimeout > 0) socket->SetSendTimeout(WriteTimeout);
    if (TCPKeepAlive.Enabled)
      socket->SetKeepAliveValues(true, TCPKeepAlive.Time, TCPKeepAlive.Interval);
    TkstTLSLayer* tls = nullptr;
    TkstTCPRuntimeConnection::TWrapLayer wrap;
    if (TLS) {
      const std::string caFile = TLSOptions.CAFile;
      const std::string host = Host;
      // The TLS layer gets the time left, at least 1 ms, so a reached deadline still yields a
      // positive value.
      const int left = static_cast<int>(std::max<long long>(
          1, std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count()));
      // tls is captured by reference and is non-null after the runtime is built only if the
      // runtime called this wrap. The certificate is checked for the host only when a CA file is
      // set.
      wrap = [&tls, caFile, host, left](std::unique_ptr<TkstTCPByteLayer> Plain) {
        ssl_ctx_st* context = NewTLSClientContext(caFile);
        auto layer = std::make_unique<TkstTLSLayer>(std::move(Plain), context, left);
        FreeTLSContext(context);  // the layer keeps its own reference
        layer->SetClientMode(host, !caFile.empty());
        tls = layer.get();
        return std::unique_ptr<TkstTCPByteLayer>(std::move(layer));
      };
    }
    auto runtime = std::make_shared<TkstTCPRuntimeConnection>(std::move(socket), wrap);
    if (tls) tls->SetPassThrough(false);  // the handshake, bounded by what is left
    connection->SetTCPConnection(runtime);
    connection->SetHost(Host, Port);
    connection->SetRequestedProtocols(Protocols);
    connection->Options().Assign(Options);
    connection->Authentication().Assign(Authentication);
    connection->SetValidateUTF8(Options.ValidateUTF8);
    connection->SetCleanDisconnect(Options.CleanDisconnect);
    connection->SetRaiseDisconnectExceptions(Options.RaiseDisconnectExceptions);
    connection->SetFragmentedMessages(Options.FragmentedMessages);
    connection->QueueOptions().Assign(QueueOptions);
    connection->Extensions().Assign(Extensions());
    connection->Extensions().SetMode(appClient);
    connection->SetReadTimeOut(ReadTimeout > 0 ? ReadTimeout.load()
                                               : TkstWSConnection_TCP::kDefaultReadTimeOut);
    // Connection events are routed to the component's dispatchers; text is stored on the
    // connection first.
    connection->OnMessage = [this](TkstWSConnection* C, const std::string& Text) {
      C->SetMsgReceived(Text);
      DispatchMessage(C);
    };
    connection->OnBinary = [this](TkstWSConnection* C, TkstMemoryStream& Data) {
      // The message's own stream is cleared once this returns: its bytes
      // move instead of being copied.
      C->MsgBinaryReceived().TakeFrom(Data);
      DispatchBinary(C);
    };
    connection->OnFragmented = [this](TkstWSConnection* C, TkstMemoryStream& Data, TOpcode OpCode,
                                      bool Continuation) {
      DispatchFragmented(C, Data, OpCode, Continuation);
    };
    if (OnHandshake)
      connection->OnHandshake = [this](TkstWSConnection* C, std::vector<std::string>& Lines) {
        OnHandshake(static_cast<TkstWSConnectionClient*>(C), Lines);
      };
    // A redirect tells the component's OnRedirect and ends Connect's wait. OnEnabled raises the
    // connect event before settling, so Connect returns only after that event ran.
    connection->OnRedirect = [this](TkstWSConnectionClient* C, const std::string& Location) {
      if (OnRedirect) OnRedirect(C, Location);
      Settle(false);
    };
    connection->OnEnabled = [this](TkstWSConnectionClient* C) {
      DispatchConnect(C);
      Settle(true);
    };
    {
      // FConnection and a cleared FSettled are published before the request goes out and the
      // reader starts. EnableRaw settles on this thread at once, and a fast answer settles from
      // the reader, so resetting FSettled later could lose that signal.
      std::lock_guard guard(FLock);
      FConnection = connection;
      FSettled = false;
      FEnded = false;
      FLastError.clear();
    }
    // With no component OnRedirect, the connection's handler is removed, so DoHandshake raises the
    // redirect as an error instead of settling quietly.
    if (!OnRedirect) connection->OnRedirect = nullptr;
    if (RawTCP)
      connection->EnableRaw();
    else
      connection->SendRequest();
    {
      std::lock_guard guard(FReaderLock);
      // The thread holds its own shared_ptr, so the connection lives as long as the loop even
      // after FConnection is replaced.
      FReader = std::thread([this, connection] { ReadLoop(connection); });
    }
  } catch (const std::exception& E) {
    // Before the runtime exists, only the component can be told; after, the failure goes through
    // the connection and the peer is dropped. Thread creation is the try block's last step, so no
    // reader runs and FEnded is set here.
    Fail((connection->TCPConnection() != nullptr) ? connection.get() : nullptr, E.what());
    if ((connection->TCPConnection() != nullptr)) connection->DisconnectPeer(false);
    std::lock_guard guard(FLock);
    FEnded = true;
    return false;
  }
  std::unique_lock lock(FLock);
  // The wait ends when FSettled is set by OnEnabled, a redirect or the reader's end; at the
  // deadline the time-out is reported and Disconnect joins the reader.
  if (!FChanged.wait_until(lock, deadline, [this] { return FSettled; })) {
    lock.unlock();
    Fail(connection.get(), kClientConnectTimeout);
    Disconnect();
    return false;
  }
  lock.unlock();
  // Only an enabled, live connection gives true; a redirect or a failed handshake ends the wait
  // but returns false.
  return connection->Enabled() && !connection->Disconnected();
}

void TkstWSClient::ReadLoop(std::shared_ptr<TkstWSConnectionClient> Connection) {
  try {
    // Execute returns false when the connection ends; ending before enabling and without a
    // redirect means the server closed during the handshake.
    while (Connection->Execute(false)) {
    }
    if (!Connection->Enabled() && !Connection->Handshake().Redirect)
      throw TkstWSException(kClientClosedInHandshake);
  } catch (const TkstTCPSilentException&) {
    // A silent exception is a quiet end, reported only while the handshake was unfinished.
    if (!Connection->Enabled()) Fail(Connection.get(), kClientClosedInHandshake);
  } catch (const std::exception& E) {
    Fail(Connection.get(), E.what());
    try {
      Connection->DisconnectPeer(false);
    } catch (...) {
    }
  }
  // Only a connection that was enabled raises OnBeforeDisconnect and the component's disconnect
  // event, after being marked disconnected.
  if (Connection->Enabled()) {
    Connection->SetDisconnected(true);
    if (Connection->OnBeforeDisconnect) Connection->OnBeforeDisconnect(Connection.get());
    try {
      DispatchDisconnect(Connection.get());
    } catch (...) {
    }
  }
  try {
    Connection->TCPConnection()->Disconnect(false);
  } catch (...) {
  }
  {
    std::lock_guard guard(FLock);
    FEnded = true;
    // Setting FSettled too wakes a Connect still waiting on a connection that ended before its
    // answer was judged; FEnded wakes WaitForEnd.
    FSettled = true;
  }
  FChanged.notify_all();
}

bool TkstWSClient::WaitForEnd(int TimeoutMs) {
  std::unique_lock lock(FLock);
  // Returns at once when the reader has already ended; FEnded starts true, so before any
  // connection this is true immediately.
  return FChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return FEnded; });
}

void TkstWSClient::JoinReader() {
  std::lock_guard guard(FReaderLock);
  if (FReader.joinable()) {
    // Disconnect from one of the reader's own events runs on the reader thread, which cannot join
    // itself, so the thread is detached and ends after the event returns.
    if (FReader.get_id() == std::this_thread::get_id())
      FReader.detach();  // asked from one of its own events: it ends by itself
    else
      FReader.join();
  }
}

bool TkstWSClient::WriteData(const std::string& Text) {
  const auto connection = Connection();
  // Writing needs an enabled, not yet disconnected connection; a failed write is reported and the
  // peer dropped, so later writes return false.
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(Text);
    return true;
  } catch (const std::exception& E) {
    Fail(connection.get(), E.what());
    connection->DisconnectPeer(false);
    return false;
  }
}

bool TkstWSClient::WriteData(const TkstMemoryStream& Stream) {
  const auto connection = Connection();
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(Stream);
    return true;
  } catch (const std::exception& E) {
    Fail(connection.get(), E.what());
    connection->DisconnectPeer(false);
    return false;
  }
}

bool TkstWSClient::Ping(const std::string& Text) {
  const auto connection = Connection();
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    // An empty text sends PingTimeText() instead; a failed ping is reported but the connection
    // stays up.
    connection->Ping(Text.empty() ? PingTimeText() : Text);
    return true;
  } catch (const std::exception& E) {
    Fail(connection.get(), E.what());
    return false;
  }
}

void TkstWSClient::Close(int Code, int TimeoutMs) {
  const auto connection = Connection();
  if (connection && connection->Enabled() && !connection->Disconnected()) {
    try {
      // On a WebSocket connection, BeginClose sends the close frame and the reader keeps going
      // until the server answers; raw TCP closes through Close. Errors are ignored since
      // Disconnect follows anyway.
      if (connection->Transport() == trpRFC6455)
        connection->BeginClose(Code);
      else
        connection->Close(Code);
    } catch (...) {
    }
  }
  // Waits up to TimeoutMs for the reading thread to end, then disconnects whether or not the
  // server answered.
  if (connection) WaitForEnd(TimeoutMs);
  Disconnect();
}

void TkstWSClient::Disconnect() {
  const auto connection = Connection();
  if (connection && (connection->TCPConnection() != nullptr)) {
    try {
      connection->Disconnect();
    } catch (...) {
    }
    try {
      // Waking the I/O handler lets the reader's pending read return, so the join below does not
      // hang on a blocking read.
      connection->TCPConnection()->IOHandler().Wake();
    } catch (...) {
    }
  }
  JoinReader();
}

TkstWSMonitorConnector ClientMonitorConnector() {
  // Each call builds a fresh client, connects within the target's time-out, closes normally when
  // connected, and returns whether the connection was made. TLSOptions.CAFile stays empty, so no
  // certificate is checked. The client's destructor disconnects and joins its reader when the
  // lambda returns.
  return [](const TkstWSMonitorTarget& Target) {
    TkstWSClient client;
    client.SetNotifyEvents(neNoSync);
    client.Host = Target.Host;
    client.Port = Target.Port;
    client.TLS = Target.TLS;
    client.Options.Parameters = Target.Parameters;
    client.ConnectTimeout = Target.TimeoutMs;
    const bool connected = client.Connect(Target.TimeoutMs);
    if (connected) client.Close(kCloseNormal, Target.TimeoutMs);
    return connected;
  };
}

}  // namespace kst
