/*
 * Copies the server's TLS option records field by field. Each overriding Assign first copies its
 * base's fields, then its own fields only when Source has the same derived type.
 */
#include "transport/kstTLS_Options.h"

namespace kst {

void TkstSocketTLS_Options_Base::Assign(const TkstSocketTLS_Options_Base& Source) {
  // A record assigned to itself is left as it is.
  if (&Source == this) return;
  CertFile = Source.CertFile;
  KeyFile = Source.KeyFile;
  Password = Source.Password;
  RootCertFile = Source.RootCertFile;
  VerifyCertificate = Source.VerifyCertificate;
  VerifyDepth = Source.VerifyDepth;
  Version = Source.Version;
}

void TkstSocketOpenSSL_Options::Assign(const TkstSocketOpenSSL_Options& Source) {
  if (&Source == this) return;
  APIVersion = Source.APIVersion;
  LibPathCustom = Source.LibPathCustom;
  LibPath = Source.LibPath;
  UnixSymLinks = Source.UnixSymLinks;
}

void TkstOpenSSLServer_Options::Assign(const TkstSocketOpenSSL_Options& Source) {
  TkstTCPOpenSSL_Options::Assign(Source);
  // A source that is only a TkstSocketOpenSSL_Options leaves CipherList and ECDHE unchanged.
  if (const auto* source = dynamic_cast<const TkstOpenSSLServer_Options*>(&Source)) {
    CipherList = source->CipherList;
    ECDHE = source->ECDHE;
  }
}

void TkstSSL_Verify_Certificate_Options::Assign(const TkstSSL_Verify_Certificate_Options& Source) {
  FailIfNoCertificate = Source.FailIfNoCertificate;
  VerifyClientOnce = Source.VerifyClientOnce;
}

void TkstWSSSL_Options::Assign(const TkstSocketTLS_Options_Base& Source) {
  TkstTCPTLS_Options_Base::Assign(Source);
  if (const auto* source = dynamic_cast<const TkstWSSSL_Options*>(&Source)) {
    // This goes through TkstOpenSSLServer_Options::Assign, so CipherList and ECDHE are copied
    // along with the base OpenSSL fields.
    OpenSSL_Options.Assign(source->OpenSSL_Options);
    Port = source->Port;
    VerifyCertificate_Options.Assign(source->VerifyCertificate_Options);
  }
}

}  // namespace kst
