// Supervision of the engine's two half-duplex streams, capture and playback,
// by one task of its own.
//
//   StreamKeeper keeper(options, work);   // work: the engine's period processing
//   keeper.Start();                       // devices looked for, streams closed
//   keeper.SetConnected(true);            // streams may now open on demand
//   keeper.Demand(Direction::kPlayback);  // a call: playback opens
//   keeper.Stop();
//
// Each stream runs only while it is needed, since even a quiet open stream
// costs a few per cent of a core in the sound server's client threads: from
// a Demand until streamHang after the last one (for playback, after the
// queue last held sound). While a stream runs the keeper
//   - restarts the capture stream when its delay passes a bound (a backlog
//     the device kept), so speech never goes out late;
//   - opens a stream at its lowest latency first and steps the latency up
//     after repeated underruns (overruns for capture), logging each choice;
//   - notices streams that stopped calling back (device unplugged, sound
//     server restarted), reports it through Sound, and reopens the devices
//     every retryInterval while connected until they are back.
// Without any device (no sound server, no card), at start or after a lost
// device outlived its connection, the keeper looks again every
// absentLookInterval and at once when the DeviceWatch sees a server or a
// device appear, so that a machine without sound still runs the program.
//
// The device's states:
//   kPresent  found at the last look; streams open on demand
//   kLost     gone under open streams; reopened every retryInterval while
//             connected, looked for as kAbsent once disconnected
//   kAbsent   none found; looked for again, streams never open
// Two half-duplex streams, not one duplex stream: ALSA's duplex path through
// the PulseAudio plugin keeps the capture backlog of any stall longer than
// its buffer and its thread then spins for good.
//
// Thread safety: every public operation may be called from any task; the
// work's real-time calls come from the streams' own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "audio/device_watch.h"
#include "audio/engine_interface.h"
#include "audio/port_audio.h"
#include "base/error.h"

namespace corvimesh::audio {

// Shown to the user while the device is gone, and while there is none at
// all ({reason}: the sound system's).
inline constexpr std::string_view kTextDeviceGone = "audio.deviceGone";
inline constexpr std::string_view kTextNoSoundDevice = "audio.noSoundDevice";
// The same in Romanian.
inline const std::string kDeviceGone = Render(Tx(kTextDeviceGone), kDefaultLanguage);
inline const std::string kNoSoundDevice{Template(kDefaultLanguage, kTextNoSoundDevice).value_or("")};

struct StreamKeeperOptions {
  // A capture delay past this is a kept backlog: the stream restarts.
  std::chrono::milliseconds captureDelayBound{250};
  // Running streams that have not called back for this long are gone.
  std::chrono::milliseconds silenceBound{500};
  // How often a gone device is looked for again.
  std::chrono::milliseconds retryInterval{1000};
  // How long a stream runs on after it was last needed: a press that
  // follows soon, or the next over of a conversation, finds it running.
  std::chrono::milliseconds streamHang{2000};
  // Without any device, how often the keeper looks again (cheaply: a full
  // look only where a server runs or a card exists).
  std::chrono::milliseconds absentLookInterval{3000};
};

// How the streams fare, for tests and measurements.
struct StreamHealth {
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

// What the streams feed.
class PeriodWork {
 public:
  // On the capture stream's thread: one period from the microphone (may be
  // empty). Real-time: no allocation, no blocking beyond a short lock.
  virtual void Captured(std::span<const std::int16_t> in) noexcept = 0;
  // On the playback stream's thread: fills one period for the speaker.
  virtual void Play(std::span<std::int16_t> out) noexcept = 0;
  // On the keeper's task: whether sound waits to be played.
  virtual bool PlaybackQueued() = 0;
  // On the keeper's task when a lost device is back: what was queued while
  // it was gone is stale.
  virtual void DropQueued() = 0;

 protected:
  ~PeriodWork() = default;
};

class StreamKeeper {
 public:
  // `work` must outlive the keeper.
  StreamKeeper(StreamKeeperOptions options, PeriodWork& work);
  ~StreamKeeper();
  StreamKeeper(const StreamKeeper&) = delete;
  StreamKeeper& operator=(const StreamKeeper&) = delete;

  // Starts the sound library, opens both streams once to check the devices,
  // closes them again and starts the task and the device watch. Without an
  // output device the keeper starts kAbsent; without an input device the
  // engine only plays.
  void Start();
  // Ends the task, closes the streams, ends the library. A second call does
  // nothing.
  void Stop();

