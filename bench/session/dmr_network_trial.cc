// Tries the DMR link's network behaviour on a master: whether a station
// that only listens still hears its talkgroup after the server's timer, and
// dial-a-talkgroup by private call with the server's answer. Two stations
// per scenario log in with DMR IDs of their own; all scenarios run at once.
//
//   dmr_network_trial [host:port [password [wait-seconds [scenario...]]]]
//
// Without an address it runs against the loopback test master routing as
// FreeDMR does, with a 1-minute timer. `wait-seconds` (default 150) is how
// long the listener only listens: longer than the server's timer and the
// minute its timer loop may add. Scenarios named run alone (a master that
// repeats every call to every station, as HBlink3 without rules does, mixes
// them up).
//
// Scenarios (talkgroups 91 to 94):
//   plain    no options, no renewals: the server's timer drops both stations
//   static   "keep the talkgroup as static" on both
//   renewed  renewals every 25 s, no options
//   dial     one station on TG 9 dials 94 by private call, hears the other's
//            call on 94, then leaves with 4000
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hbp/test_master.h"
#include "session/dmr_link.h"
#include "session/queue_engine.h"

namespace {

using namespace corvimesh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::now();
double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t - kStart).count(); }

std::mutex printMu;
template <class... A>
void Say(fmt::format_string<A...> f, A&&... a) {
  std::lock_guard lock(printMu);
  std::printf("%7.1f s  %s\n", Seconds(Clock::now()), fmt::format(f, std::forward<A>(a)...).c_str());
  std::fflush(stdout);
}

// One station: a link with the engine it plays into, and what it heard.
struct Station {
  std::string name;
  std::uint32_t id;
  session::testing::QueueEngine engine;
  std::unique_ptr<session::DmrLink> link;
  mutable std::mutex mu;
  struct Heard {
    Clock::time_point at;
    session::Event ev;
  };
  std::vector<Heard> heard;  // talker events with a talker
  std::ofstream log;

  Station(std::string n, std::uint32_t dmrID) : name(std::move(n)), id(dmrID), log("trial-" + name + ".log") {}

  bool Connect(const std::string& master, const std::string& password, std::uint32_t tg, bool isStatic,
               std::chrono::milliseconds renew) {
    session::DmrLinkOptions o;
    o.renewInterval = renew;
    o.client.log = [this](std::string_view line) {
      if (line.find(": TX ") != std::string_view::npos) return;  // the hex dumps
      std::lock_guard lock(mu);
      log << fmt::format("{:7.1f} {}\n", Seconds(Clock::now()), line) << std::flush;
    };
    auto l = session::NewDmrLinkWithOptions(
        engine,
        [this](const session::Event& ev) {
          if (ev.Kind == session::kEventTalker && !ev.Text.empty()) {
            std::lock_guard lock(mu);
            heard.push_back({Clock::now(), ev});
          }
          if (ev.Kind == session::kEventTalker && !ev.Text.empty()) {
            Say("{:8} hears {} to {}{}{}", name, ev.Text, ev.CallDestination, ev.CallPrivate ? " (private)" : "",
                ev.ServerVoice ? " (the server)" : "");
          } else if (ev.Kind == session::kEventConnected || ev.Kind == session::kEventFailed) {
            Say("{:8} {}", name, ev.Text);
          }
        },
        std::move(o));
    if (!l) return false;
    link = std::move(*l);
    session::DmrLogin login{.master = master, .callsign = "YO3TST", .dmrID = id, .repeaterID = id * 100 + 1,
                            .startTG = tg, .password = password, .staticTalkgroup = isStatic};
    if (auto s = link->connect(login); !s) {
      Say("{}: {}", name, s.error().message());
      return false;
    }
    return true;
  }

  // Speech-like at the microphone's pace for `seconds`, to the talkgroup or privately.
  void Talk(double seconds, session::CallTarget to = {}) {
    link->startTransmit(to);
    std::vector<std::int16_t> block(80);
    const int periods = static_cast<int>(seconds * 100);
    auto due = Clock::now();
    for (int p = 0; p < periods; ++p) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        const double t = (p * 80.0 + i) / 8000.0;
        block[i] = static_cast<std::int16_t>(5000 * std::sin(2 * 3.14159265 * 220 * t) * (0.6 + 0.4 * std::sin(9 * t)));
      }
      engine.Capture(block);
      due += 10ms;
      std::this_thread::sleep_until(due);
    }
    link->stopTransmit();
  }

  // The first call heard after `since` from `from` (0: anyone), or nothing.
  std::optional<Heard> HeardSince(Clock::time_point since, std::uint32_t from = 0) const {
    std::lock_guard lock(mu);
    for (const auto& h : heard) {
      if (h.at >= since && (from == 0 || h.ev.Text == std::to_string(from))) return h;
    }
    return std::nullopt;
  }
};

