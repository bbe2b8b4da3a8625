// Handing a committed state to the hash-keyed database and writing it out:
// the last step of a genesis computation.
#include <benchmark/benchmark.h>

#include <string>

#include "core/rawdb/database.h"
#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"
#include "trie/secure_trie.h"
#include "triedb/triedb.h"

namespace quenbar::triedb {
namespace {

// `nodes` holds the storage-trie sets and the account-trie set merged together. `count` is the
// number of nodes across all of them.
struct Built {
  trienode::MergedNodeSet nodes;
  common::Hash root;
  size_t count = 0;
};

// n accounts, every fourth with eight storage slots.
Built Build(int n) {
  // This database only serves the tries while they are built. The nodes leave it as sets and are
  // never written to it.
  auto disk = rawdb::NewMemoryDatabase();
  auto db = NewDatabase(*disk, nullptr);
  Built b;
  auto accounts = trie::StateTrie::New(trie::StateTrieID(types::EmptyRootHash), db.get());
  for (int i = 0; i < n; ++i) {
    std::string seed = std::to_string(i);
    common::Address addr = common::BytesToAddress(crypto::Keccak256(common::AsBytes(seed)));
    types::StateAccount acct;
    acct.Nonce = static_cast<uint64_t>(i);
    acct.Balance = uint256::Int(i + 1);
    acct.Root = types::EmptyRootHash;
    acct.CodeHash = types::EmptyCodeHash.Bytes();
    // Accounts 0, 4, 8 and so on get storage: for n = 10000 that is 2500 accounts and 20000 slots.
    if (i % 4 == 0) {
      common::Hash owner = crypto::Keccak256Hash(addr.View());
      auto st = trie::StateTrie::New(trie::StorageTrieID(types::EmptyRootHash, owner, types::EmptyRootHash), db.get());
      for (int j = 0; j < 8; ++j) {
        // Each slot stores its own key as its value.
        common::Bytes key = crypto::Keccak256(common::AsBytes(seed + "/" + std::to_string(j)));
        (void)st->UpdateStorage(addr, key, key);
      }
      auto res = st->Commit(false);
      // The account must take the storage root before it is written into the account trie below.
      acct.Root = res->root;
      (void)b.nodes.Merge(res->nodes);
    }
    (void)accounts->UpdateAccount(addr, acct);
  }
  auto res = accounts->Commit(true);
  b.root = res->root;
  (void)b.nodes.Merge(res->nodes);
  // The count includes every storage trie's nodes, not just the account trie's.
  for (const auto& [owner, set] : b.nodes.Sets) b.count += set->Nodes.size();
  return b;
}

// Times only handing the prebuilt sets to a fresh hash-keyed database and committing them to disk.
void BM_UpdateCommit(benchmark::State& state) {
  Built b = Build(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Creating the fresh databases is kept out of the measured time so each iteration starts
    // empty.
    state.PauseTiming();
    auto disk = rawdb::NewMemoryDatabase();
    auto db = NewDatabase(*disk, nullptr);
    state.ResumeTiming();
    (void)db->Update(b.root, types::EmptyRootHash, 0, b.nodes, nullptr);
    (void)db->Commit(b.root, true);
    // Teardown of the written state is likewise excluded.
    state.PauseTiming();
    db.reset();
    disk.reset();
    state.ResumeTiming();
  }
  // The items rate reads as nodes written per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.count));
  state.counters["nodes"] = static_cast<double>(b.count);
}
BENCHMARK(BM_UpdateCommit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenbar::triedb
