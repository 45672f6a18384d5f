/*
 * Checks the defaults and copying of the TCP connection and the option record types. One test
 * builds a stub connection to read its routing fields, end-of-frame bytes and binary buffer. The
 * others read each record's default values, then check that Assign copies every field, accepts a
 * derived source, and rejects a source of another class with TkstAssignError, leaving the target
 * unchanged.
 */
#include "base/kstTCP_Classes.h"

#include <gtest/gtest.h>

#include <string>

namespace kst {
namespace {

TEST(TCPConnection, RoutingFieldsStartAtTheirDefaults) {
  // Local stub that overrides only the endpoint queries, enough to make the connection
  // constructible.
  struct TConn : TkstTCPConnection {
    bool GetActive() override { return false; }
    std::string GetIP() override { return ""; }
    std::string GetLocalIP() override { return ""; }
    int GetLocalPort() override { return 0; }
    int GetPort() override { return 0; }
    TwsIPVersion GetIPVersion() override { return ipV4; }
  } c;
  // Both notify flags start true, so a new connection reports its connect and disconnect unless
  // told otherwise.
  EXPECT_TRUE(c.NotifyConnection());
  EXPECT_TRUE(c.NotifyDisconnection());
  EXPECT_EQ(c.CloseCode(), 0);
  EXPECT_FALSE(c.MustDisconnect());
  EXPECT_EQ(c.TCPEndOfFrameScanBuffer(), eofScanNone);
  // End-of-frame bytes build up in call order, and ClearTCPEndOfFrame empties them again.
  c.AddTCPEndOfFrame(0x0D);
  c.AddTCPEndOfFrame(0x0A);
  EXPECT_EQ(c.TCPEndOfFrame(), (TkstBytes{0x0D, 0x0A}));
  c.ClearTCPEndOfFrame();
  EXPECT_TRUE(c.TCPEndOfFrame().empty());
  // The received-binary buffer is a stream that can be written directly, as the routing tests do.
  c.MsgBinaryReceived().Write("ab");
  EXPECT_EQ(c.MsgBinaryReceived().Size(), 2u);
}

// Most records start disabled, but the log's UnMaskFrames and the connection-freeing option start
// enabled, and several intervals and timeouts start non-zero.
TEST(OptionRecords, Defaults) {
  TkstTCPKeepAlive keep;
  EXPECT_FALSE(keep.Enabled);
  EXPECT_EQ(keep.Time, 0);
  EXPECT_EQ(keep.Interval, 0);
  TkstWSLogFile log;
  EXPECT_FALSE(log.Enabled);
  EXPECT_TRUE(log.UnMaskFrames);
  TkstWSWatchDogServer_Options dog;
  EXPECT_EQ(dog.Interval, 60);
  EXPECT_EQ(dog.Attempts, 0);
  EXPECT_FALSE(dog.Monitor.Enabled);
  EXPECT_EQ(dog.Monitor.Timeout, 10);
  TkstWSHeartBeat_Options beat;
  EXPECT_FALSE(beat.Enabled);
  EXPECT_EQ(beat.Interval, 300);
  EXPECT_EQ(beat.Timeout, 0);
  TkstWSOptimization_Options opt;
  // Connections and Channels are read through GetEnabled here, while the Assign test sets and
  // reads the Enabled fields directly.
  EXPECT_FALSE(opt.Connections.GetEnabled());
  EXPECT_EQ(opt.Connections.CacheSize, 0);
  EXPECT_FALSE(opt.Channels.GetEnabled());
  EXPECT_TRUE(opt.ConnectionsFree.GetEnabled());
  EXPECT_EQ(opt.ConnectionsFree.Interval, 60);
  TkstWSAuthentication_Token token;
  // The token name defaults to "Bearer", with an empty token.
  EXPECT_EQ(token.AuthName, "Bearer");
  EXPECT_TRUE(token.AuthToken.empty());
  TkstWSQueueServer_Options queues;
  EXPECT_EQ(queues.Text.Level, qmNone);
  EXPECT_EQ(queues.Ping.Level, qmNone);
}

// Every field is set to a non-default value before Assign, so a field that Assign skipped would
// keep its default and fail its check.
TEST(OptionRecords, AssignCopiesEveryField) {
  TkstSocketThrottle a, b;
  a.BitsPerSec = 8000;
  a.Enabled = true;
  b.Assign(a);
  EXPECT_EQ(b.BitsPerSec, 8000);
  EXPECT_TRUE(b.Enabled);

  // Nested Monitor fields are set too, so a copy that missed the nested record would fail.
  TkstWSWatchDogServer_Options dog, dog2;
  dog.Enabled = true;
  dog.Interval = 5;
  dog.Attempts = 3;
  dog.Monitor.Enabled = true;
  dog.Monitor.Timeout = 2;
  dog2.Assign(dog);
  EXPECT_TRUE(dog2.Enabled);
  EXPECT_EQ(dog2.Interval, 5);
  EXPECT_EQ(dog2.Attempts, 3);
  EXPECT_TRUE(dog2.Monitor.Enabled);
  EXPECT_EQ(dog2.Monitor.Timeout, 2);

  TkstWSOptimization_Options opt, opt2;
  opt.Connections.Enabled = true;
  opt.Connections.CacheSize = 100;
  opt.Connections.GroupLevel = 1;
  opt.Channels.Enabled = true;
  opt.ConnectionsFree.Enabled = false;
  opt.ConnectionsFree.Interval = 7;
  opt2.Assign(opt);
  EXPECT_TRUE(opt2.Connections.Enabled);
  EXPECT_EQ(opt2.Connections.CacheSize, 100);
  EXPECT_EQ(opt2.Connections.GroupLevel, 1);
  EXPECT_TRUE(opt2.Channels.Enabled);
  EXPECT_FALSE(opt2.ConnectionsFree.Enabled);
  EXPECT_EQ(opt2.ConnectionsFree.Interval, 7);

  TkstWSQueueOptions q, q2;
  q.Text.Level = qmLevel1;
  q.Binary.Level = qmLevel2;
  q.Ping.Level = qmLevel0;
  q2.Assign(q);
  EXPECT_EQ(q2.Text.Level, qmLevel1);
  EXPECT_EQ(q2.Binary.Level, qmLevel2);
  EXPECT_EQ(q2.Ping.Level, qmLevel0);

  TkstWSAuthentication_Token t, t2;
  t.AuthName = "Token";
  t.AuthToken = "abc";
  t.Enabled = true;
  t2.Assign(t);
  EXPECT_EQ(t2.AuthName, "Token");
  EXPECT_EQ(t2.AuthToken, "abc");
  EXPECT_TRUE(t2.Enabled);

  TkstWSLogFile l, l2;
  l.Enabled = true;
  l.FileName = "/tmp/x.log";
  l.UnMaskFrames = false;
  l2.Assign(l);
  EXPECT_TRUE(l2.Enabled);
  EXPECT_EQ(l2.FileName, "/tmp/x.log");
  EXPECT_FALSE(l2.UnMaskFrames);

  TkstTCPKeepAlive k, k2;
  k.Enabled = true;
  k.Time = 7200000;
  k.Interval = 1000;
  k2.Assign(k);
  EXPECT_TRUE(k2.Enabled);
  EXPECT_EQ(k2.Time, 7200000);
  EXPECT_EQ(k2.Interval, 1000);

  TkstWSHeartBeat_Options h, h2;
  h.Enabled = true;
  h.Interval = 1;
  h.Timeout = 2;
  h2.Assign(h);
  EXPECT_TRUE(h2.Enabled);
  EXPECT_EQ(h2.Interval, 1);
  EXPECT_EQ(h2.Timeout, 2);

  // A subclass source is of the same kind.
  TkstWSThrottle ws;
  ws.BitsPerSec = 1;
  TkstSocketThrottle plain;
  plain.Assign(ws);
  EXPECT_EQ(plain.BitsPerSec, 1);
}

// Assigning from an unrelated record raises TkstAssignError with a message naming the source class
// first and the target second, and changes nothing in the target.
TEST(OptionRecords, AssignFromAnotherClassRaises) {
  TkstSocketThrottle throttle;
  TkstWSHeartBeat_Options beat;
  throttle.BitsPerSec = 5;
  try {
    throttle.Assign(beat);
    FAIL() << "assigned";
  } catch (const TkstAssignError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign TkstWSHeartBeat_Options to TkstSocketThrottle");
  }
  EXPECT_EQ(throttle.BitsPerSec, 5);  // untouched
  TkstWSAuthentication_URL url;
  TkstWSAuthentication_Basic basic;
  // Other pairs of different record classes are rejected in the same way.
  EXPECT_THROW(url.Assign(basic), TkstAssignError);
  TkstWSConnections_Options conns;
  TkstWSConnectionsFree_Options freeing;
  EXPECT_THROW(conns.Assign(freeing), TkstAssignError);
}

}  // namespace
}  // namespace kst
