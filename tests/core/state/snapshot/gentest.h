// Fixtures of the generation tests: a state committed into a hash-keyed trie
// database (accounts, some with storage) over an ordered store, the flat
// snapshot it should have, and a log handler that keeps its records.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <string>
#include <vector>

#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/rawdb/schema.h"
#include "core/state/snapshot/generate.h"
#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"
#include "log/handler.h"
#include "log/log.h"
#include "rlp/stream.h"
#include "trie/trie.h"
#include "triedb/triedb.h"

namespace quenbar::snapshot::gentest {

using FlatAccounts = std::map<common::Hash, common::Bytes>;                      // slim encodings
using FlatStorage = std::map<common::Hash, std::map<common::Hash, common::Bytes>>;  // stored slot values

inline common::Hash KeyHash(uint64_t i, uint8_t salt = 0) {
  common::Bytes b{salt};
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(i >> s));
  return crypto::Keccak256Hash(b);
}

// The stored form of a slot value: its RLP string.
inline common::Bytes SlotValue(uint64_t v) {
  rlp::EncoderBuffer w;
  w.WriteUint64(v + 1);
  return w.ToBytes();
}

// An ordered in-memory store whose iterators walk the live map key by key
// (the memory store copies and sorts every key when an iterator is made,
// which the per-account storage iterators of a large state cannot afford).
// An iterator steps from its last position while the map is unchanged and
// seeks past its last key after any write.
class OrderedStore final : public ethdb::KeyValueStore {
  using Map = std::map<std::string, common::Bytes>;

 public:
  Result<common::Bytes> Get(common::BytesView key) override {
    std::shared_lock lock(mu_);
    auto it = map_.find(Text(key));
    if (it == map_.end()) return Unexpected(common::Error::New("not found"));
    return it->second;
  }
  Result<bool> Has(common::BytesView key) override {
    std::shared_lock lock(mu_);
    return map_.contains(Text(key));
  }
  Result<void> Put(common::BytesView key, common::BytesView value) override {
    std::unique_lock lock(mu_);
    map_[Text(key)] = common::Bytes(value.begin(), value.end());
    ++version_;
    return {};
  }
  Result<void> Delete(common::BytesView key) override {
    std::unique_lock lock(mu_);
    map_.erase(Text(key));
    ++version_;
    return {};
  }
  std::unique_ptr<ethdb::Batch> NewBatch() override { return std::make_unique<OrderedBatch>(*this); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
  std::unique_ptr<ethdb::Iterator> NewIterator(common::BytesView prefix, common::BytesView start) override {
    return std::make_unique<OrderedIterator>(*this, Text(prefix), Text(prefix) + Text(start));
  }
  Result<std::unique_ptr<ethdb::Snapshot>> NewSnapshot() override {
    return Unexpected(common::Error::New("not supported"));
  }
  Result<std::string> Stat(std::string_view) override { return std::string(); }
  Result<void> Compact(common::BytesView, common::BytesView) override { return {}; }
  Result<void> Close() override { return {}; }

 private:
  static std::string Text(common::BytesView b) { return std::string(b.begin(), b.end()); }

  class OrderedBatch final : public ethdb::Batch {
   public:
    explicit OrderedBatch(OrderedStore& s) : s_(s) {}
    Result<void> Put(common::BytesView key, common::BytesView value) override {
      ops_.emplace_back(Text(key), common::Bytes(value.begin(), value.end()), false);
      size_ += static_cast<int>(key.size() + value.size());
      return {};
    }
    Result<void> Delete(common::BytesView key) override {
      ops_.emplace_back(Text(key), common::Bytes{}, true);
      size_ += static_cast<int>(key.size());
      return {};
    }
    Result<void> Replay(ethdb::KeyValueWriter& w) override {
      for (const auto& [k, v, del] : ops_) {
        auto r = del ? w.Delete(common::AsBytes(k)) : w.Put(common::AsBytes(k), v);
        if (!r) return r;
      }
      return {};
    }
    void Reset() override {
      ops_.clear();
      size_ = 0;
    }
    int ValueSize() const override { return size_; }
    Result<void> Write() override {
      std::unique_lock lock(s_.mu_);
      ++s_.version_;
      for (const auto& [k, v, del] : ops_) {
        if (del) {
          s_.map_.erase(k);
        } else {
          s_.map_[k] = v;
        }
      }
      return {};
    }

   private:
    OrderedStore& s_;
    std::vector<std::tuple<std::string, common::Bytes, bool>> ops_;
    int size_ = 0;
  };

  class OrderedIterator final : public ethdb::Iterator {
   public:
    OrderedIterator(OrderedStore& s, std::string prefix, std::string from)
        : s_(&s), prefix_(std::move(prefix)), from_(std::move(from)) {}
    bool Next() override {
      if (!s_) return false;
      std::shared_lock lock(s_->mu_);
      Map::const_iterator it;
      if (started_ && version_ == s_->version_) {
        it = std::next(pos_);
      } else {
        it = started_ ? s_->map_.upper_bound(key_) : s_->map_.lower_bound(from_);
      }
      started_ = true;
      version_ = s_->version_;
      pos_ = it;
      if (it == s_->map_.end() || !it->first.starts_with(prefix_)) {
        s_ = nullptr;
        valid_ = false;
        return false;
      }
      key_ = it->first;
      val_ = it->second;
      valid_ = true;
      return true;
    }
    std::optional<common::BytesView> Key() const override {
      if (!valid_) return std::nullopt;
      return common::AsBytes(key_);
    }
    std::optional<common::BytesView> Value() const override {
      if (!valid_) return std::nullopt;
      return common::BytesView(val_);
    }
    Result<void> Error() const override { return {}; }
    void Release() override {
      s_ = nullptr;
      valid_ = false;
    }

   private:
    OrderedStore* s_;
    Map::const_iterator pos_;  // the entry of key_ while version_ is the store's
    uint64_t version_ = 0;
    std::string prefix_, from_, key_;
    common::Bytes val_;
    bool started_ = false, valid_ = false;
  };

  std::shared_mutex mu_;
  Map map_;
  uint64_t version_ = 0;  // changed by every write
};

// States over one store, each committed into the trie database, with the
// flat data each should produce.
class StateBuilder {
 public:
  explicit StateBuilder(std::shared_ptr<ethdb::KeyValueStore> store = std::make_shared<OrderedStore>())
      : db(rawdb::NewDatabase(std::move(store))), tdb(triedb::NewDatabase(*db, nullptr)) {}

