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
  EventsTest() { heartbeat_ = 400ms; }

  bool waitWatchers(std::size_t n) {
    for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (sess_->WatcherCount() == n) return true;
    }
    return false;
  }
};

// The frames of a stream's text: "data: <json>" or "event: heartbeat\ndata: {}".
std::vector<std::string> Frames(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0, end; (end = text.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
    out.push_back(text.substr(pos, end - pos));
  }
  return out;
}

std::size_t StateFrames(const std::string& text) {
  std::size_t n = 0;
  for (const std::string& f : Frames(text)) n += f.find("data: {\"status\"") != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(EventsTest, TheStateAtOnceThenOnlyItsChangesAndHeartbeats) {
  auto c = client();
  auto t0 = Clock::now();
  std::string text;
  std::string contentType, cacheControl;
  std::atomic<bool> raised{false};
  auto r = c->Get(
      "/api/events",
      [&](const httplib::Response& res) {
        contentType = res.get_header_value("Content-Type");
        cacheControl = res.get_header_value("Cache-Control");
        return true;
      },
      [&](const char* data, size_t len) {
        text.append(data, len);
        // A level change half-way; a change of less than a meter step later.
        if (!raised && Clock::now() - t0 > 1s) {
          engine_.out = 0.25;
          raised = true;
        } else if (raised && Clock::now() - t0 > 1300ms) {
          engine_.out = 0.2501;
        }
        return Clock::now() - t0 < 2s;
      });
  ASSERT_FALSE(r);  // we ended it
  EXPECT_EQ(contentType, "text/event-stream");
  EXPECT_EQ(cacheControl, "no-cache");

  const std::vector<std::string> frames = Frames(text);
  ASSERT_GE(frames.size(), 3u) << text;
  EXPECT_TRUE(frames[0].starts_with("retry: 1000\ndata: {")) << frames[0];
  std::size_t states = 0, heartbeats = 0;
  for (const std::string& f : frames) {
    if (f == "event: heartbeat\ndata: {}") {
      ++heartbeats;
      continue;
    }
    const std::string json = f.substr(f.find("data: ") + 6);
    ASSERT_EQ(json.find('\n'), std::string::npos) << f;
    auto j = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(j.begin().key(), "status");
    EXPECT_EQ(j["outLevel"], states == 0 ? 0.0 : 0.25);
    ++states;
  }
  // The first state and the level change; nothing for the unchanged time
  // but a heartbeat every 400 ms of silence.
  EXPECT_EQ(states, 2u) << text;
  EXPECT_GE(heartbeats, 2u);
  EXPECT_LE(heartbeats, 5u);
  EXPECT_TRUE(waitWatchers(0));
}

TEST_F(EventsTest, EveryChangeIsSentAndAWakeUpWithoutOneIsNot) {
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("p1", "ANALOG", "h")));
  ASSERT_TRUE(sess_->Connect(*store_->GetProfile("p1")));
  StreamReader quiet(client());
  ASSERT_TRUE(quiet.waitFor(1, 1s));
  EXPECT_TRUE(waitWatchers(1));

  // Wake-ups that change nothing send nothing.
  for (int i = 0; i < 10; ++i) {
    sess_->StopTransmit();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(StateFrames(quiet.text()), 1u);

  // A talker every 30 ms: each one shows up.
  for (int i = 0; i < 20; ++i) {
    linkReports(session::kEventTalker, i % 2 == 0 ? "2260001" : "");
    std::this_thread::sleep_for(30ms);
  }
  quiet.waitFor(21, 1s);
  EXPECT_GE(StateFrames(quiet.text()), 15u) << "a change must send an event of its own";

  // Changes in a flood share frames: 50 a second at most.
  const std::size_t beforeFlood = StateFrames(quiet.text());
  const auto floodStart = Clock::now();
  for (int i = 0; i < 20000 && Clock::now() < floodStart + 500ms; ++i) {
    linkReports(session::kEventTalker, i % 2 == 0 ? "2260001" : "");
  }
  std::this_thread::sleep_for(600ms - (Clock::now() - floodStart));
  const auto floodMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodStart).count();
  EXPECT_LE(StateFrames(quiet.text()) - beforeFlood, static_cast<std::size_t>(floodMs / kEventMinGap.count() + 2));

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
// few tasks and watchers serve them, and the newest still gets changes.
TEST_F(EventsTest, ANewStreamBeyondTheBoundEndsTheOldest) {
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (std::size_t i = 0; i < kMaxEventStreams + 3; ++i) {
    streams.push_back(std::make_unique<StreamReader>(client()));
    ASSERT_TRUE(streams.back()->waitFor(1, 3s));
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(streams[i]->waitEnded(3s)) << i;
  EXPECT_TRUE(waitWatchers(kMaxEventStreams));
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("p1", "ANALOG", "h")));
  ASSERT_TRUE(sess_->Connect(*store_->GetProfile("p1")));
  EXPECT_TRUE(streams.back()->waitFor(2, 3s));
  EXPECT_FALSE(streams[3]->waitEnded(100ms));
}

