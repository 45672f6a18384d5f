/*
 * Checks an HS256, HS384 or HS512 JWT signature. It recomputes the HMAC of the signed input with
 * the secret, encodes the result as base64url and compares that text with the token's signature
 * part in constant time.
 */
#include "auth/kstHTTP_JWT_HMAC.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace kst {

bool TkstHTTP_JWT_HMAC::Verify(TkstHTTP_JWT_Algorithm Algorithm, std::string_view Input,
                               std::string_view SignaturePart, std::string_view Secret) const {
  const EVP_MD* md = nullptr;
  switch (Algorithm) {
    case jwtHS256:
      md = EVP_sha256();
      break;
    case jwtHS384:
      md = EVP_sha384();
      break;
    case jwtHS512:
      md = EVP_sha512();
      break;
    default:
      throw TkstException(kJWTInvalidHMACAlgorithm);
  }
  // An empty secret rejects every token instead of keying the HMAC with nothing.
  if (Secret.empty()) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(md, Secret.data(), static_cast<int>(Secret.size()),
            reinterpret_cast<const unsigned char*>(Input.data()), Input.size(), digest, &size))
    return false;
  // The comparison is on encoded text, so a signature part that is padded or uses "+" or "/" fails
  // even when it decodes to the right bytes.
  const std::string expected =
      Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
  return ConstantTimeEquals(expected, SignaturePart);
}

}  // namespace kst
