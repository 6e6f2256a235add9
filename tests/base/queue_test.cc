#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/bounded_queue.h"
#include "base/signal.h"

namespace corvimesh {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, OfferRefusesWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesWaiterAndRefusesPushes) {
  BoundedQueue<int> q(1);
  std::optional<int> got = 7;
  std::jthread waiter([&](std::stop_token st) { got = q.Pop(st); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(q.TryPush(1));
}

TEST(BoundedQueueTest, StopTokenEndsWait) {
  BoundedQueue<int> q(1);
  std::jthread waiter([&](std::stop_token st) { EXPECT_EQ(q.Pop(st), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  waiter.request_stop();
}

TEST(BoundedQueueTest, PopForTimesOut) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.PopFor(5ms), std::nullopt);
  ASSERT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.PopFor(5ms), 4);
}

TEST(SignalTest, FiredOnceSeenByAll) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  std::jthread firer([&] { s.Fire(); });
  EXPECT_TRUE(s.WaitFor(2s));
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ms));
}

}  // namespace
}  // namespace corvimesh
