/*
 * Checks that Wrap puts text in front of an error while Is still finds the original inside, and
 * that Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvimesh {
namespace {

const Error kErrFixed{"hbp: fixed"};

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  const Error wrapped = Wrap("nu am putut salva: ", kErrFixed);
  EXPECT_EQ(wrapped.message(), "nu am putut salva: hbp: fixed");
  EXPECT_TRUE(wrapped.Is(kErrFixed));
  EXPECT_TRUE(Wrap("outer: ", wrapped).Is(kErrFixed));
  // Same text is not the same error.
  EXPECT_FALSE(Error("hbp: fixed").Is(kErrFixed));
  // Is looks inward only: the inner error does not match its wrapper.
  EXPECT_FALSE(kErrFixed.Is(wrapped));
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
