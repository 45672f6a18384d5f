#pragma once
// Per-connection authentication state, and the slot for OAuth2 token
// validators a server's authentication options can hold.
//
// Threads: a connection's authentication object is written on the
// connection's own thread (the upgrade chain, the HTTP guard); other threads
// may read it once the connection is enabled. FLock guards the texts.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kst {

class TkstTCPConnection_Base;

// How a client authenticated.
enum TwsAuthentication : uint8_t {
  authNone,
  authSession,
  authURL,
  authBasic,
  authOAuth2,
  authJWT,
  authOAuth2Provider
};

class TkstWSConnectionAuthentication {
 public:
  bool Authenticated() const { return FAuthenticated; }
  void SetAuthenticated(bool Value) { FAuthenticated = Value; }
  TwsAuthentication AuthType() const { return FAuthType; }
  void SetAuthType(TwsAuthentication Value) { FAuthType = Value; }
  std::string User() const;
  void SetUser(std::string Value);
  std::string Password() const;
  void SetPassword(std::string Value);
  // Made on first request: a new GUID's 32 hexadecimal characters, then
  // fixed (unless set).
  std::string SessionID();
  void SetSessionID(std::string Value);

 private:
  std::atomic<bool> FAuthenticated{false};
  std::atomic<TwsAuthentication> FAuthType{authNone};
  mutable std::mutex FLock;
  std::string FUser;       // FLock
  std::string FPassword;   // FLock
  std::string FSessionID;  // FLock
};

// What the authentication chain asks of an attached OAuth2 server or
// provider. No such component is part of this library; an application may
// attach its own.
class TkstWSOAuth2Validator {
 public:
  virtual ~TkstWSOAuth2Validator() = default;
  // The token in a request's header lines (or the token itself) is valid
  // for this connection.
  virtual bool IsOAuth2TokenValid(TkstTCPConnection_Base* aConnection,
                                  const std::vector<std::string>& aHeaders) = 0;
  virtual bool IsOAuth2TokenValid(TkstTCPConnection_Base* aConnection,
                                  const std::string& aToken) = 0;
};

}  // namespace kst
