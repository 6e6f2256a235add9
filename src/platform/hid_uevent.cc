#include <charconv>

#include "platform/hid_device.h"

namespace corvimesh::platform {
namespace {

bool Hex(std::string_view s, std::uint32_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

bool ParseHidUevent(std::string_view text, HidDeviceInfo& info) {
  bool haveId = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "HID_ID") {
      // bus:vendor:product, each in hexadecimal.
      const auto a = value.find(':');
      const auto b = value.find(':', a == std::string_view::npos ? a : a + 1);
      std::uint32_t vendor = 0, product = 0;
      if (a == std::string_view::npos || b == std::string_view::npos ||
          !Hex(value.substr(a + 1, b - a - 1), vendor) || !Hex(value.substr(b + 1), product) || vendor > 0xffff ||
          product > 0xffff) {
        return false;
      }
      info.vendorId = static_cast<std::uint16_t>(vendor);
      info.productId = static_cast<std::uint16_t>(product);
      haveId = true;
    } else if (key == "HID_NAME") {
      info.name = value;
    } else if (key == "HID_PHYS") {
      info.location = value;
    }
  }
  return haveId;
}

}  // namespace corvimesh::platform
