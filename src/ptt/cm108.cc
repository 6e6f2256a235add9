#include "ptt/cm108.h"

#include "texts/catalogue.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace corvimesh::ptt {
namespace {

struct Chip {
  std::uint16_t vendor;
  std::uint16_t first, last;  // product IDs
};

// C-Media: CM108/CM109/CM119 take 0008..000f by their pins; CM108B 0012,
// CM119B 0013, CM108AH 0139 (also seen as 013c), CM119A 013a. SSS1621/1623
// 1605, 1607, 160b. AIOC 1209:7388.
constexpr std::array kChips{
    Chip{0x0d8c, 0x0008, 0x000f}, Chip{0x0d8c, 0x0012, 0x0013}, Chip{0x0d8c, 0x0139, 0x013a},
    Chip{0x0d8c, 0x013c, 0x013c}, Chip{0x0c76, 0x1605, 0x1605}, Chip{0x0c76, 0x1607, 0x1607},
    Chip{0x0c76, 0x160b, 0x160b}, Chip{0x1209, 0x7388, 0x7388},
};

// The chip's input report is 4 bytes; the buttons are in the first.
constexpr std::size_t kReportSize = 4;

std::string KindOf(const platform::HidDeviceInfo& d) {
  return fmt::format("{:04x}:{:04x}", d.vendorId, d.productId);
}

}  // namespace

bool IsCm108Class(std::uint16_t vendorId, std::uint16_t productId) {
  return std::ranges::any_of(kChips, [&](const Chip& c) {
    return c.vendor == vendorId && productId >= c.first && productId <= c.last;
  });
}

std::vector<platform::HidDeviceInfo> Cm108Adapters(const std::vector<platform::HidDeviceInfo>& devices) {
  std::vector<platform::HidDeviceInfo> out;
  for (const auto& d : devices) {
    if (IsCm108Class(d.vendorId, d.productId)) out.push_back(d);
  }
  return out;
}

std::string AdapterId(const platform::HidDeviceInfo& d) { return KindOf(d) + "@" + d.location; }

std::optional<platform::HidDeviceInfo> FindAdapter(const std::vector<platform::HidDeviceInfo>& adapters,
                                                   const std::string& id) {
  for (const auto& a : adapters) {
    if (AdapterId(a) == id) return a;
  }
  const std::string kind = id.substr(0, id.find('@'));
  std::optional<platform::HidDeviceInfo> only;
  for (const auto& a : adapters) {
    if (KindOf(a) != kind) continue;
    if (only) return std::nullopt;  // two alike elsewhere: which one is unknown
    only = a;
  }
  return only;
}

std::optional<std::uint8_t> Cm108Inputs(std::span<const std::uint8_t> report) {
  if (report.size() < kReportSize) return std::nullopt;
  return static_cast<std::uint8_t>(report[0] & kCm108AnyInput);
}

Cm108Button::Cm108Button(Cm108Options options, platform::OnButton onButton)
    : options_(std::move(options)), onButton_(std::move(onButton)) {
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Cm108Button::~Cm108Button() {
  task_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (open_ != nullptr) open_->Interrupt();
  }
  wake_.notify_all();
  task_.join();
}

std::string Cm108Button::Problem() const {
  std::lock_guard lock(mu_);
  return Render(problem_);
}

void Cm108Button::setProblem(UserText text) {
  std::lock_guard lock(mu_);
  problem_ = std::move(text);
}

void Cm108Button::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto found = FindAdapter(Cm108Adapters(options_.list()), options_.adapter);
    if (!found) {
      setProblem(Tx("ptt.hidNotConnected"));
    } else if (auto dev = options_.open(found->path); !dev) {
      setProblem(dev.error().text());
    } else {
      {
        std::lock_guard lock(mu_);
        problem_ = {};
        open_ = dev->get();
        // A stop asked while the device was being opened.
        if (stop.stop_requested()) open_->Interrupt();
      }
      watch(**dev, stop);
      std::lock_guard lock(mu_);
      open_ = nullptr;
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, options_.retry, [] { return false; });
  }
}

void Cm108Button::watch(platform::HidDevice& dev, std::stop_token stop) {
  bool down = false;
  for (;;) {
    auto report = dev.Read();
    if (stop.stop_requested()) break;
    if (!report) {
      setProblem(report.error().text());
      onButton_({platform::ButtonEdge::kGone, report.error().text()});
      return;
    }
    const auto inputs = Cm108Inputs(*report);
    if (!inputs) continue;
    const bool now = (*inputs & options_.inputs) != 0;
    if (now == down) continue;
    down = now;
    onButton_({now ? platform::ButtonEdge::kPress : platform::ButtonEdge::kRelease, {}});
  }
  // Stopped with the button held: the owner is going, but the press must
  // still end.
  if (down) onButton_({platform::ButtonEdge::kRelease, {}});
}

}  // namespace corvimesh::ptt
