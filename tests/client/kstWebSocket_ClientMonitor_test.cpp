// The client as a server watchdog's monitor: the connection it opens is the
// server's own (no application events, no authentication), and a monitor
// that cannot connect restarts the server at every check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "client/kstWebSocket_Client.h"
#include "server/kstWebSocket_ServerTestFixture.h"
#include "support/kstTestCerts.h"

namespace kst::test {
namespace {

// A loopback port nothing listens on (bound once, then let go).
uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ClientMonitorTest : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    Server->WatchDog.Enabled = true;
    Server->WatchDog.Interval = 1;
    Server->WatchDog.Monitor.Enabled = true;
    Server->WatchDog.Monitor.Timeout = 5;
    // The client's connector, with each target and result recorded.
    Server->SetMonitorConnector(
        [this, connect = ClientMonitorConnector()](const TkstWSMonitorTarget& Target) {
          const bool connected = connect(Target);
          std::lock_guard<std::mutex> guard(FChecksLock);
          FChecks.push_back({Target, connected});
          return connected;
        });
  }
  struct TCheck {
    TkstWSMonitorTarget Target;
    bool Connected;
  };
  std::vector<TCheck> Checks() {
    std::lock_guard<std::mutex> guard(FChecksLock);
    return FChecks;
  }
  bool WaitChecks(size_t Count) {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    while (Checks().size() < Count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::mutex FChecksLock;
  std::vector<TCheck> FChecks;
};

TEST_F(ClientMonitorTest, MonitorConnectionIsInternal) {
  // Authentication on with nobody allowed: only the monitor gets in.
  Server->Authentication.Enabled = true;
  Server->Authentication.AllowNonAuth = false;
  Start();
  ASSERT_TRUE(WaitChecks(3));
  for (const auto& check : Checks()) {
    EXPECT_TRUE(check.Connected);
    EXPECT_EQ(check.Target.Host, "127.0.0.1");
    EXPECT_EQ(check.Target.Port, Port());
    EXPECT_FALSE(check.Target.TLS);
    EXPECT_EQ(check.Target.Parameters.rfind("/", 0), 0u);
    EXPECT_GT(check.Target.Parameters.size(), 1u);
  }
  EXPECT_EQ(Events.CountPrefix("startup"), 1u);
  EXPECT_EQ(Events.CountPrefix("shutdown"), 0u);
  EXPECT_EQ(Events.CountPrefix("connect:"), 0u);
  EXPECT_EQ(Events.CountPrefix("disconnect:"), 0u);
  EXPECT_EQ(Events.CountPrefix("message:"), 0u);
  EXPECT_EQ(Events.CountPrefix("error:"), 0u);
  EXPECT_EQ(Events.CountPrefix("exception:"), 0u);

  // Another client is refused by the same server.
  TkstWSClient client;
  client.Host = "127.0.0.1";
  client.Port = Port();
  EXPECT_FALSE(client.Connect(5000));
}

TEST_F(ClientMonitorTest, TLSPortWithoutListenerRestartsAtEveryCheck) {
  const TkstTestCerts certs;
  const uint16_t tlsPort = UnusedPort();
  Server->SSLOptions().CertFile = certs.ServerCertFile();
  Server->SSLOptions().KeyFile = certs.ServerKeyFile();
  Server->SSLOptions().Port = tlsPort;
  Server->SetSSL(true);
  Start();
  // Every check fails and restarts the server: three restarts after the
  // first start.
  ASSERT_TRUE(Events.WaitPrefix("startup", 4));
  EXPECT_GE(Events.CountPrefix("shutdown"), 3u);
  const auto checks = Checks();
  ASSERT_GE(checks.size(), 3u);
  for (const auto& check : checks) {
    EXPECT_FALSE(check.Connected);
    EXPECT_TRUE(check.Target.TLS);
    EXPECT_EQ(check.Target.Port, tlsPort);
  }
}

}  // namespace
}  // namespace kst::test
