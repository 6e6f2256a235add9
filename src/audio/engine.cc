#include "audio/engine.h"

#include <portaudio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "audio/mic_cleaner.h"
#include "base/log.h"

namespace corvimesh::audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned long kFramesPerPeriod = 240;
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
// A backlog restart at most this often, so that a device that always
// reports a long delay is not restarted without end.
constexpr auto kRestartGap = 2s;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Error paError(PaError err) {
  std::string text = Pa_GetErrorText(err);
  // The generic text says nothing; the host API's own message does.
  if (err == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info != nullptr && info->errorText != nullptr &&
                                                                  info->errorText[0] != '\0') {
      text += ": ";
      text += info->errorText;
    }
  }
  return Error(std::move(text));
}

#ifdef __linux__
// ALSA's "default" device, which the desktop sound server provides and which
// converts rate, format and channels for us; paNoDevice when there is none.
PaDeviceIndex alsaDefault(bool input) {
  const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paALSA);
  if (api < 0) return paNoDevice;
  const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
  if (info == nullptr) return paNoDevice;
  for (int i = 0; i < info->deviceCount; ++i) {
    const PaDeviceIndex dev = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
    const PaDeviceInfo* d = dev >= 0 ? Pa_GetDeviceInfo(dev) : nullptr;
    if (d == nullptr || d->name == nullptr || std::strcmp(d->name, "default") != 0) continue;
    if ((input ? d->maxInputChannels : d->maxOutputChannels) > 0) return dev;
  }
  return paNoDevice;
}
#endif

PaDeviceIndex defaultDevice(bool input) {
#ifdef __linux__
  if (PaDeviceIndex dev = alsaDefault(input); dev != paNoDevice) return dev;
#endif
  return input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
}

// The devices offered to the user: on Linux those of ALSA, where the sound
// server's own devices appear; elsewhere every device.
bool Offered(PaDeviceIndex dev) {
  const PaDeviceInfo* d = Pa_GetDeviceInfo(dev);
  if (d == nullptr || d->name == nullptr) return false;
#ifdef __linux__
  return d->hostApi == Pa_HostApiTypeIdToHostApiIndex(paALSA);
#else
  return true;
#endif
}

// The named device, the default when the name is empty, and the default
// with a log line when no such device is there (any more).
PaDeviceIndex ChooseDevice(const std::string& name, bool input) {
  if (!name.empty()) {
    for (PaDeviceIndex dev = 0; dev < Pa_GetDeviceCount(); ++dev) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(dev);
      if (!Offered(dev) || (input ? d->maxInputChannels : d->maxOutputChannels) <= 0) continue;
      if (name == d->name) return dev;
    }
    LogStderr("sunet: dispozitivul „" + name + "” nu există; folosesc dispozitivul implicit");
  }
  return defaultDevice(input);
}

double Limited(double db) { return std::clamp(db, -20.0, 20.0); }

// Level 0 asks for one period, which the device rounds up to the least it
// can do; then kLatencySteps.
double suggestedLatency(std::size_t level) {
  if (level == 0) return static_cast<double>(kFramesPerPeriod) / kDeviceRate;
  return kLatencySteps[std::min(level, kLatencySteps.size()) - 1];
}

constexpr std::size_t kTopLevel = kLatencySteps.size();

