/*
 * Unit tests for the state a WebSocket connection keeps with no network: its defaults, the
 * comma-separated subscription list and its events, the per-level write queues, pong matching
 * against pending pings, and the write error raised when no TCP connection exists. The fixture's
 * connection records each subscription event as "+name" or "-name", so tests can check both order
 * and duplicates.
 */
#include "protocol/kstWebSocket_Classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/kstWebSocket_Connection.h"

namespace kst {
namespace {

// A connection bound to no TCP connection: enough for its own state.
class WSConnectionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FConnection.OnSubscription = [this](TkstWSConnection* C, const std::string& Name) {
      EXPECT_EQ(C, &FConnection);
      FEvents.push_back("+" + Name);
    };
    FConnection.OnUnSubscription = [this](TkstWSConnection*, const std::string& Name) {
      FEvents.push_back("-" + Name);
    };
  }

  TkstWSConnection_TCP FConnection;
  std::vector<std::string> FEvents;
};

TEST_F(WSConnectionStateTest, DefaultsOfANewConnection) {
  EXPECT_EQ(FConnection.CloseCode(), 0);
  EXPECT_EQ(FConnection.ProtocolVersion(), spRFC6455);
  EXPECT_FALSE(FConnection.Masked());
  EXPECT_FALSE(FConnection.ValidateUTF8());
  EXPECT_TRUE(FConnection.RaiseDisconnectExceptions());
  EXPECT_EQ(FConnection.FragmentedMessages(), frgOnlyBuffer);
  EXPECT_TRUE(FConnection.CleanDisconnect());
  EXPECT_FALSE(FConnection.Disconnected());
  EXPECT_FALSE(FConnection.Enabled());
  EXPECT_EQ(FConnection.LastPing(), TkstDateTime());
  EXPECT_FALSE(FConnection.Extensions().ExtensionNegotiated());
  EXPECT_EQ(FConnection.QueueOptions().Text.Level, qmNone);
  EXPECT_EQ(FConnection.ReadTimeOut(), 10);
  EXPECT_TRUE(FConnection.NotifyConnection());
  EXPECT_TRUE(FConnection.NotifyDisconnection());
}

