#include "platform/serial_port.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace corvimesh::platform {
namespace {

namespace fs = std::filesystem;

// How often the lines are looked at when the driver cannot wait for them.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// How often Interrupt knocks while a TIOCMIWAIT has not yet returned, and
// for how long at most.
constexpr auto kKnockInterval = std::chrono::milliseconds(5);
constexpr int kMaxKnocks = 200;

constexpr int kWatchedLines = TIOCM_CTS | TIOCM_DSR | TIOCM_CD;

// TIOCMIWAIT ends only on a change or a signal: this one, handled by doing
// nothing and installed without SA_RESTART, makes it return EINTR.
int WakeSignal() { return SIGRTMIN + 3; }

void InstallWakeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(WakeSignal(), &sa, nullptr);
  });
}

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

class TtySerialPort final : public SerialPort {
 public:
  TtySerialPort(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~TtySerialPort() override { ::close(fd_); }

  Result<ModemLines> Lines() override {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) return Fail(gone(errno));
    return ModemLines{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_CD) != 0};
  }

  Status WaitChange() override {
    if (interrupted_) return {};
    if (!pollOnly_) {
      {
        std::lock_guard lock(mu_);
        waiter_ = pthread_self();
        waiting_ = true;
      }
      const int r = interrupted_ ? 0 : ::ioctl(fd_, TIOCMIWAIT, kWatchedLines);
      const int err = errno;
      {
        std::lock_guard lock(mu_);
        waiting_ = false;
      }
      waited_.notify_all();
      if (r == 0 || err == EINTR) return {};
      if (err != EINVAL && err != ENOTTY) return Fail(gone(err));
      pollOnly_ = true;  // a driver without TIOCMIWAIT
    }
    std::unique_lock lock(mu_);
    waited_.wait_for(lock, kPollInterval, [&] { return interrupted_.load(); });
    return {};
  }

  void Interrupt() override {
    interrupted_ = true;
    std::unique_lock lock(mu_);
    waited_.notify_all();
    // The signal may come just before the task enters the ioctl: knock
    // until it is out.
    for (int i = 0; i < kMaxKnocks && waiting_; ++i) {
      pthread_kill(waiter_, WakeSignal());
      waited_.wait_for(lock, kKnockInterval, [&] { return !waiting_; });
    }
  }

 private:
  Error gone(int err) const {
    return Error(Tx("platform.serialGone", {{"port", name_}, {"why", std::strerror(err)}}));
  }

  const int fd_;
  const std::string name_;
  bool pollOnly_ = false;  // the waiting task's
  std::atomic<bool> interrupted_{false};
  std::mutex mu_;
  std::condition_variable waited_;
  pthread_t waiter_{};   // under mu_
  bool waiting_ = false;  // under mu_
};

Error OpenError(const std::string& name, int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return Error(Tx("platform.serialMissing", {{"port", name}}));
    case EACCES:
    case EPERM:
      return Error(Tx("platform.serialNoAccess", {{"port", name}}));
    case EBUSY:
      return Error(Tx("platform.serialBusy", {{"port", name}}));
    default:
      return Error(Tx("platform.serialCannotOpen", {{"port", name}, {"why", std::strerror(err)}}));
  }
}

// The USB device's own name for a port, from the first parent of its sysfs
// device that has one.
std::string UsbProduct(const fs::path& sysDevice) {
  std::error_code ec;
  fs::path p = fs::canonical(sysDevice, ec);
  for (int up = 0; !ec && up < 4 && !p.empty(); ++up, p = p.parent_path()) {
    if (fs::exists(p / "product", ec)) {
      const std::string vendor = ReadLine(p / "manufacturer");
      const std::string product = ReadLine(p / "product");
      return vendor.empty() ? product : vendor + " " + product;
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
  InstallWakeSignal();
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError(name, errno));
  auto port = std::make_unique<TtySerialPort>(fd, name);
  if (::isatty(fd) == 0) return Fail(Error(Tx("platform.serialNotSerial", {{"port", name}})));
  int bits = 0;
  if (::ioctl(fd, TIOCMGET, &bits) != 0) {
    return Fail(Error(Tx("platform.serialNoLines", {{"port", name}})));
  }
  // CLOCAL: a DCD that drops (the button let go) must not hang the port up.
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  // The switch takes its supply from DTR or RTS.
  const int outputs = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &outputs);
  return std::unique_ptr<SerialPort>(std::move(port));
}

std::vector<SerialPortInfo> ListSerialPorts() {
  std::error_code ec;
  // The stable names udev gives USB ports, by the device they point at.
  std::map<fs::path, fs::path> byId;
  for (const auto& e : fs::directory_iterator("/dev/serial/by-id", ec)) {
    std::error_code ec2;
    byId[fs::canonical(e.path(), ec2)] = e.path();
  }
  std::vector<SerialPortInfo> ports;
  for (const auto& e : fs::directory_iterator("/sys/class/tty", ec)) {
    const std::string tty = e.path().filename().string();
    std::error_code ec2;
    if (!fs::exists(e.path() / "device", ec2)) continue;  // consoles and virtual terminals
    // The 8250 driver makes ttyS0..3 whether a UART is there or not; type 0
    // means there is none.
    if (tty.starts_with("ttyS") && ReadLine(e.path() / "type") == "0") continue;
    const fs::path dev = fs::path("/dev") / tty;
    SerialPortInfo info;
    info.name = dev.string();
    info.description = UsbProduct(e.path() / "device");
    if (auto it = byId.find(dev); it != byId.end()) {
      info.name = it->second.string();
      info.description = info.description.empty() ? dev.string() : info.description + " (" + dev.string() + ")";
    }
    ports.push_back(std::move(info));
  }
  std::ranges::sort(ports, {}, &SerialPortInfo::name);
  return ports;
}

}  // namespace corvimesh::platform
