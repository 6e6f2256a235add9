#include "playout/packet_timeline.h"

#include <algorithm>
#include <cstdint>

namespace corvimesh::playout {
namespace {

// Further than this from the newest packet, in packets, a sequence number
// belongs to another count: the buffer could not hold the gap anyway.
constexpr std::uint64_t kFar = 256;
// Room left below a fresh anchor for packets that arrive before it: the
// furthest a packet may be placed back from it.
constexpr std::uint64_t kRoom = kFar * PacketTimeline::kMaxFrames;

}  // namespace

std::optional<std::uint64_t> PacketTimeline::From(const Anchor& a, std::uint64_t seq, std::uint64_t frames) {
  if (seq >= a.seq && seq - a.seq <= kFar) return a.frame + (seq - a.seq) * a.frames;
  // Overtaken by later packets: placed back from the newest, in its own
  // length, which is the call's.
  if (seq < a.seq && a.seq - seq <= kFar && a.frame >= (a.seq - seq) * frames) {
    return a.frame - (a.seq - seq) * frames;
  }
  return std::nullopt;
}

std::uint64_t PacketTimeline::Place(std::uint64_t seq, std::uint64_t frames) {
  frames = std::clamp<std::uint64_t>(frames, 1, kMaxFrames);
  const auto distance = [seq](const std::optional<Anchor>& a) {
    return !a ? UINT64_MAX : (seq >= a->seq ? seq - a->seq : a->seq - seq);
  };
  auto at = anchor_ ? From(*anchor_, seq, frames) : std::nullopt;
  auto again = tentative_ ? From(*tentative_, seq, frames) : std::nullopt;
  // Near both counts: the nearer one.
  if (at && again && distance(tentative_) < distance(anchor_)) at.reset();
  std::uint64_t first = 0;
  if (at) {
    first = *at;
  } else if (again) {
    // A second packet of the far count: it is the count now.
    anchor_ = tentative_;
    tentative_.reset();
    first = *again;
  } else {
    first = end_ + kRoom;
    end_ = first + frames;
    if (anchor_) {
      tentative_ = Anchor{seq, first, frames};
    } else {
      anchor_ = Anchor{seq, first, frames};
    }
    return first;
  }
  // Only a newer packet moves the anchor: one placed back from it does not.
  if (seq >= anchor_->seq) *anchor_ = Anchor{seq, first, frames};
  end_ = std::max(end_, first + frames);
  return first;
}

}  // namespace corvimesh::playout
