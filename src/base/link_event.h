// How a network connection reports to its owner: log-in progress, success,
// failure with what it allows (base/retry.h), talker changes and remarks
// for the user's log. The reflector client reports these; each link
// reports them to the session, which turns them into its State and log.
//
//   onEvent(Event::Saying(kEventConnecting, Tx("reflector.awaitingConfirmation")));
//   onEvent(Event::Saying(kEventFailed, Tx("reflector.serverSays", {{"message", msg}}), Retry::Never(UserFix::kSecret)));
//   onEvent({kEventTalker, "2260001"});
//
// Plain values; a callback may be called from any task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/retry.h"
#include "texts/catalogue.h"
#include "texts/user_text.h"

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
  // A talker's ID or alias; for the other kinds the text in Romanian, the
  // default language (what Said renders to), or words from outside.
  std::string Text;
  corvimesh::Retry Retry = corvimesh::Retry::Backoff();  // kEventFailed only
  // kEventTalker of a DMR call: whom the call is for, as its header says (a
  // talkgroup, or our ID in a private call; "" elsewhere), and whether it is
  // the server speaking (announcements, the ident) rather than a station.
  std::string CallDestination{};
  bool CallPrivate = false;
  bool ServerVoice = false;
  // What the user reads, as a catalogue text to render in the language
  // shown; empty: Text, as it is.
  UserText Said{};

  static Event Saying(EventKind kind, UserText said, corvimesh::Retry retry = corvimesh::Retry::Backoff()) {
    std::string text = Render(said, kDefaultLanguage);
    return Event{.Kind = kind, .Text = std::move(text), .Retry = retry, .Said = std::move(said)};
  }
  UserText Shown() const { return Said.empty() ? UserText::Verbatim(Text) : Said; }
};

using OnEvent = std::function<void(const Event&)>;

// A log-in step as the user reads it, with how long it may take at most:
// "autentificare (cel mult 15 s)". The limit is shown in whole seconds,
// rounded up.
UserText StepWithLimit(UserText step, std::chrono::milliseconds limit);

}  // namespace corvimesh
