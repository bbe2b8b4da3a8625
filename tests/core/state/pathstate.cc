/*
 * Keeps a plain model of accounts beside a real state and checks that both agree. ApplyTx applies
 * each random transaction from RandomBlock to the model and to a StateDB. RootOf gives the
 * expected root from a fresh in-memory state, and the two Diff overloads report differences in a
 * StateDB or a snapshot layer. Node builds its store over a temporary ancient directory, with a
 * trie database, a state database and optionally a snapshot tree. Commit runs blocks, Restart
 * journals and reopens everything, and Check runs the Diffs for one root.
 */
#include "pathstate.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/rawdb/database.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "ethdb/memorydb/memorydb.h"
#include "rlp/encbuffer.h"
#include "statetest.h"
#include "triedb/teststore.h"
#include "uint256/uint256.h"

namespace quenbar::pathstate {

namespace {

// Slots are ignored: an account with slots but zero nonce, zero balance and no code still counts
// as empty, and the model drops it.
bool empty(const Account& a) { return a.nonce == 0 && a.balance == 0 && a.code.empty(); }

// The stored form of a slot: the RLP string of the value without leading
// zeros.
common::Bytes storedSlot(const common::Hash& v) {
  rlp::EncoderBuffer w;
  // The value 0x00…05 trims to the single byte 0x05, which RLP writes as that byte alone; a zero
  // value trims to nothing.
  w.WriteBytes(common::TrimLeftZeroes(v.View()));
  return w.ToBytes();
}

std::string hex(common::BytesView b) { return common::Bytes2Hex(b); }

// A layer may not know yet (generation running) or no longer answer (a
// sibling of a chain that a cap superseded); the state then reads the tries.
bool skippable(const common::Error& e) {
  return e.Is(snapshot::ErrNotCoveredYet) || e.Is(snapshot::ErrSnapshotStale);
}

}  // namespace

void ApplyTx(World& w, const Tx& tx) {
  for (const Op& op : tx) {
    switch (op.kind) {
      case Op::Create: {
        Account a;
        a.nonce = op.nonce;
        a.balance = op.balance;
        a.code = op.code;
        // Zero values are dropped so the model's slot maps never hold a zero, matching how a zero
        // write deletes.
        for (const auto& [k, v] : op.slots)
          if (!v.IsZero()) a.slots[k] = v;
        // The whole account is replaced, so slots from before the creation are gone.
        w[op.addr] = std::move(a);
        break;
      }
      case Op::SetSlot:
        if (op.value.IsZero()) {
          // operator[] may add an empty account here; the pruning after the loop removes it if it
          // stays empty.
          w[op.addr].slots.erase(op.key);
        } else {
          w[op.addr].slots[op.key] = op.value;
        }
        break;
      case Op::SetNonce:
        w[op.addr].nonce = op.nonce;
        break;
      case Op::SetBalance:
        w[op.addr].balance = op.balance;
        break;
      case Op::Destroy:
        // The account and all its slots leave the model at once.
        w.erase(op.addr);
        break;
      case Op::SetStorage: {
        auto& slots = w[op.addr].slots;
        // Old slots are cleared first, so the account ends with exactly the given nonzero slots.
        slots.clear();
        for (const auto& [k, v] : op.slots)
          if (!v.IsZero()) slots[k] = v;
        break;
      }
    }
  }
  // Pruning runs once per transaction, not per op, so an account emptied by one op and refilled by
  // a later one survives.
  std::erase_if(w, [](const auto& e) { return empty(e.second); });
}

void ApplyTx(state::StateDB& s, const Tx& tx) {
  for (const Op& op : tx) {
    switch (op.kind) {
      case Op::Create:
        s.CreateAccount(op.addr);
        s.SetNonce(op.addr, op.nonce);
        s.SetBalance(op.addr, op.balance);
        if (!op.code.empty()) s.SetCode(op.addr, op.code);
        // Zero values go to SetState as they are; the model skips them at the same point.
        for (const auto& [k, v] : op.slots) s.SetState(op.addr, k, v);
        break;
      case Op::SetSlot:
        s.SetState(op.addr, op.key, op.value);
        break;
      case Op::SetNonce:
        s.SetNonce(op.addr, op.nonce);
        break;
      case Op::SetBalance:
        s.SetBalance(op.addr, op.balance);
        break;
      case Op::Destroy:
        s.SelfDestruct(op.addr);
        break;
      case Op::SetStorage: {
        // The ordered map is copied into the unordered one that SetStorage takes.
        std::unordered_map<common::Hash, common::Hash> slots(op.slots.begin(), op.slots.end());
        s.SetStorage(op.addr, slots);
        break;
      }
    }
  }
  // Finalising with empty-object deletion after every transaction mirrors the model's pruning at
  // the end of its ApplyTx.
  s.Finalise(true);
}

Block RandomBlock(std::mt19937_64& rng, const std::vector<common::Address>& addrs,
                  const std::vector<common::Hash>& keys) {
  // Gives a uniform index in 0 to n-1; n must be at least 1.
  auto below = [&](size_t n) {
    return static_cast<size_t>(std::uniform_int_distribution<int>(0, static_cast<int>(n) - 1)(rng));
  };
  auto value = [&] { return statetest::Slot(below(3)); };  // zero deletes
  auto someSlots = [&] {
    std::map<common::Hash, common::Hash> m;
    for (const auto& k : keys)
      if (below(2) == 0) m[k] = value();
    return m;
  };
  // One or two transactions per block.
  Block b(1 + below(2));
  // Spans the whole block, so an address counts as touched from any earlier transaction too;
  // repeats in the list do no harm.
  std::vector<common::Address> touched;
  for (Tx& tx : b) {
    std::vector<common::Address> gone;  // destructed in this transaction
    for (size_t n = 1 + below(3); n > 0; --n) {
      const common::Address& a = addrs[below(addrs.size())];
      // An op aimed at an address destroyed earlier in this transaction is dropped, yet it still
      // uses up one of the n draws. The first draw can never be dropped, so each transaction gets
      // at least one op.
      if (std::find(gone.begin(), gone.end(), a) != gone.end()) continue;
      const bool untouched = std::find(touched.begin(), touched.end(), a) == touched.end();
      touched.push_back(a);
      // Only an address not yet touched in the block can draw 5, the SetStorage case; touched ones
      // draw from 0 to 4.
      switch (below(untouched ? 6 : 5)) {
        case 0: {
          common::Bytes code;
          // One time in three the code is two bytes: 0x60, then 0 or 1.
          if (below(3) == 0) code = {0x60, static_cast<uint8_t>(below(2))};
          tx.push_back(Op{.kind = Op::Create,
                          .addr = a,
                          .nonce = below(2),
                          .balance = below(3),
                          .code = code,
                          .slots = someSlots()});
          break;
        }
        case 1:
          tx.push_back(Op{.kind = Op::SetSlot, .addr = a, .key = keys[below(keys.size())], .value = value()});
          break;
        case 2:
          tx.push_back(Op{.kind = Op::SetNonce, .addr = a, .nonce = below(3)});
          break;
        case 3:
          tx.push_back(Op{.kind = Op::SetBalance, .addr = a, .balance = below(3)});
          break;
        case 4:
          tx.push_back(Op{.kind = Op::Destroy, .addr = a});
          gone.push_back(a);
          break;
        default:
          tx.push_back(Op{.kind = Op::SetStorage, .addr = a, .slots = someSlots()});
          break;
      }
    }
  }
  return b;
}

std::string Describe(const Block& b) {
  std::string out;
  for (const Tx& tx : b) {
    out += "\n    tx:";
    for (const Op& op : tx) {
      // Keeps only the last two hex digits of the address.
      std::string a = op.addr.LowerHex().substr(38);
      // Prints only the last byte of a hash in decimal, so hashes that differ only in earlier
      // bytes print alike.
      auto num = [](const common::Hash& h) { return std::to_string(h.b[31]); };
      std::string slots;
      for (const auto& [k, v] : op.slots) slots += " " + num(k) + "=" + num(v);
      switch (op.kind) {
        case Op::Create:
          out +=
              fmt::format(" create({} n{} b{} code{} [{} ])", a, op.nonce, op.balance, op.code.size(), slots);
          break;
        case Op::SetSlot:
          out += fmt::format(" set({} {}={})", a, num(op.key), num(op.value));
          break;
        case Op::SetNonce:
          out += fmt::format(" nonce({} {})", a, op.nonce);
          break;
        case Op::SetBalance:
          out += fmt::format(" balance({} {})", a, op.balance);
          break;
        case Op::Destroy:
          out += fmt::format(" destroy({})", a);
          break;
        case Op::SetStorage:
          out += fmt::format(" storage({} [{} ])", a, slots);
          break;
      }
    }
  }
  return out;
}

common::Hash RootOf(const World& w) {
  auto disk = rawdb::NewDatabase(memorydb::New());
  auto db = state::NewDatabaseWithConfig(*disk, nullptr);
  auto s = state::New(types::EmptyRootHash, db, nullptr);
  // On failure to open, a default hash comes back.
  if (!s) return {};
  for (const auto& [addr, a] : w) {
    (*s)->SetNonce(addr, a.nonce);
    (*s)->SetBalance(addr, a.balance);
    if (!a.code.empty()) (*s)->SetCode(addr, a.code);
    for (const auto& [k, v] : a.slots) (*s)->SetState(addr, k, v);
  }
  // Block 0, without deleting empty objects; the model holds none anyway.
  auto root = (*s)->Commit(0, false);
  return root ? *root : common::Hash{};
}

std::string Diff(state::StateDB& s, const World& want, const std::vector<common::Address>& addrs,
                 const std::vector<common::Hash>& keys) {
  std::string out;
  for (const auto& addr : addrs) {
    auto it = want.find(addr);
    const Account none;
    // An account missing from the model is compared against a default one: zero nonce and balance,
    // no code, no slots.
    const Account& a = it == want.end() ? none : it->second;
    // Labels use the last four hex digits of the address.
    std::string p = addr.LowerHex().substr(36);
    // An existence mismatch is reported, and the other fields are still compared.
    if (s.Exist(addr) != (it != want.end())) out += fmt::format(" {}:exists={}", p, s.Exist(addr));
    if (s.GetNonce(addr) != a.nonce) out += fmt::format(" {}:nonce={}", p, s.GetNonce(addr));
    if (s.GetBalance(addr) != a.balance)
      out += fmt::format(" {}:balance={}", p, uint256::Hex(s.GetBalance(addr)));
    if (s.GetCode(addr) != a.code) out += fmt::format(" {}:code={}", p, hex(s.GetCode(addr)));
    for (const auto& k : keys) {
      auto slot = a.slots.find(k);
      common::Hash v = slot == a.slots.end() ? common::Hash{} : slot->second;
      if (common::Hash got = s.GetState(addr, k); got != v) {
        // Shows the key's last two hex digits and the value's last six.
        out += fmt::format(" {}:slot{}={}", p, k.Hex().substr(62), got.Hex().substr(58));
      }
    }
  }
  // Reads that failed inside the StateDB would otherwise only show up as default values; the
  // recorded error makes them visible.
  if (s.Error()) out += " error: " + s.Error()->Message();
  return out;
}

std::string Diff(snapshot::Snapshot& layer, const World& want, const std::vector<common::Address>& addrs,
                 const std::vector<common::Hash>& keys) {
  std::string out;
  for (const auto& addr : addrs) {
    auto it = want.find(addr);
    std::string p = addr.LowerHex().substr(36);
    common::Hash ah = crypto::Keccak256Hash(addr.View());
    auto acc = layer.Account(ah);
    if (!acc) {
      // Whether or not the error is skippable, the rest of this account is skipped.
      if (!skippable(acc.error())) out += fmt::format(" {}:{}", p, acc.error().Message());
      continue;
    }
    // The result holds an optional account; a mismatch in presence makes the other fields
    // meaningless, so it moves on.
    if (acc->has_value() != (it != want.end())) {
      out += fmt::format(" {}:exists={}", p, acc->has_value());
      continue;
    }
    if (!acc->has_value()) continue;
    const Account& a = it->second;
    const types::SlimAccount& got = **acc;
    // The expected code hash is empty bytes for an account without code, otherwise the Keccak hash
    // of the code.
    common::Bytes codeHash = a.code.empty() ? common::Bytes{} : crypto::Keccak256(a.code);
    if (got.Nonce != a.nonce) out += fmt::format(" {}:nonce={}", p, got.Nonce);
    // A missing balance counts as zero; the message names only the field.
    if (got.Balance.value_or(0) != a.balance) out += fmt::format(" {}:balance", p);
    if (got.CodeHash != codeHash) out += fmt::format(" {}:codehash={}", p, hex(got.CodeHash));
    // Only whether the root is empty is compared, not its value, against whether the model has
    // slots.
    if (got.Root.empty() != a.slots.empty()) out += fmt::format(" {}:root={}", p, hex(got.Root));
    for (const auto& k : keys) {
      auto slot = a.slots.find(k);
      // An absent slot should read as empty bytes; a present one in its stored RLP form.
      common::Bytes v = slot == a.slots.end() ? common::Bytes{} : storedSlot(slot->second);
      auto stored = layer.Storage(ah, crypto::Keccak256Hash(k.View()));
      if (!stored) {
        if (!skippable(stored.error())) {
          out += fmt::format(" {}:slot{}:{}", p, k.Hex().substr(62), stored.error().Message());
        }
      } else if (*stored != v) {
        out += fmt::format(" {}:slot{}={}", p, k.Hex().substr(62), hex(*stored));
      }
    }
  }
  return out;
}

Node::Dir::Dir() {
  std::error_code ec;
  // Any error from the check just selects the system temp directory.
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  // mkdtemp replaces the XXXXXX in place, hence the mutable buffer from tmpl.data().
  std::string tmpl = (base / "pathstate.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    // The node cannot be built without its ancient directory, so the process stops.
    std::abort();
  }
  path = tmpl;
}

Node::Dir::~Dir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path, ec);
}