// One half-duplex stream; closed by its destructor.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { Close(); }

  Status Open(PaDeviceIndex dev, bool input, double latency, PaStreamCallback* callback, void* user) {
    Close();
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    p.suggestedLatency = latency;
    PaStream* s = nullptr;
    const PaError err = Pa_OpenStream(&s, input ? &p : nullptr, input ? nullptr : &p, kDeviceRate, kFramesPerPeriod,
                                      paNoFlag, callback, user);
    if (err != paNoError) return Fail(paError(err));
    stream_ = s;
    return {};
  }
  Status Start() {
    if (stream_ == nullptr) return Fail(paError(paBadStreamPtr));
    if (Pa_IsStreamStopped(stream_) != 1) return {};
    if (PaError err = Pa_StartStream(stream_); err != paNoError) return Fail(paError(err));
    return {};
  }
  // Stops at once, dropping what the device still holds.
  void Stop() {
    if (stream_ != nullptr && Pa_IsStreamStopped(stream_) == 0) (void)Pa_AbortStream(stream_);
  }
  void Close() {
    // Pa_CloseStream stops a running stream first, waiting for the callback
    // to return, so nothing touches the engine afterwards.
    if (stream_ != nullptr) (void)Pa_CloseStream(stream_);
    stream_ = nullptr;
  }
  bool IsOpen() const { return stream_ != nullptr; }
  bool IsActive() const { return stream_ != nullptr && Pa_IsStreamActive(stream_) == 1; }
  double Latency(bool input) const {
    const PaStreamInfo* info = stream_ == nullptr ? nullptr : Pa_GetStreamInfo(stream_);
    if (info == nullptr) return 0;
    return input ? info->inputLatency : info->outputLatency;
  }

 private:
  PaStream* stream_ = nullptr;
};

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

// One direction: its device, its stream and where its latency stands.
struct Side {
  explicit Side(bool in, std::size_t lvl) : input(in), level(lvl) {}
  const bool input;
  PaDeviceIndex dev = paNoDevice;
  std::size_t level;
  Stream stream;
  RunCount runs;
  bool on = false;               // opened and started on demand
  std::int64_t startedNs = 0;    // when it was (re)started
  std::int64_t askedNs = 0;      // the demand that opened it, until its first callback
  Clock::time_point lastRestart{};
};

}  // namespace

struct Engine::Device {
  // Both start at the lowest setting: playback's buffer is all delay, and
  // the player keeps only a period's margin ahead of it. Repeated underruns
  // step it up.
  Side capture{true, 0};
  Side playback{false, 0};
  Clock::time_point nextRetry{};
  int failedReopens = 0;  // since the device was lost

  // Run on the streams' real-time threads: they take the engine's lock for
  // one period's work, never allocate, never call out.
  static int onCapture(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                       PaStreamCallbackFlags flags, void* user) noexcept {
    auto* e = static_cast<Engine*>(user);
    const std::int64_t now = nowNs();
    e->captureBeat_.store(now, std::memory_order_relaxed);
    if (e->captureFirstBeat_.load(std::memory_order_relaxed) == 0) {
      e->captureFirstBeat_.store(now, std::memory_order_relaxed);
    }
    if (time != nullptr && time->inputBufferAdcTime > 0 && time->currentTime >= time->inputBufferAdcTime) {
      const auto us = static_cast<std::int64_t>((time->currentTime - time->inputBufferAdcTime) * 1e6);
      e->captureDelayUs_.store(us, std::memory_order_relaxed);
      if (us > e->captureDelayMaxUs_.load(std::memory_order_relaxed)) {
        e->captureDelayMaxUs_.store(us, std::memory_order_relaxed);
      }
    }
    if ((flags & paInputOverflow) != 0) e->overflows_.fetch_add(1, std::memory_order_relaxed);
    if (input != nullptr) {
      std::lock_guard lock(e->mu_);
      e->proc_.onCapture({static_cast<const std::int16_t*>(input), frames});
    }
    e->captured_.notify_all();
    return paContinue;
  }

  static int onPlayback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags, void* user) noexcept {
    auto* e = static_cast<Engine*>(user);
    const std::int64_t now = nowNs();
    e->playbackBeat_.store(now, std::memory_order_relaxed);
    if (e->playbackFirstBeat_.load(std::memory_order_relaxed) == 0) {
      e->playbackFirstBeat_.store(now, std::memory_order_relaxed);
    }
    if ((flags & paOutputUnderflow) != 0) e->underflows_.fetch_add(1, std::memory_order_relaxed);
    if (output == nullptr) return paContinue;
    std::lock_guard lock(e->mu_);
    e->proc_.onPlayback({static_cast<std::int16_t*>(output), frames});
    return paContinue;
  }

  Status open(Engine* e, Side& s) {
    return s.stream.Open(s.dev, s.input, suggestedLatency(s.level), s.input ? &onCapture : &onPlayback, e);
  }

  // Whether the capture device is there and opens; left closed.
  bool captureOpens(Engine* e) {
    if (capture.dev == paNoDevice) return false;
    const Status s = open(e, capture);
    capture.stream.Close();
    if (!s) LogStderr("sunet: nu pot deschide microfonul: " + s.error().message());
    return static_cast<bool>(s);
  }
};

