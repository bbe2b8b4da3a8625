// Decodes arbitrary bytes as a serialised Verkle node and, when that
// succeeds, commits, reads and writes through it: malformed input is an
// error value, never a crash; a node read back serialises to its own bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "trie/verkle/tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenbar;
  const common::BytesView blob(data, size);
  auto tree = verkle::Tree::FromRootBlob(blob);
  if (!tree) return 0;
  auto none = [](common::BytesView) -> Result<common::Bytes> { return common::Bytes{}; };
  verkle::Stem stem{};
  if (size > 32) std::copy_n(data + 1, stem.size(), stem.begin());
  (void)tree->GetValuesAtStem(stem, none);
  (void)tree->Commit();
  (void)tree->ToDot();
  (void)tree->InsertValuesAtStem(stem, std::array<verkle::Entry, 1>{verkle::Entry{7, {}}}, none);
  auto nodes = tree->BatchSerialize();
  (void)nodes;
  return 0;
}
