#include "playout/call_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvimesh::playout {
namespace {

using namespace std::chrono_literals;
using V = CallGate::Verdict;

const Clock::time_point kT0 = Clock::time_point{} + 1h;
const CallKey kA{.stream = 1, .source = 2260001, .destination = 9, .slot = 2};
const CallKey kB{.stream = 2, .source = 2260002, .destination = 9, .slot = 2};
const CallKey kC{.stream = 3, .source = 2260003, .destination = 91, .slot = 1};

TEST(CallGateTest, FirstCallHoldsTheChannelUntilItsEnd) {
  CallGate g;
  // Two calls interleaved datagram by datagram: only the first is heard.
  EXPECT_EQ(g.Offer(kA, kT0), V::kNewCall);
  for (int i = 1; i < 20; ++i) {
    const auto t = kT0 + i * 30ms;
    EXPECT_EQ(g.Offer(i % 2 ? kB : kA, t), i % 2 ? V::kIgnore : V::kPlay) << i;
    EXPECT_EQ(g.Offer(kC, t), V::kIgnore);
  }
  EXPECT_FALSE(g.End(kB, kT0 + 600ms));  // not the call being heard
  EXPECT_TRUE(g.End(kA, kT0 + 600ms));
  // Hang time: A's stragglers still play; every new call waits.
  EXPECT_EQ(g.Offer(kA, kT0 + 650ms), V::kPlay);
  CallKey again = kA;
  again.stream = 7;
  for (const CallKey& k : {again, kB}) EXPECT_EQ(g.Offer(k, kT0 + 850ms), V::kIgnore);
  EXPECT_EQ(g.Offer(kB, kT0 + 900ms), V::kNewCall);
}

TEST(CallGateTest, CallWithoutTerminatorTimesOutThenHangs) {
  CallGate g;
  EXPECT_EQ(g.Offer(kA, kT0 - 60ms), V::kNewCall);
  EXPECT_EQ(g.Offer(kA, kT0), V::kPlay);
  EXPECT_FALSE(g.Expire(kT0 + 999ms));
  EXPECT_EQ(g.Offer(kB, kT0 + 999ms), V::kIgnore);
  EXPECT_TRUE(g.Expire(kT0 + 1000ms));
  EXPECT_FALSE(g.Expire(kT0 + 1100ms));  // once
  EXPECT_FALSE(g.Current().has_value());
  EXPECT_EQ(g.Offer(kB, kT0 + 1200ms), V::kIgnore);
  EXPECT_EQ(g.Offer(kB, kT0 + 1300ms), V::kNewCall);
  // Noticed late (no Expire in between): the next datagram still finds the
  // old call over.
  EXPECT_EQ(g.Offer(kB, kT0 + 1360ms), V::kPlay);
  EXPECT_EQ(g.Offer(kC, kT0 + 2700ms), V::kNewCall);
}

// One datagram of a call is not yet a call: it keeps the real one out for
// `stray` at most, leaves no hang time, and is not confirmed.
TEST(CallGateTest, AStrayDatagramHoldsTheChannelBriefly) {
  struct Step {
    const CallKey* key;
    int atMs;
    V want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a stray, then the real call", {{&kB, 0, V::kNewCall}, {&kA, 100, V::kIgnore}, {&kA, 200, V::kNewCall}, {&kA, 260, V::kPlay}}},
      {"a stray noticed late", {{&kB, 0, V::kNewCall}, {&kA, 900, V::kNewCall}}},
      {"a real call keeps the channel", {{&kA, 0, V::kNewCall}, {&kA, 60, V::kPlay}, {&kB, 900, V::kIgnore}, {&kA, 1000, V::kPlay}}},
  };
  for (const Case& c : cases) {
    CallGate g;
    for (const Step& s : c.steps) EXPECT_EQ(g.Offer(*s.key, kT0 + std::chrono::milliseconds(s.atMs)), s.want) << c.name << " at " << s.atMs;
  }
  CallGate g;
  EXPECT_EQ(g.Offer(kB, kT0), V::kNewCall);
  EXPECT_FALSE(g.Confirmed());
  EXPECT_FALSE(g.Expire(kT0 + 199ms));
  EXPECT_TRUE(g.Expire(kT0 + 200ms));
  EXPECT_EQ(g.Offer(kA, kT0 + 201ms), V::kNewCall);  // no hang after a stray
  EXPECT_EQ(g.Offer(kA, kT0 + 260ms), V::kPlay);
  EXPECT_TRUE(g.Confirmed());
}

}  // namespace
}  // namespace corvimesh::playout
