/*
 * Tests TkstThreadList's duplicate policies, removal and index checks, and that adds from several
 * threads are all kept, then checks that TkstCriticalSection can be re-entered by its owner but
 * not taken by another thread. The lists hold int pointers, so duplicates are equal addresses.
 */
#include "base/kstWebSocket_Classes_SyncObjs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kst {
namespace {

TEST(ThreadList, DuplicatesFollowTheListSetting) {
  int a = 0, b = 0;
  // With no SetDuplicates the list ignores a repeated item, so three adds leave two.
  TkstThreadList<int*> ignore;
  ignore.Add(&a);
  ignore.Add(&a);
  ignore.Add(&b);
  EXPECT_EQ(ignore.Count(), 2u);

  TkstThreadList<int*> accept;
  accept.SetDuplicates(TDuplicates::dupAccept);
  accept.Add(&a);
  accept.Add(&a);
  EXPECT_EQ(accept.Count(), 2u);

  TkstThreadList<int*> error;
  error.SetDuplicates(TDuplicates::dupError);
  error.Add(&a);
  try {
    error.Add(&a);
    FAIL() << "duplicate accepted";
  } catch (const TkstListError& e) {
    // The error text must contain the duplicate's address in lowercase hex without a prefix, as
    // %llx prints it.
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&a)));
    EXPECT_NE(std::string(e.what()).find(hex), std::string::npos) << e.what();
  }
  EXPECT_EQ(error.Count(), 1u);
}

TEST(ThreadList, RemoveAndDelete) {
  int a = 0, b = 0;
  TkstThreadList<int*> list;
  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add(&a);
  list.Add(&b);
  list.Add(&a);
  list.Remove(&b);
  // Removing an item that is not in the list does nothing.
  list.Remove(&b);  // absent: no error
  EXPECT_EQ(list.Count(), 2u);
  // Removes one of the two remaining &a entries, searching from the end.
  list.RemoveItem(&a, TListDirection::FromEnd);
  EXPECT_EQ(list.Count(), 1u);
  // An index past the end and a negative index both throw.
  EXPECT_THROW(list.Delete(5), TkstListError);
  EXPECT_THROW(list.Delete(-1), TkstListError);
  list.Delete(0);
  EXPECT_TRUE(list.GetIsEmpty());
}

TEST(ThreadList, ConcurrentAddsAreAllKept) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<int> values(kThreads * kPerThread);
  TkstThreadList<int*> list;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) list.Add(&values[t * kPerThread + i]);
    });
  for (auto& th : threads) th.join();
  // The guard gives access to Items; 4 × 500 = 2000 distinct addresses must all be present.
  TkstThreadListGuard<int*> guard(list);
  EXPECT_EQ(guard.Items().size(), values.size());
}

TEST(CriticalSection, IsRecursive) {
  TkstCriticalSection cs;
  cs.Acquire();
  // The owning thread acquires again without blocking.
  EXPECT_TRUE(cs.TryAcquire());
  cs.Release();
  bool other = true;
  // Fails on another thread while the first Acquire is still held after one Release, which shows
  // that acquisitions are counted.
  std::thread([&] { other = cs.TryAcquire(); }).join();
  EXPECT_FALSE(other);
  // Balances the first Acquire.
  cs.Release();
}

}  // namespace
}  // namespace kst
