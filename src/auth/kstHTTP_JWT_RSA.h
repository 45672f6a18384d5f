#pragma once
// RS256/384/512 signature check of a JWT (RSA PKCS#1 v1.5). Holds nothing:
// one object may check tokens on any number of threads at once.

#include <string_view>

#include "auth/kstHTTP_JWT_Classes.h"

namespace kst {

inline constexpr char kJWTRSAUnsupportedAlgorithm[] = "[RSA] Unsupported signing algorithm!";
inline constexpr char kJWTRSAPublicKeyHeader[] = "-----BEGIN RSA PUBLIC KEY-----";

class TkstHTTP_JWT_RSA {
 public:
  // Whether Signature (decoded bytes) signs Input under the RSA key in Pem:
  // a PKCS#1 key when the text begins with "-----BEGIN RSA PUBLIC KEY-----",
  // else a SubjectPublicKeyInfo key. Raises "Cannot Load Public Key." when
  // there is no RSA key, "[RSA] Unsupported signing algorithm!" for another
  // family.
  bool Verify(TkstHTTP_JWT_Algorithm Algorithm, std::string_view Input, std::string_view Signature,
              std::string_view Pem) const;
};

}  // namespace kst
