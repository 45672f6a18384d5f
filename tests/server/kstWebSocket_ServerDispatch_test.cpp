// The first request of a new connection, over real loopback sockets: what
// each kind of client gets, and that odd input ends in a clear outcome.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "server/kstWebSocket_Handshake.h"
#include "server/kstWebSocket_ServerTestFixture.h"
#include "support/kstTestWSClient.h"

namespace kst::test {
namespace {

using namespace std::chrono_literals;

class ServerDispatchTest : public TServerTest {};

std::string Request(const std::string& Head) { return Head + "\r\n"; }

// ---------------------------------------------------------------- outcomes

enum TOutcome { kUpgraded, kHTTPAnswer, kDropped };

struct TDispatchCase {
  const char* Name;
  std::string Bytes;
  TOutcome Outcome;
};

TEST_F(ServerDispatchTest, EachKindOfFirstRequestGetsItsOutcome) {
  const std::string upgrade = TkstTestWSClient::UpgradeRequest("/chat");
  const TDispatchCase cases[] = {
      {"upgrade", upgrade + "\r\n", kUpgraded},
      {"upgrade in lower case", "get /chat http/1.1\r\nhost: x\r\nupgrade: websocket\r\n"
                                "connection: upgrade\r\nsec-websocket-key: " +
                                    std::string(kWSSampleKey) + "\r\n\r\n",
       kUpgraded},
      {"plain GET", Request("GET / HTTP/1.1\r\nHost: x\r\n"), kHTTPAnswer},
      {"first line without HTTP/1.",
       "GET /chat HTTP/2.0\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: " +
           std::string(kWSSampleKey) + "\r\n\r\n",
       kDropped},
      {"first line without any version",
       "GET /chat\r\nUpgrade: websocket\r\nSec-WebSocket-Key: x\r\n\r\n", kDropped},
      // The Accept line must be exactly the event-stream type to mean SSE.
      {"Accept with more types than event-stream",
       Request("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream, text/html\r\n"),
       kHTTPAnswer},
      {"event stream with the fallback off",
       Request("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"), kDropped},
      {"policy request followed by NUL", std::string("<policy-file-request/>\0", 23), kDropped},
      {"unknown protocol", "HELLO SERVER\r\n", kDropped},
      {"binary garbage with NUL and line ends", std::string("\xFF\x00\r\n\r\n\x81\x85", 8),
       kDropped},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkstTestWSClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    client.SendRaw(c.Bytes);
    switch (c.Outcome) {
      case kUpgraded:
        EXPECT_EQ(client.ReadResponseHead(), 101);
        EXPECT_EQ(client.ResponseHeader("Sec-WebSocket-Accept"), kWSSampleAccept);
        break;
      case kHTTPAnswer: {
        const std::string answer = client.RecvAll();
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
        EXPECT_TRUE(client.PeerClosedNow());
        break;
      }
      case kDropped:
        EXPECT_EQ(client.RecvAll(), "");
        EXPECT_TRUE(client.PeerClosedNow());
        break;
    }
  }
  // Only the two upgrades became WebSocket connections.
  EXPECT_EQ(Events.CountPrefix("connect:"), 2u);
}

}  // namespace
}  // namespace kst::test
