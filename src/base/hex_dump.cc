#include "base/hex_dump.h"

#include <fmt/format.h>

namespace corvimesh {

std::string HexDump(ByteView data) {
  std::string out;
  for (std::size_t off = 0; off < data.size(); off += 16) {
    const std::size_t n = std::min<std::size_t>(16, data.size() - off);
    out += fmt::format("{:08x}  ", off);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        out += fmt::format("{:02x} ", data[off + i]);
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = data[off + i];
      out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    out += "|\n";
  }
  return out;
}

}  // namespace corvimesh
