// The test master's FreeDMR routing, on its own clock: the other tests rely
// on it behaving as the real server does.
#include "hbp/freedmr_router.h"

#include <gtest/gtest.h>

namespace corvimesh::hbp::test {
namespace {

using namespace std::chrono_literals;
using Delivery = FreeDmrRouter::Delivery;

constexpr std::uint32_t kA = 1, kB = 2, kC = 3;

class FreeDmrRouterTest : public ::testing::Test {
 protected:
  FreeDmrRouterTest() {
    for (auto p : {kA, kB, kC}) router.Login(p);
  }
  // A whole call (header, a burst, terminator) at `t`; what its first burst reached.
  std::vector<Delivery> Call(std::uint32_t peer, std::uint32_t dst, FreeDmrRouter::Clock::duration at,
                             bool privateCall = false) {
    ++stream;
    const auto now = t0 + at;
    auto first = router.Route({peer, dst, true, privateCall, false, stream}, now);
    (void)router.Route({peer, dst, true, privateCall, false, stream}, now);
    (void)router.Route({peer, dst, true, privateCall, true, stream}, now);
    return first;
  }
  bool Hears(std::uint32_t peer, std::uint32_t tg, FreeDmrRouter::Clock::duration at) {
    return router.Hears(peer, tg, t0 + at);
  }

  FreeDmrRouter router{{.uaTimer = 10s, .announceDelay = 1s}};
  FreeDmrRouter::Clock::time_point t0 = FreeDmrRouter::Clock::now();
  std::uint32_t stream = 0;
};

// Only a hotspot's own calls keep it on a talkgroup; listening does not.
TEST_F(FreeDmrRouterTest, UserActivatedTalkgroupsTimeOutForListeners) {
  EXPECT_TRUE(Call(kA, 91, 0s).empty());  // the first user of 91: subscribed at once
  EXPECT_TRUE(Call(kB, 91, 1s).empty());  // B's first over reaches nobody; its end subscribes B
  EXPECT_EQ(Call(kA, 91, 2s), (std::vector<Delivery>{{kB, 91}}));
  EXPECT_EQ(Call(kB, 91, 9s), (std::vector<Delivery>{{kA, 91}}));
  // A only listens from 2 s on: its subscription ends at 12 s, calls or not.
  EXPECT_EQ(Call(kB, 91, 11s), (std::vector<Delivery>{{kA, 91}}));
  EXPECT_TRUE(Call(kB, 91, 13s).empty());
  EXPECT_FALSE(Hears(kA, 91, 13s));
  // A's next over after the lapse reaches nobody either, but renews A.
  EXPECT_TRUE(Call(kA, 91, 14s).empty());
  EXPECT_EQ(Call(kB, 91, 15s), (std::vector<Delivery>{{kA, 91}}));

  // Single mode: keying another talkgroup leaves the first.
  (void)Call(kA, 235, 16s);
  EXPECT_FALSE(Hears(kA, 91, 16s));
  EXPECT_TRUE(Hears(kA, 235, 16s));
}

TEST_F(FreeDmrRouterTest, StaticTalkgroupsFromOptionsNeverTimeOut) {
  router.Options(kA, "TS2=91,235;DIAL=0");
  EXPECT_EQ(router.Statics(kA), (std::set<std::uint32_t>{91, 235}));
  EXPECT_EQ(router.FromElsewhere(91, t0 + 1h), (std::vector<Delivery>{{kA, 91}}));
  router.Options(kA, "TS2=226");
  EXPECT_FALSE(Hears(kA, 91, 1h));
  EXPECT_TRUE(Hears(kA, 226, 1h));
  router.Options(kA, "");
  EXPECT_TRUE(router.Statics(kA).empty());
  // A new log-in starts with nothing.
  router.Options(kB, "TS2=91");
  router.Login(kB);
  EXPECT_TRUE(router.Statics(kB).empty());
}

// Dial-a-talkgroup: a private call links, TG 9 carries the reflector's
// traffic both ways, 4000 unlinks, and the server says so after a second.
TEST_F(FreeDmrRouterTest, PrivateCallLinksAReflectorOnTg9) {
  router.Options(kB, "TS2=91");
  EXPECT_TRUE(Call(kA, 91, 0s, true).empty());  // never routed
  EXPECT_EQ(router.Reflector(kA, t0), 91u);
  EXPECT_TRUE(router.TakeAnnouncements(t0 + 999ms).empty());
  const auto said = router.TakeAnnouncements(t0 + 1s);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].peer, kA);
  EXPECT_EQ(said[0].words, "linked to 91");

  EXPECT_EQ(Call(kB, 91, 2s), (std::vector<Delivery>{{kA, 9}}));
  EXPECT_EQ(Call(kA, 9, 3s), (std::vector<Delivery>{{kB, 91}}));
  // Calls on TG 9 keep the link: 3 s + 10 s.
  EXPECT_EQ(router.Reflector(kA, t0 + 12s), 91u);
  EXPECT_FALSE(router.Reflector(kA, t0 + 14s));

  (void)Call(kA, 91, 20s, true);
  (void)Call(kA, 4000, 21s, true);
  EXPECT_FALSE(router.Reflector(kA, t0 + 21s));
  const auto unlinked = router.TakeAnnouncements(t0 + 22s);
  ASSERT_EQ(unlinked.size(), 2u);
  EXPECT_EQ(unlinked[1].words, "not linked");
  // Private calls to people are not routed by FreeDMR.
  EXPECT_TRUE(Call(kA, 2260042, 23s, true).empty());
  EXPECT_TRUE(router.TakeAnnouncements(t0 + 30s).empty());
}

}  // namespace
}  // namespace corvimesh::hbp::test
