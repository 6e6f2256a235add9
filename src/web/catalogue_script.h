// /catalogue.js: the program's text catalogues for the page, so that the
// page and the program show one text for one id, in the language chosen.
//
//   const CATALOGUES = {"ro": {...}, "en": {...}};
//   let language = "en";
#pragma once

#include <string>

#include "texts/catalogue.h"

namespace corvimesh::web {

// The script, with `current` as the page's language to start with.
std::string CatalogueScript(Language current);

}  // namespace corvimesh::web
