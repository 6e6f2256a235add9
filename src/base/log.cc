#include "base/log.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace corvimesh {
namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return tm;
}

// UTF-8 to the system's path form (UTF-16 on Windows).
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class LogFile {
 public:
  bool Open(const std::string& path, std::size_t maxBytes) {
    std::lock_guard lock(mu_);
    path_ = PathOf(path);
    old_ = PathOf(path + ".1");
    max_ = maxBytes;
    return reopen();
  }

  // False when no file is open: the caller writes to standard error.
  bool Write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (!out_.is_open()) return false;
    if (size_ > 0 && size_ + line.size() > max_) {
      out_.close();
      std::error_code ec;
      std::filesystem::remove(old_, ec);
      std::filesystem::rename(path_, old_, ec);
      if (!reopen()) return false;
    }
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    size_ += line.size();
    return true;
  }

 private:
  bool reopen() {
    out_.close();
    out_.clear();
    out_.open(path_, std::ios::binary | std::ios::app);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
    return out_.is_open();
  }

  std::mutex mu_;  // guards the fields below
  std::filesystem::path path_;
  std::filesystem::path old_;
  std::size_t max_ = kLogFileLimit;
  std::ofstream out_;
  std::size_t size_ = 0;
};

LogFile& TheLogFile() {
  // Never destroyed: tasks may still log while the process ends.
  static LogFile* file = new LogFile;
  return *file;
}

void WriteStderr(std::string_view rest) {
#ifdef _WIN32
  std::fwrite(rest.data(), 1, rest.size(), stderr);
  std::fflush(stderr);
#else
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
}

}  // namespace

void LogStderr(std::string_view text) {
  const std::tm tm = LocalNow();
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!TheLogFile().Write(line)) WriteStderr(line);
}

void LogToFile(const std::string& path, std::size_t maxBytes) { TheLogFile().Open(path, maxBytes); }

bool HexDumpAsked() {
  const char* v = std::getenv(kHexDumpVariable);
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::string ClockTime() {
  const std::tm tm = LocalNow();
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace corvimesh