  // Commits the accounts and storage as a new state on top of the previous
  // one (empty at first); returns its root. An empty slot value deletes it.
  common::Hash Commit(const std::map<common::Hash, uint64_t>& balances, const FlatStorage& slots) {
    for (const auto& [acc, kv] : slots) {
      for (const auto& [slot, val] : kv) {
        if (val.empty()) {
          storage[acc].erase(slot);
        } else {
          storage[acc][slot] = val;
        }
      }
    }
    for (const auto& [acc, bal] : balances) balance[acc] = bal;

    auto merged = trienode::NewMergedNodeSet();
    auto accTrie = trie::Trie::NewEmpty(tdb.get());
    accounts.clear();
    for (const auto& [acc, bal] : balance) {
      types::StateAccount a;
      a.Nonce = bal % 7;
      a.Balance = uint256::Int(bal);
      a.Root = types::EmptyRootHash;
      a.CodeHash = types::EmptyCodeHash.Bytes();
      if (auto it = storage.find(acc); it != storage.end() && !it->second.empty()) {
        auto st = *trie::Trie::New(trie::StorageTrieID(types::EmptyRootHash, acc, types::EmptyRootHash), tdb.get());
        for (const auto& [slot, val] : it->second) Check(st.Update(slot.View(), val));
        auto c = *st.Commit(false);
        if (c.nodes) Check(merged.Merge(c.nodes));
        a.Root = c.root;
        a.CodeHash = KeyHash(bal, 9).Bytes();  // a contract
      }
      Check(accTrie.Update(acc.View(), types::FullAccountEncoding(a)));
      accounts[acc] = types::SlimAccountRLP(a);
    }
    auto c = *accTrie.Commit(true);
    if (c.nodes) Check(merged.Merge(c.nodes));
    Check(tdb->Update(c.root, root, 0, merged, nullptr));
    Check(tdb->Commit(c.root, false));
    root = c.root;
    return root;
  }

  // The flat entries of the latest state (without empty storage maps).
  [[nodiscard]] FlatStorage Storage() const {
    FlatStorage out;
    for (const auto& [acc, kv] : storage) {
      if (!kv.empty()) out[acc] = kv;
    }
    return out;
  }

  // Writes the latest state's flat data into the store.
  void WriteFlat() {
    for (const auto& [acc, slim] : accounts) rawdb::WriteAccountSnapshot(*db, acc, slim);
    for (const auto& [acc, kv] : Storage()) {
      for (const auto& [slot, val] : kv) rawdb::WriteStorageSnapshot(*db, acc, slot, val);
    }
  }

