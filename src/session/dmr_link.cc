#include "session/dmr_link.h"

#include <algorithm>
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
#include "hbp/options.h"
#include "hbp/talker_alias.h"
#include "hbp/transmit.h"
#include "hbp/voice.h"
#include "session/dmr_receiver.h"
#include "session/link_close.h"
#include "session/transmit_task.h"
#include "vocoder/ambe_decoder.h"
#include "vocoder/ambe_encoder.h"

namespace corvimesh::session {
namespace {

constexpr std::size_t kBlockSamples = 160;
constexpr std::size_t kFramesPerDatagram = 3;

using Clock = std::chrono::steady_clock;

// The log-in step, as the user reads it: its catalogue id.
std::string_view StepText(hbp::State s) {
  switch (s) {
    case hbp::kStateWaitingAuth: return "session.dmrAuthenticating";
    case hbp::kStateWaitingConfig: return "session.dmrConfiguring";
    default: return "session.dmrWaitingForMaster";
  }
}

class HbpDmrLink final : public DmrLink {
 public:
  HbpDmrLink(audio::EngineInterface& engine, OnEvent onEvent, DmrLinkOptions options)
      : engine_(engine), onEvent_(std::move(onEvent)), options_(std::move(options)) {}
  ~HbpDmrLink() override { close(); }

  Status connect(const DmrLogin& login) override;
  void selectTalkgroup(std::uint32_t tg) override;
  void startTransmit(const CallTarget& to) override;
  void stopTransmit() override;
  void close() override;

 private:
  void watch();
  void receive(std::stop_token stop, std::shared_ptr<hbp::Client> client, DmrReceiver& receiver,
               std::uint32_t dmrID, std::uint32_t repeaterID);
  // One block of speech on the transmit task; false once the encoder is gone.
  bool sendBlock(std::span<const std::int16_t> samples);
  // A header and, kDmrSubscribeGap later, a terminator to the selected
  // talkgroup. A renewal gives way to a call being sent.
  void subscribe(bool renewal);
  // On the watch task: a renewal when one is due (see the header).
  void renewIfDue(const hbp::Client& c, Clock::time_point now);
  // Hands the client the options for the selected talkgroup; needs mu_.
  void applyOptionsLocked();
  void onTalker(const std::optional<DmrReceiver::Talker>& t) const;
  // The connection has ended: a failure, unless close ended it.
  void reportEnded(const hbp::Ending& ending);
  void forgetTalker();
  // Needs pttMu_.
  void stopTransmitLocked();
  void report(EventKind kind, std::string text) const { onEvent_(Event{kind, std::move(text)}); }
  void say(EventKind kind, UserText text) const { onEvent_(Event::Saying(kind, std::move(text))); }

  audio::EngineInterface& engine_;
  const OnEvent onEvent_;
  const DmrLinkOptions options_;

  // Serialises the push-to-talk operations and close with one another, so a
  // call's header, voice and terminator go out in order and close never
  // races a task being started. Taken before keyMu_; the tasks never take it.
  std::mutex pttMu_;
  TransmitTask txTask_{engine_, kBlockSamples, kDmrTransmitTick};  // under pttMu_
  // One key-up at a time on the slot: a subscription, or a call's start or
  // end. Taken before mu_.
  std::mutex keyMu_;
  std::atomic<bool> transmitting_{false};
  // When the last datagram came in, for the quiet a renewal waits for.
  std::atomic<Clock::rep> lastHeard_{0};

