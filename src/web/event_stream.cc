// /api/events: the session's state as a server-sent event stream.
//
// What a stream sends:
//   retry: 1000               once, first: how soon the browser comes back
//   data: {state}             at once, and then whenever the state changed
//   event: heartbeat          after kHeartbeatInterval without anything else
//   data: {}
//   event: language           when the user chose another language (in any
//   data: "en"                window): every open page follows
// The state changes wake the stream through the session's watch queue; the
// levels change without a wake-up, so the stream also looks every
// kEventInterval and sends them when they moved by a step the page shows.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "web/json_answer.h"
#include "web/server.h"

namespace corvimesh::web {
namespace {

using Clock = std::chrono::steady_clock;

// One open stream: its watcher and what it sent last. Lives as long as the
// HTTP library keeps the response's content provider, so the watcher is
// removed however the request ends.
class EventStream {
 public:
  EventStream(session::Watcher w, std::chrono::milliseconds heartbeat)
      : watcher_(std::move(w)), heartbeat_(heartbeat) {}
  ~EventStream() { watcher_.cancel(); }

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  const std::shared_ptr<session::WatchQueue>& queue() const { return watcher_.queue; }

  // The next frame to send, waiting until there is one; empty when the
  // server is stopping or newer streams ended this one.
  template <class GetState, class Stopped>
  std::string next(GetState&& getState, Stopped&& stopped) {
    if (first_) {
      first_ = false;
      last_ = getState();
      language_ = CurrentLanguage();
      sentAt_ = Clock::now();
      return fmt::format("retry: {}\n{}", kStreamRetry.count(), stateFrame(last_));
    }
    for (;;) {
      watcher_.queue->PopFor(kEventInterval);
      if (stopped()) return {};
      // Before the state, whose texts are in the new language already.
      if (const Language lang = CurrentLanguage(); lang != language_) {
        language_ = lang;
        sentAt_ = Clock::now();
        return fmt::format("event: language\ndata: \"{}\"\n\n", LanguageCode(lang));
      }
      // Changes faster than kEventMinGap share one frame: the state is read
      // once that long has passed since the last one.
      for (auto t = Clock::now(); t < sentAt_ + kEventMinGap; t = Clock::now()) {
        watcher_.queue->PopFor(sentAt_ + kEventMinGap - t);
        if (stopped()) return {};
      }
      const session::State now = getState();
      if (!(now == last_)) {
        last_ = now;
        sentAt_ = Clock::now();
        return stateFrame(last_);
      }
      if (Clock::now() - sentAt_ >= heartbeat_) {
        sentAt_ = Clock::now();
        return "event: heartbeat\ndata: {}\n\n";
      }
    }
  }

 private:
  static std::string stateFrame(const session::State& st) { return "data: " + encodeJSON(stateJSON(st)) + "\n\n"; }

  session::Watcher watcher_;
  const std::chrono::milliseconds heartbeat_;
  bool first_ = true;
  session::State last_;  // as sent: levels in shown steps
  Language language_ = kDefaultLanguage;  // of the texts sent last
  Clock::time_point sentAt_;
};

}  // namespace

void Server::handleEvents(const httplib::Request&, httplib::Response& w) {
  auto stream = std::make_shared<EventStream>(sess_.Watch(), heartbeat_);
  const bool open = addStream(stream->queue());
  w.set_header("Cache-Control", "no-cache");
  w.set_chunked_content_provider("text/event-stream", [this, stream, open](size_t, httplib::DataSink& sink) {
    const auto ended = [this, &stream] { return stopped() || stream->queue()->Closed(); };
    const std::string frame = open ? stream->next([this] { return shownState(sess_.State()); }, ended) : "";
    if (frame.empty()) {
      sink.done();
      return true;
    }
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
