#include "core/genesis.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <system_error>
#include <new>
#include <type_traits>

#include "common/platform/thread.h"
#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/state/database.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/banderwagon/commit.h"
#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "json/json.h"
#include "params/vars/vars.h"
#include "rlp/encbuffer.h"
#include "trie/stacktrie.h"
#include "trie/state_root.h"
#include "trie/utils/verkle.h"
#include "trie/verkle.h"
#include "trie/verkle/tree.h"
#include "common/workers/workers.h"
#include "uint256/uint256.h"

namespace quenbar::core {

namespace {

using Conf = ctypes::ChainConfigurator;

const genesisT::GenesisAlloc& AllocOf(const genesisT::Genesis& g) {
  static const genesisT::GenesisAlloc kEmpty;
  return g.Alloc ? *g.Alloc : kEmpty;
}

// The JSON reader refuses balances outside 0 .. 2^256-1, and the command
// checks the amounts it builds; anything else is a caller bug.
[[noreturn]] void BalanceOutOfRange(const common::Address& address) {
  common::Fatalf("genesis: balance of {} does not fit in 256 bits", address.Hex());
}

// The account's balance as the state holds it (0 when absent); nothing
// when it does not fit in 256 bits.
std::optional<uint256::Int> BalanceOf(const genesisT::GenesisAccount& account) {
  if (!account.Balance) return uint256::Int(0);
  return uint256::FromBig(*account.Balance);
}

// Applies every account of the allocation to the state: balance, then code
// (also when empty), nonce (also when 0) and storage.
void ApplyAlloc(state::StateDB& statedb, const genesisT::GenesisAlloc& alloc) {
  statedb.Reserve(alloc.size());
  for (const auto& [address, account] : alloc) {
    if (account.Balance) {
      auto balance = uint256::FromBig(*account.Balance);
      if (!balance) BalanceOutOfRange(address);
      statedb.AddBalance(address, *balance);
    }
    statedb.SetCode(address, account.Code);
    statedb.SetNonce(address, account.Nonce);
    if (account.Storage) {
      for (const auto& [key, value] : *account.Storage) statedb.SetState(address, key, value);
    }
  }
}

Result<std::unique_ptr<state::StateDB>> StateOf(std::shared_ptr<state::Database> sdb,
                                                const genesisT::GenesisAlloc& alloc) {
  ASSIGN_OR_RETURN(auto statedb, state::New(types::EmptyRootHash, std::move(sdb), nullptr));
  ApplyAlloc(*statedb, alloc);
  return statedb;
}

// Most accounts of a large allocation hold no code: their hash is the
// constant, not a permutation each.
common::Hash CodeHashOf(crypto::KeccakState& sha, const common::Bytes& code) {
  return code.empty() ? types::EmptyCodeHash : crypto::HashData(sha, code);
}

// Makes account leaves a chunk of accounts at a time: the codes and slot
// keys of the chunk go through one Keccak256Many batch, then the storage
// tries up to their root nodes, whose hashes make a second batch with the
// addresses, then the leaves. One per thread.
class LeafMaker {
 public:
  // Queues the account; its leaf (key and encoding) is written into `*leaf`,
  // which must stay in place until then, by the next Flush at the latest.
  // False, queuing nothing, when its balance does not fit in 256 bits.
  // With `storageRoot`, the account's storage is that root, not its
  // Storage.
  bool Add(const common::Address& address, const genesisT::GenesisAccount& account, trie::AccountLeaf* leaf,
           const std::optional<common::Hash>& storageRoot = std::nullopt) {
    std::optional<uint256::Int> balance = BalanceOf(account);
    if (!balance) return false;
    Pending& p =
        pending_.emplace_back(Pending{&account, leaf, *balance, 0, slots_.size(), 0, storageRoot});
    addresses_.push_back(address.View());
    if (!account.Code.empty()) {
      // Contracts of an allocation often share their code: the last code
      // hashed is known by its bytes.
      if (account.Code == lastCode_) {
        p.code = lastCodeInput_;  // queued in this chunk, or kLastCode
      } else {
        p.code = lastCodeInput_ = inputs_.size();
        inputs_.push_back(account.Code);
        lastCode_ = account.Code;
      }
    }
    if (account.Storage && !storageRoot) {
      for (const auto& [key, value] : *account.Storage) {
        // Setting a slot of a fresh account to zero changes nothing.
        if (value.IsZero()) continue;
        slotKeys_.push_back(inputs_.size());
        inputs_.push_back(key.View());
        slots_.emplace_back().value = trie::EncodeSlotValue(common::TrimLeftZeroes(value.View()));
      }
    }
    p.slotEnd = slots_.size();
    if (pending_.size() == kChunk) Flush();
    return true;
  }

