// The reflector numbers every datagram it sends a client, heartbeats and
// flush marks included. A receiver that took the numbers of those for lost
// audio would conceal speech that was never sent, so the channels hand on a
// count of audio packets instead: the datagram's number less the non-audio
// datagrams numbered below it.
//
// Used by one channel's receive task only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>

namespace corvimesh::reflector {

class AudioIndex {
 public:
  // A datagram without audio had (unwrapped) number `seq`.
  void Skip(std::uint64_t seq) {
    skipped_.push_back(seq);
    // Old ones are kept as a count: every audio packet still to come is
    // numbered above them.
    if (skipped_.size() > kKept) {
      skipped_.pop_front();
      ++older_;
    }
  }
  // The count of the audio packet with (unwrapped) number `seq`.
  std::uint64_t Of(std::uint64_t seq) const {
    const auto below = std::count_if(skipped_.begin(), skipped_.end(), [seq](std::uint64_t s) { return s < seq; });
    return seq - older_ - static_cast<std::uint64_t>(below);
  }

 private:
  static constexpr std::size_t kKept = 32;
  std::deque<std::uint64_t> skipped_;
  std::uint64_t older_ = 0;
};

}  // namespace corvimesh::reflector
