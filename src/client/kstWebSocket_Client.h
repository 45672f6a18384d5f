#pragma once
// The WebSocket client component and its connection.
//
//   TkstWSConnectionClient  one connection to a server: the opening request,
//                           the checks of the answer, then the engine of
//                           protocol/ with every frame masked
//   TkstWSClient            the component: URL and options, connecting (plain
//                           or TLS, bounded by ConnectTimeout), the reading
//                           thread, writes and the component's events
//
// Threads: Connect writes the request on the calling thread and waits until
// the answer was judged (or the time-out passed). The answer and every later
// frame are read on the client's reading thread, where the connection's
// events run (NotifyEvents = neNoSync). WriteData, Ping and Disconnect may
// come from any thread; each frame is written under the connection's lock.
// Writes block until the socket takes them (bounded by WriteTimeout when one
// is set): the client has no other thread that could send a queue.
//
// Ownership: the component holds its connection by std::shared_ptr until the
// next Connect or its destruction; the reading thread holds another while it
// runs. Destruction disconnects and waits for the reading thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kstMemoryStream.h"
#include "base/kstTCP_Classes.h"
#include "protocol/kstWebSocket_Component.h"
#include "protocol/kstWebSocket_Connection.h"

namespace kst {

inline constexpr char kClientErrorSwitchingProtocols[] =
    "Error Decoding Header: Switching Protocols";
inline constexpr char kClientErrorUpgrade[] = "Error Decoding Header: Upgrade";
inline constexpr char kClientInvalidAcceptKey[] = "Handshake Error: Invalid Accept Key";
inline constexpr char kClientProtocolNotSupported[] = "Protocol not supported %s.";
inline constexpr char kClientRedirectTo[] = "Redirect to: ";
inline constexpr char kClientConnectTimeout[] = "Connect timed out.";
inline constexpr char kClientNoHost[] = "No host to connect to.";
inline constexpr char kClientHostUnknown[] = "Host not found: %s";
inline constexpr char kClientConnectFailed[] = "Could not connect to %s:%d: %s";
inline constexpr char kClientClosedInHandshake[] = "Connection closed during the handshake.";

// A URL split for the client: scheme ws, wss, tcp or tcps.
struct TkstWSClientURL {
  std::string Scheme;
  std::string Host;
  uint16_t Port = 80;
  bool TLS = false;
  bool RawTCP = false;     // tcp, tcps: no WebSocket framing
  std::string Parameters;  // path, then "?" and the query when there is one
};
TkstWSClientURL ParseClientURL(const std::string& URL);

// The opening request's lines (without the final empty line), in order.
struct TkstWSClientRequest {
  std::string Parameters = "/";
  std::string Host;
  uint16_t Port = 80;
  std::string Key;
  std::string Origin;
  std::string Protocols;                   // comma-separated; empty: no line
  std::vector<std::string> Authorization;  // whole lines
  std::vector<std::string> Extensions;     // whole lines
};
std::vector<std::string> BuildClientRequest(const TkstWSClientRequest& Request);

// 16 random bytes in base64.
std::string NewClientKey();

// The parsed answer of the server.
struct TkstWSHandShakeClient {
  std::string Accept;
  std::string Protocol;
  std::string Extensions;
  bool Redirect = false;
  std::string Location;
};
// Parses the answer's lines; raises TkstWSException for a status other than
// 101 or a redirect, and for wrong Upgrade or Connection lines.
TkstWSHandShakeClient ParseClientAnswer(const std::vector<std::string>& Lines);
// The accept value and the subprotocol checks; raises TkstWSException.
void CheckClientAnswer(const TkstWSHandShakeClient& Answer, const std::string& Key,
                       const std::string& Protocols);

// ---------------------------------------------------------------------------

class TkstWSOptionsClient : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSOptionsClient)
  void Assign(const TkstPersistent& Source) override;
  // Read with a leading "/" (stored), so empty reads as "/".
  std::string GetParameters();
  std::string Parameters;
  std::string Origin;
  std::atomic<bool> ValidateUTF8{false};
  std::atomic<bool> CleanDisconnect{false};
  std::atomic<bool> RaiseDisconnectExceptions{true};
  std::atomic<TwsFragmentedMessages> FragmentedMessages{frgOnlyBuffer};
};

class TkstWSAuthenticationClient_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSAuthenticationClient_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  TkstWSAuthentication_URL URL;
  TkstWSAuthentication_Session Session;
  TkstWSAuthentication_Basic Basic;
  TkstWSAuthentication_Token Token;
  std::string User;
  std::string Password;
  TkstWSAuthenticationClient_Options() { URL.Enabled = true; }
};

class TkstWSProxyClient_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSProxyClient_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{false};
  std::string Host;
  std::atomic<int> Port{8080};
};

// TLS of the client: with a CA file the server's certificate is verified
// against it and must name the host; without one nothing is verified.
class TkstWSTLSClient_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstWSTLSClient_Options)
  void Assign(const TkstPersistent& Source) override;
  std::string CAFile;
  std::atomic<int> HandshakeTimeout{10000};  // ms
};

// ---------------------------------------------------------------------------

class TkstWSConnectionClient;
using TkstWSClientEnabledEvent = std::function<void(TkstWSConnectionClient* Connection)>;
using TkstWSClientRedirectEvent =
    std::function<void(TkstWSConnectionClient* Connection, const std::string& Location)>;