namespace {

// The devices the sound library offers now.
AudioDevices ListDevices() {
  AudioDevices out;
  for (PaDeviceIndex dev = 0; dev < Pa_GetDeviceCount(); ++dev) {
    if (!Offered(dev)) continue;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(dev);
    if (d->maxInputChannels > 0) out.inputs.emplace_back(d->name);
    if (d->maxOutputChannels > 0) out.outputs.emplace_back(d->name);
  }
  return out;
}

// How long a caller waits for the keeper to look for devices again.
constexpr auto kLookWait = 1s;

}  // namespace

Result<std::unique_ptr<Engine>> Engine::New(EngineOptions options) {
  std::unique_ptr<Engine> e(new Engine(options));
  if (PaError err = Pa_Initialize(); err != paNoError) return Fail(paError(err));
  e->initialised_ = true;  // from here on, Close (or the destructor) undoes it

  e->device_ = std::make_unique<Device>();
  Device& d = *e->device_;
  d.playback.dev = defaultDevice(false);
  if (d.playback.dev == paNoDevice) return Fail(paError(paDeviceUnavailable));
  if (auto s = d.open(e.get(), d.playback); !s) return Fail(s.error());
  // Checked; it opens again when there is something to play.
  d.playback.stream.Close();
  d.capture.dev = defaultDevice(true);
  e->hasMicrophone_ = d.captureOpens(e.get());
  if (!e->hasMicrophone_) LogStderr("sunet: nu există microfon; Corvimesh doar ascultă");
  e->devices_ = ListDevices();
  e->keeper_ = std::jthread([raw = e.get()](std::stop_token st) { raw->keep(st); });
  return e;
}

Engine::Engine(EngineOptions options) : options_(options) {}

Engine::~Engine() { Close(); }

void Engine::Close() {
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  device_.reset();
  capturing_ = false;
  playing_ = false;
  if (initialised_) {
    (void)Pa_Terminate();
    initialised_ = false;
  }
}

void Engine::demand(bool capture) {
  const auto now = Clock::now();
  bool wake = false;
  {
    std::lock_guard lock(ctlMu_);
    (capture ? captureDemand_ : playbackDemand_) = now;
    auto& asked = capture ? captureAsked_ : playbackAsked_;
    wake = !(capture ? captureOn_ : playbackOn_);
    if (wake && asked == Clock::time_point{}) asked = now;
  }
  if (wake) ctlChanged_.notify_all();
}

