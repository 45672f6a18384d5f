/*
 * Authenticates the server's WebSocket upgrades, session-ticket requests and plain HTTP requests,
 * writing each outcome into the connection's authentication state. AuthenticateUpgrade tries one
 * method per request in a fixed order: OAuth2, OAuth2 provider, JWT, Basic, URL, session, any
 * other Authorization scheme, and otherwise the application's event alone. A session-type
 * authentication that succeeds stores the user and password in TkstWSSessionList under the session
 * id. A later upgrade takes them out again, exactly once. ParseHTTPAuthentication and
 * GuardHTTPRequest cover plain HTTP, where a bearer token must be recorded by the former before
 * the latter checks it.
 */
#include "server/kstWebSocket_ServerAuth.h"

#include "auth/kstHTTP_JWT_Classes.h"
#include "base/kstWebSocket_Helpers.h"
#include "http/kstHTTP_Request.h"
#include "http/kstHTTP_Response.h"
#include "server/kstWebSocket_Request.h"
#include "transport/kstTCP_IOHandler.h"

namespace kst {

namespace {

constexpr char kCRLF[] = "\r\n";
// The head ends at "Server: " so that SessionRequest can complete it with the server software, a
// CRLF and the blank line that ends the head.
constexpr char kSessionAnswerHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Cache-Control: no-cache\r\n"
    "Content-Type: text/plain\r\n"
    "Server: ";
constexpr char kNotFoundAnswer[] = "HTTP/1.1 404 Not Found\r\n\r\n";
constexpr int kUnauthorized = 401;

// Strips blanks, tabs, CR and LF from both ends: " abc\r\n" gives "abc", and an all-blank input
// gives an empty string.
std::string Trimmed(std::string_view Text) {
  const size_t first = Text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = Text.find_last_not_of(" \t\r\n");
  return std::string(Text.substr(first, last - first + 1));
}

// The text after Name in the first header line containing it, without the
// blank that follows; false when no header line contains Name.
bool HeaderAfter(const TkstRequestLines& Lines, std::string_view Name, std::string& Value) {
  // Only the lines that HeaderBlockCount counts are searched, and Name may match anywhere in a
  // line. With Name "Authorization:", the line "Authorization: Bearer x" yields "Bearer x".
  const size_t count = HeaderBlockCount(Lines);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = TextFind(Lines[i], Name);
    if (at == std::string::npos) continue;
    size_t from = at + Name.size();
    if (from < Lines[i].size() && Lines[i][from] == ' ') ++from;
    Value = Lines[i].substr(std::min(from, Lines[i].size()));
    return true;
  }
  return false;
}

std::string GetTarget(const TkstRequestLines& Lines) { return GetDocument(GetRequestGET(Lines)); }

}  // namespace

// Splits at every '/' and keeps empty parts, so a leading slash gives an empty first part:
// "/a/b/c/u/p" gives "", "a", "b", "c", "u", "p". The callers read their fields from index 4
// onward.
std::vector<std::string> SplitTarget(const std::string& Target) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = Target.find('/', start);
    // With no further slash, the npos length takes the rest of the target, so a trailing slash
    // yields a trailing empty part.
    parts.push_back(Target.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// ---------------------------------------------------------------- session list

void TkstWSSessionList::SetTimeOut(std::chrono::milliseconds Value) {
  std::lock_guard<std::mutex> guard(FLock);
  FTimeOut = Value;
}

// The caller must hold FLock. An entry is dropped only once its age is strictly greater than
// FTimeOut.
void TkstWSSessionList::PurgeLocked(TClock::time_point Now) {
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    if (Now - it->second.Issued > FTimeOut)
      it = FEntries.erase(it);
    else
      ++it;
  }
}

void TkstWSSessionList::Add(const std::string& Id, const std::string& User,
                            const std::string& Password, TClock::time_point Now) {
  std::lock_guard<std::mutex> guard(FLock);
  PurgeLocked(Now);
  // try_emplace leaves an existing entry alone, so a duplicate Id keeps its first credentials and
  // its first issue time.
  FEntries.try_emplace(Id, TEntry{User, Password, Now});
}

// Expired entries are purged first. A found entry is erased once it is read, so each session id
// can be taken only once.
bool TkstWSSessionList::Take(const std::string& Id, std::string& User, std::string& Password,
                             TClock::time_point Now) {
  std::lock_guard<std::mutex> guard(FLock);
  PurgeLocked(Now);
  const auto it = FEntries.find(Id);
  if (it == FEntries.end()) return false;
  User = it->second.User;
  Password = it->second.Password;
  FEntries.erase(it);
  return true;
}

