#include "platform/hid_device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/poll_waker.h"

namespace corvimesh::platform {
namespace {

namespace fs = std::filesystem;

// Larger than any report of the adapters we read.
constexpr std::size_t kMaxReport = 64;

class HidrawDevice final : public HidDevice {
 public:
  HidrawDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~HidrawDevice() override { ::close(fd_); }

  Result<std::vector<std::uint8_t>> Read() override {
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{static_cast<int>(stop_.Handle()), POLLIN, 0}};
    for (;;) {
      if (stop_.Fired()) return std::vector<std::uint8_t>{};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(gone(errno));
      }
      if (stop_.Fired()) return std::vector<std::uint8_t>{};
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Fail(gone(ENODEV));
      if ((fds[0].revents & POLLIN) == 0) continue;
      std::vector<std::uint8_t> report(kMaxReport);
      const ssize_t n = ::read(fd_, report.data(), report.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(gone(errno));
      }
      report.resize(static_cast<std::size_t>(n));
      return report;
    }
  }

  void Interrupt() override { stop_.Fire(); }

 private:
  Error gone(int err) const {
    return Error(Tx("platform.hidGone", {{"path", path_}, {"why", std::strerror(err)}}));
  }

  const int fd_;
  const std::string path_;
  PollWaker stop_;
};

}  // namespace

std::vector<HidDeviceInfo> ListHidDevices() {
  std::vector<HidDeviceInfo> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/hidraw", ec)) {
    std::ifstream in(e.path() / "device" / "uevent");
    std::stringstream text;
    text << in.rdbuf();
    HidDeviceInfo info;
    if (!ParseHidUevent(text.str(), info)) continue;
    info.path = (fs::path("/dev") / e.path().filename()).string();
    out.push_back(std::move(info));
  }
  std::ranges::sort(out, {}, &HidDeviceInfo::path);
  return out;
}

Result<std::unique_ptr<HidDevice>> OpenHidDevice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      return Fail(Error(Tx("platform.hidNoAccess", {{"path", path}})));
    }
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
      return Fail(Error(Tx("platform.hidUnplugged", {{"path", path}})));
    }
    return Fail(Error(Tx("platform.hidCannotOpen", {{"path", path}, {"why", std::strerror(err)}})));
  }
  return std::unique_ptr<HidDevice>(new HidrawDevice(fd, path));
}

}  // namespace corvimesh::platform