// Members start in declaration order: trieConfig_ points at pathConfig_, and dir_ exists before
// disk_ uses its path. That pointer is also why copying is deleted.
Node::Node(Options o)
    : opts_(o),
      pathConfig_{.StateHistory = o.history, .CleanCacheSize = 0, .DirtyCacheSize = o.buffer},
      trieConfig_{.Preimages = false, .IsVerkle = false, .HashDB = nullptr, .PathDB = &pathConfig_},
      store_(memorydb::New()),
      disk_(testutil::NewTestDatabaseWithAncientDir(store_, dir_.path)) {
  open();
  if (opts_.snapshots) {
    // A snapshot generated from the empty state: it stores its root and
    // its finished progress, which a later load starts from.
    snaps_ = snapshot::Tree::New({}, *disk_, triedb_.get(), types::EmptyRootHash, 1 << 20);
    // Regenerates from the empty root; the wait keeps later commits from racing the generator.
    snaps_->Rebuild(types::EmptyRootHash);
    if (!WaitGenerated()) ADD_FAILURE() << "the snapshot of the empty state is not generated";
  }
}

Node::~Node() {
  // The snapshot tree and the state database refer to the trie database, so they go first; the
  // result of Close is ignored.
  snaps_.reset();
  db_.reset();
  if (triedb_) (void)triedb_->Close();
}

