#include "audio/stream_keeper.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "audio/resample3.h"
#include "base/log.h"

namespace corvimesh::audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// While the streams run, the keeper looks at them this often.
constexpr auto kWatchInterval = 100ms;
// A keeper that woke this much later than asked was stalled with the rest
// of the process: the callbacks were too, so their silence means nothing.
constexpr auto kStalledKeeper = 250ms;
// This many watch rounds with underruns within kRunWindow step a stream's
// latency up; a single stall gives one or two.
constexpr int kRunsToStepUp = 3;
constexpr auto kRunWindow = 5s;
// How long a started stream may take to call back for the first time.
constexpr auto kFirstCallbackBound = 2s;
// Underruns this soon after a start or a stall do not count.
constexpr auto kSettleTime = 1s;
// Latencies tried after the device's own lowest, in seconds.
constexpr std::array<double, 3> kLatencySteps = {0.020, 0.040, 0.080};
constexpr std::size_t kTopLevel = kLatencySteps.size();
// A backlog restart at most this often, so that a device that always
// reports a long delay is not restarted without end.
constexpr auto kRestartGap = 2s;
// While the device is gone, the library is started afresh every this many
// failed reopenings.
constexpr int kReopensPerRestart = 5;
// How long a caller waits for the keeper to look for devices again.
constexpr auto kLookWait = 1s;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::int64_t toNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void log(const std::string& text) { LogStderr("sunet: " + text); }

// Level 0 asks for one period, which the device rounds up to the least it
// can do; then kLatencySteps.
double suggestedLatency(std::size_t level) {
  if (level == 0) return static_cast<double>(kFramesPerPeriod) / kDeviceRate;
  return kLatencySteps[std::min(level, kTopLevel) - 1];
}

// Watch rounds that saw an underrun (or overrun), within kRunWindow.
class RunCount {
 public:
  // Notes a round; true when the stream should step its latency up.
  bool Note(bool hadRun, Clock::time_point now) {
    while (!rounds_.empty() && now - rounds_.front() > kRunWindow) rounds_.pop_front();
    if (hadRun) rounds_.push_back(now);
    return static_cast<int>(rounds_.size()) >= kRunsToStepUp;
  }
  void Clear() { rounds_.clear(); }

 private:
  std::deque<Clock::time_point> rounds_;
};

}  // namespace

struct StreamKeeper::Side final : PeriodClient {
  Side(Direction d, PeriodWork& w, std::string_view n, std::string_view r) : dir(d), work(w), name(n), runsText(r) {}

  // Runs on the stream's real-time thread: beats, then one period's work.
  void OnPeriod(const Period& p) noexcept override {
    const std::int64_t now = nowNs();
    beatNs.store(now, std::memory_order_relaxed);
    if (firstBeatNs.load(std::memory_order_relaxed) == 0) firstBeatNs.store(now, std::memory_order_relaxed);
    if (p.inputAge >= 0) {
      const auto us = static_cast<std::int64_t>(p.inputAge * 1e6);
      delayUs.store(us, std::memory_order_relaxed);
      if (us > delayMaxUs.load(std::memory_order_relaxed)) delayMaxUs.store(us, std::memory_order_relaxed);
    }
    if (p.overflow || p.underflow) runs.fetch_add(1, std::memory_order_relaxed);
    if (dir == Direction::kCapture) {
      work.Captured(p.in != nullptr ? std::span(p.in, p.frames) : std::span<const std::int16_t>{});
    } else if (p.out != nullptr) {
      work.Play({p.out, p.frames});
    }
  }

  // A stream that has not called back since its start is allowed longer:
  // a sound server that has just come back can take a moment to deliver.
  void ResetBeats() {
    startedNs = nowNs();
    beatNs = 0;
    firstBeatNs = 0;
    delayMaxUs = 0;
    runs = 0;
  }

  // Opens on the resolved route; a route through the sound server that
  // will not open (no such ALSA device configured) falls back to the
  // default until the next resolve.
  Status Open() {
    const Status s = stream.Open(dev, dir, suggestedLatency(level), *this);
    if (s || dev.alsaName.empty()) return s;
    log(fmt::format("nu pot deschide {} ({}); folosesc dispozitivul implicit", dev.alsaName, s.error().message()));
    dev = {DefaultDevice(dir)};
    return stream.Open(dev, dir, suggestedLatency(level), *this);
  }

