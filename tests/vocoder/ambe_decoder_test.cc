#include "vocoder/ambe_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "opendmr/opendmr.h"

namespace corvimesh::vocoder {
namespace {

// Frames of a voiced sound with a gliding pitch index, made with the
// library's packer.
std::vector<Decoder::Frame> Speech() {
  std::vector<Decoder::Frame> frames;
  for (int i = 0; i < 8; ++i) {
    unsigned char bits[49] = {};
    const int b0 = 30 + i;
    for (int k = 0; k < 4; ++k) bits[k] = (b0 >> (6 - k)) & 1;  // b0's four high bits
    for (int k = 0; k < 3; ++k) bits[37 + k] = (b0 >> (2 - k)) & 1;
    bits[9] = bits[10] = 1;  // b2: a moderate gain
    Decoder::Frame f{};
    EXPECT_EQ(opendmr_pack_voice_bits(bits, f.data()), 1);
    frames.push_back(f);
  }
  return frames;
}

std::vector<Decoder::Block> DecodeAll(Decoder& dec, const std::vector<Decoder::Frame>& frames) {
  std::vector<Decoder::Block> out;
  for (const auto& f : frames) {
    auto r = dec.Decode(f);
    EXPECT_TRUE(r.has_value());
    if (!r) break;
    EXPECT_EQ(r->errors, 0);
    out.push_back(r->samples);
  }
  return out;
}

TEST(AmbeDecoder, DecodesAndResets) {
  auto dec = Decoder::New();
  ASSERT_TRUE(dec.has_value());
  const auto frames = Speech();
  const auto first = DecodeAll(*dec, frames);
  ASSERT_EQ(first.size(), frames.size());
  bool sound = false;
  for (const auto& block : first) {
    for (int16_t s : block) sound |= s != 0;
  }
  EXPECT_TRUE(sound);

  // After Reset the same frames give the same samples as the first time.
  dec->Reset();
  EXPECT_EQ(DecodeAll(*dec, frames), first);
}

TEST(AmbeDecoder, ClosedHandleRefusesAndCloseTwiceIsHarmless) {
  auto dec = Decoder::New();
  ASSERT_TRUE(dec.has_value());
  dec->Close();
  dec->Close();
  dec->Reset();
  auto r = dec->Decode(Decoder::Frame{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrCodec));
  EXPECT_EQ(r.error().message(), "vocoder: eroare la codare/decodare");
  EXPECT_FALSE(dec->Repeat().has_value());
  EXPECT_EQ(kErrNewDecoder.message(), "vocoder: nu am putut crea decodorul");
}

TEST(AmbeDecoder, MovedFromHandleHoldsNothing) {
  auto dec = Decoder::New();
  ASSERT_TRUE(dec.has_value());
  Decoder other = std::move(*dec);
  EXPECT_FALSE(dec->Decode(Decoder::Frame{}).has_value());
  EXPECT_TRUE(other.Decode(Decoder::Frame{}).has_value());
}

}  // namespace
}  // namespace corvimesh::vocoder
