// Sequence numbers of a few bits, unwrapped into a 64-bit count that keeps
// growing across wraps: the nearest value to the last one seen, so a
// reordered number a little behind stays behind.
#pragma once

#include <cstdint>
#include <optional>

namespace corvimesh {

template <int Bits>
class SeqUnwrapper {
  static_assert(Bits > 1 && Bits <= 32);

 public:
  static constexpr std::uint64_t kModulus = std::uint64_t{1} << Bits;

  std::uint64_t Unwrap(std::uint32_t seq) {
    const std::uint64_t s = seq & (kModulus - 1);
    if (!last_) {
      // Room below the first value for numbers that arrive reordered.
      last_ = kModulus + s;
      return *last_;
    }
    const std::uint64_t base = *last_ - (*last_ & (kModulus - 1));
    std::uint64_t v = base + s;
    if (v + kModulus / 2 < *last_) {
      v += kModulus;
    } else if (v > *last_ + kModulus / 2 && v >= kModulus) {
      v -= kModulus;
    }
    if (v > *last_) last_ = v;
    return v;
  }
  void Reset() { last_.reset(); }

 private:
  std::optional<std::uint64_t> last_;
};

}  // namespace corvimesh
