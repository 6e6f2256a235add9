// Sound devices as they come and go. On Linux: the desktop's sound server
// (PulseAudio, or PipeWire through its PulseAudio interface) and its sinks
// and sources by the descriptions the desktop's own sound settings show,
// followed as they are plugged in and out and as the server itself starts
// and ends. Elsewhere there is no server to watch: the lists stay empty and
// only the sound library's own look finds devices.
//
//   auto watch = DeviceWatch::New([&] { keeperWake(); });
//   if (watch->ServerRunning()) for (auto& d : watch->Devices(Direction::kPlayback)) ...
//
// Thread-safe. `changed` runs on the watch's own task; it must not block and
// must not call back into the watch's destructor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/port_audio.h"

namespace corvimesh::audio {

// A sink or source of the sound server.
struct ServerDevice {
  std::string name;         // the server's own key, stable across restarts
  std::string description;  // what the desktop shows

  bool operator==(const ServerDevice&) const = default;
};

class DeviceWatch {
 public:
  // Starts watching; without a server it looks for one every few seconds.
  static std::unique_ptr<DeviceWatch> New(std::function<void()> changed);
  virtual ~DeviceWatch() = default;

  // Connected to a sound server that has answered its device lists.
  virtual bool ServerRunning() = 0;
  // Sinks for playback, sources for capture (without the monitors of
  // sinks), in the server's order; empty while no server runs.
  virtual std::vector<ServerDevice> Devices(Direction dir) = 0;
  // Whether a look for devices can find any: a sound server runs, or the
  // system has a sound card. Cheap enough to ask every few seconds.
  virtual bool MayHaveDevice() = 0;
};

}  // namespace corvimesh::audio
