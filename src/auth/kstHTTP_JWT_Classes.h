#pragma once
// What the JWT signature checkers share: the algorithm a token names, its
// digest, base64url, and comparison that takes the same time wherever two
// texts differ. Pure functions; callable from any thread.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/kstBase_Exceptions.h"

namespace kst {

inline constexpr char kJWTCannotLoadPublicKey[] = "Cannot Load Public Key.";

struct TkstEVPPKeyFree {
  void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
using TkstEVPPKey = std::unique_ptr<EVP_PKEY, TkstEVPPKeyFree>;

// The algorithm named by a token's "alg", in this order.
enum TkstHTTP_JWT_Algorithm : uint8_t {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

// Exact, case-sensitive: "HS256" ... "ES512"; anything else is jwtNone.
TkstHTTP_JWT_Algorithm JWTAlgorithmFromText(std::string_view Text);

// SHA-2 size of the algorithm in bits (256, 384, 512); 0 for jwtNone.
int JWTDigestBits(TkstHTTP_JWT_Algorithm Algorithm);

// The standard alphabet with "-" and "_" for "+" and "/", no "=" padding.
std::string Base64URLEncode(std::string_view In);
// Restores the padding, maps "-" and "_" back, then decodes strictly. False
// on anything that is not base64 (a part of one character mod 4 included).
bool Base64URLDecode(std::string_view In, std::string& Out);

// A public key from PEM text: a PKCS#1 RSA key when PKCS1RSA, else a
// SubjectPublicKeyInfo key. Raises "Cannot Load Public Key." when the text
// holds no such key.
TkstEVPPKey JWTReadPublicKey(std::string_view Pem, bool PKCS1RSA);
// Whether Signature (DER for ECDSA, raw for RSA PKCS#1 v1.5) is Key's
// signature of the SHA-2 digest of Input of the algorithm's size.
bool JWTVerifyDigest(EVP_PKEY* Key, TkstHTTP_JWT_Algorithm Algorithm, std::string_view Input,
                     std::string_view Signature);

// Equal texts; the time taken depends on the lengths only, never on where
// the texts differ, so a signature or password cannot be guessed byte by
// byte from answer times.
bool ConstantTimeEquals(std::string_view A, std::string_view B);

}  // namespace kst
