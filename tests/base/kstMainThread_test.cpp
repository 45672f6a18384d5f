/*
 * Checks that routines posted from other threads run on the thread set by SetMainThread when it
 * drains. Also checks that PostAndWait blocks the poster until the routine has run and rethrows
 * the routine's exception there.
 */
#include "base/kstMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace kst {
namespace {

TEST(MainThread, PostedRoutinesRunOnTheDrainingThread) {
  TkstMainThread::SetMainThread();
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread poster([&] {
    TkstMainThread::Post([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  poster.join();
  // Polls with a bounded number of waits, so a lost post fails the test instead of hanging it.
  for (int i = 0; i < 100 && !ran; ++i) TkstMainThread::WaitAndDrain(100);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran_on, main_id);
}

TEST(MainThread, PostAndWaitReturnsAfterTheRoutineAndCarriesErrors) {
  TkstMainThread::SetMainThread();
  std::atomic<bool> done{false};
  bool value_seen = false;
  bool error_seen = false;
  std::thread worker([&] {
    int value = 0;
    TkstMainThread::PostAndWait([&] { value = 42; });
    value_seen = value == 42;
    try {
      TkstMainThread::PostAndWait([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      error_seen = true;
    }
    done = true;
  });
  // The worker blocks inside PostAndWait, so this thread must keep draining before the join or the
  // worker would never finish.
  for (int i = 0; i < 600 && !done; ++i) TkstMainThread::WaitAndDrain(50);
  worker.join();
  EXPECT_TRUE(value_seen);
  EXPECT_TRUE(error_seen);
}

}  // namespace
}  // namespace kst
