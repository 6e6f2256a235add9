/*
 * Checks the DMRD datagram in both directions, fields to bytes with Encode and bytes to fields
 * with ParseVoice, against fixed bytes and by round trip. It also covers the two parse errors, the
 * predicates that tell start, voice and end apart, and the packing of three AMBE frames around the
 * 48 middle bits of a payload.
 */
#include <gtest/gtest.h>

#include <random>

#include "hbp/ambe_frames.h"
#include "hbp/voice.h"

namespace corvimesh::hbp {
namespace {

// Zero apart from the tag and the flags, so a test that parses it sees only what the flags byte
// says.
Bytes Datagram(std::uint8_t flags) {
  Bytes d(55, 0);
  std::copy_n("DMRD", 4, d.begin());
  d[15] = flags;
  return d;
}

TEST(VoiceTest, FlagsByte) {
  struct Case {
    const char* name;
    Slot slot;
    CallType call;
    FrameType ft;
    std::uint8_t seq;
    std::uint8_t flags;
  };
  // The flags byte from the top: 0x80 for kTs2, 0x40 for a private call, two bits of frame type,
  // then four bits of sequence or data type. The last row has every field differ from a normal
  // call: 0x7A is 0x40 + 0x30 + 10, with the slot bit clear.
  const Case cases[] = {
      {"voice header TS2", kTs2, kGroupCall, kFrameDataSync, kDataVoiceHeader, 0xA1},
      {"burst A", kTs2, kGroupCall, kFrameVoiceSync, 0, 0x90},
      {"burst B", kTs2, kGroupCall, kFrameVoice, 1, 0x81},
      {"burst C", kTs2, kGroupCall, kFrameVoice, 2, 0x82},
      {"burst D", kTs2, kGroupCall, kFrameVoice, 3, 0x83},
      {"burst E", kTs2, kGroupCall, kFrameVoice, 4, 0x84},
      {"burst F", kTs2, kGroupCall, kFrameVoice, 5, 0x85},
      {"terminator TS2", kTs2, kGroupCall, kFrameDataSync, kDataVoiceTerminator, 0xA2},
      {"received oddity", kTs1, kPrivateCall, kFrameReserved, 10, 0x7A},
  };
  for (const auto& c : cases) {
    Voice v;
    v.Slot = c.slot;
    v.CallType = c.call;
    v.FrameType = c.ft;
    v.DataOrVoiceSeq = c.seq;
    EXPECT_EQ(v.Encode()[15], c.flags) << c.name;
    auto back = ParseVoice(Datagram(c.flags));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->Slot, c.slot) << c.name;
    EXPECT_EQ(back->CallType, c.call) << c.name;
    EXPECT_EQ(back->FrameType, c.ft) << c.name;
    EXPECT_EQ(back->DataOrVoiceSeq, c.seq) << c.name;
  }
}

TEST(VoiceTest, EncodeLayoutAndRoundTrip) {
  Voice v;
  v.Seq = 200;
  v.Src = 16777217;  // 2^24 + 1: only 24 bits are carried
  v.Dst = 91;
  v.Repeater = 1234567;
  v.Slot = kTs2;
  v.FrameType = kFrameVoice;
  v.DataOrVoiceSeq = 0x13;  // masked to 3
  v.StreamID = 0xDEADBEEF;
  for (std::size_t i = 0; i < v.Payload.size(); ++i) v.Payload[i] = static_cast<std::uint8_t>(i + 1);

  const Bytes d = v.Encode();
  ASSERT_EQ(d.size(), 55u);
  // Number 200, source cut to 1, destination 91, repeater 1234567 as 0x0012D687, flags 0x83, then
  // the stream ID. Numbers of several bytes go high byte first.
  const Bytes head{'D', 'M', 'R', 'D', 200, 0, 0, 1, 0, 0, 91, 0x00, 0x12, 0xD6, 0x87, 0x83, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 20), head);
  EXPECT_EQ(d[20], 1);
  // The payload fills bytes 20 to 52, 33 bytes in all, and two zero bytes follow it.
  EXPECT_EQ(d[52], 33);
  EXPECT_EQ(d[53], 0);
  EXPECT_EQ(d[54], 0);