// Counts only after purging, so expired entries are never included.
size_t TkstWSSessionList::Count(TClock::time_point Now) {
  std::lock_guard<std::mutex> guard(FLock);
  PurgeLocked(Now);
  return FEntries.size();
}

void TkstWSSessionList::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FEntries.clear();
}

// ---------------------------------------------------------------- server side

TkstWSServerAuthentication::TkstWSServerAuthentication(
    const TkstWSAuthenticationServer_Options& Options,
    const TkstWSAuthenticationEvent& OnAuthentication,
    const TkstWSUnknownAuthenticationEvent& OnUnknownAuthentication, TkstComponentLife& Life,
    std::string ServerSoftware)
    : FOptions(Options),
      FOnAuthentication(OnAuthentication),
      FOnUnknownAuthentication(OnUnknownAuthentication),
      FLife(Life),
      FServerSoftware(std::move(ServerSoftware)) {}

// Each line has the form name=password and is split at its first '=', so a password may itself
// contain '='. Lines without '=' are skipped, and names are compared with SameText.
bool TkstWSServerAuthentication::CheckAuthUsers(const std::string& aUser,
                                                const std::string& aPassword) const {
  bool found = false;
  // Every line is looked at, and passwords compared in constant time, so the
  // answer time tells nothing about how close a guess came.
  for (const auto& line : FOptions.AuthUsers) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name(line.data(), eq);
    const std::string_view password(line.data() + eq + 1, line.size() - eq - 1);
    const bool nameMatches = SameText(name, aUser);
    const bool passwordMatches = ConstantTimeEquals(password, aPassword);
    found |= nameMatches && passwordMatches;
  }
  return found;
}

// With no handler, the incoming verdict is returned unchanged. A handler can flip it either way,
// but only while the event guard admits the call.
bool TkstWSServerAuthentication::RaiseAuthentication(TkstWSConnectionServer* Connection,
                                                     const std::string& aUser,
                                                     const std::string& aPassword,
                                                     bool Authenticated) {
  if (!FOnAuthentication) return Authenticated;
  TkstEventGuard guard(FLife);
  if (guard) FOnAuthentication(Connection, aUser, aPassword, Authenticated);
  return Authenticated;
}

// Returns false when there is no handler or the guard refuses the call. The handler may also
// rewrite aUser and aPassword.
bool TkstWSServerAuthentication::RaiseUnknown(TkstWSConnectionServer* Connection,
                                              const std::string& AuthType,
                                              const std::string& AuthData, std::string& aUser,
                                              std::string& aPassword) {
  bool authenticated = false;
  if (!FOnUnknownAuthentication) return false;
  TkstEventGuard guard(FLife);
  if (guard)
    FOnUnknownAuthentication(Connection, AuthType, AuthData, aUser, aPassword, authenticated);
  return authenticated;
}

void TkstWSServerAuthentication::AuthenticationHandler(TkstWSConnectionServer& Connection,
                                                       const std::string& aUser,
                                                       const std::string& aPassword,
                                                       bool& Authenticated) {
  // An AuthUsers match can only raise the verdict to true. The event that follows has the final
  // say.
  if (!FOptions.AuthUsers.empty() && CheckAuthUsers(aUser, aPassword)) Authenticated = true;
  Authenticated = RaiseAuthentication(&Connection, aUser, aPassword, Authenticated);
  TkstWSConnectionAuthentication& state = Connection.Authentication();
  if (Authenticated && state.AuthType() == authSession) {
    // The time-out is reapplied from the options on every success, and any value below one second
    // is raised to one second.
    FSessions.SetTimeOut(std::chrono::seconds(std::max(1, FOptions.Session.TimeOut.load())));
    FSessions.Add(state.SessionID(), aUser, aPassword);
  }
}

// ---- upgrade chain

void TkstWSServerAuthentication::UpgradeBasic(TkstWSConnectionServer& Connection) {
  std::string encoded;
  HeaderAfter(Connection.HeadersRequest(), kAuthorizationBasic, encoded);
  std::string decoded;
  // Undecodable Base64 leaves the state untouched, so this path authenticates nothing.
  if (!Base64Decode(Trimmed(encoded), decoded)) return;
  const size_t colon = decoded.find(':');
  // Exactly two parts: a password holding ":" is refused.
  if (colon == std::string::npos || decoded.find(':', colon + 1) != std::string::npos) return;
  TkstWSConnectionAuthentication& state = Connection.Authentication();
  state.SetAuthType(authBasic);
  state.SetUser(decoded.substr(0, colon));
  state.SetPassword(decoded.substr(colon + 1));
  Connection.DoAuthentication();
}

