/*
 * Tests the session list and its background cleaner through their public calls. The list is
 * checked for unique ids, lookups tied to the client IP, removal, purging by idle timeout and the
 * end-of-session callback. The cleaner is checked for its purge loop and its shutdown. Each test
 * builds its own list, so no state passes between tests.
 */
#include "http/kstHTTP_Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace kst {
namespace {

TEST(HTTPSessionList, CreatesUniqueIdsAndMatchesOnlyTheOwnIP) {
  TkstHTTPSessionList list;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const auto s = list.CreateSession("10.0.0.1");
    // Every id must be 15 alphanumeric characters, and putting all 200 into a set shows that no
    // creation repeated an id.
    ASSERT_EQ(s->SessionID().size(), 15u);
    for (char c : s->SessionID()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    ids.insert(s->SessionID());
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(list.Count(), 200u);
  const std::string id = *ids.begin();
  EXPECT_TRUE(list.GetSession(id, "10.0.0.1"));
  // A known id asked for from another IP yields no session, so a lookup succeeds only when both id
  // and IP match.
  EXPECT_FALSE(list.GetSession(id, "10.0.0.2"));
  EXPECT_FALSE(list.GetSession("nope", "10.0.0.1"));

  // A new session object with an id that is already used shows that Add refuses by id, not by
  // object identity.
  auto copy = std::make_shared<TkstHTTPSession>(id, "x");
  EXPECT_FALSE(list.Add(copy));  // id already taken
}

TEST(HTTPSessionList, PurgesOnlyStaleSessionsAndRaisesTheEndEvent) {
  TkstHTTPSessionList list;
  std::vector<std::string> ended;
  list.SetOnSessionEnd([&](const TkstHTTPSessionPtr& s) { ended.push_back(s->SessionID()); });
  list.SetSessionTimeout(60'000);
  const auto a = list.CreateSession("ip");
  const auto b = list.CreateSession("ip");
  // With a 60 s timeout, sessions created a moment ago are not idle long enough, so nothing is
  // purged and the callback stays silent.
  list.PurgeStaleSessions();
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_TRUE(ended.empty());

  list.SetSessionTimeout(-1);  // everything idle for more than -1 ms is stale
  list.PurgeStaleSessions();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(ended.size(), 2u);

  const auto c = list.CreateSession("ip");
  // Explicit removal also raises the end event, so the count reaches 3: two purged and one
  // removed. A second Remove of the same session returns false.
  EXPECT_TRUE(list.Remove(c));
  EXPECT_FALSE(list.Remove(c));
  EXPECT_EQ(ended.size(), 3u);
}

TEST(HTTPSessionCleaner, RemovesIdleSessionsInTheBackgroundAndStops) {
  TkstHTTPSessionList list;
  std::atomic<int> ended{0};
  list.SetOnSessionEnd([&](const TkstHTTPSessionPtr&) { ++ended; });
  list.SetSessionTimeout(20);
  list.CreateSession("ip");
  // The cleaner begins purging once it is constructed, with no start call. It passes every 10 ms
  // against a 20 ms timeout, so the one session should end within a few passes.
  TkstHTTPSessionCleaner cleaner(list, 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop polls against a 20 s deadline so a slow machine does not fail the test, and it exits
  // as soon as the callback has fired.
  while (ended.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(list.Count(), 0u);
  cleaner.Stop();
  cleaner.Stop();  // twice is harmless
}

TEST(HTTPSessionCleaner, StopsPromptlyWithALongInterval) {
  TkstHTTPSessionList list;
  // The destructor wakes the thread instead of sleeping out the hour.
  TkstHTTPSessionCleaner cleaner(list, 3'600'000);
}

}  // namespace
}  // namespace kst
