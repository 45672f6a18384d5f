#pragma once
// ES256/384/512 signature check of a JWT (ECDSA). Holds nothing: one object
// may check tokens on any number of threads at once.

#include <string_view>

#include "auth/kstHTTP_JWT_Classes.h"

namespace kst {

inline constexpr char kJWTInvalidESAlgorithm[] = "Invalid JWT [ES] Algorithm";
inline constexpr char kJWTCannotGetECKey[] = "Cannot get EC_KEY.";

class TkstHTTP_JWT_ES {
 public:
  // Whether Signature (decoded bytes: R then S, each a big-endian unsigned
  // integer of the curve's size) signs Input under the EC key in Pem (a
  // SubjectPublicKeyInfo key). A signature of any other length fails: ES256
  // is 64 bytes, ES384 96, ES512 132, on the curve of that size. Raises
  // "Cannot Load Public Key." without a key, "Cannot get EC_KEY." when the
  // key is not an EC key, "Invalid JWT [ES] Algorithm" for another family.
  bool Verify(TkstHTTP_JWT_Algorithm Algorithm, std::string_view Input, std::string_view Signature,
              std::string_view Pem) const;
};

}  // namespace kst
