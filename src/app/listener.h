// A TCP listener opened before the HTTP server starts, so that a failure is
// reported with the system's reason and the chosen port is known.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/socket_sys.h"

namespace corvimesh::app {

class Listener {
 public:
  // Binds and listens on `addr` ("host:port", "[v6]:port"; port 0 lets the
  // system choose; an empty host means every interface).
  [[nodiscard]] static Result<std::unique_ptr<Listener>> Open(std::string_view addr);

  // The actual local address, "127.0.0.1:43210" or "[::1]:43210".
  const std::string& Addr() const { return local_; }

  // Hands the socket over; the listener no longer closes it.
  sys::Socket Release();

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  Listener(sys::Socket fd, std::string local) : fd_(fd), local_(std::move(local)) {}
  sys::Socket fd_;
  std::string local_;
};

}  // namespace corvimesh::app
