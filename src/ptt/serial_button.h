// A push-to-talk button on a serial port's modem-status line (CTS, DSR or
// DCD), watched on a task of its own.
//
//   ptt::SerialButton button({.port = "/dev/ttyUSB0", .line = ptt::SerialLine::kCts}, onButton);
//
// The line found active when the port opens does not press: only a change
// to active does, so a switch stuck on (or wired the other way round) does
// not start a transmission by itself. A port that goes away releases
// push-to-talk (kGone) at once and is opened again every `retry` until it
// is back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "texts/user_text.h"
#include "platform/button_event.h"
#include "platform/serial_port.h"

namespace corvimesh::ptt {

enum class SerialLine { kCts, kDsr, kDcd };

// "CTS", "DSR", "DCD", as stored; nothing for another text.
std::optional<SerialLine> ParseSerialLine(std::string_view text);
std::string_view SerialLineName(SerialLine line);

struct SerialButtonOptions {
  std::string port;
  SerialLine line = SerialLine::kCts;
  std::chrono::milliseconds retry{1000};
  std::function<Result<std::unique_ptr<platform::SerialPort>>(const std::string&)> open = platform::OpenSerialPort;
};

class SerialButton {
 public:
  SerialButton(SerialButtonOptions options, platform::OnButton onButton);
  // Stops the task; no event after it returns.
  ~SerialButton();
  SerialButton(const SerialButton&) = delete;
  SerialButton& operator=(const SerialButton&) = delete;

  // Empty while the port is open and watched; otherwise why not, in the current language. Any task.
  std::string Problem() const;

 private:
  void run(std::stop_token stop);
  void watch(platform::SerialPort& port, std::stop_token stop);
  bool active(const platform::ModemLines& lines) const;
  void setProblem(UserText text);

  const SerialButtonOptions options_;
  const platform::OnButton onButton_;
  mutable std::mutex mu_;
  UserText problem_;                     // under mu_
  platform::SerialPort* open_ = nullptr;  // under mu_: for the stop to interrupt
  std::condition_variable_any wake_;
  std::jthread task_;
};

}  // namespace corvimesh::ptt
