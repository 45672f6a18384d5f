#pragma once
// TLS for the TCP server runtime, on OpenSSL 3.
//
// TkstTLSServerIOHandler is the server's TLS IO handler: it holds the
// settings, builds the OpenSSL context when the server is activated (loading
// certificate, key and CA files there, so a bad file fails the activation),
// and wraps every accepted socket in a TkstTLSLayer. The layer starts in
// pass-through; the server's ConnectStep switches TLS on for the ports its
// SSL-port query names, which runs the handshake on the connection's worker.
//
// Threads
// - Settings, Configure, PrepareActivation and AttachTLSHandler belong to the
//   thread that owns the server and run while it is inactive. Init (context
//   and files, the password callback) runs on the activating thread.
// - The context is only read by listener and worker threads; each layer keeps
//   its own reference, so a connection never outlives its context.
// - A layer's SSL object is used by the worker (handshake, Recv) and by any
//   writing thread (Send, serialised by the IO handler's write lock). An
//   OpenSSL connection is not safe for concurrent use, so every call on it
//   runs under the layer's FSSLLock. That lock is never held while waiting:
//   the SSL object reads from and writes to memory buffers, and the bytes it
//   produced are sent on the socket after the lock is released (under
//   FSendLock, taken before FSSLLock is let go, so they leave in order).
//   A reader is thus never held up by a writer blocked on a full socket.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "transport/kstTCP_Exceptions.h"
#include "transport/kstTCP_IOHandler.h"
#include "transport/kstTCP_Server.h"
#include "transport/kstTLS_Options.h"

struct ssl_ctx_st;
struct ssl_st;

namespace kst {

// Used with ECDHE when no cipher list is given.
inline constexpr char kTLSECDHECipherList[] = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";

inline constexpr char kTLSNoCertFile[] = "No TLS certificate file is set.";
inline constexpr char kTLSNoKeyFile[] = "No TLS private key file is set.";
inline constexpr char kTLSCertFileError[] = "Could not load TLS certificate file \"%s\": %s";
inline constexpr char kTLSKeyFileError[] = "Could not load TLS private key file \"%s\": %s";
inline constexpr char kTLSKeyMismatch[] =
    "TLS private key \"%s\" does not match certificate \"%s\": %s";
inline constexpr char kTLSRootCertFileError[] =
    "Could not load TLS root certificate file \"%s\": %s";
inline constexpr char kTLSCipherListError[] = "Invalid TLS cipher list \"%s\": %s";
inline constexpr char kTLSContextError[] = "Could not create the TLS context: %s";
inline constexpr char kTLSNotInitialized[] = "The TLS handler is not initialized.";
inline constexpr char kTLSHandshakeTimeout[] = "TLS handshake timed out.";
inline constexpr char kTLSHandshakeFailed[] = "TLS handshake failed: %s";
inline constexpr char kTLSConnectionError[] = "TLS error: %s";

// A TLS setting or file is unusable; raised by activation, which then fails.
KST_DECLARE_EXCEPTION(TkstTLSError, TkstTCPException)
// TLS failed on one connection (handshake, damaged record); it ends only
// that connection. ErrorCode(): EPROTO, or ETIMEDOUT for a handshake that
// did not finish in time.
KST_DECLARE_EXCEPTION(TkstTLSSocketError, TkstTCPSocketError)

// Client-certificate checks, as bits of TkstTLSHandlerOptions::VerifyMode.
enum TkstTLSVerifyMode : uint8_t {
  sslvrfPeer = 1,              // ask for a certificate and verify one that is sent
  sslvrfFailIfNoPeerCert = 2,  // with sslvrfPeer: refuse a client without one
  sslvrfClientOnce = 4         // with sslvrfPeer: ask in the first handshake only
};

// What the handler builds its context from at activation.
struct TkstTLSHandlerOptions {
  // tls1_0 / tls1_1: that version only; tls1_2 and tls1_3: TLS 1.2 only;
  // tlsUndefined: the highest version both sides have, TLS 1.2 at least.
  TwsTLSVersions Method = tlsUndefined;
  std::string CipherList;  // empty: OpenSSL's default
  bool PreferServerCiphers = false;
  uint8_t VerifyMode = 0;  // TkstTLSVerifyMode bits
  int VerifyDepth = -1;    // < 0: OpenSSL's default
  std::string CertFile;
  std::string KeyFile;
  std::string RootCertFile;
};

class TkstTLSServerIOHandler : public TkstTCPServerIOHandler {
 public:
  using TPasswordEvent = std::function<std::string()>;

