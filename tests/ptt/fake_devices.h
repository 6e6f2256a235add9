// Test doubles of the platform's serial port and HID device: the test sets
// the lines or queues reports, and unplugs them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid_device.h"
#include "platform/serial_port.h"

namespace corvimesh::ptt::testing {

// Shared between the test and the port the button opened, so that it
// outlives the port.
struct FakeLines {
  std::mutex mu;
  std::condition_variable changed;
  platform::ModemLines lines;
  bool present = true;  // plugged in
  int opens = 0;
  int version = 0;      // bumped by every change
  int readVersion = -1;  // the version the port last read

  // Changes the lines and waits until the port has read them: a real
  // port's wait would also merge changes quicker than the reader.
  void Set(platform::ModemLines l) {
    std::unique_lock lock(mu);
    lines = l;
    const int v = ++version;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return readVersion >= v; });
  }
  // Waits until the port has read the lines as they are.
  void Sync() {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return readVersion >= version; });
  }
  // The lines as they are when the port is next opened.
  void Preset(platform::ModemLines l) {
    std::lock_guard lock(mu);
    lines = l;
  }
  void Plug(bool in) {
    {
      std::lock_guard lock(mu);
      present = in;
      ++version;
    }
    changed.notify_all();
  }
  int Opens() {
    std::lock_guard lock(mu);
    return opens;
  }
};

class FakeSerialPort final : public platform::SerialPort {
 public:
  explicit FakeSerialPort(std::shared_ptr<FakeLines> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
  }

  Result<platform::ModemLines> Lines() override {
    std::lock_guard lock(s_->mu);
    if (!s_->present) return Fail(Error("portul nu mai răspunde"));
    s_->readVersion = s_->version;
    s_->changed.notify_all();
    return s_->lines;
  }
  Status WaitChange() override {
    std::unique_lock lock(s_->mu);
    s_->changed.wait(lock, [&] { return interrupted_ || s_->version != seen_; });
    seen_ = s_->version;
    if (!s_->present) return Fail(Error("portul nu mai răspunde"));
    return {};
  }
  void Interrupt() override {
    {
      std::lock_guard lock(s_->mu);
      interrupted_ = true;
    }
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<FakeLines> s_;
  int seen_ = 0;
  bool interrupted_ = false;  // under s_->mu
};

inline auto SerialOpener(std::shared_ptr<FakeLines> s) {
  return [s](const std::string&) -> Result<std::unique_ptr<platform::SerialPort>> {
    {
      std::lock_guard lock(s->mu);
      ++s->opens;
      if (!s->present) return Fail(Error("portul COM9 nu există"));
    }
    return std::unique_ptr<platform::SerialPort>(new FakeSerialPort(s));
  };
}

struct FakeHid {
  std::mutex mu;
  std::condition_variable changed;
  platform::HidDeviceInfo info{"/dev/hidraw7", 0x0d8c, 0x000c, "USB PnP Sound Device", "usb-1-2/input3"};
  std::deque<std::vector<std::uint8_t>> reports;
  bool present = true;
  int opens = 0;
  int generation = 0;  // bumped by every unplug

  void Send(std::vector<std::uint8_t> r) {
    {
      std::lock_guard lock(mu);
      reports.push_back(std::move(r));
    }
    changed.notify_all();
  }
  void Plug(bool in) {
    {
      std::lock_guard lock(mu);
      present = in;
      if (!in) ++generation;
    }
    changed.notify_all();
  }
  int Opens() {
    std::lock_guard lock(mu);
    return opens;
  }
};

class FakeHidDevice final : public platform::HidDevice {
 public:
  explicit FakeHidDevice(std::shared_ptr<FakeHid> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    generation_ = s_->generation;
  }

  Result<std::vector<std::uint8_t>> Read() override {
    std::unique_lock lock(s_->mu);
    s_->changed.wait(lock, [&] { return interrupted_ || !s_->reports.empty() || s_->generation != generation_; });
    if (interrupted_) return std::vector<std::uint8_t>{};
    if (s_->generation != generation_) return Fail(Error("adaptorul nu mai răspunde"));
    auto r = std::move(s_->reports.front());
    s_->reports.pop_front();
    return r;
  }
  void Interrupt() override {
    {
      std::lock_guard lock(s_->mu);
      interrupted_ = true;
    }
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<FakeHid> s_;
  int generation_ = 0;
  bool interrupted_ = false;
};

}  // namespace corvimesh::ptt::testing
