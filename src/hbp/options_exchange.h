// The repeater options of one client across its log-ins: what to send,
// when, and what the master's answer means. The client's receive task asks
// Due at every pass while logged in and sends "RPTO" + id + text when told.
//
//   OptionsExchange ex(5s);
//   ex.Set("TS2=91");                  // any time, from any task
//   ex.LoggedIn();                     // each completed log-in
//   auto step = ex.Due(now);           // kSend "TS2=91" at once, then nothing
//   ex.Acknowledged();                 // an RPTACK while logged in
//
// Rules:
// - After every log-in the options go out at once (a master may take a new
//   log-in for a new peer), and again whenever they change.
// - "" sends nothing after a log-in; but once options went out during this
//   log-in, clearing them sends an empty text, so the master drops its
//   static talkgroups.
// - Options left unanswered for `retry` are sent again, `tries` times in
//   all, then given up until they change or the next log-in.
// - Any "RPTACK" while options wait for an answer acknowledges them (the
//   master's answer carries only our ID).
//
// Deterministic: time comes in as arguments. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvimesh::hbp {

// Where the options of the current log-in stand.
enum class OptionsState {
  kNone,          // none to send (or not logged in yet)
  kSent,          // sent, no answer yet
  kAcknowledged,  // the master answered "RPTACK"
  kUnanswered,    // sent `tries` times without an answer
};

class OptionsExchange {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    enum Kind { kNothing, kSend, kGiveUp } kind = kNothing;
    std::string text;  // kSend: what to send
    int tries = 0;     // sends of this text so far, this one included
  };

  OptionsExchange(std::chrono::milliseconds retry, int tries) : retry_(retry), tries_(tries) {}

  void Set(std::string text);
  void LoggedIn();
  Step Due(Clock::time_point now);
  // True when it acknowledged options waiting for an answer.
  bool Acknowledged();
  OptionsState State() const;

 private:
  static constexpr std::uint64_t kUnsent = ~std::uint64_t{0};

  const std::chrono::milliseconds retry_;
  const int tries_;

  mutable std::mutex mu_;
  std::string text_;
  std::uint64_t version_ = 0;       // bumped by every change
  std::uint64_t sent_ = kUnsent;    // the version last dealt with in this log-in
  Clock::time_point sentAt_;
  int sends_ = 0;
  bool gone_ = false;               // some text went out in this log-in
  OptionsState state_ = OptionsState::kNone;
};

}  // namespace corvimesh::hbp
