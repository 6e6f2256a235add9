// What the session needs of a network link, and how a link reports back.
//
// The session creates one link at a time through a factory, hands it the
// engine and its own event callback, and owns it until it is closed. A link
// does its network work in tasks of its own:
//   - `connect` returns an error only when the connection cannot even be
//     started; otherwise it returns at once and the login goes on in the
//     link's tasks, which report through the callback (kEventConnecting while
//     logging in, kEventConnected, kEventFailed when the connection failed or
//     ended, kEventTalker when the talker changes, kEventTalkerAlias when
//     the talker's radio names itself, kEventLog for remarks);
//   - a link never holds its own lock while calling the callback;
//   - `close` may be called on any link, also one whose `connect` failed or
//     was never called; after `close` returns the link reports nothing more,
//     and a late selectTalkgroup/startTransmit/stopTransmit does nothing.
// The session calls a link only with its own mutex released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine_interface.h"
#include "base/error.h"
#include "base/link_event.h"
#include "session/dmr_profile.h"
#include "store/records.h"

namespace corvimesh::session {

// The events a link reports (base/link_event.h), under the session's names.
using corvimesh::Event;
using corvimesh::EventKind;
using corvimesh::OnEvent;
using enum corvimesh::EventKind;

// Whom a transmission goes to: the talkgroup selected, or on DMR one number
// in a private call.
struct CallTarget {
  std::optional<std::uint32_t> PrivateTo{};
};

// Operations both kinds of link offer once connected.
class Link {
 public:
  virtual ~Link() = default;

  virtual void selectTalkgroup(std::uint32_t tg) = 0;
  // A reflector has no private calls: it does nothing for one.
  virtual void startTransmit(const CallTarget& to) = 0;
  void startTransmit() { startTransmit(CallTarget{}); }
  virtual void stopTransmit() = 0;
  // Ends the link's tasks and connection; returns when they have ended.
  virtual void close() = 0;
};

// A DMR master over the HomeBrew repeater protocol.
class DmrLink : public Link {
 public:
  [[nodiscard]] virtual Status connect(const DmrLogin& login) = 0;
  // The same without repeater options; `master` is "host:port".
  [[nodiscard]] Status connect(const std::string& master, const std::string& callsign, std::uint32_t dmrID,
                               std::uint32_t repeaterID, std::uint32_t startTG, const std::string& password) {
    return connect(DmrLogin{.master = master, .callsign = callsign, .dmrID = dmrID, .repeaterID = repeaterID,
                            .startTG = startTG, .password = password});
  }
};

// A SvxLink reflector.
class ReflectorLink : public Link {
 public:
  [[nodiscard]] virtual Status connect(const store::Profile& p, std::uint32_t startTG) = 0;
};

using DmrLinkFactory = std::function<Result<std::unique_ptr<DmrLink>>(audio::EngineInterface&, OnEvent)>;
using ReflectorLinkFactory = std::function<Result<std::unique_ptr<ReflectorLink>>(audio::EngineInterface&, OnEvent)>;

// The program's links. The engine must outlive the link.
[[nodiscard]] Result<std::unique_ptr<DmrLink>> NewDmrLink(audio::EngineInterface& engine, OnEvent onEvent);
[[nodiscard]] Result<std::unique_ptr<ReflectorLink>> NewReflectorLink(audio::EngineInterface& engine, OnEvent onEvent);

}  // namespace corvimesh::session
