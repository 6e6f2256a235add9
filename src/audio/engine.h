// The sound card: a capture stream on the chosen (or default) input device
// and a playback stream on the chosen (or default) output device, each
// 48 kHz, mono, 16-bit, called back every 240 frames (5 ms periods halve the
// device's share of the delay), turned into a capture and a playback queue
// at the link rate of the mode. On Linux the devices are the sound server's
// sinks and sources, chosen by their names and followed as they come and go.
//
//   auto engine = audio::Engine::New();   // devices checked, streams closed
//   engine->SetMode(audio::kModeNetwork);  // connected: streams on demand
//   engine->ExpectPlayback();              // playback opens
//   engine->ClearCapture();                // capture opens (a press)
//   ...
//   engine->SetMode(audio::kModeIdle);     // both close: idle costs nothing
//   engine->Close();
//
// A machine without a microphone still gets an engine: it only plays, and
// HasMicrophone says so. A machine without any sound device gets one too:
// Sound says why there is no sound, pushed playback is dropped, and the
// engine looks for a device until one appears.
//
// Each stream runs only while it is needed; the StreamKeeper
// (audio/stream_keeper.h) opens and closes them, watches them and reopens a
// lost device. The queues and the mode stay as they are while the device is
// gone, so a call goes on once it returns.
//
// Thread safety: every EngineInterface operation may be called from any
// task; one mutex serialises them with the streams' real-time callbacks,
// which hold it for one period's work. Close takes no lock and must only be
// called once nothing else uses the engine (the destructor closes too).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "audio/engine_interface.h"
#include "audio/processor.h"
#include "audio/stream_keeper.h"
#include "base/error.h"

namespace corvimesh::audio {

using EngineOptions = StreamKeeperOptions;

class Engine final : public EngineInterface, private PeriodWork {
 public:
  // Opens both streams once to check the devices, closes them again and
  // starts the keeper; with or without devices.
  [[nodiscard]] static std::unique_ptr<Engine> New(EngineOptions options = {});

  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends the keeper, closes the streams. A second call does nothing.
  void Close();

  void SetMode(Mode mode) override;
  std::vector<std::int16_t> TakeCapture(std::size_t n) override;
  std::vector<std::int16_t> WaitCapture(std::size_t n, std::chrono::milliseconds timeout) override;
  void PushPlayback(std::span<const std::int16_t> samples) override;
  void ExpectPlayback() override;
  std::optional<std::chrono::microseconds> PlaybackBacklog() override;
  void ClearCapture() override;
  void ClearPlayback() override;
  Levels GetLevels() override;
  SoundStatus Sound() override;
  // Applies levels and noise suppression at once; a device change reopens
  // the streams, also during a connection; a device that is not there falls
  // back to the default with a log line.
  void Configure(const AudioSettings& settings) override;
  // While a sound server runs, its sinks and sources by the names the
  // desktop shows, as they are now; otherwise the sound library's devices
  // found at the last look, asking for a fresh look, which the keeper takes
  // once no stream is open (looking means restarting the sound library).
  AudioDevices Devices() override;
  // Without a microphone, looks again (once no stream is open), waiting up
  // to a second for the answer: one plugged in since is found.
  bool HasMicrophone() override;

  // Samples waiting in each queue, for tests and diagnostics.
  struct Queued {
    std::size_t capture = 0;
    std::size_t playback = 0;
  };
  Queued QueuedSamples();

  using Health = StreamHealth;
  Health GetHealth() { return keeper_.Health(); }

 private:
  explicit Engine(EngineOptions options);

  // The streams' work, under mu_.
  void Captured(std::span<const std::int16_t> in) noexcept override;
  void Play(std::span<std::int16_t> out) noexcept override;
  bool PlaybackQueued() override;
  void DropQueued() override;

  std::mutex mu_;
  std::condition_variable captured_;  // with mu_: the capture queue grew
  Processor proc_;                    // guarded by mu_

  std::mutex configMu_;     // serialises Configure
  bool cleanerOn_ = false;  // under configMu_

  // Last: its task ends before the rest goes.
  StreamKeeper keeper_;
};

}  // namespace corvimesh::audio
