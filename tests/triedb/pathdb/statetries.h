// Small states written through real state tries over the path-keyed
// database, for tests whose roots must come back: three accounts, each
// absent or in one of three shapes, so every state has one root and a block
// that returns to an earlier state returns to its root.
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"
#include "rlp/encbuffer.h"
#include "trie/secure_trie.h"
#include "trie/triestate/state.h"
#include "trie/trienode/node.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/pathdb/testutil.h"

namespace quenbar::pathdb::testing {

inline constexpr size_t kAccounts = 3;
// Per account: 0 absent, 1 nonce 1, 2 nonce 1 with the slot "aa", 3 nonce 2
// with the slot "bb".
using World = std::array<uint8_t, kAccounts>;

inline World WorldOf(std::string_view digits) {
  World w{};
  for (size_t i = 0; i < kAccounts; ++i) w[i] = static_cast<uint8_t>(digits[i] - '0');
  return w;
}
inline std::string WorldText(const World& w) { return fmt::format("{}{}{}", w[0], w[1], w[2]); }

// The node reads of the tries, served by whatever database `db` holds now.
class Nodes final : public database::Database {
 public:
  explicit Nodes(const std::unique_ptr<pathdb::Database>& db) : db_(db) {}
  Result<std::shared_ptr<database::Reader>> Reader(const Hash& root) override { return db_->Reader(root); }
  std::optional<Bytes> Preimage(const Hash&) const override { return std::nullopt; }
  void InsertPreimage(const database::Preimages&) override {}

 private:
  const std::unique_ptr<pathdb::Database>& db_;
};

// One block: its root, its nodes and the values it overwrote.
struct Block {
  Hash root;
  trienode::MergedNodeSet nodes;
  std::shared_ptr<triestate::Set> states;
};

class StateTries {
 public:
  explicit StateTries(database::Database* nodes) : nodes_(nodes) {
    for (size_t i = 0; i < kAccounts; ++i) addrs_[i] = AddressFor(i);
  }

  // Writes `next` over the tries of `parent`, which hold `prev`.
  Block Write(const Hash& parent, const World& prev, const World& next) {
    Block b;
    triestate::Set::AccountMap accounts;
    triestate::Set::StorageMap storages;
    auto at = trie::StateTrie::New(trie::StateTrieID(parent), nodes_);
    EXPECT_TRUE(at);
    for (size_t i = 0; i < kAccounts; ++i) {
      if (prev[i] == next[i]) continue;
      const Address& addr = addrs_[i];
      Hash owner = crypto::Keccak256Hash(addr.View());
      auto old = at->GetAccount(addr);
      EXPECT_TRUE(old && old->has_value() == (prev[i] != 0));
      Hash storageRoot = prev[i] != 0 && old && *old ? (*old)->Root : types::EmptyRootHash;
      accounts[addr] = prev[i] == 0 ? Bytes{} : types::SlimAccountRLP(AccountOf(prev[i], storageRoot));
      Bytes before = SlotValue(prev[i]);
      Bytes after = SlotValue(next[i]);
      if (before != after) {
        auto st = trie::StateTrie::New(trie::StorageTrieID(parent, owner, storageRoot), nodes_);
        EXPECT_TRUE(st);
        EXPECT_TRUE(after.empty() ? st->DeleteStorage(addr, SlotKey()) : st->UpdateStorage(addr, SlotKey(), after));
        auto c = st->Commit(false);
        EXPECT_TRUE(c);
        storageRoot = c->root;
        if (c->nodes) {
          EXPECT_TRUE(b.nodes.Merge(c->nodes));
        }
        // Slot values are recorded as the trie stores them, RLP strings.
        storages[addr][crypto::Keccak256Hash(SlotKey())] = before.empty() ? Bytes{} : RlpString(before);
      }
      if (next[i] == 0) {
        EXPECT_EQ(storageRoot, types::EmptyRootHash);
        EXPECT_TRUE(at->DeleteAccount(addr));
      } else {
        EXPECT_TRUE(at->UpdateAccount(addr, AccountOf(next[i], storageRoot)));
      }
    }
    auto c = at->Commit(false);
    EXPECT_TRUE(c);
    if (c->nodes) {
      EXPECT_TRUE(b.nodes.Merge(c->nodes));
    }
    b.root = c->root;
    b.states = triestate::New(std::move(accounts), std::move(storages), {});
    return b;
  }

  // Reads every account and slot of the state `root` and compares them with
  // `w`. With `staleOk` a read may also fail with "layer stale" (its disk
  // layer went stale with a failed write), but never yield a wrong value.
  void Expect(const Hash& root, const World& w, bool staleOk = false) {
    SCOPED_TRACE(WorldText(w));
    auto refused = [staleOk](const Error& e) { return staleOk && e.Is(pathdb::errSnapshotStale); };
    auto at = trie::StateTrie::New(trie::StateTrieID(root), nodes_);
    if (!at && refused(at.error())) return;
    ASSERT_TRUE(at) << at.error().Message();
    for (size_t i = 0; i < kAccounts; ++i) {
      auto acct = at->GetAccount(addrs_[i]);
      if (!acct && refused(acct.error())) continue;
      ASSERT_TRUE(acct) << acct.error().Message();
      ASSERT_EQ(acct->has_value(), w[i] != 0) << i;
      if (w[i] == 0) continue;
      EXPECT_EQ((*acct)->Nonce, w[i] == 3 ? 2u : 1u);
      Hash owner = crypto::Keccak256Hash(addrs_[i].View());
      auto st = trie::StateTrie::New(trie::StorageTrieID(root, owner, (*acct)->Root), nodes_);
      if (!st && refused(st.error())) continue;
      ASSERT_TRUE(st) << st.error().Message();
      auto slot = st->GetStorage(addrs_[i], SlotKey());
      if (!slot && refused(slot.error())) continue;
      ASSERT_TRUE(slot) << slot.error().Message();
      EXPECT_EQ(slot->value_or(Bytes{}), SlotValue(w[i])) << i;
    }
  }

 private:
  static Bytes SlotKey() { return Text("slot"); }
  static Bytes SlotValue(uint8_t shape) {
    if (shape == 2) return Text("aa");
    if (shape == 3) return Text("bb");
    return {};
  }
  static Bytes RlpString(const Bytes& v) {
    rlp::EncoderBuffer w;
    w.WriteBytes(v);
    return w.ToBytes();
  }
  static types::StateAccount AccountOf(uint8_t shape, const Hash& storageRoot) {
    types::StateAccount a;
    a.Nonce = shape == 3 ? 2 : 1;
    a.Balance = uint256::Int(0);
    a.Root = storageRoot;
    a.CodeHash = types::EmptyCodeHash.Bytes();
    return a;
  }

  database::Database* nodes_;
  std::array<Address, kAccounts> addrs_;
};

// A directory for a state freezer, in memory where the system offers a
// memory file system: the freezer syncs every append, and on a disk
// hundreds of short scripts would spend minutes waiting for it.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "pathdb_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quenbar::pathdb::testing
