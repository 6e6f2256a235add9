// Who is talking: the talker's name and the last-heard list of the session.
#include <charconv>
#include <utility>

#include "base/log.h"
#include "session/session.h"
#include "store/records.h"

namespace corvimesh::session {
namespace {

std::optional<std::uint32_t> DmrId(std::string_view s) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void Session::SetCallerLookup(CallerLookup lookup) {
  std::lock_guard lock(mu_);
  lookup_ = std::move(lookup);
}

std::vector<HeardCall> Session::LastHeard() const {
  std::lock_guard lock(mu_);
  std::vector<HeardCall> out(heard_.begin(), heard_.end());
  if (!out.empty() && out.front().Active) out.front().Seconds = SecondsSince(callStart_);
  return out;
}

void Session::endCall() {
  if (heard_.empty() || !heard_.front().Active) return;
  heard_.front().Active = false;
  heard_.front().Seconds = SecondsSince(callStart_);
}

void Session::setTalker(const std::string& talker) {
  // A repeated report of the talker on the air continues the same call.
  if (!talker.empty() && talker == state_.Talker && !heard_.empty() && heard_.front().Active) return;
  endCall();
  state_.Talker = talker;
  state_.TalkerCallsign.clear();
  state_.TalkerName.clear();
  state_.TalkerAlias.clear();
  if (talker.empty()) return;

  const bool dmr = active_ && active_->Mode == store::kModeDmr;
  if (!dmr) {
    // A reflector's talker notice names the station by its callsign.
    state_.TalkerCallsign = talker;
  } else if (const auto id = DmrId(talker); id && lookup_) {
    if (auto caller = lookup_(*id)) {
      state_.TalkerCallsign = std::move(caller->callsign);
      state_.TalkerName = std::move(caller->name);
    }
  }
  HeardCall call;
  call.Time = ClockTime();
  call.Talker = talker;
  call.Callsign = state_.TalkerCallsign;
  call.Name = state_.TalkerName;
  call.Talkgroup = state_.Talkgroup;
  call.Active = true;
  heard_.push_front(std::move(call));
  if (heard_.size() > kMaxHeard) heard_.pop_back();
  callStart_ = std::chrono::steady_clock::now();
}

void Session::setTalkerAlias(const std::string& alias) {
  if (state_.Talker.empty()) return;  // an alias without a call names nobody
  state_.TalkerAlias = alias;
  if (!heard_.empty() && heard_.front().Active) heard_.front().Alias = alias;
}

}  // namespace corvimesh::session
