// What the playout buffer makes of speech over a bad network, for both kinds
// of stream (AMBE+2 in 60 ms datagrams of three frames; a reflector's Opus
// packets of 20, 40 or 60 ms, placed on the frame grid as the reflector link
// places them), on a grid of jitter (0/20/60/120 ms, uniform, on top of 20 ms)
// and loss (0/2/5 %):
//   holes        runs of digital silence (>= 5 ms) inside a call
//   concealed    milliseconds played from concealment
//   added delay  from a datagram's arrival to the start of its first frame's
//                playback (what the buffer adds over playing at once), median and p95
//   STOI         of what played against the speech sent (../shared/tools/stoi.py)
// The network and the player's clock are simulated, so a run takes seconds
// and repeats exactly; the buffer, the player and the codecs are the real ones.
//
//   playout_measure [speech.raw (8 kHz s16le)] [stoi.py] [seeds (3)] [DMR|Opus20|Opus40|Opus60 (all)]
//                   [smallest depth in ms (the buffer's default)]
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "playout/ambe_voice.h"
#include "playout/opus_voice.h"
#include "playout/packet_timeline.h"
#include "playout/player.h"
#include "vocoder/ambe_encoder.h"
#include "vocoder/opus_codec.h"

namespace {

using namespace corvimesh;
using namespace std::chrono_literals;
using playout::Clock;
using std::chrono::milliseconds;

const Clock::time_point kT0 = Clock::time_point{} + 1h;

// Records what the player pushed and at which (simulated) tick.
class Recorder : public audio::EngineInterface {
 public:
  void SetMode(audio::Mode) override {}
  std::vector<std::int16_t> TakeCapture(std::size_t) override { return {}; }
  void PushPlayback(std::span<const std::int16_t> s) override { out.insert(out.end(), s.begin(), s.end()); }
  void ClearCapture() override {}
  void ClearPlayback() override {}
  audio::Levels GetLevels() override { return {}; }
  std::vector<std::int16_t> out;
};

std::vector<std::int16_t> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::int16_t> v;
  std::int16_t s;
  while (f.read(reinterpret_cast<char*>(&s), sizeof s)) v.push_back(s);
  return v;
}

void WriteWav(const std::string& path, const std::vector<std::int16_t>& pcm, int rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * 2));
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

double Stoi(const std::string& tool, const std::string& ref, const std::string& deg) {
  if (tool.empty()) return NAN;
  const std::string cmd = fmt::format("/usr/bin/python3 {} {} {} --json 2>/dev/null", tool, ref, deg);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return NAN;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  ::pclose(p);
  const auto at = text.find("\"stoi\":");
  return at == std::string::npos ? NAN : std::atof(text.c_str() + at + 7);
}

struct Datagram {
  std::uint64_t firstSeq;
  std::vector<playout::Payload> frames;
};

struct Figures {
  int holes = 0;
  double concealedMs = 0;
  double delayMedian = NAN, delayP95 = NAN;
  double stoi = NAN;
  double skipped = 0;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::lround(q * static_cast<double>(v.size() - 1)))];
}