  // Writes the leaves of every queued account.
  void Flush() {
    hashes_.resize(inputs_.size());
    crypto::Keccak256Many(inputs_, hashes_);
    for (size_t i = 0; i < slots_.size(); ++i) slots_[i].key = hashes_[slotKeys_[i]];
    // The storage roots' own hashes go in one batch too.
    for (Pending& p : pending_) {
      if (!p.root) p.storage = roots_.Add(std::span(slots_).subspan(p.slots, p.slotEnd - p.slots));
    }
    // The addresses' hashes wait for nothing: they go with the roots, whose
    // batch is a few inputs a chunk.
    addressHashes_.resize(addresses_.size());
    roots_.Hash(addresses_, addressHashes_);
    for (const Pending& p : pending_) {
      // Most accounts of a large allocation hold no code: their hash is the
      // constant.
      const common::Hash& codeHash = p.account->Code.empty() ? types::EmptyCodeHash
                                     : p.code == kLastCode   ? lastCodeHash_
                                                             : hashes_[p.code];
      const common::Hash& root = p.root ? *p.root : roots_.Root(p.storage);
      trie::EncodeAccount(*p.leaf, p.account->Nonce, p.balance, root, codeHash);
    }
    for (size_t i = 0; i < pending_.size(); ++i) pending_[i].leaf->key = addressHashes_[i];
    // Only now: the accounts above that took the last code's hash took it
    // from before this chunk.
    if (lastCodeInput_ != kLastCode) {
      lastCodeHash_ = hashes_[lastCodeInput_];
      lastCodeInput_ = kLastCode;
    }
    pending_.clear();
    roots_.Clear();
    inputs_.clear();
    addresses_.clear();
    slots_.clear();
    slotKeys_.clear();
  }

