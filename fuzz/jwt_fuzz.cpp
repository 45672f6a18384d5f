// Fuzzes JWT parsing and validation: the token form, the header form, the
// signature checks of every family and the claims check. The first byte
// switches options (families, claim checks); the rest is the token. The keys
// are fixed public keys and a fixed HMAC key, so the seeds (tokens made by
// tests/support/jwt_tokens.py for them) reach the accepting paths too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/kstHTTP_JWT_Classes.h"
#include "auth/kstHTTP_JWT_Server.h"

namespace {

using namespace kst;

constexpr char kSecret[] = "fuzz-seed-secret";

const std::vector<std::string> kRSAKey = {
    "-----BEGIN PUBLIC KEY-----",
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEArDK0exMZSBewWlJnl/Zo",
    "zMbfyi0VadM51rwbX9GvEhUO5OOsPwF9JR2gMwqn+EN5xo7o3ZR08z+Q7RgPydga",
    "eZcGmZrKBdzcPmU5Y6rv723STab3JuzlhMo1izaIVdaoDS1QZu4cmOa60mo7mqON",
    "PwwOtShMdPs0DSSMngxyb8KwbdKBZCg5alk0kK3Ais+rJZj4pYHf+LvkDNELgGBx",
    "rMYwfUhXUAh+IFqI3feKSkggVGamCWrD1G3T0sB9tM7jIXMxKeR5C1lhGO7OHeCy",
    "s/loLwV7fZevB6yQ4Y186U4S9VHX7KNX261FzYwTk4x6clRAnjk6wUqtuNXXk+sa",
    "LwIDAQAB",
    "-----END PUBLIC KEY-----",
};

const std::vector<std::string> kECKey = {
    "-----BEGIN PUBLIC KEY-----",
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAENqCYo2sTv4wG3pBpH03oyQPo6cQn",
    "PBIBQnwWgMRZONh+JWDT4NVJMaJyKLCz0xmmjpg/Zt9OX2efTQXUiPl7uw==",
    "-----END PUBLIC KEY-----",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t flags = Data[0];
  const std::string token(reinterpret_cast<const char*>(Data + 1), Size - 1);

  TkstHTTPComponentServer_JWT validator;
  auto& a = validator.JWTOptions.Algorithms;
  a.HS.Enabled = (flags & 1) == 0;
  a.RS.Enabled = (flags & 2) == 0;
  a.ES.Enabled = (flags & 4) == 0;
  a.HS.Secret = (flags & 8) ? std::string() : kSecret;
  // Keys swapped between the families now and then: the wrong kind of key
  // must be refused, never used.
  a.RS.PublicKey = (flags & 16) ? kECKey : kRSAKey;
  a.ES.PublicKey = (flags & 16) ? kRSAKey : kECKey;
  validator.JWTOptions.Validations.Expiration = (flags & 32) == 0;
  validator.JWTOptions.Validations.NotBefore = (flags & 64) == 0;
  validator.JWTOptions.Validations.Issued = (flags & 128) == 0;

  const bool valid = validator.IsJWTTokenValid(nullptr, token);
  validator.IsJWTTokenValid(
      nullptr, std::vector<std::string>{"GET / HTTP/1.1", "Authorization: Bearer " + token});
  std::string header, payload, error;
  try {
    const bool signed_ = validator.Validate(token, header, payload, error);
    // Claims only ever take a token away.
    if (valid && !signed_) abort();
  } catch (const std::exception&) {
    if (valid) abort();
  }

  // base64url round trip.
  std::string decoded;
  if (!Base64URLDecode(Base64URLEncode(token), decoded) || decoded != token) abort();
  if (Base64URLDecode(token, decoded) && Base64URLEncode(decoded) != token) {
    // Only padding may differ.
    std::string trimmed = token;
    while (!trimmed.empty() && trimmed.back() == '=') trimmed.pop_back();
    if (Base64URLEncode(decoded) != trimmed) {
      // The standard alphabet decodes too; compare in the URL alphabet.
      for (char& c : trimmed) c = c == '+' ? '-' : c == '/' ? '_' : c;
      if (Base64URLEncode(decoded) != trimmed) abort();
    }
  }
  return 0;
}
