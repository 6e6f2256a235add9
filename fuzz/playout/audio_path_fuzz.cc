// Received audio as the links take it in, on a clock of the input's own:
// datagram → the channel's numbering (the reflector's UDP channels, the DMR
// receiver's call gate and burst count) → the packet timeline → the jitter
// buffer → the player, with the real Opus and AMBE decoders.
//
// Input: a byte picks the mode (DMR, plain reflector, encrypted
// reflector), then records: an op byte, a time step in milliseconds, and
// the op's bytes. Ops: raw datagram; a well-formed audio datagram (sealed
// with the test key in the encrypted mode) with a chosen number; an earlier
// datagram again, perhaps with a bit flipped; the talker's end.
//
// Besides the sanitizers it checks what a stray may cost: no run of
// concealment longer than the buffer's maxConceal, and once nothing more
// arrives, playback ends within a bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "byte_reader.h"
#include "audio/engine_interface.h"
#include "hbp/voice.h"
#include "playout/opus_voice.h"
#include "playout/packet_timeline.h"
#include "playout/player.h"
#include "quiet_engine.h"
#include "reflector/cipher.h"
#include "reflector/encrypted_udp_channel.h"
#include "reflector/plain_udp_channel.h"
#include "session/dmr_receiver.h"
#include "vocoder/ambe_decoder.h"
#include "vocoder/opus_codec.h"

using namespace corvimesh;
using namespace std::chrono_literals;

namespace {

constexpr int kSampleRate = 16000;
constexpr std::size_t kFrameSamples = 320;
constexpr std::uint16_t kClientId = 0x1234;
const Bytes kKey(reflector::kKeyLen, 0x42);
const Bytes kSeed(reflector::kIvRandLen, 0x17);
const playout::Clock::time_point kT0 = playout::Clock::time_point{} + 1h;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "bound broken: %s\n", what);
  std::abort();
}

// Ticks a player every 20 ms of the input's clock and watches its slots.
template <class Playing>
class Ticker {
 public:
  Ticker(Playing& player, const playout::BufferConfig& cfg) : player_(player), maxRun_(cfg.maxConceal / cfg.frame + 1) {}

  playout::Clock::time_point Now() const { return now_; }
  void Advance(int ms) {
    now_ += std::chrono::milliseconds(ms);
    while (next_ <= now_) Tick();
  }
  // Nothing more arrives: the call must be over within `bound` ticks.
  void Drain(int bound) {
    for (int i = 0; i < bound; ++i) Tick();
    if (player_.Tick(next_).kind != playout::Slot::kIdle || player_.Playing()) Broken("playback outlasts the last frame");
  }

 private:
  void Tick() {
    const auto played = player_.Tick(next_);
    run_ = played.kind == playout::Slot::kLost ? run_ + 1 : 0;
    if (run_ > maxRun_) Broken("a run of concealment beyond maxConceal");
    next_ += 20ms;
  }

  Playing& player_;
  const long maxRun_;
  playout::Clock::time_point now_ = kT0;
  playout::Clock::time_point next_ = kT0;
  long run_ = 0;
};

// The longest an idle input may keep playing: everything the buffer holds,
// a run of concealment, and the stall before a call ends.
int DrainBound(const playout::BufferConfig& cfg) {
  return static_cast<int>(cfg.capacity + cfg.maxConceal / cfg.frame + cfg.stallEnd / cfg.frame + 4);
}

