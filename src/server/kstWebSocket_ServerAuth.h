#pragma once
// The server's side of authentication: the upgrade chain that decides whether
// a WebSocket upgrade may go on, the session request that issues one-time
// session ids, the handler every connection asks about a user and password,
// and the guard in front of the application's plain HTTP handlers.
//
// Threads: every operation runs on the connection's own thread; several
// connections run them at once. The options and the events are set while the
// server is inactive and only read here. The session list is the one shared
// state, under its own leaf lock.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/kstBase_Classes.h"
#include "server/kstWebSocket_ServerConnection.h"
#include "server/kstWebSocket_ServerOptions.h"

namespace kst {

class TkstTCPIOHandler;
struct TkstHTTPRequestInfo;
class TkstHTTPResponseInfo;

inline constexpr char kAuthURLPath[] = "/kst/auth/url/";
inline constexpr char kAuthSessionPath[] = "/kst/auth/session/";
inline constexpr char kAuthSessionRequestPath[] = "/kst/req/auth/session/";
inline constexpr char kBearerScheme[] = "Bearer";
inline constexpr char kBasicScheme[] = "Basic";

// A scheme other than the ones the server knows. Authenticated starts false;
// true accepts the client with the user and password it leaves.
using TkstWSUnknownAuthenticationEvent = std::function<void(
    TkstWSConnectionServer* Connection, const std::string& AuthType, const std::string& AuthData,
    std::string& aUser, std::string& aPassword, bool& Authenticated)>;

// Session ids issued by successful session requests, each good for one
// upgrade. An id not used within the time-out is forgotten.
class TkstWSSessionList {
 public:
  using TClock = std::chrono::steady_clock;

  void SetTimeOut(std::chrono::milliseconds Value);
  // Adds Id for User and Password unless it is there already.
  void Add(const std::string& Id, const std::string& User, const std::string& Password,
           TClock::time_point Now = TClock::now());
  // Removes Id and gives its user and password; false when it is unknown or
  // has expired.
  bool Take(const std::string& Id, std::string& User, std::string& Password,
            TClock::time_point Now = TClock::now());
  size_t Count(TClock::time_point Now = TClock::now());
  void Clear();

 private:
  struct TEntry {
    std::string User;
    std::string Password;
    TClock::time_point Issued;
  };
  void PurgeLocked(TClock::time_point Now);

  std::mutex FLock;
  std::chrono::milliseconds FTimeOut{std::chrono::seconds(60)};  // FLock
  std::unordered_map<std::string, TEntry> FEntries;              // FLock
};

class TkstWSServerAuthentication {
 public:
  // Options and events are the server's, read at each use.
  TkstWSServerAuthentication(const TkstWSAuthenticationServer_Options& Options,
                             const TkstWSAuthenticationEvent& OnAuthentication,
                             const TkstWSUnknownAuthenticationEvent& OnUnknownAuthentication,
                             TkstComponentLife& Life, std::string ServerSoftware);

  // The handler the server installs on every connection: AuthUsers, then
  // OnAuthentication; a session request that succeeded stores its id.
  void AuthenticationHandler(TkstWSConnectionServer& Connection, const std::string& aUser,
                             const std::string& aPassword, bool& Authenticated);
  // Whether AuthUsers holds the user (ignoring case) with this password.
  bool CheckAuthUsers(const std::string& aUser, const std::string& aPassword) const;

  // The chain for an upgrade; true lets it through: authenticated,
  // AllowNonAuth, or a close code the application set.
  bool AuthenticateUpgrade(TkstWSConnectionServer& Connection);
  // Answers a session request on IO: the new session id, or 404.
  void SessionRequest(TkstWSConnectionServer& Connection, TkstTCPIOHandler& IO);

  // Before the application's HTTP handlers; false refuses the request with
  // the response as set here (401). Connection may be none.
  bool GuardHTTPRequest(TkstWSConnectionServer* Connection, TkstHTTPRequestInfo& Request,
                        TkstHTTPResponseInfo& Response);
  // The HTTP runtime hands over an Authorization scheme: bearer tokens go to
  // the JWT validator, other schemes to OnUnknownAuthentication.
  void ParseHTTPAuthentication(TkstWSConnectionServer* Connection, const std::string& AuthType,
                               const std::string& AuthData, std::string& User,
                               std::string& Password, bool& Handled);

  TkstWSSessionList& Sessions() { return FSessions; }

 private:
  bool RaiseAuthentication(TkstWSConnectionServer* Connection, const std::string& aUser,
                           const std::string& aPassword, bool Authenticated);
  bool RaiseUnknown(TkstWSConnectionServer* Connection, const std::string& AuthType,
                    const std::string& AuthData, std::string& aUser, std::string& aPassword);
  void UpgradeBasic(TkstWSConnectionServer& Connection);
  void UpgradeURL(TkstWSConnectionServer& Connection);
  void UpgradeSession(TkstWSConnectionServer& Connection);
  void UpgradeUnknown(TkstWSConnectionServer& Connection);

  const TkstWSAuthenticationServer_Options& FOptions;
  const TkstWSAuthenticationEvent& FOnAuthentication;
  const TkstWSUnknownAuthenticationEvent& FOnUnknownAuthentication;
  TkstComponentLife& FLife;
  const std::string FServerSoftware;
  TkstWSSessionList FSessions;
};

// The request target split at "/" (part 0 is the text before the first "/").
std::vector<std::string> SplitTarget(const std::string& Target);

}  // namespace kst
