// Cost per audio datagram of sealing and opening (one 20 ms Opus packet every
// 20 ms per direction), and of decoding a control frame.
#include <benchmark/benchmark.h>

#include <cstring>

#include "reflector/cipher.h"
#include "reflector/wire.h"

namespace corvimesh::reflector {
namespace {

const Bytes kKey(kKeyLen, 0x42);
const Bytes kSeed(kIvRandLen, 0x17);

Bytes audioPlaintext(std::size_t opusBytes) {
  Bytes pt;
  AppendU16(pt, kUdpAudio);
  AppendU16(pt, static_cast<std::uint16_t>(opusBytes));
  pt.resize(4 + opusBytes, 0x5A);
  return pt;
}

void BM_SealAudio(benchmark::State& state) {
  const Bytes pt = audioPlaintext(static_cast<std::size_t>(state.range(0)));
  std::uint32_t counter = 1;
  for (auto _ : state) {
    auto d = encryptDatagram(kKey, buildIV(kSeed, 7, counter), buildAAD(counter), pt);
    benchmark::DoNotOptimize(d);
    ++counter;
  }
}
BENCHMARK(BM_SealAudio)->Arg(40)->Arg(160);

void BM_OpenAudio(benchmark::State& state) {
  const Bytes pt = audioPlaintext(static_cast<std::size_t>(state.range(0)));
  const Bytes d = *encryptDatagram(kKey, buildIV(kSeed, 0, 9), buildAAD(9), pt);
  for (auto _ : state) {
    auto r = decryptDatagram(kKey, kSeed, d);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OpenAudio)->Arg(40)->Arg(160);

void BM_ControlFrame(benchmark::State& state) {
  const Bytes f = frame(FrameWriter().u16(kMsgTalkerStart).u32(2261).u32(226123).take());
  for (auto _ : state) {
    std::size_t off = 0;
    auto p = readFrame([&](std::span<std::uint8_t> out) -> Status {
      std::memcpy(out.data(), f.data() + off, out.size());
      off += out.size();
      return {};
    });
    auto m = parseIncoming(*p);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ControlFrame);

}  // namespace
}  // namespace corvimesh::reflector
