// Who the talker says they are: the talker alias a radio sends in the
// embedded link control of its voice bursts (an alias header, FLCO 4, and
// up to three blocks, FLCO 5 to 7), and the collector that gathers the
// embedded LC out of a call's bursts B to E.
//
//   hbp::EmbeddedLcCollector lcs;  hbp::TalkerAliasReader alias;
//   for each voice datagram v of the call:
//     if (auto lc = lcs.Feed(v); lc && alias.Feed(*lc)) show(alias.Text());
//
// Not thread-safe: one task reads one call at a time (Reset between calls).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dmrfec/bptc.h"
#include "dmrfec/embedded_lc.h"
#include "hbp/voice.h"

namespace corvimesh::hbp {

// Alias formats of the header's top two bits.
enum AliasFormat : std::uint8_t { kAlias7Bit = 0, kAliasIso8859 = 1, kAliasUtf8 = 2, kAliasUtf16 = 3 };

// Reassembles the embedded LC of each superframe.
class EmbeddedLcCollector {
 public:
  // Takes the call's datagrams in order; returns the LC once burst E has
  // completed a set of B, C, D and E that checks. Any gap drops the set.
  std::optional<dmrfec::LinkControl> Feed(const Voice& v);
  void Reset() { next_ = 0; }

 private:
  std::array<dmrfec::EmbeddedFragment, 4> fragments_{};
  int next_ = 0;  // the fragment expected next, 0 for burst B
};

class TalkerAliasReader {
 public:
  // Takes one LC of the call (others than alias LCs are ignored). True when
  // the alias text changed: it shows once every block it needs has come.
  bool Feed(const dmrfec::LinkControl& lc);
  // UTF-8, without trailing blanks; empty until complete.
  const std::string& Text() const { return text_; }
  void Reset();

 private:
  using Block = std::array<std::uint8_t, 7>;  // LC bytes 2 to 8
  std::array<std::optional<Block>, 4> blocks_;
  std::string text_;
};

}  // namespace corvimesh::hbp
