// The button inputs of CM108-class USB sound-card adapters (C-Media CM108,
// CM109, CM119 and their later letters, the compatible SSS1621/1623, and
// the AIOC, which reports the same way). The chip reports four inputs in the
// low bits of the first byte of its 4-byte HID input report; interface
// boards wire a hand microphone's PTT or a foot switch to one of them.
//
//   for (auto& a : ptt::Cm108Adapters(platform::ListHidDevices())) ...
//   ptt::Cm108Button button({.adapter = id, .inputs = ptt::kCm108VolumeDown}, onButton);
//
// A button that was unplugged releases push-to-talk (kGone) at once and is
// looked for again every `retry`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "texts/user_text.h"
#include "platform/button_event.h"
#include "platform/hid_device.h"

namespace corvimesh::ptt {

// The four inputs, as bits of the report's first byte.
enum Cm108Input : std::uint8_t {
  kCm108VolumeUp = 1,
  kCm108VolumeDown = 2,
  kCm108PlaybackMute = 4,
  kCm108RecordMute = 8,
  kCm108AnyInput = 15,
};

bool IsCm108Class(std::uint16_t vendorId, std::uint16_t productId);
// The CM108-class adapters among `devices`, in their order.
std::vector<platform::HidDeviceInfo> Cm108Adapters(const std::vector<platform::HidDeviceInfo>& devices);

// How an adapter is remembered in the settings: "0d8c:000c@<location>",
// which stays the same when it is plugged into the same socket again.
std::string AdapterId(const platform::HidDeviceInfo& d);
// The adapter `id` names: the same one, else the only one of its kind
// (plugged into another socket); none otherwise.
std::optional<platform::HidDeviceInfo> FindAdapter(const std::vector<platform::HidDeviceInfo>& adapters,
                                                   const std::string& id);

// The four input bits of an input report; nothing for a report too short
// to be the chip's.
std::optional<std::uint8_t> Cm108Inputs(std::span<const std::uint8_t> report);

struct Cm108Options {
  std::string adapter;  // an AdapterId
  std::uint8_t inputs = kCm108AnyInput;  // which inputs count as the button
  std::chrono::milliseconds retry{1000};
  std::function<std::vector<platform::HidDeviceInfo>()> list = platform::ListHidDevices;
  std::function<Result<std::unique_ptr<platform::HidDevice>>(const std::string&)> open = platform::OpenHidDevice;
};

// Watches one adapter's button on a task of its own.
class Cm108Button {
 public:
  Cm108Button(Cm108Options options, platform::OnButton onButton);
  // Stops the task; no event after it returns.
  ~Cm108Button();
  Cm108Button(const Cm108Button&) = delete;
  Cm108Button& operator=(const Cm108Button&) = delete;

  // Empty while the adapter is open and read; otherwise why not, in the current language. Any task.
  std::string Problem() const;

 private:
  void run(std::stop_token stop);
  // Reads `dev` until it fails or the task is stopped.
  void watch(platform::HidDevice& dev, std::stop_token stop);
  void setProblem(UserText text);

  const Cm108Options options_;
  const platform::OnButton onButton_;
  mutable std::mutex mu_;
  UserText problem_;                    // under mu_
  platform::HidDevice* open_ = nullptr;  // under mu_: for the stop to interrupt
  std::condition_variable_any wake_;
  std::jthread task_;
};

}  // namespace corvimesh::ptt
