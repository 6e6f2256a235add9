#include "playout/packet_timeline.h"

#include <algorithm>

namespace corvimesh::playout {
namespace {

// Further than this from the newest packet, in packets, a sequence number
// belongs to another count: the buffer could not hold the gap anyway.
constexpr std::uint64_t kFar = 256;
// Room left below a fresh anchor for packets that arrive before it.
constexpr std::uint64_t kRoom = 1024;

}  // namespace

std::uint64_t PacketTimeline::Place(std::uint64_t seq, std::uint64_t frames) {
  frames = std::max<std::uint64_t>(frames, 1);
  std::uint64_t first = 0;
  if (anchored_ && seq >= anchorSeq_ && seq - anchorSeq_ <= kFar) {
    first = anchorFrame_ + (seq - anchorSeq_) * anchorFrames_;
  } else if (anchored_ && seq < anchorSeq_ && anchorSeq_ - seq <= kFar) {
    // Overtaken by later packets: placed back from the newest, in its own
    // length, which is the call's.
    return anchorFrame_ - (anchorSeq_ - seq) * frames;
  } else {
    first = end_ + kRoom;
  }
  anchored_ = true;
  anchorSeq_ = seq;
  anchorFrame_ = first;
  anchorFrames_ = frames;
  end_ = std::max(end_, first + frames);
  return first;
}

}  // namespace corvimesh::playout
