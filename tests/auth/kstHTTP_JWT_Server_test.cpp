// The JWT validator against tokens made by an independent tool at test time
// (support/jwt_tokens.py: the openssl command line and Python's standard
// library): every algorithm and key form, the error texts and their order,
// the events, and many threads checking at once.

#include "auth/kstHTTP_JWT_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/kstTestJWT.h"

namespace kst::test {
namespace {

enum TSetup {
  kDefaults,    // as constructed: HS on with an empty secret, no keys
  kConfigured,  // secret, RSA key (SubjectPublicKeyInfo), P-256 key
  kPKCS1,       // as kConfigured, the RSA key in PKCS#1 form
  kEC384,       // as kConfigured, the P-384 key
  kEC521,       // as kConfigured, the P-521 key
  kHSOff,
  kRSOff,
  kESOff,
  kNoExpiration,
  kECKeyAsRS,   // the EC key where the RSA key belongs
  kRSAKeyAsES,  // the RSA key where the EC key belongs
};

// kDefaults returns before anything is set, so the validator stays as constructed. Every other
// setup first loads the secret, an RSA key (PKCS#1 only for kPKCS1) and an EC key (P-384 for
// kEC384, P-521 for kEC521, else P-256). The switch then applies its one change: kECKeyAsRS, for
// example, overwrites the RSA key just loaded with the P-256 key. Calling it again on a configured
// validator sets all the keys again.
void Configure(TkstHTTPComponentServer_JWT& V, TSetup Setup) {
  const TkstTestJWT& jwt = TkstTestJWT::Get();
  auto& a = V.JWTOptions.Algorithms;
  if (Setup == kDefaults) return;
  a.HS.Secret = jwt.Secret();
  a.RS.PublicKey = jwt.KeyLines(Setup == kPKCS1 ? "rsa_pkcs1" : "rsa_spki");
  a.ES.PublicKey = jwt.KeyLines(Setup == kEC384 ? "ec384" : Setup == kEC521 ? "ec521" : "ec256");
  switch (Setup) {
    case kHSOff:
      a.HS.Enabled = false;
      break;
    case kRSOff:
      a.RS.Enabled = false;
      break;
    case kESOff:
      a.ES.Enabled = false;
      break;
    case kNoExpiration:
      V.JWTOptions.Validations.Expiration = false;
      break;
    case kECKeyAsRS:
      a.RS.PublicKey = jwt.KeyLines("ec256");
      break;
    case kRSAKeyAsES:
      a.ES.PublicKey = jwt.KeyLines("rsa_spki");
      break;
    default:
      break;
  }
}

// What one check reported.
struct TOutcome {
  // The value IsJWTTokenValid returned.
  bool Valid = false;
  // Set only when OnJWTAfterValidateToken ran. A plain refusal reaches that event, while a raised
  // error goes to OnJWTException instead, so this tells the two apart.
  bool AfterRaised = false;
  std::string Error;                    // as OnJWTAfterValidateToken saw it
  std::vector<std::string> Exceptions;  // OnJWTException, in order
};

// Both handlers capture Out by reference, so Out must outlive every check made with V. Check keeps
// them in the same scope for this reason.
void Record(TkstHTTPComponentServer_JWT& V, TOutcome& Out) {
  V.OnJWTAfterValidateToken = [&Out](TkstHTTPComponentServer_JWT*, TkstTCPConnection_Base*,
                                     const std::string&, const std::string&, const std::string&,
                                     const std::string& Error, bool&) {
    Out.AfterRaised = true;
    Out.Error = Error;
  };
  V.OnJWTException = [&Out](TkstHTTPComponentServer_JWT*, TkstTCPConnection_Base*,
                            const std::exception& E) { Out.Exceptions.push_back(E.what()); };
}

// A new validator for each call, so no keys, options or handlers carry over from one case to the
// next. No connection is passed.
TOutcome Check(TSetup Setup, const std::string& Token) {
  TkstHTTPComponentServer_JWT v;
  Configure(v, Setup);
  TOutcome out;
  Record(v, out);
  out.Valid = v.IsJWTTokenValid(nullptr, Token);
  return out;
}

class JWTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the token tool there is nothing to check against, so each test in this fixture is
    // skipped with the tool's error rather than failed.
    if (!TkstTestJWT::Get().Available()) GTEST_SKIP() << TkstTestJWT::Get().Error();
  }
  // Returns a reference held by the shared TkstTestJWT instance, looked up by the token's name.
  static const std::string& Token(const std::string& Name) {
    return TkstTestJWT::Get().Token(Name);
  }
};

