#include "auth/kstHTTP_JWT_RSA.h"

namespace kst {

bool TkstHTTP_JWT_RSA::Verify(TkstHTTP_JWT_Algorithm Algorithm, std::string_view Input,
                              std::string_view Signature, std::string_view Pem) const {
  if (Algorithm != jwtRS256 && Algorithm != jwtRS384 && Algorithm != jwtRS512)
    throw TkstException(kJWTRSAUnsupportedAlgorithm);
  const bool pkcs1 = Pem.substr(0, sizeof kJWTRSAPublicKeyHeader - 1) == kJWTRSAPublicKeyHeader;
  const TkstEVPPKey key = JWTReadPublicKey(Pem, pkcs1);
  // An EC key here would let an ECDSA signature pass as an RS one.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw TkstException(kJWTCannotLoadPublicKey);
  return JWTVerifyDigest(key.get(), Algorithm, Input, Signature);
}

}  // namespace kst
