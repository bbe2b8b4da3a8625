// Genesis document fuzzing: a genesis file is outside input, so whatever the
// bytes, reading either succeeds or returns an error, and what was read can
// be written and read again without a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "params/types/genesisT/genesis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quenbar::genesisT::Genesis;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Genesis g;
  if (!g.UnmarshalJSON(text)) return 0;
  const std::string written = g.MarshalJSON();
  Genesis again;
  (void)again.UnmarshalJSON(written);
  (void)g.String();
  return 0;
}