  mutable std::mutex mu_;
  // Shared so a task can send or wait on it without holding mu_ while close
  // runs; the client itself is closed only by close.
  std::shared_ptr<hbp::Client> client_;
  std::optional<vocoder::Encoder> encoder_;
  std::optional<vocoder::Decoder> decoder_;
  std::uint32_t repeaterID_ = 0;
  std::uint32_t dmrID_ = 0;
  std::uint32_t talkgroup_ = 0;
  std::string optionsText_;        // the profile's, checked
  bool staticTalkgroup_ = false;
  std::string sentOptions_;         // what the client sends after each log-in
  Clock::time_point lastKeyUp_{};   // our last subscription or group call on talkgroup_
  std::optional<hbp::Transmitter> call_;  // the call being sent
  std::uint64_t callLogin_ = 0;           // the client's log-in it is sent on
  std::vector<hbp::AmbeFrame> pending_;
  // When the log-in under way began: Dial, or the loss of the last one.
  Clock::time_point loginBegan_;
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

Status HbpDmrLink::connect(const DmrLogin& login) {
  std::unique_lock lock(mu_);
  auto encoder = vocoder::Encoder::New();
  if (!encoder) return Fail(Wrap(Tx("session.ambeEncoder"), encoder.error()));
  // The engine applies the user's microphone gain (+6 dB unless changed).
  encoder->SetGain(0);
  auto decoder = vocoder::Decoder::New();
  if (!decoder) return Fail(Wrap(Tx("session.ambeDecoder"), decoder.error()));  // the encoder closes itself
  auto client = hbp::Client::Dial(login.master, login.repeaterID, login.password, dmrRepeaterConfig(login.callsign),
                                  options_.client);
  if (!client) return Fail(client.error());

  client_ = std::shared_ptr<hbp::Client>(std::move(*client));
  encoder_ = std::move(*encoder);
  decoder_ = std::move(*decoder);
  receiver_ = std::make_unique<DmrReceiver>(engine_, *decoder_,
                                            [this](const std::optional<DmrReceiver::Talker>& t) { onTalker(t); });
  receiver_->Start();
  dmrID_ = login.dmrID;
  repeaterID_ = login.repeaterID;
  talkgroup_ = login.startTG;
  staticTalkgroup_ = login.staticTalkgroup;
  optionsText_ = login.options;
  std::optional<UserText> badOptions;
  if (auto ok = hbp::CheckOptions(optionsText_); !ok) {
    // A line for the log: the profile's options cannot go to the master.
    badOptions = Tx("session.optionsNotSent", {{"why", ok.error().text()}});
    optionsText_.clear();
  }
  applyOptionsLocked();
  closed_ = false;
  loginBegan_ = Clock::now();
  watchTask_ = std::jthread([this] { watch(); });
  receiveTask_ = std::jthread([this, c = client_, rx = receiver_.get(), id = dmrID_, rid = repeaterID_](
                                  std::stop_token st) { receive(st, c, *rx, id, rid); });
  lock.unlock();
  if (badOptions) onEvent_(Event::Saying(kEventLog, *badOptions));
  return {};
}

void HbpDmrLink::applyOptionsLocked() {
  std::string text = optionsText_;
  // TG 9 carries a dialled talkgroup: it is never a static one.
  if (staticTalkgroup_) {
    const bool keep = talkgroup_ != 0 && talkgroup_ != kDmrDialTalkgroup;
    text = hbp::WithStaticTalkgroup(text, keep ? talkgroup_ : 0);
  }
  sentOptions_ = text;
  if (client_) client_->SetOptions(std::move(text));
}

void HbpDmrLink::watch() {
  std::string_view shown;  // the log-in step reported last; empty: none yet
  std::uint64_t logins = 0;
  bool up = false;  // logged in, as reported last
  Clock::time_point began;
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
    const auto now = Clock::now();
    // The log-in was lost (seen now, or come and gone since the last look):
    // first why, in the client's words, while it is news; then the steps.
    const bool lost = up && (n != logins || (s != hbp::kStateRunning && s != hbp::kStateClosed));
    if (lost) {
      up = false;
      shown = {};
      began = now;
      forgetTalker();
      if (const UserText why = c->ReloginText(); !why.empty()) say(kEventConnecting, why);
    }
    if (n != logins) {
      logins = n;
      up = true;
      say(kEventConnected, Tx("session.dmrLoggedIn"));
      subscribe(false);
    } else if (!up && s != hbp::kStateClosed && StepText(s) != shown) {
      shown = StepText(s);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options_.client.loginTimeout - (now - began));
      UserText step = StepWithLimit(Tx(shown), left);
      if (logins > 0) step = Tx("session.dmrLoggingInAgain", {{"step", std::move(step)}});
      say(kEventConnecting, std::move(step));
    } else if (up && s == hbp::kStateRunning) {
      renewIfDue(*c, now);
    }
    if (c->Done().WaitFor(kDmrWatchInterval)) {
      reportEnded(c->Ending());
      return;
    }
  }
}

void HbpDmrLink::renewIfDue(const hbp::Client& c, Clock::time_point now) {
  if (transmitting_) return;
  if (now - Clock::time_point(Clock::duration(lastHeard_.load())) < options_.renewQuiet) return;
  {
    std::lock_guard lock(mu_);
    if (talkgroup_ == 0 || now - lastKeyUp_ < options_.renewInterval) return;
    // A static talkgroup the master has taken never times out.
    const auto statics = hbp::StaticTalkgroups(sentOptions_, hbp::kTs2);
    const bool isStatic = std::find(statics.begin(), statics.end(), talkgroup_) != statics.end();
    if (isStatic && c.OptionsState() == hbp::OptionsState::kAcknowledged) return;
  }
  subscribe(true);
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
  const UserText why = !ending.said.empty()     ? ending.said
                       : ending.reason.empty() ? Tx("session.dmrConnectionClosed")
                                               : UserText::Verbatim(ending.reason);
  onEvent_(Event::Saying(kEventFailed, why, ending.retry));
}

void HbpDmrLink::subscribe(bool renewal) {
  std::lock_guard key(keyMu_);
  if (renewal && transmitting_) return;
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
  auto tx = hbp::Transmitter::New(src, tg, repeater, hbp::kTs2, kDmrColorCode);
  if (!tx) return;
  (void)c->SendVoice(tx->Header());
  std::this_thread::sleep_for(kDmrSubscribeGap);
  (void)c->SendVoice(tx->Terminator());
  std::lock_guard lock(mu_);
  if (talkgroup_ == tg) lastKeyUp_ = Clock::now();
}

void HbpDmrLink::selectTalkgroup(std::uint32_t tg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    talkgroup_ = tg;
    applyOptionsLocked();
  }
  subscribe(false);
}

