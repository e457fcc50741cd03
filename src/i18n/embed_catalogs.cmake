# Writes a C++ source that holds each catalog file as bytes and looks them up by "i18n/<name>".
# Inputs: BASE (folder of the files), NAMES (relative names joined by "|"), OUTPUT (the .cpp).
string(REPLACE "|" ";" names "${NAMES}")
set(arrays "")
set(lookups "")
set(index 0)
foreach(name IN LISTS names)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array non-empty; it is not part of the file.
  string(APPEND arrays "constexpr unsigned char file${index}[] = {${bytes}0x00};\n")
  string(APPEND lookups "  if (path == \"i18n/${name}\") return std::string_view(reinterpret_cast<const char*>(file${index}), ${size});\n")
  math(EXPR index "${index} + 1")
endforeach()
file(CONFIGURE OUTPUT "${OUTPUT}.new" CONTENT [=[// Generated from src/i18n by embed_catalogs.cmake; do not edit.
#include "manager/embedded_catalogs.hpp"

namespace tavrin {
namespace {

@arrays@
}  // namespace

std::optional<std::string_view> embeddedCatalog(std::string_view path) {
@lookups@  return std::nullopt;
}

}  // namespace tavrin
]=] @ONLY)
# Only a changed text touches the output, so unchanged catalogs cause no rebuild.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
