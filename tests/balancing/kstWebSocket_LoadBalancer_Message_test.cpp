// The link's messages, byte-exact.
#include "balancing/kstWebSocket_LoadBalancer_Message.h"

#include <gtest/gtest.h>

#include "base/kstBase_Exceptions.h"

namespace kst {
namespace {

// Each control message is a JSON object whose fields keep a fixed order after "method". Booleans
// and the port are unquoted, and a newline inside a value is written as \n.
TEST(LoadBalancerMessage, ControlMessagesByteExact) {
  EXPECT_EQ(TkstWSLoadBalancerServerData{"5F3A"}.Text(),
            R"({"method":"kst@lb@server@data","guid":"5F3A"})");
  EXPECT_EQ((TkstWSLoadBalancerServerBinding{"10.0.0.1", 8080, false}.Text()),
            R"({"method":"kst@lb@server@binding","host":"10.0.0.1","port":8080,"ssl":false})");
  EXPECT_EQ((TkstWSLoadBalancerServerBinding{"h", 443, true}.Text()),
            R"({"method":"kst@lb@server@binding","host":"h","port":443,"ssl":true})");
  EXPECT_EQ(
      (TkstWSLoadBalancerClientConnection{true, "AB12", "127.0.0.1", "news\nsport", "chat"}.Text()),
      R"({"method":"kst@lb@client@connection","active":true,"guid":"AB12",)"
      R"("ip":"127.0.0.1","channel":"news\nsport","protocol":"chat"})");
  EXPECT_EQ((TkstWSLoadBalancerClientConnection{false, "AB12", "::1", "", ""}.Text()),
            R"({"method":"kst@lb@client@connection","active":false,"guid":"AB12",)"
            R"("ip":"::1","channel":"","protocol":""})");
}

// Text that is not a control object yields an empty Method. That covers a relayed message with its
// length prefix and the bare ready word.
TEST(LoadBalancerMessage, ControlMessagesReadBack) {
  const auto client = ReadLoadBalancerControl(
      TkstWSLoadBalancerClientConnection{true, "G", "1.2.3.4", "a\nb", "p"}.Text());
  EXPECT_EQ(client.Method, "kst@lb@client@connection");
  EXPECT_TRUE(client.Client.Active);
  EXPECT_EQ(client.Client.Guid, "G");
  EXPECT_EQ(client.Client.Channel, "a\nb");
  const auto binding =
      ReadLoadBalancerControl(TkstWSLoadBalancerServerBinding{"h", 81, true}.Text());
  EXPECT_EQ(binding.Binding, (TkstWSLoadBalancerServerBinding{"h", 81, true}));
  EXPECT_EQ(ReadLoadBalancerControl("017{\"guid\":\"\"}text").Method, "");
  EXPECT_EQ(ReadLoadBalancerControl("kst@lb@server@ready").Method, "");
}

// The prefix is the header length in three zero-padded decimal digits: a 38-character header gives
// "038".
TEST(LoadBalancerMessage, RelayedTextLengthPrefix) {
  const struct {
    size_t HeaderLength;
    const char* Prefix;
  } cases[] = {{0, "000"}, {38, "038"}, {64, "064"}, {100, "100"}, {999, "999"}};
  for (const auto& c : cases) {
    const std::string header(c.HeaderLength, 'h');
    const std::string wire = TkstWSLoadBalancerMessage::Compose(header, "text");
    EXPECT_EQ(wire, c.Prefix + header + "text") << c.HeaderLength;
  }
  // A header past 999 characters cannot be framed: refused, not corrupted.
  EXPECT_THROW(TkstWSLoadBalancerMessage::Compose(std::string(1000, 'h'), "t"), TkstWSException);
  // Write frames its own header, so a 990-character Include plus the other fields goes past 999
  // and throws as well.
  TkstWSLoadBalancerMessage big;
  big.Include = std::string(990, 'A');
  EXPECT_THROW(big.Write(), TkstWSException);
}

TEST(LoadBalancerMessage, RelayedTextByteExactAndReadBack) {
  // This header is 79 characters long, hence the prefix "079". Read splits the header from the
  // text by that length and recovers each field.
  TkstWSLoadBalancerMessage m{"", "news", "chat", "G1,G2", "G3", "hello {world}"};
  const std::string header =
      R"({"guid":"","channel":"news","protocol":"chat","include":"G1,G2","exclude":"G3"})";
  EXPECT_EQ(m.Write(), "079" + header + "hello {world}");
  TkstWSLoadBalancerMessage back;
  ASSERT_TRUE(TkstWSLoadBalancerMessage::Read(m.Write(), back));
  EXPECT_EQ(back.Channel, "news");
  EXPECT_EQ(back.Protocol, "chat");
  EXPECT_EQ(back.Include, "G1,G2");
  EXPECT_EQ(back.Exclude, "G3");
  EXPECT_EQ(back.Text, "hello {world}");
  EXPECT_EQ(back.Guid, "");
  // Text that itself looks like a header stays text.
  TkstWSLoadBalancerMessage write{"ABC", "", "", "", "", "012{\"guid\":\"X\"}"};
  ASSERT_TRUE(TkstWSLoadBalancerMessage::Read(write.Write(), back));
  EXPECT_EQ(back.Guid, "ABC");
  EXPECT_EQ(back.Text, "012{\"guid\":\"X\"}");
  // Refused inputs: empty text, too short to hold a prefix, a non-digit prefix, and a declared
  // length of 99 that is longer than what follows.
  for (const char* bad : {"", "12", "x12{}", "099{\"guid\":\"\"}"})
    EXPECT_FALSE(TkstWSLoadBalancerMessage::Read(bad, back)) << bad;
}

// Binary frames use a ten-digit GUID length, then the GUID, then the raw bytes: "ABC" gives
// "0000000003ABC".
TEST(LoadBalancerMessage, RelayedBinaryTenDigitLength) {
  TkstWSLoadBalancerBinary write{"ABC", {0, 1, 0xFF}};
  const TkstBytes wire = write.Write();
  const std::string expected = std::string("0000000003ABC") + std::string("\x00\x01\xFF", 3);
  EXPECT_EQ(std::string(wire.begin(), wire.end()), expected);
  TkstWSLoadBalancerBinary back;
  ASSERT_TRUE(TkstWSLoadBalancerBinary::Read(wire, back));
  EXPECT_EQ(back.Guid, "ABC");
  EXPECT_EQ(back.Data, (TkstBytes{0, 1, 0xFF}));

  // A broadcast: an empty header; the data read back without the digits.
  const TkstBytes broadcast = TkstWSLoadBalancerBinary{"", {7, 8}}.Write();
  EXPECT_EQ(std::string(broadcast.begin(), broadcast.end()), std::string("0000000000\x07\x08"));
  ASSERT_TRUE(TkstWSLoadBalancerBinary::Read(broadcast, back));
  EXPECT_EQ(back.Guid, "");
  EXPECT_EQ(back.Data, (TkstBytes{7, 8}));

  // Refused inputs: empty, only nine digits, a non-digit inside the prefix, and a declared length
  // of 9 when only 3 bytes follow.
  for (const std::string bad : {"", "000000000", "00000000x1A", "0000000009ABC"})
    EXPECT_FALSE(TkstWSLoadBalancerBinary::Read(TkstBytes(bad.begin(), bad.end()), back)) << bad;
}

// The scheme is matched in any letter case, and only wss sets ssl. Entries without a port or with
// a second colon are dropped. The rest keep their order.
TEST(LoadBalancerMessage, BindingLines) {
  const auto bindings = LoadBalancerBindings({
      "ws://example.org:8080",
      "WSS://secure.example.org:443",
      "wSs://mixed:8443",
      "wss://no-port",
      "ws://a:1:2",
      "http://plain:80",
  });
  const std::vector<TkstWSLoadBalancerServerBinding> expected = {
      {"example.org", 8080, false},
      {"secure.example.org", 443, true},
      {"mixed", 8443, true},
      {"plain", 80, false},
  };
  EXPECT_EQ(bindings, expected);
}

}  // namespace
}  // namespace kst
