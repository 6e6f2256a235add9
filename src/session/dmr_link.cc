#include "session/dmr_link.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/product.h"
#include "hbp/talker_alias.h"
#include "hbp/transmit.h"
#include "hbp/voice.h"
#include "session/dmr_receiver.h"
#include "session/link_close.h"
#include "session/texts.h"
#include "session/transmit_task.h"
#include "vocoder/ambe_decoder.h"
#include "vocoder/ambe_encoder.h"

namespace corvimesh::session {
namespace {

constexpr std::size_t kBlockSamples = 160;
constexpr std::size_t kFramesPerDatagram = 3;

// The log-in step, as the user reads it.
std::string_view StepText(hbp::State s) {
  switch (s) {
    case hbp::kStateWaitingAuth: return kTextDmrAuth;
    case hbp::kStateWaitingConfig: return kTextDmrConfig;
    default: return kTextDmrWaitMaster;
  }
}

class HbpDmrLink final : public DmrLink {
 public:
  HbpDmrLink(audio::EngineInterface& engine, OnEvent onEvent, hbp::ClientOptions options)
      : engine_(engine), onEvent_(std::move(onEvent)), options_(std::move(options)) {}
  ~HbpDmrLink() override { close(); }

  Status connect(const std::string& master, const std::string& callsign, std::uint32_t dmrID,
                 std::uint32_t repeaterID, std::uint32_t startTG, const std::string& password) override;
  void selectTalkgroup(std::uint32_t tg) override;
  void startTransmit() override;
  void stopTransmit() override;
  void close() override;

 private:
  void watch();
  void receive(std::stop_token stop, std::shared_ptr<hbp::Client> client, DmrReceiver& receiver);
  // One block of speech on the transmit task; false once the encoder is gone.
  bool sendBlock(std::span<const std::int16_t> samples);
  void subscribe();
  // The connection has ended: a failure, unless close ended it.
  void reportEnded(const hbp::Ending& ending);
  void forgetTalker();
  // Needs pttMu_.
  void stopTransmitLocked();
  void report(EventKind kind, std::string text) const { onEvent_(Event{kind, std::move(text)}); }

  audio::EngineInterface& engine_;
  const OnEvent onEvent_;
  const hbp::ClientOptions options_;

  // Serialises the push-to-talk operations and close with one another, so a
  // call's header, voice and terminator go out in order and close never
  // races a task being started. Taken before mu_; the tasks never take it.
  std::mutex pttMu_;
  TransmitTask txTask_{engine_, kBlockSamples, kDmrTransmitTick};  // under pttMu_

  mutable std::mutex mu_;
  // Shared so a task can send or wait on it without holding mu_ while close
  // runs; the client itself is closed only by close.
  std::shared_ptr<hbp::Client> client_;
  std::optional<vocoder::Encoder> encoder_;
  std::optional<vocoder::Decoder> decoder_;
  std::uint32_t repeaterID_ = 0;
  std::uint32_t dmrID_ = 0;
  std::uint32_t talkgroup_ = 0;
  std::optional<hbp::Transmitter> call_;  // the call being sent
  std::uint64_t callLogin_ = 0;           // the client's log-in it is sent on
  std::vector<hbp::AmbeFrame> pending_;
  // When the log-in under way began: Dial, or the loss of the last one.
  std::chrono::steady_clock::time_point loginBegan_;
  bool closed_ = false;
  // Made by connect; used by the receive task, then stopped by close
  // before the decoder it plays through is released.
  std::unique_ptr<DmrReceiver> receiver_;
  // Set by the watch task on a log-in again; the receive task, which owns
  // the receiver, ends the call in progress when it sees it.
  std::atomic<bool> forgetCall_{false};

