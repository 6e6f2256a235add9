// What the session and the links need of the audio engine. The real engine
// (audio/engine.h) implements it; tests use fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "texts/catalogue.h"
#include "texts/user_text.h"

namespace corvimesh::audio {

enum Mode : int {
  kModeIdle = 0,     // silence out, input ignored
  kModeNetwork = 1,  // link audio at 16 kHz
  kModeDmr = 2,      // link audio at 8 kHz
};

struct Levels {
  double in = 0;   // microphone, RMS of the last period, 0..1
  double out = 0;  // speaker, RMS of the last period, 0..1
};

// The user's sound settings.
struct AudioSettings {
  std::string inputDevice;   // an AudioDevice key; empty: the system default
  std::string outputDevice;  // an AudioDevice key; empty: the system default
  double micGainDb = 6;      // -20..+20, limited
  double volumeDb = 0;       // -20..+20, limited
  bool noiseSuppression = true;
};

// Whether there is a sound device to use.
struct SoundStatus {
  bool available = true;
  std::string detail;  // `text` in Romanian; empty while available
  UserText text{};     // for the user, with the reason, to render in the language shown

  // No sound, and why.
  static SoundStatus Missing(UserText why) {
    std::string detail = Render(why, kDefaultLanguage);
    return {false, std::move(detail), std::move(why)};
  }
  // What the user reads: `text`, else `detail` as it is.
  UserText Shown() const { return text.empty() ? UserText::Verbatim(detail) : text; }
};

// A device the user can pick: the key kept in the configuration, and the
// name the desktop shows for it. With a sound server the key is the
// server's own device name, which stays the same across restarts and
// replugging; without one it is the sound library's device name, which is
// its name as well.
struct AudioDevice {
  std::string key;
  std::string name;

  bool operator==(const AudioDevice&) const = default;
};

// The devices the sound system offers now.
struct AudioDevices {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
};

// Thread-safe: every operation may be called from any task.
class EngineInterface {
 public:
  virtual ~EngineInterface() = default;

  // Same mode: nothing happens. Another mode: both queues are emptied.
  virtual void SetMode(Mode mode) = 0;
  // The n oldest captured samples, or nothing when fewer than n are queued.
  virtual std::vector<std::int16_t> TakeCapture(std::size_t n) = 0;
  // As TakeCapture, waiting up to `timeout` for the n samples. The real
  // engine wakes the caller as soon as the device delivered them; this
  // default looks every millisecond.
  virtual std::vector<std::int16_t> WaitCapture(std::size_t n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::int16_t> got = TakeCapture(n);
      if (!got.empty() || std::chrono::steady_clock::now() >= end) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Appends to the playback queue, keeping at most the newest 48000 samples.
  virtual void PushPlayback(std::span<const std::int16_t> samples) = 0;
  // Sound is on its way (a call has started buffering): the real engine
  // starts its playback stream now, so that the first samples pushed are
  // heard without the stream's start-up added to the call's delay.
  virtual void ExpectPlayback() {}
  // How much pushed sound the device has yet to play, while a playback
  // stream runs and drains the queue; nothing when the engine cannot tell
  // (no stream running, or a fake without a device clock).
  virtual std::optional<std::chrono::microseconds> PlaybackBacklog() { return std::nullopt; }
  virtual void ClearCapture() = 0;
  virtual void ClearPlayback() = 0;
  virtual Levels GetLevels() = 0;
  // Whether there is a sound device, and if not why. Without one the
  // engine still runs: links connect, what they push is dropped and
  // nothing is captured, until a device appears.
  virtual SoundStatus Sound() { return {}; }

  // Applies the settings at once; a device that is not there falls back to
  // the default. Engines without devices (fakes) ignore them.
  virtual void Configure(const AudioSettings&) {}
  virtual AudioDevices Devices() { return {}; }
  // False when no microphone could be opened: the engine only plays. The
  // real engine looks for one again when asked while it has none.
  virtual bool HasMicrophone() { return true; }
};

}  // namespace corvimesh::audio
