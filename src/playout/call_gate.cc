#include "playout/call_gate.h"

namespace corvimesh::playout {

void CallGate::Finish(Clock::time_point now) {
  active_ = false;
  // A stray leaves no hang time: nothing of it is left to play out.
  held_ = datagrams_ > 1;
  hangUntil_ = now + config_.hang;
}

CallGate::Verdict CallGate::Offer(const CallKey& key, Clock::time_point now) {
  if (active_ && now >= Deadline()) Finish(Deadline());
  if (active_) {
    if (!(key == key_)) return Verdict::kIgnore;
    lastSeen_ = now;
    ++datagrams_;
    return Verdict::kPlay;
  }
  if (held_ && now < hangUntil_) {
    // Stragglers of the ended call (overtaken by its terminator on the way)
    // still play if they are in time; nothing else starts yet.
    return key == key_ ? Verdict::kPlay : Verdict::kIgnore;
  }
  active_ = true;
  held_ = false;
  key_ = key;
  lastSeen_ = now;
  datagrams_ = 1;
  return Verdict::kNewCall;
}

bool CallGate::End(const CallKey& key, Clock::time_point now) {
  if (!active_ || !(key == key_)) return false;
  Finish(now);
  return true;
}

bool CallGate::Expire(Clock::time_point now) {
  if (!active_ || now < Deadline()) return false;
  Finish(now);
  return true;
}

}  // namespace corvimesh::playout
