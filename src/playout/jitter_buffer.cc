#include "playout/jitter_buffer.h"

#include <algorithm>

namespace corvimesh::playout {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr std::uint64_t kPlayedHistory = 64;
// Transits remembered at most: a real stream leaves one per datagram, a
// window's worth (250 of 20 ms datagrams); a flood keeps only its newest, so
// what each Put and Get looks through stays bounded.
constexpr std::size_t kMaxTransits = 512;
// Sequence distances are clamped here before they are turned into time, so
// that no count, however far, overflows a duration (2^32 frames: years).
constexpr std::uint64_t kFarFrames = std::uint64_t{1} << 32;

std::int64_t FramesBetween(std::uint64_t from, std::uint64_t to) {
  if (to >= from) return static_cast<std::int64_t>(std::min(to - from, kFarFrames));
  return -static_cast<std::int64_t>(std::min(from - to, kFarFrames));
}

}  // namespace

microseconds JitterBuffer::Transit(std::uint64_t seq, Clock::time_point t) const {
  return duration_cast<microseconds>(t - origin_) -
         FramesBetween(originSeq_, seq) * duration_cast<microseconds>(config_.frame);
}

microseconds JitterBuffer::Smallest() const {
  Duration smallest = transits_.front().second;
  for (const auto& t : transits_) smallest = std::min(smallest, t.second);
  return smallest;
}

void JitterBuffer::Remember(Duration transit, Clock::time_point now) {
  while (!transits_.empty() && now - transits_.front().first > config_.window) transits_.pop_front();
  // Further than the deepest buffer from every other frame: a stray, or a
  // path no delay could follow; it would only drag the delay to a bound.
  if (!transits_.empty()) {
    const Duration smallest = Smallest();
    const Duration maxDepth = config_.maxDepth;
    if (transit > smallest + maxDepth || transit < smallest - maxDepth) return;
  }
  transits_.emplace_back(now, transit);
  if (transits_.size() > kMaxTransits) transits_.pop_front();
}

microseconds JitterBuffer::PriorDepth() const {
  // The first call waits the configured depth; later ones the jitter the
  // last call measured, as the path is likely the same.
  if (!knowJitter_) return config_.initialDepth;
  return std::clamp<Duration>(lastJitter_ + config_.guard, config_.minDepth, config_.maxDepth);
}

microseconds JitterBuffer::TargetOffset() const {
  const Duration minDepth = config_.minDepth;
  const Duration maxDepth = config_.maxDepth;
  if (transits_.empty()) return minDepth;
  auto [lo, hi] = std::minmax_element(transits_.begin(), transits_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
  const Duration smallest = lo->second;
  Duration target = hi->second + config_.guard;
  // Until a call has a window of its own, its few transits understate the
  // jitter: the prior depth holds, rather than shrinking and growing back.
  if (lastArrival_ - firstArrival_ < config_.window) target = std::max(target, smallest + PriorDepth());
  return std::clamp<Duration>(target, smallest + minDepth, smallest + maxDepth);
}

microseconds JitterBuffer::TargetDepth() const {
  if (transits_.empty()) return config_.minDepth;
  return TargetOffset() - Smallest();
}

bool JitterBuffer::WasPlayed(std::uint64_t seq) const {
  const std::uint64_t back = next_ - 1 - seq;
  return back < kPlayedHistory && ((played_ >> back) & 1U) != 0;
}

bool JitterBuffer::TakeFarAhead(std::uint64_t firstSeq, std::span<const Payload> frames, Clock::time_point now) {
  if (!inCall_ || firstSeq < Head() + config_.capacity) return true;
  // A stream that jumps far ahead (the sender's count started over, or a
  // long outage) starts over there rather than concealing the whole gap;
  // but one datagram alone may be a stray, and the call goes on meanwhile.
  const bool confirms = ahead_ && firstSeq != ahead_->seq && firstSeq + config_.capacity > ahead_->seq &&
                        firstSeq < ahead_->seq + config_.capacity &&
                        now - ahead_->at <= config_.stallEnd;
  if (!confirms) {
    ahead_ = Held{firstSeq, {frames.begin(), frames.end()}, now};
    return false;
  }
  Held held = std::move(*ahead_);
  ahead_.reset();
  EndCall();
  (void)Put(held.seq, held.frames, held.at);
  return true;
}

PutResult JitterBuffer::PutFrame(std::uint64_t seq, const Payload& frame, Clock::time_point now) {
  PutResult r = PutResult::kAccepted;
  if (playing_ && seq < next_) {
    r = WasPlayed(seq) ? PutResult::kDuplicate : PutResult::kLate;
  } else if (frames_.contains(seq)) {
    r = PutResult::kDuplicate;
  } else if (seq >= Head() + config_.capacity) {
    r = PutResult::kLate;  // beyond what is kept: dropped like a late one
  } else if (!playing_ && !frames_.empty() && seq < frames_.begin()->first && !transits_.empty() &&
             Transit(seq, now) >= Smallest() + Duration(config_.maxDepth)) {
    // Before the earliest frame by more than the deepest wait: no delay
    // could have held it, so it is not this call's start but a straggler
    // from before it.
    r = PutResult::kLate;
  }
  if (r == PutResult::kAccepted) {
    frames_.emplace(seq, frame);
  } else if (r == PutResult::kDuplicate) {
    ++stats_.duplicates;
  } else {
    ++stats_.late;
  }
  return r;
}

PutResult JitterBuffer::Put(std::uint64_t firstSeq, std::span<const Payload> frames, Clock::time_point now) {
  if (frames.empty()) return PutResult::kAccepted;
  if (!TakeFarAhead(firstSeq, frames, now)) return PutResult::kAhead;
  // A frame of a call that has ended, arriving after its end: too late.
  if (!inCall_ && endedBefore_ && firstSeq < *endedBefore_) {
    stats_.late += frames.size();
    return PutResult::kLate;
  }
  if (!inCall_) {
    inCall_ = true;
    playing_ = false;
    ending_ = false;
    origin_ = now;
    originSeq_ = firstSeq;
    firstArrival_ = now;
    frames_.clear();
    transits_.clear();
    played_ = 0;
    concealRun_ = 0;
  }

  std::optional<PutResult> result;
  bool fresh = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const PutResult r = PutFrame(firstSeq + i, frames[i], now);
    if (r != PutResult::kDuplicate) fresh = true;
    if (!result) result = r;
  }
  // A duplicate datagram says nothing about the path's delay; a late one
  // says the most.
  if (fresh) {
    lastArrival_ = now;
    Remember(Transit(firstSeq, now), now);
  }
  return *result;
}

