/*
 * Implements the helpers the JWT signature checkers share. JWTAlgorithmFromText turns a token's
 * "alg" text into an enum value, and JWTDigestBits maps that value to a SHA-2 size, which
 * JWTVerifyDigest uses to pick its hash. Base64URLEncode and Base64URLDecode convert token parts
 * to and from bytes. JWTReadPublicKey loads a PEM public key through the OpenSSL decoder and
 * returns an owning pointer, which JWTVerifyDigest checks signatures against. ConstantTimeEquals
 * compares expected and given signatures.
 */
#include "auth/kstHTTP_JWT_Classes.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

namespace kst {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both the URL alphabet and the standard "+" and "/", so either form of a part decodes to
// the same bytes.
int DecodeChar(char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '-' || C == '+') return 62;
  if (C == '_' || C == '/') return 63;
  return -1;
}

}  // namespace

TkstHTTP_JWT_Algorithm JWTAlgorithmFromText(std::string_view Text) {
  static constexpr struct {
    const char* Name;
    TkstHTTP_JWT_Algorithm Value;
  } kNames[] = {{"HS256", jwtHS256}, {"HS384", jwtHS384}, {"HS512", jwtHS512},
                {"RS256", jwtRS256}, {"RS384", jwtRS384}, {"RS512", jwtRS512},
                {"ES256", jwtES256}, {"ES384", jwtES384}, {"ES512", jwtES512}};
  for (const auto& n : kNames)
    if (Text == n.Name) return n.Value;
  return jwtNone;
}

// HS, RS and ES names of one size share one digest size, and JWTVerifyDigest relies on this when
// it picks its hash.
int JWTDigestBits(TkstHTTP_JWT_Algorithm Algorithm) {
  switch (Algorithm) {
    case jwtHS256:
    case jwtRS256:
    case jwtES256:
      return 256;
    case jwtHS384:
    case jwtRS384:
    case jwtES384:
      return 384;
    case jwtHS512:
    case jwtRS512:
    case jwtES512:
      return 512;
    case jwtNone:
      break;
  }
  return 0;
}

std::string Base64URLEncode(std::string_view In) {
  std::string out;
  out.reserve((In.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= In.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(In[i]) << 16) |
                       (static_cast<uint8_t>(In[i + 1]) << 8) | static_cast<uint8_t>(In[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one or two bytes gives two or three characters and no "=" padding. For example, "ab"
  // gives v = 0x616200 and the characters at 24, 22 and 8, which is "YWI".
  const size_t rest = In.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(In[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(In[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool Base64URLDecode(std::string_view In, std::string& Out) {
  Out.clear();
  // Trailing padding is allowed but not required.
  while (!In.empty() && In.back() == '=') In.remove_suffix(1);
  // Four characters carry three bytes. A remainder of one character holds only 6 bits, which is
  // too few for a byte, while remainders of two and three give one and two bytes.
  if (In.size() % 4 == 1) return false;
  Out.reserve(In.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : In) {
    const int v = DecodeChar(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each byte is taken from the top 8 unread bits of acc. Only the low bits matter, so any bits
    // shifted out of the 32-bit word are never needed.
    if (bits >= 8) {
      bits -= 8;
      Out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, or two texts would decode alike.
  return (acc & ((1u << bits) - 1)) == 0;
}

TkstEVPPKey JWTReadPublicKey(std::string_view Pem, bool PKCS1RSA) {
  EVP_PKEY* key = nullptr;
  // PKCS1RSA asks for a bare RSA key structure; otherwise a SubjectPublicKeyInfo of any key type
  // is accepted.
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
      &key, "PEM", PKCS1RSA ? "type-specific" : "SubjectPublicKeyInfo", PKCS1RSA ? "RSA" : nullptr,
      EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (decoder) {
    const auto* data = reinterpret_cast<const unsigned char*>(Pem.data());
    size_t left = Pem.size();
    if (!OSSL_DECODER_from_data(decoder, &data, &left)) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
    OSSL_DECODER_CTX_free(decoder);
  }
  if (!key) {
    // This clears the decoder's queued errors so they do not linger on this thread after the
    // exception.
    ERR_clear_error();
    throw TkstException(kJWTCannotLoadPublicKey);
  }
  return TkstEVPPKey(key);
}

bool JWTVerifyDigest(EVP_PKEY* Key, TkstHTTP_JWT_Algorithm Algorithm, std::string_view Input,
                     std::string_view Signature) {
  const EVP_MD* md = nullptr;
  // jwtNone and unknown values have no digest, so they verify as false instead of raising.
  switch (JWTDigestBits(Algorithm)) {
    case 256:
      md = EVP_sha256();
      break;
    case 384:
      md = EVP_sha384();
      break;
    case 512:
      md = EVP_sha512();
      break;
    default:
      return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, Key) == 1;
  // RSA keys verify PKCS#1 v1.5 only: a PSS signature is another algorithm.
  if (ok && EVP_PKEY_get_base_id(Key) == EVP_PKEY_RSA)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // A failed init or padding setting leaves ok false, so the verify step is skipped and ctx is
  // still freed.
  ok = ok && EVP_DigestVerify(
                 ctx, reinterpret_cast<const unsigned char*>(Signature.data()), Signature.size(),
                 reinterpret_cast<const unsigned char*>(Input.data()), Input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A failed check leaves its reasons on this thread's error queue.
  ERR_clear_error();
  return ok;
}

bool ConstantTimeEquals(std::string_view A, std::string_view B) {
  // The early size check reveals only the lengths. The empty case returns before CRYPTO_memcmp, so
  // it never reads from an empty view's data.
  if (A.size() != B.size()) return false;
  if (A.empty()) return true;
  return CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

}  // namespace kst