  static constexpr int kDefaultHandshakeTimeout = 30000;

  TkstTLSServerIOHandler() = default;
  ~TkstTLSServerIOHandler() override;
  TkstTLSServerIOHandler(const TkstTLSServerIOHandler&) = delete;
  TkstTLSServerIOHandler& operator=(const TkstTLSServerIOHandler&) = delete;

  // Settings; they take effect at the next activation.
  TkstTLSHandlerOptions& SSLOptions() { return FOptions; }
  const TkstTLSHandlerOptions& SSLOptions() const { return FOptions; }
  // Protocol version, cipher list and client checks from a server's options
  // (done once, when the handler is made for the server).
  void Configure(const TkstWSSSL_Options& Options);
  // Certificate, key and CA files and the TLS port from a server's options
  // (done before each activation).
  void PrepareActivation(const TkstWSSSL_Options& Options);

  // The one listening port that negotiates TLS; 0: every port.
  int SSLPort() const { return FSSLPort; }
  void SetSSLPort(int Value) { FSSLPort = Value; }
  bool UsesTLSOn(uint16_t Port) const { return FSSLPort == 0 || FSSLPort == Port; }

  // Milliseconds a client gets to finish its handshake; <= 0: no bound.
  int HandshakeTimeout() const { return FHandshakeTimeout; }
  void SetHandshakeTimeout(int Value) { FHandshakeTimeout = Value; }

  // Pass phrase of an encrypted key; asked on the activating thread while
  // the key is loaded. Unset: the empty pass phrase (never a console prompt).
  TPasswordEvent OnGetPassword;

  // Whether a context is built (between Init and Shutdown).
  bool Initialized() const { return FContext != nullptr; }

  void Init() override;
  void Shutdown() override;
  std::unique_ptr<TkstTCPByteLayer> Accept(std::unique_ptr<TkstTCPByteLayer> Plain,
                                           TkstTCPSocketHandle& Socket) override;
  bool IsTLS() const override { return true; }

 private:
  static int PasswordCallback(char* Buffer, int Size, int RWFlag, void* UserData);
  void LoadKey(ssl_ctx_st* Context);
  void FreeContext();

  TkstTLSHandlerOptions FOptions;
  std::atomic<int> FSSLPort{0};
  std::atomic<int> FHandshakeTimeout{kDefaultHandshakeTimeout};
  ssl_ctx_st* FContext = nullptr;
  std::exception_ptr FPasswordError;  // raised by OnGetPassword inside OpenSSL
};

// Makes Handler the server's IO handler and lets it name the TLS ports
// (sets OnQuerySSLPort). The server must be inactive.
void AttachTLSHandler(TkstTCPServer& Server, std::shared_ptr<TkstTLSServerIOHandler> Handler);
// Plain sockets again: removes the IO handler and the port rule. The server
// must be inactive.
void DetachTLSHandler(TkstTCPServer& Server);
// The server's TLS handler, or none.
std::shared_ptr<TkstTLSServerIOHandler> TLSHandlerOf(const TkstTCPServer& Server);

// A client context (TLS 1.2 or newer). With a CA file the server's
// certificate must verify against it; without one nothing is verified.
// Raises TkstTLSError; the caller frees the result with FreeTLSContext.
ssl_ctx_st* NewTLSClientContext(const std::string& CAFile);
void FreeTLSContext(ssl_ctx_st* Context);

// One connection's TLS over its plain layer. Starts in pass-through; see the
// header comment for its threads and locks.
class TkstTLSLayer : public TkstTCPByteLayer {
 public:
  // Takes its own reference on Context.
  TkstTLSLayer(std::unique_ptr<TkstTCPByteLayer> Plain, ssl_ctx_st* Context,
               int HandshakeTimeoutMs);
  ~TkstTLSLayer() override;
  TkstTLSLayer(const TkstTLSLayer&) = delete;
  TkstTLSLayer& operator=(const TkstTLSLayer&) = delete;

