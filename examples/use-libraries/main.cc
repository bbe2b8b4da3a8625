// Computes Keccak-256 digests and Merkle Patricia trie roots with the
// installed libraries and compares them with published values; exits 1 on
// any difference.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "crypto/crypto.h"
#include "trie/stacktrie.h"
#include "trie/trie.h"

namespace {

bool Check(const char* what, const quenbar::common::Hash& got, std::string_view want) {
  const std::string hex = got.Hex();
  std::printf("%-30s %s\n", what, hex.c_str());
  if (hex == want) return true;
  std::printf("  want %.*s\n", static_cast<int>(want.size()), want.data());
  return false;
}

}  // namespace

int main() {
  using quenbar::common::Bytes;
  bool ok = true;

  ok &= Check("keccak256(\"\")", quenbar::crypto::Keccak256Hash(quenbar::common::AsBytes("")),
              "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");

  // The stack trie takes keys in ascending order, none a prefix of another.
  quenbar::trie::StackTrie ordered;
  ok &= Check("empty trie", ordered.Hash(), "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  ordered.Reset();
  const std::vector<std::pair<Bytes, Bytes>> hexPairs = {
      {{0x00, 0x45}, {0x01, 0x23, 0x45, 0x67, 0x89}},
      {{0x45, 0x00}, {0x98, 0x76, 0x54, 0x32, 0x10}},
  };
  for (const auto& [key, value] : hexPairs) {
    if (!ordered.Update(key, value)) return 1;
  }
  ok &= Check("stack trie {0045, 4500}", ordered.Hash(),
              "0x285505fcabe84badc8aa310e2aae17eddc7d120aabec8a476902c8184b3a3503");

  // The ordinary trie takes keys in any order, prefixes included.
  quenbar::trie::Trie trie = quenbar::trie::Trie::NewEmpty(nullptr);
  for (auto [key, value] : {std::pair{"dogglesworth", "cat"}, {"doe", "reindeer"}, {"dog", "puppy"}}) {
    if (!trie.Update(quenbar::common::AsBytes(key), quenbar::common::AsBytes(value))) return 1;
  }
  ok &= Check("trie {doe, dog, dogglesworth}", trie.Hash(),
              "0x8aad789dff2f538bca5d8ea56e8abe10f4c7ba3a5dea95fea4cd6e7c3a1168d3");

  std::puts(ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
