// The one session of the process: connects to one network at a time,
// switches the audio engine to the matching mode, publishes a State, keeps a
// short log and wakes any number of watchers when the state changes.
//
//   auto s = session::Session::New(engine, store);
//   auto w = s->Watch();
//   ... w.queue->PopFor(80ms); auto st = s->State(); ...
//   w.cancel();
//
// Its parts: this file numbers the connections and reconnects them
// (session.cc); dmr_profile.h reads the user's DMR text; state_book.h keeps
// the state, log, last heard and watchers; transmit_guard.h ends
// push-to-talk that nobody ends; reconnect.h times the next attempt.
//
// Thread-safe: every public operation may be called from any task. Connect,
// Disconnect and SelectTalkgroup may block while a link starts or closes.
// Overlapping operations resolve in favour of the later one: a Connect
// overtaken by a Disconnect or another Connect closes the link it made
// instead of installing it, and its link's reports are ignored.
// The engine and the store must outlive the session. The session closes any
// link it still holds when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine_interface.h"
#include "base/error.h"
#include "base/retry.h"
#include "ptt/press_book.h"
#include "ptt/tones.h"
#include "session/dmr_profile.h"
#include "session/link.h"
#include "session/reconnect.h"
#include "session/state_book.h"
#include "session/transmit_guard.h"
#include "store/records.h"
#include "store/store.h"

namespace corvimesh::session {

// Push-to-talk on a machine whose engine has no microphone.
inline const Error kErrNoMicrophone{Tx("session.noMicrophone")};
inline const Error kErrPrivateNumber{Tx("session.privateNumber")};
inline const Error kErrPrivateDmrOnly{Tx("session.privateDmrOnly")};

struct Watcher {
  std::shared_ptr<WatchQueue> queue;
  // Removes the queue from the session (the queue is not closed). Safe to
  // call more than once; must not be called after the session is gone.
  std::function<void()> cancel;
};

// How the session makes links, and how long it waits before making one
// again after a loss; tests pass fakes and short waits.
struct LinkFactories {
  DmrLinkFactory dmr = NewDmrLink;
  ReflectorLinkFactory reflector = NewReflectorLink;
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
  // reconnect; status "deconectat", with no label of the connection left.
  void Disconnect();
  // The store changed (a profile or the settings were saved). When what the
  // current connection logs in with changed (its profile's server, port,
  // identity or key; the settings' DMR ID, callsign, suffix, or master and
  // password for a connection made from the settings), it is made again at
  // once with the new values, cutting an over in progress; a new name only
  // relabels it. True when a new log-in began. Blocks while the old link
  // closes.
  bool ApplyChanges();
  // Push-to-talk from one source: the page (its button and space bar),
  // the global key, a serial or USB button, VOX. A press counts only while
  // "conectat"; two sources held make one transmission, which ends with
  // the last release, and latching (ConfigurePtt) makes the key and the
  // buttons press-on, press-off (ptt/press_book.h). A transmission that
  // ends otherwise (time-out, disconnect, a link that stops carrying it:
  // a failure or a log-in again) needs every source still held to be
  // released and pressed again; State().TransmitCut says why it ended.
  void Press(ptt::PttSource source);
  void Release(ptt::PttSource source);
  // The source went away (unplugged): a release, and the end of a latch it made.
  void Gone(ptt::PttSource source);
  // The page's push-to-talk: on only while "conectat"; off in any status,
  // and always wakes the watchers.
  void StartTransmit() { Press(ptt::PttSource::kPage); }
  void StopTransmit() { Release(ptt::PttSource::kPage); }
  // Latching and the local tones, from the settings.
  void ConfigurePtt(const store::Settings& s);
  // Whether VOX may press now: connected and nobody on receive.
  bool VoxAllowed() const;
  // Push-to-talk on from the page as a private call to `number` (decimal, 1
  // to 16777215): on FreeDMR-style masters a talkgroup to dial (a press
  // without speech does: a header and a terminator) or 4000 to leave it, on
  // BrandMeister a station's DMR ID or 9990 for the echo. DMR only; ends
  // with the page's release, like StartTransmit. Needs no microphone:
  // dialling needs no speech.
  [[nodiscard]] Status StartPrivateTransmit(const std::string& number);

