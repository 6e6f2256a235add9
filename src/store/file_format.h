// The configuration file's bytes: an exact layout on writing; on reading,
// keys matched without regard to case, unknown keys skipped, and strict value
// types. Pure functions: secret fields pass through as they stand in the file.
//
//   {
//     "profiles": null,
//     "talkgroups": [
//       {
//         "id": "226",
//         "name": "România"
//       }
//     ],
//     "settings": {
//       "callsign": "",
//       ...
//       "pttToggle": false
//     }
//   }
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/records.h"

namespace corvimesh::store {

struct FileData {
  Data data;
  // An empty list is written as null, unless it was read as [] and has not
  // changed since.
  bool profilesReadAsArray = false;
  bool talkgroupsReadAsArray = false;
};

// Any error means the file as a whole is unusable: malformed JSON, trailing
// text, or a value of the wrong type for its field (a port given as text).
[[nodiscard]] Result<FileData> DecodeFile(std::string_view text);

// Two-space indentation, fields in the order of the tables in fields.h, the
// optional ones left out at their default; strings as json_text.h writes
// them. No line break at the end.
std::string EncodeFile(const FileData& file);

}  // namespace corvimesh::store
