// The state trie: a Trie whose keys are the Keccak-256 of the caller's keys.
//
//   account trie: key = Keccak-256(address), value = full account encoding
//   storage trie: key = Keccak-256(slot key), value = RLP string of the value
//
// It remembers the unhashed key of every key it writes (its preimage) until
// the next commit, which hands them to the node database's preimage store.
#pragma once

#include <optional>
#include <unordered_map>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/types/state_account.h"
#include "rlp/encbuffer.h"
#include "trie/trie.h"
#include "triedb/database/database.h"

namespace quenbar::trie {

class StateTrie {
 public:
  // Opens the trie over `db`, which must outlive it; a null database is a
  // broken invariant.
  [[nodiscard]] static Result<StateTrie> New(const ID& id, database::Database* db);

  StateTrie(StateTrie&&) noexcept = default;
  StateTrie& operator=(StateTrie&&) noexcept = default;

  // The key that hashed to `hashed_key`: from the writes since the last
  // commit, else from the database's preimage store.
  [[nodiscard]] std::optional<common::Bytes> GetKey(common::BytesView hashed_key);

  [[nodiscard]] Result<std::optional<types::StateAccount>> GetAccount(const common::Address& address);
  // As GetAccount with the hashed address given.
  [[nodiscard]] Result<std::optional<types::StateAccount>> GetAccountByHash(const common::Hash& address_hash);
  // The slot's value without its RLP string header; absent for an absent or
  // empty stored value. The address is not used: a storage trie is one
  // account's already.
  [[nodiscard]] Result<std::optional<common::Bytes>> GetStorage(const common::Address& address,
                                                                common::BytesView key);
  // As GetStorage with the slot key's Keccak-256 given.
  [[nodiscard]] Result<std::optional<common::Bytes>> GetStorageByHash(const common::Hash& key_hash);

  [[nodiscard]] Result<void> UpdateAccount(const common::Address& address, const types::StateAccount& account);
  // Stores value as an RLP string; an empty value is stored (as 0x80), not
  // deleted.
  [[nodiscard]] Result<void> UpdateStorage(const common::Address& address, common::BytesView key,
                                           common::BytesView value);
  // UpdateAccount and UpdateStorage with the key's Keccak-256 given by a
  // caller that holds it already.
  [[nodiscard]] Result<void> UpdateAccountHashed(const common::Address& address, const common::Hash& address_hash,
                                                 const types::StateAccount& account);
  [[nodiscard]] Result<void> UpdateStorageHashed(const common::Address& address, common::BytesView key,
                                                 const common::Hash& key_hash, common::BytesView value);
  [[nodiscard]] Result<void> DeleteAccount(const common::Address& address);
  [[nodiscard]] Result<void> DeleteStorage(const common::Address& address, common::BytesView key);
  // The trie does not hold code: no effect.
  [[nodiscard]] Result<void> UpdateContractCode(const common::Address& address, const common::Hash& code_hash,
                                                common::BytesView code);

  // Access by the unhashed key, which is hashed here like every key of this
  // trie (MustUpdate also keeps its preimage); values are stored and
  // returned as passed, without the account or slot encoding. A failure
  // (a node that cannot be loaded, a committed trie) is logged at error
  // level, as the inner trie's must forms do, and gives an absent value or
  // no change; the process goes on.
  [[nodiscard]] std::optional<common::Bytes> MustGet(common::BytesView key);
  void MustUpdate(common::BytesView key, common::BytesView value);
  void MustDelete(common::BytesView key);
  [[nodiscard]] Result<NodeLookup> GetNode(common::BytesView compact_path) { return trie_.GetNode(compact_path); }

  // The inner trie's node iterator from `start`, a position in the hashed
  // key space; its keys are hashed keys.
  [[nodiscard]] Result<trie::NodeIterator> NodeIterator(common::BytesView start);
  [[nodiscard]] std::optional<trie::NodeIterator> MustNodeIterator(common::BytesView start);
  // The inner trie's proof of a hashed key.
  [[nodiscard]] Result<void> Prove(common::BytesView key, ethdb::KeyValueWriter& proof) {
    return trie_.Prove(key, proof);
  }

  [[nodiscard]] common::Hash Hash() { return trie_.Hash(); }
  // Hands the recorded preimages to the database, then commits the trie.
  [[nodiscard]] Result<CommitResult> Commit(bool collect_leaf);
  // From here to the commit, writes keep no preimages when the database
  // keeps none: for a caller that commits before it asks for a key (GetKey
  // would not know the keys written). The commit would hand them to a
  // database that drops them; a genesis's million account keys would sit
  // in memory until then, at the commit's peak.
  void SkipUnkeptPreimages() { skip_preimages_ = !db_->KeepsPreimages(); }

  // A copy of the trie over the same database; preimages recorded so far
  // stay with (and are committed by) this state trie.
  [[nodiscard]] StateTrie Copy() const;

  [[nodiscard]] const Trie& Inner() const noexcept { return trie_; }

 private:
  StateTrie(Trie t, database::Database* db) : trie_(std::move(t)), db_(db) {}
  const common::Hash& HashKey(common::BytesView key);

  Trie trie_;
  database::Database* db_;
  common::Hash hash_key_buf_;
  database::Preimages sec_key_cache_;
  bool skip_preimages_ = false;
  rlp::EncoderBuffer enc_buf_;  // account encoding scratch
  common::Bytes enc_out_;
};

}  // namespace quenbar::trie
