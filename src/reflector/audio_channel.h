// What the control client needs of an audio channel, encrypted or plain.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/bounded_queue.h"
#include "base/byte_order.h"
#include "base/seq_unwrap.h"

namespace corvimesh::reflector {

// A received Opus packet and the channel's count of it: from the plain
// channel's 16-bit sequence number or the encrypted channel's counter,
// unwrapped so it only grows, less the datagrams without audio (see
// audio_index.h), so consecutive packets count one apart; the receiver
// orders packets by it.
struct ReceivedAudio {
  std::uint64_t seq = 0;
  Bytes packet;
};
// Received Opus packets; the channel offers them without blocking.
using AudioQueue = BoundedQueue<ReceivedAudio>;
// The control client's log callback: a remark for the log, in the language
// of the moment it is made.
using NoteFn = std::function<void(const std::string&)>;

// Thread notes: every operation may be called from any task, also after
// close, when it does nothing.
class AudioChannel {
 public:
  virtual ~AudioChannel() = default;
  // Stops the channel's tasks and closes its socket; idempotent. Must not be
  // called from the channel's own receive task (through its note callback).
  virtual void close() = 0;
  // One Opus packet to the reflector; dropped when the channel cannot send yet.
  virtual void sendAudio(ByteView packet) = 0;
  // The end-of-transmission marker.
  virtual void sendFlush() = 0;
  // True once a datagram from the reflector came back: the path works both ways.
  virtual bool confirmed() const = 0;
};

}  // namespace corvimesh::reflector
