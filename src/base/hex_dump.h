#pragma once

#include <string>

#include "base/byte_order.h"

namespace corvimesh {

// One line per 16 bytes: 8-digit offset, two groups of eight lower-case hex
// bytes, and the printable ASCII between bars (other bytes as dots). Every
// line ends with a line feed; empty input gives an empty text.
std::string HexDump(ByteView data);

}  // namespace corvimesh
