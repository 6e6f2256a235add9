// How a FreeDMR master routes its hotspots' voice, as far as our tests need
// it (learnt from its bridge_master.py and checked on loopback). A hotspot's
// log-in is a system of its own, so a new log-in starts with nothing.
//
// - A group call on TS2 to a talkgroup of 5 or more other than 9, 4000 and
//   5000 is routed only from a hotspot subscribed to that talkgroup, to the
//   other subscribed hotspots. Its terminator subscribes the hotspot (a
//   user-activated bridge) for uaTimer from then on, or renews that; nothing
//   else does, receiving least of all. The first call to a talkgroup nobody
//   has used yet subscribes its hotspot from its first burst. In single mode
//   the terminator also drops the hotspot's other user-activated talkgroups.
// - Options ("RPTO", TS2=a,b or TS2_STATIC=a,b) make static talkgroups, which
//   never time out; a new RPTO replaces them.
// - A private call on TS2 to 5..999999 (not 4000-5000, not 9991-9999) links
//   the hotspot to that number as a reflector ("dial-a-talkgroup"): calls to
//   it reach the hotspot addressed to TG 9, and the hotspot's calls to TG 9
//   reach the reflector's other members (as TG 9) and the talkgroup's
//   subscribers. One reflector at a time; a private call to 4000 unlinks.
//   The link lasts uaTimer after the last private call to it or group call
//   to TG 9. announceDelay after the private call's terminator the server
//   speaks from 5000 on TG 9: "linked to N", "not linked" (4000), or the
//   status (5000). Private calls are never routed.
//
// Deterministic: time comes in as arguments. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvimesh::hbp::test {

class FreeDmrRouter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kServerId = 5000;
  static constexpr std::uint32_t kDialTg = 9;
  static constexpr std::uint32_t kUnlink = 4000;

  struct Config {
    std::chrono::milliseconds uaTimer{std::chrono::minutes(10)};
    std::chrono::milliseconds announceDelay{1000};
    bool singleMode = true;
  };

  // One DMRD burst from a hotspot, as its header says.
  struct Burst {
    std::uint32_t peer = 0;  // repeater ID
    std::uint32_t dst = 0;
    bool ts2 = true;
    bool privateCall = false;
    bool terminator = false;
    std::uint32_t stream = 0;
  };

  // Send the burst to `peer`, addressed to `dst`.
  struct Delivery {
    std::uint32_t peer = 0;
    std::uint32_t dst = 0;
    friend bool operator==(const Delivery&, const Delivery&) = default;
  };

  // The server's voice, due at `due`, from kServerId to TG 9.
  struct Announcement {
    Clock::time_point due;
    std::uint32_t peer = 0;
    std::string words;  // "linked to 91", "not linked"
  };

  explicit FreeDmrRouter(Config config) : config_(config) {}

  void Login(std::uint32_t peer);
  void Logout(std::uint32_t peer);
  void Options(std::uint32_t peer, std::string_view text);

  std::vector<Delivery> Route(const Burst& b, Clock::time_point now);
  // A call from elsewhere (another server) to talkgroup `tg`.
  std::vector<Delivery> FromElsewhere(std::uint32_t tg, Clock::time_point now);
  // Takes the announcements due by `now`.
  std::vector<Announcement> TakeAnnouncements(Clock::time_point now);

  bool Hears(std::uint32_t peer, std::uint32_t tg, Clock::time_point now) const;
  std::optional<std::uint32_t> Reflector(std::uint32_t peer, Clock::time_point now) const;
  std::set<std::uint32_t> Statics(std::uint32_t peer) const;

 private:
  struct Peer {
    std::map<std::uint32_t, Clock::time_point> subscribed;  // talkgroup: until
    std::set<std::uint32_t> statics;
    std::optional<std::uint32_t> reflector;
    Clock::time_point reflectorUntil;
    std::uint32_t stream = 0;  // the TS2 stream seen last
    bool streamEnded = false;
  };

  bool userTalkgroup(std::uint32_t tg) const { return tg >= 5 && tg != kDialTg && tg != kUnlink && tg != kServerId; }
  bool onTalkgroup(const Peer& p, std::uint32_t tg, Clock::time_point now) const;
  bool onReflector(const Peer& p, std::uint32_t r, Clock::time_point now) const;
  void privateCall(std::uint32_t id, Peer& p, const Burst& b, bool first, Clock::time_point now);
  std::vector<Delivery> deliver(std::uint32_t from, std::uint32_t tg, Clock::time_point now) const;

  const Config config_;
  std::map<std::uint32_t, Peer> peers_;
  std::set<std::uint32_t> bridges_;  // talkgroups used so far
  std::vector<Announcement> announcements_;
};

}  // namespace corvimesh::hbp::test
