/*
 * Checks JWT bearer tokens for the server. The header-list entry point pulls the token out of the
 * "Authorization: Bearer" line. The token entry point runs CheckSignature and then, only if that
 * passes, CheckClaims, and the user events may short-circuit, replace the key or overturn the
 * result along the way. CheckSignature picks the HS, RS or ES family from the header's "alg"
 * member and hands the signing input to a checker object made on first use and shared by all
 * threads. The two IsJWTTokenValid overloads turn every raised error into a false answer plus an
 * OnJWTException call, while Validate lets errors reach its caller.
 */
#include "auth/kstHTTP_JWT_Server.h"

#include <chrono>

#include "base/kstWebSocket_Helpers.h"
#include "json/kstJSON.h"

namespace kst {

namespace {

constexpr char kBearerHeader[] = "Authorization: Bearer";
constexpr char kAlgMember[] = "alg";

// Joins the stored PEM lines with CRLF and no trailing break, so {"a","b"} gives "a\r\nb" and an
// empty list gives an empty key.
std::string JoinLines(const std::vector<std::string>& Lines) {
  std::string text;
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += Lines[i];
  }
  return text;
}

// Leading spaces and tabs are cut; at the end carriage returns are cut too, so a header line still
// ending in "\r" yields the bare token. An all-blank text gives an empty string.
std::string Trimmed(std::string_view Text) {
  const size_t first = Text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = Text.find_last_not_of(" \t\r");
  return std::string(Text.substr(first, last - first + 1));
}

// Parts split at "." and at blanks, empty parts kept.
std::vector<std::string_view> SplitToken(std::string_view Token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs up to i == size so the last part is pushed too: "a.b.c" gives three views, "a.b"
  // two, "a..c" three with an empty middle, and "" one empty part. The views point into Token,
  // which must outlive them.
  for (size_t i = 0; i <= Token.size(); ++i) {
    if (i == Token.size() || Token[i] == '.' || Token[i] == ' ') {
      parts.push_back(Token.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The claim as a number, when the payload has it.
bool ClaimValue(const TkstJSON& Payload, const char* Name, double& Value) {
  // A missing claim returns false, so the check it guards is skipped; a present one is read
  // through AsFloat.
  const auto node = Payload.Node(Name);
  if (!node) return false;
  Value = node->Value().AsFloat();
  return true;
}

}  // namespace

// ---------------------------------------------------------------- options

void TkstHTTP_JWT_Server_Validations_Options::Assign(const TkstPersistent& Source) {
  // Each Assign copies members only when Source is of its own type; any other source goes to
  // TkstPersistent::Assign.
  const auto* s = SourceAs<TkstHTTP_JWT_Server_Validations_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Expiration, s->Expiration);
  Copy(Issued, s->Issued);
  Copy(NotBefore, s->NotBefore);
}

void TkstHTTP_JWT_Server_Algorithm_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstHTTP_JWT_Server_Algorithm_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Copy(Enabled, s->Enabled);
}

void TkstHTTP_JWT_Server_HS_Options::Assign(const TkstPersistent& Source) {
  // Enabled is copied by the base Assign first; Secret comes across only when Source is also HS
  // options. The RS and ES versions below follow the same order for PublicKey.
  TkstHTTP_JWT_Server_Algorithm_Options::Assign(Source);
  if (const auto* s = SourceAs<TkstHTTP_JWT_Server_HS_Options>(Source)) Secret = s->Secret;
}

void TkstHTTP_JWT_Server_RS_Options::Assign(const TkstPersistent& Source) {
  TkstHTTP_JWT_Server_Algorithm_Options::Assign(Source);
  if (const auto* s = SourceAs<TkstHTTP_JWT_Server_RS_Options>(Source)) PublicKey = s->PublicKey;
}

void TkstHTTP_JWT_Server_ES_Options::Assign(const TkstPersistent& Source) {
  TkstHTTP_JWT_Server_Algorithm_Options::Assign(Source);
  if (const auto* s = SourceAs<TkstHTTP_JWT_Server_ES_Options>(Source)) PublicKey = s->PublicKey;
}

void TkstHTTP_JWT_Server_Algorithms_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstHTTP_JWT_Server_Algorithms_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  // Each family is assigned through its own Assign, so both Enabled and the key text come across.
  HS.Assign(s->HS);
  RS.Assign(s->RS);
  ES.Assign(s->ES);
}

void TkstHTTP_JWT_Server_Options::Assign(const TkstPersistent& Source) {
  const auto* s = SourceAs<TkstHTTP_JWT_Server_Options>(Source);
  if (!s) return TkstPersistent::Assign(Source);
  Validations.Assign(s->Validations);
  Algorithms.Assign(s->Algorithms);
}

// ---------------------------------------------------------------- component

TkstHTTPComponentServer_JWT::~TkstHTTPComponentServer_JWT() { BeginDestroy(); }

TkstHTTP_JWT_HMAC& TkstHTTPComponentServer_JWT::HMAC() {
  // The lock covers only creation, so two first callers cannot each make a checker; the reference
  // is used after the lock is released, which works because the checker lives as long as the
  // component and keeps no per-call state.
  std::lock_guard<std::mutex> guard(FCheckersLock);
  if (!FHMAC) FHMAC = std::make_unique<TkstHTTP_JWT_HMAC>();
  return *FHMAC;
}

TkstHTTP_JWT_RSA& TkstHTTPComponentServer_JWT::RSA() {
  std::lock_guard<std::mutex> guard(FCheckersLock);
  if (!FRSA) FRSA = std::make_unique<TkstHTTP_JWT_RSA>();
  return *FRSA;
}

TkstHTTP_JWT_ES& TkstHTTPComponentServer_JWT::ES() {
  std::lock_guard<std::mutex> guard(FCheckersLock);
  if (!FES) FES = std::make_unique<TkstHTTP_JWT_ES>();
  return *FES;
}

std::string JWTBearerToken(const std::vector<std::string>& aHeaders) {
  for (const auto& line : aHeaders) {
    // Header lines end at the first empty line; anything after it is body and is never searched.
    if (line.empty()) break;  // the end of the header block
    const size_t at = TextFind(line, kBearerHeader);
    if (at == std::string::npos) continue;
    // The scheme is a whole word: "Bearerx" names another scheme.
    const size_t after = at + sizeof kBearerHeader - 1;
    // Only the first line holding the text is considered. "Authorization: Bearer abc\r" gives
    // "abc" after trimming; "Authorization: Bearer" alone gives empty; "Authorization: Bearerx"
    // gives empty at once, without looking at later lines.
    if (after < line.size() && line[after] != ' ') return {};
    return after < line.size() ? Trimmed(std::string_view(line).substr(after + 1)) : std::string();
  }
  return {};
}

void TkstHTTPComponentServer_JWT::RaiseException(TkstTCPConnection_Base* aConnection,
                                                 const std::exception& E) {
  // Without a handler the error is dropped unseen; the caller still answers false.
  if (!OnJWTException) return;
  try {
    OnJWTException(this, aConnection, E);
  } catch (...) {
    // The answer is already false; a failing handler changes nothing.
  }
}

bool TkstHTTPComponentServer_JWT::IsJWTTokenValid(TkstTCPConnection_Base* aConnection,
                                                  const std::vector<std::string>& aHeaders) {
  try {
    bool result = false;
    // The flag starts false; a handler setting it true accepts the request without any token being
    // looked for.
    if (OnJWTBeforeRequest) OnJWTBeforeRequest(this, aConnection, aHeaders, result);
    if (result) return true;
    const std::string token = JWTBearerToken(aHeaders);
    // A missing token is a plain false, not an error, so OnJWTException is not called.
    if (token.empty()) return false;
    return IsJWTTokenValid(aConnection, token);
  } catch (const std::exception& E) {
    RaiseException(aConnection, E);
    return false;
  }
}

bool TkstHTTPComponentServer_JWT::IsJWTTokenValid(TkstTCPConnection_Base* aConnection,
                                                  const std::string& aToken) {
  try {
    bool cancel = false;
    if (OnJWTBeforeValidateToken) OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
    if (cancel) return false;
    std::string error;
    std::string header;
    std::string payload;
    // CheckSignature leaves error empty when the signature does not match or the payload does not
    // decode, so those cases get the generic message; a disabled family has already written its
    // own.
    bool result = CheckSignature(aConnection, aToken, header, payload, error);
    if (!result && error.empty()) error = kJWTInvalidSignature;
    // Claims are read only from a payload whose signature passed.
    if (result) result = CheckClaims(payload, error);
    // The after event sees the error text and may overturn the result either way; whatever it
    // leaves is returned.
    if (OnJWTAfterValidateToken)
      OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, result);
    return result;
  } catch (const std::exception& E) {
    RaiseException(aConnection, E);
    return false;
  }
}

