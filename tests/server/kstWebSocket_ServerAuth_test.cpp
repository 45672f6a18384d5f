// Server-side authentication over real loopback sockets: which credentials
// each upgrade carries and what the application's events see, the one-time
// session list and its expiry, the watchdog's own monitor connection, and
// the guard in front of plain HTTP requests.

#include "server/kstWebSocket_ServerAuth.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "server/kstWebSocket_ServerTestFixture.h"
#include "support/kstTestJWT.h"
#include "support/kstTestWSClient.h"

namespace kst::test {
namespace {

using namespace std::chrono_literals;

// Encodes Text as standard base64 with '=' padding, for building Basic credentials. Each group of
// up to three bytes is packed into the 24-bit v and read out as four 6-bit alphabet indexes. For
// example, "bob:pw1" is 7 bytes: two full groups, then a one-byte group that ends in "==", so the
// result is 12 characters.
std::string Base64(const std::string& Text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < Text.size(); i += 3) {
    // The cast to uint8_t keeps bytes of 0x80 and above from sign-extending into the upper bits of
    // v where char is signed.
    uint32_t v = static_cast<uint8_t>(Text[i]) << 16;
    if (i + 1 < Text.size()) v |= static_cast<uint8_t>(Text[i + 1]) << 8;
    if (i + 2 < Text.size()) v |= static_cast<uint8_t>(Text[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // A byte missing from the last group becomes '=' rather than a letter. Its bits in v are zero
    // because v only ORs in the bytes that are present.
    out += i + 1 < Text.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < Text.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

class ServerAuthTest : public TServerTest {
 protected:
  // Every test in this fixture starts with authentication on and two "name=password" users.
  // Carol's password contains a colon, which shows how each method splits credentials.
  void SetUp() override {
    TServerTest::SetUp();
    Server->Authentication.Enabled = true;
    Server->Authentication.AuthUsers = {"bob=pw1", "carol=a:b"};
    // Records each check as "user/password/1" or "user/password/0", using the verdict the server
    // has already reached. The handler never changes Authenticated, so it observes without
    // deciding. The lock is needed because server threads append while the test thread reads.
    Server->OnAuthentication = [this](TkstWSConnectionServer*, const std::string& User,
                                      const std::string& Password, bool& Authenticated) {
      std::lock_guard<std::mutex> guard(FSeenLock);
      FSeen.push_back(User + "/" + Password + "/" + (Authenticated ? "1" : "0"));
    };
    // Encodes the connection's state as "connect:<authenticated>:<AuthType number>:<user>", for
    // example "connect:1:2:bob". The cases match these strings by prefix.
    Server->OnConnect = [this](TkstTCPConnection_Base* C) {
      auto* c = static_cast<TkstWSConnectionServer*>(C);
      const auto& a = c->Authentication();
      Events.Add("connect:" + std::string(a.Authenticated() ? "1" : "0") + ":" +
                 std::to_string(a.AuthType()) + ":" + a.User());
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it while server threads keep
  // appending.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> guard(FSeenLock);
    return FSeen;
  }
  // Status of an upgrade to Path with the extra header lines.
  int TryUpgrade(const std::string& Path, const std::vector<std::string>& Extra = {}) {
    // Each call opens its own connection, which closes when the client goes out of scope, so the
    // cases do not share connection state.
    TkstTestWSClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", Port()));
    return client.Handshake(Path, {}, {}, Extra);
  }

 private:
  std::mutex FSeenLock;
  std::vector<std::string> FSeen;
};

// Every case runs one upgrade against the same server. Counts are taken before each upgrade, so
// only the events that this case adds are compared.
TEST_F(ServerAuthTest, EachKindOfCredentialsIsCheckedAndSeenByTheEvent) {
  Server->Authentication.Basic.Enabled = true;
  // Accepts only the "Token" scheme with exactly this data, and names the user itself. The connect
  // event then shows "tokenuser" with type 0, and OnAuthentication is not raised for that scheme.
  Server->OnUnknownAuthentication = [](TkstWSConnectionServer*, const std::string& Type,
                                       const std::string& Data, std::string& User, std::string&,
                                       bool& Authenticated) {
    Authenticated = Type == "Token" && Data == "let me in";
    if (Authenticated) User = "tokenuser";
  };
  Start();
  // The expected AuthType numbers come from these cases alone: 2 for URL and 3 for Basic. A Basic
  // password containing a colon is refused on upgrade without raising OnAuthentication. With no
  // credentials at all, the event still runs, with an empty user and password ("//0").
  const struct {
    const char* Name;
    std::string Path;
    std::vector<std::string> Extra;
    int Status;             // 101, or 0 for a dropped upgrade
    const char* Connected;  // the connect event: authenticated, type, user
    const char* Seen;       // what OnAuthentication saw; empty: not raised
  } cases[] = {
      {"URL", "/kst/auth/url/bob/pw1", {}, 101, "connect:1:2:bob", "bob/pw1/1"},
      {"URL, name in other case", "/kst/auth/url/Bob/pw1", {}, 101, "connect:1:2:Bob", "Bob/pw1/1"},
      {"URL, wrong password", "/kst/auth/url/bob/PW1", {}, 401, "", "bob/PW1/0"},
      {"URL, extra segments ignored",
       "/kst/auth/url/BOB/pw1/more",
       {},
       101,
       "connect:1:2:BOB",
       "BOB/pw1/1"},
      {"URL, too few segments", "/kst/auth/url/bob", {}, 401, "", ""},
      {"Basic",
       "/",
       {"Authorization: Basic " + Base64("bob:pw1")},
       101,
       "connect:1:3:bob",
       "bob/pw1/1"},
      {"Basic, password with a colon",
       "/",
       {"Authorization: Basic " + Base64("carol:a:b")},
       401,
       "",
       ""},
      {"Basic, not base64", "/", {"Authorization: Basic !!"}, 401, "", ""},
      {"unknown scheme accepted",
       "/",
       {"Authorization: Token let me in"},
       101,
       "connect:1:0:tokenuser",
       ""},
      {"unknown scheme refused", "/", {"Authorization: Token no"}, 401, "", ""},
      {"nothing: the event decides", "/", {}, 401, "", "//0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // These are snapshots taken before the upgrade. Events from earlier cases stay in the lists,
    // so every check below compares against these counts.
    const size_t seenBefore = Seen().size();
    const size_t errorsBefore = Events.CountPrefix("error:");
    const size_t deniedBefore = Events.CountPrefix("error:Authentication Denied");
    const size_t connectsBefore = Events.CountPrefix("connect:");
    EXPECT_EQ(TryUpgrade(c.Path, c.Extra), c.Status);
    if (c.Status == 101) {
      // The 101 can reach the client before the server raises OnConnect, so the test waits for the
      // new connect event before matching it.
      ASSERT_TRUE(Events.WaitPrefix("connect:", connectsBefore + 1));
      EXPECT_EQ(Events.CountPrefix(c.Connected), 1u);
      EXPECT_EQ(Events.CountPrefix("connect:"), connectsBefore + 1);
    } else {
      // The earlier case's client may still be leaving: its disconnect can
      // come in any order with this error.
      ASSERT_TRUE(Events.WaitPrefix("error:", errorsBefore + 1));
      // Counts only denials, because the earlier client's disconnect may arrive in any order
      // around this error.
      EXPECT_EQ(Events.CountPrefix("error:Authentication Denied"), deniedBefore + 1);
    }
    const auto seen = Seen();
    // An empty Seen string means the event must not have run for this case, so the list length
    // must be unchanged.
    if (*c.Seen) {
      ASSERT_EQ(seen.size(), seenBefore + 1);
      EXPECT_EQ(seen.back(), c.Seen);
    } else {
      EXPECT_EQ(seen.size(), seenBefore);
    }
  }
}

// Switches off URL and session explicitly and leaves Basic at its default. Every upgrade below
// therefore falls through to OnAuthentication with no credentials.
TEST_F(ServerAuthTest, SwitchedOffMethodsAreNotTried) {
  Server->Authentication.URL.Enabled = false;
  Server->Authentication.Session.Enabled = false;
  Start();
  // Basic is off by default, and URL is off here: both end with the event.
  EXPECT_EQ(TryUpgrade("/kst/auth/url/bob/pw1"), 401);
  EXPECT_EQ(TryUpgrade("/", {"Authorization: Basic " + Base64("bob:pw1")}), 401);
  // With the session method off, a session request is plain HTTP (guarded
  // by nothing here) and issues nothing.
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  client.SendRaw("GET /kst/req/auth/session/bob/pw1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // rfind with position 0 tests that the answer starts with this text, which is how the plain HTTP
  // handler answers.
  EXPECT_EQ(client.RecvAll().rfind("HTTP/1.1 200 OK\r\nContent-Type", 0), 0u);
  EXPECT_EQ(Server->AuthenticationServer().Sessions().Count(), 0u);
}

TEST_F(ServerAuthTest, SessionRequestIssuesAnIdForOneUpgrade) {
  Server->RegisterProtocol("chat");
  Start();
  // Sends a raw GET and reads until the server closes, so the whole answer, head and body, can be
  // compared exactly.
  const auto request = [this](const std::string& Path) {
    TkstTestWSClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", Port()));
    client.SendRaw("GET " + Path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return client.RecvAll();
  };
  // A wrong password gets a bare 404 with no headers, yet the check is still reported to
  // OnAuthentication, as the final list shows.
  EXPECT_EQ(request("/kst/req/auth/session/bob/wrong"), "HTTP/1.1 404 Not Found\r\n\r\n");
  // Without a password segment the password is empty.
  EXPECT_EQ(request("/kst/req/auth/session/bob"), "HTTP/1.1 404 Not Found\r\n\r\n");
  const std::string answer = request("/kst/req/auth/session/bob/pw1");
  const std::string head =
      "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\n"
      "Server: kstWebSockets 2023.2.0\r\n\r\n";
  ASSERT_EQ(answer.rfind(head, 0), 0u) << answer;
  // The id is the first 32 body characters. The rest of the body must be a blank line followed by
  // the registered protocol "chat".
  const std::string id = answer.substr(head.size(), 32);
  EXPECT_EQ(answer.substr(head.size()), id + "\r\n\r\nchat\r\n");
  EXPECT_EQ(Server->AuthenticationServer().Sessions().Count(), 1u);

  // The first use upgrades with AuthType 1 and user bob. A reused id and an id that was never
  // issued are both refused, which gives the two denials awaited below.
  EXPECT_EQ(TryUpgrade("/kst/auth/session/" + id), 101);
  EXPECT_TRUE(Events.WaitPrefix("connect:1:1:bob"));
  EXPECT_EQ(TryUpgrade("/kst/auth/session/" + id), 401);
  EXPECT_EQ(TryUpgrade("/kst/auth/session/0123456789ABCDEF0123456789ABCDEF"), 401);
  EXPECT_TRUE(Events.WaitPrefix("error:Authentication Denied", 2));
  // After its single use the id is gone, so the list is empty again.
  EXPECT_EQ(Server->AuthenticationServer().Sessions().Count(), 0u);
  // The session path itself does not ask OnAuthentication.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"bob/wrong/0", "bob//0", "bob/pw1/1"}));
}

// Every call takes an explicit time point, so expiry is tested without any real waiting. The
// time-out here is 60 s.
TEST(SessionListTest, IdsAreTakenOnceAndForgottenAfterTheTimeOut) {
  using TClock = TkstWSSessionList::TClock;
  TkstWSSessionList list;
  list.SetTimeOut(std::chrono::seconds(60));
  const TClock::time_point t0 = TClock::now();
  list.Add("A", "bob", "pw", t0);
  // The second Add with "A" is ignored: the Take below returns bob's credentials, not eve's.
  list.Add("A", "eve", "x", t0);  // an id is stored once
  list.Add("B", "carol", "a:b", t0 + 30s);
  std::string user, password;
  EXPECT_TRUE(list.Take("A", user, password, t0 + 59s));
  EXPECT_EQ(user + "/" + password, "bob/pw");
  // Take removes the id, so a second Take fails even though the time-out has not passed.
  EXPECT_FALSE(list.Take("A", user, password, t0 + 59s));
  // Expired ids go without being asked for, so unused ones cannot pile up.
  for (int i = 0; i < 1000; ++i) list.Add("X" + std::to_string(i), "u", "p", t0 + 31s);
  // At t0+60s, A is already taken, while B (added at +30s) and the 1000 X ids (added at +31s) are
  // still live: 1 + 1000 = 1001. By +92s, B has expired at +90s and the X ids at +91s, so the
  // count is 0.
  EXPECT_EQ(list.Count(t0 + 60s), 1001u);
  EXPECT_EQ(list.Count(t0 + 92s), 0u);
  EXPECT_FALSE(list.Take("B", user, password, t0 + 92s));
}

// Each case stops the server, changes the settings, and starts it again. The client sends no
// credentials, yet the handshake must still reach 101 with an unauthenticated "connect:0:0:".
TEST_F(ServerAuthTest, AllowNonAuthAndTheCloseCodeLetTheHandshakeFinish) {
  const struct {
    const char* Name;
    bool AllowNonAuth;
    int CloseCode;  // set by OnAuthentication when not authenticated; 0: none
  } cases[] = {{"AllowNonAuth", true, 0}, {"close code 4001", false, 4001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Server->SetActive(false);
    Server->Authentication.AllowNonAuth = c.AllowNonAuth;
    // Captures c by reference, which is valid because the cases array lives for the whole test.
    // The close code is set only for connections that were not authenticated.
    Server->OnAuthentication = [&c](TkstWSConnectionServer* Connection, const std::string&,
                                    const std::string&, bool& Authenticated) {
      if (c.CloseCode && !Authenticated) Connection->SetAuthenticationCloseCode(c.CloseCode);
    };
    Start();
    const size_t before = Events.CountPrefix("connect:0:0:");
    TkstTestWSClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    ASSERT_EQ(client.Handshake("/"), 101);
    EXPECT_TRUE(Events.WaitPrefix("connect:0:0:", before + 1));
    TkstTestWSFrame frame;
    // With a close code set, the server follows the 101 with a close frame carrying that code.
    // Without one, the connection stays usable and a message arrives.
    if (c.CloseCode) {
      ASSERT_TRUE(client.ReadFrame(frame));
      EXPECT_EQ(frame.Opcode, kWSOpClose);
      EXPECT_EQ(frame.CloseCode(), c.CloseCode);
    } else {
      client.SendText("hi");
      EXPECT_TRUE(Events.WaitPrefix("message:"));
    }
  }
}

TEST_F(ServerAuthTest, TheWatchDogMonitorIsNeverAskedForCredentials) {
  Server->WatchDog.Enabled = true;
  Server->WatchDog.Monitor.Enabled = true;
  Start();
  // The secret is the path the monitor upgrades with. A client that uses "/" + secret is treated
  // as that monitor connection.
  const std::string secret = Server->WatchDogMonitorSecret();
  ASSERT_FALSE(secret.empty());
  TkstTestWSClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
  EXPECT_EQ(client.Handshake("/" + secret), 101);
  // An internal connection raises no events and passes no check.
  client.SendText("ping");
  // Closing and reading the reply frame shows the connection was fully served before the test
  // checks that no events or authentication checks happened.
  client.SendClose(1000);
  TkstTestWSFrame frame;
  EXPECT_TRUE(client.ReadFrame(frame));
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(Events.CountPrefix("error:"), 0u);
  // Another path is an ordinary client again.
  EXPECT_EQ(TryUpgrade("/not-" + secret.substr(1)), 401);
}

// ---------------------------------------------------------------- HTTP guard

class ServerHTTPGuardTest : public ServerAuthTest {
 protected:
  // Every GET that gets through the guard is answered with the body "served". The text's presence
  // or absence shows whether the guard let the request pass.
  void SetUp() override {
    ServerAuthTest::SetUp();
    Server->OnCommandGet = [](TkstHTTPContext&, TkstHTTPRequestInfo&,
                              TkstHTTPResponseInfo& Response) {
      Response.SetContentText("served");
    };
  }
  // Builds a GET for /page with the extra header lines and the closing blank line, then reads
  // until the server closes.
  std::string Get(const std::vector<std::string>& Extra = {}) {
    TkstTestWSClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", Port()));
    std::string request = "GET /page HTTP/1.1\r\nHost: x\r\n";
    for (const auto& line : Extra) request += line + "\r\n";
    client.SendRaw(request + "\r\n");
    return client.RecvAll();
  }
};

// Only the Basic guard sends this challenge line. The JWT test checks that the line is absent.
constexpr char kRealmLine[] = "WWW-Authenticate: Basic realm=\"kstWebSockets 2023.2.0\"\r\n";

// The same carol credentials that the upgrade path refuses are served here, because the HTTP guard
// keeps everything after the first colon as the password.
TEST_F(ServerHTTPGuardTest, BasicGuardWantsKnownCredentials) {
  Server->Authentication.Basic.Enabled = true;
  Start();
  const struct {
    const char* Name;
    std::vector<std::string> Extra;
    bool Served;
  } cases[] = {
      {"no credentials", {}, false},
      {"good credentials", {"Authorization: Basic " + Base64("bob:pw1")}, true},
      {"wrong password", {"Authorization: Basic " + Base64("bob:pw2")}, false},
      // The HTTP runtime splits at the first ":", so this password is whole.
      {"password with a colon", {"Authorization: Basic " + Base64("carol:a:b")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string answer = Get(c.Extra);
    if (c.Served) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("served"), std::string::npos);
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find(kRealmLine), std::string::npos) << answer;
      EXPECT_EQ(answer.find("served"), std::string::npos);
    }
  }
}

TEST_F(ServerHTTPGuardTest, AttachedJWTValidatorWantsAValidBearerToken) {
  const TkstTestJWT& jwt = TkstTestJWT::Get();
  // The test is skipped, with the helper's reason, when the JWT support cannot produce tokens.
  if (!jwt.Available()) GTEST_SKIP() << jwt.Error();
  auto validator = std::make_shared<TkstHTTPComponentServer_JWT>();
  validator->JWTOptions.Algorithms.HS.Secret = jwt.Secret();
  // Attaching the validator is what turns on the bearer check, both for plain requests and for
  // upgrades.
  Server->Authentication.JWT.JWT = validator;
  Start();
  const std::string token = jwt.Token("HS256");
  const struct {
    const char* Name;
    std::vector<std::string> Extra;
    bool Served;
  } cases[] = {
      {"no token", {}, false},
      {"valid token", {"Authorization: Bearer " + token}, true},
      {"tampered token", {"Authorization: Bearer " + TamperSignature(token)}, false},
      {"expired token", {"Authorization: Bearer " + jwt.Token("HS256_EXP_PAST")}, false},
      {"Basic instead", {"Authorization: Basic " + Base64("bob:pw1")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string answer = Get(c.Extra);
    if (c.Served) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
      // A refusal by the JWT validator carries no Basic realm challenge.
      EXPECT_EQ(answer.find(kRealmLine), std::string::npos) << answer;
    }
  }
  // The same token in an upgrade request.
  EXPECT_EQ(TryUpgrade("/", {"Authorization: Bearer " + token}), 101);
  // A bearer upgrade shows up as AuthType 5 in the connect event.
  EXPECT_TRUE(Events.WaitPrefix("connect:1:5:"));
  EXPECT_EQ(TryUpgrade("/", {"Authorization: Bearer " + TamperSignature(token)}), 401);
}

// With authentication off as a whole, the enabled Basic method does nothing: a plain GET is served
// and an upgrade without credentials succeeds.
TEST_F(ServerHTTPGuardTest, GuardIsOffWithAuthenticationOff) {
  Server->Authentication.Enabled = false;
  Server->Authentication.Basic.Enabled = true;
  Start();
  EXPECT_EQ(Get().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(TryUpgrade("/"), 101);
}

}  // namespace
}  // namespace kst::test