void Node::open() {
  // The trie database keeps a pointer to trieConfig_, which must outlive it.
  triedb_ = triedb::NewDatabase(*disk_, &trieConfig_);
  db_ = state::NewDatabaseWithNodeDB(*disk_, triedb_);
}

Result<std::unique_ptr<state::StateDB>> Node::Open(const common::Hash& root, bool viaSnapshot) const {
  // Without viaSnapshot no tree is passed, so reads go through the tries only.
  return state::New(root, db_, viaSnapshot ? snaps_ : nullptr);
}

Result<common::Hash> Node::Commit(const common::Hash& parent, uint64_t number, const Block& block) {
  ASSIGN_OR_RETURN(auto s, Open(parent));
  // Each transaction is finalised inside ApplyTx; the commit then deletes empty accounts.
  for (const Tx& tx : block) ApplyTx(*s, tx);
  return s->Commit(number, true);
}

Result<void> Node::Restart(const common::Hash& head) {
  RETURN_IF_ERROR(triedb_->Journal(head));
  // The snapshot tree is journaled only when it has a layer at head.
  if (snaps_ && snaps_->Snapshot(head)) RETURN_IF_ERROR(snaps_->Journal(head));
  // Every user of the trie database is released before it closes.
  snaps_.reset();
  db_.reset();
  RETURN_IF_ERROR(triedb_->Close());
  triedb_.reset();
  open();
  if (opts_.snapshots) {
    // The tree comes back from its journal over the new trie database; without the snapshots
    // option snaps_ stays null.
    ASSIGN_OR_RETURN(snaps_, snapshot::Tree::Load({}, *disk_, triedb_.get(), 1 << 20));
  }
  return {};
}

