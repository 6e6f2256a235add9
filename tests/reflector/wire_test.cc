#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "reflector/wire.h"

namespace corvimesh::reflector {
namespace {

Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes seq(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

Bytes concat(Bytes a, std::string_view b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WireTest, WorkedFrames) {
  const Bytes seed = seq(0xA0, 6), key = seq(0x10, 16);
  // Shown by the reflector on its status page.
  const std::string json = R"({"sw":"Corvimesh","swVer":"0.1.0"})";
  ASSERT_EQ(nodeInfoJson(), json);
  struct Case {
    const char* name;
    Bytes payload;
    Bytes want;
  } cases[] = {
      {"ProtoVer", encodeProtoVer(), hex("00 00 00 06 00 05 00 03 00 00")},
      {"downgrade answer 2.0", encodeProtoVerAt(2, 0), hex("00 00 00 06 00 05 00 02 00 00")},
      {"Heartbeat", encodeHeartbeat(), hex("00 00 00 02 00 01")},
      {"SelectTG 2261", encodeSelectTG(2261), hex("00 00 00 06 00 6A 00 00 08 D5")},
      {"NodeInfoPlain", encodeNodeInfoPlain(), concat(hex("00 00 00 26 00 6F 00 22"), json)},
      {"NodeInfo", encodeNodeInfo(seed, key),
       concat(hex("00 00 00 40 00 6F 00 06 A0 A1 A2 A3 A4 A5 00 10 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 00 22"),
              json)},
      {"CABundleRequest", encodeCABundleRequest(), hex("00 00 00 02 00 14")},
      {"StartEncryptionRequest", encodeStartEncryptionRequest(), hex("00 00 00 02 00 0E")},
      {"ClientCsr", encodeClientCsr("PEM"), hex("00 00 00 07 00 11 00 03 50 45 4D")},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(c.payload), c.want) << c.name;
}

TEST(WireTest, AuthResponseCarriesHmacSha1OfTheChallenge) {
  // RFC 2202 test case 2.
  const std::string data = "what do ya want for nothing?";
  const Bytes challenge(data.begin(), data.end());
  const Bytes f = frame(encodeAuthResponse("YO1ABC", "Jefe", challenge));
  const Bytes want = hex("00 00 00 20 00 0B 00 06 59 4F 31 41 42 43 00 14"
                         " ef fc df 6a e5 eb 2f a2 d2 74 16 d5 f1 84 df 9c 25 9a 7c 79");
  EXPECT_EQ(f, want);
  EXPECT_EQ(f.size(), 4u + 26u + 6u);
  // The key is used as stored: surrounding blanks change the digest.
  EXPECT_NE(authDigest(" Jefe", challenge), authDigest("Jefe", challenge));
}

TEST(WireTest, ReaderErrorsNameWhatWasNeededAndWhatIsLeft) {
  const Bytes one = {0x07};
  FrameReader r1(one);
  auto v = r1.u16();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "date insuficiente: cer 2 octeti, mai am 1");
  EXPECT_EQ(r1.off(), 0u);

  const Bytes three = {1, 2, 3};
  FrameReader r2(three);
  auto w = r2.u32();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "date insuficiente: cer 4 octeti, mai am 3");
  EXPECT_EQ(r2.off(), 0u);

  const Bytes shortStr = {0x00, 0x05, 0x41, 0x42};
  FrameReader r3(shortStr);
  auto s = r3.str();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "date insuficiente: cer 5 octeti, mai am 2");
  EXPECT_EQ(r3.off(), 2u);  // the length stays consumed

  const Bytes empty = {0x00, 0x00, 0x09};
  FrameReader r4(empty);
  auto b = r4.bytes();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  EXPECT_EQ(r4.u16().error().message(), "date insuficiente: cer 2 octeti, mai am 1");
}

