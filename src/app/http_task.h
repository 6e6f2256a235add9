// The HTTP server task: serves an already listening socket with the routes
// registered on Routes(), each connection in a task of its own.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "app/listener.h"
#include "base/socket_sys.h"
#include "web/http_server.h"

namespace corvimesh::app {

class HttpTask {
 public:
  // Takes over the listener's socket.
  explicit HttpTask(Listener& listener);
  // Stops.
  ~HttpTask();

  HttpTask(const HttpTask&) = delete;
  HttpTask& operator=(const HttpTask&) = delete;

  // Register routes here before Start.
  web::HttpServer& Routes();

  // Starts serving in a task of its own; a failure of that task is ignored.
  void Start();

  // Closes the listening socket and returns once every request handler has
  // ended (open event streams must be ended first). Safe to call twice.
  void Stop();

 private:
  class Server;
  std::unique_ptr<Server> server_;
  sys::Socket fd_;
  std::atomic<bool> finished_{false};
  std::jthread task_;
};

}  // namespace corvimesh::app
