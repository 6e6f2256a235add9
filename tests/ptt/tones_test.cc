#include "ptt/tones.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace corvimesh::ptt {
namespace {

TEST(Tones, ShortQuietAndWithoutClicks) {
  for (int rate : {8000, 16000}) {
    for (Tone t : {Tone::kStart, Tone::kEnd}) {
      const auto tone = MakeTone(t, rate);
      ASSERT_FALSE(tone.empty());
      EXPECT_LE(tone.size(), static_cast<std::size_t>(rate / 5)) << "at most 0.2 s";
      const int peak = std::abs(*std::ranges::max_element(tone, {}, [](std::int16_t s) { return std::abs(s); }));
      EXPECT_LE(peak, 3277) << "-20 dBFS";
      EXPECT_GT(peak, 3000);
      // Soft edges: the first and last samples are near silence.
      EXPECT_LT(std::abs(tone.front()), 50);
      EXPECT_LT(std::abs(tone.back()), 50);
    }
  }
}

}  // namespace
}  // namespace corvimesh::ptt