class TkstWSConnectionClient : public TkstWSConnection_TCP {
 public:
  TkstWSConnectionClient();

  const std::string& Host() const { return FHost; }
  void SetHost(std::string Value, uint16_t Port) {
    FHost = std::move(Value);
    FPort = Port;
  }
  uint16_t Port() const { return FPort; }
  const std::string& Key() const { return FKey; }
  // The subprotocols asked for, comma-separated.
  const std::string& RequestedProtocols() const { return FRequestedProtocols; }
  void SetRequestedProtocols(std::string Value) { FRequestedProtocols = std::move(Value); }
  TkstWSOptionsClient& Options() { return FOptions; }
  TkstWSAuthenticationClient_Options& Authentication() { return FAuthentication; }
  const TkstWSHandShakeClient& Handshake() const { return FHandshake; }

  // Makes a fresh key and writes the request (after OnHandshake) on the
  // calling thread.
  void SendRequest();
  // Enables a raw TCP connection at once.
  void EnableRaw();
  // Sends a close frame and goes on reading until the server answers it
  // (the answer is then not answered again).
  void BeginClose(int Code);
  void SendClose(int Code) override;

  TkstWSClientEnabledEvent OnEnabled;
  TkstWSClientEnabledEvent OnBeforeDisconnect;
  TkstWSClientRedirectEvent OnRedirect;

 protected:
  // Reads the answer once its head is complete; raises for a bad one.
  void DoHandshake() override;

 private:
  std::string FHost;
  uint16_t FPort = 80;
  std::string FKey;
  std::string FRequestedProtocols;
  TkstWSOptionsClient FOptions;
  TkstWSAuthenticationClient_Options FAuthentication;
  TkstWSHandShakeClient FHandshake;
  std::atomic<bool> FCloseSent{false};
};

// ---------------------------------------------------------------------------

using TkstWSClientHandshakeEvent =
    std::function<void(TkstWSConnectionClient* Connection, std::vector<std::string>& Lines)>;

class TkstWSClient : public TkstWSComponent {
 public:
  static constexpr int kDefaultConnectTimeout = 10000;  // ms, for ConnectTimeout 0

  TkstWSClient();
  ~TkstWSClient() override;

  // Scheme, host, port, TLS, transport and Options.Parameters from URL.
  void SetURL(const std::string& URL);

  std::string Host;
  std::atomic<uint16_t> Port{80};
  std::atomic<bool> TLS{false};
  std::atomic<bool> RawTCP{false};
  // Subprotocols to ask for, comma-separated.
  std::string Protocols;
  TkstWSOptionsClient Options;
  TkstWSAuthenticationClient_Options Authentication;
  TkstWSProxyClient_Options Proxy;
  TkstWSTLSClient_Options TLSOptions;
  TkstWSAuthentication_Options LoadBalancer;
  TkstWSWatchDog_Options WatchDog;
  TkstWSQueueOptions QueueOptions;
  // ms; 0: kDefaultConnectTimeout. Bounds the TCP connect, the TLS handshake
  // and the wait for the answer together.
  std::atomic<int> ConnectTimeout{0};
  std::atomic<int> ReadTimeout{-1};
  std::atomic<int> WriteTimeout{0};  // ms; > 0 sets the socket's send time-out

  // Opens the connection and waits until the server's answer was judged,
  // at most TimeoutMs (< 0: ConnectTimeout). True once connected (the
  // connect event has run); false after the failure was reported through
  // the error path. A previous connection is disconnected first.
  bool Connect(int TimeoutMs = -1);
  bool Active();
  void SetActive(bool Value);
  void Start() { SetActive(true); }

  // Forwarded to the connection; false when there is none.
  bool WriteData(const std::string& Text);
  bool WriteData(const TkstMemoryStream& Stream);
  bool Ping(const std::string& Text = {});
  // Sends a close frame with Code and waits up to TimeoutMs for the server's
  // answer and the end of the connection (which raises the disconnect event).
  void Close(int Code = kCloseNormal, int TimeoutMs = 5000);
  // Drops the connection (a close frame first with Options.CleanDisconnect)
  // and waits for the reading thread.
  void Disconnect();
  // Waits until the reading thread has ended; false when TimeoutMs passed.
  bool WaitForEnd(int TimeoutMs);
  // The last failure reported through the error path.
  std::string LastError() const;

  std::shared_ptr<TkstWSConnectionClient> Connection() const;

  TkstWSClientHandshakeEvent OnHandshake;
  TkstWSClientRedirectEvent OnRedirect;

 private:
  void Fail(TkstWSConnectionClient* Connection, const std::string& Text);
  void ReadLoop(std::shared_ptr<TkstWSConnectionClient> Connection);
  void JoinReader();
  void Settle(bool Enabled);

  mutable std::mutex FLock;  // FConnection, FLastError, FSettled, FEnded
  std::condition_variable FChanged;
  std::shared_ptr<TkstWSConnectionClient> FConnection;
  std::string FLastError;
  bool FSettled = false;  // the answer was judged (or the connection ended)
  bool FEnded = true;     // the reading thread has finished
  std::thread FReader;
  std::mutex FReaderLock;  // joining FReader
};

// A server watchdog's monitor connector on this client: opens a WebSocket
// connection to the target (TLS without certificate checks: the server
// tests itself), closes it cleanly and tells whether it was made.
TkstWSMonitorConnector ClientMonitorConnector();

}  // namespace kst
