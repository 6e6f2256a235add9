#include "session/reflector_link.h"

#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "playout/opus_voice.h"
#include "playout/packet_timeline.h"
#include "playout/player.h"
#include "session/link_close.h"
#include "session/transmit_task.h"

namespace corvimesh::session {
namespace {

class SvxReflectorLink final : public ReflectorLink {
 public:
  SvxReflectorLink(audio::EngineInterface& engine, OnEvent onEvent, ReflectorLinkOptions options)
      : engine_(engine), onEvent_(std::move(onEvent)), options_(std::move(options)) {}
  ~SvxReflectorLink() override { close(); }

  Status connect(const store::Profile& p, std::uint32_t startTG) override;
  void selectTalkgroup(std::uint32_t tg) override;
  void startTransmit(const CallTarget& to) override;
  void stopTransmit() override;
  void close() override;

 private:
  // The client's events go to the session as they are; the talker's end
  // also starts the call's end grace here.
  void onClientEvent(const Event& e) {
    if (e.Kind == kEventTalker && e.Text.empty()) {
      std::lock_guard lock(talkerMu_);
      talkerEnded_ = playout::Clock::now();
    }
    onEvent_(e);
  }
  void receive(std::stop_token stop, const std::shared_ptr<reflector::Client>& client);
  // One block of speech on the transmit task; false once the link is closed.
  bool sendBlock(std::span<const std::int16_t> block);
  // Needs taskMu_.
  void stopTransmitLocked();

  audio::EngineInterface& engine_;
  const OnEvent onEvent_;
  const ReflectorLinkOptions options_;

  // Serialises connect, the push-to-talk operations and close, so that a
  // transmit task is joined before the next starts and none starts after
  // close. Taken before mu_; the tasks never take it.
  std::mutex taskMu_;

  mutable std::mutex mu_;
  // Shared so the tasks can use it without holding mu_; only close closes it.
  std::shared_ptr<reflector::Client> client_;
  // Used by the tasks outside mu_; released only once both have ended.
  std::optional<vocoder::OpusEncoder> encoder_;
  std::optional<vocoder::OpusDecoder> decoder_;
  // Plays with decoder_; stopped before the codecs go.
  std::unique_ptr<playout::Player> player_;
  bool closed_ = false;

  // Not mu_: close holds mu_ while the client's tasks end, and one of them
  // may be reporting the talker's end just then.
  std::mutex talkerMu_;
  // When the talker's end was announced, until it has taken effect.
  std::optional<playout::Clock::time_point> talkerEnded_;  // under talkerMu_

  // Declared after the codecs: a destroyed link ends its tasks first.
  std::jthread rxTask_;  // under taskMu_
  TransmitTask txTask_{engine_, kOpusFrameSamples, kReflectorTransmitTick};  // under taskMu_
};

Status SvxReflectorLink::connect(const store::Profile& p, std::uint32_t startTG) {
  std::lock_guard tasks(taskMu_);
  auto encoder = options_.newEncoder(kReflectorSampleRate);
  if (!encoder) return Fail(encoder.error());
  auto decoder = options_.newDecoder(kReflectorSampleRate);
  if (!decoder) {
    encoder->Close();
    return Fail(decoder.error());
  }

  reflector::Config cfg;
  cfg.Host = p.Host;
  cfg.Port = p.Port;
  cfg.Callsign = p.Identity;
  cfg.AuthKey = p.Secret;
  cfg.StartTG = startTG;
  cfg.LocalHost = p.LocalHost;
  cfg.Email = p.Email;
  cfg.Keys = options_.credentials;
  if (options_.caTrust) cfg.Trust = options_.caTrust(p);
  std::shared_ptr<reflector::Client> client = reflector::Client::New(
      std::move(cfg), [this](const Event& e) { onClientEvent(e); }, options_.client);
  // A receive task of an earlier connect still plays into the old player.
  rxTask_.request_stop();
  if (rxTask_.joinable()) rxTask_.join();
  std::unique_ptr<playout::Player> oldPlayer;
  {
    std::lock_guard lock(mu_);
    client_ = client;
    oldPlayer = std::move(player_);
  }
  if (oldPlayer) oldPlayer->Stop();
  {
    std::lock_guard lock(mu_);
    encoder_ = std::move(*encoder);
    decoder_ = std::move(*decoder);
    player_ = std::make_unique<playout::Player>(
        engine_, std::make_unique<playout::OpusVoice>(*decoder_, kOpusFrameSamples), options_.playout);
    player_->Start();
  }
  client->Start();
  rxTask_ = std::jthread([this, client](std::stop_token stop) { receive(stop, client); });
  return {};
}

void SvxReflectorLink::receive(std::stop_token stop, const std::shared_ptr<reflector::Client>& client) {
  playout::PacketTimeline timeline;
  playout::Clock::time_point lastPacket{};
  std::vector<playout::Payload> frames;
  while (!stop.stop_requested()) {
    // The client never closes its queue; close ends this loop through `stop`.
    auto packet = client->Audio.PopFor(kReflectorReceivePoll);
    const auto now = playout::Clock::now();
    playout::Player* player = nullptr;
    bool end = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !player_) return;
      player = player_.get();
    }
    if (packet && !packet->packet.empty()) lastPacket = now;
    {
      std::lock_guard lock(talkerMu_);
      if (talkerEnded_ && now - lastPacket >= kReflectorEndGrace) {
        talkerEnded_.reset();
        end = true;
      }
    }
    if (packet && !packet->packet.empty()) {
      // The packet, then empty frames for the rest of its length.
      auto samples = vocoder::OpusPacketSamples(packet->packet, kReflectorSampleRate);
      const std::size_t n = samples ? std::max<std::size_t>(1, (static_cast<std::size_t>(*samples) + kOpusFrameSamples / 2) / kOpusFrameSamples) : 1;
      frames.assign(n, {});
      frames[0] = std::move(packet->packet);
      player->Put(timeline.Place(packet->seq, n), frames, now);
    }
    if (end) player->End();
  }
}

