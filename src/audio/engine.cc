#include "audio/engine.h"

#include <portaudio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "audio/mic_cleaner.h"
#include "base/log.h"

namespace corvimesh::audio {
namespace {

constexpr unsigned long kFramesPerPeriod = 480;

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

PaStreamParameters streamParameters(PaDeviceIndex dev, bool input) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
  PaStreamParameters p{};
  p.device = dev;
  p.channelCount = 1;
  p.sampleFormat = paInt16;
  // The high figure leaves room for a busy machine; link latency is
  // dominated by the network side anyway.
  p.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
  p.hostApiSpecificStreamInfo = nullptr;
  return p;
}

}  // namespace

struct Engine::Device {
  // Runs on the device's real-time thread: takes the engine's lock for one
  // period's work, never allocates, never calls out.
  static int callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) noexcept {
    auto* e = static_cast<Engine*>(user);
    std::span<const std::int16_t> in;
    if (input != nullptr) in = {static_cast<const std::int16_t*>(input), frames};
    std::span<std::int16_t> out;
    if (output != nullptr) out = {static_cast<std::int16_t*>(output), frames};
    std::lock_guard lock(e->mu_);
    e->proc_.onData(in, out, frames);
    return paContinue;
  }
};

Result<std::unique_ptr<Engine>> Engine::New() {
  std::unique_ptr<Engine> e(new Engine());
  if (PaError err = Pa_Initialize(); err != paNoError) return Fail(paError(err));
  e->initialised_ = true;  // from here on, Close (or the destructor) undoes it
  std::lock_guard streams(e->streamMu_);
  if (Status opened = e->openStream("", ""); !opened) {
    e->closeStream();
    return Fail(opened.error());
  }
  return e;
}

Status Engine::openStream(const std::string& input, const std::string& output) {
  const PaDeviceIndex inDev = ChooseDevice(input, true);
  const PaDeviceIndex outDev = ChooseDevice(output, false);
  if (outDev == paNoDevice) return Fail(paError(paDeviceUnavailable));
  // Without a microphone the program still listens.
  const bool microphone = inDev != paNoDevice;
  const PaStreamParameters inParams = microphone ? streamParameters(inDev, true) : PaStreamParameters{};
  const PaStreamParameters outParams = streamParameters(outDev, false);
  {
    std::lock_guard lock(mu_);
    hasMicrophone_ = microphone;
  }
  PaStream* stream = nullptr;
  if (PaError err = Pa_OpenStream(&stream, microphone ? &inParams : nullptr, &outParams, kDeviceRate,
                                  kFramesPerPeriod, paNoFlag, &Device::callback, this);
      err != paNoError) {
    return Fail(paError(err));
  }
  stream_ = stream;
  if (PaError err = Pa_StartStream(stream); err != paNoError) {
    return Fail(paError(err));  // before closing can overwrite the host error
  }
  return {};
}

void Engine::closeStream() {
  if (stream_ != nullptr) {
    // Pa_CloseStream stops a running stream first, waiting for the callback
    // to return, so nothing touches the engine afterwards.
    (void)Pa_CloseStream(stream_);
    stream_ = nullptr;
  }
}

void Engine::Configure(const AudioSettings& s) {
  std::unique_ptr<MicCleaner> cleaner;
  std::lock_guard streams(streamMu_);
  if (!initialised_) return;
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
  if (s.inputDevice == input_ && s.outputDevice == output_ && stream_ != nullptr) return;
  input_ = s.inputDevice;
  output_ = s.outputDevice;
  closeStream();
  if (Status opened = openStream(input_, output_); !opened) {
    LogStderr("sunet: " + opened.error().message() + "; revin la dispozitivele implicite");
    closeStream();
    if (Status fallback = openStream("", ""); !fallback) {
      LogStderr("sunet: " + fallback.error().message());
      closeStream();
    }
  }
}

AudioDevices Engine::Devices() {
  AudioDevices out;
  std::lock_guard streams(streamMu_);
  if (!initialised_) return out;
  for (PaDeviceIndex dev = 0; dev < Pa_GetDeviceCount(); ++dev) {
    if (!Offered(dev)) continue;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(dev);
    if (d->maxInputChannels > 0) out.inputs.emplace_back(d->name);
    if (d->maxOutputChannels > 0) out.outputs.emplace_back(d->name);
  }
  return out;
}

bool Engine::HasMicrophone() {
  std::lock_guard lock(mu_);
  return hasMicrophone_;
}

Engine::~Engine() { Close(); }

void Engine::Close() {
  std::lock_guard streams(streamMu_);
  closeStream();
  if (initialised_) {
    (void)Pa_Terminate();
    initialised_ = false;
  }
}

void Engine::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  proc_.SetMode(mode);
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

Engine::Queued Engine::QueuedSamples() {
  std::lock_guard lock(mu_);
  return {proc_.CaptureQueued(), proc_.PlaybackQueued()};
}

}  // namespace corvimesh::audio
