# Writes the shipped roster (INPUT, YAML) into OUTPUT as a C++ source defining
# norvane::registry::embedded_specs_yaml. Run at build time, so editing the YAML rebuilds the library.
# Every byte is written as a \x escape: unlike a raw string literal, no text in the YAML can end it early.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed_specs.cmake needs -DINPUT=<yaml> -DOUTPUT=<cpp>")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 16 bytes to a line, each line its own literal (adjacent literals concatenate).
string(REPEAT "(\\\\x[0-9a-f][0-9a-f])?" 15 up_to_15_more)
string(REGEX REPLACE "(\\\\x[0-9a-f][0-9a-f]${up_to_15_more})" "    \"\\1\"\n" lines "${escaped}")
if(lines STREQUAL "")
  set(lines "    \"\"\n")
endif()

set(source "// Generated from src/roster/registry/specs.yaml at build time; edit the YAML, not this file.
#include <string_view>

namespace norvane::registry {
namespace {
// The literal's closing NUL lets the text also be handed to C parsers as it is.
constexpr char specs_yaml_bytes[] =
${lines};
}  // namespace

extern const std::string_view embedded_specs_yaml;
constinit const std::string_view embedded_specs_yaml{specs_yaml_bytes, ${byte_count}};

}  // namespace norvane::registry
")
file(WRITE "${OUTPUT}.tmp" "${source}")
# Touch the output only when its content changes, so an unchanged roster recompiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