// snaps_ must be set. Polls every millisecond and stops once an account iterator opens at the disk
// root.
bool Node::WaitGenerated() const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto it = snaps_->AccountIterator(snaps_->DiskRoot(), common::Hash{});
    if (it) {
      (*it)->Release();
      return true;
    }
    // Any error other than ErrNotConstructed also ends the wait with true.
    if (!it.error().Is(snapshot::ErrNotConstructed)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string Node::Check(const common::Hash& root, const World& want,
                        const std::vector<common::Address>& addrs, const std::vector<common::Hash>& keys) {
  std::string out;
  auto viaTrie = Open(root, false);
  // Failing to open ends the check with just that message.
  if (!viaTrie) return "open: " + viaTrie.error().Message();
  if (auto d = Diff(**viaTrie, want, addrs, keys); !d.empty()) out += " tries:" + d;
  if (!snaps_) return out;
  auto viaSnap = Open(root, true);
  if (!viaSnap) return "open: " + viaSnap.error().Message();
  if (auto d = Diff(**viaSnap, want, addrs, keys); !d.empty()) out += " state over snapshot:" + d;
  // The direct layer check runs only when the tree has a layer for this root.
  if (auto layer = snaps_->Snapshot(root)) {
    if (auto d = Diff(*layer, want, addrs, keys); !d.empty()) out += " snapshot layer:" + d;
  }
  return out;
}

}  // namespace quenbar::pathstate