bool JitterBuffer::WantsShrink(Clock::time_point now) const {
  if (!playing_ || ending_ || !frames_.contains(next_)) return false;
  // Early in a call the excess is mostly how late its first frame happened
  // to be; every skip shifts the rest of the call, so only a large excess
  // is taken back then.
  const int frames = lastArrival_ - firstArrival_ < config_.window ? 2 : 1;
  return CurrentOffset(now) - frames * Duration(config_.frame) >= TargetOffset();
}

void JitterBuffer::EndCall() {
  endedBefore_ = playing_ ? next_ : (frames_.empty() ? originSeq_ : frames_.rbegin()->first + 1);
  ahead_.reset();
  concealRun_ = 0;
  if (!transits_.empty()) {
    auto [lo, hi] = std::minmax_element(transits_.begin(), transits_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    lastJitter_ = hi->second - lo->second;
    knowJitter_ = true;
  }
  inCall_ = false;
  playing_ = false;
  ending_ = false;
  frames_.clear();
  transits_.clear();
}

Slot JitterBuffer::Get(Clock::time_point now) {
  Slot slot;
  if (!inCall_) return slot;
  if (!playing_) {
    if (frames_.empty()) {
      if (ending_ || now - lastArrival_ >= config_.stallEnd) EndCall();
      return slot;
    }
    const std::uint64_t head = frames_.begin()->first;
    // A call that has already ended plays at once: nothing more will come.
    if (!ending_ && Transit(head, now) < TargetOffset()) return slot;
    playing_ = true;
    next_ = head;
    played_ = 0;
    slot.callStart = true;
  }

  auto it = frames_.find(next_);
  if (it != frames_.end()) {
    slot.kind = Slot::kFrame;
    slot.seq = next_;
    slot.payload = std::move(it->second);
    frames_.erase(it);
    played_ = (played_ << 1) | 1U;
    ++next_;
    ++stats_.played;
    concealRun_ = 0;
    return slot;
  }

  const bool stalled = frames_.empty() && (ending_ || now - lastArrival_ >= config_.stallEnd);
  // A gap that outlasts what any delay could wait out is not concealed on
  // (a stray far ahead, or a path gone for good): the call ends here.
  const bool tooLong = (concealRun_ + 1) * Duration(config_.frame) > Duration(config_.maxConceal);
  if (stalled || tooLong) {
    EndCall();
    return Slot{};
  }
  ++concealRun_;
  slot.kind = Slot::kLost;
  slot.seq = next_;
  ++stats_.concealed;
  // Below the target the frame may still come: wait for it a tick (the
  // delay grows). At or above it, it is lost: play on past it.
  if (!ending_ && CurrentOffset(now) < TargetOffset()) return slot;
  played_ <<= 1;
  ++next_;
  if (auto n = frames_.lower_bound(next_); n != frames_.end()) {
    slot.next = &n->second;
    slot.nextIn = n->first - slot.seq;
  }
  return slot;
}

}  // namespace corvimesh::playout
