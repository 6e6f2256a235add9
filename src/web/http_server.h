// The HTTP server the API runs on: cpp-httplib's routing and answers behind
// a front of our own that reads each request with firm limits.
//
//   web::HttpServer http;
//   api->Mount(http);
//   ... http.listen_after_bind() on its own task ...
//   http.stop();   // wakes every connection; returns once they have ended
//
// What the front adds to the library:
//   - a request's head and body must arrive within kRequestDeadline of the
//     moment the server began waiting for it, however slowly it trickles;
//   - a body announced as longer than kMaxBodyBytes is answered 413 without
//     reading it; a head over kMaxHeadBytes is answered 431;
//   - a request with neither Content-Length nor Transfer-Encoding has an
//     empty body (RFC 9112 section 6.3), not one that lasts until the client
//     closes;
//   - every connection gets a task of its own (up to kMaxConnectionTasks), so
//     that slow clients never queue the page's requests behind them;
//   - stop() wakes every connection waiting to read or write at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

#include "base/poll_waker.h"

namespace corvimesh::web {

// The largest real body is a profile of a few hundred bytes.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::chrono::milliseconds kRequestDeadline{3000};
// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::milliseconds kKeepAliveWait{1000};
// A write that makes no progress for this long ends the connection.
inline constexpr std::chrono::milliseconds kWriteStall{5000};
// Connections served at once; more wait for a free task.
inline constexpr std::size_t kMaxConnectionTasks = 512;

class HttpServer : public httplib::Server {
 public:
  HttpServer();
  ~HttpServer() override;

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Like httplib::Server::bind_to_any_port, with the system's longest queue
  // of connections waiting to be accepted: the library's short one makes a
  // burst of connections wait for the client's second try (a second or more).
  int bind_to_any_port(const std::string& host, int socket_flags = 0);

  // Like httplib::Server::stop, and wakes connections blocked on the client.
  void stop();

 private:
  bool process_and_close_socket(socket_t sock) override;

  PollWaker stop_;  // fired by stop()
};

}  // namespace corvimesh::web
