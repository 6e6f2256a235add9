#include "opendmr/tables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <span>

#include "opendmr/frame.h"
#include "opendmr/shared_data.h"

#include <map>

namespace corvimesh::opendmr {
namespace {

class Fnv1a64 {
 public:
  void Add(uint32_t word) {
    for (int i = 0; i < 4; ++i) {
      hash_ ^= (word >> (8 * i)) & 0xFF;
      hash_ *= 0x100000001B3ULL;
    }
  }
  void Add(std::span<const float> values) {
    for (float v : values) Add(std::bit_cast<uint32_t>(v));
  }
  void Add(std::span<const uint8_t> values) {
    for (uint8_t v : values) Add(uint32_t{v});
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xCBF29CE484222325ULL;
};

template <class T, size_t N, size_t M>
std::span<const T> Flat(const T (&table)[N][M]) {
  return {&table[0][0], N * M};
}

TEST(Tables, NumbersMatchTheirChecksum) {
  Fnv1a64 h;
  h.Add(kAmbeW0table);
  h.Add(kAmbeLtable);
  h.Add(Flat(kAmbeVuv));
  h.Add(Flat(kAmbeLmprbl));
  h.Add(kAmbeDg);
  h.Add(Flat(kAmbePRBA24));
  h.Add(Flat(kAmbePRBA58));
  h.Add(Flat(kAmbeHOCb5));
  h.Add(Flat(kAmbeHOCb6));
  h.Add(Flat(kAmbeHOCb7));
  h.Add(Flat(kAmbeHOCb8));
  h.Add(kSynthesisWindow);
  h.Add(Flat(kBitLayout));
  EXPECT_EQ(h.value(), kTablesChecksum);
}

// The generated source against the table file itself, value by value.
TEST(Tables, EqualTheTableFile) {
  auto dir = testing::SharedDir();
  if (!dir || !std::filesystem::exists(*dir / "vocoder" / "ambe2450_tables.json")) {
    GTEST_SKIP() << "shared table file absent";
  }
  std::ifstream in(*dir / "vocoder" / "ambe2450_tables.json");
  const auto doc = nlohmann::json::parse(in);
  std::map<std::string, std::vector<double>> flat;
  for (const auto& t : doc["tables"]) {
    std::vector<double> values;
    for (const auto& v : t["values"]) {
      if (v.is_array()) {
        for (const auto& x : v) values.push_back(x.get<double>());
      } else {
        values.push_back(v.get<double>());
      }
    }
    flat[t["name"].get<std::string>()] = values;
  }
  auto expectSame = [&](const std::string& name, auto span) {
    const auto& want = flat.at(name);
    ASSERT_EQ(want.size(), span.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(static_cast<float>(want[i]), static_cast<float>(span[i])) << name << "[" << i << "]";
    }
  };
  expectSame("AmbeW0table", std::span<const float>(kAmbeW0table));
  expectSame("AmbeLtable", std::span<const uint8_t>(kAmbeLtable));
  expectSame("AmbeVuv", Flat(kAmbeVuv));
  expectSame("AmbeLmprbl", Flat(kAmbeLmprbl));
  expectSame("AmbeDg", std::span<const float>(kAmbeDg));
  expectSame("AmbePRBA24", Flat(kAmbePRBA24));
  expectSame("AmbePRBA58", Flat(kAmbePRBA58));
  expectSame("AmbeHOCb5", Flat(kAmbeHOCb5));
  expectSame("AmbeHOCb6", Flat(kAmbeHOCb6));
  expectSame("AmbeHOCb7", Flat(kAmbeHOCb7));
  expectSame("AmbeHOCb8", Flat(kAmbeHOCb8));
  expectSame("Ws", std::span<const float>(kSynthesisWindow));
  expectSame("BitLayout_mbelib", Flat(kBitLayout));
}

// The bit order the frame code uses is the one the table file records.
TEST(Tables, BitOrderAgreesWithLayoutTable) {
  for (int pos = 0; pos < kParamBits; ++pos) {
    uint8_t d[kParamBits] = {};
    d[pos] = 1;
    const Params b = GatherParams(d);
    const int field = kBitLayout[pos][0];
    for (int k = 0; k < kParamCount; ++k) {
      EXPECT_EQ(b[k], k == field ? 1 << kBitLayout[pos][1] : 0) << "d[" << pos << "]";
    }
  }
}

}  // namespace
}  // namespace corvimesh::opendmr
