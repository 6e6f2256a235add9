// A call's voice datagrams, cut from the input at 53 bytes each, through the
// embedded-LC collector and the talker-alias reader: whatever the radio
// sends, the alias shown must be valid UTF-8 of bounded length. An input
// with an odd first byte feeds 9-byte LCs to the reader directly, since
// checked LCs rarely come out of random bursts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hbp/talker_alias.h"
#include "hbp/voice.h"

namespace hbp = corvimesh::hbp;

namespace {

bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

void CheckAlias(const hbp::TalkerAliasReader& alias) {
  // Four blocks of 7 bytes, UTF-16 widened to at most 3 bytes a unit.
  if (!ValidUtf8(alias.Text()) || alias.Text().size() > 4 * 7 * 3) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hbp::TalkerAliasReader alias;
  if (size > 0 && (data[0] & 1)) {
    corvimesh::dmrfec::LinkControl lc{};
    for (std::size_t at = 1; at + lc.size() <= size; at += lc.size()) {
      std::copy_n(data + at, lc.size(), lc.begin());
      if (alias.Feed(lc)) CheckAlias(alias);
    }
    return 0;
  }
  constexpr std::size_t kDatagram = 53;
  hbp::EmbeddedLcCollector lcs;
  for (std::size_t at = 0; at + kDatagram <= size; at += kDatagram) {
    auto v = hbp::ParseVoice(corvimesh::ByteView(data + at, kDatagram));
    if (!v) continue;
    if (auto lc = lcs.Feed(*v); lc && alias.Feed(*lc)) CheckAlias(alias);
  }
  return 0;
}
