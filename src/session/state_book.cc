#include "session/state_book.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "texts/catalogue.h"

namespace corvimesh::session {
namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

StateBook::StateBook() { state_.Status = kStatusDisconnected; }

std::shared_ptr<WatchQueue> StateBook::AddWatcher() {
  auto q = std::make_shared<WatchQueue>(1);
  watchers_.push_back(q);
  return q;
}

void StateBook::RemoveWatcher(const std::shared_ptr<WatchQueue>& q) {
  std::erase_if(watchers_, [&](const auto& w) { return w == q; });
}

void StateBook::Notify() {
  for (const auto& w : watchers_) w->TryPush(std::monostate{});
}

void StateBook::Begin(const store::Profile& p) {
  state_ = {};
  detail_ = {};
  transmitCut_ = {};
  state_.Status = kStatusConnecting;
  state_.Profile = p.Name;
  state_.ProfileID = p.ID;
  state_.Mode = p.Mode;
  state_.Talkgroup = p.StartTG;
}

void StateBook::Apply(const Event& event, bool dmr) {
  Event ev = event;
  ev.Text = CutText(event.Text, event.Kind == kEventTalker ? kMaxTalkerBytes : kMaxLinkTextBytes);
  switch (ev.Kind) {
    case kEventConnecting:
      state_.Status = kStatusConnecting;
      detail_ = ev.Shown();
      break;
    case kEventConnected:
      state_.Status = kStatusConnected;
      detail_ = ev.Shown();
      break;
    case kEventFailed:
      state_.Status = kStatusFailed;
      detail_ = ev.Shown();
      endCall();
      break;
    case kEventDisconnected:
      endCall();
      state_ = {};
      state_.Status = kStatusDisconnected;
      detail_ = {};
      transmitCut_ = {};
      break;
    case kEventTalker:
      setTalker(ev, dmr);
      break;
    case kEventTalkerAlias:
      setTalkerAlias(ev.Text);
      break;
    case kEventLog:
      break;
  }
  if (ev.Kind != kEventTalker && ev.Kind != kEventTalkerAlias) AddLog(ev.Shown());
}

void StateBook::ShowRetry(const UserText& detail) {
  state_.Status = kStatusConnecting;
  detail_ = detail;
  state_.Talker.clear();
  AddLog(detail);
}

void StateBook::SetTransmitCut(const UserText& why) {
  transmitCut_ = why;
  AddLog(why);
}

void StateBook::AddLog(const UserText& text) {
  if (text.empty()) return;
  log_.push_back({ClockTime(), text});
  while (log_.size() > kMaxLogLines) log_.pop_front();
}

std::vector<std::string> StateBook::Log() const {
  const Language lang = CurrentLanguage();
  std::vector<std::string> out;
  out.reserve(log_.size());
  for (const LogLine& line : log_) out.push_back(line.time + "  " + Render(line.text, lang));
  return out;
}

std::vector<HeardCall> StateBook::LastHeard() const {
  std::vector<HeardCall> out(heard_.begin(), heard_.end());
  if (!out.empty() && out.front().Active) out.front().Seconds = SecondsSince(callStart_);
  return out;
}

void StateBook::endCall() {
  if (heard_.empty() || !heard_.front().Active) return;
  heard_.front().Active = false;
  heard_.front().Seconds = SecondsSince(callStart_);
}

void StateBook::setTalker(const Event& ev, bool dmr) {
  const std::string& talker = ev.Text;
  // A repeated report of the talker on the air continues the same call.
  if (!talker.empty() && talker == state_.Talker && !heard_.empty() && heard_.front().Active) return;
  endCall();
  state_.Talker = talker;
  state_.TalkerCallsign.clear();
  state_.TalkerName.clear();
  state_.TalkerAlias.clear();
  state_.CallTalkgroup.clear();
  state_.CallPrivate = false;
  state_.ServerVoice = false;
  if (talker.empty()) return;

  state_.CallTalkgroup = ev.CallDestination.empty() ? state_.Talkgroup : ev.CallDestination;
  state_.CallPrivate = ev.CallPrivate;
  state_.ServerVoice = ev.ServerVoice;
  if (!dmr) {
    // A reflector's talker notice names the station by its callsign.
    state_.TalkerCallsign = talker;
  } else if (ev.ServerVoice) {
    // Not a station: no name to look up.
  } else if (const auto id = ParseDecimal<std::uint32_t>(talker); id && lookup_) {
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
  call.Talkgroup = state_.CallTalkgroup;
  call.Active = true;
  call.Private = state_.CallPrivate;
  call.Server = state_.ServerVoice;
  heard_.push_front(std::move(call));
  if (heard_.size() > kMaxHeard) heard_.pop_back();
  callStart_ = std::chrono::steady_clock::now();
}

void StateBook::setTalkerAlias(const std::string& alias) {
  if (state_.Talker.empty()) return;  // an alias without a call names nobody
  state_.TalkerAlias = alias;
  if (!heard_.empty() && heard_.front().Active) heard_.front().Alias = alias;
}

}  // namespace corvimesh::session