void Engine::keep(std::stop_token stop) {
  Device& d = *device_;
  Side* const sides[] = {&d.capture, &d.playback};
  auto lastWake = Clock::now();
  // When the playback queue was last seen holding sound.
  auto lastQueued = Clock::time_point{};
  std::int64_t loggedIn = -1, loggedOut = -1;

  const auto log = [](const std::string& text) { LogStderr("sunet: " + text); };
  // Each latency setting is logged the first time a stream runs with it.
  const auto logLatency = [&] {
    const std::int64_t in = inputLatencyUs_, out = outputLatencyUs_;
    if (in == loggedIn && out == loggedOut) return;
    loggedIn = in;
    loggedOut = out;
    // A stream not opened yet has no latency to tell.
    std::string text = "latență";
    if (in > 0) text += fmt::format(" captură {:.1f} ms", static_cast<double>(in) / 1000);
    if (in > 0 && out > 0) text += ",";
    if (out > 0) text += fmt::format(" redare {:.1f} ms", static_cast<double>(out) / 1000);
    log(text);
  };
  const auto setProblem = [&](std::string text) {
    std::lock_guard lock(ctlMu_);
    problem_ = std::move(text);
  };
  const auto setOn = [&](Side& s, bool on) {
    {
      std::lock_guard lock(ctlMu_);
      (s.input ? captureOn_ : playbackOn_) = on;
      auto& asked = s.input ? captureAsked_ : playbackAsked_;
      if (on && asked != Clock::time_point{}) {
        s.askedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(asked.time_since_epoch()).count();
      }
      asked = {};
    }
    (s.input ? capturing_ : playing_) = on;
  };
  // A stream that has not called back since its start is allowed longer:
  // a sound server that has just come back can take a moment to deliver.
  const auto resetBeats = [&](Side& s) {
    s.startedNs = nowNs();
    if (s.input) {
      captureBeat_ = 0;
      captureFirstBeat_ = 0;
      captureDelayMaxUs_ = 0;
      overflows_ = 0;
    } else {
      playbackBeat_ = 0;
      playbackFirstBeat_ = 0;
      underflows_ = 0;
    }
  };
  const auto noteLatency = [&](Side& s) {
    (s.input ? inputLatencyUs_ : outputLatencyUs_) = static_cast<std::int64_t>(1e6 * s.stream.Latency(s.input));
  };
  // Opens (unless open) and starts a stream.
  const auto startSide = [&](Side& s) -> Status {
    if (!s.stream.IsOpen()) {
      if (auto st = d.open(this, s); !st) return st;
    }
    resetBeats(s);
    if (auto st = s.stream.Start(); !st) {
      s.stream.Close();
      return st;
    }
    noteLatency(s);
    s.on = true;
    setOn(s, true);
    return {};
  };
  // Closed, not just stopped: an open stream of the PulseAudio plugin keeps
  // its client thread busy.
  const auto closeSide = [&](Side& s) {
    s.stream.Close();
    if (s.on) setOn(s, false);
    s.on = false;
  };
  const auto closeBoth = [&] {
    closeSide(d.capture);
    closeSide(d.playback);
  };
  const auto setLost = [&](bool lost) {
    std::lock_guard lock(ctlMu_);
    lost_ = lost;
  };
  const auto goLost = [&](Clock::time_point now) {
    closeBoth();
    setLost(true);
    d.nextRetry = now + options_.retryInterval;
    setProblem(std::string(kDeviceGone));
  };
  // The chosen devices in the sound library's current list.
  const auto resolve = [&] {
    std::string in, out;
    {
      std::lock_guard lock(ctlMu_);
      devicesChanged_ = false;
      in = input_;
      out = output_;
    }
    d.capture.dev = ChooseDevice(in, true);
    d.playback.dev = ChooseDevice(out, false);
    std::lock_guard lock(ctlMu_);
    hasMicrophone_ = d.capture.dev != paNoDevice;
  };
  // Restarts the sound library, which lists devices only when it starts:
  // a microphone plugged in since is found.
  const auto lookAgain = [&] {
    (void)Pa_Terminate();
    const PaError err = Pa_Initialize();
    if (err != paNoError) log(std::string("nu pot reporni biblioteca de sunet: ") + Pa_GetErrorText(err));
    resolve();
    const bool mic = err == paNoError && d.captureOpens(this);
    AudioDevices found = err == paNoError ? ListDevices() : AudioDevices{};
    bool had = false;
    {
      std::lock_guard lock(ctlMu_);
      had = hasMicrophone_;
      hasMicrophone_ = mic;
      devices_ = std::move(found);
      lookAsked_ = false;
      ++looks_;
    }
    ctlChanged_.notify_all();
    if (mic && !had) log("microfon găsit");
  };

  while (!stop.stop_requested()) {
    bool connected = false, changed = false, look = false, lost = false, mic = false;
    Clock::time_point captureDemand, playbackDemand;
    const bool watching = d.capture.on || d.playback.on || d.nextRetry != Clock::time_point{};
    {
      std::unique_lock lock(ctlMu_);
      const auto hang = options_.streamHang;
      const auto needed = [&] {
        const auto now = Clock::now();
        if (devicesChanged_ || (lookAsked_ && !captureOn_ && !playbackOn_)) return true;
        if (!wantRunning_) return captureOn_ || playbackOn_ || lost_;
        if (lost_) return false;  // looked for on the watch rounds
        return (!captureOn_ && hasMicrophone_ && now - captureDemand_ < hang) ||
               (!playbackOn_ && now - playbackDemand_ < hang);
      };
      // Nothing to watch: sleep until asked.
      if (!captureOn_ && !playbackOn_ && !lost_) {
        ctlChanged_.wait(lock, stop, needed);
      } else {
        ctlChanged_.wait_for(lock, stop, kWatchInterval, needed);
      }
      connected = wantRunning_;
      changed = devicesChanged_;
      look = lookAsked_;
      lost = lost_;
      mic = hasMicrophone_;
      captureDemand = captureDemand_;
      playbackDemand = playbackDemand_;
    }
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    const bool stalled = watching && now - lastWake > kWatchInterval + kStalledKeeper;
    lastWake = now;

    if (look && !d.capture.on && !d.playback.on) {
      lookAgain();
      changed = false;
    }
    if (!connected) {
      closeBoth();
      if (lost) {
        // Looked for again with the next connection, which says so if it is still gone.
        setLost(false);
        setProblem({});
      }
      d.nextRetry = {};
      if (changed) resolve();
      continue;
    }
    if (lost) {
      if (now < d.nextRetry) continue;
      resolve();
      if (!startSide(d.playback)) {
        closeBoth();
        d.nextRetry = now + options_.retryInterval;
        // A sound library that saw its server go can keep a configuration
        // read while it was gone ("Unknown PCM default" for good): start it
        // afresh now and then.
        if (++d.failedReopens % 5 == 0) lookAgain();
        continue;
      }
      d.failedReopens = 0;
      if (d.capture.dev != paNoDevice) {
        if (auto s = startSide(d.capture); !s) {
          log("nu pot deschide microfonul: " + s.error().message());
          std::lock_guard lock(ctlMu_);
          hasMicrophone_ = false;
        }
      }
      setLost(false);
      d.nextRetry = {};
      ++reopenings_;
      {
        // What was queued while the device was gone is stale.
        std::lock_guard lock(mu_);
        proc_.ClearCapture();
        proc_.ClearPlayback();
      }
      {
        // Both run for a while: the call that was on finds them open.
        std::lock_guard lock(ctlMu_);
        captureDemand_ = playbackDemand_ = now;
      }
      setProblem({});
      log("placa de sunet a revenit");
      logLatency();
      continue;
    }
    if (changed) {
      // Another device picked: open streams move to it at once.
      const bool wasCapturing = d.capture.on, wasPlaying = d.playback.on;
      closeBoth();
      resolve();
      Status s;
      if (wasPlaying) s = startSide(d.playback);
      if (s && wasCapturing && d.capture.dev != paNoDevice) s = startSide(d.capture);
      if (!s) {
        log("nu pot deschide dispozitivele alese: " + s.error().message());
        goLost(now);
        continue;
      }
      logLatency();
      std::lock_guard lock(ctlMu_);
      mic = hasMicrophone_;
    }

    // Open what is needed, close what is no longer.
    if (d.playback.on) {
      std::lock_guard lock(mu_);
      if (proc_.PlaybackQueued() > 0) lastQueued = now;
    }
    const bool wantCapture = mic && now - captureDemand < options_.streamHang;
    const bool wantPlayback = now - std::max(playbackDemand, lastQueued) < options_.streamHang;
    bool failed = false;
    for (Side* s : sides) {
      const bool want = s->input ? wantCapture : wantPlayback;
      if (want && !s->on) {
        if (auto st = startSide(*s); !st) {
          log("nu pot porni fluxurile: " + st.error().message());
          failed = true;
          break;
        }
        logLatency();
      } else if (!want && s->on) {
        closeSide(*s);
      }
    }
    if (failed) {
      goLost(now);
      continue;
    }
    if (!d.capture.on && !d.playback.on) continue;

    // Running: watch. A stream that ended by itself lost its device.
    const bool ended = (d.capture.on && !d.capture.stream.IsActive()) ||
                       (d.playback.on && !d.playback.stream.IsActive());
    if (stalled && !ended) {
      // The callbacks were stopped with us; give them a fresh start.
      for (Side* s : sides) {
        if (s->on) resetBeats(*s);
      }
      continue;
    }
    std::chrono::nanoseconds silence{0};
    for (Side* s : sides) {
      if (!s->on) continue;
      const std::int64_t beat = s->input ? captureBeat_.load() : playbackBeat_.load();
      const auto quiet = std::chrono::nanoseconds(nowNs() - (beat == 0 ? s->startedNs : beat));
      const auto bound = beat == 0 ? kFirstCallbackBound : options_.silenceBound;
      if (quiet > bound) silence = std::max(silence, quiet);
      const std::int64_t first = s->input ? captureFirstBeat_.load() : playbackFirstBeat_.load();
      if (first != 0 && s->askedNs != 0) {
        (s->input ? captureStartUs_ : playbackStartUs_) = std::max<std::int64_t>(0, (first - s->askedNs) / 1000);
        s->askedNs = 0;
      }
    }
    if (ended || silence > std::chrono::nanoseconds{0}) {
      log(fmt::format("placa de sunet nu mai răspunde (fără date de {} ms); o caut din nou",
                      std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()));
      goLost(now);
      continue;
    }
    // A stream's first moments, and those after a stall, run short anyway.
    const auto settled = [&](const Side& s) { return std::chrono::nanoseconds(nowNs() - s.startedNs) > kSettleTime; };
    // Repeated overruns or underruns: the side reopens one latency step up.
    const auto stepUpOnRuns = [&](Side& s, bool ran, const char* name, const char* why) {
      if (!s.runs.Note(ran && settled(s), now) || s.level >= kTopLevel) return;
      ++s.level;
      s.runs.Clear();
      closeSide(s);
      if (auto st = startSide(s); !st) log(std::string("nu pot redeschide ") + name + ": " + st.error().message());
      log(why);
      logLatency();
    };
    if (d.capture.on) {
      const std::int64_t maxDelayUs = captureDelayMaxUs_.exchange(0);
      if (std::chrono::microseconds(maxDelayUs) > options_.captureDelayBound &&
          now - d.capture.lastRestart > kRestartGap) {
        // Restarting drops what the device kept; the link gets fresh speech.
        d.capture.lastRestart = now;
        d.capture.stream.Stop();
        if (auto s = d.capture.stream.Start(); !s) log("nu pot reporni captura: " + s.error().message());
        ++captureRestarts_;
        log(fmt::format("întârziere captură {} ms: captura repornită", maxDelayUs / 1000));
      }
      stepUpOnRuns(d.capture, overflows_.exchange(0) > 0, "captura", "captura se revarsă des; latență mai mare");
    }
    if (d.playback.on) {
      stepUpOnRuns(d.playback, underflows_.exchange(0) > 0, "redarea", "redarea se golește des; latență mai mare");
    }
  }
  closeBoth();
}