  // The sound settings, applied to the engine at once.
  void ConfigureAudio(const store::Settings& s);
  audio::AudioDevices AudioDevices() const { return engine_.Devices(); }
  bool HasMicrophone() const { return engine_.HasMicrophone(); }
  audio::SoundStatus Sound() const { return engine_.Sound(); }
  // Switches the connected link to the talkgroup `id` (decimal text), or
  // connects to the settings' DMR master with it when not connected.
  [[nodiscard]] Status SelectTalkgroup(const std::string& id);

 private:
  Session(audio::EngineInterface& engine, store::Store& store, LinkFactories links, TransmitLimits limits);

  // `epoch` identifies the operation: see epoch_. `onStartFailure` is what
  // a link that cannot even start allows.
  Status startLink(const store::Profile& p, std::uint64_t epoch, Retry onStartFailure);
  Status connectDMR(const store::Profile& p, std::uint64_t epoch, Retry onStartFailure);
  Status connectReflector(const store::Profile& p, std::uint64_t epoch, Retry onStartFailure);
  // Stores a started link, or reports why it could not start; a link made
  // for an overtaken operation is closed instead.
  template <class L>
  Status adoptLink(std::uint64_t epoch, Result<std::unique_ptr<L>> made, Status started, Retry onStartFailure);
  // The reconnector's attempt for the operation `epoch`.
  void reconnect(std::uint64_t epoch);
  // A link's event callback: drops the reports of overtaken operations.
  OnEvent eventsFor(std::uint64_t epoch);
  void onEvent(const Event& ev);
  // Sets the engine's mode unless the operation was overtaken.
  void setModeFor(std::uint64_t epoch, audio::Mode mode);

  // Ends push-to-talk pressed as `press`, unless it was released or pressed
  // again since; logs `why`. The guard's release.
  void releaseTransmit(std::uint64_t press, const UserText& why);
  // A press of `source`, to the talkgroup or (the page's private call) one number.
  void press(ptt::PttSource source, const CallTarget& to);
  // Carries out what the press book decided, with pttMu_ held and mu_ not.
  void startTransmitting(ptt::PttSource source, const CallTarget& to);
  void stopTransmitting(const UserText& why);
  // The local tone, at the link's rate, when the tones are on.
  void playTone(ptt::Tone tone);
  // The four below need mu_ held.
  // Schedules the next attempt after a failure; false when `retry` says never.
  bool retryLocked(const UserText& reason, Retry retry);
  void record(const Event& ev);
  void releaseLocked();
  // Ends the transmission the link no longer carries, saying `why`.
  void cutLocked(const UserText& why);

  audio::EngineInterface& engine_;
  store::Store& store_;
  const LinkFactories factories_;

  // Taken around each push-to-talk change and the link call that carries it
  // out, so that the link sees press and release in the order the state
  // took them. Taken before mu_, never while holding it.
  std::mutex pttMu_;

  mutable std::mutex mu_;
  // Shared so that a call begun without mu_ keeps its link alive through a
  // concurrent Disconnect.
  std::shared_ptr<Link> link_;
  std::optional<store::Profile> active_;
  StateBook book_;
  bool transmitting_ = false;
  ptt::PressBook presses_;  // which sources hold the transmission
  bool tones_ = false;
  // Bumped by every Connect and Disconnect; an operation whose epoch is no
  // longer current was overtaken.
  std::uint64_t epoch_ = 0;
  // Counts presses, so the guard never ends a newer press than it judged.
  std::uint64_t press_ = 0;
  // The connection of the current operation was up at least once.
  bool everConnected_ = false;
  // What the current connection logs in with (ConnectionKey), to tell
  // whether a saved change concerns it.
  std::string connectionKey_;

  TransmitGuard guard_;  // stopped first in the destructor
  // Last: its task calls into the session, so it goes first.
  Reconnector reconnector_;
};

}  // namespace corvimesh::session
