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
// The engine and the store must outlive the session. The session closes any
// link it still holds when destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/engine_interface.h"
#include "base/bounded_queue.h"
#include "base/error.h"
#include "session/link.h"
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
// inLevel, outLevel.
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

  bool operator==(const State&) const = default;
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

// How the session makes links; tests pass fakes.
struct LinkFactories {
  DmrLinkFactory dmr = newDMRLink;
  ReflectorLinkFactory reflector = newReflectorLink;
};

class Session {
 public:
  [[nodiscard]] static std::unique_ptr<Session> New(audio::EngineInterface& engine, store::Store& store,
                                                    LinkFactories links = {});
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

  // Closes any connection, then connects to `p`: a DMR master when p.Mode is
  // exactly "DMR", a reflector otherwise. An error means the connection
  // could not even be started (the state then shows "eroare").
  [[nodiscard]] Status Connect(const store::Profile& p);
  // Closes the active link (waiting for it to end); status "deconectat".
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
  Session(audio::EngineInterface& engine, store::Store& store, LinkFactories links);

  Status connectDMR(const store::Profile& p);
  Status connectReflector(const store::Profile& p);
  // Stores a started link, or reports why it could not start.
  template <class L>
  Status adoptLink(Result<std::unique_ptr<L>> made, Status started);
  void onEvent(const Event& ev);
  // The three below need mu_ held.
  void addLog(const std::string& text);
  void notify();
  void applyEvent(const Event& ev);

  audio::EngineInterface& engine_;
  store::Store& store_;
  const LinkFactories factories_;

  mutable std::mutex mu_;
  // Shared so that a call begun without mu_ keeps its link alive through a
  // concurrent Disconnect.
  std::shared_ptr<Link> link_;
  std::optional<store::Profile> active_;
  ::corvimesh::session::State state_;
  bool transmitting_ = false;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<WatchQueue>> watchers_;
};

}  // namespace corvimesh::session
