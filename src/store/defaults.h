// What a fresh configuration holds, and the gaps an older or hand-made file
// has filled in memory (they reach the disk with the next save).
#pragma once

#include <string_view>
#include <vector>

#include "store/records.h"

namespace corvimesh::store {

inline constexpr std::string_view kDefaultHotspotSuffix = "01";

std::vector<Talkgroup> DefaultTalkgroups();

// Empty settings fields that have a default take it.
void FillGaps(Settings& s);
// The same, and an empty talkgroup list takes the default one.
void FillGaps(Data& d);

// No profiles, the default talkgroups and settings.
Data Defaults();

}  // namespace corvimesh::store
