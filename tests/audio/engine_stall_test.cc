// The engine through a stall of the whole process (stopped, then continued,
// as when the machine is busy for a moment or the process is descheduled),
// on the private sound card of the virtual_sound fixture. Afterwards the
// streams must neither spin nor keep the stall's capture backlog.
//
// The engine runs in a child process so that the test can stop it; the
// child plays and captures as during a call and reports its capture delay.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"

namespace corvimesh::audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kChildLifetime = 20s;

// The child: a call on the engine (speech played, the microphone taken in
// 20 ms blocks) with a report of the capture delay every 50 ms.
int RunCall(int report) {
  ::signal(SIGPIPE, SIG_IGN);
  auto engine = Engine::New();
  if (!engine->Sound().available) return 1;
  engine->SetMode(kModeNetwork);
  const std::vector<std::int16_t> speech(320, 1000);
  const auto end = Clock::now() + kChildLifetime;
  auto nextReport = Clock::now();
  while (Clock::now() < end) {
    (void)engine->WaitCapture(320, 20ms);
    if (engine->QueuedSamples().playback < 1600) engine->PushPlayback(speech);
    if (Clock::now() < nextReport) continue;
    nextReport += 50ms;
    const Engine::Health h = engine->GetHealth();
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%d %.1f\n", h.running ? 1 : 0, h.captureDelayMs);
    if (::write(report, line, static_cast<std::size_t>(n)) != n) break;  // the test has gone
  }
  engine->Close();
  return 0;
}

class Child {
 public:
  Child() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::_exit(RunCall(fds[1]));
    }
    ::close(fds[1]);
    report_ = fds[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The latest report: running, capture delay in ms.
  std::optional<std::pair<bool, double>> Latest() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(report_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<std::size_t>(n));
    const auto lastEnd = pending_.rfind('\n');
    if (lastEnd == std::string::npos) return last_;
    const auto lastStart = pending_.rfind('\n', lastEnd - 1);
    const std::string line = pending_.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
    pending_.erase(0, lastEnd + 1);
    int running = 0;
    double delay = 0;
    if (std::sscanf(line.c_str(), "%d %lf", &running, &delay) == 2) last_ = {{running == 1, delay}};
    return last_;
  }

  // Seconds of CPU the child has used so far.
  double CpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Share of one core over the next `window`.
  double CpuShare(std::chrono::milliseconds window) const {
    const double before = CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    return (CpuSeconds() - before) / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string pending_;
  std::optional<std::pair<bool, double>> last_;
};

TEST(EngineStall, StopsOfTheProcessLeaveNoSpinAndNoBacklog) {
  Child child;
  ASSERT_TRUE(child.Started());
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && !(child.Latest() && child.Latest()->first)) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(child.Latest() && child.Latest()->first) << "the engine did not start";
  std::this_thread::sleep_for(500ms);
  const double before = child.CpuShare(1000ms);
  RecordProperty("cpu_percent_before", static_cast<int>(100 * before));

  for (const auto stall : {200ms, 1000ms}) {
    SCOPED_TRACE(stall.count());
    child.Signal(SIGSTOP);
    std::this_thread::sleep_for(stall);
    child.Signal(SIGCONT);
    std::this_thread::sleep_for(1000ms);
    const auto latest = child.Latest();
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->first);
    // Normally 3-20 ms; a kept backlog is most of the stall.
    EXPECT_LT(latest->second, 100.0);
    // A spinning stream thread takes a whole core.
    const double after = child.CpuShare(1000ms);
    RecordProperty("cpu_percent_after_" + std::to_string(stall.count()) + "ms", static_cast<int>(100 * after));
    EXPECT_LT(after, 0.5);
  }
}

}  // namespace
}  // namespace corvimesh::audio
