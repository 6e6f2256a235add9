// The API's answers about who is talking: the last-heard list and the
// state of the DMR ID database.
#pragma once

#include <vector>

#include "callers/directory.h"
#include "session/session.h"
#include "web/json_answer.h"

namespace corvimesh::web {

// Newest first: time, talker, callsign, name, alias, talkgroup, seconds,
// active, private, server. An empty list is null, like every list of the API.
Json heardJSON(const std::vector<session::HeardCall>& calls);
// count, date, downloading, received, total, error.
Json directoryJSON(const callers::DirectoryInfo& info);

}  // namespace corvimesh::web
