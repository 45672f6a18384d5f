#include "transport/kstTLS_Handler.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kst {

namespace {

// Plain text handed to SSL_write at once: one full record.
constexpr size_t kRecordChunk = 16384;
// Socket bytes moved into the SSL object at once: a record and its header.
constexpr size_t kFeedChunk = 16384 + 512;
// Sessions resumed with client certificates need a context id of their own.
constexpr unsigned char kSessionIdContext[] = "kstTLS";

// Drains this thread's OpenSSL error queue into one line.
std::string OpenSSLErrorText() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

struct TContextFree {
  void operator()(SSL_CTX* Context) const { SSL_CTX_free(Context); }
};
using TContextPtr = std::unique_ptr<SSL_CTX, TContextFree>;

void ApplyVersion(SSL_CTX* Context, TwsTLSVersions Version) {
  int low = TLS1_2_VERSION;
  int high = 0;  // the highest OpenSSL has
  switch (Version) {
    case tls1_0:
    case tls1_1:
      // Only ever on explicit request. OpenSSL 3 refuses these versions
      // above security level 0; without lowering it the server would start
      // and then fail every handshake.
      low = high = Version == tls1_0 ? TLS1_VERSION : TLS1_1_VERSION;
      SSL_CTX_set_security_level(Context, 0);
      break;
    case tls1_2:
      low = high = TLS1_2_VERSION;
      break;
    case tls1_3:
      low = high = TLS1_3_VERSION;
      break;
    case tlsUndefined:
      break;
  }
  SSL_CTX_set_min_proto_version(Context, low);
  SSL_CTX_set_max_proto_version(Context, high);
}

}  // namespace

// ------------------------------------------------------- TkstTLSServerIOHandler

TkstTLSServerIOHandler::~TkstTLSServerIOHandler() { FreeContext(); }

void TkstTLSServerIOHandler::Configure(const TkstWSSSL_Options& Options) {
  const TkstOpenSSLServer_Options& openSSL = Options.OpenSSL_Options;
  FOptions.Method = Options.Version;
  FOptions.CipherList = openSSL.CipherList.empty() && openSSL.ECDHE
                            ? std::string(kTLSECDHECipherList)
                            : openSSL.CipherList;
  // The server's order decides, so the ECDHE suites listed first win.
  FOptions.PreferServerCiphers = openSSL.ECDHE;
  FOptions.VerifyMode = 0;
  FOptions.VerifyDepth = -1;
  if (Options.VerifyCertificate) {
    FOptions.VerifyMode = sslvrfPeer;
    if (Options.VerifyCertificate_Options.FailIfNoCertificate)
      FOptions.VerifyMode |= sslvrfFailIfNoPeerCert;
    if (Options.VerifyCertificate_Options.VerifyClientOnce) FOptions.VerifyMode |= sslvrfClientOnce;
    if (Options.VerifyDepth >= 0) FOptions.VerifyDepth = Options.VerifyDepth;
  }
}

void TkstTLSServerIOHandler::PrepareActivation(const TkstWSSSL_Options& Options) {
  FOptions.CertFile = Options.CertFile;
  FOptions.KeyFile = Options.KeyFile;
  FOptions.RootCertFile = Options.RootCertFile;
  FSSLPort = Options.Port;
}

int TkstTLSServerIOHandler::PasswordCallback(char* Buffer, int Size, int RWFlag, void* UserData) {
  (void)RWFlag;
  auto* self = static_cast<TkstTLSServerIOHandler*>(UserData);
  try {
    const std::string password = self->OnGetPassword ? self->OnGetPassword() : std::string();
    const int n =
        static_cast<int>(std::min(password.size(), static_cast<size_t>(std::max(Size, 0))));
    std::memcpy(Buffer, password.data(), static_cast<size_t>(n));
    return n;
  } catch (...) {
    // Must not cross OpenSSL's C frames: kept and raised after it returns.
    self->FPasswordError = std::current_exception();
    return -1;
  }
}