void Engine::SetMode(Mode mode) {
  {
    std::lock_guard lock(mu_);
    proc_.SetMode(mode);
  }
  {
    std::lock_guard lock(ctlMu_);
    wantRunning_ = mode != kModeIdle;
  }
  ctlChanged_.notify_all();
}

std::vector<std::int16_t> Engine::TakeCapture(std::size_t n) {
  if (n > kQueueBound) return {};  // can never be satisfied
  demand(true);
  // Allocated (and, when unused, freed) outside the lock, so that the sound
  // callback never waits on the heap.
  std::vector<std::int16_t> out(n);
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    taken = proc_.TakeCapture(out);
  }
  if (!taken) return {};
  return out;
}

std::vector<std::int16_t> Engine::WaitCapture(std::size_t n, std::chrono::milliseconds timeout) {
  if (n > kQueueBound) return {};
  demand(true);
  std::vector<std::int16_t> out(n);
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    if (captured_.wait_for(lock, timeout, [&] { return proc_.CaptureQueued() >= n; })) taken = proc_.TakeCapture(out);
  }
  if (!taken) return {};
  return out;
}

void Engine::PushPlayback(std::span<const std::int16_t> samples) {
  demand(false);
  std::lock_guard lock(mu_);
  proc_.PushPlayback(samples);
}

