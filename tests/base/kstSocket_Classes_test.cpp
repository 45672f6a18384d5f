/*
 * Checks the socket connection base through a stub with fixed endpoint values. It covers the Guid
 * made on first read, the stored copy of a raw exception, the one-time Free with SharedSelf, the
 * range of indexed locks and the byte counters.
 */
#include "base/kstSocket_Classes.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kst {
namespace {

class TFakeConnection : public TkstSocketConnection {
 public:
  bool GetActive() override { return true; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int GetLocalPort() override { return 80; }
  int GetPort() override { return 50000; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
};

// Guid is made on first read and returned unchanged afterwards, and each connection gets its own.
TEST(SocketConnection, GuidIsMadeOnceAndDiffersBetweenConnections) {
  TFakeConnection a, b;
  const std::string first = a.Guid();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(a.Guid(), first);
  EXPECT_NE(b.Guid(), first);
}

TEST(SocketConnection, ConcurrentFirstReadsAgreeOnOneGuid) {
  TFakeConnection c;
  std::vector<std::string> seen(8);
  std::vector<std::thread> readers;
  // Eight threads race on the first read; all must get the same value, so only one Guid may be
  // kept.
  for (size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = c.Guid(); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

TEST(SocketConnection, RawExceptionIsCopiedAsItsOwnClass) {
  TFakeConnection c;
  EXPECT_EQ(c.RawException(), nullptr);
  {
    const TkstWSException original("Invalid close code");
    // The connection keeps its own copy with the original's class, so it outlives the original's
    // scope.
    c.SetRawException(&original);
  }  // the copy outlives the original
  ASSERT_NE(c.RawException(), nullptr);
  EXPECT_STREQ(c.RawException()->ClassName(), "TkstWSException");
  EXPECT_EQ(c.RawException()->Message(), "Invalid close code");
  EXPECT_NE(dynamic_cast<const TkstWSException*>(c.RawException().get()), nullptr);

  // An exception outside the TkstException family is stored as a plain TkstException with the same
  // message.
  const std::runtime_error foreign("socket gone");
  c.SetRawException(&foreign);
  EXPECT_STREQ(c.RawException()->ClassName(), "TkstException");
  EXPECT_EQ(c.RawException()->Message(), "socket gone");

  c.SetRawException(nullptr);  // stores nothing, keeps the last one
  EXPECT_EQ(c.RawException()->Message(), "socket gone");
}

TEST(SocketConnection, FreeHappensOnceAndSharedSelfFollowsOwnership) {
  auto owned = std::make_shared<TFakeConnection>();
  EXPECT_FALSE(owned->Freed());
  // Free returns true only for the call that actually frees; later calls return false.
  EXPECT_TRUE(owned->Free());
  EXPECT_FALSE(owned->Free());
  EXPECT_TRUE(owned->Freed());
  EXPECT_EQ(owned->SharedSelf(), owned);
  // SharedSelf is null for an object that no shared_ptr owns.
  TFakeConnection loose;
  EXPECT_EQ(loose.SharedSelf(), nullptr);
}

TEST(SocketConnection, IndexedLocksAreCheckedAndCountersStartAtZero) {
  TFakeConnection c;
  c.LockCSIndexed(5);
  c.UnlockCSIndexed(5);
  // Valid indexes run from 0 to 5; both 6 and -1 raise TkstListError.
  EXPECT_THROW(c.LockCSIndexed(6), TkstListError);
  EXPECT_THROW(c.LockCSIndexed(-1), TkstListError);
  EXPECT_EQ(c.RecBytes(), 0);
  EXPECT_EQ(c.SendBytes(), 0);
  c.AddRecBytes(10);
  c.AddSendBytes(3);
  EXPECT_EQ(c.RecBytes(), 10);
  EXPECT_EQ(c.SendBytes(), 3);
  EXPECT_EQ(c.Transport(), trpUndefined);
  EXPECT_EQ(c.Data(), nullptr);
  EXPECT_FALSE(c.IsInternal());
  EXPECT_FALSE(c.Disconnected());
}

}  // namespace
}  // namespace kst
