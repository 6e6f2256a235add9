# Writes a C++ source holding files as byte arrays, so that the program
# serves or reads them without anything on disk: the page's files, the text
# catalogues.
#   cmake -DOUTPUT=<file.cc> "-DINPUTS=<a>|<b>" -DHEADER=<web/static_files.h>
#         -DNAMESPACE=<corvimesh::web> -DTYPE=<StaticFile> -DFUNCTION=<StaticFiles> -P embed.cmake
# The header declares `struct TYPE { std::string_view name, content; }` and
# `std::span<const TYPE> FUNCTION();`.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(body "// Generated at build time; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(table "")
set(i 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Lines of 16 bytes, so that compilers and editors cope.
  string(REPEAT "[0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char file${i}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(file${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::span<const ${TYPE}> ${FUNCTION}() {\n")
string(APPEND body "  static const ${TYPE} files[] = {\n${table}  };\n  return files;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
