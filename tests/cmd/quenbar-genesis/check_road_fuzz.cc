// The check road under fuzzing: a genesis file is outside input, so whatever
// the bytes, the reader of each network refuses them or accepts a genesis
// whose block is then built and hashed. A header that cannot be encoded
// after the reader accepted it, or any stop of the process on the way, is a
// crash with the input kept. The devnet road's fast reading, which hashes
// the allocation as it reads it, and its block reader are held to the
// ordinary read: whatever they take, the ordinary read takes too, into the
// same block; what the block reader hands back for a fault, the read in
// order answers as the whole read does; and neither road takes a text that
// the model of the syntax rule written in the tests (testutil/json_model.h)
// refuses. The input file is in memory, and every step runs on the calling
// thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/fs.h"
#include "common/workers/workers.h"
#include "core/genesis.h"
#include "core/types/block.h"
#include "core/types/hashes.h"
#include "params/genesis_reader.h"
#include "params/quenbar.h"
#include "params/types/genesisT/genesis.h"
#include "testutil/json_model.h"
#include "testutil/memory_file.h"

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

[[noreturn]] void Fail(const char* what) {
  std::fputs(what, stderr);
  std::abort();
}

// The fast reading reads a file: the input goes through one of this
// process's own, in memory, where writing it costs no disk.
void CompareRoads(std::string_view text) {
  static quenbar::testutil::MemoryFile input;
  const std::string& path = input.Path();
  if (!input.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()})) {
    Fail("cannot write the input file\n");
  }
  auto file = quenbar::platform::ReadWholeFile(path);
  if (!file) Fail("cannot read the input file\n");
  std::optional<std::optional<quenbar::common::Hash>> ordinaryHash;
  auto ordinary = [&]() -> std::optional<quenbar::common::Hash> {
    if (!ordinaryHash) {
      Genesis g;
      if (!g.UnmarshalJSON(text)) Fail("the fast reading took a document the ordinary read refuses\n");
      auto hash = quenbar::types::rlpHashChecked(quenbar::core::GenesisToBlock(g, nullptr).header());
      ordinaryHash = hash ? std::optional(*hash) : std::nullopt;
    }
    return *ordinaryHash;
  };
  auto compare = [&](const Genesis& g, const quenbar::common::Hash& root) {
    auto fast = quenbar::types::rlpHashChecked(quenbar::core::GenesisBlockWithRoot(g, root).header());
    auto slow = ordinary();
    if (fast.has_value() != slow.has_value() || (fast && *fast != *slow)) {
      Fail("the fast reading's block differs from the ordinary read's\n");
    }
  };
  quenbar::core::AllocRootBuilder builder;
  Genesis taken;
  if (taken.UnmarshalJSONTakingAlloc(*file, builder) && !taken.IsVerkle()) compare(taken, builder.Root());
  // The block reader, in blocks of 16 KiB, which reads those of the plain
  // accounts' shape itself and the others through the JSON reader.
  quenbar::core::StreamedAllocRoot leaves(size_t{1} << 20, "/tmp");
  Genesis blocks;
  auto read = blocks.UnmarshalJSONInBlocks(path, leaves, size_t{64} << 10);
  const bool wellFormed = !quenbar::testutil::JsonModel::Check(text);
  if (read && !wellFormed) Fail("the block reader took a text the syntax rule refuses\n");
  if (read && !blocks.IsVerkle()) {
    auto root = leaves.Root();
    if (!root) Fail("the block reader's leaves have no root\n");
    compare(blocks, *root);
  }
  if (!read && read.error().Is(quenbar::genesisT::ErrReadInOrder)) {
    // Its answer is the whole read's, error or none (a file the block reader
    // refuses for a Take, as a balance beyond 256 bits, has none).
    Genesis g;
    auto whole = g.UnmarshalJSON(text);
    auto inOrder = Genesis::FaultInOrder(path, size_t{64} << 10);
    if (inOrder.has_value() == whole.has_value() || (inOrder && inOrder->Message() != whole.error().Message())) {
      std::fprintf(stderr, "in order: %s\nwhole read: %s\n", inOrder ? inOrder->Message().c_str() : "no error",
                   whole ? "no error" : whole.error().Message().c_str());
      Fail("the read in order differs from the whole read\n");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The roads' side-by-side steps run on this thread: for inputs this
  // small, waking the workers cost more than the reads (three quarters of
  // the rate).
  const quenbar::workers::OneWorker alone;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The devnet road reads plain genesis JSON; the public roads read it
  // through the Quenbar reader, which takes the release's configuration.
  if (Genesis g; g.UnmarshalJSON(text)) BuildAndHash(g);
  CompareRoads(text);
  for (uint64_t chainID : {quenbar::params::QuenbarMainnetChainID, quenbar::params::QuenbarTestnetChainID}) {
    if (auto g = quenbar::params::QuenbarGenesisFromJSON(chainID, text)) BuildAndHash(*g);
  }
  return 0;
}
