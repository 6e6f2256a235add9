// The DMR receiver against stray datagrams, on a clock of the test's own.
#include "session/dmr_receiver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "queue_engine.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;

const playout::Clock::time_point kT0 = playout::Clock::time_point{} + 1h;

hbp::Voice Burst(std::uint32_t stream, std::uint32_t src, std::uint8_t seq, hbp::FrameType type = hbp::kFrameVoice) {
  hbp::Voice v;
  v.StreamID = stream;
  v.Src = src;
  v.Dst = 9;
  v.Slot = hbp::kTs2;
  v.Seq = seq;
  v.FrameType = type;
  return v;
}

// A lone datagram of another call just before a real one: the real call is
// heard within a fifth of a second, and the stray is never named.
TEST(DmrReceiverTest, AStrayDatagramIsNotATalkerAndHoldsTheChannelBriefly) {
  auto decoder = vocoder::Decoder::New();
  ASSERT_TRUE(decoder);
  testing::QueueEngine engine;
  std::vector<std::string> talkers;  // the source of each call shown, "" at its end
  DmrReceiver rx(engine, *decoder, [&](const std::optional<DmrReceiver::Talker>& t) {
    talkers.push_back(t ? std::to_string(t->Source) : "");
  });
  using V = playout::CallGate::Verdict;

  EXPECT_EQ(rx.OnVoice(Burst(7, 2260099, 40), kT0), V::kNewCall);
  // The real call starts while the stray holds the channel.
  EXPECT_EQ(rx.OnVoice(Burst(1, 2260001, 0, hbp::kFrameDataSync), kT0 + 20ms), V::kIgnore);
  EXPECT_EQ(rx.OnVoice(Burst(1, 2260001, 1), kT0 + 80ms), V::kIgnore);
  EXPECT_EQ(rx.OnVoice(Burst(1, 2260001, 2), kT0 + 200ms), V::kNewCall);
  EXPECT_TRUE(talkers.empty());
  EXPECT_EQ(rx.OnVoice(Burst(1, 2260001, 3), kT0 + 260ms), V::kPlay);
  hbp::Voice end = Burst(1, 2260001, 4, hbp::kFrameDataSync);
  end.DataOrVoiceSeq = hbp::kDataVoiceTerminator;
  EXPECT_EQ(rx.OnVoice(end, kT0 + 300ms), V::kPlay);
  // A stray after the call's hang time: not named either.
  EXPECT_EQ(rx.OnVoice(Burst(8, 2260098, 9), kT0 + 700ms), V::kNewCall);
  rx.Poll(kT0 + 1000ms);
  EXPECT_EQ(talkers, (std::vector<std::string>{"2260001", ""}));
}

}  // namespace
}  // namespace corvimesh::session