bool TkstHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader,
                                           std::string& aPayload, std::string& aError) {
  // Cleared here because CheckSignature appends its messages with +=.
  aError.clear();
  // OnJWTBeforeValidateSignature gets a null connection here, and a bad split, an unknown alg or
  // an unreadable key raise straight to the caller.
  return CheckSignature(nullptr, aJWT, aHeader, aPayload, aError);
}

bool TkstHTTPComponentServer_JWT::CheckSignature(TkstTCPConnection_Base* aConnection,
                                                 const std::string& aToken, std::string& aHeader,
                                                 std::string& aPayload, std::string& aError) {
  const std::vector<std::string_view> parts = SplitToken(aToken);
  // "h.p.s" has three parts; "h.p" or "h.p.s x" (the blank splits too) raise kJWTCannotSplit.
  if (parts.size() != 3) throw TkstException(kJWTCannotSplit);
  const std::string_view headerPart = parts[0];
  const std::string_view payloadPart = parts[1];
  const std::string_view signaturePart = parts[2];

  aHeader.clear();
  aPayload.clear();
  // An undecodable header names no algorithm; an undecodable payload cannot
  // be what its signer meant and fails the check.
  std::string decoded;
  if (Base64URLDecode(headerPart, decoded)) aHeader = decoded;
  const bool payloadDecoded = Base64URLDecode(payloadPart, decoded);
  if (payloadDecoded) aPayload = decoded;

  TkstJSON headerJSON;
  headerJSON.Read(aHeader);
  TkstHTTP_JWT_Algorithm algorithm = jwtNone;
  // A missing or non-string alg leaves jwtNone, which reaches the default case and raises
  // kJWTCannotValidate, as does any algorithm outside the nine listed.
  if (const auto alg = headerJSON.Node(kAlgMember); alg && alg->JSONType() == kstJSONString)
    algorithm = JWTAlgorithmFromText(alg->Value().AsString());

  const TkstHTTP_JWT_Server_Algorithms_Options& algorithms = JWTOptions.Algorithms;
  enum { famHS, famRS, famES } family;
  switch (algorithm) {
    case jwtHS256:
    case jwtHS384:
    case jwtHS512:
      // A disabled family returns false with its own message before the key or the signature is
      // looked at.
      if (!algorithms.HS.Enabled) {
        aError += kJWTHSNotSupported;
        return false;
      }
      family = famHS;
      break;
    case jwtRS256:
    case jwtRS384:
    case jwtRS512:
      if (!algorithms.RS.Enabled) {
        aError += kJWTRSNotSupported;
        return false;
      }
      family = famRS;
      break;
    case jwtES256:
    case jwtES384:
    case jwtES512:
      if (!algorithms.ES.Enabled) {
        aError += kJWTESNotSupported;
        return false;
      }
      family = famES;
      break;
    default:
      throw TkstException(kJWTCannotValidate);
  }

  // key is a local copy, so the event below can swap the secret or PEM text for this token alone.
  std::string key = family == famHS   ? algorithms.HS.Secret
                    : family == famRS ? JoinLines(algorithms.RS.PublicKey)
                                      : JoinLines(algorithms.ES.PublicKey);
  if (OnJWTBeforeValidateSignature)
    OnJWTBeforeValidateSignature(this, aConnection, aHeader, aPayload, key);
  // The event still runs for an undecodable payload; this false leaves the error empty.
  if (!payloadDecoded) return false;

  // The signing input is the two parts exactly as the token carries them.
  const std::string_view input(aToken.data(),
                               payloadPart.data() + payloadPart.size() - aToken.data());
  // The signing input runs from the token's start to the payload part's end, i.e. "header.payload"
  // with its dot, which works because the parts are views into aToken. HMAC takes the signature
  // still base64url-encoded; RS and ES take decoded bytes.
  if (family == famHS) return HMAC().Verify(algorithm, input, signaturePart, key);
  std::string signature;
  if (!Base64URLDecode(signaturePart, signature)) {
    // Still raise for a key that cannot be read, as a good signature would.
    if (family == famRS)
      RSA().Verify(algorithm, input, {}, key);
    else
      ES().Verify(algorithm, input, {}, key);
    return false;
  }
  if (family == famRS) return RSA().Verify(algorithm, input, signature, key);
  return ES().Verify(algorithm, input, signature, key);
}

bool TkstHTTPComponentServer_JWT::CheckClaims(const std::string& aPayload, std::string& aError) {
  TkstJSON payload;
  payload.Read(aPayload);
  // Whole seconds since the Unix epoch by the system clock, compared as a double with the numeric
  // claims.
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const TkstHTTP_JWT_Server_Validations_Options& checks = JWTOptions.Validations;
  bool valid = true;
  double value = 0;
  // Every enabled check runs even after an earlier one fails, so messages pile up, e.g. "Invalid
  // nbf value. Invalid exp value. ". An absent claim passes.
  if (checks.Issued && ClaimValue(payload, "iat", value) && now < value) {
    aError += kJWTInvalidIat;
    valid = false;
  }
  if (checks.NotBefore && ClaimValue(payload, "nbf", value) && now < value) {
    aError += kJWTInvalidNbf;
    valid = false;
  }
  // The bounds are inclusive: with exp 1000, now 1000 passes and now 1001 fails; an iat or nbf
  // equal to now passes too.
  if (checks.Expiration && ClaimValue(payload, "exp", value) && now > value) {
    aError += kJWTInvalidExp;
    valid = false;
  }
  return valid;
}

}  // namespace kst
