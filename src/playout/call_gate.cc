#include "playout/call_gate.h"

namespace corvimesh::playout {

void CallGate::Finish(Clock::time_point now) {
  active_ = false;
  held_ = true;
  hangUntil_ = now + config_.hang;
}

CallGate::Verdict CallGate::Offer(const CallKey& key, Clock::time_point now) {
  if (active_ && now - lastSeen_ >= config_.timeout) Finish(lastSeen_ + config_.timeout);
  if (active_) {
    if (!(key == key_)) return Verdict::kIgnore;
    lastSeen_ = now;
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
  return Verdict::kNewCall;
}

bool CallGate::End(const CallKey& key, Clock::time_point now) {
  if (!active_ || !(key == key_)) return false;
  Finish(now);
  return true;
}

bool CallGate::Expire(Clock::time_point now) {
  if (!active_ || now - lastSeen_ < config_.timeout) return false;
  Finish(now);
  return true;
}

}  // namespace corvimesh::playout