// Needs at least six parts. For "/a/b/c/user/pass", the user is parts[4] = "user" and the password
// is parts[5] = "pass".
void TkstWSServerAuthentication::UpgradeURL(TkstWSConnectionServer& Connection) {
  const std::vector<std::string> parts = SplitTarget(GetTarget(Connection.HeadersRequest()));
  if (parts.size() <= 5) return;
  TkstWSConnectionAuthentication& state = Connection.Authentication();
  state.SetAuthType(authURL);
  state.SetUser(parts[4]);
  state.SetPassword(parts[5]);
  Connection.DoAuthentication();
}

void TkstWSServerAuthentication::UpgradeSession(TkstWSConnectionServer& Connection) {
  const std::vector<std::string> parts = SplitTarget(GetTarget(Connection.HeadersRequest()));
  if (parts.size() <= 4) return;
  std::string user;
  std::string password;
  // An unknown or expired id leaves the connection unauthenticated. A known id is consumed here,
  // so it cannot be used for a second upgrade.
  if (!FSessions.Take(parts[4], user, password)) return;
  TkstWSConnectionAuthentication& state = Connection.Authentication();
  state.SetAuthType(authSession);
  state.SetSessionID(parts[4]);
  state.SetUser(user);
  state.SetPassword(password);
  // A stored session counts as proof on its own, so no authentication event is raised for it.
  state.SetAuthenticated(true);
}

void TkstWSServerAuthentication::UpgradeUnknown(TkstWSConnectionServer& Connection) {
  if (!FOnUnknownAuthentication) return;
  std::string value;
  HeaderAfter(Connection.HeadersRequest(), "Authorization:", value);
  value = Trimmed(value);
  // The scheme is everything up to the first blank and the data is the trimmed rest: "Custom abc "
  // gives "Custom" and "abc".
  const size_t blank = value.find(' ');
  const std::string scheme = value.substr(0, blank);
  const std::string data =
      blank == std::string::npos ? std::string() : Trimmed(value.substr(blank));
  TkstWSConnectionAuthentication& state = Connection.Authentication();
  // The handler starts from the values already in the state and may replace them. They are stored
  // only when it authenticates.
  std::string user = state.User();
  std::string password = state.Password();
  if (!RaiseUnknown(&Connection, scheme, data, user, password)) return;
  state.SetUser(user);
  state.SetPassword(password);
  state.SetAuthenticated(true);
}

bool TkstWSServerAuthentication::AuthenticateUpgrade(TkstWSConnectionServer& Connection) {
  TkstWSConnectionAuthentication& state = Connection.Authentication();
  const TkstRequestLines& lines = Connection.HeadersRequest();
  // Only the token methods (OAuth2, OAuth2 provider and JWT) mark the connection authenticated
  // directly here.
  const auto accept = [&](TwsAuthentication Type) {
    state.SetAuthType(Type);
    state.SetAuthenticated(true);
  };
  const auto& oauth = FOptions.OAuth;
  const auto& jwt = FOptions.JWT.JWT;
  if (oauth.OAuth2 && oauth.OAuth2->IsOAuth2TokenValid(&Connection, lines)) {
    accept(authOAuth2);
  } else if (oauth.OAuth2Provider && oauth.OAuth2Provider->IsOAuth2TokenValid(&Connection, lines)) {
    accept(authOAuth2Provider);
  } else if (jwt && jwt->IsJWTTokenValid(&Connection, lines)) {
    accept(authJWT);
  } else if (FOptions.Basic.Enabled && IsAuthorizationBasic(lines)) {
    UpgradeBasic(Connection);
  } else if (FOptions.URL.Enabled && IsAuthURL(lines)) {
    UpgradeURL(Connection);
  } else if (FOptions.Session.Enabled && IsAuthSession(lines)) {
    UpgradeSession(Connection);
  } else if (IsAuthorization(lines)) {
    UpgradeUnknown(Connection);
  } else {
    // With no credentials of a known form, the application event decides alone, given an empty
    // user and password.
    state.SetAuthenticated(RaiseAuthentication(&Connection, {}, {}, state.Authenticated()));
  }
  // The upgrade also passes unauthenticated when AllowNonAuth is set, or when the connection's
  // AuthenticationCloseCode differs from its default.
  return state.Authenticated() || FOptions.AllowNonAuth ||
         Connection.AuthenticationCloseCode() !=
             TkstWSConnectionServer::kDefaultAuthenticationCloseCode;
}

// ---- session request

