// The sound card: one full-duplex stream on the default input and output
// devices at 48 kHz, mono, 16-bit, called back every 480 frames (10 ms),
// turned into a capture and a playback queue at the link rate of the mode.
//
//   auto engine = audio::Engine::New();   // running, in kModeIdle
//   if (!engine) return Fail(Wrap("...: ", engine.error()));
//   (*engine)->SetMode(audio::kModeNetwork);
//   ...
//   (*engine)->Close();
//
// Thread safety: every EngineInterface operation may be called from any
// task; one mutex serialises them with the device's real-time callback,
// which holds it for one period's work. Close takes no lock and must only be
// called once nothing else uses the engine (the destructor closes too).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "audio/engine_interface.h"
#include "audio/processor.h"
#include "base/error.h"

namespace corvimesh::audio {

class Engine final : public EngineInterface {
 public:
  // Opens and starts the stream. On failure returns the sound system's own
  // error text and releases whatever was opened.
  [[nodiscard]] static Result<std::unique_ptr<Engine>> New();

  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops and releases the stream. A second call does nothing.
  void Close();

  void SetMode(Mode mode) override;
  std::vector<std::int16_t> TakeCapture(std::size_t n) override;
  void PushPlayback(std::span<const std::int16_t> samples) override;
  void ClearCapture() override;
  void ClearPlayback() override;
  Levels GetLevels() override;
  // Reopens the stream when a device changes, also during a connection; a
  // device that is not there falls back to the default with a log line.
  void Configure(const AudioSettings& settings) override;
  AudioDevices Devices() override;
  bool HasMicrophone() override;

  // Samples waiting in each queue, for tests and diagnostics.
  struct Queued {
    std::size_t capture = 0;
    std::size_t playback = 0;
  };
  Queued QueuedSamples();

 private:
  struct Device;  // the PortAudio side, in engine.cc
  Engine() = default;
  // Opens and starts the stream on the named devices (empty: default).
  // Without any input device the stream only plays.
  [[nodiscard]] Status openStream(const std::string& input, const std::string& output);
  void closeStream();

  std::mutex mu_;
  Processor proc_;  // guarded by mu_
  // Serialises New, Configure and Close on the stream; taken before mu_.
  std::mutex streamMu_;
  void* stream_ = nullptr;  // PaStream, under streamMu_
  bool initialised_ = false;
  std::string input_, output_;  // the chosen names, under streamMu_
  bool hasMicrophone_ = true;   // under mu_
  bool cleanerOn_ = false;      // under streamMu_
};

}  // namespace corvimesh::audio
