/*
 * Extracts a type name from compiler function-signature text, cutting what follows "T = " at ';'
 * or the last ']', then erasing the listed namespace prefixes.
 */
#include "rlp/typeinfo.h"

namespace quenbar::rlp::internal {

std::string CleanTypeName(std::string_view pretty) {
  std::string_view name = pretty;
  if (size_t at = pretty.find("T = "); at != std::string_view::npos) {
    name = pretty.substr(at + 4);
    size_t end = name.find(';');
    // With neither ';' nor ']', end stays npos and the whole rest is kept.
    if (end == std::string_view::npos) end = name.rfind(']');
    name = name.substr(0, end);
  }
  std::string out(name);
  for (std::string_view noise : {"quenbar::", "{anonymous}::", "(anonymous namespace)::"}) {
    for (size_t at; (at = out.find(noise)) != std::string::npos;) out.erase(at, noise.size());
  }
  return out;
}

}  // namespace quenbar::rlp::internal
