#pragma once
// The JWT bearer-token validator: checks a compact JWS token's signature
// (HS, RS or ES family) with the configured secret or public key, then the
// time claims of its payload. Attached to a server's authentication options,
// it answers whether the bearer token of a request is valid.
//
// Threads: options and events are set before the component is used and only
// read afterwards. IsJWTTokenValid and Validate may run on any number of
// connection threads at once: the three signature checkers hold no state and
// are made once, under FCheckersLock.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/kstHTTP_JWT_Classes.h"
#include "auth/kstHTTP_JWT_ES.h"
#include "auth/kstHTTP_JWT_HMAC.h"
#include "auth/kstHTTP_JWT_RSA.h"
#include "base/kstBase_Classes.h"
#include "base/kstTCP_Classes.h"

namespace kst {

inline constexpr char kJWTCannotSplit[] = "JWT is invalid, cannot be splitted.";
inline constexpr char kJWTCannotValidate[] = "JWT cannot be validated";
inline constexpr char kJWTInvalidSignature[] = "Invalid signature";
inline constexpr char kJWTHSNotSupported[] = "HS Algorithm not supported";
inline constexpr char kJWTRSNotSupported[] = "RS Algorithm not supported";
inline constexpr char kJWTESNotSupported[] = "ES Algorithm not supported";
inline constexpr char kJWTInvalidIat[] = "Invalid iat value. ";
inline constexpr char kJWTInvalidNbf[] = "Invalid nbf value. ";
inline constexpr char kJWTInvalidExp[] = "Invalid exp value. ";

class TkstHTTP_JWT_Server_Validations_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstHTTP_JWT_Server_Validations_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Expiration{true};  // "exp"
  std::atomic<bool> Issued{true};      // "iat"
  std::atomic<bool> NotBefore{true};   // "nbf"
};

class TkstHTTP_JWT_Server_Algorithm_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstHTTP_JWT_Server_Algorithm_Options)
  void Assign(const TkstPersistent& Source) override;
  std::atomic<bool> Enabled{true};
};

class TkstHTTP_JWT_Server_HS_Options : public TkstHTTP_JWT_Server_Algorithm_Options {
 public:
  KST_PERSISTENT_CLASS(TkstHTTP_JWT_Server_HS_Options)
  void Assign(const TkstPersistent& Source) override;
  // HMAC key text; empty accepts no token.
  std::string Secret;
};

class TkstHTTP_JWT_Server_RS_Options : public TkstHTTP_JWT_Server_Algorithm_Options {
 public:
  KST_PERSISTENT_CLASS(TkstHTTP_JWT_Server_RS_Options)
  void Assign(const TkstPersistent& Source) override;
  // Lines of the PEM text of the RSA public key (PKCS#1 or SubjectPublicKeyInfo).
  std::vector<std::string> PublicKey;
};

class TkstHTTP_JWT_Server_ES_Options : public TkstHTTP_JWT_Server_Algorithm_Options {
 public:
  KST_PERSISTENT_CLASS(TkstHTTP_JWT_Server_ES_Options)
  void Assign(const TkstPersistent& Source) override;
  // Lines of the PEM text of the EC public key (SubjectPublicKeyInfo).
  std::vector<std::string> PublicKey;
};

class TkstHTTP_JWT_Server_Algorithms_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstHTTP_JWT_Server_Algorithms_Options)
  void Assign(const TkstPersistent& Source) override;
  TkstHTTP_JWT_Server_HS_Options HS;
  TkstHTTP_JWT_Server_RS_Options RS;
  TkstHTTP_JWT_Server_ES_Options ES;
};

class TkstHTTP_JWT_Server_Options : public TkstPersistent {
 public:
  KST_PERSISTENT_CLASS(TkstHTTP_JWT_Server_Options)
  void Assign(const TkstPersistent& Source) override;
  TkstHTTP_JWT_Server_Validations_Options Validations;
  TkstHTTP_JWT_Server_Algorithms_Options Algorithms;
};

class TkstHTTPComponentServer_JWT;

// Cancel starts false; true makes the request count as valid unchecked.
using TkstJWTBeforeRequestEvent =
    std::function<void(TkstHTTPComponentServer_JWT* Sender, TkstTCPConnection_Base* aConnection,
                       const std::vector<std::string>& aHeaders, bool& Cancel)>;
// Cancel starts false; true refuses the token unchecked.
using TkstJWTBeforeValidateTokenEvent =
    std::function<void(TkstHTTPComponentServer_JWT* Sender, TkstTCPConnection_Base* aConnection,
                       const std::string& aToken, bool& Cancel)>;
// May replace the secret or public-key text used for this token.
using TkstJWTBeforeValidateSignatureEvent = std::function<void(
    TkstHTTPComponentServer_JWT* Sender, TkstTCPConnection_Base* aConnection,
    const std::string& aHeader, const std::string& aPayload, std::string& Secret)>;
// Sees the outcome (Valid) and may change it.
using TkstJWTAfterValidateTokenEvent =
    std::function<void(TkstHTTPComponentServer_JWT* Sender, TkstTCPConnection_Base* aConnection,
                       const std::string& aToken, const std::string& aHeader,
                       const std::string& aPayload, const std::string& aError, bool& Valid)>;
// An error raised while a token was checked; the answer is then false.
using TkstJWTExceptionEvent =
    std::function<void(TkstHTTPComponentServer_JWT* Sender, TkstTCPConnection_Base* aConnection,
                       const std::exception& E)>;

class TkstHTTPComponentServer_JWT : public TkstComponent_Base {
 public:
  TkstHTTPComponentServer_JWT() = default;
  ~TkstHTTPComponentServer_JWT() override;

  // The bearer token of the first "Authorization: Bearer" header line (the
  // lines up to the first empty one are headers). No error escapes: every
  // one goes to OnJWTException and the answer is false.
  bool IsJWTTokenValid(TkstTCPConnection_Base* aConnection,
                       const std::vector<std::string>& aHeaders);
  // One token: signature, then claims. No error escapes either.
  bool IsJWTTokenValid(TkstTCPConnection_Base* aConnection, const std::string& aToken);
  // Signature only, no claims, no connection; aError is cleared first. The
  // errors of the signature check reach the caller.
  bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                std::string& aError);

  TkstHTTP_JWT_Server_Options JWTOptions;

  TkstJWTBeforeRequestEvent OnJWTBeforeRequest;
  TkstJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
  TkstJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;
  TkstJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
  TkstJWTExceptionEvent OnJWTException;

 protected:
  // Made on first use, then shared by every thread.
  TkstHTTP_JWT_HMAC& HMAC();
  TkstHTTP_JWT_RSA& RSA();
  TkstHTTP_JWT_ES& ES();

 private:
  bool CheckSignature(TkstTCPConnection_Base* aConnection, const std::string& aToken,
                      std::string& aHeader, std::string& aPayload, std::string& aError);
  bool CheckClaims(const std::string& aPayload, std::string& aError);
  void RaiseException(TkstTCPConnection_Base* aConnection, const std::exception& E);

  std::mutex FCheckersLock;
  std::unique_ptr<TkstHTTP_JWT_HMAC> FHMAC;
  std::unique_ptr<TkstHTTP_JWT_RSA> FRSA;
  std::unique_ptr<TkstHTTP_JWT_ES> FES;
};

// The bearer token of a header list as IsJWTTokenValid takes it; empty when
// there is none.
std::string JWTBearerToken(const std::vector<std::string>& aHeaders);

}  // namespace kst
