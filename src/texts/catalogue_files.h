// The catalogue files, compiled into the program at build time (ro.json, en.json).
#pragma once

#include <span>
#include <string_view>

namespace corvimesh::texts {

struct CatalogueFile {
  std::string_view name;  // file name, e.g. "ro.json"
  std::string_view content;
};

std::span<const CatalogueFile> CatalogueFiles();

}  // namespace corvimesh::texts
