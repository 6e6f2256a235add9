#include "session/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 3s;  // upper bound of every wait; passing tests take far less

ReconnectOptions Fixed(double random) {
  ReconnectOptions o;
  o.random = [random] { return random; };
  return o;
}

TEST(ReconnectorTest, BackoffGrowsByHalfUpToTheLimitAndResets) {
  Reconnector r(Fixed(0));
  const std::chrono::milliseconds want[] = {1000ms, 1500ms, 2250ms, 3375ms, 5062ms,
                                            7593ms, 11389ms, 17083ms, 20000ms, 20000ms};
  for (const auto w : want) EXPECT_EQ(r.Schedule(Retry::Backoff(), [] {}), w);

  // A server error waits its own time and leaves the back-off where it was.
  EXPECT_EQ(r.Schedule(Retry::AfterServerError(), [] {}), 60000ms);
  EXPECT_EQ(r.Schedule(Retry::Backoff(), [] {}), 20000ms);
  EXPECT_EQ(r.Schedule(Retry::Never(), [] {}), std::nullopt);

  r.Reset();
  EXPECT_EQ(r.Schedule(Retry::Backoff(), [] {}), 1000ms);
  EXPECT_EQ(r.Schedule(Retry::Backoff(), [] {}), 1500ms);
  r.Cancel();
  EXPECT_EQ(r.Schedule(Retry::Backoff(), [] {}), 1000ms);
}

TEST(ReconnectorTest, RandomPartAddsAtMostATenth) {
  struct Case {
    double random;
    std::chrono::milliseconds first, want;
  };
  for (const Case c : {Case{0.5, 1000ms, 1050ms}, Case{0.999, 20000ms, 21998ms}, Case{0, 300ms, 300ms}}) {
    ReconnectOptions o = Fixed(c.random);
    o.first = c.first;
    Reconnector r(o);
    EXPECT_EQ(r.Schedule(Retry::Backoff(), [] {}), c.want) << c.random;
  }
  // The program's own generator stays within the same bounds.
  Reconnector r;
  for (int i = 0; i < 20; ++i) {
    r.Reset();
    const auto d = r.Schedule(Retry::Backoff(), [] {});
    ASSERT_TRUE(d);
    EXPECT_GE(*d, 1000ms);
    EXPECT_LE(*d, 1100ms);
  }
}

TEST(ReconnectorTest, RunsTheLatestAttemptOnceWhenDue) {
  ReconnectOptions o = Fixed(0);
  o.first = 30ms;
  Reconnector r(o);
  std::atomic<int> first{0}, second{0};
  Signal ran;
  const auto start = std::chrono::steady_clock::now();
  r.Schedule(Retry::Backoff(), [&] { ++first; });
  r.Schedule(Retry::Backoff(), [&] {  // replaces the first, due after 45 ms
    ++second;
    ran.Fire();
  });
  ASSERT_TRUE(ran.WaitFor(kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ReconnectorTest, CancelDropsThePendingAttemptAndWaitsForARunningOne) {
  ReconnectOptions o = Fixed(0);
  o.first = 20ms;
  Reconnector r(o);
  std::atomic<int> runs{0};
  r.Schedule(Retry::Backoff(), [&] { ++runs; });
  r.Cancel();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, 0);

  Signal started;
  std::atomic<bool> finished{false};
  r.Schedule(Retry::Backoff(), [&] {
    started.Fire();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(started.WaitFor(kWait));
  r.Cancel();
  EXPECT_TRUE(finished);
}

TEST(ReconnectorTest, AnAttemptMayRescheduleOrCancel) {
  ReconnectOptions o = Fixed(0);
  o.first = 10ms;
  Reconnector r(o);
  std::atomic<int> runs{0};
  Signal done;
  std::function<void()> attempt = [&] {
    if (++runs < 3) {
      r.Schedule(Retry::Backoff(), attempt);  // this one failed too
    } else {
      r.Cancel();  // from its own task: must not wait for itself
      done.Fire();
    }
  };
  r.Schedule(Retry::Backoff(), attempt);
  ASSERT_TRUE(done.WaitFor(kWait));
  EXPECT_EQ(runs, 3);
}

TEST(ReconnectorTest, DetailSaysWhenAndWhy) {
  EXPECT_EQ(RetryDetail(3375ms, "masterul nu răspunde"), "reconectare în 3 s (masterul nu răspunde)");
  EXPECT_EQ(RetryDetail(60000ms, ""), "reconectare în 60 s");
  EXPECT_EQ(RetryDetail(20ms, "x"), "reconectare în 1 s (x)");
}

}  // namespace
}  // namespace corvimesh::session
