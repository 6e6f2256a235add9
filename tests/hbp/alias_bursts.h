// Talker aliases as a radio puts them on the air, for tests of the receive
// side: the alias LCs and voice bursts whose embedded LC carries them.
//
//   auto lcs = AliasLCs(hbp::kAlias7Bit, 6, Bits7("YO3XYZ"));
//   hbp::Voice v = tx.VoiceFrame(ambe);      // burst B..E of a superframe
//   PutEmbeddedFragment(v, EncodeEmbeddedLC(lcs[0])[burst - 1]);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dmrfec/bptc.h"
#include "dmrfec/embedded_lc.h"
#include "hbp/talker_alias.h"
#include "hbp/transmit.h"
#include "hbp/voice.h"

namespace corvimesh::hbp::test {

// The alias bit string of each format: 7-bit characters from its first bit,
// the byte formats after one unused bit.
std::vector<std::uint8_t> Bits7(std::string_view ascii);
std::vector<std::uint8_t> Bits8(std::string_view bytes);
std::vector<std::uint8_t> Bits16(std::u16string_view units);

// The header (FLCO 4) and the blocks (FLCO 5 to 7) `bits` fills; `length`
// is the character count the header announces.
std::vector<dmrfec::LinkControl> AliasLCs(AliasFormat format, int length, const std::vector<std::uint8_t>& bits);

// Replaces the embedded LC fragment of a voice burst B..E.
void PutEmbeddedFragment(Voice& v, const dmrfec::EmbeddedFragment& fragment);

// A whole call from `tx`: its header, one superframe (bursts A to F) per LC
// with that LC embedded in B to E, and the terminator.
std::vector<Voice> CallCarrying(Transmitter& tx, const std::vector<dmrfec::LinkControl>& lcs,
                                const AmbeTriple& ambe = {});

}  // namespace corvimesh::hbp::test
