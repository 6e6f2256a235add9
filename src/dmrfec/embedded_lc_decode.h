// The receive side of embedded link control: the four fragments of bursts
// B to E back into the 9-byte LC, with single-bit errors in a row mended.
#pragma once

#include <array>
#include <optional>

#include "dmrfec/bptc.h"
#include "dmrfec/embedded_lc.h"

namespace corvimesh::dmrfec {

// The LC, or nothing when a row has more than one bit wrong or a column
// parity or the 5-bit checksum does not hold.
std::optional<LinkControl> DecodeEmbeddedLC(const std::array<EmbeddedFragment, 4>& fragments);

}  // namespace corvimesh::dmrfec
