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
// Not thread-safe; used by the receive task only.
#pragma once

#include <cstdint>

namespace corvimesh::playout {

class PacketTimeline {
 public:
  // The first frame of packet `seq`, lasting `frames` (at least 1) frames.
  std::uint64_t Place(std::uint64_t seq, std::uint64_t frames);

 private:
  bool anchored_ = false;
  // The newest packet placed: its sequence, first frame and length.
  std::uint64_t anchorSeq_ = 0;
  std::uint64_t anchorFrame_ = 0;
  std::uint64_t anchorFrames_ = 1;
  // One past the last frame of any packet placed.
  std::uint64_t end_ = 0;
};

}  // namespace corvimesh::playout
