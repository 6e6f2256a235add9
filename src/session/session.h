// The one session of the process: connects to one network at a time,
// switches the audio engine to the matching mode, publishes a State, keeps a
// short log and wakes any number of watchers when the state changes.
//
//   auto s = session::Session::New(engine, store);
//   auto w = s->Watch();
//   ... w.queue->PopFor(80ms); auto st = s->State(); ...
//   w.cancel();
//
// Thread-safe: every public operation may be called from any task. Connect,
// Disconnect and SelectTalkgroup may block while a link starts or closes.
// Overlapping operations resolve in favour of the later one: a Connect
// overtaken by a Disconnect or another Connect closes the link it made
// instead of installing it, and its link's reports are ignored.
//
// A guard task ends push-to-talk that nobody ends: after
// TransmitLimits::longest, and when it was pressed while a watcher (the
// page's event stream) was open and the last watcher has been gone for
// TransmitLimits::unwatchedGrace.
// The engine and the store must outlive the session. The session closes any
// link it still holds when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "audio/engine_interface.h"
#include "base/bounded_queue.h"
#include "base/error.h"
#include "callers/user_db.h"
#include "session/link.h"
#include "session/reconnect.h"
#include "store/records.h"
#include "store/store.h"

namespace corvimesh::session {

// Status words shown to the user.
inline constexpr std::string_view kStatusDisconnected = "deconectat";
inline constexpr std::string_view kStatusConnecting = "conectare";
inline constexpr std::string_view kStatusConnected = "conectat";
inline constexpr std::string_view kStatusFailed = "eroare";

inline const Error kErrDmrIdInvalid{"DMR ID invalid"};
inline const Error kErrTalkgroupInvalid{"talkgroup invalid"};
inline const Error kErrNoDmrCredentials{"completează întâi DMR ID-ul și parola în Setări"};
// Push-to-talk on a machine whose engine has no microphone.
inline const Error kErrNoMicrophone{"nu există microfon: Corvimesh poate doar să asculte"};

// The log keeps this many lines, oldest dropped first.
inline constexpr std::size_t kMaxLogLines = 100;

// The profile id of connections started from the settings by a talkgroup pick.
inline constexpr std::string_view kSettingsProfileId = "dmr-setari";

// The published state. Field order is the order of the JSON keys:
// status, detail, profile, profileId, mode, talkgroup, talker, transmitting,
// inLevel, outLevel, talkerCallsign, talkerName, talkerAlias.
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

  bool operator==(const State&) const = default;
};

// The last-heard list keeps this many calls, newest first.
inline constexpr std::size_t kMaxHeard = 20;

// One call heard since the program started.
struct HeardCall {
  std::string Time;  // local start time, "15:04:05"
  std::string Talker;
  std::string Callsign;
  std::string Name;
  std::string Alias;
  std::string Talkgroup;
  double Seconds = 0;  // so far, while Active
  bool Active = false;

  bool operator==(const HeardCall&) const = default;
};

// Finds the callsign and name of a DMR ID. Called with the session's mutex
// held: it must not call back into the session.
using CallerLookup = std::function<std::optional<callers::Caller>(std::uint32_t)>;

// The longest transmission; a stuck button or script ends here.
inline constexpr std::chrono::milliseconds kTransmitTimeout{std::chrono::seconds(180)};
// How long push-to-talk pressed from a page outlives the page's last event
// stream: a reload reconnects well within it, a closed or crashed window
// does not.
inline constexpr std::chrono::milliseconds kUnwatchedGrace{std::chrono::seconds(2)};

struct TransmitLimits {
  std::chrono::milliseconds longest = kTransmitTimeout;
  std::chrono::milliseconds unwatchedGrace = kUnwatchedGrace;
};

// A wake-up queue of capacity 1: it carries no data. Any number of changes
// between two reads collapse into one wake-up; after waking, read State().
using WatchQueue = BoundedQueue<std::monostate>;

struct Watcher {
  std::shared_ptr<WatchQueue> queue;
  // Removes the queue from the session (the queue is not closed). Safe to
  // call more than once; must not be called after the session is gone.
  std::function<void()> cancel;
};

// How the session makes links, and how long it waits before making one
// again after a loss; tests pass fakes and short waits.
struct LinkFactories {
  DmrLinkFactory dmr = newDMRLink;
  ReflectorLinkFactory reflector = newReflectorLink;
  ReconnectOptions reconnect{};
};

class Session {
 public:
  [[nodiscard]] static std::unique_ptr<Session> New(audio::EngineInterface& engine, store::Store& store,
                                                    LinkFactories links = {}, TransmitLimits limits = {});
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Watcher Watch();
  // Number of registered watchers.
  std::size_t WatcherCount() const;