void SvxReflectorLink::startTransmit(const CallTarget& to) {
  if (to.PrivateTo) return;
  std::lock_guard tasks(taskMu_);
  if (txTask_.Running()) return;
  {
    std::lock_guard lock(mu_);
    if (!client_) return;
    // The encoder still holds the end of the last transmission; a new one
    // starts from nothing. No task encodes now.
    if (encoder_) encoder_->ResetState();
  }
  txTask_.Start([this](std::span<const std::int16_t> block) { return sendBlock(block); });
}

bool SvxReflectorLink::sendBlock(std::span<const std::int16_t> block) {
  vocoder::OpusEncoder* encoder = nullptr;
  std::shared_ptr<reflector::Client> client;
  {
    std::lock_guard lock(mu_);
    if (!encoder_ || !client_) return false;
    encoder = &*encoder_;
    client = client_;
  }
  // The connection that carried the transmission is gone: it ends here,
  // and the next press starts a new one.
  if (!client->LoggedIn()) return false;
  auto packet = encoder->Encode(block);
  if (packet) client->SendAudio(*packet);
  return true;
}

void SvxReflectorLink::stopTransmit() {
  std::lock_guard tasks(taskMu_);
  stopTransmitLocked();
}

void SvxReflectorLink::stopTransmitLocked() {
  // Its last packet goes out before the end-of-transmission marker.
  (void)txTask_.Stop();
  std::shared_ptr<reflector::Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  if (client) client->Flush();
}

void SvxReflectorLink::selectTalkgroup(std::uint32_t tg) {
  std::shared_ptr<reflector::Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  if (client) client->SelectTalkgroup(tg);
}

void SvxReflectorLink::close() {
  std::lock_guard tasks(taskMu_);
  stopTransmitLocked();
  if (!CloseClientOnce(mu_, closed_, client_)) return;
  rxTask_.request_stop();
  if (rxTask_.joinable()) rxTask_.join();
  std::unique_ptr<playout::Player> player;
  {
    std::lock_guard lock(mu_);
    player = std::move(player_);
  }
  if (player) player->Stop();
  player.reset();
  ReleaseCodecs(mu_, encoder_, decoder_);
}

}  // namespace

playout::BufferConfig ReflectorPlayout() {
  // The buffer's own bounds: a clean path adds about 11 ms. A floor of one
  // frame would keep the next packet at hand for Opus's in-band FEC when a
  // packet is lost on an otherwise clean path, at 10 ms more on every call.
  playout::BufferConfig c;
  c.frame = std::chrono::milliseconds(kOpusFrameSamples * 1000 / kReflectorSampleRate);
  return c;
}

Result<std::unique_ptr<ReflectorLink>> NewReflectorLinkWithOptions(audio::EngineInterface& engine, OnEvent onEvent,
                                                                   ReflectorLinkOptions options) {
  return std::make_unique<SvxReflectorLink>(engine, std::move(onEvent), std::move(options));
}

Result<std::unique_ptr<ReflectorLink>> NewReflectorLink(audio::EngineInterface& engine, OnEvent onEvent) {
  return NewReflectorLinkWithOptions(engine, std::move(onEvent), ReflectorLinkOptions{});
}

}  // namespace corvimesh::session
