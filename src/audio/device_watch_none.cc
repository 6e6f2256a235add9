// Without a sound server to watch (Windows): the sound library's own look
// finds devices, and every look may find one.
#include "audio/device_watch.h"

namespace corvimesh::audio {
namespace {

class NoDeviceWatch final : public DeviceWatch {
 public:
  bool ServerRunning() override { return false; }
  std::vector<ServerDevice> Devices(Direction) override { return {}; }
  bool MayHaveDevice() override { return true; }
};

}  // namespace

std::unique_ptr<DeviceWatch> DeviceWatch::New(std::function<void()>) { return std::make_unique<NoDeviceWatch>(); }

}  // namespace corvimesh::audio
