// Places packets whose sequence numbers count packets, not time, on the
// jitter buffer's grid of frames: a reflector's Opus packets last 20, 40 or
// 60 ms, as the sending node chose, and take one, two or three frames.
//
//   PacketTimeline t;
//   std::uint64_t first = t.Place(seq, 3);   // a 60 ms packet: frames first..first+2
//
// A packet is placed from the newest one before it, assuming the packets
// between (not arrived yet, or lost) last as long as that one: a node keeps
// its packet length through a call. Numbers are placed so that they only
// grow across calls, and a sequence that jumps (the link logged in again)
// starts after everything placed so far.
//
// A lone packet far from the count (a stray) is placed out there too, but
// the count keeps its anchor: the next packet near the old count still
// lands where it belongs. Only a second packet near the stray makes its
// count the one to follow.
//
// Not thread-safe; used by the receive task only.
#pragma once

#include <cstdint>
#include <optional>

namespace corvimesh::playout {

class PacketTimeline {
 public:
  // Longer packets are placed as this many frames (Opus's longest, 120 ms).
  static constexpr std::uint64_t kMaxFrames = 6;

  // The first frame of packet `seq`, lasting `frames` (1 to kMaxFrames)
  // frames.
  std::uint64_t Place(std::uint64_t seq, std::uint64_t frames);

 private:
  // A packet placed: its sequence, first frame and length.
  struct Anchor {
    std::uint64_t seq = 0;
    std::uint64_t frame = 0;
    std::uint64_t frames = 1;
  };
  // Where `seq` lands counted from `a`, if it is near enough.
  static std::optional<std::uint64_t> From(const Anchor& a, std::uint64_t seq, std::uint64_t frames);

  std::optional<Anchor> anchor_;     // the newest packet of the count followed
  std::optional<Anchor> tentative_;  // a packet far from it, not followed yet
  // One past the last frame of any packet placed.
  std::uint64_t end_ = 0;
};

}  // namespace corvimesh::playout