  const Direction dir;
  PeriodWork& work;
  const std::string_view name;      // in log lines
  const std::string_view runsText;  // logged when runs step the latency up

  // Written by the callback, read by the keeper.
  std::atomic<std::int64_t> beatNs{0};       // steady clock of the last callback
  std::atomic<std::int64_t> firstBeatNs{0};  // first callback since the stream was started
  std::atomic<std::int64_t> delayUs{0};      // capture: input age at the last callback
  std::atomic<std::int64_t> delayMaxUs{0};   // capture: largest since the keeper last looked
  std::atomic<int> runs{0};                  // overruns (capture) or underruns (playback)

  // Written by the keeper, read by anyone.
  std::atomic<bool> on{false};  // opened and started on demand
  std::atomic<std::int64_t> latencyUs{0};
  std::atomic<std::int64_t> startUs{0};

  // Under the keeper's ctlMu_.
  Clock::time_point demand{};  // last needed
  Clock::time_point asked{};   // first demand while closed

  // The keeper's own.
  DeviceRoute wanted;      // where the chosen device is, at the last resolve
  DeviceRoute dev;         // where the stream opens: wanted, or its fallback
  std::string missingKey;  // the chosen device that was not there, once logged
  std::size_t level = 0;  // in the latency ladder
  HalfDuplexStream stream;
  RunCount runCount;
  std::int64_t startedNs = 0;  // when it was (re)started
  std::int64_t askedNs = 0;    // the demand that opened it, until its first callback
  Clock::time_point lastRestart{};
};

// Both start at the lowest setting: playback's buffer is all delay, and the
// player keeps only a period's margin ahead of it. Repeated underruns step
// it up.
StreamKeeper::StreamKeeper(StreamKeeperOptions options, PeriodWork& work)
    : options_(options),
      work_(work),
      capture_(std::make_unique<Side>(Direction::kCapture, work, "captura", "captura se revarsă des; latență mai mare")),
      playback_(
          std::make_unique<Side>(Direction::kPlayback, work, "redarea", "redarea se golește des; latență mai mare")) {}

StreamKeeper::~StreamKeeper() { Stop(); }

void StreamKeeper::Start() {
  watch_ = DeviceWatch::New([this] { watchChanged(); });
  (void)lookAgain(true);
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

void StreamKeeper::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  closeBoth();
  library_.End();
}

void StreamKeeper::SetConnected(bool connected) {
  {
    std::lock_guard lock(ctlMu_);
    connected_ = connected;
  }
  ctlChanged_.notify_all();
}

void StreamKeeper::Demand(Direction dir) {
  Side& s = dir == Direction::kCapture ? *capture_ : *playback_;
  const auto now = Clock::now();
  bool wake = false;
  {
    std::lock_guard lock(ctlMu_);
    s.demand = now;
    wake = !s.on;
    if (wake && s.asked == Clock::time_point{}) s.asked = now;
  }
  if (wake) ctlChanged_.notify_all();
}

void StreamKeeper::Choose(const std::string& input, const std::string& output) {
  std::lock_guard lock(ctlMu_);
  if (input == input_ && output == output_) return;
  input_ = input;
  output_ = output;
  devicesChanged_ = true;
  ctlChanged_.notify_all();
}

AudioDevices StreamKeeper::Devices() {
  // The server's lists are always current; the library's need a look.
  if (watch_ != nullptr && watch_->ServerRunning()) {
    AudioDevices out;
    for (const ServerDevice& d : watch_->Devices(Direction::kCapture)) out.inputs.push_back({d.name, d.description});
    for (const ServerDevice& d : watch_->Devices(Direction::kPlayback)) out.outputs.push_back({d.name, d.description});
    return out;
  }
  std::unique_lock lock(ctlMu_);
  if (!task_.joinable()) return devices_;
  awaitLook(lock);
  return devices_;
}

bool StreamKeeper::HasMicrophone() {
  std::unique_lock lock(ctlMu_);
  if (hasMicrophone_ || !task_.joinable()) return hasMicrophone_;
  awaitLook(lock);
  return hasMicrophone_;
}

