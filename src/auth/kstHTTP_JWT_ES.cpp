#include "auth/kstHTTP_JWT_ES.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <string>

namespace kst {

namespace {

// Half of a JOSE signature: the size of the curve's order in bytes.
size_t HalfSize(TkstHTTP_JWT_Algorithm Algorithm) {
  switch (Algorithm) {
    case jwtES256:
      return 32;
    case jwtES384:
      return 48;
    case jwtES512:
      return 66;  // P-521
    default:
      return 0;
  }
}

// R || S as the DER ECDSA-Sig-Value the EVP interface verifies; empty when
// the halves cannot be turned into numbers.
std::string JoseToDER(std::string_view Signature, size_t Half) {
  const auto* p = reinterpret_cast<const unsigned char*>(Signature.data());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(Half), nullptr);
  BIGNUM* s = BN_bin2bn(p + Half, static_cast<int>(Half), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!r || !s || !sig || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return {};
  }
  std::string der;
  const int size = i2d_ECDSA_SIG(sig, nullptr);
  if (size > 0) {
    der.resize(static_cast<size_t>(size));
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_ECDSA_SIG(sig, &out) != size) der.clear();
  }
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

bool TkstHTTP_JWT_ES::Verify(TkstHTTP_JWT_Algorithm Algorithm, std::string_view Input,
                             std::string_view Signature, std::string_view Pem) const {
  const size_t half = HalfSize(Algorithm);
  if (half == 0) throw TkstException(kJWTInvalidESAlgorithm);
  const TkstEVPPKey key = JWTReadPublicKey(Pem, false);
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) throw TkstException(kJWTCannotGetECKey);
  // The key's curve must be the one the algorithm names.
  if (static_cast<size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8) != half) return false;
  if (Signature.size() != 2 * half) return false;
  const std::string der = JoseToDER(Signature, half);
  if (der.empty()) return false;
  return JWTVerifyDigest(key.get(), Algorithm, Input, der);
}

}  // namespace kst