TEST_F(JWTTest, EveryAlgorithmAndKeyFormAcceptsItsTokenAndRefusesATamperedSignature) {
  const struct {
    const char* Token;
    TSetup Setup;
  } cases[] = {
      {"HS256", kConfigured}, {"HS384", kConfigured}, {"HS512", kConfigured},
      {"RS256", kConfigured}, {"RS384", kConfigured}, {"RS512", kConfigured},
      {"RS256", kPKCS1},      {"RS384", kPKCS1},      {"RS512", kPKCS1},
      {"ES256", kConfigured}, {"ES384", kEC384},      {"ES512", kEC521},
  };
  for (const auto& c : cases) {
    // The setup prints as its enum number, so "RS256 setup 2" is the PKCS#1 case.
    SCOPED_TRACE(std::string(c.Token) + " setup " + std::to_string(c.Setup));
    const TOutcome good = Check(c.Setup, Token(c.Token));
    EXPECT_TRUE(good.Valid);
    EXPECT_EQ(good.Error, "");
    EXPECT_TRUE(good.Exceptions.empty());
    // A tampered signature is an ordinary refusal: it reaches the after-event with "Invalid
    // signature" and raises nothing.
    const TOutcome bad = Check(c.Setup, TamperSignature(Token(c.Token)));
    EXPECT_FALSE(bad.Valid);
    EXPECT_TRUE(bad.AfterRaised);
    EXPECT_EQ(bad.Error, "Invalid signature");
    EXPECT_TRUE(bad.Exceptions.empty());
  }
}