void Reflector(fuzzing::ByteReader& in, bool encrypted) {
  auto decoder = vocoder::OpusDecoder::New(kSampleRate);
  if (!decoder) std::abort();
  corvimesh::testing::QuietEngine engine;
  const playout::BufferConfig cfg;
  playout::Player player(engine, std::make_unique<playout::OpusVoice>(*decoder, kFrameSamples), cfg);
  Ticker clock(player, cfg);
  reflector::AudioQueue queue(64);
  auto sock = UdpSocket::Open(AF_INET);
  if (!sock) return;
  const SockAddr reflectorAddr = fuzzing::Loopback(1, 9);
  std::unique_ptr<reflector::EncryptedUdpChannel> sealedChannel;
  std::unique_ptr<reflector::PlainUdpChannel> plainChannel;
  if (encrypted) {
    sealedChannel = std::make_unique<reflector::EncryptedUdpChannel>(queue, nullptr, std::move(*sock), reflectorAddr,
                                                                     kKey, kSeed, kClientId, reflector::UdpOptions{});
  } else {
    plainChannel = std::make_unique<reflector::PlainUdpChannel>(queue, nullptr, std::move(*sock), reflectorAddr,
                                                                kClientId, reflector::PlainUdpOptions{});
  }
  playout::PacketTimeline timeline;
  std::vector<Bytes> sent;
  std::vector<playout::Payload> frames;
  while (!in.Done() && sent.size() < 4096) {
    const std::uint8_t op = in.Byte();
    const int step = in.Byte();
    Bytes datagram;
    switch (op & 3) {
      case 0:
        datagram = in.Take(in.Byte());
        break;
      case 1: {
        const std::uint32_t number = encrypted ? in.U32() : (std::uint32_t{in.Byte()} << 8 | in.Byte());
        Bytes body;
        AppendU16(body, reflector::kUdpAudio);
        if (!encrypted) AppendU16(body, kClientId);
        if (!encrypted) AppendU16(body, static_cast<std::uint16_t>(number));
        (void)reflector::appendAudioBody(body, in.Take(in.Byte()));
        if (encrypted) {
          auto sealed = reflector::encryptDatagram(kKey, reflector::buildIV(kSeed, 0, number),
                                                   reflector::buildAAD(number), body);
          if (sealed) datagram = std::move(*sealed);
        } else {
          datagram = std::move(body);
        }
        break;
      }
      case 2:
        if (!sent.empty()) {
          datagram = sent[in.Byte() % sent.size()];
          if ((op & 4) && !datagram.empty()) datagram[in.Byte() % datagram.size()] ^= std::uint8_t(1u << (op >> 5));
        }
        break;
      default:
        player.End();
        break;
    }
    if (!datagram.empty()) {
      // Now and then from another address: the plain channel takes only
      // the reflector's.
      const SockAddr from = (op & 8) ? fuzzing::Loopback(2, 9) : reflectorAddr;
      if (encrypted) {
        (void)sealedChannel->receiveDatagram(datagram, from);
      } else {
        (void)plainChannel->receiveDatagram(datagram, from);
      }
      sent.push_back(std::move(datagram));
    }
    // What the reflector link's receive task does with each packet.
    while (auto packet = queue.TryPop()) {
      if (packet->packet.empty()) continue;
      auto samples = vocoder::OpusPacketSamples(packet->packet, kSampleRate);
      const std::size_t n =
          samples ? std::max<std::size_t>(1, (static_cast<std::size_t>(*samples) + kFrameSamples / 2) / kFrameSamples) : 1;
      frames.assign(std::min<std::size_t>(n, playout::PacketTimeline::kMaxFrames), {});
      frames[0] = std::move(packet->packet);
      player.Put(timeline.Place(packet->seq, frames.size()), frames, clock.Now());
    }
    clock.Advance(step);
  }
  clock.Drain(DrainBound(cfg));
}

void Dmr(fuzzing::ByteReader& in) {
  auto decoder = vocoder::Decoder::New();
  if (!decoder) std::abort();
  corvimesh::testing::QuietEngine engine;
  const playout::BufferConfig cfg;
  session::DmrReceiver rx(engine, *decoder, [](const std::optional<session::DmrReceiver::Talker>&) {}, cfg);
  Ticker clock(rx, cfg);
  std::vector<Bytes> sent;
  while (!in.Done() && sent.size() < 4096) {
    const std::uint8_t op = in.Byte();
    const int step = in.Byte();
    Bytes datagram;
    switch (op & 3) {
      case 0:
        datagram = in.Take(in.Byte());
        break;
      case 1: {
        hbp::Voice v;
        v.Seq = in.Byte();
        const std::uint8_t call = in.Byte();
        v.StreamID = 0x100 + (call & 3);
        v.Src = 2260000 + (call >> 2 & 3);
        v.Dst = 91;
        v.Slot = (call & 0x10) ? hbp::kTs1 : hbp::kTs2;
        v.FrameType = static_cast<hbp::FrameType>(op >> 2 & 3);
        v.DataOrVoiceSeq = (op >> 4) % 6;
        if (v.FrameType == hbp::kFrameDataSync) v.DataOrVoiceSeq = (op & 0x40) ? hbp::kDataVoiceTerminator : hbp::kDataVoiceHeader;
        const Bytes payload = in.Take(v.Payload.size());
        std::copy(payload.begin(), payload.end(), v.Payload.begin());
        datagram = v.Encode();
        break;
      }
      case 2:
        if (!sent.empty()) datagram = sent[in.Byte() % sent.size()];
        break;
      default:
        break;
    }
    // What the DMR link's receive task does with each datagram.
    rx.Poll(clock.Now());
    if (auto v = hbp::ParseVoice(datagram)) (void)rx.OnVoice(*v, clock.Now());
    if (!datagram.empty()) sent.push_back(std::move(datagram));
    clock.Advance(step);
  }
  // The call time-out ends a call whose terminator never came.
  clock.Advance(static_cast<int>(session::kDmrCallTimeout.count()));
  rx.Poll(clock.Now());
  clock.Drain(DrainBound(cfg));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzzing::ByteReader in{data + 1, size - 1};
  switch (data[0] % 3) {
    case 0:
      Dmr(in);
      break;
    case 1:
      Reflector(in, false);
      break;
    default:
      Reflector(in, true);
      break;
  }
  return 0;
}
