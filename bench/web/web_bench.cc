// Measures the local web API in a child process, so that the server's CPU
// time can be read apart from the clients':
//   - requests per second of /api/state over keep-alive connections;
//   - the CPU share of 8 open event streams (80 ms cadence each);
//   - the latency of /api/state while those 8 streams are open.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "quiet_engine.h"
#include "session/session.h"
#include "store/store.h"
#include "web/http_server.h"
#include "web/server.h"

namespace {

using namespace corvimesh;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


[[noreturn]] void serve(int portFd, const std::string& dir) {
  corvimesh::testing::QuietEngine engine({0.0123, 0.4567});
  auto store = store::Store::OpenIn(dir);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    _exit(1);
  }
  auto sess = session::Session::New(engine, **store);
  auto web = web::Server::New(*sess, **store);
  web::HttpServer http;
  web->Mount(http);
  int port = http.bind_to_any_port("127.0.0.1");
  if (write(portFd, &port, sizeof port) != sizeof port) _exit(1);
  close(portFd);
  http.listen_after_bind();
  _exit(0);
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double requestsPerSecond(int port, int clients, std::chrono::seconds span) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  auto end = Clock::now() + span;
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < clients; ++i) {
      tasks.emplace_back([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        while (Clock::now() < end) {
          auto r = c.Get("/api/state");
          if (!r || r->status != 200) {
            failed = true;
            return;
          }
          ++done;
        }
      });
    }
  }
  if (failed) std::fprintf(stderr, "a request failed\n");
  return double(done) / double(span.count());
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const auto dir = std::filesystem::temp_directory_path() / ("corvimesh-web-bench-" + std::to_string(getpid()));
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    serve(fds[1], dir.string());
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  std::this_thread::sleep_for(200ms);

  for (int clients : {1, 4}) {
    double cpu0 = cpuSeconds(child);
    double rps = requestsPerSecond(port, clients, 5s);
    double cpu = (cpuSeconds(child) - cpu0) / 5.0;
    std::printf("/api/state, %d keep-alive client(s): %.0f requests/s (server CPU %.0f%% of one core)\n", clients, rps,
                cpu * 100);
  }

  // Eight open streams, read in this process.
  std::atomic<long> newlines{0};  // two per event
  std::vector<std::jthread> streams;
  for (int i = 0; i < 8; ++i) {
    streams.emplace_back([&, port](std::stop_token stop) {
      httplib::Client c("127.0.0.1", port);
      c.Get("/api/events", [&](const char* data, size_t len) {
        newlines += std::count(data, data + len, '\n');
        return !stop.stop_requested();
      });
    });
  }
  std::this_thread::sleep_for(1s);
  const auto span = 10s;
  long newlines0 = newlines;
  double cpu0 = cpuSeconds(child);
  auto t0 = Clock::now();
  std::vector<double> latencies;
  httplib::Client c("127.0.0.1", port);
  while (Clock::now() - t0 < span) {
    auto s = Clock::now();
    auto r = c.Get("/api/state");
    if (!r) std::fprintf(stderr, "request failed with 8 streams open\n");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    std::this_thread::sleep_for(50ms);
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds(child) - cpu0;
  std::sort(latencies.begin(), latencies.end());
  std::printf("8 open event streams: %.1f events/s in all, server CPU %.2f%% of one core "
              "(including %zu /api/state requests)\n",
              double(newlines - newlines0) / 2 / wall, cpu / wall * 100, latencies.size());
  std::printf("/api/state latency with 8 streams open: median %.2f ms, max %.2f ms\n",
              latencies[latencies.size() / 2], latencies.back());

  for (auto& s : streams) s.request_stop();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  streams.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
