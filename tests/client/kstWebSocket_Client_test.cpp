/*
 * Checks client URL parsing (scheme, default port, TLS and raw-TCP flags, parameters), the
 * handshake request lines, and the generated keys.
 */
#include "client/kstWebSocket_Client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kst {
namespace {

TEST(ClientURL, SchemesPortsAndParameters) {
  struct Case {
    const char* URL;
    const char* Host;
    uint16_t Port;
    bool TLS;
    bool Raw;
    const char* Parameters;
  };
  // The default port is 80 without TLS and 443 with it; an IPv6 host keeps its brackets, and a
  // missing path becomes a slash.
  const std::vector<Case> cases = {
      {"ws://h", "h", 80, false, false, "/"},
      {"wss://h/a/b?x=1&y", "h", 443, true, false, "/a/b?x=1&y"},
      {"ws://h:8080/p", "h", 8080, false, false, "/p"},
      {"tcp://h:9000", "h", 9000, false, true, "/"},
      {"tcps://h", "h", 443, true, true, "/"},
      {"ws://[::1]:81/?q", "[::1]", 81, false, false, "/?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    const TkstWSClientURL url = ParseClientURL(c.URL);
    EXPECT_EQ(url.Host, c.Host);
    EXPECT_EQ(url.Port, c.Port);
    EXPECT_EQ(url.TLS, c.TLS);
    EXPECT_EQ(url.RawTCP, c.Raw);
    EXPECT_EQ(url.Parameters, c.Parameters);
  }
}

TEST(ClientRequest, HostLineAndOrigin) {
  TkstWSClientRequest request;
  request.Host = "h";
  request.Key = "k";
  for (const auto& [port, host] : std::vector<std::pair<uint16_t, std::string>>{
           {8080, "Host: h:8080"}, {443, "Host: h"}, {80, "Host: h"}}) {
    request.Port = port;
    const auto lines = BuildClientRequest(request);
    // The Host line leaves out ports 80 and 443 and keeps any other port.
    EXPECT_EQ(lines[1], host);
    EXPECT_EQ(lines[5], "Origin: h");
    EXPECT_EQ(lines.back(), "Sec-WebSocket-Version: 13");
  }
}

TEST(ClientAnswer, KeysAreFreshBase64) {
  // 24 characters is the Base64 length of 16 bytes; two calls must give different keys.
  EXPECT_EQ(NewClientKey().size(), 24u);
  EXPECT_NE(NewClientKey(), NewClientKey());
}

}  // namespace
}  // namespace kst
