#include "playout/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/seq_unwrap.h"
#include "playout/packet_timeline.h"

namespace corvimesh::playout {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const Clock::time_point kT0 = Clock::time_point{} + 1h;

// One datagram: its first frame's sequence number, its frame count and when
// it arrives (ms after kT0).
struct Arrival {
  std::uint64_t seq;
  int frames;
  int atMs;
};

// What a run of 20 ms ticks played: 'F'+seq for a frame, 'L' for a
// concealed slot; ticks with nothing to play are left out.
struct Played {
  std::vector<std::int64_t> frames;  // sequence played, -1 for a concealed slot
  std::map<std::uint64_t, int> playedAtMs;
  int concealed = 0;
  int firstPlayMs = -1;
};

Payload FrameOf(std::uint64_t seq) { return Payload{static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8)}; }
std::uint64_t SeqOf(const Payload& p) { return p[0] | (std::uint64_t{p[1]} << 8); }

// Feeds `arrivals` (sorted by time) and ticks every 20 ms from `tickPhaseMs`
// until `untilMs`. `end` marks the call ended after the last arrival.
Played Play(JitterBuffer& jb, std::vector<Arrival> arrivals, int untilMs, bool end = true, int tickPhaseMs = 1) {
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
  Played run;
  std::size_t next = 0;
  for (int t = tickPhaseMs; t < untilMs; t += 20) {
    // Everything that arrived before this tick.
    for (; next < arrivals.size() && arrivals[next].atMs <= t; ++next) {
      std::vector<Payload> frames;
      for (int i = 0; i < arrivals[next].frames; ++i) frames.push_back(FrameOf(arrivals[next].seq + i));
      (void)jb.Put(arrivals[next].seq, frames, kT0 + milliseconds(arrivals[next].atMs));
      if (end && next + 1 == arrivals.size()) jb.End();
    }
    Slot s = jb.Get(kT0 + milliseconds(t));
    if (s.kind == Slot::kIdle) continue;
    if (run.firstPlayMs < 0) run.firstPlayMs = t;
    if (s.kind == Slot::kFrame) {
      run.frames.push_back(static_cast<std::int64_t>(SeqOf(s.payload)));
      run.playedAtMs[SeqOf(s.payload)] = t;
    } else {
      run.frames.push_back(-1);
      ++run.concealed;
    }
  }
  return run;
}

// A call of `n` datagrams of `per` frames sent every per*20 ms, each with an
// extra delay from `delays` (cycled).
std::vector<Arrival> Call(int n, int per, std::vector<int> delays, std::uint64_t firstSeq = 100) {
  std::vector<Arrival> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({firstSeq + static_cast<std::uint64_t>(i * per), per,
                   i * per * 20 + delays[static_cast<std::size_t>(i) % delays.size()]});
  }
  return out;
}

std::vector<std::int64_t> Seqs(std::uint64_t first, int n) {
  std::vector<std::int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::int64_t>(first) + i);
  return v;
}

TEST(JitterBufferTest, CleanPathPlaysEveryFrameInOrderSoon) {
  for (int per : {1, 3}) {  // Opus packets, DMR datagrams
    SCOPED_TRACE(per);
    JitterBuffer jb(BufferConfig{});
    Played run = Play(jb, Call(60 / per, per, {0}), 2000);
    EXPECT_EQ(run.frames, Seqs(100, 60));
    EXPECT_EQ(run.concealed, 0);
    // Started once the starting depth was buffered, and no later.
    EXPECT_GE(run.firstPlayMs, 80);
    EXPECT_LE(run.firstPlayMs, 100);
    EXPECT_FALSE(jb.Playing());
  }
}

TEST(JitterBufferTest, ReorderedAndDuplicatedFramesPlayOnceInOrder) {
  JitterBuffer jb(BufferConfig{});
  // 103 overtakes 102, 105 comes twice.
  std::vector<Arrival> a = {{100, 1, 0}, {101, 1, 20}, {103, 1, 45}, {102, 1, 50}, {104, 1, 80},
                            {105, 1, 100}, {105, 1, 105}, {106, 1, 120}, {107, 1, 140}};
  Played run = Play(jb, a, 600);
  EXPECT_EQ(run.frames, Seqs(100, 8));
  EXPECT_EQ(jb.Stats().duplicates, 1U);
}

