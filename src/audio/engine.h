// The sound card: a capture stream on the default input device and a
// playback stream on the default output device, each 48 kHz, mono, 16-bit,
// called back every 240 frames (5 ms periods halve the device's share of
// the delay), turned into a capture and a playback queue at the link rate of
// the mode.
//
//   auto engine = audio::Engine::New();   // devices checked, streams closed
//   if (!engine) return Fail(Wrap("...: ", engine.error()));
//   (*engine)->SetMode(audio::kModeNetwork);  // connected: streams on demand
//   (*engine)->ExpectPlayback();              // playback opens
//   (*engine)->ClearCapture();                // capture opens (a press)
//   ...
//   (*engine)->SetMode(audio::kModeIdle);     // both close: idle costs nothing
//   (*engine)->Close();
//
// A machine without a microphone still gets an engine: it only plays, and
// HasMicrophone says so. Without an output device New fails.
//
// Two half-duplex streams, not one duplex stream: ALSA's duplex path through
// the PulseAudio plugin keeps the capture backlog of any stall longer than
// its buffer and its thread then spins for good.
//
// Each stream runs only while it is needed, since even a quiet open stream
// costs a few per cent of a core in the sound server's client threads:
// capture from ClearCapture or a take until kStreamHang after the last take,
// playback from ExpectPlayback or a push until kStreamHang after the queue
// ran empty. A keeper task owns the streams. It opens and closes them on
// that demand, and while they run it
//   - restarts the capture stream when its delay passes a bound (a backlog
//     the device kept), so speech never goes out late;
//   - opens a stream at its lowest latency first and steps the latency up
//     after repeated underruns (overruns for capture), logging each choice;
//   - notices streams that stopped calling back (device unplugged, sound
//     server restarted), reports it through DeviceProblem, and reopens the
//     devices every second while connected until they are back. The queues
//     and the mode stay as they are, so a call goes on once the device returns.
//
// Thread safety: every EngineInterface operation may be called from any
// task; one mutex serialises them with the streams' real-time callbacks,
// which hold it for one period's work. Close takes no lock and must only be
// called once nothing else uses the engine (the destructor closes too).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "audio/engine_interface.h"
#include "audio/processor.h"
#include "base/error.h"

namespace corvimesh::audio {

// Shown in the state's detail while the device is gone.
inline constexpr std::string_view kDeviceGone = "placa de sunet nu mai răspunde; aștept să revină";

struct EngineOptions {
  // A capture delay past this is a kept backlog: the stream restarts.
  std::chrono::milliseconds captureDelayBound{250};
  // Running streams that have not called back for this long are gone.
  std::chrono::milliseconds silenceBound{500};
  // How often a gone device is looked for again.
  std::chrono::milliseconds retryInterval{1000};
  // How long a stream runs on after it was last needed: a press that
  // follows soon, or the next over of a conversation, finds it running.
  std::chrono::milliseconds streamHang{2000};
};

class Engine final : public EngineInterface {
 public:
  // Opens both streams once to check the devices, closes them again and
  // starts the keeper. Without an output device returns the sound system's
  // own error text and releases whatever was opened; without an input
  // device the engine only plays.
  [[nodiscard]] static Result<std::unique_ptr<Engine>> New(EngineOptions options = {});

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
  std::string DeviceProblem() override;
  // Applies levels and noise suppression at once; a device change reopens
  // the streams, also during a connection; a device that is not there falls
  // back to the default with a log line.
  void Configure(const AudioSettings& settings) override;
  // The devices found at the last look; asks for a fresh look, which the
  // keeper takes once no stream is open (looking means restarting the sound
  // library).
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

  // How the streams fare, for tests and measurements.
  struct Health {
    bool running = false;           // a stream is open and the device is there
    bool capturing = false;         // the capture stream is open
    bool playing = false;           // the playback stream is open
    double captureDelayMs = 0;      // input age at the last capture callback
    double inputLatencyMs = 0;      // as the device reports for the setting in use
    double outputLatencyMs = 0;
    int captureRestarts = 0;        // for a kept backlog
    int reopenings = 0;             // after the device was gone
    // From the demand that opened a stream to its first callback, the last
    // time each was opened.
    double captureStartMs = 0;
    double playbackStartMs = 0;
  };
  Health GetHealth();

 private:
  struct Device;  // the PortAudio side, in engine.cc
  explicit Engine(EngineOptions options);

  void keep(std::stop_token stop);
  // Notes that a stream is needed now, waking the keeper when it is closed.
  void demand(bool capture);
  // Asks the keeper to look for devices again and waits for it, unless a
  // stream is open (then the look comes with the next call). Holds ctlMu_.
  void awaitLook(std::unique_lock<std::mutex>& lock);

  const EngineOptions options_;

  std::mutex mu_;
  std::condition_variable captured_;  // with mu_: the capture queue grew
  Processor proc_;                    // guarded by mu_

  // What the keeper is asked for, and what it reports.
  std::mutex ctlMu_;
  std::condition_variable_any ctlChanged_;
  bool wantRunning_ = false;  // under ctlMu_: connected
  // Demand for each stream, and whether the keeper has it open; under ctlMu_.
  std::chrono::steady_clock::time_point captureDemand_{}, playbackDemand_{};
  std::chrono::steady_clock::time_point captureAsked_{}, playbackAsked_{};  // first demand while closed
  bool captureOn_ = false, playbackOn_ = false;
  bool lost_ = false;                // the device is gone; under ctlMu_
  bool hasMicrophone_ = false;       // under ctlMu_
  AudioDevices devices_;             // from the last look; under ctlMu_
  bool lookAsked_ = false;           // under ctlMu_
  std::uint64_t looks_ = 0;          // looks taken; under ctlMu_
  std::string input_, output_;  // chosen device names, empty: default; under ctlMu_
  bool devicesChanged_ = false;  // under ctlMu_
  std::mutex configMu_;          // serialises Configure
  bool cleanerOn_ = false;       // under configMu_
  std::string problem_;       // under ctlMu_

  // Written by the callbacks, read by the keeper.
  std::atomic<std::int64_t> captureBeat_{0};   // steady clock, ns, of the last callback
  std::atomic<std::int64_t> playbackBeat_{0};
  std::atomic<std::int64_t> captureFirstBeat_{0};  // first callback since the stream was started
  std::atomic<std::int64_t> playbackFirstBeat_{0};
  std::atomic<std::int64_t> captureStartUs_{0};
  std::atomic<std::int64_t> playbackStartUs_{0};
  std::atomic<std::int64_t> captureDelayUs_{0};
  std::atomic<std::int64_t> captureDelayMaxUs_{0};
  std::atomic<int> underflows_{0};
  std::atomic<int> overflows_{0};
  std::atomic<int> captureRestarts_{0};
  std::atomic<int> reopenings_{0};
  std::atomic<std::int64_t> inputLatencyUs_{0};
  std::atomic<std::int64_t> outputLatencyUs_{0};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> playing_{false};

  std::unique_ptr<Device> device_;  // touched by New, the keeper and Close only
  std::jthread keeper_;
  bool initialised_ = false;
};

}  // namespace corvimesh::audio
