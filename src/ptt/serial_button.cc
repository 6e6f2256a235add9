#include "ptt/serial_button.h"

#include "texts/catalogue.h"

namespace corvimesh::ptt {

std::optional<SerialLine> ParseSerialLine(std::string_view text) {
  if (text == "CTS") return SerialLine::kCts;
  if (text == "DSR") return SerialLine::kDsr;
  if (text == "DCD") return SerialLine::kDcd;
  return std::nullopt;
}

std::string_view SerialLineName(SerialLine line) {
  switch (line) {
    case SerialLine::kCts: return "CTS";
    case SerialLine::kDsr: return "DSR";
    case SerialLine::kDcd: return "DCD";
  }
  return "CTS";
}

SerialButton::SerialButton(SerialButtonOptions options, platform::OnButton onButton)
    : options_(std::move(options)), onButton_(std::move(onButton)) {
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SerialButton::~SerialButton() {
  task_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (open_ != nullptr) open_->Interrupt();
  }
  wake_.notify_all();
  task_.join();
}

std::string SerialButton::Problem() const {
  std::lock_guard lock(mu_);
  return Render(problem_);
}

void SerialButton::setProblem(UserText text) {
  std::lock_guard lock(mu_);
  problem_ = std::move(text);
}

bool SerialButton::active(const platform::ModemLines& lines) const {
  switch (options_.line) {
    case SerialLine::kCts: return lines.cts;
    case SerialLine::kDsr: return lines.dsr;
    case SerialLine::kDcd: return lines.dcd;
  }
  return false;
}

void SerialButton::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto port = options_.open(options_.port); !port) {
      setProblem(port.error().text());
    } else {
      {
        std::lock_guard lock(mu_);
        problem_ = {};
        open_ = port->get();
        if (stop.stop_requested()) open_->Interrupt();
      }
      watch(**port, stop);
      std::lock_guard lock(mu_);
      open_ = nullptr;
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, options_.retry, [] { return false; });
  }
}

void SerialButton::watch(platform::SerialPort& port, std::stop_token stop) {
  auto first = port.Lines();
  if (!first) {
    setProblem(first.error().text());
    return;
  }
  // Held when found: counts only once let go and pressed again.
  bool was = active(*first);
  bool down = false;
  for (;;) {
    if (stop.stop_requested()) break;
    Status waited = port.WaitChange();
    if (stop.stop_requested()) break;
    auto lines = waited ? port.Lines() : Result<platform::ModemLines>(std::unexpected(waited.error()));
    if (!lines) {
      setProblem(lines.error().text());
      onButton_({platform::ButtonEdge::kGone, lines.error().text()});
      return;
    }
    const bool now = active(*lines);
    if (now == was) continue;
    was = now;
    if (now == down) continue;
    down = now;
    onButton_({now ? platform::ButtonEdge::kPress : platform::ButtonEdge::kRelease, {}});
  }
  if (down) onButton_({platform::ButtonEdge::kRelease, {}});
}

}  // namespace corvimesh::ptt