void TkstTLSServerIOHandler::LoadKey(SSL_CTX* Context) {
  const std::string& file = FOptions.KeyFile;
  if (file.empty()) throw TkstTLSError(kTLSNoKeyFile);
  BIO* input = BIO_new_file(file.c_str(), "r");
  if (!input)
    throw TkstTLSError(TCPFormat(kTLSKeyFileError, file.c_str(), OpenSSLErrorText().c_str()));
  FPasswordError = nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(input, nullptr, &PasswordCallback, this);
  BIO_free(input);
  if (FPasswordError) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    std::rethrow_exception(std::exchange(FPasswordError, nullptr));
  }
  if (!key)
    throw TkstTLSError(TCPFormat(kTLSKeyFileError, file.c_str(), OpenSSLErrorText().c_str()));
  const int used = SSL_CTX_use_PrivateKey(Context, key);
  EVP_PKEY_free(key);  // the context holds its own reference
  if (used != 1 || SSL_CTX_check_private_key(Context) != 1) {
    throw TkstTLSError(TCPFormat(kTLSKeyMismatch, file.c_str(), FOptions.CertFile.c_str(),
                                 OpenSSLErrorText().c_str()));
  }
}

void TkstTLSServerIOHandler::Init() {
  FreeContext();
  ERR_clear_error();
  TContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) throw TkstTLSError(TCPFormat(kTLSContextError, OpenSSLErrorText().c_str()));
  SSL_CTX* ctx = context.get();

  ApplyVersion(ctx, FOptions.Method);
  // Renegotiation is refused: it is a known denial-of-service lever, and
  // without it a write never has to wait for the peer's bytes.
  uint64_t options = SSL_OP_NO_RENEGOTIATION;
  if (FOptions.PreferServerCiphers) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(ctx, options);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Parameters for the DHE suites of a cipher list (ECDHE curves are automatic).
  SSL_CTX_set_dh_auto(ctx, 1);
  if (!FOptions.CipherList.empty() &&
      SSL_CTX_set_cipher_list(ctx, FOptions.CipherList.c_str()) != 1) {
    throw TkstTLSError(
        TCPFormat(kTLSCipherListError, FOptions.CipherList.c_str(), OpenSSLErrorText().c_str()));
  }

  // A server without a certificate would start and then fail every
  // handshake: refuse to start instead.
  if (FOptions.CertFile.empty()) throw TkstTLSError(kTLSNoCertFile);
  if (SSL_CTX_use_certificate_chain_file(ctx, FOptions.CertFile.c_str()) != 1) {
    throw TkstTLSError(
        TCPFormat(kTLSCertFileError, FOptions.CertFile.c_str(), OpenSSLErrorText().c_str()));
  }
  LoadKey(ctx);

  if (!FOptions.RootCertFile.empty()) {
    const char* file = FOptions.RootCertFile.c_str();
    if (SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1)
      throw TkstTLSError(TCPFormat(kTLSRootCertFileError, file, OpenSSLErrorText().c_str()));
    // Tells clients which CAs their certificate must come from.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file))
      SSL_CTX_set_client_CA_list(ctx, names);
    ERR_clear_error();
  }

  int mode = SSL_VERIFY_NONE;
  if (FOptions.VerifyMode & sslvrfPeer) {
    mode = SSL_VERIFY_PEER;
    if (FOptions.VerifyMode & sslvrfFailIfNoPeerCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (FOptions.VerifyMode & sslvrfClientOnce) mode |= SSL_VERIFY_CLIENT_ONCE;
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  if (FOptions.VerifyDepth >= 0) SSL_CTX_set_verify_depth(ctx, FOptions.VerifyDepth);
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);

  FContext = context.release();
}

void TkstTLSServerIOHandler::Shutdown() { FreeContext(); }

void TkstTLSServerIOHandler::FreeContext() {
  // Layers still alive keep their own reference.
  SSL_CTX_free(std::exchange(FContext, nullptr));
}

std::unique_ptr<TkstTCPByteLayer> TkstTLSServerIOHandler::Accept(
    std::unique_ptr<TkstTCPByteLayer> Plain, TkstTCPSocketHandle& Socket) {
  (void)Socket;
  if (!FContext) throw TkstTLSError(kTLSNotInitialized);
  return std::make_unique<TkstTLSLayer>(std::move(Plain), FContext, FHandshakeTimeout);
}

