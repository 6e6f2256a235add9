// One 480-frame device period (10 ms) of the engine's processing, per mode,
// with speech-level input and a playback queue that never runs dry.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/processor.h"

namespace corvimesh::audio {
namespace {

constexpr std::size_t kPeriod = 480;

void BM_Period(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  Processor p;
  p.SetMode(mode);
  std::vector<std::int16_t> mic(kPeriod);
  for (std::size_t i = 0; i < kPeriod; ++i) {
    mic[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
  }
  const std::vector<std::int16_t> toPlay(std::vector<std::int16_t>(16000, 3000));
  std::vector<std::int16_t> speaker(kPeriod);
  for (auto _ : state) {
    if (p.PlaybackQueued() < kPeriod) p.PushPlayback(toPlay);
    std::vector<std::int16_t> taken(p.CaptureQueued() > 40000 ? 320 : 0);
    if (!taken.empty()) (void)p.TakeCapture(taken);
    p.onData(mic, speaker, kPeriod);
    benchmark::DoNotOptimize(speaker.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Period)->Arg(kModeIdle)->Arg(kModeNetwork)->Arg(kModeDmr);

}  // namespace
}  // namespace corvimesh::audio