// The language applies at once, while connected: the state's detail, the
// log lines written before, the error answers, the stored choice, and every
// open stream, which hears of it before the state in the new words.
TEST_F(EventsTest, TheLanguageAppliesAtOnceEverywhere) {
  ASSERT_TRUE(store_->SaveProfile(MakeProfile("p1", "ANALOG", "svx.example")));
  ASSERT_TRUE(sess_->Connect(*store_->GetProfile("p1")));
  {
    std::lock_guard lock(linkMu_);
    linkEvents_(session::Event::Saying(session::kEventConnecting,
                                       Tx("session.retryInBecause", {{"seconds", 4}, {"reason", Tx("audio.deviceGone")}})));
  }
  StreamReader stream(client());
  ASSERT_TRUE(stream.waitFor(1, 1s));
  auto detail = [&] { return nlohmann::json::parse(client()->Get("/api/state")->body)["detail"]; };
  auto log = [&] { return nlohmann::json::parse(client()->Get("/api/log")->body); };
  auto refusal = [&] { return nlohmann::json::parse(client()->Post("/api/talkgroup/select?id=x")->body)["error"]; };
  EXPECT_EQ(detail(), "reconectare în 4 s (placa de sunet nu mai răspunde; aștept să revină)");
  EXPECT_THAT(log()[0].get<std::string>(), ::testing::EndsWith("  conectare la svx.example:5300"));

  auto r = client()->Post("/api/settings", R"({"language":"en"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(detail(), "reconnecting in 4 s (the sound card stopped responding; waiting for it to come back)");
  EXPECT_THAT(log()[0].get<std::string>(), ::testing::EndsWith("  connecting to svx.example:5300"));
  EXPECT_EQ(refusal(), "invalid talkgroup");
  EXPECT_EQ(store_->GetSettings().Language, "en");
  EXPECT_EQ(sess_->State().Status, "conectare") << "the connection goes on";

  const std::string english = "\"reconnecting in 4 s (the sound card";
  for (auto end = Clock::now() + 2s; Clock::now() < end && stream.text().find(english) == std::string::npos;) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string text = stream.text();
  const auto event = text.find("event: language\ndata: \"en\"\n\n");
  ASSERT_NE(event, std::string::npos) << text;
  EXPECT_GT(text.find(english), event) << text;

  // A language the program does not have is refused and changes nothing.
  r = client()->Post("/api/settings", R"({"language":"fr"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(refusal(), "invalid talkgroup");
  r = client()->Post("/api/settings", R"({"language":"ro"})", "application/json");
  EXPECT_EQ(refusal(), "talkgroup invalid");
  stream.close();
}

}  // namespace
}  // namespace corvimesh::web::testing