void AttachTLSHandler(TkstTCPServer& Server, std::shared_ptr<TkstTLSServerIOHandler> Handler) {
  std::weak_ptr<TkstTLSServerIOHandler> weak = Handler;
  Server.SetIOHandler(std::move(Handler));  // raises while active
  Server.OnQuerySSLPort = [weak](uint16_t Port, bool& UseSSL) {
    if (auto handler = weak.lock()) UseSSL = handler->UsesTLSOn(Port);
  };
}

void DetachTLSHandler(TkstTCPServer& Server) {
  Server.SetIOHandler(nullptr);  // raises while active
  Server.OnQuerySSLPort = nullptr;
}

std::shared_ptr<TkstTLSServerIOHandler> TLSHandlerOf(const TkstTCPServer& Server) {
  return std::dynamic_pointer_cast<TkstTLSServerIOHandler>(Server.IOHandler());
}

// ----------------------------------------------------------------- client side

namespace {

bool IsAddress(const std::string& Host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, Host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, Host.c_str(), buffer) == 1;
}

bool ConfigureClient(SSL* Ssl, const std::string& HostName, bool CheckHost) {
  if (HostName.empty()) return true;
  if (!IsAddress(HostName) && SSL_set_tlsext_host_name(Ssl, HostName.c_str()) != 1) return false;
  if (!CheckHost) return true;
  // An address is matched against the certificate's IP entries, a name
  // against its DNS names.
  X509_VERIFY_PARAM* param = SSL_get0_param(Ssl);
  if (IsAddress(HostName)) return X509_VERIFY_PARAM_set1_ip_asc(param, HostName.c_str()) == 1;
  return SSL_set1_host(Ssl, HostName.c_str()) == 1;
}

}  // namespace

SSL_CTX* NewTLSClientContext(const std::string& CAFile) {
  ERR_clear_error();
  TContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) throw TkstTLSError(TCPFormat(kTLSContextError, OpenSSLErrorText().c_str()));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  if (!CAFile.empty()) {
    if (SSL_CTX_load_verify_locations(context.get(), CAFile.c_str(), nullptr) != 1)
      throw TkstTLSError(
          TCPFormat(kTLSRootCertFileError, CAFile.c_str(), OpenSSLErrorText().c_str()));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  }
  return context.release();
}

void FreeTLSContext(SSL_CTX* Context) { SSL_CTX_free(Context); }

// ----------------------------------------------------------------- TkstTLSLayer

TkstTLSLayer::TkstTLSLayer(std::unique_ptr<TkstTCPByteLayer> Plain, SSL_CTX* Context,
                           int HandshakeTimeoutMs)
    : FPlain(std::move(Plain)), FContext(Context), FHandshakeTimeout(HandshakeTimeoutMs) {
  SSL_CTX_up_ref(FContext);
}

TkstTLSLayer::~TkstTLSLayer() {
  SSL_free(FSSL);  // frees both memory buffers
  SSL_CTX_free(FContext);
}

SSL* TkstTLSLayer::Held(const TGuard& Guard) const {
  // OpenSSL's own accesses are invisible to the thread sanitizer, so a call
  // made without the lock would go unnoticed: refuse it here instead.
  if (!Guard.owns_lock() || Guard.mutex() != &FSSLLock) std::abort();
  return FSSL;
}

void TkstTLSLayer::SetClientMode(const std::string& HostName, bool CheckHost) {
  FClient = true;
  FHostName = HostName;
  FCheckHost = CheckHost;
}

