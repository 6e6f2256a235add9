// How a network connection reports to its owner: log-in progress, success,
// failure with what it allows (base/retry.h), talker changes and remarks
// for the user's log. The reflector client reports these; each link
// reports them to the session, which turns them into its State and log.
//
//   onEvent({kEventConnecting, "aștept confirmarea"});
//   onEvent({kEventFailed, "server: Access denied", Retry::Never(UserFix::kSecret)});
//
// Plain values; a callback may be called from any task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/retry.h"

namespace corvimesh {

enum EventKind : int {
  kEventConnecting = 0,  // Text: the log-in step
  kEventConnected = 1,   // Text: "conectat" or the master's word for it
  kEventFailed = 2,      // Text: why; Retry: what the failure allows
  kEventDisconnected = 3,
  kEventTalker = 4,       // Text: who talks now; empty when nobody
  kEventLog = 5,          // Text: a remark for the log, nothing else
  kEventTalkerAlias = 6,  // Text: the alias the current call carries (UTF-8); after its kEventTalker
};

struct Event {
  EventKind Kind = kEventLog;
  std::string Text;
  corvimesh::Retry Retry = corvimesh::Retry::Backoff();  // kEventFailed only
  // kEventTalker of a DMR call: whom the call is for, as its header says (a
  // talkgroup, or our ID in a private call; "" elsewhere), and whether it is
  // the server speaking (announcements, the ident) rather than a station.
  std::string CallDestination{};
  bool CallPrivate = false;
  bool ServerVoice = false;
};

using OnEvent = std::function<void(const Event&)>;

// A log-in step as the user reads it, with how long it may take at most:
// "autentificare (cel mult 15 s)". The limit is shown in whole seconds,
// rounded up.
std::string StepWithLimit(std::string_view step, std::chrono::milliseconds limit);

}  // namespace corvimesh