  std::unique_ptr<ethdb::Database> db;
  std::unique_ptr<triedb::Database> tdb;
  common::Hash root = types::EmptyRootHash;
  FlatAccounts accounts;
  std::map<common::Hash, uint64_t> balance;
  FlatStorage storage;

 private:
  template <class R>
  static void Check(const R& r) {
    if (!r) common::Fatal("test state: " + r.error().Message());
  }
};

// `n` accounts; every `every`-th holds `slots` slots (the first one holds
// `bigSlots`, so that its storage spans several ranges).
inline common::Hash BuildState(StateBuilder& b, uint64_t n, uint64_t every, uint64_t slots, uint64_t bigSlots) {
  std::map<common::Hash, uint64_t> balances;
  FlatStorage storage;
  for (uint64_t i = 0; i < n; ++i) {
    common::Hash acc = KeyHash(i);
    balances[acc] = 1000 + i;
    if (every != 0 && i % every == 0) {
      uint64_t count = i == 0 ? bigSlots : slots;
      for (uint64_t s = 0; s < count; ++s) storage[acc][KeyHash(s, 1)] = SlotValue(s * 31 + i);
    }
  }
  return b.Commit(balances, storage);
}

// Everything under the two flat prefixes of a store.
struct Flat {
  FlatAccounts accounts;
  FlatStorage storage;
  bool operator==(const Flat&) const = default;
};

inline Flat ReadFlat(ethdb::KeyValueStore& db) {
  Flat out;
  auto it = db.NewIterator(common::AsBytes(rawdb::SnapshotAccountPrefix), {});
  while (it->Next()) {
    if (it->Key()->size() != 33) continue;
    out.accounts[common::BytesToHash(it->Key()->subspan(1))] = common::Bytes(it->Value()->begin(), it->Value()->end());
  }
  it->Release();
  it = db.NewIterator(common::AsBytes(rawdb::SnapshotStoragePrefix), {});
  while (it->Next()) {
    if (it->Key()->size() != 65) continue;
    common::BytesView k = *it->Key();
    out.storage[common::BytesToHash(k.subspan(1, 32))][common::BytesToHash(k.subspan(33))] =
        common::Bytes(it->Value()->begin(), it->Value()->end());
  }
  it->Release();
  return out;
}

// The decoded progress record.
struct Progress {
  bool wiping = false, done = false;
  common::Bytes marker;
  uint64_t accounts = 0, slots = 0, storage = 0;
};

inline Progress ReadProgress(ethdb::KeyValueStore& db) {
  auto blob = db.Get(common::AsBytes(rawdb::snapshotGeneratorKey));
  if (!blob) common::Fatal("no progress record");
  rlp::Stream s(*blob);
  Progress p;
  auto check = [](const auto& r) {
    if (!r) common::Fatal("bad progress record: " + r.error().Message());
    return *r;
  };
  check(s.List());
  p.wiping = check(s.Bool());
  p.done = check(s.Bool());
  p.marker = check(s.Bytes());
  p.accounts = check(s.Uint64());
  p.slots = check(s.Uint64());
  p.storage = check(s.Uint64());
  return p;
}

// A disk layer at `root` with `marker` whose generator starts with `stats`.
inline std::shared_ptr<diskLayer> Generating(ethdb::KeyValueStore& db, triedb::Database* tdb, const common::Hash& root,
                                             std::optional<common::Bytes> marker, generatorStats stats = {}) {
  auto layer = std::make_shared<diskLayer>(db, tdb, std::make_shared<bytecache::Cache>(1 << 20), root,
                                           std::move(marker));
  diskLayer* raw = layer.get();
  layer->StartGenerator([raw, stats](GeneratorControl& c) mutable { Generator(*raw, c).run(std::move(stats)); });
  return layer;
}

// Keeps every record it is handed.
class Recorder final : public log::Handler, public std::enable_shared_from_this<Recorder> {
 public:
  bool Enabled(log::Level) const override { return true; }
  Result<void> Handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    records.push_back(r);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override {
    return std::const_pointer_cast<Recorder>(shared_from_this());
  }
  std::shared_ptr<log::Handler> WithGroup(std::string_view) const override {
    return std::const_pointer_cast<Recorder>(shared_from_this());
  }
  // The keys of the last record.
  std::vector<std::string> LastKeys() {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    for (const auto& a : records.back().attrs) keys.push_back(a.key);
    return keys;
  }

  std::vector<log::Record> records;

 private:
  std::mutex mu_;
};

}  // namespace quenbar::snapshot::gentest
