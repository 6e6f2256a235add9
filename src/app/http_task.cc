#include "app/http_task.h"

#include <chrono>
#include <utility>

namespace corvimesh::app {
namespace {

// How long Stop waits for a just-started task to reach its accept loop.
constexpr auto kStartWait = std::chrono::seconds(2);
constexpr auto kStartPoll = std::chrono::milliseconds(5);

}  // namespace

// httplib binds its own socket; this hands it ours instead, which keeps the
// bind error and the chosen port in our hands.
class HttpTask::Server : public web::HttpServer {
 public:
  void Adopt(sys::Socket fd) { svr_sock_ = fd; }
};

HttpTask::HttpTask(Listener& listener) : server_(std::make_unique<Server>()), fd_(listener.Release()) {}

HttpTask::~HttpTask() {
  Stop();
  sys::CloseSocket(fd_);
}

web::HttpServer& HttpTask::Routes() { return *server_; }

void HttpTask::Start() {
  if (fd_ == sys::kNoSocket || task_.joinable()) return;
  server_->Adopt(std::exchange(fd_, sys::kNoSocket));
  task_ = std::jthread([this] {
    (void)server_->listen_after_bind();
    finished_ = true;
  });
}

void HttpTask::Stop() {
  if (!task_.joinable()) return;
  // stop() acts only on a running server: wait for the task to get there.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!server_->is_running() && !finished_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStartPoll);
  }
  server_->stop();
  task_.join();
}

}  // namespace corvimesh::app