TEST(WireTest, ReaderReadsFieldsInOrder) {
  const Bytes p = FrameWriter().u16(0xBEEF).u32(0x01020304).str("abc").bytes(Bytes{9, 8}).take();
  FrameReader r(p);
  EXPECT_EQ(r.u16().value(), 0xBEEF);
  EXPECT_EQ(r.u32().value(), 0x01020304u);
  EXPECT_EQ(r.str().value(), "abc");
  EXPECT_EQ(r.bytes().value(), (Bytes{9, 8}));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(WireTest, MsgNames) {
  struct {
    std::uint16_t t;
    const char* want;
  } cases[] = {{1, "Heartbeat"},          {5, "ProtoVer"},         {6, "ProtoVerDowngrade"}, {10, "AuthChallenge"},
               {12, "AuthOk"},            {13, "Error"},           {15, "StartEncryption"},  {16, "ClientCsrRequest"},
               {18, "ClientCert"},        {19, "CAInfo"},          {21, "CABundle"},         {100, "ServerInfo"},
               {101, "NodeList"},         {104, "TalkerStart"},    {105, "TalkerStop"},      {114, "StartUdpEncryption"},
               {102, "NodeJoined"},       {103, "NodeLeft"},       {109, "RequestQsy"},      {11, "necunoscut(11)"},
               {106, "necunoscut(106)"},
               {65535, "necunoscut(65535)"}};
  for (const auto& c : cases) EXPECT_EQ(msgName(c.t), c.want) << c.t;
}

// Feeds readFrame from a byte string, failing like a closed connection at its end.
struct Stream {
  Bytes data;
  std::size_t off = 0;
  Status operator()(std::span<std::uint8_t> out) {
    if (data.size() - off < out.size()) {
      off = data.size();
      return Fail("EOF");
    }
    std::memcpy(out.data(), data.data() + off, out.size());
    off += out.size();
    return {};
  }
};

TEST(WireTest, FrameLimit) {
  // Sized before the length goes in: growing a vector of a few bytes makes
  // MinGW's g++ 12 see a read past it that is not there.
  Stream atLimit{.data = Bytes(4 + kMaxFrame, 0x55)};
  PutU32(atLimit.data, kMaxFrame);
  auto p = readFrame(std::ref(atLimit));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->size(), kMaxFrame);

  Stream over{.data = Bytes(64, 0)};
  PutU32(over.data, kMaxFrame + 1);
  auto q = readFrame(std::ref(over));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "cadru de 1048577 octeți — peste limită");
  EXPECT_TRUE(q.error().Is(kErrFrameTooLarge));
  EXPECT_EQ(over.off, 4u);  // nothing of the payload was read
}

TEST(WireTest, ShortFramesAndCutStreams) {
  Stream s{hex("00 00 00 00  00 00 00 01 7F  00 00 00 02 00 01  00 00 00 05 00 01")};
  EXPECT_EQ(readFrame(std::ref(s)).value().size(), 0u);
  EXPECT_EQ(readFrame(std::ref(s)).value(), Bytes{0x7F});
  EXPECT_EQ(readFrame(std::ref(s)).value(), hex("00 01"));
  EXPECT_FALSE(readFrame(std::ref(s)));  // ends inside the payload
  EXPECT_FALSE(readFrame(std::ref(s)));  // ends inside the length
}

TEST(WireTest, ParseIncomingTakesWhatItCanDoWithout) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<Incoming> want;  // nothing: refused
  } cases[] = {
      {"downgrade with minor", hex("00 06 00 02 00 05"), msg::ProtoVerDowngrade{2, 5}},
      {"downgrade without minor", hex("00 06 00 02"), msg::ProtoVerDowngrade{2, 0}},
      {"downgrade without major", hex("00 06 00"), std::nullopt},
      {"challenge", hex("00 0A 00 03 01 02 03"), msg::AuthChallenge{{1, 2, 3}}},
      {"challenge cut", hex("00 0A 00 03 01"), std::nullopt},
      {"error without text", hex("00 0D"), msg::Error{""}},
      {"error", hex("00 0D 00 02 6E 75"), msg::Error{"nu"}},
      {"bundle cut", hex("00 15 00 09 2D"), std::nullopt},
      {"certificate", hex("00 12 00 01 2D"), msg::ClientCert{"-"}},
      // reserved 0, id 0x0102, nodes ["AB"], codecs ["OPUS", "GSM"]
      {"server info", hex("00 64 00 00 01 02 00 01 00 02 41 42 00 02 00 04 4F 50 55 53 00 03 47 53 4D"),
       msg::ServerInfo{0x0102, {"AB"}, {"OPUS", "GSM"}}},
      {"server info without codecs", hex("00 64 00 00 01 02 00 00"), std::nullopt},
      {"server info, id only", hex("00 64 01 02"), std::nullopt},
      {"talker start", hex("00 68 00 00 08 D5 00 06 59 4F 32 58 59 5A"), msg::TalkerStart{2261, "YO2XYZ"}},
      {"talker stop without callsign", hex("00 69 00 00 08 D5"), msg::TalkerStop{2261, ""}},
      {"node left", hex("00 67 00 02 41 42"), msg::NodeLeft{"AB"}},
      {"request QSY", hex("00 6D 00 00 08 D6"), msg::RequestQsy{2262}},
      {"node list, not read", hex("00 65 FF"), msg::Other{kMsgNodeList}},
      {"unknown type with junk", hex("01 02 03"), msg::Other{0x0102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseIncoming(c.payload);
    ASSERT_EQ(m.has_value(), c.want.has_value());
    if (!m) continue;
    EXPECT_EQ(m->index(), c.want->index());
    EXPECT_EQ(typeOf(*m), typeOf(*c.want));
    EXPECT_TRUE(*m == *c.want);
  }
  EXPECT_EQ(parseIncoming(hex("00 0A 00 03 01")).error().message(), "date insuficiente: cer 3 octeti, mai am 1");
}

}  // namespace
}  // namespace corvimesh::reflector
