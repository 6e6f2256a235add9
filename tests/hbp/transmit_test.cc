#include <gtest/gtest.h>

#include <set>

#include "hbp/burst_reader.h"
#include "hbp/transmit.h"

namespace corvimesh::hbp {
namespace {

// Source 1 to talkgroup 9 on kTs2, colour code 1.
Transmitter Worked() {
  auto t = Transmitter::New(1, 9, 1234567, kTs2, 1);
  EXPECT_TRUE(t);
  return *t;
}

Bytes Middle(const Voice& v) { return Bytes(v.Payload.begin() + 13, v.Payload.begin() + 20); }

TEST(TransmitterTest, HeaderAndTerminatorOfTheWorkedCall) {
  Transmitter t = Worked();
  const Voice h = t.Header();
  const Voice e = t.Terminator();
  struct Case {
    const char* name;
    const Voice& v;
    BurstPayload payload;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"header", h, {0x00, 0x20, 0x08, 0x08, 0x02, 0x38, 0x15, 0x00, 0x2C, 0xA0, 0x14, 0x60, 0x84, 0x6D, 0x5D, 0x7F, 0x77,
                     0xFD, 0x75, 0x7E, 0x30, 0x30, 0x01, 0x10, 0x01, 0x40, 0x03, 0xC0, 0x13, 0xC1, 0x1E, 0x80, 0x6F},
       0xA1},
      {"terminator", e, {0x00, 0x4F, 0x08, 0xDC, 0x02, 0x88, 0x15, 0x78, 0x2C, 0xD0, 0x14, 0xC0, 0x84, 0xAD, 0x5D, 0x7F,
                         0x77, 0xFD, 0x75, 0x79, 0x65, 0x24, 0x02, 0x28, 0x06, 0x20, 0x0F, 0x80, 0x1B, 0xC1, 0x07, 0x80,
                         0x5C},
       0xA2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.Payload, c.payload) << c.name;
    const Bytes d = c.v.Encode();
    EXPECT_EQ(d[15], c.flags) << c.name;
    EXPECT_EQ(c.v.Src, 1u);
    EXPECT_EQ(c.v.Dst, 9u);
    EXPECT_EQ(c.v.Repeater, RepeaterId(1234567));
  }
}

TEST(TransmitterTest, SixVoiceBurstsOfTheWorkedCall) {
  Transmitter t = Worked();
  (void)t.Header();
  const Bytes middles[6] = {
      {0x07, 0xF7, 0xD5, 0xDD, 0x57, 0xDF, 0xD0}, {0x01, 0x30, 0x00, 0x00, 0x90, 0x09, 0x10},
      {0x01, 0x70, 0x00, 0x90, 0x00, 0x07, 0x40}, {0x01, 0x70, 0x00, 0x31, 0x40, 0x07, 0x40},
      {0x01, 0x50, 0xA1, 0x71, 0xD1, 0x70, 0x70}, {0x01, 0x10, 0x00, 0x00, 0x00, 0x0E, 0x20},
  };
  const std::uint8_t flags[6] = {0x90, 0x81, 0x82, 0x83, 0x84, 0x85};
  for (int i = 0; i < 6; ++i) {
    const Voice v = t.VoiceFrame({});
    EXPECT_EQ(Middle(v), middles[i]) << "burst " << char('A' + i);
    EXPECT_EQ(v.Encode()[15], flags[i]) << "burst " << char('A' + i);
    for (int b : {0, 12, 20, 32}) EXPECT_EQ(v.Payload[b], 0) << "burst " << char('A' + i);
    EXPECT_EQ(v.Seq, i + 1);
  }
}

TEST(TransmitterTest, FramesGoAroundTheMiddleField) {
  Transmitter t = Worked();
  AmbeTriple ambe;
  for (int f = 0; f < 3; ++f)
    for (int b = 0; b < 9; ++b) ambe[f][b] = static_cast<std::uint8_t>(16 * f + b + 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t.VoiceFrame(ambe).AmbeFrames(), ambe);
}

TEST(TransmitterTest, SuperframeAndSequence) {
  Transmitter t = Worked();
  EXPECT_EQ(t.Header().Seq, 0);
  std::vector<int> positions;
  for (int i = 0; i < 7; ++i) positions.push_back(t.VoiceFrame({}).DataOrVoiceSeq);
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3, 4, 5, 0}));

  // A second header restarts the superframe, not the numbering.
  const Voice again = t.Header();
  EXPECT_EQ(again.Seq, 8);
  const Voice a = t.VoiceFrame({});
  EXPECT_EQ(a.DataOrVoiceSeq, 0);
  EXPECT_EQ(a.FrameType, kFrameVoiceSync);
  EXPECT_EQ(a.Seq, 9);

  for (int i = 10; i < 256; ++i) EXPECT_EQ(t.VoiceFrame({}).Seq, i);
  EXPECT_EQ(t.VoiceFrame({}).Seq, 0);  // wraps after 255
  EXPECT_EQ(t.Terminator().Seq, 1);
}