void TkstTLSLayer::SetPassThrough(bool Value) {
  if (Value || !FPassThrough) return;
  bool made = false;
  {
    TGuard guard(FSSLLock);
    ERR_clear_error();
    SSL* ssl = SSL_new(FContext);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    made = ssl && in && out;
    if (made) {
      // An empty input buffer means "more to come", not end of stream.
      BIO_set_mem_eof_return(in, -1);
      SSL_set_bio(ssl, in, out);
      if (FClient) {
        SSL_set_connect_state(ssl);
        made = ConfigureClient(ssl, FHostName, FCheckHost);
      } else {
        SSL_set_accept_state(ssl);
      }
      FSSL = ssl;
    } else {
      SSL_free(ssl);
      BIO_free(in);
      BIO_free(out);
    }
  }
  // Off even on failure: this port must never carry plain bytes.
  FPassThrough = false;
  if (!made) Fail(kTLSHandshakeFailed, OpenSSLErrorText(), ENOMEM);
  Handshake();
}

void TkstTLSLayer::Handshake() {
  using Clock = std::chrono::steady_clock;
  const bool bounded = FHandshakeTimeout > 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(FHandshakeTimeout, 0));
  for (;;) {
    TGuard guard(FSSLLock);
    ERR_clear_error();
    const int result = SSL_do_handshake(Held(guard));
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(Held(guard), result);
    const std::string reason = error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ
                                   ? std::string()
                                   : OpenSSLErrorText();
    // Also the alert that tells a refused client why.
    FlushOutput(guard);
    if (result == 1) {
      FHandshakeDone = true;
      return;
    }
    if (error != SSL_ERROR_WANT_READ) Fail(kTLSHandshakeFailed, reason, EPROTO);
    for (;;) {
      const ptrdiff_t n = Feed();
      if (n > 0) break;
      if (n == 0) throw TkstTCPConnClosedGracefully(kTCPConnClosedGracefully);
      int wait = kTCPInfiniteTimeout;
      if (bounded) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) Fail(kTLSHandshakeTimeout, "", ETIMEDOUT);
        wait = static_cast<int>(left);
      }
      switch (FPlain->WaitReadable(wait, -1)) {
        case TkstTCPWaitResult::wrReady:
        case TkstTCPWaitResult::wrWoken:
          break;
        case TkstTCPWaitResult::wrTimeout:
          Fail(kTLSHandshakeTimeout, "", ETIMEDOUT);
        case TkstTCPWaitResult::wrClosed:
          throw TkstTCPClosedSocket(kTCPClosedSocket);
      }
    }
  }
}

ptrdiff_t TkstTLSLayer::Feed() {
  uint8_t chunk[kFeedChunk];
  const ptrdiff_t n = FPlain->Recv(chunk, sizeof chunk);
  if (n > 0) {
    TGuard guard(FSSLLock);
    BIO_write(SSL_get_rbio(Held(guard)), chunk, static_cast<int>(n));
  }
  return n;
}

TkstBytes TkstTLSLayer::TakeOutput(const TGuard& Guard) {
  BIO* out = SSL_get_wbio(Held(Guard));
  const size_t size = BIO_ctrl_pending(out);
  TkstBytes output(size);
  if (size == 0) return output;
  const int n = BIO_read(out, output.data(), static_cast<int>(size));
  output.resize(static_cast<size_t>(std::max(n, 0)));
  return output;
}

void TkstTLSLayer::FlushOutput(TGuard& Guard) {
  const TkstBytes output = TakeOutput(Guard);
  if (output.empty()) {
    Guard.unlock();
    return;
  }
  // Taken before the SSL lock is let go: output leaves in the order it was made.
  std::lock_guard send(FSendLock);
  Guard.unlock();
  FPlain->Send(output.data(), output.size());
}

void TkstTLSLayer::Fail(const char* Format, const std::string& Reason, int Code) {
  {
    TGuard guard(FSSLLock);
    FFailure = Reason.empty() ? std::string(Format) : TCPFormat(Format, Reason.c_str());
    FFailureCode = Code;
    FFailed = true;
  }
  RaiseFailed();
}

void TkstTLSLayer::RaiseFailed() const {
  std::string message;
  int code;
  {
    TGuard guard(FSSLLock);
    message = FFailure;
    code = FFailureCode;
  }
  throw TkstTLSSocketError(message, code);
}

