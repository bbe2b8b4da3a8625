// Readable C++ type names, for messages that name a type.
#pragma once

#include <string>
#include <typeinfo>

namespace quenbar::platform {

// The demangled name of `type` ("quenbar::state::cachingDB"); the mangled
// name when the runtime cannot demangle it.
[[nodiscard]] std::string TypeName(const std::type_info& type);

}  // namespace quenbar::platform
