#pragma once
// HS256/384/512 signature check of a JWT. Holds nothing: one object may
// check tokens on any number of threads at once.

#include <string_view>

#include "auth/kstHTTP_JWT_Classes.h"

namespace kst {

inline constexpr char kJWTInvalidHMACAlgorithm[] = "Invalid JWT [HMAC] Algorithm";

class TkstHTTP_JWT_HMAC {
 public:
  // Whether SignaturePart (base64url, as in the token) is the HMAC of Input
  // keyed with Secret. An empty secret accepts nothing: anyone can make a
  // token with an empty key. Another family raises
  // "Invalid JWT [HMAC] Algorithm".
  bool Verify(TkstHTTP_JWT_Algorithm Algorithm, std::string_view Input,
              std::string_view SignaturePart, std::string_view Secret) const;
};

}  // namespace kst