// Two calls of `datagrams` over the simulated path, a second and a half
// apart: the first teaches the buffer the path, as every call but a user's
// very first does; the second is measured.
Figures Simulate(const std::vector<Datagram>& datagrams, std::unique_ptr<playout::Voice> voice,
                 const playout::BufferConfig& config, int jitterMs, double loss, std::uint32_t seed, int rate,
                 const std::string& refWav, const std::string& tool) {
  Recorder engine;
  playout::Player player(engine, std::move(voice), config);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const int perDatagram = static_cast<int>(datagrams.front().frames.size());
  const double datagramMs = 20.0 * perDatagram;
  const double callMs = static_cast<double>(datagrams.size()) * datagramMs;
  const double secondAt = callMs + 1500;
  constexpr std::uint64_t kSecondBase = 1000000;

  struct Arrival {
    double atMs;
    int call;
    std::size_t index;
  };
  std::vector<Arrival> arrivals;
  for (int call = 0; call < 2; ++call) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (unit(rng) < loss) continue;
      arrivals.push_back({call * secondAt + static_cast<double>(i) * datagramMs + 20 + unit(rng) * jitterMs, call, i});
    }
  }
  std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
  std::map<std::uint64_t, double> arrivalOfFirst;  // second call: a datagram's first frame -> arrival
  for (const Arrival& a : arrivals) {
    if (a.call == 1) arrivalOfFirst[kSecondBase + datagrams[a.index].firstSeq] = a.atMs;
  }

  std::vector<double> added;
  std::size_t next = 0, from = 0;
  int concealed = 0;
  bool second = false;
  const auto at = [](double ms) { return kT0 + std::chrono::microseconds(std::llround(ms * 1000)); };
  // The player looks every 2 ms until a call starts playing, then takes a
  // frame each 20 ms as the device drains it.
  double step = 20;
  for (double t = unit(rng) * 20; t < 2 * secondAt + 1000; t += step) {
    for (; next < arrivals.size() && arrivals[next].atMs <= t; ++next) {
      const Arrival& a = arrivals[next];
      const Datagram& d = datagrams[a.index];
      player.Put((a.call == 1 ? kSecondBase : 0) + d.firstSeq, d.frames, at(a.atMs));
      // The terminator follows the last datagram (and may be all that is left).
      if (a.index + 1 == datagrams.size()) player.End();
    }
    if (!second && t >= secondAt) {
      second = true;
      from = engine.out.size();
    }
    const auto played = player.Tick(at(t));
    step = played.kind == playout::Slot::kIdle ? 2 : 20;
    if (!second) continue;
    if (played.kind == playout::Slot::kLost) ++concealed;
    if (played.kind == playout::Slot::kFrame) {
      if (auto it = arrivalOfFirst.find(played.seq); it != arrivalOfFirst.end()) added.push_back(t - it->second);
    }
  }

  // The measured call: from its first to its last non-zero sample.
  std::vector<std::int16_t> out(engine.out.begin() + static_cast<std::ptrdiff_t>(from), engine.out.end());
  auto first = std::find_if(out.begin(), out.end(), [](std::int16_t s) { return s != 0; });
  auto last = std::find_if(out.rbegin(), out.rend(), [](std::int16_t s) { return s != 0; }).base();
  std::vector<std::int16_t> call(first, std::max(first, last));
  Figures f;
  f.concealedMs = concealed * 20.0;
  f.skipped = static_cast<double>(player.Stats().skipped);
  const std::size_t holeLen = static_cast<std::size_t>(rate / 200);  // 5 ms
  std::size_t run = 0;
  for (std::int16_t s : call) {
    run = s == 0 ? run + 1 : 0;
    if (run == holeLen) ++f.holes;
  }
  f.delayMedian = Percentile(added, 0.5);
  f.delayP95 = Percentile(added, 0.95);
  const std::string deg = fmt::format("/tmp/playout_measure_deg_{}.wav", ::getpid());
  // A call whose first datagrams were lost starts that much later: silence
  // in their place keeps it aligned with the speech it is scored against.
  std::size_t leadingLost = 0;
  while (leadingLost < datagrams.size() && !arrivalOfFirst.contains(kSecondBase + datagrams[leadingLost].firstSeq)) {
    ++leadingLost;
  }
  call.insert(call.begin(), leadingLost * static_cast<std::size_t>(perDatagram * rate / 50), 0);
  WriteWav(deg, call, rate);
  f.stoi = Stoi(tool, refWav, deg);
  std::filesystem::remove(deg);
  return f;
}

// Speech at 8 kHz to 16 kHz by linear interpolation: enough for a 4 kHz band.
std::vector<std::int16_t> Upsample2(const std::vector<std::int16_t>& in) {
  std::vector<std::int16_t> out(in.size() * 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[2 * i] = in[i];
    const int nextSample = i + 1 < in.size() ? in[i + 1] : in[i];
    out[2 * i + 1] = static_cast<std::int16_t>((in[i] + nextSample) / 2);
  }
  return out;
}

