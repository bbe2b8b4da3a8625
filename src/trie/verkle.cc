/*
 * Maps account state onto a Verkle tree. VerkleTrie wraps a verkle::Tree whose missing nodes are
 * read by path through a TrieReader. It places accounts, slots and code at keys derived from
 * address points kept in the shared PointCache. Account fields are written as one leaf group at
 * the account stem and slots one key at a time. Code is chunked and written one stem group at a
 * time. Hash and Commit compute the root commitment with subtrees spread over workers, and Commit
 * also collects the serialised nodes into a node set owned by the zero hash.
 */
#include "trie/verkle.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/types/hashes.h"
#include "trie/trienode/node.h"
#include "common/workers/workers.h"

namespace quenbar::trie {

namespace {

// Each chunk holds one leading byte that counts the push-data bytes at its start, followed by 31
// code bytes.
constexpr size_t kChunkSize = 32;
constexpr size_t kChunkCode = 31;  // code bytes per chunk

// Fans the root's subtrees out over the trie package's workers.
const auto RunOnWorkers = [](size_t n, common::FunctionRef<void(size_t)> fn) {
  workers::ParallelFor(n, [&](size_t i) { fn(i); });
};

// Nonce and code size go into the low 8 bytes of a 32-byte leaf, least significant byte first.
verkle::Value LittleEndian64(uint64_t v) {
  verkle::Value out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

std::string AddressHex(const common::Address& a) { return common::Bytes2Hex(a.Bytes()); }

}  // namespace

ChunkedCode ChunkifyCode(common::BytesView code) {
  // Ceiling division: 62 code bytes make 3 chunks, so the output is 96 bytes.
  const size_t count = code.size() / kChunkCode + (code.size() % kChunkCode != 0 ? 1 : 0);
  ChunkedCode chunks(count * kChunkSize, 0);
  size_t carried = 0;  // push data of an earlier instruction still to come
  // Offset in code of the next instruction to decode, carried across chunks.
  size_t p = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t begin = kChunkCode * i, end = std::min(kChunkCode * (i + 1), code.size());
    std::copy(code.begin() + static_cast<ptrdiff_t>(begin), code.begin() + static_cast<ptrdiff_t>(end),
              chunks.begin() + static_cast<ptrdiff_t>(kChunkSize * i + 1));
    if (carried > kChunkCode) {
      // The whole chunk is push data; a push carries at most 32 bytes, so one
      // byte is left for the next chunk.
      chunks[kChunkSize * i] = kChunkCode;
      carried = 1;
      continue;
    }
    // Records how many bytes at this chunk's start continue a push from an earlier chunk.
    chunks[kChunkSize * i] = static_cast<uint8_t>(carried);
    carried = 0;
    while (p < end) {
      if (code[p] >= PUSH1 && code[p] <= PUSH32) {
        // For example, PUSH2 at offset 29 moves p to 31, which reaches the chunk end. p then
        // becomes 32 and carried becomes 1, so chunk 1's first byte is push data.
        p += code[p] - PUSH1 + 1;  // now at the instruction's last data byte
        if (p + 1 >= kChunkCode * (i + 1)) {
          ++p;
          carried = p - kChunkCode * (i + 1);
          break;
        }
      }
      ++p;
    }
  }
  return chunks;
}

std::vector<verkle::Entry> AccountLeaves(const types::StateAccount& account) {
  std::vector<verkle::Entry> leaves;
  leaves.push_back({utils::VersionLeafKey, {}});
  // Stored little-endian; a balance that is not set writes zero.
  verkle::Value balance = uint256::Bytes32(account.Balance.value_or(0));
  std::reverse(balance.begin(), balance.end());
  leaves.push_back({utils::BalanceLeafKey, balance});
  leaves.push_back({utils::NonceLeafKey, LittleEndian64(account.Nonce)});
  // The code-size leaf is never written here; it comes from ForEachCodeGroup.
  if (account.CodeHash) {
    verkle::Value hash{};
    // Longer hashes are cut to 32 bytes, and shorter ones are zero-padded on the right.
    std::copy_n(account.CodeHash->begin(), std::min(account.CodeHash->size(), hash.size()), hash.begin());
    leaves.push_back({utils::CodeKeccakLeafKey, hash});
  }
  return leaves;
}

verkle::Value StorageLeaf(common::BytesView value) {
  verkle::Value leaf{};
  // Shorter values are right-aligned: 0x01 becomes 31 zero bytes and then 0x01.
  if (value.size() >= leaf.size()) {
    std::copy_n(value.begin(), leaf.size(), leaf.begin());
  } else {
    std::copy(value.begin(), value.end(), leaf.end() - static_cast<ptrdiff_t>(value.size()));
  }
  return leaf;
}

void ForEachCodeGroup(common::BytesView code,
                      common::FunctionRef<void(uint64_t firstChunk, std::span<const verkle::Entry> leaves)> fn) {
  const ChunkedCode chunks = ChunkifyCode(code);
  const size_t count = chunks.size() / kChunkSize;
  std::vector<verkle::Entry> leaves;
  uint64_t first = 0;
  for (size_t n = 0; n < count; ++n) {
    // A group closes at sub-index 255. The first group is chunks 0..127 under the account stem,
    // and the next is chunks 128..383.
    const auto offset = static_cast<uint8_t>((n + 128) % 256);
    if (n == 0 || offset == 0) {
      leaves.clear();
      first = n;
    }
    verkle::Entry e{offset, {}};
    std::copy_n(chunks.begin() + static_cast<ptrdiff_t>(n * kChunkSize), kChunkSize, e.value.begin());
    leaves.push_back(e);
    // Chunk 0 shares the account stem (tree index 0), so the code size is written in the same
    // group.
    if (n == 0) leaves.push_back({utils::CodeSizeLeafKey, LittleEndian64(code.size())});
    // `leaves` is cleared and reused for the next group, so fn must not keep the span past its
    // call.
    if (offset == 255 || n + 1 == count) fn(first, leaves);
  }
}

Result<VerkleTrie> VerkleTrie::New(const common::Hash& root, database::Database* db,
                                   std::shared_ptr<utils::PointCache> cache) {
  ASSIGN_OR_RETURN(TrieReader reader, NewTrieReader(root, common::Hash{}, db));
  verkle::Tree tree;
  // An empty root under either hash starts an empty tree without reading the database.
  if (root != types::EmptyVerkleHash && root != types::EmptyRootHash) {
    ASSIGN_OR_RETURN(common::Bytes blob, reader.Node({}, common::Hash{}));
    ASSIGN_OR_RETURN(tree, verkle::Tree::FromRootBlob(blob));
  }
  return VerkleTrie(std::move(tree), std::move(cache), std::move(reader));
}

// Every node is looked up by path with the zero owner hash.
Result<common::Bytes> VerkleTrie::nodeResolver(common::BytesView path) const {
  return reader_.Node(path, common::Hash{});
}

Result<void> VerkleTrie::InsertAtStem(const verkle::Stem& stem, std::span<const verkle::Entry> leaves,
                                      std::string_view context, const common::Address& address) {
  // Stem inserts need an internal root; failures are reported with the operation name and the
  // address in hex.
  if (!root_.RootIsInternal()) return Unexpected(Error(errInvalidRootType));
  auto r = root_.InsertValuesAtStem(stem, leaves, [this](common::BytesView p) { return nodeResolver(p); });
  if (!r) return Unexpected(Error::New(fmt::format("{} ({}) error: {}", context, AddressHex(address), r.error().Message())));
  return {};
}

Result<std::optional<types::StateAccount>> VerkleTrie::GetAccount(const common::Address& address) {
  if (!root_.RootIsInternal()) return Unexpected(Error(errInvalidRootType));
  auto values = root_.GetValuesAtStem(cache_->GetStem(address.View()),
                                      [this](common::BytesView p) { return nodeResolver(p); });
  if (!values) {
    return Unexpected(Error::New(fmt::format("GetAccount ({}) error: {}", AddressHex(address), values.error().Message())));
  }
  // No leaves at the stem means no account.
  if (!*values) return std::nullopt;
  // DeleteAccount leaves the stem in the tree with every leaf zero, and no
  // account is ever written with a zero code hash: such a stem is a deleted
  // account, not an empty one whose code could never be loaded.
  if (const verkle::Value* hash = (*values)->Find(utils::CodeKeccakLeafKey);
      hash != nullptr && std::all_of(hash->begin(), hash->end(), [](uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  types::StateAccount account;
  if (const verkle::Value* nonce = (*values)->Find(utils::NonceLeafKey)) {
    for (size_t i = 0; i < 8; ++i) account.Nonce |= static_cast<uint64_t>((*nonce)[i]) << (8 * i);
  }
  verkle::Value balance{};
  if (const verkle::Value* b = (*values)->Find(utils::BalanceLeafKey)) balance = *b;
  // A missing balance leaf reads as zero.
  std::reverse(balance.begin(), balance.end());
  account.Balance = uint256::FromBytes(balance);
  if (const verkle::Value* hash = (*values)->Find(utils::CodeKeccakLeafKey)) {
    account.CodeHash = common::Bytes(hash->begin(), hash->end());
  }
  return account;
}

Result<void> VerkleTrie::UpdateAccount(const common::Address& address, const types::StateAccount& account) {
  const auto leaves = AccountLeaves(account);
  return InsertAtStem(cache_->GetStem(address.View()), leaves, "UpdateAccount", address);
}

Result<void> VerkleTrie::DeleteAccount(const common::Address& address) {
  // Every leaf at the stem is zeroed and the stem stays. This includes slots below 64 and the
  // first code chunks that share it.
  std::vector<verkle::Entry> zeros(verkle::kNodeWidth);
  for (size_t i = 0; i < zeros.size(); ++i) zeros[i] = {static_cast<uint8_t>(i), {}};
  return InsertAtStem(cache_->GetStem(address.View()), zeros, "DeleteAccount", address);
}

Result<common::Bytes> VerkleTrie::GetStorage(const common::Address& address, common::BytesView key) {
  const utils::TreeKey k = utils::StorageSlotKeyWithEvaluatedAddress(cache_->Get(address.View()), key);
  ASSIGN_OR_RETURN(auto value, root_.Get(k, [this](common::BytesView p) { return nodeResolver(p); }));
  // A missing slot reads as empty bytes, and a stored zero value trims down to empty as well.
  if (!value) return common::Bytes{};
  const common::BytesView trimmed = common::TrimLeftZeroes(common::BytesView(*value));
  return common::Bytes(trimmed.begin(), trimmed.end());
}

Result<void> VerkleTrie::UpdateStorage(const common::Address& address, common::BytesView key,
                                       common::BytesView value) {
  const utils::TreeKey k = utils::StorageSlotKeyWithEvaluatedAddress(cache_->Get(address.View()), key);
  return root_.Insert(k, StorageLeaf(value), [this](common::BytesView p) { return nodeResolver(p); });
}

Result<void> VerkleTrie::DeleteStorage(const common::Address& address, common::BytesView key) {
  const utils::TreeKey k = utils::StorageSlotKeyWithEvaluatedAddress(cache_->Get(address.View()), key);
  // Deleting a slot writes a zero leaf; the key is not removed.
  return root_.Insert(k, verkle::Value{}, [this](common::BytesView p) { return nodeResolver(p); });
}

Result<void> VerkleTrie::UpdateContractCode(const common::Address& address, const common::Hash& /*codeHash*/,
                                            common::BytesView code) {
  // The callback cannot return an error, so the first failure is kept and the remaining groups are
  // skipped.
  std::optional<Error> failure;
  ForEachCodeGroup(code, [&](uint64_t first, std::span<const verkle::Entry> leaves) {
    if (failure) return;
    if (!root_.RootIsInternal()) {
      failure = Error(errInvalidRootType);
      return;
    }
    // Only the stem of the first chunk's key is used, because each leaf carries its own sub-index.
    const utils::TreeKey key = utils::CodeChunkKeyWithEvaluatedAddress(cache_->Get(address.View()), first);
    auto r = root_.InsertValuesAtStem(utils::StemOf(key), leaves,
                                      [this](common::BytesView p) { return nodeResolver(p); });
    if (!r) {
      failure = Error::Wrap(r.error(), fmt::format("UpdateContractCode (addr={}) error: {}", AddressHex(address),
                                                   r.error().Message()));
    }
  });
  if (failure) return Unexpected(std::move(*failure));
  return {};
}

Result<void> VerkleTrie::InsertValuesAtStem(const verkle::Stem& stem, std::span<const verkle::Entry> leaves) {
  if (!root_.RootIsInternal()) return Unexpected(Error(errInvalidRootType));
  return root_.InsertValuesAtStem(stem, leaves, [this](common::BytesView p) { return nodeResolver(p); });
}

common::Hash VerkleTrie::Hash() {
  verkle::ParallelRunner runner(RunOnWorkers);
  const auto bytes = root_.Commit(&runner).Bytes();
  common::Hash h;
  std::copy(bytes.begin(), bytes.end(), h.b.begin());
  return h;
}

Result<CommitResult> VerkleTrie::Commit(bool /*collectLeaf*/) {
  if (!root_.RootIsInternal()) return Unexpected(Error::New("unexpected root node type"));
  verkle::ParallelRunner runner(RunOnWorkers);
  // Nodes are keyed by tree path under the zero owner, the owner the reader is opened with.
  auto nodes = std::make_shared<trienode::NodeSet>(common::Hash{});
  for (verkle::SerializedNode& n : root_.BatchSerialize(&runner)) {
    nodes->AddNode(std::string(n.Path.begin(), n.Path.end()), trienode::New(common::Hash{}, std::move(n.Blob)));
  }
  // The root returned is computed by a separate commitment pass in Hash.
  return CommitResult{Hash(), std::move(nodes)};
}

Result<trie::NodeIterator> VerkleTrie::NodeIterator(common::BytesView /*start*/) const {
  return Unexpected(ErrNotImplemented);
}

Result<void> VerkleTrie::Prove(common::BytesView /*key*/, ethdb::KeyValueWriter& /*proof*/) const {
  return Unexpected(ErrNotImplemented);
}

// The copy gets its own tree but shares the point cache pointer.
VerkleTrie VerkleTrie::Copy() const { return VerkleTrie(root_.Copy(), cache_, reader_); }

}  // namespace quenbar::trie