void StreamKeeper::awaitLook(std::unique_lock<std::mutex>& lock) {
  lookAsked_ = true;
  ctlChanged_.notify_all();
  if (anyOn()) return;
  const std::uint64_t seen = looks_;
  ctlChanged_.wait_for(lock, kLookWait, [&] { return looks_ != seen; });
}

SoundStatus StreamKeeper::Sound() {
  std::lock_guard lock(ctlMu_);
  switch (device_) {
    case DeviceState::kPresent:
      return {};
    case DeviceState::kLost:
      return SoundStatus::Missing(Tx(kTextDeviceGone));
    case DeviceState::kAbsent:
      break;
  }
  return SoundStatus::Missing(Tx(kTextNoSoundDevice, {{"reason", absentReason_}}));
}

bool StreamKeeper::Absent() {
  std::lock_guard lock(ctlMu_);
  return device_ == DeviceState::kAbsent;
}

bool StreamKeeper::Playing() const { return playback_->on; }

StreamHealth StreamKeeper::Health() const {
  StreamHealth h;
  h.capturing = capture_->on;
  h.playing = playback_->on;
  h.running = h.capturing || h.playing;
  h.captureDelayMs = static_cast<double>(capture_->delayUs.load()) / 1000;
  h.inputLatencyMs = static_cast<double>(capture_->latencyUs.load()) / 1000;
  h.outputLatencyMs = static_cast<double>(playback_->latencyUs.load()) / 1000;
  h.captureRestarts = captureRestarts_;
  h.reopenings = reopenings_;
  h.captureStartMs = static_cast<double>(capture_->startUs.load()) / 1000;
  h.playbackStartMs = static_cast<double>(playback_->startUs.load()) / 1000;
  return h;
}

// --- the task ----------------------------------------------------------------

void StreamKeeper::watchChanged() {
  {
    std::lock_guard lock(ctlMu_);
    watched_ = true;
  }
  ctlChanged_.notify_all();
}

void StreamKeeper::run(std::stop_token stop) {
  lastWake_ = Clock::now();
  while (!stop.stop_requested()) {
    const bool watching = anyOn() || nextRetry_ != Clock::time_point{};
    Asked asked = waitForWork(stop);
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    const bool stalled = watching && now - lastWake_ > kWatchInterval + kStalledKeeper;
    lastWake_ = now;

    bool looked = false;
    if (asked.look && !anyOn()) {
      asked.device = lookAgain();
      asked.changed = false;
      looked = true;
    } else if (asked.watched && asked.device == DeviceState::kPresent && !anyOn()) {
      // A server or a device came or went: what the next stream would find.
      asked.device = lookAgain();
      looked = true;
    }
    if (asked.device == DeviceState::kAbsent) {
      if (!looked) whileAbsent(asked, now);
      continue;
    }
    if (!asked.connected) {
      whileDisconnected(asked);
      continue;
    }
    if (asked.device == DeviceState::kLost) {
      if (now >= nextRetry_) reopenLost(now);
      continue;
    }
    // A chosen device plugged in again, or gone: open streams follow it.
    if (asked.watched && routesMoved()) asked.changed = true;
    if (asked.changed) {
      if (!moveToChosen(now)) continue;
      std::lock_guard lock(ctlMu_);
      asked.microphone = hasMicrophone_;
    }
    if (!openOnDemand(asked, now)) {
      goLost(now);
      continue;
    }
    if (anyOn()) watch(stalled, now);
  }
  closeBoth();
}

StreamKeeper::Asked StreamKeeper::waitForWork(std::stop_token stop) {
  std::unique_lock lock(ctlMu_);
  const auto hang = options_.streamHang;
  const auto needed = [&] {
    const auto now = Clock::now();
    if (devicesChanged_ || watched_ || (lookAsked_ && !anyOn())) return true;
    if (device_ == DeviceState::kAbsent) return false;  // looked for every absentLookInterval
    if (!connected_) return anyOn() || device_ == DeviceState::kLost;
    if (device_ == DeviceState::kLost) return false;  // looked for on the watch rounds
    return (!capture_->on && hasMicrophone_ && now - capture_->demand < hang) ||
           (!playback_->on && now - playback_->demand < hang);
  };
  if (device_ == DeviceState::kAbsent) {
    ctlChanged_.wait_for(lock, stop, options_.absentLookInterval, needed);
  } else if (!anyOn() && device_ != DeviceState::kLost) {
    // Nothing to watch: sleep until asked.
    ctlChanged_.wait(lock, stop, needed);
  } else {
    ctlChanged_.wait_for(lock, stop, kWatchInterval, needed);
  }
  return {connected_,          devicesChanged_,   lookAsked_, device_, std::exchange(watched_, false),
          hasMicrophone_, capture_->demand, playback_->demand};
}