 private:
  static constexpr size_t kChunk = 64;
  static constexpr size_t kLastCode = SIZE_MAX;  // the code's hash is lastCodeHash_
  struct Pending {
    const genesisT::GenesisAccount* account;
    trie::AccountLeaf* leaf;
    uint256::Int balance;
    size_t code;            // index of its code's input and hash, when it has code
    size_t slots, slotEnd;  // its non-zero slots in slots_
    std::optional<common::Hash> root;  // of its storage, when given
    size_t storage = 0;                // else its root's index in roots_
  };
  trie::StorageRoots roots_;
  std::vector<Pending> pending_;
  std::vector<common::BytesView> inputs_;  // codes and slot keys
  std::vector<common::Hash> hashes_;
  std::vector<common::BytesView> addresses_;  // of pending_, in order
  std::vector<common::Hash> addressHashes_;
  std::vector<trie::SlotLeaf> slots_;
  std::vector<size_t> slotKeys_;  // input index of each slot's key
  // The code queued last, its input while it is queued (else kLastCode),
  // and its hash once made.
  common::Bytes lastCode_;
  size_t lastCodeInput_ = kLastCode;
  common::Hash lastCodeHash_;
};

// Splits the allocation into `parts` ranges of addresses of about equal
// width between its first and last address, so workers walk the map side
// by side without listing it first. The width is taken in the eight bytes
// after the prefix all addresses share: devnet addresses counted up from 1
// spread over the parts as evenly as random ones.
std::vector<genesisT::GenesisAlloc::const_iterator> SplitByAddress(const genesisT::GenesisAlloc& alloc,
                                                                   size_t parts) {
  std::vector<genesisT::GenesisAlloc::const_iterator> bounds{alloc.begin()};
  const common::Address& lo = alloc.begin()->first;
  const common::Address& hi = alloc.rbegin()->first;
  size_t shared = 0;
  while (shared < common::AddressLength && lo[shared] == hi[shared]) ++shared;
  auto window = [&](const common::Address& a) {
    uint64_t v = 0;
    for (size_t i = shared; i < shared + 8; ++i) v = v << 8 | (i < common::AddressLength ? a[i] : 0);
    return v;
  };
  const uint64_t first = window(lo), last = window(hi);
  for (size_t j = 1; j < parts; ++j) {
    const auto at = static_cast<uint64_t>(first + static_cast<unsigned __int128>(last - first) * j / parts);
    common::Address split = lo;
    for (size_t i = shared; i < common::AddressLength; ++i) {
      split[i] = i < shared + 8 ? static_cast<uint8_t>(at >> (8 * (shared + 7 - i))) : 0;
    }
    bounds.push_back(alloc.lower_bound(split));
  }
  bounds.push_back(alloc.end());
  return bounds;
}

// The state root of the allocation, computed from the allocation itself: the
// root a fresh state reaches when the allocation is applied and committed
// with empty objects kept, as the flush does. Every account is in it, with
// its balance (0 when absent), nonce, code hash and the root of its non-zero
// slots; nothing else is. The accounts are prepared side by side on the
// process's workers, each walking its own range of addresses into its own
// part of the leaves, whose root is again computed side by side: for a
// large allocation several times faster than filling a state.
common::Hash AllocRoot(const genesisT::GenesisAlloc& alloc) {
  if (alloc.empty()) return types::EmptyRootHash;
  const size_t parts = std::min<size_t>(256, alloc.size() / 512 + 1);
  const auto bounds = SplitByAddress(alloc, parts);
  // The widths are equal, the counts only about so: room for a quarter
  // more than a part's share before it grows (not more: reserved pages
  // count towards the peak where huge pages back the heap).
  std::vector<std::vector<trie::AccountLeaf>> leaves(parts);
  std::atomic<const common::Address*> outOfRange{nullptr};
  workers::ParallelFor(parts, [&](size_t part) {
    std::vector<trie::AccountLeaf>& out = leaves[part];
    out.reserve(alloc.size() / parts * 5 / 4 + 16);
    LeafMaker maker;
    for (auto it = bounds[part]; it != bounds[part + 1]; ++it) {
      const auto& [address, account] = *it;
      // Queued leaves must not move: written before the vector grows.
      if (out.size() == out.capacity()) maker.Flush();
      if (!maker.Add(address, account, &out.emplace_back())) {
        out.pop_back();
        outOfRange.store(&address);  // stopped for on the calling thread
      }
    }
    maker.Flush();
  });
  if (const common::Address* a = outOfRange.load()) BalanceOutOfRange(*a);

  // Distinct addresses have distinct hashes, so the stack trie's key
  // contract holds and it reports no error.
  auto root = trie::AccountsRoot(leaves);
  if (!root) common::Fatalf("genesis: account trie: {}", root.error().Message());
  return *root;
}

// The writes of one account, as a fresh state committed in the Verkle mode
// makes them: version, balance, nonce and code hash always; code size and
// chunks for non-empty code; every non-zero slot (a zero one changes
// nothing in a fresh account). Keys come from the address point directly,
// without the trie's locked point cache, so accounts are prepared side by
// side. Slots of the header stem share the account's key (tree index 0 adds
// nothing to the address point).
std::vector<verkle::StemWrite> VerkleWrites(const utils::Point& point, const utils::TreeKey& accountKey,
                                    const genesisT::GenesisAccount& account, const uint256::Int& balance,
                                    crypto::KeccakState& sha) {
  std::vector<verkle::StemWrite> writes(1);
  writes[0].stem = utils::StemOf(accountKey);
  types::StateAccount record;
  record.Nonce = account.Nonce;
  record.Balance = balance;
  record.CodeHash = CodeHashOf(sha, account.Code).Bytes();
  writes[0].values = trie::AccountLeaves(record);
  auto add = [&](const utils::TreeKey& key, std::span<const verkle::Entry> leaves) {
    const verkle::Stem stem = utils::StemOf(key);
    auto it =
        std::find_if(writes.begin(), writes.end(), [&](const verkle::StemWrite& w) { return w.stem == stem; });
    if (it == writes.end()) it = writes.insert(writes.end(), verkle::StemWrite{stem, {}});
    it->values.insert(it->values.end(), leaves.begin(), leaves.end());
  };
  trie::ForEachCodeGroup(account.Code, [&](uint64_t first, std::span<const verkle::Entry> leaves) {
    add(first == 0 ? accountKey : utils::CodeChunkKeyWithEvaluatedAddress(point, first), leaves);
  });
  if (account.Storage) {
    for (const auto& [key, value] : *account.Storage) {
      if (value.IsZero()) continue;
      const auto [treeIndex, subIndex] = utils::storageIndex(key.View());
      utils::TreeKey k = accountKey;
      if (treeIndex == uint256::Int{}) {
        k[31] = subIndex;
      } else {
        k = utils::GetTreeKeyWithEvaluatedAddress(point, treeIndex, subIndex);
      }
      const std::array<verkle::Entry, 1> leaf{verkle::Entry{subIndex, trie::StorageLeaf(value.View())}};
      add(k, leaf);
    }
  }
  return writes;
}

// The Verkle root of the allocation: the keys and leaves of every account
// are derived side by side on the workers (the address points are much of
// the work), and the root of the fresh tree they make is committed from the
// writes directly (verkle::CommitFresh), its subtrees again side by side,
// without building the tree. The empty tree takes the empty Merkle root, as
// the state commit of an empty state does.
// From this many accounts the wide basis tables repay their building (about
// as many additions as 15,000 accounts save with them); below, the narrow
// ones are built as they are first needed.
constexpr size_t kBuildTablesFrom = 16384;
// From this many, G_1's and G_2's tables are the widest (16-bit windows,
// 68 MB more): they save some eight additions an account, and their
// build costs as many as about 150,000 accounts save.
constexpr size_t kWidestTablesFrom = 262144;

// In the background, the workers take its tasks only when nothing else is
// queued: the file's accounts, read meanwhile, are needed as soon as the
// tables.
void BuildVerkleTables(bool background, banderwagon::TableSet set) {
  auto onWorkers = [background](size_t n, common::FunctionRef<void(size_t)> fn) {
    if (background) {
      workers::ParallelForInBackground(n, [&](size_t i) { fn(i); });
    } else {
      workers::ParallelFor(n, [&](size_t i) { fn(i); });
    }
  };
  banderwagon::BuildTables(onWorkers, set);
}

std::atomic<uint64_t> gStartedWide{0}, gStartedWidest{0};

common::Hash VerkleAllocRoot(const genesisT::GenesisAlloc& alloc) {
  if (alloc.empty()) return types::EmptyRootHash;
  std::vector<const genesisT::GenesisAlloc::value_type*> accounts;
  accounts.reserve(alloc.size());
  for (const auto& entry : alloc) accounts.push_back(&entry);
  auto onWorkers = [](size_t n, common::FunctionRef<void(size_t)> fn) {
    workers::ParallelFor(n, [&](size_t i) { fn(i); });
  };
  verkle::ParallelRunner runner(onWorkers);
  // A large allocation uses every basis table; built side by side first,
  // they do not hold up the workers that would meet them one by one.
  if (auto set = VerkleTablesFor({accounts.size(), accounts.size()})) BuildVerkleTables(false, *set);
  std::vector<std::vector<verkle::StemWrite>> writes(accounts.size());
  std::atomic<const common::Address*> outOfRange{nullptr};
  const size_t parts = std::min<size_t>(256, accounts.size() / 16 + 1);
  workers::ParallelFor(parts, [&](size_t part) {
    crypto::KeccakState sha;
    const size_t lo = accounts.size() * part / parts, hi = accounts.size() * (part + 1) / parts;
    std::vector<utils::Point> points(hi - lo);
    for (size_t i = lo; i < hi; ++i) points[i - lo] = utils::evaluateAddressPoint(accounts[i]->first.View());
    const std::vector<utils::TreeKey> keys = utils::pointsToHashes(points, 0);
    for (size_t i = lo; i < hi; ++i) {
      const auto& [address, account] = *accounts[i];
      std::optional<uint256::Int> balance = BalanceOf(account);
      if (!balance) {
        outOfRange.store(&address);  // stopped for on the calling thread
        continue;
      }
      writes[i] = VerkleWrites(points[i - lo], keys[i - lo], account, *balance, sha);
    }
  });
  if (const common::Address* a = outOfRange.load()) BalanceOutOfRange(*a);

  std::vector<const verkle::StemWrite*> stems;
  stems.reserve(writes.size() + writes.size() / 8);
  for (const auto& account : writes) {
    for (const verkle::StemWrite& w : account) stems.push_back(&w);
  }
  const auto bytes = verkle::CommitFresh(stems, &runner).Bytes();
  common::Hash root;
  std::copy(bytes.begin(), bytes.end(), root.b.begin());
  return root;
}

}  // namespace

std::optional<banderwagon::TableSet> VerkleTablesFor(const genesisT::AllocCount& count) {
  if (count.members >= kWidestTablesFrom) return banderwagon::TableSet::kWidest;
  if (count.members >= kBuildTablesFrom && count.most < kWidestTablesFrom) return banderwagon::TableSet::kWide;
  return std::nullopt;
}

void VerkleTablesAhead::Counted(const genesisT::AllocCount& count) {
  if (started_) return;
  const std::optional<banderwagon::TableSet> set = VerkleTablesFor(count);
  if (!set) return;
  started_ = true;
  (*set == banderwagon::TableSet::kWidest ? gStartedWidest : gStartedWide).fetch_add(1);
  try {
    thread_ = std::thread(BuildVerkleTables, true, *set);
  } catch (const std::system_error&) {
    // Without a thread the tables are built when the root is computed.
  }
}

VerkleTablesAheadStarts VerkleTablesStartedAhead() noexcept { return {gStartedWide.load(), gStartedWidest.load()}; }

VerkleTablesAhead::~VerkleTablesAhead() {
  if (thread_.joinable()) thread_.join();
}

Result<common::Hash> gaHash(const genesisT::GenesisAlloc& alloc, bool isVerkle) {
  // The root is all this step keeps: a state filled, hashed and committed
  // into a store that is dropped on return would reach the same root at
  // many times the cost (a fresh in-memory store never fails). The Verkle
  // mode likewise commits its tree in memory only: the world state over a
  // Verkle node database in the path-keyed scheme reaches the same root,
  // and nothing of its nodes would outlive the call.
  if (isVerkle) return VerkleAllocRoot(alloc);
  return AllocRoot(alloc);
}

Result<void> gaFlush(const genesisT::GenesisAlloc& alloc, std::shared_ptr<triedb::Database> tdb,
                     ethdb::Database& db) {
  ASSIGN_OR_RETURN(auto statedb, StateOf(state::NewDatabaseWithNodeDB(db, tdb), alloc));
  ASSIGN_OR_RETURN(common::Hash root, statedb->Commit(0, false));
  if (root != types::EmptyRootHash) {
    RETURN_IF_ERROR(tdb->Commit(root, true));
  }
  std::string spec = json::Marshal(alloc);
  rawdb::WriteGenesisStateSpec(db, root, common::AsBytes(spec));
  return {};
}

// The leaves' room is released without running destructors.
static_assert(std::is_trivially_destructible_v<trie::AccountLeaf>);

void AllocRootBuilder::Begin(size_t members) {
  // Made where the workers fill them: a leaf's key is zeroed when made, and
  // so the pages of a large allocation's leaves are first touched side by
  // side rather than on this thread.
  room_.reset(new std::byte[members * sizeof(trie::AccountLeaf)]);
  leaves_ = reinterpret_cast<trie::AccountLeaf*>(room_.get());
  members_ = members;
}

bool AllocRootBuilder::Take(std::span<genesisT::TakenAccount> run) {
  LeafMaker maker;
  for (genesisT::TakenAccount& a : run) {
    if (!maker.Add(a.address, a.account, new (&leaves_[a.member]) trie::AccountLeaf)) return false;
  }
  maker.Flush();
  return true;
}

common::Hash AllocRootBuilder::Root() const {
  if (members_ == 0) return types::EmptyRootHash;
  // Equal keys are the same address, which the latest member settles.
  auto root = trie::AccountsRootLatestWins(std::span(leaves_, members_));
  if (!root) common::Fatalf("genesis: account trie: {}", root.error().Message());
  return *root;
}

namespace {

// Most accounts of a large allocation hold neither code nor storage: their
// leaves are kept without the empty storage root and code hash, a little
// over half of their bytes, in memory and on disk. A kept value is either
// the whole encoding, whose first byte is always 0xf8, or kPlain and the
// nonce and balance items of the encoding: kPlain takes the place of the
// list's length byte, so both are views of the leaf, never copied.
constexpr uint8_t kPlain = 1;
constexpr size_t kEmptyTail = 2 * (1 + common::HashLength);  // two 32-byte strings

bool EndsEmpty(common::BytesView enc) noexcept {
  if (enc.size() < 2 + kEmptyTail || enc[0] != 0xf8 || enc[1] != enc.size() - 2) return false;
  const uint8_t* tail = enc.data() + enc.size() - kEmptyTail;
  return tail[0] == 0xa0 && std::memcmp(tail + 1, types::EmptyRootHash.data(), common::HashLength) == 0 &&
         tail[33] == 0xa0 && std::memcmp(tail + 34, types::EmptyCodeHash.data(), common::HashLength) == 0;
}

void Expand(common::BytesView kept, std::vector<uint8_t>& out) {
  // Every spilled leaf is expanded once as the root is made: one resize
  // and copies, not a growth check per piece.
  const size_t at = out.size();
  if (kept[0] != kPlain) {
    out.resize(at + kept.size());
    std::memcpy(out.data() + at, kept.data(), kept.size());
    return;
  }
  static const std::array<uint8_t, kEmptyTail> tail = [] {
    std::array<uint8_t, kEmptyTail> t{};
    t[0] = t[1 + common::HashLength] = 0xa0;
    std::memcpy(t.data() + 1, types::EmptyRootHash.data(), common::HashLength);
    std::memcpy(t.data() + 2 + common::HashLength, types::EmptyCodeHash.data(), common::HashLength);
    return t;
  }();
  const common::BytesView items = kept.subspan(1);
  out.resize(at + 2 + items.size() + kEmptyTail);
  uint8_t* p = out.data() + at;
  p[0] = 0xf8;
  p[1] = static_cast<uint8_t>(items.size() + kEmptyTail);
  std::memcpy(p + 2, items.data(), items.size());
  std::memcpy(p + 2 + items.size(), tail.data(), kEmptyTail);
}

}  // namespace

StreamedAllocRoot::StreamedAllocRoot(size_t budget, std::string tmpdir)
    : budget_(budget), tmpdir_(tmpdir), leaves_(budget, std::move(tmpdir), Expand) {}

bool StreamedAllocRoot::Take(std::span<genesisT::TakenAccount> run) {
  // A worker takes one block's run after another: its leaves reuse the
  // room of the last run, not fresh zeroed pages.
  // Owned through the platform's hook: a thread_local with a destructor
  // would register it with the C++ library, which allocates.
  struct Room {
    std::vector<trie::AccountLeaf> leaves;
  };
  constinit thread_local platform::ThreadOwned<Room> owned;
  std::vector<trie::AccountLeaf>& leafRoom = owned.Get().leaves;
  if (leafRoom.size() < run.size()) leafRoom.resize(run.size());
  const std::span<trie::AccountLeaf> leaves = std::span(leafRoom).first(run.size());
  LeafMaker maker;
  for (size_t i = 0; i < run.size(); ++i) {
    if (!maker.Add(run[i].address, run[i].account, &leaves[i])) return false;
  }
  maker.Flush();
  return AddLeaves(leaves, run.front().member);
}

bool StreamedAllocRoot::AddLeaves(std::span<trie::AccountLeaf> leaves, uint64_t first) {
  for (trie::AccountLeaf& leaf : leaves) {
    if (EndsEmpty(leaf.Encoding())) leaf.encoding[1] = kPlain;
  }
  auto added = leaves_.Add(
      leaves.size(),
      [&](size_t i) {
        const trie::AccountLeaf& leaf = leaves[i];
        const common::BytesView kept = leaf.encoding[1] == kPlain
                                           ? common::BytesView(leaf.encoding.data() + 1, leaf.size - 1 - kEmptyTail)
                                           : leaf.Encoding();
        return trie::KeyValue(leaf.key.View(), kept);
      },
      first);
  if (added) return true;
  return Failed(std::move(added).error());
}

bool StreamedAllocRoot::Failed(Error e) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = std::move(e);
  return false;
}

