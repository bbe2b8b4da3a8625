/*
 * Demangles a type_info name through the C++ ABI runtime, and falls back to the mangled name.
 */
#include "common/platform/typename.h"

#include <cxxabi.h>

#include <cstdlib>

namespace quenbar::platform {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  // On failure the pointer is null, and freeing null does nothing.
  std::free(demangled);
  return name;
}

}  // namespace quenbar::platform
