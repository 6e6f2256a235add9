// A fixed-capacity FIFO of samples that keeps the newest when it overflows.
// Its storage is allocated once, at construction, so that the sound callback
// can push and take without touching the heap. Not thread-safe: the engine
// guards it with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvimesh::audio {

class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buf_(capacity) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }
  void clear() { head_ = size_ = 0; }

  // Appends; when the total exceeds the capacity, the oldest samples are
  // dropped so that exactly capacity() remain.
  void push(std::span<const std::int16_t> in) {
    const std::size_t cap = buf_.size();
    if (cap == 0) return;
    if (in.size() >= cap) {
      in = in.subspan(in.size() - cap);
      head_ = 0;
      size_ = 0;
    }
    const std::size_t drop = size_ + in.size() > cap ? size_ + in.size() - cap : 0;
    head_ = (head_ + drop) % cap;
    size_ -= drop;
    std::size_t tail = (head_ + size_) % cap;
    for (std::int16_t s : in) {
      buf_[tail] = s;
      if (++tail == cap) tail = 0;
    }
    size_ += in.size();
  }

  // Moves the out.size() oldest samples into out; the caller makes sure
  // that many are queued.
  void take(std::span<std::int16_t> out) {
    const std::size_t cap = buf_.size();
    for (std::int16_t& s : out) {
      s = buf_[head_];
      if (++head_ == cap) head_ = 0;
    }
    size_ -= out.size();
  }

 private:
  std::vector<std::int16_t> buf_;
  std::size_t head_ = 0;  // index of the oldest sample
  std::size_t size_ = 0;
};

}  // namespace corvimesh::audio