// One account's storage as it is read: each slot's hashed key and its
// value as the trie holds it, or no value for a zero one, which removes an
// earlier slot of the same key (a fresh account's zero slot is no slot).
class StreamedAllocRoot::LargeStorage final : public genesisT::AllocStreamReceiver::StorageStream {
 public:
  explicit LargeStorage(StreamedAllocRoot& owner) : owner_(owner) { slots_.emplace(owner.budget_ / 2, owner.tmpdir_); }

  bool Take(std::span<const std::pair<common::Hash, common::Hash>> slots) override {
    inputs_.clear();
    for (const auto& slot : slots) inputs_.push_back(slot.first.View());
    hashes_.resize(slots.size());
    crypto::Keccak256Many(inputs_, hashes_);
    values_.resize(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      const common::Hash& value = slots[i].second;
      values_[i] = value.IsZero() ? trie::SlotValue{} : trie::EncodeSlotValue(common::TrimLeftZeroes(value.View()));
    }
    auto added = slots_->Add(
        slots.size(), [&](size_t i) { return trie::KeyValue(hashes_[i].View(), values_[i].View()); }, next_);
    next_ += slots.size();
    if (!added) return owner_.Failed(std::move(added).error());
    return true;
  }

  bool EmptyStorage() override {
    slots_.reset();  // its temporary files go first
    slots_.emplace(owner_.budget_ / 2, owner_.tmpdir_);
    next_ = 0;
    return true;
  }