  // Differs from v only where Encode drops bits: the source above 24 bits and the sequence above
  // 4.
  Voice want = v;
  want.Src = 1;
  want.DataOrVoiceSeq = 3;
  Bytes noisy = d;
  noisy[53] = 0xFF;  // trailing bytes carry nothing
  noisy[54] = 0x42;
  // As relayed: cut to 53 bytes, or longer than ours.
  Bytes cut(d.begin(), d.begin() + 53);
  Bytes longer = d;
  longer.push_back(7);
  for (const Bytes& in : {noisy, cut, longer}) {
    auto back = ParseVoice(in);
    ASSERT_TRUE(back) << in.size();
    EXPECT_EQ(*back, want) << in.size();
  }
}

TEST(VoiceTest, ParseErrors) {
  // Full length, so the tag is the only thing wrong with it.
  Bytes other = Datagram(0);
  std::copy_n("DMRX", 4, other.begin());
  auto r = ParseVoice(other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrUnknownPacket));

  Bytes shortOne = Datagram(0);
  // One byte less than the 53 needed for 20 bytes of header and 33 of payload.
  shortOne.resize(52);
  r = ParseVoice(shortOne);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrBadSize));
  EXPECT_EQ(r.error().message(), "hbp: dimensiune gresita: DMRD are 52 bytes, asteptam cel putin 53");
}

TEST(VoiceTest, Predicates) {
  struct Case {
    FrameType ft;
    std::uint8_t seq;
    bool content, start, end;
  };
  // Start and end need both the data sync type and the matching value. The last row has the
  // terminator's value under another frame type and must satisfy no predicate.
  const Case cases[] = {
      {kFrameVoice, 3, true, false, false},
      {kFrameVoiceSync, 0, true, false, false},
      {kFrameDataSync, kDataVoiceHeader, false, true, false},
      {kFrameDataSync, kDataVoiceTerminator, false, false, true},
      {kFrameReserved, kDataVoiceTerminator, false, false, false},
  };
  for (const auto& c : cases) {
    Voice v;
    v.FrameType = c.ft;
    v.DataOrVoiceSeq = c.seq;
    EXPECT_EQ(v.IsVoiceContent(), c.content);
    EXPECT_EQ(v.IsStart(), c.start);
    EXPECT_EQ(v.IsEnd(), c.end);
  }
}

TEST(AmbeFramesTest, PlacesInThePayload) {
  BurstPayload p{};
  // Frame 0 fills bytes 0 to 8 and frame 2 bytes 24 to 32. Frame 1 is split: bytes 9 to 12 and the
  // high half of 13, then the low half of 19 and bytes 20 to 23. The B of 0xAB and the C of 0xCD
  // therefore belong to the middle field and must not appear in any frame.
  for (int i = 0; i < 9; ++i) p[i] = static_cast<std::uint8_t>(i + 1);
  p[13] = 0xAB;
  p[19] = 0xCD;
  p[24] = 0x77;
  p[32] = 0x88;
  const auto f = ExtractAmbeFrames(p);
  EXPECT_EQ(f[0], (AmbeFrame{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(f[1][4], 0xAD);  // high nibble of byte 13, low nibble of byte 19
  EXPECT_EQ(f[2][0], 0x77);
  EXPECT_EQ(f[2][8], 0x88);

  const std::array<std::uint8_t, 48> zeros{};
  EXPECT_EQ(ExtractAmbeFrames(BurstPayload{}), AmbeTriple{});
  EXPECT_EQ(InsertAmbeFrames(AmbeTriple{}, zeros), BurstPayload{});
}

TEST(AmbeFramesTest, InsertThenExtractGivesBack) {
  // A fixed seed gives the same frames on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int n = 0; n < 50; ++n) {
    AmbeTriple frames;
    for (auto& f : frames)
      for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    std::array<std::uint8_t, 48> bits{};
    for (auto& b : bits) b = static_cast<std::uint8_t>(rng() % 3);  // 2 must count as 1
    const auto p = InsertAmbeFrames(frames, bits);
    EXPECT_EQ(ExtractAmbeFrames(p), frames);
    for (int i = 0; i < 48; ++i) {
      // The middle field starts after 13 and a half bytes. Bit 0 is payload bit 108, in byte 13 at
      // shift 3, and bit 47 is payload bit 155, in byte 19 at shift 4.
      const int k = 108 + i;
      EXPECT_EQ((p[k / 8] >> (7 - k % 8)) & 1, bits[i] != 0) << "middle bit " << i;
    }
  }
}

}  // namespace
}  // namespace corvimesh::hbp
