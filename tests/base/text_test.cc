#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace corvimesh {
namespace {

TEST(TextTest, TrimTakesOnlyTheBlanksAsked) {
  EXPECT_EQ(Trim(" \t2260001\r\n"), "2260001");
  EXPECT_EQ(Trim(" \t \n"), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("a b"), "a b");  // inner blanks stay
  EXPECT_EQ(Trim("\tx\r", " \t"), "x\r");
  EXPECT_EQ(TrimLeft("  x  "), "x  ");
  EXPECT_EQ(TrimRight("  x  "), "  x");
  EXPECT_TRUE(IsBlank("   "));
  EXPECT_FALSE(IsBlank(" k "));
}

TEST(TextTest, AsciiCaseLeavesOtherBytes) {
  EXPECT_EQ(AsciiUpper("yo3xyz/p"), "YO3XYZ/P");
  EXPECT_EQ(AsciiLower("Content-Length"), "content-length");
  // UTF-8 letters are not ASCII: "ș" and "Ș" stay as written.
  EXPECT_EQ(AsciiUpper("ș"), "ș");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("DmrID", "dmrid"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("dmrid", "dmrid "));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("Ș", "ș"));
}

TEST(TextTest, DecimalInRange) {
  using E = DecimalError;
  struct Case {
    const char* text;
    bool sign;
    std::optional<int> value;
    E error = E::kEmpty;
  };
  // Range 1..65535, as for a port.
  const Case cases[] = {
      {"62031", false, 62031},
      {"00080", false, 80},
      {"1", false, 1},
      {"65535", false, 65535},
      {"", false, {}, E::kEmpty},
      {"0", false, {}, E::kOutOfRange},
      {"65536", false, {}, E::kOutOfRange},
      {"99999999999999999999999", false, {}, E::kOutOfRange},
      {" 80", false, {}, E::kNotWhole},
      {"80 ", false, {}, E::kNotWhole},
      {"1e3", false, {}, E::kNotWhole},
      {"1.5", false, {}, E::kNotWhole},
      {"0x50", false, {}, E::kNotWhole},
      {"+80", false, {}, E::kNotWhole},
      {"-1", false, {}, E::kNotWhole},
      {"+80", true, 80},
      {"-1", true, {}, E::kOutOfRange},
      {"+", true, {}, E::kNotWhole},
      {"+-1", true, {}, E::kNotWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDecimal<int>(c.text, 1, 65535, {.sign = c.sign});
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(TextTest, DecimalAtTheEdgesOfItsType) {
  EXPECT_EQ(ParseDecimal<std::uint32_t>("4294967295").value(), 4294967295u);
  EXPECT_EQ(ParseDecimal<std::uint32_t>("4294967296").error(), DecimalError::kOutOfRange);
  EXPECT_EQ(ParseDecimal<std::uint32_t>("-0", {.sign = true}).value(), 0u);
  EXPECT_EQ(ParseDecimal<std::uint32_t>("-5", {.sign = true}).error(), DecimalError::kOutOfRange);
  EXPECT_EQ(ParseDecimal<std::int64_t>("-9223372036854775808", {.sign = true}).value(), INT64_MIN);
  EXPECT_EQ(ParseDecimal<std::int64_t>("-9223372036854775809", {.sign = true}).error(), DecimalError::kOutOfRange);
  EXPECT_EQ(ParseDecimal<std::int8_t>("-128", {.sign = true}).value(), -128);
  EXPECT_EQ(ParseDecimal<std::int8_t>("-129", {.sign = true}).error(), DecimalError::kOutOfRange);
  EXPECT_EQ(ParseDecimal<int>("-20", -20, 20, {.sign = true}).value(), -20);
  EXPECT_EQ(ParseDecimal<int>("-21", -20, 20, {.sign = true}).error(), DecimalError::kOutOfRange);
}

TEST(TextTest, DecimalErrorTextNamesTheRange) {
  EXPECT_EQ(DecimalErrorText(DecimalError::kOutOfRange, 1, 65535),
            "trebuie să fie un număr întreg între 1 și 65535");
  EXPECT_EQ(DecimalErrorText(DecimalError::kNotWhole, 1u, 16777215u),
            "trebuie să fie un număr întreg între 1 și 16777215");
  EXPECT_EQ(DecimalErrorText(DecimalError::kEmpty, 0, 99), "lipsește (un număr întreg între 0 și 99)");
}

}  // namespace
}  // namespace corvimesh