TEST(JitterBufferTest, LateFrameIsDroppedNotPlayedOutOfOrder) {
  JitterBuffer jb(BufferConfig{});
  std::vector<Arrival> a = Call(30, 1, {0});
  a[10].atMs += 400;  // far beyond any depth: lost to the player
  Played run = Play(jb, a, 1200);
  std::vector<std::int64_t> want = Seqs(100, 30);
  want[10] = -1;
  EXPECT_EQ(run.frames, want);
  EXPECT_EQ(jb.Stats().late, 1U);
}

// Two frames lost in a row: each concealed slot shows the first frame
// buffered after it and how far on it is (what FEC needs for the whole gap).
TEST(JitterBufferTest, LostFramesAreConcealedWithTheNextFrameAtHand) {
  JitterBuffer jb(BufferConfig{});
  std::vector<Arrival> a = Call(20, 1, {0});
  a.erase(a.begin() + 5, a.begin() + 7);
  std::size_t next = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> losses;  // seq, nextIn
  for (int t = 1; t < 800; t += 20) {
    for (; next < a.size() && a[next].atMs <= t; ++next) {
      std::vector<Payload> f{FrameOf(a[next].seq)};
      (void)jb.Put(a[next].seq, f, kT0 + milliseconds(a[next].atMs));
    }
    Slot s = jb.Get(kT0 + milliseconds(t));
    // Concealed slots past the end of the call (the stall before it ends)
    // have nothing after them.
    if (s.kind != Slot::kLost || s.next == nullptr) continue;
    EXPECT_EQ(SeqOf(*s.next), 107U);
    losses.emplace_back(s.seq, s.nextIn);
  }
  EXPECT_EQ(losses, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{105, 2}, {106, 1}}));
}

// Jitter of 0..60 ms: nothing that arrives is lost, and the delay the
// buffer adds stays near what the jitter needs.
TEST(JitterBufferTest, AdaptsToJitterWithoutLosingLateFrames) {
  for (int per : {1, 3}) {
    SCOPED_TRACE(per);
    JitterBuffer jb(BufferConfig{});
    // A first call teaches the buffer the path; the second is measured.
    const std::vector<int> jitter = {0, 37, 12, 59, 5, 44, 21, 58, 3, 30, 50, 9};
    (void)Play(jb, Call(150 / per, per, jitter), 4000);
    std::vector<Arrival> second = Call(150 / per, per, jitter, 5000);
    Played run = Play(jb, second, 4000);
    EXPECT_EQ(run.frames, Seqs(5000, 150));
    std::vector<int> added;
    for (const Arrival& a : second) added.push_back(run.playedAtMs[a.seq] - a.atMs);
    std::sort(added.begin(), added.end());
    // The latest datagrams still wait a little, the earliest no more than
    // jitter + guard + one tick.
    EXPECT_GE(added.front(), 0);
    EXPECT_LE(added.back(), 60 + 10 + 20 + 1);
  }
}

TEST(JitterBufferTest, GrowsAfterLateArrivalsAndShrinksAfterQuietStretch) {
  BufferConfig cfg;
  cfg.window = 1000ms;
  JitterBuffer jb(cfg);
  // A clean start, one stretch of 80 ms delays, then clean again.
  std::vector<Arrival> a = Call(200, 1, {0});
  for (int i = 50; i < 60; ++i) a[static_cast<std::size_t>(i)].atMs += 80;
  std::size_t next = 0;
  std::vector<std::int64_t> depthMs;
  int shrinks = 0;
  int lastAdded = 0;
  for (int t = 1; t < 4500; t += 20) {
    for (; next < a.size() && a[next].atMs <= t; ++next) {
      std::vector<Payload> f{FrameOf(a[next].seq)};
      (void)jb.Put(a[next].seq, f, kT0 + milliseconds(a[next].atMs));
    }
    Slot s = jb.Get(kT0 + milliseconds(t));
    // Every frame counts as quiet here: shrink whenever the buffer wants to.
    if (s.kind == Slot::kFrame && jb.WantsShrink(kT0 + milliseconds(t))) {
      s = jb.Get(kT0 + milliseconds(t));
      ++shrinks;
    }
    if (s.kind == Slot::kFrame) lastAdded = t - a[SeqOf(s.payload) - 100].atMs;
    depthMs.push_back(std::chrono::duration_cast<milliseconds>(jb.TargetDepth()).count());
  }
  EXPECT_GE(*std::max_element(depthMs.begin(), depthMs.end()), 80);
  EXPECT_LE(depthMs.back(), 30);
  EXPECT_GE(shrinks, 2);
  EXPECT_LE(lastAdded, 20 + 20 + 1);  // minimum depth, one tick, the tick phase
}