  // Joined by close before the codecs are released.
  std::jthread watchTask_;
  std::jthread receiveTask_;
};

Status HbpDmrLink::connect(const std::string& master, const std::string& callsign, std::uint32_t dmrID,
                        std::uint32_t repeaterID, std::uint32_t startTG, const std::string& password) {
  std::lock_guard lock(mu_);
  auto encoder = vocoder::NewEncoder();
  if (!encoder) return Fail(Wrap("codec AMBE (encodare): ", encoder.error()));
  // The engine applies the user's microphone gain (+6 dB unless changed).
  encoder->SetGain(0);
  auto decoder = vocoder::NewDecoder();
  if (!decoder) return Fail(Wrap("codec AMBE (decodare): ", decoder.error()));  // the encoder closes itself
  auto client = hbp::Dial(master, repeaterID, password, dmrRepeaterConfig(callsign), options_);
  if (!client) return Fail(client.error());

  client_ = std::shared_ptr<hbp::Client>(std::move(*client));
  encoder_ = std::move(*encoder);
  decoder_ = std::move(*decoder);
  receiver_ = std::make_unique<DmrReceiver>(engine_, *decoder_,
                                            [this](const std::string& talker) { report(kEventTalker, talker); });
  receiver_->Start();
  dmrID_ = dmrID;
  repeaterID_ = repeaterID;
  talkgroup_ = startTG;
  closed_ = false;
  loginBegan_ = std::chrono::steady_clock::now();
  watchTask_ = std::jthread([this] { watch(); });
  receiveTask_ = std::jthread([this, c = client_, rx = receiver_.get()](std::stop_token st) { receive(st, c, *rx); });
  return {};
}

void HbpDmrLink::watch() {
  std::string_view shown;  // the log-in step reported last; empty: none yet
  std::uint64_t logins = 0;
  bool up = false;  // logged in, as reported last
  std::chrono::steady_clock::time_point began;
  {
    std::lock_guard lock(mu_);
    began = loginBegan_;
  }
  for (;;) {
    std::shared_ptr<hbp::Client> c;
    {
      std::lock_guard lock(mu_);
      c = client_;
    }
    if (!c) return;
    const hbp::State s = c->State();
    // Counted, not just seen: a log-in again may come and go between looks,
    // and each one needs the subscription renewed.
    const std::uint64_t n = c->Logins();
    const auto now = std::chrono::steady_clock::now();
    // The log-in was lost (seen now, or come and gone since the last look):
    // first why, in the client's words, while it is news; then the steps.
    const bool lost = up && (n != logins || (s != hbp::kStateRunning && s != hbp::kStateClosed));
    if (lost) {
      up = false;
      shown = {};
      began = now;
      forgetTalker();
      if (const std::string why = c->Relogin(); !why.empty()) report(kEventConnecting, why);
    }
    if (n != logins) {
      logins = n;
      up = true;
      report(kEventConnected, std::string(kTextDmrLoggedIn));
      subscribe();
    } else if (!up && s != hbp::kStateClosed && StepText(s) != shown) {
      shown = StepText(s);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options_.loginTimeout - (now - began));
      std::string step = StepWithLimit(shown, left);
      if (logins > 0) step = fmt::format(fmt::runtime(kTextDmrRelogin), fmt::arg("step", step));
      report(kEventConnecting, std::move(step));
    }
    if (c->Done().WaitFor(kDmrWatchInterval)) {
      reportEnded(c->Ending());
      return;
    }
  }
}

void HbpDmrLink::forgetTalker() {
  // The call in progress ended with the log-in: its next datagram, if it
  // comes back, counts as a new call.
  forgetCall_ = true;
  report(kEventTalker, "");
}

void HbpDmrLink::reportEnded(const hbp::Ending& ending) {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (closed) return;
  onEvent_(Event{.Kind = kEventFailed,
                 .Text = ending.reason.empty() ? std::string(kTextDmrClosed) : ending.reason,
                 .Retry = ending.retry});
}

void HbpDmrLink::subscribe() {
  std::shared_ptr<hbp::Client> c;
  std::uint32_t tg = 0, src = 0, repeater = 0;
  {
    std::lock_guard lock(mu_);
    c = client_;
    tg = talkgroup_;
    src = dmrID_;
    repeater = repeaterID_;
  }
  if (!c || tg == 0) return;
  auto tx = hbp::NewTransmitter(src, tg, repeater, hbp::kTs2, kDmrColorCode);
  if (!tx) return;
  (void)c->SendVoice(tx->Header());
  std::this_thread::sleep_for(kDmrSubscribeGap);
  (void)c->SendVoice(tx->Terminator());
}

void HbpDmrLink::selectTalkgroup(std::uint32_t tg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    talkgroup_ = tg;
  }
  subscribe();
}