void HbpDmrLink::onTalker(const std::optional<DmrReceiver::Talker>& t) const {
  if (!t) return report(kEventTalker, "");
  onEvent_(Event{.Kind = kEventTalker,
                 .Text = std::to_string(t->Source),
                 .CallDestination = std::to_string(t->Destination),
                 .CallPrivate = t->PrivateCall,
                 .ServerVoice = t->Source == kDmrServerId || t->Destination == kDmrAllCall});
}

void HbpDmrLink::receive(std::stop_token stop, std::shared_ptr<hbp::Client> client, DmrReceiver& receiver,
                         std::uint32_t dmrID, std::uint32_t repeaterID) {
  // The talker's radio may name itself in the embedded LC of its bursts.
  hbp::EmbeddedLcCollector embedded;
  hbp::TalkerAliasReader alias;
  // The client never closes its queue; the wait is short so that a call
  // whose frames stop is noticed, and close is seen through `stop`.
  while (!stop.stop_requested()) {
    auto v = client->Voice().PopFor(kDmrReceivePoll);
    if (stop.stop_requested()) return;
    const auto now = Clock::now();
    if (forgetCall_.exchange(false)) receiver.Forget();
    if (!v) {
      receiver.Poll(now);
      continue;
    }
    lastHeard_ = now.time_since_epoch().count();
    // A private call for someone else is none of ours.
    if (v->CallType == hbp::kPrivateCall && v->Dst != dmrID && v->Dst != repeaterID) continue;
    const auto heard = receiver.OnVoice(*v, now);
    if (heard == playout::CallGate::Verdict::kIgnore) continue;
    if (heard == playout::CallGate::Verdict::kNewCall) {
      embedded.Reset();
      alias.Reset();
    }
    if (auto lc = embedded.Feed(*v); lc && alias.Feed(*lc)) report(kEventTalkerAlias, alias.Text());
  }
}

void HbpDmrLink::startTransmit(const CallTarget& to) {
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
  std::lock_guard key(keyMu_);
  std::shared_ptr<hbp::Client> c;
  hbp::Voice header;
  {
    std::lock_guard lock(mu_);
    if (!client_) return;
    const std::uint32_t dst = to.PrivateTo.value_or(talkgroup_);
    auto tx = hbp::Transmitter::New(dmrID_, dst, repeaterID_, hbp::kTs2, kDmrColorCode,
                                    to.PrivateTo ? hbp::kPrivateCall : hbp::kGroupCall);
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
  transmitting_ = true;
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
      transmitting_ = false;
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
  std::lock_guard key(keyMu_);
  std::optional<hbp::Voice> terminator;
  std::shared_ptr<hbp::Client> c;
  {
    std::lock_guard lock(mu_);
    if (call_) terminator = call_->Terminator();
    // A group call to the talkgroup renews the subscription as well.
    if (call_ && call_->CallType == hbp::kGroupCall && call_->DstID == talkgroup_) lastKeyUp_ = Clock::now();
    call_.reset();
    c = client_;
    pending_.clear();
  }
  if (c && terminator) (void)c->SendVoice(*terminator);
  transmitting_ = false;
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

Result<std::unique_ptr<DmrLink>> NewDmrLinkWithOptions(audio::EngineInterface& engine, OnEvent onEvent,
                                                       DmrLinkOptions options) {
  return std::make_unique<HbpDmrLink>(engine, std::move(onEvent), std::move(options));
}

Result<std::unique_ptr<DmrLink>> NewDmrLinkWithOptions(audio::EngineInterface& engine, OnEvent onEvent,
                                                       hbp::ClientOptions options) {
  return NewDmrLinkWithOptions(engine, std::move(onEvent), DmrLinkOptions{.client = std::move(options)});
}

Result<std::unique_ptr<DmrLink>> NewDmrLink(audio::EngineInterface& engine, OnEvent onEvent) {
  return NewDmrLinkWithOptions(engine, std::move(onEvent), DmrLinkOptions{});
}

}  // namespace corvimesh::session
