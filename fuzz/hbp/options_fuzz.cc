// The options of a client across log-ins and the master's answers, driven by
// a script cut from the input, checked against the exchange's rules; and
// every options text through the text helpers, checked against each other.
//
// Script: each byte picks an operation (low 3 bits); operations that need
// data take it from the bytes after them:
//   0  Set: a length byte, then that many bytes of options text
//   1  a log-in completes
//   2  time passes: one byte, in 100 ms steps
//   3  Due: the client's look at what to send
//   4  a datagram from the master: a length byte, then the datagram, through
//      Classify; an "RPTACK" acknowledges
//   5..7  Due as well (so that most scripts send something)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hbp/messages.h"
#include "hbp/options.h"
#include "hbp/options_exchange.h"

namespace hbp = corvimesh::hbp;
using namespace std::chrono_literals;

namespace {

constexpr auto kRetry = 500ms;
constexpr int kTries = 3;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckText(const std::string& text) {
  const bool valid = static_cast<bool>(hbp::CheckOptions(text));
  (void)hbp::ParseOptions(text);
  const auto ts1 = hbp::StaticTalkgroups(text, hbp::kTs1);
  for (std::uint32_t tg : {0u, 91u, 16777215u}) {
    const std::string with = hbp::WithStaticTalkgroup(text, tg);
    // The TS1 statics stay, a valid text stays valid; TS2 becomes tg alone.
    Check(hbp::StaticTalkgroups(with, hbp::kTs1) == ts1);
    if (valid) Check(hbp::CheckOptions(with) || with.size() > hbp::kMaxOptionsLength);
    const auto ts2 = hbp::StaticTalkgroups(with, hbp::kTs2);
    Check(tg == 0 ? ts2.empty() : ts2 == std::vector<std::uint32_t>{tg});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hbp::OptionsExchange ex(kRetry, kTries);
  auto now = hbp::OptionsExchange::Clock::time_point{} + 1h;
  // The model: what the rules say must happen.
  std::string text;
  bool loggedIn = false, goneThisLogin = false, sentSinceChange = false;
  int sendsOfThis = 0;

  std::size_t i = 0;
  const auto take = [&](std::size_t n) {
    const std::size_t k = std::min(n, size - i);
    std::string out(reinterpret_cast<const char*>(data + i), k);
    i += k;
    return out;
  };
  while (i < size) {
    const std::uint8_t op = data[i++] & 7;
    switch (op) {
      case 0: {
        const std::string t = take(i < size ? data[i++] : 0);
        CheckText(t);
        ex.Set(t);
        if (t != text) {
          text = t;
          sentSinceChange = false;
          sendsOfThis = 0;
        }
        break;
      }
      case 1:
        ex.LoggedIn();
        loggedIn = true;
        goneThisLogin = sentSinceChange = false;
        sendsOfThis = 0;
        Check(ex.State() == hbp::OptionsState::kNone);
        break;
      case 2:
        now += 100ms * (i < size ? data[i++] : 1);
        break;
      case 4: {
        const std::string d = take(i < size ? data[i++] : 0);
        auto p = hbp::Classify(corvimesh::ByteView(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
        if (p && p->kind == hbp::kKindAck) {
          const auto before = ex.State();
          Check(ex.Acknowledged() == (before == hbp::OptionsState::kSent));
          if (before == hbp::OptionsState::kSent) Check(ex.State() == hbp::OptionsState::kAcknowledged);
        }
        break;
      }
      default: {
        if (!loggedIn) break;  // the client asks only while logged in
        const auto before = ex.State();
        const auto step = ex.Due(now);
        if (step.kind == hbp::OptionsExchange::Step::kSend) {
          // Only the current text, never an empty one that takes nothing back,
          // never more than kTries times.
          Check(step.text == text);
          Check(!text.empty() || goneThisLogin);
          Check(++sendsOfThis <= kTries && step.tries == sendsOfThis);
          goneThisLogin = goneThisLogin || !text.empty();
          sentSinceChange = true;
          Check(ex.State() == hbp::OptionsState::kSent);
        } else if (step.kind == hbp::OptionsExchange::Step::kGiveUp) {
          Check(before == hbp::OptionsState::kSent && sendsOfThis == kTries);
          Check(ex.State() == hbp::OptionsState::kUnanswered);
        } else {
          // Nothing due: a text worth sending has gone out since it changed.
          Check(sentSinceChange || (text.empty() && !goneThisLogin));
        }
        break;
      }
    }
  }
  return 0;
}
