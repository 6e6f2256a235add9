#include "audio/port_audio.h"

#include <portaudio.h>
#ifdef __linux__
#include <pa_linux_alsa.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>

#include "audio/resample3.h"

namespace corvimesh::audio {
namespace {

// PortAudio is one per process and not thread-safe, and two engines in one
// process (as in the measuring programs) each restart it: one lock for every
// call, held across a restart so that the library's use count never falls to
// zero under another engine's open streams. Never held by the callbacks.
std::mutex& libraryMutex() {
  static std::mutex mu;
  return mu;
}

bool hasChannels(const PaDeviceInfo* d, Direction dir) {
  return (dir == Direction::kCapture ? d->maxInputChannels : d->maxOutputChannels) > 0;
}

#ifdef __linux__
PaDeviceIndex alsaDefault(Direction dir) {
  const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paALSA);
  if (api < 0) return paNoDevice;
  const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
  if (info == nullptr) return paNoDevice;
  for (int i = 0; i < info->deviceCount; ++i) {
    const PaDeviceIndex dev = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
    const PaDeviceInfo* d = dev >= 0 ? Pa_GetDeviceInfo(dev) : nullptr;
    if (d == nullptr || d->name == nullptr || std::strcmp(d->name, "default") != 0) continue;
    if (hasChannels(d, dir)) return dev;
  }
  return paNoDevice;
}
#endif

bool offered(PaDeviceIndex dev) {
  const PaDeviceInfo* d = Pa_GetDeviceInfo(dev);
  if (d == nullptr || d->name == nullptr) return false;
#ifdef __linux__
  return d->hostApi == Pa_HostApiTypeIdToHostApiIndex(paALSA);
#else
  return true;
#endif
}

// PortAudio's callback: hands the period to the client, never stops.
int onPeriod(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
             PaStreamCallbackFlags flags, void* user) noexcept {
  Period p;
  p.in = static_cast<const std::int16_t*>(input);
  p.out = static_cast<std::int16_t*>(output);
  p.frames = frames;
  if (time != nullptr && time->inputBufferAdcTime > 0 && time->currentTime >= time->inputBufferAdcTime) {
    p.inputAge = time->currentTime - time->inputBufferAdcTime;
  }
  p.overflow = (flags & paInputOverflow) != 0;
  p.underflow = (flags & paOutputUnderflow) != 0;
  static_cast<PeriodClient*>(user)->OnPeriod(p);
  return paContinue;
}

}  // namespace

Status SoundLibrary::Start() {
  std::lock_guard lock(libraryMutex());
  return startLocked();
}

Status SoundLibrary::startLocked() {
  if (started_) return {};
  if (PaError err = Pa_Initialize(); err != paNoError) return Fail(SoundError(err));
  started_ = true;
  return {};
}

void SoundLibrary::End() {
  std::lock_guard lock(libraryMutex());
  endLocked();
}

void SoundLibrary::endLocked() {
  if (started_) (void)Pa_Terminate();
  started_ = false;
}

Status SoundLibrary::Restart() {
  std::lock_guard lock(libraryMutex());
  endLocked();
  return startLocked();
}

Error SoundError(int code) {
  std::string text = Pa_GetErrorText(code);
  if (code == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info != nullptr && info->errorText != nullptr &&
                                                                  info->errorText[0] != '\0') {
      text += ": ";
      text += info->errorText;
    }
  }
  return Error(std::move(text));
}

Error NoDeviceError() { return SoundError(paDeviceUnavailable); }

namespace {

PaDeviceIndex defaultDeviceLocked(Direction dir) {
#ifdef __linux__
  if (PaDeviceIndex dev = alsaDefault(dir); dev != paNoDevice) return dev;
#endif
  return dir == Direction::kCapture ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
}

}  // namespace

DeviceIndex DefaultDevice(Direction dir) {
  std::lock_guard lock(libraryMutex());
  return defaultDeviceLocked(dir);
}