void HbpDmrLink::receive(std::stop_token stop, std::shared_ptr<hbp::Client> client, DmrReceiver& receiver) {
  // The talker's radio may name itself in the embedded LC of its bursts.
  hbp::EmbeddedLcCollector embedded;
  hbp::TalkerAliasReader alias;
  // The client never closes its queue; the wait is short so that a call
  // whose frames stop is noticed, and close is seen through `stop`.
  while (!stop.stop_requested()) {
    auto v = client->Voice().PopFor(kDmrReceivePoll);
    if (stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    if (forgetCall_.exchange(false)) receiver.Forget();
    if (!v) {
      receiver.Poll(now);
      continue;
    }
    const auto heard = receiver.OnVoice(*v, now);
    if (heard == playout::CallGate::Verdict::kIgnore) continue;
    if (heard == playout::CallGate::Verdict::kNewCall) {
      embedded.Reset();
      alias.Reset();
    }
    if (auto lc = embedded.Feed(*v); lc && alias.Feed(*lc)) report(kEventTalkerAlias, alias.Text());
  }
}

void HbpDmrLink::startTransmit() {
  std::lock_guard ptt(pttMu_);
  if (txTask_.Running()) {
    // A second press on the same log-in is the same call; one whose log-in
    // was lost meanwhile (its task still waiting for speech) ends unheard.
    {
      std::lock_guard lock(mu_);
      if (call_ && client_ && client_->Logins() == callLogin_) return;
      call_.reset();
      pending_.clear();
    }
    (void)txTask_.Stop();
  }
  std::shared_ptr<hbp::Client> c;
  hbp::Voice header;
  {
    std::lock_guard lock(mu_);
    if (!client_) return;
    auto tx = hbp::NewTransmitter(dmrID_, talkgroup_, repeaterID_, hbp::kTs2, kDmrColorCode);
    if (!tx) return;
    call_ = std::move(*tx);
    callLogin_ = client_->Logins();
    header = call_->Header();
    pending_.clear();
    // The encoder still holds the end of the last call (its analysis looks
    // back and ahead); a new call starts from nothing. No task encodes now.
    if (encoder_) encoder_->Reset();
    c = client_;
  }
  (void)c->SendVoice(header);
  txTask_.Start([this](std::span<const std::int16_t> block) { return sendBlock(block); });
}

bool HbpDmrLink::sendBlock(std::span<const std::int16_t> samples) {
  vocoder::Encoder* encoder = nullptr;
  {
    std::lock_guard lock(mu_);
    if (encoder_) encoder = &*encoder_;
  }
  // Released only after this task has been joined.
  if (encoder == nullptr) return false;
  vocoder::Encoder::Block block;
  std::copy(samples.begin(), samples.end(), block.begin());
  auto frame = encoder->Encode(block);
  if (!frame) return true;  // the next frame takes its place

  // A datagram leaves with its third frame: no tick adds its own wait.
  std::optional<hbp::Voice> voice;
  std::shared_ptr<hbp::Client> c;
  {
    std::lock_guard lock(mu_);
    // The log-in this call began on is lost: the master forgot the call,
    // and the rest of it must not follow on the next log-in without a
    // header. The task ends; the next press starts a new call.
    if (!client_ || !call_ || client_->State() != hbp::kStateRunning || client_->Logins() != callLogin_) {
      call_.reset();
      pending_.clear();
      return false;
    }
    pending_.push_back(*frame);
    if (pending_.size() < kFramesPerDatagram) return true;
    const hbp::AmbeTriple trio{pending_[0], pending_[1], pending_[2]};
    pending_.clear();
    c = client_;
    if (c && call_) voice = call_->VoiceFrame(trio);
  }
  if (voice) (void)c->SendVoice(*voice);
  return true;
}

void HbpDmrLink::stopTransmit() {
  std::lock_guard ptt(pttMu_);
  stopTransmitLocked();
}

void HbpDmrLink::stopTransmitLocked() {
  // The task may be sending its last datagram: it ends first, so that the
  // terminator is the last of the call on the wire.
  if (!txTask_.Stop()) return;
  std::optional<hbp::Voice> terminator;
  std::shared_ptr<hbp::Client> c;
  {
    std::lock_guard lock(mu_);
    if (call_) terminator = call_->Terminator();
    call_.reset();
    c = client_;
    pending_.clear();
  }
  if (c && terminator) (void)c->SendVoice(*terminator);
}

void HbpDmrLink::close() {
  std::lock_guard ptt(pttMu_);
  stopTransmitLocked();
  if (!CloseClientOnce(mu_, closed_, client_)) return;
  // The watch task sees no client (or its done signal) and ends; the
  // receive task is woken from its wait on the queue.
  receiveTask_.request_stop();
  if (watchTask_.joinable()) watchTask_.join();
  if (receiveTask_.joinable()) receiveTask_.join();
  if (receiver_) receiver_->Stop();
  ReleaseCodecs(mu_, encoder_, decoder_);
}

}  // namespace

hbp::Config dmrRepeaterConfig(const std::string& callsign) {
  hbp::Config c;
  c.Callsign = callsign;
  c.RXFrequency = 438500000;
  c.TXFrequency = 438500000;
  c.Power = 1;
  c.ColorCode = kDmrColorCode;
  c.Latitude = 0;
  c.Longitude = 0;
  c.Height = 0;
  c.Location = "Romania";
  c.Description = "Corvimesh";
  c.Slots = '4';
  c.URL = std::string(kProjectURL);
  c.SoftwareID = "20260713";
  c.PackageID = "MMDVM";
  return c;
}

Result<std::unique_ptr<DmrLink>> newDMRLinkWithOptions(audio::EngineInterface& engine, OnEvent onEvent,
                                                       hbp::ClientOptions options) {
  return std::make_unique<HbpDmrLink>(engine, std::move(onEvent), std::move(options));
}

Result<std::unique_ptr<DmrLink>> newDMRLink(audio::EngineInterface& engine, OnEvent onEvent) {
  return newDMRLinkWithOptions(engine, std::move(onEvent), hbp::ClientOptions{});
}

}  // namespace corvimesh::session
