// /api/events: the session's state as a server-sent event stream.
#include <chrono>
#include <string>

#include <httplib.h>

#include "web/json_answer.h"
#include "web/server.h"

namespace corvimesh::web {
namespace {

using Clock = std::chrono::steady_clock;

// One open stream: its watcher and its timer. Lives as long as the HTTP
// library keeps the response's content provider, so the watcher is removed
// however the request ends.
class EventStream {
 public:
  explicit EventStream(session::Watcher w) : watcher_(std::move(w)) {}
  ~EventStream() { watcher_.cancel(); }

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  const std::shared_ptr<session::WatchQueue>& queue() const { return watcher_.queue; }

  // Waits for the next tick or change unless this is the first event; false
  // when the wait was ended by the server stopping.
  template <class Stopped>
  bool waitNext(Stopped&& stopped) {
    auto now = Clock::now();
    if (first_) {
      first_ = false;
      next_ = now + kEventInterval;
      sent_ = now;
      return !stopped();
    }
    if (now < next_) watcher_.queue->PopFor(next_ - now);
    if (stopped()) return false;
    // A change sends at once, but not sooner than kEventMinGap after the
    // last frame: changes that come faster share one.
    for (now = Clock::now(); now < sent_ + kEventMinGap && !stopped(); now = Clock::now()) {
      watcher_.queue->PopFor(sent_ + kEventMinGap - now);
    }
    if (stopped()) return false;
    if (now >= next_) {
      // A periodic timer: keep the cadence, but never send a burst to catch up.
      next_ += kEventInterval;
      if (next_ <= now) next_ = now + kEventInterval;
    }
    sent_ = now;
    return true;
  }

 private:
  session::Watcher watcher_;
  bool first_ = true;
  Clock::time_point next_;
  Clock::time_point sent_;  // when the last frame went
};

std::string eventFrame(const session::State& st) { return "data: " + encodeJSON(stateJSON(st)) + "\n\n"; }

}  // namespace

void Server::handleEvents(const httplib::Request&, httplib::Response& w) {
  auto stream = std::make_shared<EventStream>(sess_.Watch());
  const bool open = addStream(stream->queue());
  w.set_header("Cache-Control", "no-cache");
  w.set_chunked_content_provider("text/event-stream", [this, stream, open](size_t, httplib::DataSink& sink) {
    // Ended by the server stopping, or by newer streams (its queue closed).
    if (!open || !stream->waitNext([this, &stream] { return stopped() || stream->queue()->Closed(); })) {
      sink.done();
      return true;
    }
    const std::string frame = eventFrame(sess_.State());
    // A failed write means the client went away: end the request.
    return sink.write(frame.data(), frame.size());
  });
}

bool Server::addStream(const std::shared_ptr<session::WatchQueue>& queue) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  std::erase_if(streams_, [](const auto& q) { return q.expired(); });
  if (streams_.size() >= kMaxEventStreams) {
    if (auto oldest = streams_.front().lock()) oldest->Close();
    streams_.erase(streams_.begin());
  }
  streams_.push_back(queue);
  return true;
}

bool Server::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Server::Stop() {
  std::vector<std::weak_ptr<session::WatchQueue>> streams;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    streams.swap(streams_);
  }
  // A closed queue wakes its stream at once; the session only offers
  // wake-ups, so closing it costs the session nothing.
  for (auto& weak : streams) {
    if (auto q = weak.lock()) q->Close();
  }
}

}  // namespace corvimesh::web
