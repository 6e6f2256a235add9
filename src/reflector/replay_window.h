// Which counters of received encrypted datagrams are taken: one above every
// counter taken so far, or, for datagrams the network reordered, one of the
// kSize below the highest that has not been taken yet. So an authentic
// datagram plays once, however often it is replayed.
//
// Not thread-safe; the owner serialises calls.
#pragma once

#include <cstdint>
#include <optional>

namespace corvimesh::reflector {

class ReplayWindow {
 public:
  // About a second of 20 ms packets, more than any playout delay.
  static constexpr std::uint32_t kSize = 64;

  enum class Verdict {
    kNewest,     // above every counter taken: taken, and now the highest
    kReordered,  // below the highest, not seen yet: taken
    kRefused,    // seen already, or too far below the highest
  };

  Verdict Take(std::uint32_t counter) {
    if (max_ && counter <= *max_) {
      const std::uint32_t back = *max_ - counter;
      if (back == 0 || back > kSize || ((seenBelow_ >> (back - 1)) & 1U) != 0) return Verdict::kRefused;
      seenBelow_ |= std::uint64_t{1} << (back - 1);
      return Verdict::kReordered;
    }
    if (max_) {
      const std::uint32_t ahead = counter - *max_;
      seenBelow_ = ahead > kSize ? 0 : ((seenBelow_ << 1) | 1U) << (ahead - 1);
    }
    max_ = counter;
    return Verdict::kNewest;
  }

 private:
  std::optional<std::uint32_t> max_;
  std::uint64_t seenBelow_ = 0;  // bit i: counter max_ - 1 - i was taken
};

}  // namespace corvimesh::reflector