void StreamKeeper::whileDisconnected(const Asked& asked) {
  closeBoth();
  nextRetry_ = {};
  if (asked.device == DeviceState::kLost) {
    // Still gone, it is looked for as a missing device.
    setDevice(DeviceState::kAbsent, Tx(kTextDeviceGone));
    (void)lookAgain();
    return;
  }
  if (asked.changed) resolve();
}

// Nothing to open: look again now and then, and at once when the watch saw
// a change, but only where a look can find something.
void StreamKeeper::whileAbsent(const Asked& asked, Clock::time_point now) {
  closeBoth();
  nextRetry_ = {};
  if (!asked.watched && now < nextLook_) return;
  nextLook_ = now + options_.absentLookInterval;
  if (watch_->MayHaveDevice()) (void)lookAgain();
}

void StreamKeeper::reopenLost(Clock::time_point now) {
  resolve();
  if (!startSide(*playback_)) {
    closeBoth();
    nextRetry_ = now + options_.retryInterval;
    // A sound library that saw its server go can keep a configuration read
    // while it was gone ("Unknown PCM default" for good): start it afresh
    // now and then.
    if (++failedReopens_ % kReopensPerRestart == 0) lookAgain();
    return;
  }
  failedReopens_ = 0;
  if (capture_->dev.Exists()) {
    if (auto s = startSide(*capture_); !s) {
      log("nu pot deschide microfonul: " + s.error().message());
      std::lock_guard lock(ctlMu_);
      hasMicrophone_ = false;
    }
  }
  setDevice(DeviceState::kPresent);
  nextRetry_ = {};
  ++reopenings_;
  work_.DropQueued();
  {
    // Both run for a while: the call that was on finds them open.
    std::lock_guard lock(ctlMu_);
    capture_->demand = playback_->demand = now;
  }
  log("placa de sunet a revenit");
  logLatency();
}

bool StreamKeeper::moveToChosen(Clock::time_point now) {
  // Open streams move to the newly chosen devices at once.
  const bool wasCapturing = capture_->on, wasPlaying = playback_->on;
  closeBoth();
  resolve();
  Status s;
  if (wasPlaying) s = startSide(*playback_);
  if (s && wasCapturing && capture_->dev.Exists()) s = startSide(*capture_);
  if (!s) {
    log("nu pot deschide dispozitivele alese: " + s.error().message());
    goLost(now);
    return false;
  }
  logLatency();
  return true;
}

bool StreamKeeper::openOnDemand(const Asked& asked, Clock::time_point now) {
  if (playback_->on && work_.PlaybackQueued()) lastQueued_ = now;
  const bool wantCapture = asked.microphone && now - asked.captureDemand < options_.streamHang;
  const bool wantPlayback = now - std::max(asked.playbackDemand, lastQueued_) < options_.streamHang;
  for (auto [s, want] : {std::pair{capture_.get(), wantCapture}, std::pair{playback_.get(), wantPlayback}}) {
    if (want && !s->on) {
      if (auto st = startSide(*s); !st) {
        log("nu pot porni fluxurile: " + st.error().message());
        return false;
      }
      logLatency();
    } else if (!want && s->on) {
      closeSide(*s);
    }
  }
  return true;
}

