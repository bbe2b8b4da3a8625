# Writes a C++ source that carries a launch model registry document.
#   cmake -DINPUT=<document> -DOUTPUT=<file.cc> -P embed_registry.cmake
# The bytes are copied unchanged; the program decodes them when a public
# network's registry is asked for.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 16 bytes.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed_registry.cmake; do not edit.
#include \"params/registry_document.h\"

namespace quenbar::params {
namespace {
// The document and a terminating zero, so that even an empty document makes a valid array.
constexpr unsigned char kDocument[] = {
${bytes}0};
}  // namespace

std::string_view quenbarLaunchRegistryJSON() noexcept {
  return {reinterpret_cast<const char*>(kDocument), sizeof kDocument - 1};
}

}  // namespace quenbar::params
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
