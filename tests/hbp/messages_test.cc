#include <gtest/gtest.h>

#include <string>

#include "hbp/messages.h"

namespace corvimesh::hbp {
namespace {

const RepeaterId kID = 1234567;  // 00 12 D6 87

Bytes B(std::string_view text, std::initializer_list<std::uint8_t> tail = {}) {
  Bytes out(text.begin(), text.end());
  out.insert(out.end(), tail);
  return out;
}

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(MessagesTest, FixedBuilders) {
  EXPECT_EQ(kID.bytes(), (std::array<std::uint8_t, 4>{0x00, 0x12, 0xD6, 0x87}));
  struct Case {
    const char* name;
    Bytes got, want;
  };
  const Case cases[] = {
      {"login", Login(kID), B("RPTL", {0x00, 0x12, 0xD6, 0x87})},
      {"ping", Ping(kID), B("RPTPING", {0x00, 0x12, 0xD6, 0x87})},
      {"close", Close(kID), B("RPTCL", {0x00, 0x12, 0xD6, 0x87})},
      {"auth", AuthResponse(kID, Bytes{1, 2, 3, 4}, "passw0rd"),
       [] {
         auto b = B("RPTK", {0x00, 0x12, 0xD6, 0x87});
         auto d = Hex("3bee14ffd8e5cfe58a54e3420b826556c4a585fb37474ed28db2f653f303213d");
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }()},
      {"auth, empty password: digest of the salt alone", AuthResponse(kID, Bytes{1, 2, 3, 4}, ""),
       [] {
         auto b = B("RPTK", {0x00, 0x12, 0xD6, 0x87});
         auto d = Hex("9f64a747e1b97f131fabb6b447296c9b6f0201e79fb3c5356e6c77e89b6a806a");
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

Config LinkConfig() {
  Config c;
  c.Callsign = "YO2ABC";
  c.RXFrequency = c.TXFrequency = 438500000;
  c.Power = 1;
  c.ColorCode = 1;
  c.Location = "Romania";
  c.Description = "Corvimesh";
  c.Slots = 52;
  c.URL = "https://corvimesh.ro";
  c.SoftwareID = "20260713";
  c.PackageID = "MMDVM";
  return c;
}

std::string Pad(std::string s, std::size_t w) { return s + std::string(w - s.size(), ' '); }

TEST(MessagesTest, ConfigOfTheDmrLink) {
  const std::string want = "YO2ABC  " "438500000" "438500000" "01" "01" "0.000000" "00.000000" "000" +
                           Pad("Romania", 20) + Pad("Corvimesh", 19) + "4" + Pad("https://corvimesh.ro", 124) +
                           Pad("20260713", 40) + Pad("MMDVM", 40);
  ASSERT_EQ(want.size(), 294u);
  EXPECT_EQ(LinkConfig().encode(), want);
  const Bytes msg = ConfigMessage(kID, LinkConfig());
  ASSERT_EQ(msg.size(), 302u);
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 8), B("RPTC", {0x00, 0x12, 0xD6, 0x87}));
  EXPECT_EQ(std::string(msg.begin() + 8, msg.end()), want);
}

TEST(MessagesTest, ConfigFieldRules) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    std::size_t offset;
    std::string field;
    std::size_t length;
  };
  const Case cases[] = {
      {"long callsign cut to 8", [](Config& c) { c.Callsign = "YO2ABCDEFG"; }, 0, "YO2ABCDE", 294},
      {"latitude cut, not rounded", [](Config& c) { c.Latitude = 45.123456; }, 30, "45.12345", 294},
      {"negative latitude", [](Config& c) { c.Latitude = -4.5; }, 30, "-4.50000", 294},
      {"longitude with sign", [](Config& c) { c.Longitude = -122.4; }, 38, "-122.4000", 294},
      {"long longitude cut", [](Config& c) { c.Longitude = 100.123456; }, 38, "100.12345", 294},
      {"height too wide is written in full", [](Config& c) { c.Height = 1000; }, 47, "1000", 295},
      {"frequency too wide is written in full", [](Config& c) { c.RXFrequency = 1234567890; }, 8, "1234567890", 295},
      {"long location cut to 20", [](Config& c) { c.Location = std::string(25, 'x'); }, 50, std::string(20, 'x'), 294},
  };
  for (const auto& c : cases) {
    Config cfg = LinkConfig();
    c.change(cfg);
    const std::string text = cfg.encode();
    EXPECT_EQ(text.size(), c.length) << c.name;
    EXPECT_EQ(text.substr(c.offset, c.field.size()), c.field) << c.name;
  }
}

TEST(MessagesTest, Classify) {
  struct Case {
    const char* name;
    Bytes in;
    Kind kind;
    Bytes payload;
    const Error* err;
  };
  Bytes dmrd(55, 0);
  std::copy_n("DMRD", 4, dmrd.begin());
  const Case cases[] = {
      {"empty", {}, kKindUnknown, {}, &kErrShortPacket},
      {"ack with salt", B("RPTACK", {1, 2, 3, 4, 5}), kKindAck, {1, 2, 3, 4, 5}, nullptr},
      {"bare ack", B("RPTACK"), kKindAck, {}, nullptr},
      {"nak", B("MSTNAK", {0, 0x12, 0xD6, 0x87}), kKindNak, {0, 0x12, 0xD6, 0x87}, nullptr},
      {"pong", B("MSTPONG", {9}), kKindPong, {9}, nullptr},
      {"closing alone", B("MSTCL"), kKindClosing, {}, nullptr},
      {"closing with id", B("MSTCL", {7}), kKindClosing, {7}, nullptr},
      {"voice", dmrd, kKindVoice, dmrd, nullptr},
      {"truncated tag", B("MSTC"), kKindUnknown, {}, &kErrUnknownPacket},
      {"tiny", B("RP"), kKindUnknown, {}, &kErrUnknownPacket},
      {"case matters", B("rptack"), kKindUnknown, {}, &kErrUnknownPacket},
      {"beacon request", B("RPTSBKN"), kKindUnknown, {}, &kErrUnknownPacket},
      {"options", B("RPTO", {0, 0, 0, 1}), kKindUnknown, {}, &kErrUnknownPacket},
  };
  for (const auto& c : cases) {
    auto r = Classify(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(Bytes(r->payload.begin(), r->payload.end()), c.payload) << c.name;
  }
}

// Masters relay at the length received: 53 bytes and more are voice.
TEST(MessagesTest, DmrdSizes) {
  for (std::size_t n : {4, 20, 52, 53, 54, 55, 56, 60}) {
    Bytes d(n, 0);
    std::copy_n("DMRD", 4, d.begin());
    auto r = Classify(d);
    if (n >= 53) {
      ASSERT_TRUE(r) << n;
      EXPECT_EQ(r->kind, kKindVoice);
      EXPECT_EQ(r->payload.size(), n);
      continue;
    }
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(kErrBadSize));
    EXPECT_EQ(r.error().message(),
              "hbp: dimensiune gresita: DMRD are " + std::to_string(n) + " bytes, asteptam cel putin 53");
  }
}

}  // namespace
}  // namespace corvimesh::hbp
