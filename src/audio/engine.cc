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

}  // namespace

struct Engine::Device {
  PaDeviceIndex inDev = paNoDevice;
  PaDeviceIndex outDev = paNoDevice;
  // Playback starts one step up: its buffer is all delay, and on a busy
  // machine the lowest setting underruns before the first step could be
  // taken. Capture delivers each period as it completes whatever its buffer.
  std::size_t inLevel = 0;
  std::size_t outLevel = 1;
  Stream capture;
  Stream playback;
  RunCount underruns;
  RunCount overruns;
  Clock::time_point lastRestart{};
  bool lost = false;
  Clock::time_point nextRetry{};

  // Run on the streams' real-time threads: they take the engine's lock for
  // one period's work, never allocate, never call out.
  static int onCapture(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                       PaStreamCallbackFlags flags, void* user) noexcept {
    auto* e = static_cast<Engine*>(user);
    e->captureBeat_.store(nowNs(), std::memory_order_relaxed);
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
    e->playbackBeat_.store(nowNs(), std::memory_order_relaxed);
    if ((flags & paOutputUnderflow) != 0) e->underflows_.fetch_add(1, std::memory_order_relaxed);
    if (output == nullptr) return paContinue;
    std::lock_guard lock(e->mu_);
    e->proc_.onPlayback({static_cast<std::int16_t*>(output), frames});
    return paContinue;
  }

  Status openCapture(Engine* e) {
    return capture.Open(inDev, true, suggestedLatency(inLevel), &onCapture, e);
  }
  Status openPlayback(Engine* e) {
    return playback.Open(outDev, false, suggestedLatency(outLevel), &onPlayback, e);
  }
};

Result<std::unique_ptr<Engine>> Engine::New(EngineOptions options) {
  std::unique_ptr<Engine> e(new Engine(options));
  if (PaError err = Pa_Initialize(); err != paNoError) return Fail(paError(err));
  e->initialised_ = true;  // from here on, Close (or the destructor) undoes it

  e->device_ = std::make_unique<Device>();
  Device& d = *e->device_;
  d.inDev = defaultDevice(true);
  d.outDev = defaultDevice(false);
  if (d.inDev == paNoDevice || d.outDev == paNoDevice) return Fail(paError(paDeviceUnavailable));
  if (auto s = d.openCapture(e.get()); !s) return Fail(s.error());
  if (auto s = d.openPlayback(e.get()); !s) return Fail(s.error());
  // Checked; they open again with the first connection.
  d.capture.Close();
  d.playback.Close();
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
  running_ = false;
  if (initialised_) {
    (void)Pa_Terminate();
    initialised_ = false;
  }
}

