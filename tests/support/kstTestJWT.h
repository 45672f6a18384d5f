#pragma once
// Keys and JSON Web Tokens made at run time by an independent tool
// (jwt_tokens.py: the openssl command line and Python's standard library),
// in a temporary directory that is removed again. Nothing secret is kept in
// the tree and no token comes from the code under test.
//
// Tokens by name: "HS256" ... "ES512" (no claims, signed with Secret() or the
// generated keys), "ES256_DER" (ECDSA signature left in DER), "HS256_EMPTY_KEY",
// "HS256_LOWER_ALG" ("alg": "hs256"), "HS256_CLAIMS_OK", "HS256_EXP_PAST",
// "HS256_IAT_FUTURE", "HS256_NBF_AND_EXP" (nbf ahead, exp past),
// "RS256_EXP_PAST", "ALG_NONE", "NO_ALG".

#include <map>
#include <string>
#include <vector>

namespace kst::test {

class TkstTestJWT {
 public:
  // Made once per process; Available() is false when python3 or openssl is
  // missing (Error() says why).
  static const TkstTestJWT& Get();

  bool Available() const { return FAvailable; }
  const std::string& Error() const { return FError; }
  const std::string& Secret() const { return FSecret; }
  // The token of that name; raises std::out_of_range for an unknown name.
  const std::string& Token(const std::string& Name) const { return FTokens.at(Name); }
  // PEM lines of the public keys: "rsa_pkcs1", "rsa_spki", "ec256", "ec384", "ec521".
  std::vector<std::string> KeyLines(const std::string& Name) const;
  std::string KeyFile(const std::string& Name) const { return FDir + "/" + Name + ".pem"; }

  ~TkstTestJWT();
  TkstTestJWT(const TkstTestJWT&) = delete;
  TkstTestJWT& operator=(const TkstTestJWT&) = delete;

 private:
  TkstTestJWT();

  bool FAvailable = false;
  std::string FError;
  std::string FDir;
  std::string FSecret;
  std::map<std::string, std::string> FTokens;
};

// The token with one character of its signature part changed, so only the
// signature is wrong.
std::string TamperSignature(const std::string& Token);

}  // namespace kst::test