TEST(JitterBufferTest, EndedCallPlaysOutAndStalledCallEnds) {
  JitterBuffer jb(BufferConfig{});
  // Ended before playback even started: everything still plays.
  Played shortCall = Play(jb, Call(2, 1, {0}), 400);
  EXPECT_EQ(shortCall.frames, Seqs(100, 2));
  // No end mark: after the last frame the slot is concealed for a while,
  // then the call ends by itself.
  Played stalled = Play(jb, Call(10, 1, {0}, 300), 1000, /*end=*/false);
  EXPECT_EQ(std::count(stalled.frames.begin(), stalled.frames.end(), -1), stalled.concealed);
  EXPECT_GT(stalled.concealed, 0);
  EXPECT_LE(stalled.concealed, 16);
  EXPECT_FALSE(jb.Playing());
  // A straggler of the ended call is late, not the start of another.
  std::vector<Payload> one{FrameOf(305)};
  EXPECT_EQ(jb.Put(305, one, kT0 + 1100ms), PutResult::kLate);
  EXPECT_EQ(jb.Put(400, one, kT0 + 1100ms), PutResult::kAccepted);
}

// Stray packets through the reflector's path (packet numbers placed on the
// frame grid, then the buffer), against what a stray may cost at most:
// nothing placed before the call's first packet plays, no run of
// concealment is longer than maxConceal, playback ends within maxConceal
// of the call's last frame, and the call's own frames all play.
TEST(JitterBufferTest, StrayPacketsCostNoMoreThanThemselves) {
  struct Packet {
    std::uint64_t seq;
    int atMs;
  };
  struct Case {
    const char* name;
    std::vector<Packet> strays;
    int lost = 0;       // packets of the call a stray may take the place of
    bool first = false;  // the stray came before the call: it may play, as a call of its own
    int packets = 40;    // of the call
  };
  // The call: packets 1000..1039, each `per` frames, sent in time.
  constexpr std::uint64_t kFirst = 1000;
  const Case cases[] = {
      // A packet 255 behind the first one, right after it (the first fault
      // found: it was played first and the gap concealed for seconds).
      {"255 behind, after the first", {{kFirst - 255, 10}}},
      // The same with nothing of the call after it: the 80-byte input, which
      // concealed 5 to 20 s after the talker's end.
      {"255 behind a call of one packet", {{kFirst - 255, 10}}, 0, false, 1},
      {"255 behind, before the first", {{kFirst - 255, -10}}, 0, true},
      {"255 behind, at the end", {{kFirst - 255, 1000}}},
      {"12 behind, mid-call", {{kFirst - 12, 400}}},
      {"a count far ahead, mid-call", {{kFirst + 5000, 300}}},
      {"20 ahead, mid-call", {{kFirst + 20, 300}}, 1},
      {"just past the end", {{kFirst + 48, 700}}},
      {"the last call's, long after it", {{kFirst - 40, 3000}}},
      {"a burst of old and new", {{kFirst - 100, 200}, {kFirst - 99, 220}, {kFirst + 9000, 240}, {kFirst - 3, 260}}},
  };
  for (int per : {1, 3, 6}) {  // 20, 60 and 120 ms packets
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", frames per packet " + std::to_string(per));
      const int periodMs = per * 20;
      struct Arrive {
        std::uint64_t seq;
        int atMs;
        bool stray;
      };
      std::vector<Arrive> arrivals;
      const int kPackets = c.packets;
      for (int i = 0; i < kPackets; ++i) arrivals.push_back({kFirst + static_cast<std::uint64_t>(i), i * periodMs, false});
      // Strays are timed relative to a 60 ms call and the end at 1000 ms.
      for (const Packet& p : c.strays) arrivals.push_back({p.seq, p.atMs * periodMs / 60, true});
      std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrive& a, const Arrive& b) { return a.atMs < b.atMs; });
      const int endMs = (kPackets - 1) * periodMs + 40;

      PacketTimeline timeline;
      BufferConfig cfg;
      JitterBuffer jb(cfg);
      // The call's first packet was placed before anything else: a count
      // the timeline has seen already.
      (void)timeline.Place(kFirst - 300, static_cast<std::uint64_t>(per));
      std::optional<std::uint64_t> start;
      std::uint64_t lastReal = 0;
      std::size_t next = 0;
      int run = 0, longestRun = 0, lastFrameMs = 0, lastSoundMs = 0, realPlayed = 0, beforeStart = 0;
      bool ended = false;
      for (int t = -100; t < endMs + 3000; t += 20) {
        for (; next < arrivals.size() && arrivals[next].atMs <= t; ++next) {
          const Arrive& a = arrivals[next];
          const std::uint64_t at = timeline.Place(a.seq, static_cast<std::uint64_t>(per));
          if (!a.stray && a.seq == kFirst) start = at;
          if (!a.stray) lastReal = std::max(lastReal, at + static_cast<std::uint64_t>(per) - 1);
          std::vector<Payload> frames;
          for (int i = 0; i < per; ++i) {
            Payload f = FrameOf(at + static_cast<std::uint64_t>(i));
            f.push_back(a.stray ? 1 : 0);
            frames.push_back(f);
          }
          (void)jb.Put(at, frames, kT0 + milliseconds(a.atMs));
        }
        if (!ended && t >= endMs) {
          jb.End();
          ended = true;
        }
        const Slot s = jb.Get(kT0 + milliseconds(t));
        if (s.kind == Slot::kIdle) continue;
        lastSoundMs = t;
        if (s.kind == Slot::kLost) {
          longestRun = std::max(longestRun, ++run);
          continue;
        }
        run = 0;
        const std::uint64_t seq = SeqOf(s.payload);
        if (start && seq < *start) ++beforeStart;
        if (s.payload[2] == 0) {
          ++realPlayed;
          if (seq == lastReal) lastFrameMs = t;
        }
      }
      EXPECT_LE(beforeStart, c.first ? per : 0);
      EXPECT_LE(longestRun * 20, cfg.maxConceal.count());
      EXPECT_GE(realPlayed, (kPackets - c.lost) * per);
      EXPECT_GT(lastFrameMs, 0);
      EXPECT_LE(lastSoundMs - lastFrameMs, cfg.maxConceal.count());
      EXPECT_FALSE(jb.Active());
    }
  }
}

