#include "platform/config_move.h"

#include "platform/config_dir.h"

namespace corvimesh::platform {

// The folder has always been under %APPDATA% here.
std::string OldConfigDir() { return ""; }

SettledConfigDir SettleConfigDir() { return {.dir = ConfigDir()}; }

Result<bool> MoveConfigDir(const std::string&, const std::string&, MoveBy) { return false; }

}  // namespace corvimesh::platform