std::vector<Datagram> AmbeDatagrams(const std::vector<std::int16_t>& speech) {
  auto enc = vocoder::Encoder::New();
  std::vector<Datagram> out;
  if (!enc) return out;
  for (std::size_t at = 0; at + 480 <= speech.size(); at += 480) {
    Datagram d{at / 160, {}};
    for (std::size_t f = 0; f < 3; ++f) {
      vocoder::Encoder::Block b;
      std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(at + f * 160), 160, b.begin());
      auto frame = enc->Encode(b);
      if (!frame) return {};
      d.frames.emplace_back(frame->begin(), frame->end());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Packets of `frames` 20 ms frames each: the packet, then empty frames.
std::vector<Datagram> OpusDatagrams(const std::vector<std::int16_t>& speech16, std::size_t frames) {
  auto enc = vocoder::OpusEncoder::New(16000);
  std::vector<Datagram> out;
  if (!enc) return out;
  playout::PacketTimeline timeline;
  const std::size_t samples = 320 * frames;
  for (std::size_t at = 0; at + samples <= speech16.size(); at += samples) {
    auto p = enc->Encode(std::span(speech16).subspan(at, samples));
    if (!p) return {};
    Datagram d{timeline.Place(at / samples, frames), std::vector<playout::Payload>(frames)};
    d.frames[0] = *p;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string speechPath = argc > 1 ? argv[1] : "/usr/share/codec2/raw/hts1a.raw";
  std::string tool = argc > 2 ? argv[2] : "/work/shared/tools/stoi.py";
  if (!std::filesystem::exists(tool)) tool.clear();
  auto speech = ReadRaw(speechPath);
  if (speech.size() < 8000) {
    fmt::print(stderr, "no speech in {}\n", speechPath);
    return 1;
  }
  speech.resize(speech.size() / 480 * 480);
  const std::string refWav = fmt::format("/tmp/playout_measure_ref_{}.wav", ::getpid());
  WriteWav(refWav, speech, 8000);
  const auto ambe = AmbeDatagrams(speech);
  const auto wide = Upsample2(speech);
  const std::map<std::string, std::vector<Datagram>> streams = {
      {"DMR", ambe}, {"Opus20", OpusDatagrams(wide, 1)}, {"Opus40", OpusDatagrams(wide, 2)}, {"Opus60", OpusDatagrams(wide, 3)}};
  if (std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.second.empty(); })) {
    fmt::print(stderr, "codecs failed\n");
    return 1;
  }
  const int kSeeds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  playout::BufferConfig config;
  if (argc > 5) config.minDepth = std::chrono::milliseconds(std::atoi(argv[5]));
  fmt::print("{} ({:.2f} s), 20 ms + uniform jitter, {} seeds each, smallest depth {} ms; STOI of the measured call\n",
             speechPath, static_cast<double>(speech.size()) / 8000, kSeeds, config.minDepth.count());
  fmt::print("{:<6} {:>7} {:>5} {:>6} {:>12} {:>10} {:>10} {:>6} {:>8}\n", "mode", "jitter", "loss", "holes",
             "concealed_ms", "delay_med", "delay_p95", "STOI", "skipped");
  for (const char* mode : {"DMR", "Opus20", "Opus40", "Opus60"}) {
    for (int jitter : {0, 20, 60, 120}) {
      for (double loss : {0.0, 0.02, 0.05}) {
        if (!only.empty() && only != mode) continue;
        Figures sum;
        sum.delayMedian = sum.delayP95 = sum.stoi = 0;
        for (int seed = 1; seed <= kSeeds; ++seed) {
          std::unique_ptr<playout::Voice> voice;
          auto ambeDec = vocoder::Decoder::New();
          auto opusDec = vocoder::OpusDecoder::New(16000);
          if (!ambeDec || !opusDec) return 1;
          const bool dmr = std::string(mode) == "DMR";
          if (dmr) {
            voice = std::make_unique<playout::AmbeVoice>(*ambeDec);
          } else {
            voice = std::make_unique<playout::OpusVoice>(*opusDec, 320);
          }
          const Figures f = Simulate(streams.at(mode), std::move(voice), config, jitter, loss,
                                     static_cast<std::uint32_t>(seed * 7919 + jitter), dmr ? 8000 : 16000, refWav, tool);
          sum.holes += f.holes;
          sum.concealedMs += f.concealedMs / kSeeds;
          sum.delayMedian += f.delayMedian / kSeeds;
          sum.delayP95 += f.delayP95 / kSeeds;
          sum.stoi += f.stoi / kSeeds;
          sum.skipped += f.skipped / kSeeds;
        }
        fmt::print("{:<6} {:>7} {:>4.0f}% {:>6} {:>12.0f} {:>10.1f} {:>10.1f} {:>6.3f} {:>8.1f}\n", mode, jitter, loss * 100,
                   sum.holes, sum.concealedMs, sum.delayMedian, sum.delayP95, sum.stoi, sum.skipped);
      }
    }
  }
  std::filesystem::remove(refWav);
  return 0;
}
