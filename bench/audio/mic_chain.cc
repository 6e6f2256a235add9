// The microphone path as a DMR call hears it: 48 kHz speech (noisy or not)
// through the engine's period processing in DMR mode (gain, ÷3, noise
// suppression and gain control, ÷2), then the AMBE+2 encoder and decoder.
//
//   audio_mic_chain in48k.raw out8k.raw off|speex|webrtc [mic-gain-dB]
//
// Files are mono 16-bit little-endian. Prints the cleaner's cost per 10 ms
// of audio (the whole processing of a period with it, less without it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "audio/processor.h"
#include "vocoder/ambe_decoder.h"
#include "vocoder/ambe_encoder.h"
#include "webrtc_cleaner.h"

namespace corvimesh::audio {
namespace {

constexpr std::size_t kPeriod = 480;

std::vector<std::int16_t> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// "speex" or "speex:ns/agc/level/maxgain/increment/decrement" to try other
// settings (a prefix of them will do).
std::unique_ptr<MicCleaner> Cleaner(const std::string& kind) {
  if (kind.starts_with("speex:")) {
    MicCleanerOptions o;
    float agc = 1;
    std::sscanf(kind.c_str() + 6, "%d/%f/%f/%d/%d/%d", &o.noiseSuppressDb, &agc, &o.agcLevel, &o.agcMaxGainDb,
                &o.agcIncrementDb, &o.agcDecrementDb);
    o.agc = agc != 0;
    return NewMicCleaner(o);
  }
  if (kind == "speex") return NewMicCleaner();
  if (kind == "webrtc") return NewWebRtcCleaner();
  return nullptr;
}

// Seconds of processing for the whole input.
double RunPeriods(Processor& p, const std::vector<std::int16_t>& mic, std::vector<std::int16_t>* captured) {
  std::vector<std::int16_t> speaker(kPeriod);
  std::vector<std::int16_t> block(160);
  double seconds = 0;
  for (std::size_t pos = 0; pos + kPeriod <= mic.size(); pos += kPeriod) {
    const auto t0 = std::chrono::steady_clock::now();
    p.onData(std::span(mic).subspan(pos, kPeriod), speaker, kPeriod);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    while (p.TakeCapture(block)) captured->insert(captured->end(), block.begin(), block.end());
  }
  return seconds;
}

int Main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: audio_mic_chain in48k.raw out8k.raw off|speex|webrtc [mic-gain-dB]\n", stderr);
    return 2;
  }
  const std::vector<std::int16_t> mic = ReadRaw(argv[1]);
  const double gainDb = argc > 4 ? std::stod(argv[4]) : 6.0;

  Processor p;
  p.SetMode(kModeDmr);
  p.SetMicGainDb(gainDb);
  auto cleaner = Cleaner(argv[3]);
  if (std::string(argv[3]) != "off" && !cleaner) {
    std::fputs("cleaner unavailable\n", stderr);
    return 1;
  }
  p.SetCleaner(std::move(cleaner));
  std::vector<std::int16_t> at8;
  const double with = RunPeriods(p, mic, &at8);
  Processor bare;
  bare.SetMode(kModeDmr);
  std::vector<std::int16_t> ignored;
  const double without = RunPeriods(bare, mic, &ignored);
  const double periods = static_cast<double>(mic.size() / kPeriod);

  auto enc = vocoder::Encoder::New();
  auto dec = vocoder::Decoder::New();
  if (!enc || !dec) return 1;
  enc->SetGain(0);  // the processor applied the microphone gain
  std::ofstream out(argv[2], std::ios::binary);
  for (std::size_t pos = 0; pos + 160 <= at8.size(); pos += 160) {
    vocoder::Encoder::Block b;
    std::copy_n(at8.begin() + static_cast<std::ptrdiff_t>(pos), 160, b.begin());
    auto frame = enc->Encode(b);
    if (!frame) return 1;
    auto pcm = dec->Decode(*frame);
    if (!pcm) return 1;
    out.write(reinterpret_cast<const char*>(pcm->samples.data()), 160 * 2);
  }
  fmt::print("cost_us_per_10ms={:.1f} period_us={:.1f}\n", (with - without) / periods * 1e6, with / periods * 1e6);
  return 0;
}

}  // namespace
}  // namespace corvimesh::audio

int main(int argc, char** argv) { return corvimesh::audio::Main(argc, argv); }
