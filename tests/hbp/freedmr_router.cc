#include "hbp/freedmr_router.h"

#include <algorithm>
#include <charconv>

namespace corvimesh::hbp::test {
namespace {

// Read here as FreeDMR reads it, independently of hbp/options.
std::set<std::uint32_t> Ts2Statics(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (std::count(item.begin(), item.end(), '=') != 1) continue;
    const auto eq = item.find('=');
    keys[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
  }
  std::string list;
  if (auto it = keys.find("TS2_STATIC"); it != keys.end()) list = it->second;
  if (auto it = keys.find("TS2"); it != keys.end()) list = it->second;
  std::set<std::uint32_t> out;
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto end = rest.find(',');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::uint32_t tg = 0;
    if (std::from_chars(part.data(), part.data() + part.size(), tg).ec == std::errc{}) out.insert(tg);
  }
  return out;
}

}  // namespace

void FreeDmrRouter::Login(std::uint32_t peer) { peers_[peer] = Peer{}; }

void FreeDmrRouter::Logout(std::uint32_t peer) { peers_.erase(peer); }

void FreeDmrRouter::Options(std::uint32_t peer, std::string_view text) {
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.statics = Ts2Statics(text);
}

bool FreeDmrRouter::onTalkgroup(const Peer& p, std::uint32_t tg, Clock::time_point now) const {
  if (p.statics.contains(tg)) return true;
  const auto it = p.subscribed.find(tg);
  return it != p.subscribed.end() && now < it->second;
}

bool FreeDmrRouter::onReflector(const Peer& p, std::uint32_t r, Clock::time_point now) const {
  return p.reflector == r && now < p.reflectorUntil;
}

std::vector<FreeDmrRouter::Delivery> FreeDmrRouter::deliver(std::uint32_t from, std::uint32_t tg,
                                                            Clock::time_point now) const {
  std::vector<Delivery> out;
  for (const auto& [id, p] : peers_) {
    if (id == from) continue;
    if (onTalkgroup(p, tg, now)) {
      out.push_back({id, tg});
    } else if (onReflector(p, tg, now)) {
      out.push_back({id, kDialTg});
    }
  }
  return out;
}

void FreeDmrRouter::privateCall(std::uint32_t id, Peer& p, const Burst& b, bool first, Clock::time_point now) {
  const std::uint32_t n = b.dst;
  if (n < 5 || n > 999999) return;
  const bool service = (n >= 4000 && n <= 5000) || (n >= 9991 && n <= 9999);
  if (first && !service) {
    p.reflector = n;
    p.reflectorUntil = now + config_.uaTimer;
  } else if (first && n >= kUnlink && n < kServerId) {
    p.reflector.reset();
  }
  if (!b.terminator) return;
  std::string words;
  if (n == kUnlink) {
    words = "not linked";
  } else if (n == kServerId) {
    words = onReflector(p, p.reflector.value_or(0), now) ? "linked to " + std::to_string(*p.reflector) : "not linked";
  } else if (!service) {
    words = "linked to " + std::to_string(n);
  }
  if (!words.empty()) announcements_.push_back({now + config_.announceDelay, id, std::move(words)});
}

std::vector<FreeDmrRouter::Delivery> FreeDmrRouter::Route(const Burst& b, Clock::time_point now) {
  auto it = peers_.find(b.peer);
  if (it == peers_.end() || !b.ts2) return {};
  Peer& p = it->second;
  const bool first = b.stream != p.stream;
  if (first) {
    p.stream = b.stream;
    p.streamEnded = false;
  }
  // A repeated terminator changes nothing more.
  const bool ending = b.terminator && !p.streamEnded;
  if (b.terminator) p.streamEnded = true;

  if (b.privateCall) {
    privateCall(b.peer, p, {b.peer, b.dst, b.ts2, b.privateCall, ending, b.stream}, first, now);
    return {};
  }

  const std::uint32_t tg = b.dst;
  if (first && userTalkgroup(tg) && bridges_.insert(tg).second) p.subscribed[tg] = now + config_.uaTimer;
  std::vector<Delivery> out;
  if (tg == kDialTg) {
    if (p.reflector && onReflector(p, *p.reflector, now)) out = deliver(b.peer, *p.reflector, now);
  } else if (userTalkgroup(tg) && onTalkgroup(p, tg, now)) {
    out = deliver(b.peer, tg, now);
  }

  if (ending) {
    if (tg == kDialTg && p.reflector) p.reflectorUntil = now + config_.uaTimer;
    if (userTalkgroup(tg)) {
      bridges_.insert(tg);
      if (config_.singleMode) std::erase_if(p.subscribed, [&](const auto& s) { return s.first != tg; });
      p.subscribed[tg] = now + config_.uaTimer;
    }
  }
  return out;
}

std::vector<FreeDmrRouter::Delivery> FreeDmrRouter::FromElsewhere(std::uint32_t tg, Clock::time_point now) {
  return deliver(0, tg, now);
}

std::vector<FreeDmrRouter::Announcement> FreeDmrRouter::TakeAnnouncements(Clock::time_point now) {
  std::vector<Announcement> due;
  std::erase_if(announcements_, [&](const Announcement& a) {
    if (a.due > now) return false;
    due.push_back(a);
    return true;
  });
  return due;
}

bool FreeDmrRouter::Hears(std::uint32_t peer, std::uint32_t tg, Clock::time_point now) const {
  const auto it = peers_.find(peer);
  return it != peers_.end() && (onTalkgroup(it->second, tg, now) || onReflector(it->second, tg, now));
}

std::optional<std::uint32_t> FreeDmrRouter::Reflector(std::uint32_t peer, Clock::time_point now) const {
  const auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.reflector || !onReflector(it->second, *it->second.reflector, now)) {
    return std::nullopt;
  }
  return it->second.reflector;
}

std::set<std::uint32_t> FreeDmrRouter::Statics(std::uint32_t peer) const {
  const auto it = peers_.find(peer);
  return it == peers_.end() ? std::set<std::uint32_t>{} : it->second.statics;
}

}  // namespace corvimesh::hbp::test
