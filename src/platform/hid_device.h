// USB HID devices, read for their input reports: the button inputs of
// CM108-class sound-card adapters. Linux: hidraw; Windows: the HID API.
//
//   for (auto& d : platform::ListHidDevices()) ... d.vendorId, d.productId
//   auto dev = platform::OpenHidDevice(d.path);
//   auto report = (*dev)->Read();   // one input report, without report ID
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvimesh::platform {

struct HidDeviceInfo {
  std::string path;  // what OpenHidDevice takes; changes when re-plugged
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string name;      // the product's own name; may be empty
  std::string location;  // where it is plugged in, stable across re-plugging; may be empty

  bool operator==(const HidDeviceInfo&) const = default;
};

std::vector<HidDeviceInfo> ListHidDevices();

// Read by one task; Interrupt by any.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Waits for the next input report. Empty after Interrupt (and at once on
  // every later call); an error when the device is gone.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> Read() = 0;
  virtual void Interrupt() = 0;
};

[[nodiscard]] Result<std::unique_ptr<HidDevice>> OpenHidDevice(const std::string& path);

// Reads a hidraw device's uevent text (HID_ID=0003:00000D8C:0000000C,
// HID_NAME=..., HID_PHYS=...) into `info`; false when it names no device.
bool ParseHidUevent(std::string_view text, HidDeviceInfo& info);

}  // namespace corvimesh::platform
