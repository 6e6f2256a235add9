// The API's answers about the DMR master list: the masters to pick from,
// and the state of the list's copies and of its download.
#pragma once

#include <vector>

#include "masters/master_list.h"
#include "web/json_answer.h"

namespace corvimesh::web {

// The user's first: name, network, id, address, password, port, own.
Json mastersJSON(const std::vector<masters::MasterHost>& hosts);
// count, ownCount, date, downloading, received, total, error, ownFile, and
// rejected: per file {file, count, lines: [{line, reason}]}.
Json masterListJSON(const masters::MasterListInfo& info, const std::string& ownFile);

}  // namespace corvimesh::web