  bool TakeCode(common::BytesView piece, bool first) override {
    if (first) {
      code_.Reset();
      codeBytes_ = 0;
    }
    code_.Write(piece);
    codeBytes_ += piece.size();
    return true;
  }

  bool End(genesisT::TakenAccount& account) override {
    auto root = slots_->Root();
    if (!root) return owner_.Failed(std::move(root).error());
    std::optional<uint256::Int> balance = BalanceOf(account.account);
    if (!balance) return false;
    common::Hash codeHash = types::EmptyCodeHash;
    if (codeBytes_ != 0) {
      const crypto::Digest256 digest = code_.Sum();
      std::copy(digest.begin(), digest.end(), codeHash.b.begin());
    }
    trie::AccountLeaf leaf;
    trie::EncodeAccount(leaf, account.account.Nonce, *balance, *root, codeHash);
    const common::Bytes key = crypto::Keccak256(account.address.View());
    std::copy(key.begin(), key.end(), leaf.key.b.begin());
    return owner_.AddLeaves(std::span(&leaf, 1), account.member);
  }

 private:
  StreamedAllocRoot& owner_;
  std::optional<trie::SpilledRoot> slots_;  // made anew when the storage is emptied
  uint64_t next_ = 0;  // order number of the next slot
  crypto::KeccakState code_;  // of the code handed over
  uint64_t codeBytes_ = 0;
  std::vector<common::BytesView> inputs_;  // codes and slot keys
  std::vector<common::Hash> hashes_;
  std::vector<common::BytesView> addresses_;  // of pending_, in order
  std::vector<common::Hash> addressHashes_;
  std::vector<trie::SlotValue> values_;
};

