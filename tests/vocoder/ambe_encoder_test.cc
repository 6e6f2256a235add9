#include "vocoder/ambe_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "opendmr/opendmr.h"

namespace corvimesh::vocoder {
namespace {

Encoder::Block Tone(int frame) {
  Encoder::Block block{};
  for (int i = 0; i < 160; ++i) {
    const double t = (frame * 160 + i) / 8000.0;
    block[i] = static_cast<int16_t>(4000 * std::sin(2 * std::numbers::pi * 200 * t) +
                                    2000 * std::sin(2 * std::numbers::pi * 400 * t));
  }
  return block;
}

// The handle gives the library's frames, and SetGain and Reset reach it.
TEST(AmbeEncoder, EncodesAsTheLibraryDoes) {
  auto enc = Encoder::New();
  ASSERT_TRUE(enc.has_value());
  opendmr_encoder* lib = opendmr_encoder_create();
  ASSERT_NE(lib, nullptr);
  enc->SetGain(-3);
  opendmr_encoder_set_gain(lib, -3);
  for (int f = 0; f < 12; ++f) {
    if (f == 6) {
      enc->Reset();
      opendmr_encoder_reset(lib);
    }
    const Encoder::Block block = Tone(f);
    Encoder::Frame want{};
    ASSERT_EQ(opendmr_encode(lib, block.data(), want.data()), 1);
    auto got = enc->Encode(block);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want) << f;
  }
  opendmr_encoder_destroy(lib);
}

TEST(AmbeEncoder, ClosedHandleRefusesAndCloseTwiceIsHarmless) {
  auto enc = Encoder::New();
  ASSERT_TRUE(enc.has_value());
  enc->Close();
  enc->Close();
  auto r = enc->Encode(Tone(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrCodec));
  EXPECT_EQ(r.error().message(), "vocoder: eroare la codare/decodare");
  // Reset and SetGain on a closed handle do nothing.
  enc->Reset();
  enc->SetGain(3);

  // A moved-from handle is closed; the new owner releases once.
  auto a = Encoder::New();
  ASSERT_TRUE(a.has_value());
  Encoder b = std::move(*a);
  EXPECT_FALSE(a->Encode(Tone(0)).has_value());
  EXPECT_TRUE(b.Encode(Tone(0)).has_value());
}

}  // namespace
}  // namespace corvimesh::vocoder
