#include "base/error.h"

#include <gtest/gtest.h>

namespace corvimesh {
namespace {

const Error ErrFixed{"hbp: fixed"};

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  const Error wrapped = Wrap("nu am putut salva: ", ErrFixed);
  EXPECT_EQ(wrapped.message(), "nu am putut salva: hbp: fixed");
  EXPECT_TRUE(wrapped.Is(ErrFixed));
  EXPECT_TRUE(Wrap("outer: ", wrapped).Is(ErrFixed));
  // Same text is not the same error.
  EXPECT_FALSE(Error("hbp: fixed").Is(ErrFixed));
  EXPECT_FALSE(ErrFixed.Is(wrapped));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("impar");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "impar");
}

}  // namespace
}  // namespace corvimesh