void StreamKeeper::watch(bool stalled, Clock::time_point now) {
  Side* const sides[] = {capture_.get(), playback_.get()};
  // A stream that ended by itself lost its device.
  bool ended = false;
  for (Side* s : sides) ended = ended || (s->on && !s->stream.IsActive());
  if (stalled && !ended) {
    // The callbacks were stopped with us; give them a fresh start.
    for (Side* s : sides) {
      if (s->on) s->ResetBeats();
    }
    return;
  }
  std::chrono::nanoseconds silence{0};
  for (Side* s : sides) {
    if (!s->on) continue;
    const std::int64_t beat = s->beatNs.load();
    const auto quiet = std::chrono::nanoseconds(nowNs() - (beat == 0 ? s->startedNs : beat));
    const auto bound = beat == 0 ? kFirstCallbackBound : options_.silenceBound;
    if (quiet > bound) silence = std::max(silence, quiet);
    const std::int64_t first = s->firstBeatNs.load();
    if (first != 0 && s->askedNs != 0) {
      s->startUs = std::max<std::int64_t>(0, (first - s->askedNs) / 1000);
      s->askedNs = 0;
    }
  }
  if (ended || silence > std::chrono::nanoseconds{0}) {
    log(fmt::format("placa de sunet nu mai răspunde (fără date de {} ms); o caut din nou",
                    std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()));
    goLost(now);
    return;
  }
  if (capture_->on) restartCaptureOnBacklog(now);
  for (Side* s : sides) {
    if (s->on) stepUpOnRuns(*s, now);
  }
}

void StreamKeeper::restartCaptureOnBacklog(Clock::time_point now) {
  Side& c = *capture_;
  const std::int64_t maxDelayUs = c.delayMaxUs.exchange(0);
  if (std::chrono::microseconds(maxDelayUs) <= options_.captureDelayBound || now - c.lastRestart <= kRestartGap) {
    return;
  }
  // Restarting drops what the device kept; the link gets fresh speech.
  c.lastRestart = now;
  c.stream.Stop();
  if (auto s = c.stream.Start(); !s) log("nu pot reporni captura: " + s.error().message());
  ++captureRestarts_;
  log(fmt::format("întârziere captură {} ms: captura repornită", maxDelayUs / 1000));
}

// Repeated overruns or underruns: the side reopens one latency step up. A
// stream's first moments, and those after a stall, run short anyway.
void StreamKeeper::stepUpOnRuns(Side& s, Clock::time_point now) {
  const bool settled = std::chrono::nanoseconds(nowNs() - s.startedNs) > kSettleTime;
  const bool ran = s.runs.exchange(0) > 0;
  if (!s.runCount.Note(ran && settled, now) || s.level >= kTopLevel) return;
  ++s.level;
  s.runCount.Clear();
  closeSide(s);
  if (auto st = startSide(s); !st) log(fmt::format("nu pot redeschide {}: {}", s.name, st.error().message()));
  log(std::string(s.runsText));
  logLatency();
}

// Opens (unless open) and starts a stream.
Status StreamKeeper::startSide(Side& s) {
  if (!s.stream.IsOpen()) {
    if (auto st = s.Open(); !st) return st;
  }
  s.ResetBeats();
  if (auto st = s.stream.Start(); !st) {
    s.stream.Close();
    return st;
  }
  s.latencyUs = static_cast<std::int64_t>(1e6 * s.stream.Latency());
  {
    std::lock_guard lock(ctlMu_);
    if (s.asked != Clock::time_point{}) s.askedNs = toNs(s.asked);
    s.asked = {};
    s.on = true;
  }
  return {};
}

// Closed, not just stopped: an open stream of the PulseAudio plugin keeps
// its client thread busy.
void StreamKeeper::closeSide(Side& s) {
  s.stream.Close();
  if (!s.on) return;
  std::lock_guard lock(ctlMu_);
  s.asked = {};
  s.on = false;
}

void StreamKeeper::closeBoth() {
  closeSide(*capture_);
  closeSide(*playback_);
}

bool StreamKeeper::anyOn() const { return capture_->on || playback_->on; }

void StreamKeeper::goLost(Clock::time_point now) {
  closeBoth();
  setDevice(DeviceState::kLost);
  nextRetry_ = now + options_.retryInterval;
}

void StreamKeeper::setDevice(DeviceState state, UserText reason) {
  std::lock_guard lock(ctlMu_);
  device_ = state;
  absentReason_ = std::move(reason);
}

void StreamKeeper::resolve() {
  std::string in, out;
  {
    std::lock_guard lock(ctlMu_);
    devicesChanged_ = false;
    in = input_;
    out = output_;
  }
  for (auto [s, key] : {std::pair{capture_.get(), &in}, std::pair{playback_.get(), &out}}) {
    bool missing = false;
    s->wanted = routeFor(*key, s->dir, &missing);
    s->dev = s->wanted;
    // Said once when the device goes missing, not at every look.
    if (missing && s->missingKey != *key) log("dispozitivul „" + *key + "” nu există; folosesc dispozitivul implicit");
    s->missingKey = missing ? *key : std::string();
  }
  std::lock_guard lock(ctlMu_);
  hasMicrophone_ = capture_->dev.Exists();
}