ptrdiff_t TkstTLSLayer::Recv(uint8_t* Data, size_t Size) {
  if (FPassThrough) return FPlain->Recv(Data, Size);
  for (;;) {
    if (FFailed) RaiseFailed();
    TGuard guard(FSSLLock);
    ERR_clear_error();
    size_t got = 0;
    const int ok = SSL_read_ex(Held(guard), Data, Size, &got);
    const int error = ok ? SSL_ERROR_NONE : SSL_get_error(Held(guard), 0);
    const std::string reason =
        error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL ? OpenSSLErrorText() : std::string();
    // Reading can produce bytes to send (a key update answer).
    FlushOutput(guard);
    switch (error) {
      case SSL_ERROR_NONE:
        return static_cast<ptrdiff_t>(got);
      case SSL_ERROR_ZERO_RETURN:
        return 0;  // close_notify
      case SSL_ERROR_WANT_READ: {
        // A stream that ends without close_notify counts as a close too.
        const ptrdiff_t n = Feed();
        if (n <= 0) return n;
        break;
      }
      default:
        Fail(kTLSConnectionError, reason, EPROTO);
    }
  }
}

void TkstTLSLayer::Send(const uint8_t* Data, size_t Size) {
  if (FPassThrough) {
    FPlain->Send(Data, Size);
    return;
  }
  while (Size > 0) {
    if (FFailed) RaiseFailed();
    TGuard guard(FSSLLock);
    ERR_clear_error();
    size_t written = 0;
    const int ok = SSL_write_ex(Held(guard), Data, std::min(Size, kRecordChunk), &written);
    const int error = ok ? SSL_ERROR_NONE : SSL_get_error(Held(guard), 0);
    const std::string reason = ok ? std::string() : OpenSSLErrorText();
    FlushOutput(guard);
    // Memory buffers never ask to wait, and renegotiation is off, so any
    // failure here is final.
    if (!ok) Fail(kTLSConnectionError, reason, error == SSL_ERROR_ZERO_RETURN ? EPIPE : EPROTO);
    Data += written;
    Size -= written;
  }
}

bool TkstTLSLayer::Pending() const {
  if (FPassThrough) return false;
  TGuard guard(FSSLLock);
  SSL* ssl = Held(guard);
  return ssl && (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0);
}

TkstTCPWaitResult TkstTLSLayer::WaitReadable(int TimeoutMs, int WakeFd) {
  // Bytes already inside OpenSSL would never wake poll.
  if (Pending()) return TkstTCPWaitResult::wrReady;
  return FPlain->WaitReadable(TimeoutMs, WakeFd);
}

void TkstTLSLayer::Close() {
  // close_notify only when nobody is inside the SSL object or on the socket's
  // send side right now: Close must never wait (it also runs on the thread
  // that stops the server), and the socket is going away anyway.
  if (!FPassThrough && FHandshakeDone && !FFailed) {
    TGuard guard(FSSLLock, std::try_to_lock);
    if (guard.owns_lock()) {
      ERR_clear_error();
      SSL_shutdown(Held(guard));
      ERR_clear_error();
      const TkstBytes output = TakeOutput(guard);
      guard.unlock();
      std::unique_lock send(FSendLock, std::try_to_lock);
      // Only when no record is half sent: it would garble the stream.
      if (send.owns_lock() && !output.empty())
        (void)FPlain->SendIfIdle(output.data(), output.size());
    }
  }
  FPlain->Close();
}

std::string TkstTLSLayer::ProtocolName() const {
  TGuard guard(FSSLLock);
  SSL* ssl = Held(guard);
  return ssl ? SSL_get_version(ssl) : "";
}

std::string TkstTLSLayer::CipherName() const {
  TGuard guard(FSSLLock);
  SSL* ssl = Held(guard);
  const char* name = ssl ? SSL_get_cipher_name(ssl) : nullptr;
  return name ? name : "";
}

std::string TkstTLSLayer::PeerCertificateSubject() const {
  TGuard guard(FSSLLock);
  SSL* ssl = Held(guard);
  X509* peer = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (!peer) return {};
  char buffer[512];
  X509_NAME_oneline(X509_get_subject_name(peer), buffer, sizeof buffer);
  return buffer;
}

}  // namespace kst