  // Connected: streams open on demand. Not: both close.
  void SetConnected(bool connected);
  // A stream is needed now.
  void Demand(Direction dir);
  // The devices to use by name, empty for the default; a change reopens
  // open streams at once.
  // A chosen device that is not there falls back to the default, and open
  // streams move to it when it appears.
  void Choose(const std::string& input, const std::string& output);
  // The sound server's sinks and sources by their descriptions while a
  // server runs; otherwise the library's devices found at the last look,
  // asking for a fresh look, which the task takes once no stream is open
  // (looking restarts the library).
  AudioDevices Devices();
  // Without a microphone, looks again (once no stream is open), waiting up
  // to a second for the answer.
  bool HasMicrophone();
  // Whether there is a device, and if not why, for the user.
  SoundStatus Sound();
  // No device at all: what is pushed for playback is dropped.
  bool Absent();
  // The playback stream is open.
  bool Playing() const;
  StreamHealth Health() const;

 private:
  struct Side;  // one direction's stream and all that is known of it
  enum class DeviceState { kPresent, kLost, kAbsent };
  // What the task was asked for, read under ctlMu_ in one go.
  struct Asked {
    bool connected = false;
    bool changed = false;  // other devices chosen
    bool look = false;
    DeviceState device = DeviceState::kPresent;
    bool watched = false;  // the watch saw servers or devices come or go
    bool microphone = false;
    std::chrono::steady_clock::time_point captureDemand{}, playbackDemand{};
  };

  // Called by the watch on its own task.
  void watchChanged();
  void run(std::stop_token stop);
  Asked waitForWork(std::stop_token stop);
  void whileDisconnected(const Asked& asked);
  void whileAbsent(const Asked& asked, std::chrono::steady_clock::time_point now);
  void reopenLost(std::chrono::steady_clock::time_point now);
  [[nodiscard]] bool moveToChosen(std::chrono::steady_clock::time_point now);
  [[nodiscard]] bool openOnDemand(const Asked& asked, std::chrono::steady_clock::time_point now);
  void watch(bool stalled, std::chrono::steady_clock::time_point now);
  void restartCaptureOnBacklog(std::chrono::steady_clock::time_point now);
  void stepUpOnRuns(Side& s, std::chrono::steady_clock::time_point now);

  [[nodiscard]] Status startSide(Side& s);
  void closeSide(Side& s);
  void closeBoth();
  void goLost(std::chrono::steady_clock::time_point now);
  // The device's state; the reason goes with kAbsent.
  void setDevice(DeviceState state, UserText reason = {});
  bool anyOn() const;
  // Where the chosen devices are now, and so where streams open.
  void resolve();
  // Where the device of that key is: the sound server's device of that
  // name where a server lists it, the library's device of that name (a
  // configuration from before, or no server), else the default, with
  // `missing` set.
  DeviceRoute routeFor(const std::string& key, Direction dir, bool* missing);
  // An open stream would now go elsewhere: its device came back or went.
  bool routesMoved();
  // Restarts the library, which lists devices only when it starts, and
  // finds out whether there is a device (unless it is kLost); the state
  // after it. The first look at start logs what a missing device means.
  DeviceState lookAgain(bool first = false);
  // Whether the capture device is there and opens; left closed.
  Status captureOpens();
  // Whether the playback device is there and opens; left closed.
  Status playbackOpens();
  // Each latency setting is logged the first time a stream runs with it.
  void logLatency();
  // Asks the task to look for devices again and waits for it, unless a
  // stream is open (then the look comes with the next call).
  void awaitLook(std::unique_lock<std::mutex>& lock);

  const StreamKeeperOptions options_;
  PeriodWork& work_;
  SoundLibrary library_;  // the task's, or Start's before the task runs
  const std::unique_ptr<Side> capture_;
  const std::unique_ptr<Side> playback_;

  // What the task is asked for, and what it reports.
  mutable std::mutex ctlMu_;
  std::condition_variable_any ctlChanged_;
  bool connected_ = false;        // under ctlMu_
  DeviceState device_ = DeviceState::kAbsent;  // under ctlMu_
  UserText absentReason_;         // under ctlMu_
  bool watched_ = false;          // under ctlMu_
  bool hasMicrophone_ = false;    // under ctlMu_
  AudioDevices devices_;          // from the last look; under ctlMu_
  bool lookAsked_ = false;        // under ctlMu_
  std::uint64_t looks_ = 0;       // looks taken; under ctlMu_
  std::string input_, output_;    // chosen device names, empty: default; under ctlMu_
  bool devicesChanged_ = false;   // under ctlMu_

  // The task's own.
  std::chrono::steady_clock::time_point nextRetry_{};  // while lost
  std::chrono::steady_clock::time_point nextLook_{};   // while absent
  int failedReopens_ = 0;                              // since the device was lost
  std::chrono::steady_clock::time_point lastWake_{};
  std::chrono::steady_clock::time_point lastQueued_{};  // playback last held sound
  std::int64_t loggedInUs_ = -1, loggedOutUs_ = -1;

  std::atomic<int> captureRestarts_{0};
  std::atomic<int> reopenings_{0};
  // From Start to the destructor; its callback wakes the task.
  std::unique_ptr<DeviceWatch> watch_;
  std::jthread task_;
};

}  // namespace corvimesh::audio