DeviceRoute StreamKeeper::routeFor(const std::string& key, Direction dir, bool* missing) {
  *missing = false;
  if (key.empty()) return {DefaultDevice(dir)};
  if (watch_ != nullptr && watch_->ServerRunning()) {
    const std::vector<ServerDevice> listed = watch_->Devices(dir);
    if (std::ranges::any_of(listed, [&](const ServerDevice& d) { return d.name == key; })) {
      if (std::optional<DeviceRoute> route = ServerRoute(key)) return *route;
    }
  }
  // A configuration from before the server's names, or a machine without one.
  if (DeviceIndex dev = FindDevice(key, dir); dev != kNoDevice) return {dev};
  *missing = true;
  return {DefaultDevice(dir)};
}

bool StreamKeeper::routesMoved() {
  std::string in, out;
  {
    std::lock_guard lock(ctlMu_);
    in = input_;
    out = output_;
  }
  bool missing = false;
  return (capture_->on && routeFor(in, Direction::kCapture, &missing) != capture_->wanted) ||
         (playback_->on && routeFor(out, Direction::kPlayback, &missing) != playback_->wanted);
}

StreamKeeper::DeviceState StreamKeeper::lookAgain(bool first) {
  const Status library = library_.Restart();
  if (!library) log("nu pot reporni biblioteca de sunet: " + library.error().message());
  resolve();
  const Status out = library ? playbackOpens() : library;
  const Status mic = library ? captureOpens() : library;
  AudioDevices found = library ? ListDevices() : AudioDevices{};
  bool had = false;
  DeviceState before{}, after{};
  {
    std::lock_guard lock(ctlMu_);
    had = hasMicrophone_;
    hasMicrophone_ = static_cast<bool>(mic);
    devices_ = std::move(found);
    lookAsked_ = false;
    ++looks_;
    before = device_;
    if (device_ != DeviceState::kLost) {
      device_ = out ? DeviceState::kPresent : DeviceState::kAbsent;
      absentReason_ = out ? UserText() : out.error().text();
    }
    after = device_;
  }
  ctlChanged_.notify_all();
  // Only what changed is logged: a machine without sound is looked at often.
  if (after == DeviceState::kAbsent && (first || before == DeviceState::kPresent)) {
    log("nu găsesc nicio placă de sunet: " + out.error().message());
  } else if (after == DeviceState::kPresent && !first && before == DeviceState::kAbsent) {
    log("placa de sunet găsită");
  }
  if (after != DeviceState::kPresent) return after;
  if (!mic && (first || had)) {
    if (mic.error().message() != NoDeviceError().message()) log("nu pot deschide microfonul: " + mic.error().message());
    log("nu există microfon; Corvimesh doar ascultă");
  } else if (mic && !had && !first) {
    log("microfon găsit");
  }
  return after;
}

Status StreamKeeper::captureOpens() {
  if (!capture_->dev.Exists()) return Fail(NoDeviceError());
  const Status s = capture_->Open();
  capture_->stream.Close();
  return s;
}

Status StreamKeeper::playbackOpens() {
  if (!playback_->dev.Exists()) return Fail(NoDeviceError());
  const Status s = playback_->Open();
  playback_->stream.Close();
  return s;
}

void StreamKeeper::logLatency() {
  const std::int64_t in = capture_->latencyUs, out = playback_->latencyUs;
  // A stream not opened yet has no latency to tell.
  if ((in == loggedInUs_ && out == loggedOutUs_) || (in <= 0 && out <= 0)) return;
  loggedInUs_ = in;
  loggedOutUs_ = out;
  std::string text = "latență";
  if (in > 0) text += fmt::format(" captură {:.1f} ms", static_cast<double>(in) / 1000);
  if (in > 0 && out > 0) text += ",";
  if (out > 0) text += fmt::format(" redare {:.1f} ms", static_cast<double>(out) / 1000);
  log(text);
}

}  // namespace corvimesh::audio