std::unique_ptr<genesisT::AllocStreamReceiver::StorageStream> StreamedAllocRoot::TakeLargeStorage() {
  return std::make_unique<LargeStorage>(*this);
}

std::optional<Error> StreamedAllocRoot::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

types::Block GenesisToBlock(const genesisT::Genesis& g, ethdb::Database* db) {
  const genesisT::GenesisAlloc& alloc = AllocOf(g);
  auto root = gaHash(alloc, g.IsVerkle());
  if (!root) common::Fatal(root.error().Message());
  // Without a store, the flush would commit the same allocation into a new
  // in-memory store that is dropped on return: nothing of it would outlive
  // this call, and outside the Verkle mode it reaches the root already
  // computed. For a large allocation it is half the work, so
  // it runs only when a caller's store is there to keep it.
  if (db != nullptr) {
    std::shared_ptr<triedb::Database> tdb = triedb::NewDatabase(*db, nullptr);
    if (auto r = gaFlush(alloc, tdb, *db); !r) common::Fatal(r.error().Message());
  }
  return GenesisBlockWithRoot(g, *root);
}

types::Block GenesisBlockWithRoot(const genesisT::Genesis& g, const common::Hash& root) {
  types::Header head;
  head.ParentHash = g.ParentHash;
  head.Coinbase = g.Coinbase;
  head.Root = root;
  head.Difficulty = g.Difficulty;
  head.Number = big::Int(g.Number);
  head.GasLimit = g.GasLimit;
  head.GasUsed = g.GasUsed;
  head.Time = g.Timestamp;
  head.Extra = g.ExtraData;
  head.MixDigest = g.Mixhash;
  head.Nonce = types::EncodeNonce(g.Nonce);
  head.BaseFee = g.BaseFee;
  if (head.GasLimit == 0) head.GasLimit = kDefaultGenesisGasLimit;
  if (!head.Difficulty) head.Difficulty = vars::GenesisDifficulty;

  bool withdrawals = false;
  if (const Conf* conf = g.Config.get()) {
    if (conf->IsEnabled(&Conf::GetEIP1559Transition, uint64_t{0}) && !head.BaseFee) {
      head.BaseFee = big::Int(kDefaultGenesisBaseFee);
    }
    auto active = [&](Conf::ActivationGetter byTime, Conf::ActivationGetter byBlock) {
      return conf->IsEnabledByTime(byTime, g.Timestamp) || conf->IsEnabled(byBlock, g.Number);
    };
    if (active(&Conf::GetEIP4895TransitionTime, &Conf::GetEIP4895Transition)) {
      head.WithdrawalsHash = types::EmptyWithdrawalsHash;
      withdrawals = true;
    }
    if (active(&Conf::GetEIP4844TransitionTime, &Conf::GetEIP4844Transition)) {
      head.BlobGasUsed = g.BlobGasUsed.value_or(0);
      head.ExcessBlobGas = g.ExcessBlobGas.value_or(0);
    }
    if (active(&Conf::GetEIP4788TransitionTime, &Conf::GetEIP4788Transition)) {
      head.ParentBeaconRoot = common::Hash{};
    }
  }

  // With every list empty NewBlock puts the empty-list hashes in place and
  // never asks the hasher.
  types::Block block = types::NewBlock(head, {}, {}, {}, trie::NewStackTrie().get());
  if (withdrawals) return block.WithWithdrawals(types::Withdrawals{});
  return block;
}

}  // namespace quenbar::core