TEST_F(WSConnectionStateTest, SubscribeSkipsNamesAlreadyPresent) {
  // The repeated "a" raises no second event and is not stored twice; LastSubscription is the last
  // name actually added, here "b".
  FConnection.DoSubscribe("a,b,a");
  EXPECT_EQ(FEvents, (std::vector<std::string>{"+a", "+b"}));
  EXPECT_EQ(FConnection.Subscriptions(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(FConnection.LastSubscription(), "b");
  FConnection.DoSubscribe("b");
  EXPECT_EQ(FEvents.size(), 2u);
}

TEST_F(WSConnectionStateTest, UnsubscribeRaisesOnlyForSubscribedNames) {
  FConnection.DoSubscribe("a");
  // Names that are not subscribed are skipped without an event, so "never" yields no "-never".
  FConnection.DoUnSubscribe("never,a");
  EXPECT_EQ(FEvents, (std::vector<std::string>{"+a", "-a"}));
  EXPECT_TRUE(FConnection.Subscriptions().empty());
  EXPECT_EQ(FConnection.LastUnSubscription(), "a");
}

TEST_F(WSConnectionStateTest, SubscribedAnswersForAnyOfTheNames) {
  EXPECT_TRUE(FConnection.Subscribed("")) << "an empty argument always matches";
  EXPECT_FALSE(FConnection.Subscribed("a"));
  // Names are not trimmed: this stores "b" and " c", which is why " c" matches below and "c" does
  // not.
  FConnection.DoSubscribe("b, c");
  EXPECT_TRUE(FConnection.Subscribed("x,b"));
  EXPECT_TRUE(FConnection.Subscribed(" c")) << "blanks belong to the name";
  EXPECT_FALSE(FConnection.Subscribed("c"));
  FConnection.DoSubscribe("\"q,r\"");
  EXPECT_TRUE(FConnection.Subscribed("\"q,r\"")) << "a quoted name may hold a comma";
}

TEST_F(WSConnectionStateTest, QueuedWritesWaitInTheirLevelAndGoWhenDisconnected) {
  // Each write kind is routed by its own level: text to level 1, binary to level 2 and ping to
  // level 0, as the three counts below confirm.
  FConnection.QueueOptions().Text.Level = qmLevel1;
  FConnection.QueueOptions().Binary.Level = qmLevel2;
  FConnection.QueueOptions().Ping.Level = qmLevel0;
  TkstMemoryStream Data;
  Data.Write("abc");
  FConnection.WriteData("one");
  FConnection.WriteData(Data, 0, stmNone);
  Data.Clear();  // the queue holds its own copy
  FConnection.Ping("p");
  ASSERT_EQ(FConnection.QueueLevel1().Count(), 1u);
  ASSERT_EQ(FConnection.QueueLevel2().Count(), 1u);
  ASSERT_EQ(FConnection.QueueLevel0().Count(), 1u);
  {
    // The guard's scope is kept short so that it has ended before the connection's own calls below
    // use the queue.
    TkstThreadListGuard<TkstQueueObjectRef> Guard(FConnection.QueueLevel2());
    EXPECT_EQ(Guard.Items()[0]->FOpCode, opBinary);
    EXPECT_EQ(Guard.Items()[0]->FStream.AsString(), "abc");
  }
  EXPECT_TRUE(FConnection.HasQueuedWrites());
  // Marking the connection disconnected drops the queued writes, so HasQueuedWrites turns false
  // and level 1 is empty.
  FConnection.SetDisconnected(true);
  EXPECT_FALSE(FConnection.HasQueuedWrites());
  EXPECT_EQ(FConnection.QueueLevel1().Count(), 0u);
}

TEST_F(WSConnectionStateTest, FlushBeforeTheHandshakeKeepsTheQueue) {
  FConnection.QueueOptions().Text.Level = qmLevel0;
  // Enabled is false on a new connection, which the test treats as before the handshake: flushing
  // then leaves the write queued instead of sending or dropping it.
  FConnection.WriteData("early");
  FConnection.FlushQueues();
  EXPECT_EQ(FConnection.QueueLevel0().Count(), 1u);
}

TEST_F(WSConnectionStateTest, PongMatchingTakesTheFirstEqualPing) {
  auto& List = FConnection.QueuePingList();
  using TMatch = TkstThreadListQueuePings::TMatch;
  EXPECT_EQ(List.MatchPong("x"), TMatch::pmEmpty);
  List.Add(std::make_shared<TkstPing>(NowDateTime(), "a"));
  List.Add(std::make_shared<TkstPing>(NowDateTime(), "b"));
  // Two pending pings share the text "a"; a match removes only the first of them, leaving "b" then
  // "a".
  List.Add(std::make_shared<TkstPing>(NowDateTime(), "a"));
  // Case matters: "A" matches nothing and removes nothing, as the final count of two out of three
  // shows.
  EXPECT_EQ(List.MatchPong("A"), TMatch::pmMismatch) << "exact comparison";
  EXPECT_EQ(List.MatchPong("a"), TMatch::pmMatched);
  TkstThreadListGuard<TkstPingRef> Guard(List);
  ASSERT_EQ(Guard.Items().size(), 2u);
  EXPECT_EQ(Guard.Items()[0]->FText, "b");
  EXPECT_EQ(Guard.Items()[1]->FText, "a");
}

TEST_F(WSConnectionStateTest, WritesWithoutATCPConnectionFailAsWriteErrors) {
  // Enabled plus the RFC 6455 transport makes the write go for the socket, which does not exist,
  // so it raises instead of being ignored.
  FConnection.SetEnabled(true);
  FConnection.SetTransport(trpRFC6455);
  try {
    FConnection.WriteData("x");
    FAIL() << "no exception";
  } catch (const TkstWSException& E) {
    EXPECT_STREQ(E.what(), "Error writing message Disconnected..");
  }
}

}  // namespace
}  // namespace kst