// Frames far ahead restart the stream only when a second datagram says the
// count really jumped; one alone is held and then forgotten.
TEST(JitterBufferTest, AFarJumpNeedsASecondDatagram) {
  JitterBuffer jb(BufferConfig{});
  std::vector<Payload> one{FrameOf(0)};
  for (int i = 0; i < 10; ++i) (void)jb.Put(100 + static_cast<std::uint64_t>(i), one, kT0 + milliseconds(i * 20));
  for (int t = 0; t < 200; t += 20) (void)jb.Get(kT0 + milliseconds(t));
  ASSERT_TRUE(jb.Playing());
  EXPECT_EQ(jb.Put(50000, one, kT0 + 200ms), PutResult::kAhead);
  EXPECT_EQ(jb.Put(110, one, kT0 + 200ms), PutResult::kAccepted);
  EXPECT_TRUE(jb.Playing());
  // The same stray again does not confirm itself; its next datagram does.
  EXPECT_EQ(jb.Put(90000, one, kT0 + 210ms), PutResult::kAhead);
  EXPECT_EQ(jb.Put(90000, one, kT0 + 215ms), PutResult::kAhead);
  EXPECT_EQ(jb.Put(90001, one, kT0 + 230ms), PutResult::kAccepted);
  EXPECT_FALSE(jb.Playing());
  EXPECT_EQ(jb.Buffered(), 2U);
}

TEST(SeqUnwrapTest, WrapsForwardAndKeepsReorderedNumbersBehind) {
  SeqUnwrapper<8> u;
  const std::uint64_t base = u.Unwrap(250);
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {251, 1}, {255, 5}, {0, 6}, {254, 4}, {3, 9}, {1, 7}, {130, 136}, {250, 256}, {10, 272}};
  for (auto [seq, offset] : cases) {
    EXPECT_EQ(static_cast<std::int64_t>(u.Unwrap(seq) - base), offset) << seq;
  }
  SeqUnwrapper<16> w;
  const std::uint64_t b16 = w.Unwrap(0);
  EXPECT_EQ(w.Unwrap(65535) + 1, b16);  // just behind the first, not a wrap ahead
}

}  // namespace
}  // namespace corvimesh::playout
