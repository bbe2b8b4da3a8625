/*
 * Reverts one state transition by opening the post-state account trie, restoring every changed
 * account, then committing and checking the result against prevRoot. An account whose prior value
 * is empty goes to DeleteAccount, and any other goes to UpdateAccount. Each of these rebuilds the
 * account's storage trie from its post root, commits it and checks its root. It then merges that
 * trie's nodes into the shared Context before touching the account trie. The account trie is
 * committed last, and all the collected nodes are flattened into the result.
 */
#include "trie/triestate/apply.h"

#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"

namespace quenbar::triestate {

namespace {

// Shared by one Apply call. The maps are held by reference, so they must outlive the call; `nodes`
// gathers the node sets of every committed trie.
struct Context {
  common::Hash prevRoot;
  common::Hash postRoot;
  const Set::AccountMap& accounts;
  const Set::StorageMap& storages;
  std::unique_ptr<Trie> accountTrie;
  trienode::MergedNodeSet nodes;
};

// Null when the transition changed no slots of addr, so callers skip the storage loop instead of
// failing.
const std::unordered_map<common::Hash, common::Bytes>* SlotsOf(const Context& ctx, const common::Address& addr) {
  auto it = ctx.storages.find(addr);
  return it == ctx.storages.end() ? nullptr : &it->second;
}

// The account existed before the transition: its storage trie is rebuilt
// from the post state (or from nothing when the transition deleted it) and
// must reach its old root before the account is written back.
Result<void> UpdateAccount(Context& ctx, TrieLoader& loader, const common::Address& addr, common::BytesView prevSlim) {
  // The same hash is the account trie key and the owner of the storage trie.
  common::Hash addrHash = crypto::Keccak256Hash(addr.View());
  ASSIGN_OR_RETURN(types::StateAccount prev, types::FullAccount(prevSlim));
  ASSIGN_OR_RETURN(std::optional<common::Bytes> blob, ctx.accountTrie->Get(addrHash.View()));
  // Used when addr is absent from the post state: zero nonce and balance, and an empty storage
  // root, so the storage trie opens empty.
  types::StateAccount post{0, uint256::Int(0), types::EmptyRootHash,
                           common::Bytes(types::EmptyCodeHash.View().begin(), types::EmptyCodeHash.View().end())};
  if (blob && !blob->empty()) {
    ASSIGN_OR_RETURN(post, types::DecodeFullAccount(*blob));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<Trie> st, loader.OpenStorageTrie(ctx.postRoot, addrHash, post.Root));
  if (const auto* slots = SlotsOf(ctx, addr)) {
    for (const auto& [key, value] : *slots) {
      // Values are written as they were stored, already RLP-encoded.
      if (value.empty()) {
        // An empty prior value means the slot did not exist before, so it is removed rather than
        // stored as empty bytes.
        RETURN_IF_ERROR(st->Delete(key.View()));
      } else {
        RETURN_IF_ERROR(st->Update(key.View(), value));
      }
    }
  }
  ASSIGN_OR_RETURN(Committed c, st->Commit(false));
  // If any changed slot is missing from `storages`, the rebuilt root misses the old one, and the
  // account is never written.
  if (c.root != prev.Root) return Unexpected(common::Error::New("failed to reset storage trie"));
  // A null node set means the trie did not change, so there is nothing to merge.
  if (c.nodes) RETURN_IF_ERROR(ctx.nodes.Merge(std::move(c.nodes)));
  // The prior account carries the storage root just rebuilt.
  return ctx.accountTrie->Update(addrHash.View(), types::FullAccountEncoding(prev));
}

// The account did not exist before the transition: its storage must empty
// out, then the account goes.
Result<void> DeleteAccount(Context& ctx, TrieLoader& loader, const common::Address& addr) {
  common::Hash addrHash = crypto::Keccak256Hash(addr.View());
  ASSIGN_OR_RETURN(std::optional<common::Bytes> blob, ctx.accountTrie->Get(addrHash.View()));
  // The transition must have created this account, so its absence from the post state is an error.
  if (!blob || blob->empty()) {
    return Unexpected(common::Errorf("account is non-existent {:#x}", addrHash));
  }
  ASSIGN_OR_RETURN(types::StateAccount post, types::DecodeFullAccount(*blob));
  ASSIGN_OR_RETURN(std::unique_ptr<Trie> st, loader.OpenStorageTrie(ctx.postRoot, addrHash, post.Root));
  if (const auto* slots = SlotsOf(ctx, addr)) {
    for (const auto& [key, value] : *slots) {
      // A created account's slots cannot have held values before.
      if (!value.empty()) return Unexpected(common::Error::New("expect storage deletion"));
      RETURN_IF_ERROR(st->Delete(key.View()));
    }
  }
  ASSIGN_OR_RETURN(Committed c, st->Commit(false));
  if (c.root != types::EmptyRootHash) return Unexpected(common::Error::New("failed to clear storage trie"));
  if (c.nodes) RETURN_IF_ERROR(ctx.nodes.Merge(std::move(c.nodes)));
  return ctx.accountTrie->Delete(addrHash.View());
}

}  // namespace

Result<FlatNodes> Apply(const common::Hash& prevRoot, const common::Hash& postRoot, const Set::AccountMap& accounts,
                        const Set::StorageMap& storages, TrieLoader& loader) {
  ASSIGN_OR_RETURN(std::unique_ptr<Trie> tr, loader.OpenTrie(postRoot));
  Context ctx{prevRoot, postRoot, accounts, storages, std::move(tr), trienode::NewMergedNodeSet()};
  for (const auto& [addr, prev] : accounts) {
    auto r = prev.empty() ? DeleteAccount(ctx, loader, addr) : UpdateAccount(ctx, loader, addr, prev);
    // The first failing account ends the revert; nothing collected so far is returned.
    if (!r) return Unexpected(common::Wrapf(r.error(), "failed to revert state, err: {}", r.error().Message()));
  }
  ASSIGN_OR_RETURN(Committed c, ctx.accountTrie->Commit(false));
  // One final check covers every account: an account missing from `accounts` leaves the root off
  // prevRoot.
  if (c.root != prevRoot) {
    return Unexpected(common::Errorf("failed to revert state, want {:#x}, got {:#x}", prevRoot, c.root));
  }
  if (c.nodes) RETURN_IF_ERROR(ctx.nodes.Merge(std::move(c.nodes)));
  return ctx.nodes.Flatten();
}

}  // namespace quenbar::triestate
