// The page's files, compiled into the program at build time from static/.
#pragma once

#include <span>
#include <string_view>

namespace corvimesh::web {

struct StaticFile {
  std::string_view name;  // file name without folder, e.g. "app.js"
  std::string_view content;
};

// Every embedded file; the data lives for the whole program.
std::span<const StaticFile> StaticFiles();

}  // namespace corvimesh::web
