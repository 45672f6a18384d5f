#pragma once
// The TLS option records of a server: certificate, key and CA files, protocol
// version, cipher list and client-certificate checks. Plain records, copied
// with Assign; the server's TLS handler reads them (see kstTLS_Handler.h).
//
// Threads: a record is changed by its owner's thread while the server is
// inactive; nothing here locks.

#include <cstdint>
#include <string>

namespace kst {

// Protocol version of a TLS handler. What each value allows is decided by
// the handler (kstTLS_Handler.h).
enum TwsTLSVersions : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

// The OpenSSL interface a component was set up for. This build links
// OpenSSL 3 at build time, so the value is kept for the record only.
enum TwsOpenSSLAPI : uint8_t { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };

// Where the OpenSSL libraries are loaded from. This build links them, so
// the dynamic linker decides; kept for the record only.
enum TwsOpenSSLLibPath : uint8_t { oslpNone, oslpDefaultFolder, oslpCustomPath };

enum TwsOpenSSLSymLinks : uint8_t {
  oslsSymLinksDefault,
  oslsSymLinksLoadFirst,
  oslsSymLinksLoad,
  oslsSymLinksDontLoad
};

// Which kind of TLS handler a component asks for; the server asks for sslServer.
enum TwsSSLHandler : uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

class TkstSocketTLS_Options_Base {
 public:
  virtual ~TkstSocketTLS_Options_Base() = default;
  // Copies every field Source shares with this record.
  virtual void Assign(const TkstSocketTLS_Options_Base& Source);

  std::string CertFile;      // server certificate (PEM), its chain may follow
  std::string KeyFile;       // private key (PEM), encrypted or not
  std::string Password;      // pass phrase of an encrypted KeyFile
  std::string RootCertFile;  // CA certificate(s) that client certificates must chain to
  bool VerifyCertificate = false;
  int32_t VerifyDepth = 0;  // intermediate CAs allowed in a client's chain; < 0: library default
  TwsTLSVersions Version = tlsUndefined;
};

class TkstTCPTLS_Options_Base : public TkstSocketTLS_Options_Base {};

class TkstSocketOpenSSL_Options {
 public:
  virtual ~TkstSocketOpenSSL_Options() = default;
  virtual void Assign(const TkstSocketOpenSSL_Options& Source);

  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  std::string LibPathCustom;
  TwsOpenSSLLibPath LibPath = oslpNone;
  TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
};

class TkstTCPOpenSSL_Options : public TkstSocketOpenSSL_Options {};

class TkstOpenSSLServer_Options : public TkstTCPOpenSSL_Options {
 public:
  void Assign(const TkstSocketOpenSSL_Options& Source) override;

  // OpenSSL cipher-list text for TLS 1.2 and below; empty: the library's
  // default, or with ECDHE the fixed list kTLSECDHECipherList.
  std::string CipherList;
  // Prefer elliptic-curve Diffie-Hellman key exchange.
  bool ECDHE = false;
};

class TkstSSL_Verify_Certificate_Options {
 public:
  virtual ~TkstSSL_Verify_Certificate_Options() = default;
  virtual void Assign(const TkstSSL_Verify_Certificate_Options& Source);

  // Refuse a client that sends no certificate (with VerifyCertificate).
  bool FailIfNoCertificate = false;
  // Ask for the client's certificate in the first handshake only.
  bool VerifyClientOnce = false;
};

// The TLS options of a WebSocket server.
class TkstWSSSL_Options : public TkstTCPTLS_Options_Base {
 public:
  // Copies everything, the sub-records included: a copy that silently kept
  // the target's own client checks would be a weaker server than asked for.
  void Assign(const TkstSocketTLS_Options_Base& Source) override;

  TkstOpenSSLServer_Options OpenSSL_Options;
  // The one listening port that negotiates TLS; 0: every port.
  int32_t Port = 0;
  TkstSSL_Verify_Certificate_Options VerifyCertificate_Options;
};

}  // namespace kst
