/*
 * StateTrie wraps a Trie and hashes caller keys through HashKey, which writes into the one
 * hash_key_buf_ with the thread's Keccak state, so a returned hash holds only until the next
 * HashKey call on the same trie. Unless skip_preimages_ is set, writes record hashed key to key in
 * sec_key_cache_, and deletes drop that record. Commit hands the recorded preimages to the
 * database before committing the inner trie. GetKey looks in the cache first, then in that store.
 */
#include "trie/secure_trie.h"

#include "common/error.h"
#include "rlp/encbuffer.h"
#include "trie/hasher.h"
#include "trie/iterator.h"
#include "trie/state_root.h"
#include "rlp/raw.h"

namespace quenbar::trie {

Result<StateTrie> StateTrie::New(const ID& id, database::Database* db) {
  if (db == nullptr) common::Fatal("trie.NewStateTrie called without a database");
  ASSIGN_OR_RETURN(Trie t, Trie::New(id, db));
  return StateTrie(std::move(t), db);
}

// Reset clears whatever an earlier use of the thread's Keccak state left in it. The hash lands in
// hash_key_buf_, so hashing a second key overwrites the first.
const common::Hash& StateTrie::HashKey(common::BytesView key) {
  crypto::KeccakState& sha = ThreadHasher().Sha();
  sha.Reset();
  sha.Write(key);
  sha.Read(hash_key_buf_.b);
  return hash_key_buf_;
}

std::optional<common::Bytes> StateTrie::GetKey(common::BytesView hashed_key) {
  common::Hash h = common::BytesToHash(hashed_key);
  // Keys written since the last commit are in the cache and not yet in the preimage store, so the
  // cache is asked first.
  if (auto key = sec_key_cache_.Find(h)) return common::Bytes(key->begin(), key->end());
  return db_->Preimage(h);
}

Result<std::optional<types::StateAccount>> StateTrie::GetAccount(const common::Address& address) {
  return GetAccountByHash(HashKey(address.View()));
}

Result<std::optional<types::StateAccount>> StateTrie::GetAccountByHash(const common::Hash& address_hash) {
  ASSIGN_OR_RETURN(std::optional<common::Bytes> enc, trie_.Get(address_hash.View()));
  if (!enc) return std::optional<types::StateAccount>();
  ASSIGN_OR_RETURN(types::StateAccount account, types::DecodeFullAccount(*enc));
  return std::optional<types::StateAccount>(std::move(account));
}

Result<std::optional<common::Bytes>> StateTrie::GetStorage(const common::Address&, common::BytesView key) {
  return GetStorageByHash(HashKey(key));
}

Result<std::optional<common::Bytes>> StateTrie::GetStorageByHash(const common::Hash& key_hash) {
  ASSIGN_OR_RETURN(std::optional<common::Bytes> enc, trie_.Get(key_hash.View()));
  // An absent key and an empty stored value both read as absent.
  if (!enc || enc->empty()) return std::optional<common::Bytes>();
  // The item's kind is not checked: whatever the first item holds is the value.
  ASSIGN_OR_RETURN(rlp::SplitValue item, rlp::Split(*enc));
  return std::optional<common::Bytes>(common::Bytes(item.content.begin(), item.content.end()));
}

Result<void> StateTrie::UpdateAccount(const common::Address& address, const types::StateAccount& account) {
  return UpdateAccountHashed(address, HashKey(address.View()), account);
}

Result<void> StateTrie::UpdateAccountHashed(const common::Address& address, const common::Hash& address_hash,
                                            const types::StateAccount& account) {
  // Encoded in buffers the trie keeps: a genesis writes a million accounts.
  enc_buf_.Reset();
  (void)account.EncodeRLP(enc_buf_);
  // enc_out_ keeps its capacity across calls, so it only grows when an account's encoding is
  // longer than any before.
  enc_out_.resize(enc_buf_.Size());
  enc_buf_.CopyTo(enc_out_.data());
  RETURN_IF_ERROR(trie_.Update(address_hash.View(), enc_out_));
  // The preimage is recorded only after the update succeeded, so a failed write leaves nothing for
  // Commit to hand on.
  if (!skip_preimages_) sec_key_cache_.Set(address_hash, address.View());
  return {};
}

Result<void> StateTrie::UpdateStorage(const common::Address& address, common::BytesView key, common::BytesView value) {
  return UpdateStorageHashed(address, key, HashKey(key), value);
}

Result<void> StateTrie::UpdateStorageHashed(const common::Address&, common::BytesView key, const common::Hash& key_hash,
                                            common::BytesView value) {
  // A slot value is at most a word and encoded on the stack; a longer value
  // a caller stores through this trie takes the general route.
  if (value.size() <= common::HashLength) {
    RETURN_IF_ERROR(trie_.Update(key_hash.View(), EncodeSlotValue(value).View()));
  } else {
    common::Bytes enc(rlp::StringSize(value));
    rlp::PutString(enc.data(), value);
    RETURN_IF_ERROR(trie_.Update(key_hash.View(), enc));
  }
  if (!skip_preimages_) sec_key_cache_.Set(key_hash, key);
  return {};
}

Result<void> StateTrie::DeleteAccount(const common::Address& address) {
  const common::Hash& hk = HashKey(address.View());
  // hk refers to hash_key_buf_ and is used before any other HashKey call. The preimage is dropped
  // first, even when the delete then fails, so Commit does not store the key of a deleted entry.
  sec_key_cache_.Erase(hk);
  return trie_.Delete(hk.View());
}

Result<void> StateTrie::DeleteStorage(const common::Address&, common::BytesView key) {
  const common::Hash& hk = HashKey(key);
  sec_key_cache_.Erase(hk);
  return trie_.Delete(hk.View());
}

Result<void> StateTrie::UpdateContractCode(const common::Address&, const common::Hash&, common::BytesView) {
  return {};
}

std::optional<common::Bytes> StateTrie::MustGet(common::BytesView key) {
  return trie_.MustGet(HashKey(key).View());
}

void StateTrie::MustUpdate(common::BytesView key, common::BytesView value) {
  const common::Hash& hk = HashKey(key);
  trie_.MustUpdate(hk.View(), value);
  if (!skip_preimages_) sec_key_cache_.Set(hk, key);
}

void StateTrie::MustDelete(common::BytesView key) {
  const common::Hash& hk = HashKey(key);
  sec_key_cache_.Erase(hk);
  trie_.MustDelete(hk.View());
}

Result<CommitResult> StateTrie::Commit(bool collect_leaf) {
  if (!sec_key_cache_.Empty()) {
    db_->InsertPreimage(sec_key_cache_);
    // Once handed over, the cache is emptied, so the next commit sends only the keys written after
    // this one.
    sec_key_cache_.Clear();
  }
  return trie_.Commit(collect_leaf);
}

// The copy starts with an empty preimage cache and skip_preimages_ false, whatever this trie's
// setting.
StateTrie StateTrie::Copy() const { return StateTrie(trie_.Copy(), db_); }

Result<NodeIterator> StateTrie::NodeIterator(common::BytesView start) { return trie_.NodeIterator(start); }

std::optional<NodeIterator> StateTrie::MustNodeIterator(common::BytesView start) {
  return trie_.MustNodeIterator(start);
}

}  // namespace quenbar::trie
