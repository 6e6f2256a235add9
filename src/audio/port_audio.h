// The engine's PortAudio side: the library's lifetime, the devices it
// offers, and one half-duplex stream at 48 kHz, mono, 16-bit, called back
// every kFramesPerPeriod frames. Nothing here decides when a stream runs;
// the StreamKeeper does.
//
//   SoundLibrary lib;
//   if (auto s = lib.Start(); !s) ...;
//   HalfDuplexStream out;
//   (void)out.Open({DefaultDevice(Direction::kPlayback)}, Direction::kPlayback, 0.005, client);
//   (void)out.Start();   // client.OnPeriod runs on the stream's own thread
//   out.Close();         // waits for the callback to return
//
// Thread-safe: PortAudio is one per process, so every call here takes one
// process-wide lock; a stream's callback runs outside it. An object itself
// is used by one task at a time (its keeper). The header names no PortAudio
// type, so that the engine's users need not see the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/engine_interface.h"
#include "base/error.h"

namespace corvimesh::audio {

// 5 ms periods halve the device's share of the delay against 10 ms.
inline constexpr unsigned long kFramesPerPeriod = 240;

enum class Direction { kCapture, kPlayback };

// A device in the library's current list.
using DeviceIndex = int;
inline constexpr DeviceIndex kNoDevice = -1;

// Where a stream goes: a device of the library's list, or on Linux an ALSA
// device named by its configuration (a sound server's sink or source
// through ALSA's PulseAudio plugin), which the list does not hold.
struct DeviceRoute {
  DeviceIndex index = kNoDevice;
  std::string alsaName{};  // used when not empty

  bool Exists() const { return index != kNoDevice || !alsaName.empty(); }
  bool operator==(const DeviceRoute&) const = default;
};

// Initialises PortAudio; ended by End or the destructor.
class SoundLibrary {
 public:
  SoundLibrary() = default;
  SoundLibrary(const SoundLibrary&) = delete;
  SoundLibrary& operator=(const SoundLibrary&) = delete;
  ~SoundLibrary() { End(); }

  [[nodiscard]] Status Start();
  void End();
  // Ends and starts the library again: it lists devices only when it
  // starts, so this is how a device plugged in since is found.
  [[nodiscard]] Status Restart();

 private:
  Status startLocked();
  void endLocked();
  bool started_ = false;
};

// The library's text for one of its error codes; for a host error, the host
// API's own message, which says more.
Error SoundError(int code);
// The error New reports when there is no output device.
Error NoDeviceError();

// The system's default device: on Linux ALSA's "default", which the desktop
// sound server provides and which converts rate, format and channels;
// kNoDevice when there is none.
DeviceIndex DefaultDevice(Direction dir);
// The offered device of that name for that direction, or kNoDevice.
DeviceIndex FindDevice(const std::string& name, Direction dir);
// The devices offered to the user when no sound server lists its own: on
// Linux those of ALSA, elsewhere every device; each keyed by its name.
AudioDevices ListDevices();
// The route to a sound server's sink or source by its name, through ALSA's
// "pulse" device (which PipeWire's PulseAudio interface serves too); none
// on other systems or for a name that cannot be written as an ALSA argument.
std::optional<DeviceRoute> ServerRoute(const std::string& name);

// One period as the stream hands it over, on its real-time thread.
struct Period {
  const std::int16_t* in = nullptr;  // capture: `frames` samples, or null
  std::int16_t* out = nullptr;       // playback: `frames` samples to fill, or null
  std::size_t frames = 0;
  // How long ago the period's first sample was captured, in seconds;
  // negative when the device does not tell.
  double inputAge = -1;
  bool overflow = false;   // capture samples were lost before this period
  bool underflow = false;  // the device ran out of playback samples
};

class PeriodClient {
 public:
  // Must not allocate, block on anything but a short lock, or call out.
  virtual void OnPeriod(const Period& period) noexcept = 0;

 protected:
  ~PeriodClient() = default;
};

// One half-duplex stream; closed by its destructor.
class HalfDuplexStream {
 public:
  HalfDuplexStream() = default;
  HalfDuplexStream(const HalfDuplexStream&) = delete;
  HalfDuplexStream& operator=(const HalfDuplexStream&) = delete;
  ~HalfDuplexStream() { Close(); }

  // Opens (stopped) at the suggested latency, in seconds, which the device
  // rounds up to what it can do. `client` must outlive the stream.
  [[nodiscard]] Status Open(const DeviceRoute& dev, Direction dir, double latency, PeriodClient& client);
  [[nodiscard]] Status Start();
  // Stops at once, dropping what the device still holds.
  void Stop();
  // Stops a running stream first, waiting for its callback to return, so
  // that nothing reaches the client afterwards.
  void Close();
  bool IsOpen() const { return stream_ != nullptr; }
  // Started and still calling back; false once a lost device ended it.
  bool IsActive() const;
  // The latency the device gives for the setting in use, in seconds.
  double Latency() const;

 private:
  void* stream_ = nullptr;  // PaStream
  Direction dir_ = Direction::kPlayback;
};

}  // namespace corvimesh::audio
