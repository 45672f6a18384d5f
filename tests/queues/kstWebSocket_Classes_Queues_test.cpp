/*
 * Checks the queues that hold connections and channel subscriptions: the base queue's lookup,
 * deletion and sorting, the bounded FIFO, the grouped connection cache and the channel list. A
 * fake connection with a fixed GUID stands in for a socket, so entries can be made from plain
 * strings. The last two tests run four threads at once and check counts that only come out right
 * if concurrent adds, lookups and removes on one shared queue don't interfere.
 */
#include "queues/kstWebSocket_Classes_Queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kst {
namespace {

// A connection with a fixed GUID and no socket.
class TFakeConnection : public TkstSocketConnection {
 public:
  // FGuid is set directly so GetGuid returns the given value. The overrides return fixed values
  // since there is no socket.
  explicit TFakeConnection(std::string Guid) { FGuid = std::move(Guid); }
  bool GetActive() override { return true; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int GetLocalPort() override { return 0; }
  int GetPort() override { return 0; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
};

TkstConnectionRef Conn(const std::string& Guid) { return std::make_shared<TFakeConnection>(Guid); }

// Lists GUIDs in order so whole result lists compare in one check.
std::vector<std::string> Guids(const std::vector<TkstConnectionRef>& List) {
  std::vector<std::string> out;
  for (const auto& c : List) out.push_back(c->GetGuid());
  return out;
}

// GetItem returns the first item with the ID, and DeleteItem by ID removes only that one, so a2 is
// found next. The queue then holds b, a2: index 5 fails, index 1 removes a2, and one item is left.
TEST(QueueBase, FindsFirstByIdAndRemovesOnlyThatOne) {
  TkstQueue queue;
  auto a1 = std::make_shared<TkstQueueItemBase>("A");
  auto b = std::make_shared<TkstQueueItemBase>("B");
  auto a2 = std::make_shared<TkstQueueItemBase>("A");
  queue.AddItem(a1);
  queue.AddItem(b);
  queue.AddItem(a2);
  EXPECT_EQ(queue.GetItem("A"), a1);
  EXPECT_EQ(queue.GetItem("a"), nullptr) << "IDs compare case-sensitively";
  EXPECT_TRUE(queue.DeleteItem("A"));
  EXPECT_EQ(queue.GetItem("A"), a2);
  EXPECT_EQ(queue.GetItemByIndex(0), b);
  EXPECT_EQ(queue.GetItemByIndex(2), nullptr);
  EXPECT_FALSE(queue.DeleteItem("missing"));
  EXPECT_FALSE(queue.DeleteItem(size_t{5}));
  EXPECT_TRUE(queue.DeleteItem(size_t{1}));
  EXPECT_EQ(queue.GetItem("A"), nullptr);
  EXPECT_EQ(queue.GetCount(), 1u);
}

// SortByOrder(true) sorts ascending and false descending. After deleting id2 from id3, id2, id1,
// index 1 holds id1, so index lookups follow the sorted order.
TEST(QueueBase, SortByOrderKeepsLookupsRight) {
  TkstQueue queue;
  for (int order : {3, 1, 2}) {
    auto item = std::make_shared<TkstQueueItemBase>("id" + std::to_string(order));
    item->SetOrder(order);
    queue.AddItem(item);
  }
  queue.SortByOrder(true);
  EXPECT_EQ(queue.GetItemByIndex(0)->GetID(), "id1");
  queue.SortByOrder(false);
  EXPECT_EQ(queue.GetItemByIndex(0)->GetID(), "id3");
  EXPECT_TRUE(queue.DeleteItem("id2"));
  EXPECT_EQ(queue.GetItemByIndex(1)->GetID(), "id1");
}

// With capacity 2, adding z drops x, the oldest.
TEST(FIFOQueue, DropsTheOldestWhenFull) {
  TkstFIFOQueue fifo(2);
  for (const char* id : {"x", "y", "z"}) fifo.AddItem(std::make_shared<TkstQueueItemBase>(id));
  EXPECT_EQ(fifo.GetCount(), 2u);
  EXPECT_EQ(fifo.GetItem("x"), nullptr);
  EXPECT_NE(fifo.GetItem("z"), nullptr);
}

TEST(ConnectionCache, LookupAddsToTheGroupCacheAndEvictsTheOldest) {
  // Here the three A GUIDs end up in one group and the B GUID in another, giving two groups
  // holding four connections.
  TkstCacheQueueListConnections cache(/*CacheSize=*/2, /*GroupLevel=*/1);
  const std::vector<std::string> guids = {
      "A0000000000000000000000000000001", "A0000000000000000000000000000002",
      "A0000000000000000000000000000003", "B0000000000000000000000000000001"};
  std::vector<TkstConnectionRef> conns;
  for (const auto& g : guids) {
    conns.push_back(Conn(g));
    cache.AddConnection(conns.back());
  }
  EXPECT_EQ(cache.GroupCount(), 2u);
  EXPECT_EQ(cache.GetCount(), 4u);
  // Each lookup puts the GUID in its group's cache of size 2. After three lookups the first has
  // been evicted, leaving guids[1] and guids[2].
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.GetConnection(guids[i]), conns[i]);
  EXPECT_EQ(cache.GetGroup(guids[0])->CachedIDs(), (std::vector<std::string>{guids[1], guids[2]}));

  // Deleting a connection also drops it from the group cache, so a later lookup finds nothing.
  EXPECT_TRUE(cache.DeleteItem(guids[2]));
  EXPECT_EQ(cache.GetConnection(guids[2]), nullptr) << "removed from the cache as well";
  EXPECT_EQ(cache.GetConnection("unknown"), nullptr);
  EXPECT_EQ(cache.GetCount(), 3u);
}

TEST(ConnectionCache, GroupLevelZeroKeepsOneGroupWithAnEmptyKey) {
  // Group level 0 puts every GUID in one group named by the empty string, and any key resolves to
  // it.
  TkstCacheQueueListConnections cache(100, 0);
  cache.AddConnection(Conn("A1"));
  cache.AddConnection(Conn("B1"));
  ASSERT_EQ(cache.GroupCount(), 1u);
  EXPECT_EQ(cache.GetGroup("anything")->QueueName(), "");
  EXPECT_NE(cache.GetConnection("B1"), nullptr);
}

TEST(Channels, SubscribeLookupAndDisconnect) {
  TkstQueueListChannels channels;
  auto c1 = Conn("C1"), c2 = Conn("C2");
  // AddItem returns false when the connection is already in that channel.
  EXPECT_TRUE(channels.AddItem(std::make_shared<TkstQueueItemChannel>(c1, "news")));
  EXPECT_FALSE(channels.AddItem(std::make_shared<TkstQueueItemChannel>(c1, "news")))
      << "a connection joins a channel once";
  EXPECT_TRUE(channels.AddItem(std::make_shared<TkstQueueItemChannel>(c2, "news")));
  EXPECT_TRUE(channels.AddItem(std::make_shared<TkstQueueItemChannel>(c1, "sport")));

  std::vector<TkstConnectionRef> list;
  channels.GetConnections("news", list);
  // A channel's members are listed newest first, and channel names are joined newest first as
  // well.
  EXPECT_EQ(Guids(list), (std::vector<std::string>{"C2", "C1"})) << "last subscribed first";
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "sport,news");

