// Measures an over that the network ends: a DMR connection with the global
// push-to-talk key held while the master stops for a while and comes back,
// with the program's own timings.
//
//   over_cut [seconds]                                          the loopback test master
//   over_cut seconds host:port password 'stop cmd' 'start cmd'  a real master, stopped and
//                                                                started by the commands
//
// It prints, with times from the master's stop: every change of what the
// Radio card shows (status, detail, transmitting, the cut note); the time
// from the last voice datagram sent to transmitting=false; when the link is
// back; what the key still held sends then (nothing, it must be pressed
// again); and how soon a new press sends.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hbp/test_master.h"
#include "session/dmr_link.h"
#include "session/queue_engine.h"
#include "session/session.h"
#include "store/store.h"

namespace {

using namespace corvimesh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDmrId = 2260001;
constexpr std::string_view kTalkgroup = "9";

// The DMRD datagrams the client sends, as its hex-dumped diagnostics show them.
class SentVoice {
 public:
  void Line(std::string_view line) {
    if (!line.contains("TX 55 bytes:") || !line.contains("|DMRD")) return;
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
  }
  std::optional<Clock::time_point> LastBefore(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> last;
    for (auto at : times_) {
      if (at <= t) last = at;
    }
    return last;
  }
  std::size_t Since(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto at : times_) n += at >= t;
    return n;
  }
  std::optional<Clock::time_point> FirstAfter(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    for (auto at : times_) {
      if (at >= t) return at;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A voiced buzz, as the microphone would give it, at 8 kHz in real time.
class Microphone {
 public:
  explicit Microphone(session::testing::QueueEngine& engine)
      : task_([&engine](std::stop_token stop) {
          std::vector<std::int16_t> block(160);
          std::size_t n = 0;
          auto next = Clock::now();
          while (!stop.stop_requested()) {
            for (auto& s : block) s = static_cast<std::int16_t>(((n++ / 20) % 2 ? 4000 : -4000));
            engine.Capture(block);
            next += 20ms;
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread task_;
};

struct Shown {
  session::State s;
  bool operator==(const Shown& o) const {
    return s.Status == o.s.Status && s.Detail == o.s.Detail && s.Transmitting == o.s.Transmitting &&
           s.TransmitCut == o.s.TransmitCut;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double gone = argc > 1 ? std::atof(argv[1]) : 60.0;
  const bool external = argc > 5;
  const std::string password = external ? argv[3] : "passw0rd";

  std::unique_ptr<hbp::test::TestMaster> master;
  std::string address;
  std::uint16_t port = 0;
  if (external) {
    address = argv[2];
  } else {
    auto m = hbp::test::TestMaster::Start({.password = password});
    if (!m) {
      std::fprintf(stderr, "test master: %s\n", m.error().message().c_str());
      return 1;
    }
    master = std::move(*m);
    port = master->Port();
    address = master->Address();
  }
  const auto colon = address.rfind(':');

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("corvimesh-over-cut-{}", ::getpid());
  auto store = store::Store::OpenIn(dir.string());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }
  store::Settings settings = (*store)->GetSettings();
  settings.Callsign = "YO3XYZ";
  (void)(*store)->SaveSettings(settings);

  SentVoice sent;
  session::testing::QueueEngine engine;
  session::LinkFactories links;
  links.dmr = [&sent](audio::EngineInterface& e, session::OnEvent cb) {
    hbp::ClientOptions o;
    o.hexDump = true;
    o.log = [&sent](std::string_view line) { sent.Line(line); };
    return session::NewDmrLinkWithOptions(e, std::move(cb), o);
  };
  auto sess = session::Session::New(engine, **store, links);
  store::Profile p{.ID = "p1", .Name = "Master", .Mode = "DMR", .Host = address.substr(0, colon),
                   .Port = std::atoi(address.c_str() + colon + 1), .Identity = std::to_string(kDmrId),
                   .Secret = password, .StartTG = std::string(kTalkgroup)};
  if (auto st = sess->Connect(p); !st) {
    std::fprintf(stderr, "connect: %s\n", st.error().message().c_str());
    return 1;
  }
  const auto waitFor = [&](auto pred, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!pred(sess->State())) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  if (!waitFor([](const session::State& s) { return s.Status == "conectat"; }, 30s)) {
    std::fprintf(stderr, "no log-in within 30 s: %s\n", sess->State().Detail.c_str());
    return 1;
  }
  Microphone mic(engine);
  sess->Press(ptt::PttSource::kKey);
  std::this_thread::sleep_for(3s);
  std::printf("master %s, push-to-talk held on the key for 3 s, %zu voice datagrams sent\n", address.c_str(),
              sent.Since(Clock::now() - 3s));

  // The master stops in the middle of the over.
  const auto stopped = Clock::now();
  // The command may wait for the master to end: the state is watched meanwhile.
  std::jthread stopping;
  if (external) {
    stopping = std::jthread([cmd = std::string(argv[4])] {
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "stop command failed\n");
    });
  } else {
    master.reset();
  }
  std::optional<Clock::time_point> txOff, back, connected;
  Shown last{sess->State()};
  std::printf("%8s  %-9s %-5s %s | %s\n", "t (s)", "status", "tx", "detail", "cut note");
  const auto show = [&](const session::State& s) {
    std::printf("%8.3f  %-9s %-5s %s | %s\n", Seconds(Clock::now() - stopped), s.Status.c_str(),
                s.Transmitting ? "true" : "false", s.Detail.c_str(), s.TransmitCut.c_str());
  };
  show(last.s);
  const auto end = stopped + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gone + 90));
  while (Clock::now() < end) {
    const session::State s = sess->State();
    if (!(Shown{s} == last)) {
      show(s);
      last = Shown{s};
    }
    if (!txOff && !s.Transmitting) txOff = Clock::now();
    if (!back && Clock::now() - stopped >= std::chrono::duration<double>(gone)) {
      back = Clock::now();
      if (external) {
        if (std::system(argv[5]) != 0) std::fprintf(stderr, "start command failed\n");
      } else {
        auto m = hbp::test::TestMaster::Start({.password = password, .port = port});
        if (m) master = std::move(*m);
      }
      std::printf("%8.3f  master started again\n", Seconds(Clock::now() - stopped));
    }
    if (back && !connected && s.Status == "conectat") connected = Clock::now();
    if (connected && Clock::now() - *connected > 10s) break;
    std::this_thread::sleep_for(2ms);
  }

  const auto lastVoice = txOff ? sent.LastBefore(*txOff) : std::nullopt;
  if (txOff && lastVoice) {
    std::printf("last voice datagram %.3f s after the stop; transmitting=false %.3f s after it\n",
                Seconds(*lastVoice - stopped), Seconds(*txOff - *lastVoice));
  }
  if (!connected) {
    std::printf("the link did not come back\n");
    return 1;
  }
  std::printf("connected again %.3f s after the master was started\n", Seconds(*connected - *back));
  std::printf("datagrams sent in the 10 s after, key still held: %zu (the talkgroup subscription is 2)\n",
              sent.Since(*connected));
  std::printf("state then: transmitting=%s, cut note \"%s\"\n", sess->State().Transmitting ? "true" : "false",
              sess->State().TransmitCut.c_str());
  sess->Release(ptt::PttSource::kKey);
  const auto pressed = Clock::now();
  sess->Press(ptt::PttSource::kKey);
  std::this_thread::sleep_for(1s);
  const auto first = sent.FirstAfter(pressed);
  std::printf("released and pressed again: transmitting=%s, first datagram %s\n",
              sess->State().Transmitting ? "true" : "false",
              first ? fmt::format("{:.3f} s after the press", Seconds(*first - pressed)).c_str() : "never");
  sess->Release(ptt::PttSource::kKey);
  sess->Disconnect();
  sess.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