void Engine::keep(std::stop_token stop) {
  Device& d = *device_;
  bool running = false;
  auto lastWake = Clock::now();

  const auto log = [](const std::string& text) { LogStderr("sunet: " + text); };
  const auto logLatency = [&] {
    inputLatencyUs_ = static_cast<std::int64_t>(1e6 * d.capture.Latency(true));
    outputLatencyUs_ = static_cast<std::int64_t>(1e6 * d.playback.Latency(false));
    log(fmt::format("latență captură {:.1f} ms, redare {:.1f} ms", 1000 * d.capture.Latency(true),
                    1000 * d.playback.Latency(false)));
  };
  const auto setProblem = [&](std::string text) {
    std::lock_guard lock(ctlMu_);
    problem_ = std::move(text);
  };
  // A stream that has not called back since its start is allowed longer:
  // a sound server that has just come back can take a moment to deliver.
  std::int64_t startedNs = 0;
  const auto resetBeats = [&] {
    startedNs = nowNs();
    captureBeat_ = 0;
    playbackBeat_ = 0;
    captureDelayMaxUs_ = 0;
    underflows_ = 0;
    overflows_ = 0;
  };
  const auto start = [&]() -> Status {
    resetBeats();
    if (auto s = d.capture.Start(); !s) return s;
    return d.playback.Start();
  };
  // Closed, not just stopped: an open stream of the PulseAudio plugin keeps
  // its client thread busy.
  const auto closeBoth = [&] {
    d.capture.Close();
    d.playback.Close();
    running_ = false;
  };
  // Opens both streams afresh on the default devices and starts them.
  const auto reopenStatus = [&]() -> Status {
    d.capture.Close();
    d.playback.Close();
    {
      std::lock_guard lock(ctlMu_);
      devicesChanged_ = false;
      d.inDev = ChooseDevice(input_, true);
      d.outDev = ChooseDevice(output_, false);
    }
    if (auto s = d.openCapture(this); !s) return s;
    if (auto s = d.openPlayback(this); !s) return s;
    return start();
  };
  const auto reopen = [&] { return static_cast<bool>(reopenStatus()); };
  bool latencyLogged = false;

  while (!stop.stop_requested()) {
    bool want = false;
    bool changed = false;
    {
      std::unique_lock lock(ctlMu_);
      // Nothing to watch while stopped: sleep until asked.
      if (!running && !d.lost) {
        ctlChanged_.wait(lock, stop, [&] { return wantRunning_; });
      } else {
        ctlChanged_.wait_for(lock, stop, kWatchInterval,
                             [&] { return wantRunning_ != running || devicesChanged_; });
      }
      want = wantRunning_;
      changed = devicesChanged_;
    }
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    const bool stalled = now - lastWake > kWatchInterval + kStalledKeeper;
    lastWake = now;

    if (!want) {
      if (running || d.capture.IsOpen() || d.playback.IsOpen()) closeBoth();
      running = false;
      if (d.lost) {
        // Looked for again with the next start, which says so if it is still gone.
        d.lost = false;
        setProblem({});
      }
      continue;
    }
    if (d.lost) {
      if (now < d.nextRetry) continue;
      if (!reopen()) {
        d.capture.Close();
        d.playback.Close();
        d.nextRetry = now + options_.retryInterval;
        continue;
      }
      d.lost = false;
      running = true;
      running_ = true;
      ++reopenings_;
      {
        // What was queued while the device was gone is stale.
        std::lock_guard lock(mu_);
        proc_.ClearCapture();
        proc_.ClearPlayback();
      }
      setProblem({});
      log("placa de sunet a revenit");
      logLatency();
      continue;
    }
    if (running && changed) {
      // Another device picked: the streams move to it at once.
      if (auto s = reopenStatus(); !s) {
        log("nu pot deschide dispozitivele alese: " + s.error().message());
        running = false;
        running_ = false;
        d.lost = true;
        d.nextRetry = now + options_.retryInterval;
        setProblem(std::string(kDeviceGone));
      } else {
        logLatency();
      }
      continue;
    }
    if (!running) {
      const bool opened = d.capture.IsOpen() && d.playback.IsOpen() && !changed;
      if (auto s = opened ? start() : reopenStatus(); !s) {
        log("nu pot porni fluxurile: " + s.error().message());
        d.lost = true;
        d.nextRetry = now + options_.retryInterval;
        setProblem(std::string(kDeviceGone));
        continue;
      }
      running = true;
      running_ = true;
      if (!latencyLogged) logLatency();
      latencyLogged = true;
      continue;
    }

    // Running: watch. A stream that ended by itself lost its device.
    const bool ended = !d.capture.IsActive() || !d.playback.IsActive();
    if (stalled && !ended) {
      // The callbacks were stopped with us; give them a fresh start.
      resetBeats();
      continue;
    }
    const std::int64_t oldestBeat = std::min(captureBeat_.load(), playbackBeat_.load());
    const auto silence = std::chrono::nanoseconds(nowNs() - (oldestBeat == 0 ? startedNs : oldestBeat));
    const auto bound = oldestBeat == 0 ? kFirstCallbackBound : options_.silenceBound;
    if (ended || silence > bound) {
      log(fmt::format("placa de sunet nu mai răspunde (fără date de {} ms); o caut din nou",
                      std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()));
      setProblem(std::string(kDeviceGone));
      d.capture.Close();
      d.playback.Close();
      running = false;
      running_ = false;
      d.lost = true;
      d.nextRetry = now + options_.retryInterval;
      continue;
    }
    const std::int64_t maxDelayUs = captureDelayMaxUs_.exchange(0);
    if (std::chrono::microseconds(maxDelayUs) > options_.captureDelayBound && now - d.lastRestart > kRestartGap) {
      // Restarting drops what the device kept; the link gets fresh speech.
      d.lastRestart = now;
      d.capture.Stop();
      if (auto s = d.capture.Start(); !s) log("nu pot reporni captura: " + s.error().message());
      ++captureRestarts_;
      log(fmt::format("întârziere captură {} ms: captura repornită", maxDelayUs / 1000));
    }
    // A stream's first moments, and those after a stall, run short anyway.
    const bool settled = std::chrono::nanoseconds(nowNs() - startedNs) > kSettleTime;
    const bool underran = underflows_.exchange(0) > 0 && settled;
    const bool overran = overflows_.exchange(0) > 0 && settled;
    if (d.underruns.Note(underran, now) && d.outLevel < kTopLevel) {
      ++d.outLevel;
      d.underruns.Clear();
      d.playback.Stop();
      if (auto s = d.openPlayback(this); s) s = d.playback.Start();
      log("redarea se golește des; latență mai mare");
      logLatency();
    }
    if (d.overruns.Note(overran, now) && d.inLevel < kTopLevel) {
      ++d.inLevel;
      d.overruns.Clear();
      d.capture.Stop();
      if (auto s = d.openCapture(this); s) s = d.capture.Start();
      log("captura se revarsă des; latență mai mare");
      logLatency();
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
  std::lock_guard lock(mu_);
  proc_.PushPlayback(samples);
}

void Engine::ClearCapture() {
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
  AudioDevices out;
  if (!initialised_) return out;
  for (PaDeviceIndex dev = 0; dev < Pa_GetDeviceCount(); ++dev) {
    if (!Offered(dev)) continue;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(dev);
    if (d->maxInputChannels > 0) out.inputs.emplace_back(d->name);
    if (d->maxOutputChannels > 0) out.outputs.emplace_back(d->name);
  }
  return out;
}

// The engine opens only with a microphone; a machine without one is told so
// at start-up.
bool Engine::HasMicrophone() { return true; }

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
  h.running = running_;
  h.captureDelayMs = static_cast<double>(captureDelayUs_.load()) / 1000;
  h.inputLatencyMs = static_cast<double>(inputLatencyUs_.load()) / 1000;
  h.outputLatencyMs = static_cast<double>(outputLatencyUs_.load()) / 1000;
  h.captureRestarts = captureRestarts_;
  h.reopenings = reopenings_;
  return h;
}

}  // namespace corvimesh::audio