void Engine::ExpectPlayback() { demand(false); }

std::optional<std::chrono::microseconds> Engine::PlaybackBacklog() {
  if (!playing_) return std::nullopt;
  std::lock_guard lock(mu_);
  const int rate = proc_.mode() == kModeDmr ? 8000 : proc_.mode() == kModeNetwork ? 16000 : 0;
  if (rate == 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(proc_.PlaybackQueued()) * 1'000'000 / rate);
}

// Emptied when a press starts, so it opens the capture stream too.
void Engine::ClearCapture() {
  demand(true);
  std::lock_guard lock(mu_);
  proc_.ClearCapture();
}

void Engine::ClearPlayback() {
  std::lock_guard lock(mu_);
  proc_.ClearPlayback();
}

Levels Engine::GetLevels() {
  std::lock_guard lock(mu_);
  return proc_.GetLevels();
}

void Engine::Configure(const AudioSettings& s) {
  std::lock_guard config(configMu_);
  std::unique_ptr<MicCleaner> cleaner;
  const bool cleanerChanged = s.noiseSuppression != cleanerOn_;
  // Made here, not in the sound callback: the cleaner allocates its state.
  if (cleanerChanged && s.noiseSuppression) cleaner = NewMicCleaner();
  {
    std::lock_guard lock(mu_);
    proc_.SetMicGainDb(Limited(s.micGainDb));
    proc_.SetVolumeDb(Limited(s.volumeDb));
    if (cleanerChanged) {
      // The old one is freed below, outside the lock.
      std::unique_ptr<MicCleaner> old = proc_.TakeCleaner();
      proc_.SetCleaner(std::move(cleaner));
      cleaner = std::move(old);
    }
  }
  cleanerOn_ = s.noiseSuppression;
  std::lock_guard lock(ctlMu_);
  if (s.inputDevice == input_ && s.outputDevice == output_) return;
  input_ = s.inputDevice;
  output_ = s.outputDevice;
  devicesChanged_ = true;
  ctlChanged_.notify_all();
}

