// Wakes tasks blocked in sys::Poll: a socket-like handle that becomes
// readable on Fire and stays so. An eventfd on Linux; on Windows, where
// WSAPoll takes sockets only, a loopback UDP socket that sends itself one
// datagram.
#pragma once

#include <atomic>

#include "base/socket_sys.h"

namespace corvimesh {

class PollWaker {
 public:
  PollWaker();
  ~PollWaker();
  PollWaker(const PollWaker&) = delete;
  PollWaker& operator=(const PollWaker&) = delete;

  // Any task, any number of times.
  void Fire() const;
  // True once Fire was called.
  bool Fired() const;
  // For the read set of a poll; kNoSocket when the system would not make
  // one (then only Fired tells).
  sys::Socket Handle() const { return handle_; }

 private:
  sys::Socket handle_ = sys::kNoSocket;
  mutable std::atomic<bool> fired_{false};
};

}  // namespace corvimesh
