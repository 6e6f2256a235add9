// The sound callback must not touch the heap: every global allocation made
// while a period is processed is counted. In a binary of its own, since it
// replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/processor.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// The replacement pair is malloc/free throughout; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvimesh::audio {
namespace {

TEST(Realtime, PeriodsNeverAllocate) {
  for (Mode mode : {kModeIdle, kModeNetwork, kModeDmr}) {
    Processor p;
    p.SetMode(mode);
    p.SetCleaner(NewMicCleaner());  // made before counting, as the engine does outside the callback
    p.SetMicGainDb(6);
    p.SetVolumeDb(-3);
    const std::vector<std::int16_t> mic(480, 1000);
    const std::vector<std::int16_t> toPlay(50000, 2000);
    std::vector<std::int16_t> speaker(480);
    std::vector<std::int16_t> block(320);
    counting = true;
    for (int n = 0; n < 400; ++n) {
      if (n % 100 == 0) p.PushPlayback(toPlay);
      p.onData(mic, speaker, speaker.size());
      (void)p.TakeCapture(block);
    }
    p.onData(mic, speaker, 0);
    p.onData({}, speaker, speaker.size());
    counting = false;
    EXPECT_EQ(allocations.exchange(0), 0) << "mode " << mode;
  }
}

}  // namespace
}  // namespace corvimesh::audio
