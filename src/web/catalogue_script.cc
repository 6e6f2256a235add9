#include "web/catalogue_script.h"

namespace corvimesh::web {

std::string CatalogueScript(Language current) {
  std::string out = "\"use strict\";\n// Made by the program from its text catalogues.\nconst CATALOGUES = {\n";
  bool first = true;
  for (Language lang : Languages()) {
    if (!first) out += ",\n";
    first = false;
    // A catalogue is a JSON object, which is a script's object as it is.
    out += "\"" + std::string(LanguageCode(lang)) + "\": " + std::string(CatalogueJson(lang));
  }
  out += "};\nlet language = \"" + std::string(LanguageCode(current)) + "\";\n";
  return out;
}

}  // namespace corvimesh::web