DeviceIndex FindDevice(const std::string& name, Direction dir) {
  std::lock_guard lock(libraryMutex());
  for (PaDeviceIndex dev = 0; dev < Pa_GetDeviceCount(); ++dev) {
    if (!offered(dev) || !hasChannels(Pa_GetDeviceInfo(dev), dir)) continue;
    if (name == Pa_GetDeviceInfo(dev)->name) return dev;
  }
  return kNoDevice;
}

AudioDevices ListDevices() {
  std::lock_guard lock(libraryMutex());
  AudioDevices out;
  for (PaDeviceIndex dev = 0; dev < Pa_GetDeviceCount(); ++dev) {
    if (!offered(dev)) continue;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(dev);
    if (d->maxInputChannels > 0) out.inputs.push_back({d->name, d->name});
    if (d->maxOutputChannels > 0) out.outputs.push_back({d->name, d->name});
  }
  return out;
}

std::optional<DeviceRoute> ServerRoute(const std::string& name) {
#ifdef __linux__
  // In quotes, an ALSA argument may hold anything but quotes, backslashes
  // and control characters; a server's names never do.
  const bool writable = !name.empty() && std::ranges::none_of(name, [](unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
  });
  if (writable) return DeviceRoute{kNoDevice, "pulse:DEVICE=\"" + name + "\""};
#else
  (void)name;
#endif
  return std::nullopt;
}

Status HalfDuplexStream::Open(const DeviceRoute& dev, Direction dir, double latency, PeriodClient& client) {
  Close();
  std::lock_guard lock(libraryMutex());
  PaStreamParameters p{};
  p.device = dev.index;
#ifdef __linux__
  PaAlsaStreamInfo alsa{};
  if (!dev.alsaName.empty()) {
    PaAlsa_InitializeStreamInfo(&alsa);
    alsa.deviceString = dev.alsaName.c_str();
    p.device = paUseHostApiSpecificDeviceSpecification;
    p.hostApiSpecificStreamInfo = &alsa;
  }
#endif
  p.channelCount = 1;
  p.sampleFormat = paInt16;
  p.suggestedLatency = latency;
  const bool input = dir == Direction::kCapture;
  PaStream* s = nullptr;
  const PaError err = Pa_OpenStream(&s, input ? &p : nullptr, input ? nullptr : &p, kDeviceRate, kFramesPerPeriod,
                                    paNoFlag, &onPeriod, &client);
  if (err != paNoError) return Fail(SoundError(err));
  stream_ = s;
  dir_ = dir;
  return {};
}

Status HalfDuplexStream::Start() {
  std::lock_guard lock(libraryMutex());
  if (stream_ == nullptr) return Fail(SoundError(paBadStreamPtr));
  if (Pa_IsStreamStopped(stream_) != 1) return {};
  if (PaError err = Pa_StartStream(stream_); err != paNoError) return Fail(SoundError(err));
  return {};
}

void HalfDuplexStream::Stop() {
  std::lock_guard lock(libraryMutex());
  if (stream_ != nullptr && Pa_IsStreamStopped(stream_) == 0) (void)Pa_AbortStream(stream_);
}

void HalfDuplexStream::Close() {
  std::lock_guard lock(libraryMutex());
  if (stream_ != nullptr) (void)Pa_CloseStream(stream_);
  stream_ = nullptr;
}

bool HalfDuplexStream::IsActive() const {
  std::lock_guard lock(libraryMutex());
  return stream_ != nullptr && Pa_IsStreamActive(stream_) == 1;
}

double HalfDuplexStream::Latency() const {
  std::lock_guard lock(libraryMutex());
  const PaStreamInfo* info = stream_ == nullptr ? nullptr : Pa_GetStreamInfo(stream_);
  if (info == nullptr) return 0;
  return dir_ == Direction::kCapture ? info->inputLatency : info->outputLatency;
}

}  // namespace corvimesh::audio
