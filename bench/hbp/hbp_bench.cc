// Per-burst costs on the voice path: building one outgoing burst, and
// classifying and parsing one received DMRD datagram.
#include <benchmark/benchmark.h>

#include "hbp/messages.h"
#include "hbp/transmit.h"
#include "hbp/voice.h"

namespace hbp = corvimesh::hbp;

namespace {

hbp::AmbeTriple SomeFrames() {
  hbp::AmbeTriple f;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 9; ++b) f[i][b] = static_cast<std::uint8_t>(37 * i + 11 * b + 5);
  return f;
}

// The transmitter every case uses; without one the case is marked skipped.
corvimesh::Result<hbp::Transmitter> TransmitterFor(benchmark::State& state) {
  auto tx = hbp::Transmitter::New(2620001, 91, 262000101, hbp::kTs2, 1);
  if (!tx) state.SkipWithError("no transmitter");
  return tx;
}

void BM_VoiceFrame(benchmark::State& state) {
  auto tx = TransmitterFor(state);
  if (!tx) return;
  (void)tx->Header();
  const auto frames = SomeFrames();
  for (auto _ : state) benchmark::DoNotOptimize(tx->VoiceFrame(frames));
}
BENCHMARK(BM_VoiceFrame);

void BM_VoiceFrameEncoded(benchmark::State& state) {
  auto tx = TransmitterFor(state);
  if (!tx) return;
  (void)tx->Header();
  const auto frames = SomeFrames();
  for (auto _ : state) benchmark::DoNotOptimize(tx->VoiceFrame(frames).Encode());
}
BENCHMARK(BM_VoiceFrameEncoded);

void BM_ParseDMRD(benchmark::State& state) {
  auto tx = TransmitterFor(state);
  if (!tx) return;
  const corvimesh::Bytes datagram = tx->VoiceFrame(SomeFrames()).Encode();
  for (auto _ : state) {
    auto p = hbp::Classify(datagram);
    auto v = hbp::ParseVoice(p->payload);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseDMRD);

void BM_ParseAndExtractFrames(benchmark::State& state) {
  auto tx = TransmitterFor(state);
  if (!tx) return;
  const corvimesh::Bytes datagram = tx->VoiceFrame(SomeFrames()).Encode();
  for (auto _ : state) {
    auto v = hbp::ParseVoice(datagram);
    benchmark::DoNotOptimize(v->AmbeFrames());
  }
}
BENCHMARK(BM_ParseAndExtractFrames);

void BM_HeaderAndTerminator(benchmark::State& state) {
  auto tx = TransmitterFor(state);
  if (!tx) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tx->Header());
    benchmark::DoNotOptimize(tx->Terminator());
  }
}
BENCHMARK(BM_HeaderAndTerminator);

}  // namespace

BENCHMARK_MAIN();