  // A copy of the state, with push-to-talk and the engine's levels filled in.
  ::corvimesh::session::State State() const;
  // The log lines, oldest first, each "15:04:05  text".
  std::vector<std::string> Log() const;
  // The last kMaxHeard calls, newest first, kept for the session's life.
  std::vector<HeardCall> LastHeard() const;
  // Where DMR talkers' names come from; none until set.
  void SetCallerLookup(CallerLookup lookup);

  // Closes any connection, then connects to `p`: a DMR master when p.Mode is
  // exactly "DMR", a reflector otherwise. An error means the connection
  // could not even be started (the state then shows "eroare"). A link that
  // fails later is made again after a wait that grows with each failure
  // (status "conectare", the detail says when), unless it was refused.
  [[nodiscard]] Status Connect(const store::Profile& p);
  // Closes the active link (waiting for it to end) and stops a pending
  // reconnect; status "deconectat".
  void Disconnect();
  // Push-to-talk on; only while "conectat".
  void StartTransmit();
  // Push-to-talk off, in any status.
  void StopTransmit();

  // The sound settings, applied to the engine at once.
  void ConfigureAudio(const store::Settings& s);
  audio::AudioDevices AudioDevices() const { return engine_.Devices(); }
  bool HasMicrophone() const { return engine_.HasMicrophone(); }
  // Switches the connected link to the talkgroup `id` (decimal text), or
  // connects to the settings' DMR master with it when not connected.
  [[nodiscard]] Status SelectTalkgroup(const std::string& id);

 private:
  Session(audio::EngineInterface& engine, store::Store& store, LinkFactories links, TransmitLimits limits);

  // `epoch` identifies the operation: see epoch_. `onStartFailure` is the
  // retry policy when the link cannot even start.
  Status startLink(const store::Profile& p, std::uint64_t epoch, RetryPolicy onStartFailure);
  Status connectDMR(const store::Profile& p, std::uint64_t epoch, RetryPolicy onStartFailure);
  Status connectReflector(const store::Profile& p, std::uint64_t epoch, RetryPolicy onStartFailure);
  // Stores a started link, or reports why it could not start; a link made
  // for an overtaken operation is closed instead.
  template <class L>
  Status adoptLink(std::uint64_t epoch, Result<std::unique_ptr<L>> made, Status started, RetryPolicy onStartFailure);
  // The reconnector's attempt for the operation `epoch`.
  void reconnect(std::uint64_t epoch);
  // A link's event callback: drops the reports of overtaken operations.
  OnEvent eventsFor(std::uint64_t epoch);
  void onEvent(const Event& ev);
  // Sets the engine's mode unless the operation was overtaken.
  void setModeFor(std::uint64_t epoch, audio::Mode mode);

  // Ends push-to-talk pressed as `press`, unless it was released or pressed
  // again since; logs `why`.
  void releaseTransmit(std::uint64_t press, const std::string& why);
  void guard(std::stop_token stop);
  // The five below need mu_ held.
  // Schedules the next attempt after a failure; false when `policy` says never.
  bool retryLocked(const std::string& reason, RetryPolicy policy);
  void record(const Event& ev);
  void addLog(const std::string& text);
  void notify();
  void applyEvent(const Event& ev);
  // A new talker ("" when the call ended); needs mu_.
  void setTalker(const std::string& talker);
  void setTalkerAlias(const std::string& alias);
  void endCall();

  audio::EngineInterface& engine_;
  store::Store& store_;
  const LinkFactories factories_;
  const TransmitLimits limits_;

  // Taken around each push-to-talk change and the link call that carries it
  // out, so that the link sees press and release in the order the state
  // took them. Taken before mu_, never while holding it.
  std::mutex pttMu_;

  mutable std::mutex mu_;
  // Shared so that a call begun without mu_ keeps its link alive through a
  // concurrent Disconnect.
  std::shared_ptr<Link> link_;
  std::optional<store::Profile> active_;
  ::corvimesh::session::State state_;
  bool transmitting_ = false;
  // Bumped by every Connect and Disconnect; an operation whose epoch is no
  // longer current was overtaken.
  std::uint64_t epoch_ = 0;
  // Counts presses, so the guard never ends a newer press than it judged.
  std::uint64_t press_ = 0;
  std::chrono::steady_clock::time_point pressedAt_;
  bool pressWatched_ = false;  // a watcher was open at the press
  std::optional<std::chrono::steady_clock::time_point> unwatchedSince_;
  std::condition_variable_any guardWake_;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<WatchQueue>> watchers_;
  CallerLookup lookup_;
  std::deque<HeardCall> heard_;  // newest first
  std::chrono::steady_clock::time_point callStart_;  // of heard_.front() while active

  std::jthread guard_;  // stopped first in the destructor
  // The connection of the current operation was up at least once.
  bool everConnected_ = false;

  // Last: its task calls into the session, so it goes first.
  Reconnector reconnector_;
};

}  // namespace corvimesh::session