void TkstWSServerAuthentication::SessionRequest(TkstWSConnectionServer& Connection,
                                                TkstTCPIOHandler& IO) {
  // The user is read from parts[5] and the password from parts[6] when present. For
  // "/a/b/c/d/user" the password is empty.
  const std::vector<std::string> parts = SplitTarget(GetTarget(Connection.HeadersRequest()));
  if (parts.size() > 5) {
    TkstWSConnectionAuthentication& state = Connection.Authentication();
    state.SetAuthType(authSession);
    state.SetUser(parts[5]);
    state.SetPassword(parts.size() > 6 ? parts[6] : std::string());
    Connection.DoAuthentication();
  }
  // A request that is not authenticated is answered 404 rather than 401.
  if (!Connection.Authenticated()) {
    IO.Write(std::string(kNotFoundAnswer));
    return;
  }
  std::string extensions;
  for (const auto& name : Connection.Extensions().GetList()) {
    if (!extensions.empty()) extensions += ", ";
    extensions += name;
  }
  // The body holds four CRLF-terminated lines: the session id, the extension names joined by ", ",
  // the protocol, with each value trimmed.
  const std::string answer = kSessionAnswerHead + FServerSoftware + kCRLF + kCRLF +
                             Trimmed(Connection.Authentication().SessionID()) + kCRLF +
                             Trimmed(extensions) + kCRLF + Trimmed(Connection.Protocol()) + kCRLF;
  IO.Write(answer);
}

// ---- plain HTTP

void TkstWSServerAuthentication::ParseHTTPAuthentication(TkstWSConnectionServer* Connection,
                                                         const std::string& AuthType,
                                                         const std::string& AuthData,
                                                         std::string& User, std::string& Password,
                                                         bool& Handled) {
  if (!FOptions.Enabled) return;
  const auto& jwt = FOptions.JWT.JWT;
  // Applies only while a JWT object is configured; otherwise a Bearer header falls through to the
  // unknown-scheme event.
  if (jwt && SameText(AuthType, kBearerScheme)) {
    // Handled either way: a refused token is answered by the guard.
    Handled = true;
    // Without a connection the request is still marked handled, but there is no state in which to
    // record the token's verdict.
    if (!Connection) return;
    TkstWSConnectionAuthentication& state = Connection->Authentication();
    state.SetAuthType(authJWT);
    state.SetAuthenticated(jwt->IsJWTTokenValid(Connection, AuthData));
    return;
  }
  // Basic credentials are the runtime's to decode while the Basic method is
  // on, as they are the chain's for an upgrade.
  if (FOptions.Basic.Enabled && SameText(AuthType, kBasicScheme)) return;
  // Handled is set only when the application's event authenticates the unknown scheme.
  if (RaiseUnknown(Connection, AuthType, AuthData, User, Password)) Handled = true;
}

bool TkstWSServerAuthentication::GuardHTTPRequest(TkstWSConnectionServer* Connection,
                                                  TkstHTTPRequestInfo& Request,
                                                  TkstHTTPResponseInfo& Response) {
  if (!FOptions.Enabled) return true;
  // Sends 401 and closes the connection. The realm is added only for Basic, so that the client can
  // prompt for credentials.
  const auto refuse = [&](bool Realm) {
    Response.SetResponseNo(kUnauthorized);
    if (Realm) Response.SetAuthRealm(FServerSoftware);
    Response.SetCloseConnection(true);
    return false;
  };
  const bool jwtAuthenticated = Connection && Connection->Authentication().AuthType() == authJWT &&
                                Connection->Authenticated();
  // Once JWT is configured, every plain request must already carry a valid bearer token recorded
  // by ParseHTTPAuthentication. Such a request skips the Basic check below.
  if (FOptions.JWT.JWT && !jwtAuthenticated) return refuse(false);
  // A request that proved itself with a bearer token carries no Basic
  // credentials as well: one Authorization header holds one scheme.
  if (FOptions.Basic.Enabled && !jwtAuthenticated) {
    bool accepted = false;
    // Without credentials in the request, accepted stays false and the request is refused with a
    // realm.
    if (Request.AuthExists) {
      accepted = CheckAuthUsers(Request.AuthUsername, Request.AuthPassword);
      accepted =
          RaiseAuthentication(Connection, Request.AuthUsername, Request.AuthPassword, accepted);
    }
    if (!accepted) return refuse(true);
    // With no connection the request is still let through, but nothing is recorded.
    if (Connection) {
      TkstWSConnectionAuthentication& state = Connection->Authentication();
      state.SetAuthType(authBasic);
      state.SetUser(Request.AuthUsername);
      state.SetPassword(Request.AuthPassword);
      state.SetAuthenticated(true);
    }
  }
  return true;
}

}  // namespace kst