TEST_F(JWTTest, FailuresCarryTheirTextsAndRaisedErrorsReachOnJWTException) {
  const std::string hs = Token("HS256");
  // Error is the text the after-event saw. Several claim failures are joined in a fixed order, nbf
  // before exp, each ending in ". ".
  const struct {
    const char* Name;
    std::string Token;
    TSetup Setup;
    bool Valid;
    const char* Error;      // error text after the check; empty: none
    const char* Exception;  // raised error; empty: none
  } cases[] = {
      {"two parts", hs.substr(0, hs.rfind('.')), kConfigured, false, "",
       "JWT is invalid, cannot be splitted."},
      {"four parts", hs + ".x", kConfigured, false, "", "JWT is invalid, cannot be splitted."},
      {"a blank splits too", "a.b c.d", kConfigured, false, "",
       "JWT is invalid, cannot be splitted."},
      {"alg in lower case", Token("HS256_LOWER_ALG"), kConfigured, false, "",
       "JWT cannot be validated"},
      {"alg none", Token("ALG_NONE"), kConfigured, false, "", "JWT cannot be validated"},
      {"no alg", Token("NO_ALG"), kConfigured, false, "", "JWT cannot be validated"},
      {"HS disabled", hs, kHSOff, false, "HS Algorithm not supported", ""},
      {"RS disabled", Token("RS256"), kRSOff, false, "RS Algorithm not supported", ""},
      {"ES disabled", Token("ES256"), kESOff, false, "ES Algorithm not supported", ""},
      {"exp in the past", Token("HS256_EXP_PAST"), kConfigured, false, "Invalid exp value. ", ""},
      {"exp in the past, RS", Token("RS256_EXP_PAST"), kConfigured, false, "Invalid exp value. ",
       ""},
      {"exp in the past, not checked", Token("HS256_EXP_PAST"), kNoExpiration, true, "", ""},
      {"iat ahead", Token("HS256_IAT_FUTURE"), kConfigured, false, "Invalid iat value. ", ""},
      {"nbf ahead and exp past", Token("HS256_NBF_AND_EXP"), kConfigured, false,
       "Invalid nbf value. Invalid exp value. ", ""},
      {"claims in range", Token("HS256_CLAIMS_OK"), kConfigured, true, "", ""},
      // Anyone can sign with an empty key: the defaults must not accept it.
      {"empty key, default options", Token("HS256_EMPTY_KEY"), kDefaults, false,
       "Invalid signature", ""},
      {"empty key, secret set", Token("HS256_EMPTY_KEY"), kConfigured, false, "Invalid signature",
       ""},
      {"good token, default options", hs, kDefaults, false, "Invalid signature", ""},
      {"RS without a key", Token("RS256"), kDefaults, false, "", "Cannot Load Public Key."},
      {"ES without a key", Token("ES256"), kDefaults, false, "", "Cannot Load Public Key."},
      {"EC key given for RS", Token("RS256"), kECKeyAsRS, false, "", "Cannot Load Public Key."},
      {"RSA key given for ES", Token("ES256"), kRSAKeyAsES, false, "", "Cannot get EC_KEY."},
      {"ES signature in DER form", Token("ES256_DER"), kConfigured, false, "Invalid signature", ""},
      {"ES256 token on a P-384 key", Token("ES256"), kEC384, false, "Invalid signature", ""},
      {"signature not base64url", hs.substr(0, hs.rfind('.') + 1) + "!!!!", kConfigured, false,
       "Invalid signature", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome out = Check(c.Setup, c.Token);
    EXPECT_EQ(out.Valid, c.Valid);
    EXPECT_EQ(out.Error, c.Error);
    // A case naming an exception expects exactly that one raised error and no after-event. Every
    // other case expects the after-event to run, even when its error text is empty, as in "exp in
    // the past, not checked".
    if (*c.Exception) {
      EXPECT_EQ(out.Exceptions, std::vector<std::string>{c.Exception});
      EXPECT_FALSE(out.AfterRaised);
    } else {
      EXPECT_TRUE(out.Exceptions.empty());
      EXPECT_TRUE(out.AfterRaised);
    }
  }
}

TEST_F(JWTTest, HeaderFormTakesTheBearerTokenOfTheHeaderBlock) {
  const std::string hs = Token("HS256");
  const struct {
    const char* Name;
    std::vector<std::string> Headers;
    bool Valid;
  } cases[] = {
      {"bearer", {"GET / HTTP/1.1", "Host: x", "Authorization: Bearer " + hs}, true},
      {"any letter case", {"GET / HTTP/1.1", "authorization: bearer " + hs}, true},
      {"trailing blanks", {"GET / HTTP/1.1", "Authorization: Bearer " + hs + "  "}, true},
      {"tampered", {"GET / HTTP/1.1", "Authorization: Bearer " + TamperSignature(hs)}, false},
      {"Basic scheme", {"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwdw=="}, false},
      {"no Authorization", {"GET / HTTP/1.1", "Host: x"}, false},
      {"empty token", {"GET / HTTP/1.1", "Authorization: Bearer "}, false},
      {"scheme glued to the token", {"GET / HTTP/1.1", "Authorization: Bearer" + hs}, false},
      {"after the header block", {"GET / HTTP/1.1", "", "Authorization: Bearer " + hs}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkstHTTPComponentServer_JWT v;
    Configure(v, kConfigured);
    // This overload takes the request's header lines and finds the bearer token among them; the
    // key setup is the same for every case.
    EXPECT_EQ(v.IsJWTTokenValid(nullptr, c.Headers), c.Valid);
  }
}

TEST_F(JWTTest, EventsCanDecideChangeAndSupplyTheKey) {
  const std::string hs = Token("HS256");
  {
    // A cancelled request counts as valid without any token.
    TkstHTTPComponentServer_JWT v;
    v.OnJWTBeforeRequest = [](TkstHTTPComponentServer_JWT*, TkstTCPConnection_Base*,
                              const std::vector<std::string>&, bool& Cancel) { Cancel = true; };
    // No Configure and only a request line: the cancel alone makes the result true.
    EXPECT_TRUE(v.IsJWTTokenValid(nullptr, std::vector<std::string>{"GET / HTTP/1.1"}));
  }
  {
    // A cancelled token is refused before anything else.
    TkstHTTPComponentServer_JWT v;
    Configure(v, kConfigured);
    TOutcome out;
    Record(v, out);
    v.OnJWTBeforeValidateToken = [](TkstHTTPComponentServer_JWT*, TkstTCPConnection_Base*,
                                    const std::string&, bool& Cancel) { Cancel = true; };
    // Cancelling here ends the check early, so the after-event never runs (AfterRaised stays
    // false).
    EXPECT_FALSE(v.IsJWTTokenValid(nullptr, hs));
    EXPECT_FALSE(out.AfterRaised);
  }
  {
    // The key comes from the handler, which sees the decoded parts.
    TkstHTTPComponentServer_JWT v;
    // No Configure: the secret comes only from this handler. The handler also receives the decoded
    // header and payload as JSON text.
    std::string seenHeader;
    v.OnJWTBeforeValidateSignature = [&](TkstHTTPComponentServer_JWT*, TkstTCPConnection_Base*,
                                         const std::string& Header, const std::string& Payload,
                                         std::string& Secret) {
      seenHeader = Header;
      EXPECT_EQ(Payload, R"({"sub":"user","name":"Test"})");
      Secret = TkstTestJWT::Get().Secret();
    };
    EXPECT_TRUE(v.IsJWTTokenValid(nullptr, hs));
    EXPECT_EQ(seenHeader, R"({"alg":"HS256","typ":"JWT"})");
  }
  {
    // The last word is the after-event's.
    TkstHTTPComponentServer_JWT v;
    Configure(v, kConfigured);
    v.OnJWTAfterValidateToken = [](TkstHTTPComponentServer_JWT*, TkstTCPConnection_Base*,
                                   const std::string&, const std::string&, const std::string&,
                                   const std::string&, bool& Valid) { Valid = !Valid; };
    EXPECT_FALSE(v.IsJWTTokenValid(nullptr, hs));
    EXPECT_TRUE(v.IsJWTTokenValid(nullptr, TamperSignature(hs)));
  }
  {
    // A handler that raises is an error like any other: false, no escape.
    TkstHTTPComponentServer_JWT v;
    Configure(v, kConfigured);
    std::vector<std::string> raised;
    // The after-event throws "boom", and OnJWTException throws again. Only "boom" is recorded, the
    // second error does not escape, and the result is false.
    v.OnJWTAfterValidateToken = [](TkstHTTPComponentServer_JWT*, TkstTCPConnection_Base*,
                                   const std::string&, const std::string&, const std::string&,
                                   const std::string&, bool&) { throw TkstException("boom"); };
    v.OnJWTException = [&](TkstHTTPComponentServer_JWT*, TkstTCPConnection_Base*,
                           const std::exception& E) {
      raised.push_back(E.what());
      throw TkstException("again");
    };
    EXPECT_FALSE(v.IsJWTTokenValid(nullptr, hs));
    EXPECT_EQ(raised, std::vector<std::string>{"boom"});
  }
}

// Validate returns the signature verdict and the decoded parts without examining claims. Error is
// cleared on success and on a bad signature; it is set only when the algorithm family is disabled.
// Split and algorithm errors are thrown instead.
TEST_F(JWTTest, ValidateChecksTheSignatureOnlyAndLetsErrorsThrough) {
  TkstHTTPComponentServer_JWT v;
  Configure(v, kConfigured);
  std::string header, payload, error = "old";
  // Claims are not examined.
  EXPECT_TRUE(v.Validate(Token("HS256_EXP_PAST"), header, payload, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_NE(payload.find("\"exp\""), std::string::npos);
  EXPECT_FALSE(v.Validate(TamperSignature(Token("HS256")), header, payload, error));
  EXPECT_EQ(error, "");
  // Reconfiguring the same validator reloads its keys and then turns HS off.
  Configure(v, kHSOff);
  EXPECT_FALSE(v.Validate(Token("HS256"), header, payload, error));
  EXPECT_EQ(error, "HS Algorithm not supported");
  const struct {
    std::string Token;
    const char* Error;
  } raising[] = {{"a.b", "JWT is invalid, cannot be splitted."},
                 {Token("ALG_NONE"), "JWT cannot be validated"}};
  for (const auto& r : raising) {
    try {
      v.Validate(r.Token, header, payload, error);
      ADD_FAILURE() << "no error for " << r.Token;
    } catch (const TkstException& E) {
      EXPECT_STREQ(E.what(), r.Error);
    }
  }
}

// 4 threads with 40 checks each give 160 checks. The token index is k = (t + i) % 4. Only index 3,
// the tampered ES256, must fail. For example, t = 1 and i = 2 give k = 3, which expects false.
TEST_F(JWTTest, ManyThreadsCheckTokensOfEveryFamilyAtOnce) {
  // A fresh validator: the checkers are made by whichever thread comes first.
  auto v = std::make_shared<TkstHTTPComponentServer_JWT>();
  Configure(*v, kConfigured);
  const std::vector<std::string> tokens = {Token("HS256"), Token("RS256"), Token("ES256"),
                                           TamperSignature(Token("ES256"))};
  // Incremented from several threads at once, hence atomic.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const size_t k = static_cast<size_t>(t + i) % tokens.size();
        if (v->IsJWTTokenValid(nullptr, tokens[k]) != (k != 3)) ++wrong;
      }
    });
  }
  // The count is read only after every thread has joined.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Padding is optional: "YQ" and "YQ==" both decode. A lone character, a blank, or data after '='
// is refused. "-" and "_" stand for the URL alphabet's last two values.
TEST(JWTBase64URLTest, DecodingIsStrict) {
  const struct {
    const char* In;
    bool Ok;
    const char* Out;
  } cases[] = {
      {"", true, ""},      {"YQ", true, "a"},         {"YQ==", true, "a"},
      {"YWI", true, "ab"}, {"-_8", true, "\xfb\xff"}, {"Y", false, ""},
      {"YR", false, ""},  // leftover bits set: another text would decode alike
      {"Y Q", false, ""},  {"YQ=a", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    std::string out;
    EXPECT_EQ(Base64URLDecode(c.In, out), c.Ok);
    // Output is compared only on success; its content after a refused input is left unchecked.
    if (c.Ok) {
      EXPECT_EQ(out, c.Out);
    }
  }
  // Encoding writes no padding: two bytes become three characters with no "=".
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace kst::test