  // Decrypted bytes: > 0, 0 once the peer closed (close_notify or end of
  // stream), -1 when nothing is ready. Never waits on the socket.
  ptrdiff_t Recv(uint8_t* Data, size_t Size) override;
  void Send(const uint8_t* Data, size_t Size) override;
  // Decrypted bytes, or received bytes not yet decrypted, are held here.
  bool Pending() const override;
  // Ready at once while Pending(), else waits on the socket and WakeFd.
  TkstTCPWaitResult WaitReadable(int TimeoutMs, int WakeFd) override;
  // Sends close_notify when that cannot block, then closes the socket.
  void Close() override;
  bool PassThrough() const override { return FPassThrough; }
  // Before TLS is switched on: run the client side of the handshake instead,
  // naming HostName to the server (SNI, not for an address) and, with
  // CheckHost, refusing a certificate that is not for HostName.
  void SetClientMode(const std::string& HostName, bool CheckHost);
  // false switches TLS on and runs the server handshake on the calling
  // thread, bounded by the handshake time-out; a failure raises (the
  // connection is then unusable). TLS once on stays on.
  void SetPassThrough(bool Value) override;
  TkstTCPSocketHandle& Socket() override { return FPlain->Socket(); }
  // Plain bytes pass through only in pass-through; TLS records never do.
  bool SendIfIdle(const uint8_t* Data, size_t Size) override {
    return FPassThrough && FPlain->SendIfIdle(Data, Size);
  }
  TkstTCPSocketLayer* Wire() override { return FPlain->Wire(); }

  // After the handshake: "TLSv1.2", the cipher's name, the subject of the
  // client's certificate (empty without one).
  std::string ProtocolName() const;
  std::string CipherName() const;
  std::string PeerCertificateSubject() const;

 private:
  using TGuard = std::unique_lock<std::mutex>;

  // The SSL object, to a caller that holds FSSLLock through Guard.
  ssl_st* Held(const TGuard& Guard) const;
  void Handshake();
  // Moves received socket bytes into the SSL object: > 0 moved, 0 the peer
  // closed, -1 none ready.
  ptrdiff_t Feed();
  // What the SSL object produced for the peer.
  TkstBytes TakeOutput(const TGuard& Guard);
  // Sends TakeOutput; releases Guard first.
  void FlushOutput(TGuard& Guard);
  [[noreturn]] void Fail(const char* Format, const std::string& Reason, int Code);
  [[noreturn]] void RaiseFailed() const;

  std::unique_ptr<TkstTCPByteLayer> FPlain;
  ssl_ctx_st* FContext;
  const int FHandshakeTimeout;
  std::atomic<bool> FPassThrough{true};
  std::atomic<bool> FHandshakeDone{false};
  bool FClient = false;  // set before TLS is switched on
  bool FCheckHost = false;
  std::string FHostName;
  std::atomic<bool> FFailed{false};

  // Every call on FSSL and its memory buffers (through Held), and FFailure.
  mutable std::mutex FSSLLock;
  ssl_st* FSSL = nullptr;  // owns the buffers: received-not-decrypted, made-not-sent
  std::string FFailure;    // message of the failure that ended TLS here
  int FFailureCode = 0;

  std::mutex FSendLock;  // the socket's send side, for TLS output
};

}  // namespace kst
