#include "playout/packet_timeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvimesh::playout {
namespace {

// Packets in arrival order, each with its length in frames, and where each
// lands relative to the first.
TEST(PacketTimelineTest, PlacesPacketsByLength) {
  struct Step {
    std::uint64_t seq, frames;
    std::int64_t want;  // first frame, relative to the first packet's
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"20 ms", {{10, 1, 0}, {11, 1, 1}, {12, 1, 2}}},
      {"60 ms", {{10, 3, 0}, {11, 3, 3}, {12, 3, 6}}},
      {"a lost packet leaves its length", {{10, 2, 0}, {12, 2, 4}, {13, 2, 6}}},
      {"overtaken", {{10, 3, 0}, {12, 3, 6}, {11, 3, 3}, {13, 3, 9}}},
      {"duplicate", {{10, 3, 0}, {11, 3, 3}, {11, 3, 3}, {12, 3, 6}}},
      {"the next call is longer", {{10, 1, 0}, {11, 1, 1}, {12, 3, 2}, {13, 3, 5}}},
  };
  for (const Case& c : cases) {
    PacketTimeline t;
    const std::uint64_t base = t.Place(c.steps[0].seq, c.steps[0].frames);
    for (std::size_t i = 1; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(static_cast<std::int64_t>(t.Place(s.seq, s.frames) - base), s.want) << c.name << " step " << i;
    }
  }
}

// A count that starts over (a new log-in) or leaps lands after everything
// placed, never among the frames of the last call.
TEST(PacketTimelineTest, ACountThatStartsOverLandsAfterEverything) {
  PacketTimeline t;
  std::uint64_t last = 0;
  for (std::uint64_t seq = 5000; seq < 5010; ++seq) last = t.Place(seq, 3);
  const std::uint64_t restarted = t.Place(3, 1);
  EXPECT_GE(restarted, last + 3);
  EXPECT_EQ(t.Place(4, 1), restarted + 1);
  const std::uint64_t leapt = t.Place(1000000, 2);
  EXPECT_GT(leapt, restarted + 1);
  EXPECT_EQ(t.Place(1000001, 2), leapt + 2);
}

}  // namespace
}  // namespace corvimesh::playout