AudioDevices Engine::Devices() {
  std::unique_lock lock(ctlMu_);
  if (!keeper_.joinable()) return devices_;
  awaitLook(lock);
  return devices_;
}

bool Engine::HasMicrophone() {
  std::unique_lock lock(ctlMu_);
  if (hasMicrophone_ || !keeper_.joinable()) return hasMicrophone_;
  awaitLook(lock);
  return hasMicrophone_;
}

void Engine::awaitLook(std::unique_lock<std::mutex>& lock) {
  lookAsked_ = true;
  ctlChanged_.notify_all();
  if (captureOn_ || playbackOn_) return;
  const std::uint64_t seen = looks_;
  ctlChanged_.wait_for(lock, kLookWait, [&] { return looks_ != seen; });
}

std::string Engine::DeviceProblem() {
  std::lock_guard lock(ctlMu_);
  return problem_;
}

Engine::Queued Engine::QueuedSamples() {
  std::lock_guard lock(mu_);
  return {proc_.CaptureQueued(), proc_.PlaybackQueued()};
}

Engine::Health Engine::GetHealth() {
  Health h;
  h.capturing = capturing_;
  h.playing = playing_;
  h.running = h.capturing || h.playing;
  h.captureDelayMs = static_cast<double>(captureDelayUs_.load()) / 1000;
  h.inputLatencyMs = static_cast<double>(inputLatencyUs_.load()) / 1000;
  h.outputLatencyMs = static_cast<double>(outputLatencyUs_.load()) / 1000;
  h.captureRestarts = captureRestarts_;
  h.reopenings = reopenings_;
  h.captureStartMs = static_cast<double>(captureStartUs_.load()) / 1000;
  h.playbackStartMs = static_cast<double>(playbackStartUs_.load()) / 1000;
  return h;
}

}  // namespace corvimesh::audio
