#include "audio/engine.h"

#include <portaudio.h>

#include <cstring>
#include <string>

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

  const PaDeviceIndex inDev = defaultDevice(true);
  const PaDeviceIndex outDev = defaultDevice(false);
  if (inDev == paNoDevice || outDev == paNoDevice) return Fail(paError(paDeviceUnavailable));
  const PaStreamParameters inParams = streamParameters(inDev, true);
  const PaStreamParameters outParams = streamParameters(outDev, false);

  PaStream* stream = nullptr;
  if (PaError err = Pa_OpenStream(&stream, &inParams, &outParams, kDeviceRate, kFramesPerPeriod, paNoFlag,
                                  &Device::callback, e.get());
      err != paNoError) {
    return Fail(paError(err));
  }
  e->stream_ = stream;
  if (PaError err = Pa_StartStream(stream); err != paNoError) {
    Error failure = paError(err);  // before Close can overwrite the host error
    e->Close();
    return Fail(std::move(failure));
  }
  return e;
}

Engine::~Engine() { Close(); }

void Engine::Close() {
  if (stream_ != nullptr) {
    // Pa_CloseStream stops a running stream first, waiting for the callback
    // to return, so nothing touches the engine afterwards.
    (void)Pa_CloseStream(stream_);
    stream_ = nullptr;
  }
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