std::string Result(const std::optional<Station::Heard>& h, Clock::time_point from) {
  if (!h) return "not heard";
  return fmt::format("heard after {:.2f} s", std::chrono::duration<double>(h->at - from).count());
}

// A listener and a talker on `tg`; after `wait` of listening only, does the
// talker's next over reach the listener?
void TimerScenario(const std::string& master, const std::string& password, const std::string& name,
                   std::uint32_t tg, bool isStatic, std::chrono::milliseconds renew, std::chrono::seconds wait,
                   std::uint32_t base) {
  Station listener(name + "-L", base + 1), talker(name + "-T", base + 2);
  if (!listener.Connect(master, password, tg, isStatic, renew) || !talker.Connect(master, password, tg, isStatic, renew)) {
    return;
  }
  // Options take up to 30 s on FreeDMR (its options loop).
  std::this_thread::sleep_for(35s);
  auto at = Clock::now();
  talker.Talk(1.5);
  std::this_thread::sleep_for(2s);
  const std::string before = Result(listener.HeardSince(at, talker.id), at);
  Say("[{}] TG {}: first over {}; the listener now only listens for {} s", name, tg, before, wait.count());
  std::this_thread::sleep_for(wait);
  at = Clock::now();
  talker.Talk(1.5);
  std::this_thread::sleep_for(2s);
  Say("[{}] TG {}: over after {} s of listening: {}", name, tg, wait.count(),
      Result(listener.HeardSince(at, talker.id), at));
  listener.link->close();
  talker.link->close();
}

void DialScenario(const std::string& master, const std::string& password, std::uint32_t tg, std::uint32_t base) {
  Station user("dial-U", base + 1), other("dial-O", base + 2);
  if (!user.Connect(master, password, 9, false, session::kDmrRenewInterval) ||
      !other.Connect(master, password, tg, true, session::kDmrRenewInterval)) {
    return;
  }
  std::this_thread::sleep_for(35s);
  auto at = Clock::now();
  user.Talk(0.3, {.PrivateTo = tg});  // a short press: it dials
  const auto dialled = Clock::now();
  std::this_thread::sleep_for(6s);
  const auto said = user.HeardSince(at, session::kDmrServerId);
  Say("[dial] private call to {}: the server's answer {} the terminator{}", tg, Result(said, dialled),
      said ? fmt::format(", on TG {}", said->ev.CallDestination) : "");
  at = Clock::now();
  other.Talk(1.5);
  std::this_thread::sleep_for(2s);
  const auto via9 = user.HeardSince(at, other.id);
  Say("[dial] a call on TG {}: {}{}", tg, Result(via9, at), via9 ? fmt::format(", addressed to TG {}", via9->ev.CallDestination) : "");
  std::this_thread::sleep_for(6s);
  at = Clock::now();
  user.Talk(0.3, {.PrivateTo = 4000});
  const auto left = Clock::now();
  std::this_thread::sleep_for(6s);
  Say("[dial] private call to 4000: the server's answer {}", Result(user.HeardSince(at, session::kDmrServerId), left));
  std::this_thread::sleep_for(7s);
  at = Clock::now();
  other.Talk(1.5);
  std::this_thread::sleep_for(2s);
  Say("[dial] a call on TG {} after leaving: {}", tg, Result(user.HeardSince(at, other.id), at));
  user.link->close();
  other.link->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::string master = argc > 1 ? argv[1] : "";
  const std::string password = argc > 2 ? argv[2] : "passw0rd";
  const std::chrono::seconds wait{argc > 3 ? std::stoi(argv[3]) : 150};
  std::unique_ptr<hbp::test::TestMaster> local;
  if (master.empty()) {
    auto m = hbp::test::TestMaster::Start(
        {.password = password, .freedmr = hbp::test::FreeDmrRouter::Config{.uaTimer = 60s}});
    if (!m) return 1;
    local = std::move(*m);
    master = local->Address();
  }
  const std::vector<std::string> only(argv + std::min(argc, 4), argv + argc);
  const auto wanted = [&](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  Say("master {}, listening {} s", master, wait.count());
  std::vector<std::jthread> runs;
  if (wanted("plain")) runs.emplace_back([&] { TimerScenario(master, password, "plain", 91, false, 1h, wait, 2269100); });
  if (wanted("static")) runs.emplace_back([&] { TimerScenario(master, password, "static", 92, true, 1h, wait, 2269200); });
  if (wanted("renewed")) {
    runs.emplace_back([&] { TimerScenario(master, password, "renewed", 93, false, 25s, wait, 2269300); });
  }
  if (wanted("dial")) runs.emplace_back([&] { DialScenario(master, password, 94, 2269400); });
  runs.clear();
  Say("done");
  return 0;
}
