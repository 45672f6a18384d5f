#pragma once
// The server's connection object: one per accepted TCP connection, made by
// the server component when the connection is accepted and bound to the
// runtime's context. It carries the first request (the request header list)
// while the server's execute step decides what kind of client this is, and
// performs the server side of the opening handshake when the client asked
// for a WebSocket upgrade.
//
// Threads: the request header list, the handshake and the counters belong to
// the connection's own thread (the runtime's worker). The copied server
// settings are set before the connection is published and only read after.
// Everything else is the engine's (kstWebSocket_Connection.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/kstWebSocket_Authentication.h"
#include "protocol/kstWebSocket_Connection.h"
#include "server/kstWebSocket_Handshake.h"
#include "server/kstWebSocket_Request.h"

namespace kst {

class TkstTCPIOHandler;
class TkstWSConnectionServer;

// Decides a user and password pair; Authenticated comes in with the result so
// far and leaves with the answer.
using TkstWSAuthenticationEvent =
    std::function<void(TkstWSConnectionServer* Connection, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;

class TkstWSConnectionServer : public TkstWSConnection_TCP {
 public:
  static constexpr int kDefaultAuthenticationCloseCode = 1000;

  TkstWSConnectionServer() = default;
  ~TkstWSConnectionServer() override = default;

  // --- First request (connection thread) ---
  // The lines of the first request; line 0 is the request line.
  TkstRequestLines& HeadersRequest() { return FHeadersRequest; }
  const TkstRequestLines& HeadersRequest() const { return FHeadersRequest; }
  // Replaces the list with the buffered text split into lines; the buffer
  // is not consumed.
  void LoadHeadersRequest();
  // Replaces the list with the header lines of the buffered request and
  // consumes them and the empty line that ends them, leaving any body in the
  // buffer. Without a complete header block every buffered line is taken.
  void CaptureRequest();
  // The request target of the first line (GET, else POST), computed once.
  std::string GetURL();

  // --- Opening handshake (connection thread) ---
  // Validates the request in HeadersRequest (the bytes still buffered are
  // what followed its header block: the Hixie-76 key, early frames), chooses
  // the subprotocol among the registered names held in Protocol, negotiates
  // compression, lets OnHandshake edit the answer, writes it and enables the
  // connection, then raises OnUpdate(1). Raises TkstWSHandshakeRefused on a
  // refused request; nothing is written then (WriteRefusal answers it).
  void DoHandshake() override;
  // Answers a refused upgrade request with its HTTP error; a client already
  // gone is not an error here, the refusal is what gets reported.
  void WriteRefusal(const TkstWSHandshakeRefused& Refusal);
  // The parsed request, once DoHandshake has run; null before. An upgraded
  // connection keeps only its request lines (HeadersRequest), so this parses
  // them again when first asked after the handshake (without the Hixie-76
  // third key, which the handshake used up).
  const TkstWSHandShakeServer* Handshake() const;

  // --- Settings copied from the server when the connection is accepted ---
  const std::string& ServerOriginsAllowed() const { return FServerOriginsAllowed; }
  void SetServerOriginsAllowed(std::string Value) { FServerOriginsAllowed = std::move(Value); }
  // The opening handshakes the server completes.
  const TkstWSHandshakeVersions& ServerVersions() const { return FServerVersions; }
  void SetServerVersions(TkstWSHandshakeVersions Value) { FServerVersions = Value; }
  // This connection negotiated TLS.
  bool ServerSSL() const { return FServerSSL; }
  void SetServerSSL(bool Value) { FServerSSL = Value; }

  // --- Dispatch state (connection thread) ---
  // Empty execute steps before the connection was enabled.
  int ReadCount() const { return FReadCount; }
  void SetReadCount(int Value) { FReadCount = Value; }
  // When the first request must be complete (the connection is dropped
  // otherwise); the epoch (the default) means no bound.
  std::chrono::steady_clock::time_point FirstRequestDeadline() const {
    return FFirstRequestDeadline;
  }
  void SetFirstRequestDeadline(std::chrono::steady_clock::time_point Value) {
    FFirstRequestDeadline = Value;
  }
  // Steps that found a single byte pending on a TLS connection.
  int ReadStartSSLCount() const { return FReadStartSSLCount; }
  void SetReadStartSSLCount(int Value) { FReadStartSSLCount = Value; }

  // Frames must be masked (a WebSocket client); false for a connection the
  // application took with an unknown protocol.
  bool RequireMasked() const { return FRequireMasked; }
  void SetRequireMasked(bool Value) { FRequireMasked = Value; }

  // --- Heartbeat and authentication (any thread) ---
  bool CustomHeartBeat() const { return FCustomHeartBeat; }
  void SetCustomHeartBeat(bool Value) { FCustomHeartBeat = Value; }
  // The application answered the last heartbeat round itself.
  bool HeartBeatHandled() const { return FHeartBeatHandled; }
  void SetHeartBeatHandled(bool Value) { FHeartBeatHandled = Value; }
  // Not 1000: the connection is closed with this code right after its
  // handshake.
  int AuthenticationCloseCode() const { return FAuthenticationCloseCode; }
  void SetAuthenticationCloseCode(int Value) { FAuthenticationCloseCode = Value; }

  // --- Authentication (connection thread; read from any) ---
  // Made on first use.
  TkstWSConnectionAuthentication& Authentication();
  bool Authenticated() { return Authentication().Authenticated(); }
  // Asks OnAuthentication (when set) about the user and password seen, with
  // the result so far, and keeps its answer.
  void DoAuthentication();
  // Installed by the server when authentication is enabled.
  TkstWSAuthenticationEvent OnAuthentication;

  // --- Server-Sent Events (kstWebSocket_FallBack.cpp) ---
  // Bytes written as one piece under FCS (the event stream's head).
  void WriteSSEBytes(const std::string& Bytes);

 protected:
  // One event per message; a binary one as an event named "binary".
  void WriteSSE(const std::string& Text) override;
  void WriteSSEBinary(const TkstMemoryStream& Stream) override;

 private:
  TkstTCPIOHandler& IOHandler();

  TkstRequestLines FHeadersRequest;
  mutable std::unique_ptr<TkstWSHandShakeServer> FHandshake;  // FFieldsLock after the handshake
  std::atomic<bool> FHandshakeDone{false};
  bool FURLDone = false;
  std::string FServerOriginsAllowed;
  TkstWSHandshakeVersions FServerVersions;
  bool FServerSSL = false;
  int FReadCount = 0;
  std::chrono::steady_clock::time_point FFirstRequestDeadline{};
  int FReadStartSSLCount = 0;
  bool FRequireMasked = true;
  std::atomic<bool> FCustomHeartBeat{false};
  std::atomic<bool> FHeartBeatHandled{false};
  std::atomic<int> FAuthenticationCloseCode{kDefaultAuthenticationCloseCode};
  std::once_flag FAuthenticationMade;
  std::unique_ptr<TkstWSConnectionAuthentication> FAuthentication;
};

}  // namespace kst
