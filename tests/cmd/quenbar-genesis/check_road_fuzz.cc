// The check road under fuzzing: a genesis file is outside input, so whatever
// the bytes, the reader of each network refuses them or accepts a genesis
// whose block is then built and hashed. A header that cannot be encoded
// after the reader accepted it, or any stop of the process on the way, is a
// crash with the input kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/genesis.h"
#include "core/types/block.h"
#include "core/types/hashes.h"
#include "params/genesis_reader.h"
#include "params/quenbar.h"
#include "params/types/genesisT/genesis.h"

namespace quenbar::common {

// The process stop, defined here in place of the library's: libFuzzer keeps
// the input of an abort, while an exit would end the run without it.
void Fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace quenbar::common

namespace {

using quenbar::genesisT::Genesis;

void BuildAndHash(const Genesis& g) {
  quenbar::types::Block block = quenbar::core::GenesisToBlock(g, nullptr);
  if (!quenbar::types::rlpHashChecked(block.header())) {
    std::fputs("an accepted genesis has a header that cannot be encoded\n", stderr);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The devnet road reads plain genesis JSON; the public roads read it
  // through the Quenbar reader, which takes the release's configuration.
  if (Genesis g; g.UnmarshalJSON(text)) BuildAndHash(g);
  for (uint64_t chainID : {quenbar::params::QuenbarMainnetChainID, quenbar::params::QuenbarTestnetChainID}) {
    if (auto g = quenbar::params::QuenbarGenesisFromJSON(chainID, text)) BuildAndHash(*g);
  }
  return 0;
}
