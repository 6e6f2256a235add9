// The event stream over real HTTP on loopback.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/fixture.h"

namespace corvimesh::web::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads one stream on a task of its own until told to stop or the server
// ends it; keeps the raw text.
class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<httplib::Client> c) : client_(std::move(c)) {
    task_ = std::jthread([this](std::stop_token stop) {
      auto r = client_->Get("/api/events", [&](const char* data, size_t len) {
        std::lock_guard lock(mu_);
        text_.append(data, len);
        return !stop.stop_requested();
      });
      if (r) status_ = r->status;
      ended_ = true;
    });
  }

  // Events received so far.
  std::size_t count() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text_.find("\n\n", pos)) != std::string::npos; pos += 2) ++n;
    return n;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool waitFor(std::size_t events, std::chrono::milliseconds limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (count() >= events) return true;
    }
    return false;
  }
  bool waitEnded(std::chrono::milliseconds limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (ended_) return true;
    }
    return false;
  }
  void close() {
    task_.request_stop();
    task_.join();
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  mutable std::mutex mu_;
  std::string text_;
  std::atomic<bool> ended_{false};
  std::atomic<int> status_{0};
  std::jthread task_;
};

class EventsTest : public WebTest {
 protected:
  bool waitWatchers(std::size_t n) {
    for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (sess_->WatcherCount() == n) return true;
    }
    return false;
  }
};

TEST_F(EventsTest, FramesAndCadence) {
  engine_.out = 0.25;
  auto c = client();
  auto t0 = Clock::now();
  std::string text;
  std::string contentType, cacheControl;
  auto r = c->Get(
      "/api/events",
      [&](const httplib::Response& res) {
        contentType = res.get_header_value("Content-Type");
        cacheControl = res.get_header_value("Cache-Control");
        return true;
      },
      [&](const char* data, size_t len) {
        text.append(data, len);
        return Clock::now() - t0 < 2s;
      });
  ASSERT_FALSE(r);  // we ended it
  EXPECT_EQ(contentType, "text/event-stream");
  EXPECT_EQ(cacheControl, "no-cache");

  // Nothing but "data: <one line of JSON>\n\n".
  std::vector<std::string> events;
  for (std::size_t pos = 0, end; (end = text.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
    events.push_back(text.substr(pos, end - pos));
  }
  // 2 s at 80 ms: 25 ticks plus the first event; loose bounds for slow builds.
  EXPECT_GE(events.size(), 15u);
  EXPECT_LE(events.size(), 30u);
  for (const std::string& e : events) {
    ASSERT_TRUE(e.starts_with("data: ")) << e;
    ASSERT_EQ(e.find('\n'), std::string::npos) << e;
    auto j = nlohmann::ordered_json::parse(e.substr(6));
    EXPECT_EQ(j.begin().key(), "status");
    EXPECT_EQ(j["status"], "deconectat");
    EXPECT_EQ(j["outLevel"], 0.25);
  }
  EXPECT_TRUE(waitWatchers(0));
}

TEST_F(EventsTest, FirstEventAtOnceAndAnExtraOneOnEveryChange) {
  StreamReader quiet(client());
  ASSERT_TRUE(quiet.waitFor(1, 1s));
  EXPECT_TRUE(waitWatchers(1));

  // While the state changes every 20 ms the stream sends about one event per
  // change on top of the ticks; without changes, about 12 a second.
  const std::size_t before = quiet.count();
  auto end = Clock::now() + 1s;
  for (int i = 0; i < 50 && Clock::now() < end; ++i) {
    sess_->StopTransmit();  // wakes the watchers in any status
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t busy = quiet.count() - before;
  EXPECT_GE(busy, 25u) << "a change must send an event of its own";

  // Changes in a flood share frames: 50 a second at most.
  const std::size_t beforeFlood = quiet.count();
  const auto floodStart = Clock::now();
  for (int i = 0; i < 20000 && Clock::now() < floodStart + 500ms; ++i) sess_->StopTransmit();
  std::this_thread::sleep_for(500ms - (Clock::now() - floodStart));
  const auto floodMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodStart).count();
  EXPECT_LE(quiet.count() - beforeFlood, static_cast<std::size_t>(floodMs / kEventMinGap.count() + 2));

  // A change shows up in the very next event.
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("p1", "ANALOG", "h")));
  ASSERT_TRUE(sess_->Connect(*store_->GetProfile("p1")));
  ASSERT_TRUE(quiet.waitFor(quiet.count() + 1, 1s));
  EXPECT_THAT(quiet.text(), ::testing::HasSubstr(R"("status":"conectat")"));

  quiet.close();
  EXPECT_TRUE(waitWatchers(0)) << "closing the client removes its watcher";
}

TEST_F(EventsTest, StopEndsEveryStreamAndLeavesRequestsAnswered) {
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(std::make_unique<StreamReader>(client()));
  for (auto& s : streams) ASSERT_TRUE(s->waitFor(1, 3s));
  ASSERT_TRUE(waitWatchers(8));

  // Eight open streams still leave workers for ordinary requests.
  for (int i = 0; i < 10; ++i) {
    auto r = client()->Get("/api/state");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }

  web_->Stop();
  for (auto& s : streams) EXPECT_TRUE(s->waitEnded(3s));
  EXPECT_TRUE(waitWatchers(0));

  // A stream opened after Stop ends at once with its first event unsent.
  auto r = client()->Get("/api/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(waitWatchers(0));
}

// Streams beyond the bound end the oldest: however many are opened, a
// few tasks and watchers serve them, and the newest keeps going.
TEST_F(EventsTest, ANewStreamBeyondTheBoundEndsTheOldest) {
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (std::size_t i = 0; i < kMaxEventStreams + 3; ++i) {
    streams.push_back(std::make_unique<StreamReader>(client()));
    ASSERT_TRUE(streams.back()->waitFor(1, 3s));
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(streams[i]->waitEnded(3s)) << i;
  EXPECT_TRUE(waitWatchers(kMaxEventStreams));
  const std::size_t before = streams.back()->count();
  EXPECT_TRUE(streams.back()->waitFor(before + 2, 3s));
  EXPECT_FALSE(streams[3]->waitEnded(100ms));
}

}  // namespace
}  // namespace corvimesh::web::testing
