#include "base/hex_dump.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"

namespace corvimesh {
namespace {

TEST(HexDumpTest, Layout) {
  using namespace std::string_view_literals;
  const auto text = "RPTL\x00\x12\xd6\x87 Hello, world!!"sv;
  const Bytes b(text.begin(), text.end());
  EXPECT_EQ(HexDump(b),
            "00000000  52 50 54 4c 00 12 d6 87  20 48 65 6c 6c 6f 2c 20  |RPTL.... Hello, |\n"
            "00000010  77 6f 72 6c 64 21 21                              |world!!|\n");
  EXPECT_EQ(HexDump({}), "");
}

TEST(ByteOrderTest, BigEndianRoundTrip) {
  std::uint8_t buf[8];
  PutU32(buf, 1234567);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0x12);
  EXPECT_EQ(buf[2], 0xd6);
  EXPECT_EQ(buf[3], 0x87);
  EXPECT_EQ(GetU32(buf), 1234567u);
  PutU24(buf, 0xabcdef);
  EXPECT_EQ(GetU24(buf), 0xabcdefu);
  PutU64(buf, 0x0102030405060708ull);
  EXPECT_EQ(GetU64(buf), 0x0102030405060708ull);
  Bytes out;
  AppendU16(out, 0xbeef);
  EXPECT_EQ(out, (Bytes{0xbe, 0xef}));
}

}  // namespace
}  // namespace corvimesh