  std::vector<TkstQueueItemRef> joined;
  channels.GetChannels("C1", joined);
  EXPECT_EQ(joined.size(), 2u);

  EXPECT_TRUE(channels.DeleteItem("news", "C2"));
  EXPECT_FALSE(channels.DeleteItem("nowhere", "C2"));
  // Deleting by GUID alone removes the connection from every channel, which brings the count to 0.
  channels.DeleteItem("C1");  // disconnect: out of every channel
  for (const char* name : {"news", "sport"}) {
    list.clear();
    channels.GetConnections(name, list);
    EXPECT_TRUE(list.empty()) << name;
  }
  EXPECT_EQ(channels.GetCount(), 0u);
}

// GetConnections creates a missing channel entry, so the name list grows although nobody
// subscribed.
TEST(Channels, LookingUpAnUnknownChannelLeavesAnEmptyEntry) {
  TkstQueueListChannels channels;
  std::vector<TkstConnectionRef> list;
  channels.GetConnections("ghost", list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(channels.ChannelCount(), 1u);
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "ghost");
}

// Four threads each try to add all 200 connections to one channel. Exactly 200 adds may succeed,
// so the duplicate check and the insert must not interleave between threads.
TEST(Channels, ConcurrentSubscribersAddEachConnectionOnce) {
  TkstQueueListChannels channels;
  constexpr int kConnections = 200;
  std::vector<TkstConnectionRef> conns;
  for (int i = 0; i < kConnections; ++i) conns.push_back(Conn("G" + std::to_string(i)));
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (const auto& c : conns)
        if (channels.AddItem(std::make_shared<TkstQueueItemChannel>(c, "all"))) ++added;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(added.load(), kConnections);
  EXPECT_EQ(channels.GetCount(), static_cast<size_t>(kConnections));
}

TEST(ConnectionCache, ConcurrentRegisterLookupAndRemove) {
  TkstCacheQueueListConnections cache(100, 1);
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        char guid[40];
        // Builds a 32-character GUID: one hex digit that spreads entries across groups, then a
        // zero-padded number unique to the thread and index.
        std::snprintf(guid, sizeof guid, "%X%031d", (t * 7 + i) % 16, t * kPerThread + i);
        auto c = Conn(guid);
        cache.AddConnection(c);
        EXPECT_EQ(cache.GetConnection(guid), c);
        // Every even index is removed again, so half of the 4 × 300 connections, 600, remain.
        if (i % 2 == 0) {
          EXPECT_TRUE(cache.DeleteItem(guid));
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.GetCount(), static_cast<size_t>(4 * kPerThread / 2));
}

}  // namespace
}  // namespace kst
