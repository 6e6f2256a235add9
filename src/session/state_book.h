// The session's book of what the user sees: the published State, the log,
// the last-heard list, and the watchers woken on every change.
//
//   book.Begin(profile);        // a new connection: "conectare", its profile
//   book.Apply(event, dmr);     // a link's report, by the event table
//   book.Notify();              // one wake-up to every watcher, never blocking
//
// Not locked itself: the session calls every method with its own mutex
// held, so a caller lookup set here runs under that mutex too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bounded_queue.h"
#include "callers/user_db.h"
#include "session/link.h"
#include "texts/user_text.h"
#include "store/records.h"

namespace corvimesh::session {

// Status words shown to the user.
inline constexpr std::string_view kStatusDisconnected = "deconectat";
inline constexpr std::string_view kStatusConnecting = "conectare";
inline constexpr std::string_view kStatusConnected = "conectat";
inline constexpr std::string_view kStatusFailed = "eroare";

// The log keeps this many lines, oldest dropped first.
inline constexpr std::size_t kMaxLogLines = 100;
// The last-heard list keeps this many calls, newest first.
inline constexpr std::size_t kMaxHeard = 20;
// A link's texts come from its peer (a reflector's talker notice, an error
// it sends): cut to these sizes before they are shown, logged or listed, so
// a long one costs no more than a short one on every state sent.
inline constexpr std::size_t kMaxTalkerBytes = 64;
inline constexpr std::size_t kMaxLinkTextBytes = 300;

// The published state. Field order is the order of the JSON keys:
// status, detail, profile, profileId, mode, talkgroup, talker, transmitting,
// inLevel, outLevel, talkerCallsign, talkerName, talkerAlias, soundAvailable,
// soundDetail, callTalkgroup, callPrivate, serverVoice, transmitCut.
struct State {
  std::string Status;
  std::string Detail;
  std::string Profile;
  std::string ProfileID;
  std::string Mode;
  std::string Talkgroup;
  std::string Talker;
  bool Transmitting = false;
  double InLevel = 0;
  double OutLevel = 0;
  // Who the talker is: on DMR the callsign and first name the ID database
  // gives for the number in Talker, and the alias the call itself carries
  // (empty when unknown); on a reflector the callsign is the talker's own.
  std::string TalkerCallsign;
  std::string TalkerName;
  std::string TalkerAlias;
  // Whether there is a sound device; when not, why (the user's text with
  // the sound system's reason). A connection works without one: it only
  // cannot be heard or talked on.
  bool SoundAvailable = true;
  std::string SoundDetail;
  // The call heard now, as its header says: where it goes (the talkgroup,
  // or our ID when private), and whether it is the server speaking (its
  // announcements or ident) rather than a station. Empty and false between
  // calls; on a reflector the talkgroup selected.
  std::string CallTalkgroup;
  bool CallPrivate = false;
  bool ServerVoice = false;
  // Why the last transmission ended without its release (the connection
  // cut it, the time limit, ...); empty once the user presses again.
  std::string TransmitCut;

  bool operator==(const State&) const = default;
};

// One call heard since the program started.
struct HeardCall {
  std::string Time;  // local start time, "15:04:05"
  std::string Talker;
  std::string Callsign;
  std::string Name;
  std::string Alias;
  std::string Talkgroup;  // the call's own: a talkgroup, or our ID when Private
  double Seconds = 0;  // so far, while Active
  bool Active = false;
  bool Private = false;
  bool Server = false;  // the server's voice, not a station

  bool operator==(const HeardCall&) const = default;
};

// Finds the callsign and name of a DMR ID. Called with the session's mutex
// held: it must not call back into the session.
using CallerLookup = std::function<std::optional<callers::Caller>(std::uint32_t)>;

// A wake-up queue of capacity 1: it carries no data. Any number of changes
// between two reads collapse into one wake-up; after waking, read State().
using WatchQueue = BoundedQueue<std::monostate>;

class StateBook {
 public:
  StateBook();

  // The state as stored: the detail (Detail()), push-to-talk and levels are
  // the session's to add.
  const State& Current() const { return state_; }
  // The detail as a text, to render in the language shown.
  const UserText& Detail() const { return detail_; }
  // Why the last over ended without its release, to render the same way.
  const UserText& TransmitCut() const { return transmitCut_; }
  // Oldest first, each "15:04:05  text" in the current language: the whole
  // log follows a change of language, the lines written before it too.
  std::vector<std::string> Log() const;
  // Newest first, the running call's length up to now.
  std::vector<HeardCall> LastHeard() const;
  void SetCallerLookup(CallerLookup lookup) { lookup_ = std::move(lookup); }

  std::shared_ptr<WatchQueue> AddWatcher();
  void RemoveWatcher(const std::shared_ptr<WatchQueue>& q);
  std::size_t Watchers() const { return watchers_.size(); }
  // Offers one wake-up to every watcher; a full queue keeps the one it has.
  void Notify();

  // A new connection to `p`: "conectare", its names and start talkgroup,
  // every other field empty.
  void Begin(const store::Profile& p);
  // A link's report by the event table: status and detail, the talker
  // (`dmr`: the talker is a DMR ID to look up), and the log line of every
  // kind but the talker's when the text is not empty. A disconnect leaves
  // no label of the connection behind.
  void Apply(const Event& ev, bool dmr);
  // Waiting for the next attempt: "conectare" with `detail`, logged.
  void ShowRetry(const UserText& detail);
  void SetTalkgroup(const std::string& id) { state_.Talkgroup = id; }
  void SetProfileName(const std::string& name) { state_.Profile = name; }
  // Shown on the Radio card and logged; an empty text clears it, unlogged.
  void SetTransmitCut(const UserText& why);
  void AddLog(const UserText& text);

 private:
  void setTalker(const Event& ev, bool dmr);  // Text "" when the call ended
  void setTalkerAlias(const std::string& alias);
  void endCall();

  struct LogLine {
    std::string time;  // "15:04:05"
    UserText text;
  };

  State state_;
  UserText detail_;
  UserText transmitCut_;
  std::deque<LogLine> log_;
  std::vector<std::shared_ptr<WatchQueue>> watchers_;
  CallerLookup lookup_;
  std::deque<HeardCall> heard_;                      // newest first
  std::chrono::steady_clock::time_point callStart_;  // of heard_.front() while active
};

}  // namespace corvimesh::session