TEST(TransmitterTest, StreamIDs) {
  Transmitter t = Worked();
  const std::uint32_t id = t.StreamID();
  EXPECT_EQ(t.Header().StreamID, id);
  EXPECT_EQ(t.VoiceFrame({}).StreamID, id);
  EXPECT_EQ(t.Terminator().StreamID, id);
  std::set<std::uint32_t> ids;
  for (int i = 0; i < 8; ++i) ids.insert(Worked().StreamID());
  EXPECT_GE(ids.size(), 7u);  // random 32-bit values: a repeat is vanishingly rare
}

TEST(TransmitterTest, WithoutHeader) {
  Transmitter plain = Worked();
  Transmitter withHeader = Worked();
  (void)withHeader.Header();
  // The terminator does not depend on a header before it.
  EXPECT_EQ(plain.Terminator().Payload, withHeader.Terminator().Payload);

  Transmitter t = Worked();
  (void)t.VoiceFrame({});  // A
  for (int i = 1; i < 5; ++i) {
    const Voice v = t.VoiceFrame({});
    // Embedded bits are middle bits 8..39: payload bits 116..147.
    for (int k = 116; k < 148; ++k) EXPECT_EQ((v.Payload[k / 8] >> (7 - k % 8)) & 1, 0) << "burst " << i;
  }
}

// A radio reads who calls whom, and how, from every part of the call: the
// full LC of header and terminator, the embedded LC of each superframe, and
// the DMRD flags.
TEST(TransmitterTest, GroupAndPrivateCallsAsARadioReadsThem) {
  struct Case {
    CallType type;
    std::uint32_t dst;
    int flco;
    std::uint8_t headerFlags, voiceFlags, terminatorFlags;  // burst B's for voice
  };
  const Case cases[] = {
      {kGroupCall, 91, 0, 0xA1, 0x81, 0xA2},
      {kPrivateCall, 91, 3, 0xE1, 0xC1, 0xE2},
      {kPrivateCall, 4000, 3, 0xE1, 0xC1, 0xE2},
      {kPrivateCall, 2260042, 3, 0xE1, 0xC1, 0xE2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "call type " << int(c.type) << " to " << c.dst);
    auto t = Transmitter::New(2260001, c.dst, 226000101, kTs2, 1, c.type);
    ASSERT_TRUE(t);
    std::vector<Voice> call{t->Header()};
    for (int i = 0; i < 12; ++i) call.push_back(t->VoiceFrame({}));
    call.push_back(t->Terminator());

    for (const Voice* v : {&call.front(), &call.back()}) {
      auto lc = test::ReadFullLC(*v);
      ASSERT_TRUE(lc) << lc.error().message();
      const auto f = test::Fields(*lc);
      EXPECT_EQ(f.flco, c.flco);
      EXPECT_EQ(f.dst, c.dst);
      EXPECT_EQ(f.src, 2260001u);
    }
    auto embedded = test::ReadEmbeddedLCs(call);
    ASSERT_TRUE(embedded) << embedded.error().message();
    ASSERT_EQ(embedded->size(), 2u);
    for (const auto& lc : *embedded) EXPECT_EQ(lc, *test::ReadFullLC(call.front()));

    EXPECT_EQ(call.front().Encode()[15], c.headerFlags);
    EXPECT_EQ(call[2].Encode()[15], c.voiceFlags);
    EXPECT_EQ(call.back().Encode()[15], c.terminatorFlags);
    for (const auto& v : call) {
      EXPECT_EQ(v.CallType, c.type);
      // What the master reads back from the datagram.
      auto parsed = ParseVoice(v.Encode());
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->CallType, c.type);
      EXPECT_EQ(parsed->Dst, c.dst);
    }
  }
}

}  // namespace
}  // namespace corvimesh::hbp
