// A list of DMR masters in the format of Pi-Star's DMR_Hosts.txt: one
// master a line, five fields separated by blanks (spaces or tabs),
//
//   # Name                 ID      Address                           Password   Port
//   BM_Romania_2261        2261    2261.master.brandmeister.network  passw0rd   62031
//
// and '#' starting a comment (a line, or what follows the fifth field). The name's prefix up to its first '_'
// names the network (BM, TGIF, FreeDMR, DMR+, ...). A line that does not
// fit is set aside with its number and the reason, one by one: the rest of
// the file is still read.
//
// Pure functions, callable from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "texts/user_text.h"

namespace corvimesh::masters {

struct MasterHost {
  std::string Name;
  std::string Network;  // "BM" for "BM_Romania_2261"; "" for a name without '_'
  std::uint32_t Id = 0;
  std::string Address;  // host name or IP address
  std::string Password;
  int Port = 0;
  bool Own = false;  // from the user's own file

  friend bool operator==(const MasterHost&, const MasterHost&) = default;
};

struct RejectedLine {
  std::size_t Line = 0;  // from 1
  UserText Reason;       // rendered where it is shown, in the language of the moment
  friend bool operator==(const RejectedLine&, const RejectedLine&) = default;
};

struct HostList {
  std::vector<MasterHost> Hosts;  // in the file's order
  // The first kMaxRejectedShown lines set aside, and how many there were.
  std::vector<RejectedLine> Rejected;
  std::size_t RejectedCount = 0;
};

inline constexpr std::size_t kMaxRejectedShown = 20;
// Longer lines are no master's: set aside without being split.
inline constexpr std::size_t kMaxLineLength = 512;

HostList ParseHostList(std::string_view text);

// "BM" for "BM_Romania_2261", "" when the name has no '_' after its first character.
std::string NetworkOf(std::string_view name);

}  // namespace corvimesh::masters
