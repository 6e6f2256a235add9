// JSON strings as the program writes them, in its configuration file and in
// the web API's answers alike: <, > and & as \u003c, \u003e and \u0026, so
// that the text is safe inside HTML; U+2028 and U+2029 escaped, as they end
// lines in JavaScript; other non-ASCII letters as they are; bytes that are
// not UTF-8 as U+FFFD, one per byte, so that the text always reads back.
#pragma once

#include <string>
#include <string_view>

namespace corvimesh::store {

// Appends `s` to `out` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace corvimesh::store
