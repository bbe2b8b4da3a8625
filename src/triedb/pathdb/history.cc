// The state history: what one flattened transition overwrote, stored in
// five tables of the state freezer, each holding one item per history at
// item number id - 1.
//
//   history.meta   version(1)=0 parent(32) root(32) block(8, big-endian)
//                  incomplete(20 x n, ascending)
//   account.index  per changed account, ascending by address (33 bytes):
//                  address(20) length(1) offset(4) storageOffset(4) storageSlots(4)
//   storage.index  per changed slot, grouped by account in account order,
//                  ascending by slot hash (37 bytes): hash(32) length(1) offset(4)
//   account.data   the account values concatenated in account order
//   storage.data   the slot values concatenated in storage index order
//
// Integers are big-endian. Offsets are byte positions into the matching data
// item; storageOffset counts slot records, not bytes, and is 0 with 0 slots
// for an account without storage changes. A value is at most 255 bytes, the
// largest length the one-byte field records. The decoder accepts exactly
// what the encoder writes: strictly ascending accounts and slots, records
// and values contiguous from the start of every item.
#include <algorithm>
#include <chrono>

#include "core/rawdb/accessors.h"
#include "core/rawdb/resettable_freezer.h"
#include "ethdb/ethdb.h"
#include "log/log.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/metrics.h"

namespace quenbar::pathdb {

namespace {

// Appends `v` as four big-endian bytes, most significant first: 0x01020304 becomes 01 02 03 04.
// Index offsets and counts in the history tables use this form.
void putUint32(common::Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Reads four big-endian bytes starting at `p`, the inverse of putUint32. The caller must make sure
// four bytes are readable there.
uint32_t getUint32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Returns the map's keys in ascending order. The maps are hash maps with no stable order, so the
// encoder takes its record order from these sorted lists to produce the ascending order the
// decoder demands.
template <class K>
std::vector<K> sortedKeys(const auto& map) {
  std::vector<K> keys;
  keys.reserve(map.size());
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The largest number of meta items checkHistories asks the freezer for in one read.
constexpr uint64_t checkChunk = 10000;

}  // namespace

// Writes version(1), parent(32), root(32) and block(8), which make up the 73 bytes of
// historyMetaSize. Then it appends 20 bytes per incomplete address, so the reserve is exact.
common::Bytes meta::encode() const {
  common::Bytes out;
  out.reserve(historyMetaSize + incomplete.size() * common::AddressLength);
  out.push_back(version);
  out.insert(out.end(), parent.b.begin(), parent.b.end());
  out.insert(out.end(), root.b.begin(), root.b.end());
  // Writes the block number big-endian by shifting from 56 down to 0 in steps of 8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(block >> shift));
  for (const Address& a : incomplete) out.insert(out.end(), a.b.begin(), a.b.end());
  return out;
}

// Checks the version before the length, so a short blob with a foreign tag is reported as an
// unknown version. Past the first 73 bytes only whole addresses are accepted: a 113-byte blob
// yields 2 addresses, and a 100-byte blob (27 extra) is refused.
Result<void> meta::decode(common::BytesView blob) {
  if (blob.empty()) return Unexpected(common::Errorf("no version tag"));
  if (blob[0] != stateHistoryVersion) return Unexpected(common::Errorf("unknown version {}", blob[0]));
  if (blob.size() < historyMetaSize) {
    return Unexpected(common::Errorf("invalid state history meta, len: {}", blob.size()));
  }
  if ((blob.size() - historyMetaSize) % common::AddressLength != 0) {
    return Unexpected(common::Errorf("corrupted state history meta, len: {}", blob.size()));
  }
  // Fields are assigned only after every check passes, so a failed decode leaves this meta as it
  // was.
  version = blob[0];
  std::copy_n(blob.data() + 1, common::HashLength, parent.b.begin());
  std::copy_n(blob.data() + 33, common::HashLength, root.b.begin());
  block = 0;
  // Bytes 65 to 72 hold the block number, big-endian.
  for (size_t i = 65; i < 73; ++i) block = block << 8 | blob[i];
  incomplete.clear();
  for (size_t off = historyMetaSize; off < blob.size(); off += common::AddressLength) {
    Address a;
    std::copy_n(blob.data() + off, common::AddressLength, a.b.begin());
    incomplete.push_back(a);
  }
  return {};
}

// Copies the change set and sorts the incomplete addresses, the account list and each slot list.
// Encoding follows these lists, so the ascending order the decoder checks comes from here.
history newHistory(const Hash& root, const Hash& parent, uint64_t block, const triestate::Set& states) {
  history h;
  h.m.parent = parent;
  h.m.root = root;
  h.m.block = block;
  h.m.incomplete.assign(states.Incomplete.begin(), states.Incomplete.end());
  std::sort(h.m.incomplete.begin(), h.m.incomplete.end());
  h.accounts = states.Accounts;
  h.accountList = sortedKeys<Address>(states.Accounts);
  h.storages = states.Storages;
  for (const auto& [addr, slots] : states.Storages) h.storageList[addr] = sortedKeys<Hash>(slots);
  return h;
}

// Emits one account record per address in accountList, plus that account's slot records in its
// list order. slotCount is the running number of slot records written so far. For example, A with
// 2 slots, B with none and C with 3 get (offset, slots) of (0,2), (0,0) and (2,3).
Result<history::Encoded> history::encode() const {
  Encoded e;
  uint32_t slotCount = 0;
  for (const Address& addr : accountList) {
    auto acct = accounts.find(addr);
    const common::Bytes empty;
    // An address listed but absent from `accounts` is written with a zero-length value.
    const common::Bytes& value = acct == accounts.end() ? empty : acct->second;
    // The index keeps the length in one byte, so a longer value would be truncated; it is refused
    // before anything is appended.
    if (value.size() > 255) {
      return Unexpected(common::Errorf("account value too large for state history: {} bytes", value.size()));
    }
    uint32_t storageOffset = 0;
    uint32_t storageSlots = 0;
    // An account whose slot list is missing or empty keeps offset 0 and 0 slots, as the format
    // requires.
    if (auto list = storageList.find(addr); list != storageList.end() && !list->second.empty()) {
      const auto& slots = storages.at(addr);
      for (const Hash& slot : list->second) {
        const common::Bytes& v = slots.at(slot);
        if (v.size() > 255) {
          return Unexpected(common::Errorf("storage value too large for state history: {} bytes", v.size()));
        }
        e.storageIndex.insert(e.storageIndex.end(), slot.b.begin(), slot.b.end());
        e.storageIndex.push_back(static_cast<uint8_t>(v.size()));
        // The value's offset is storageData's size before the value is appended, so values lie
        // back to back from byte 0.
        putUint32(e.storageIndex, static_cast<uint32_t>(e.storageData.size()));
        e.storageData.insert(e.storageData.end(), v.begin(), v.end());
      }
      // storageOffset counts slot records, not bytes. It takes the count from before this
      // account's slots were added.
      storageOffset = slotCount;
      storageSlots = static_cast<uint32_t>(list->second.size());
      slotCount += storageSlots;
    }
    e.accountIndex.insert(e.accountIndex.end(), addr.b.begin(), addr.b.end());
    e.accountIndex.push_back(static_cast<uint8_t>(value.size()));
    // The account value's byte offset is taken before the append, as for slots.
    putUint32(e.accountIndex, static_cast<uint32_t>(e.accountData.size()));
    putUint32(e.accountIndex, storageOffset);
    putUint32(e.accountIndex, storageSlots);
    e.accountData.insert(e.accountData.end(), value.begin(), value.end());
  }
  return e;
}

// Rejects an empty account index or one that is not a whole number of 33-byte records. The storage
// index may be empty but must be a whole number of 37-byte records. Results are built in locals
// and moved into the members only at the end, so a failure leaves this history unchanged.
Result<void> history::decode(common::BytesView accountData, common::BytesView storageData,
                             common::BytesView accountIndexes, common::BytesView storageIndexes) {
  if (accountIndexes.empty() || accountIndexes.size() % accountIndexSize != 0) {
    return Unexpected(common::Errorf("invalid account index, len: {}", accountIndexes.size()));
  }
  if (storageIndexes.size() % slotIndexSize != 0) {
    return Unexpected(common::Errorf("invalid storage index, len: {}", storageIndexes.size()));
  }
  triestate::Set::AccountMap accts;
  std::vector<Address> acctList;
  triestate::Set::StorageMap stores;
  std::unordered_map<Address, std::vector<Hash>> storeList;
  // These are read cursors. lastAccountRead is the next expected byte in accountData,
  // lastSlotIndexRead the next expected byte in storageIndexes, and lastSlotDataRead the next
  // expected byte in storageData. Every record must start exactly where the previous one ended.
  std::optional<Address> lastAccount;
  uint32_t lastAccountRead = 0;
  uint32_t lastSlotIndexRead = 0;
  uint32_t lastSlotDataRead = 0;

  for (size_t pos = 0; pos < accountIndexes.size() / accountIndexSize; ++pos) {
    const uint8_t* rec = accountIndexes.data() + pos * accountIndexSize;
    Address addr;
    std::copy_n(rec, common::AddressLength, addr.b.begin());
    uint32_t length = rec[20];
    uint32_t offset = getUint32(rec + 21);
    uint32_t storageOffset = getUint32(rec + 25);
    uint32_t storageSlots = getUint32(rec + 29);
    // Requires strictly ascending addresses, so a repeated address is also refused.
    if (lastAccount && !(*lastAccount < addr)) return Unexpected(common::Errorf("account is not in order"));
    if (offset != lastAccountRead) return Unexpected(common::Errorf("account data buffer is gaped"));
    // Adds in 64 bits so a large offset plus length cannot wrap past the size check.
    if (static_cast<uint64_t>(offset) + length > accountData.size()) {
      return Unexpected(common::Errorf("account data buffer is corrupted"));
    }
    accts[addr] = common::Bytes(accountData.begin() + offset, accountData.begin() + offset + length);
    acctList.push_back(addr);
    lastAccount = addr;
    lastAccountRead = offset + length;

    // prev starts over for each account, so slot order is checked only within one account.
    Hash prev;
    std::vector<Hash> list;
    std::unordered_map<Hash, common::Bytes> slots;
    for (uint32_t j = 0; j < storageSlots; ++j) {
      // Computed in 32 bits as the format's fields are.
      uint32_t start = (storageOffset + j) * static_cast<uint32_t>(slotIndexSize);
      // For example, storageOffset 2 and j 0 give start 74 and end 111. Because start must equal
      // the cursor, the accounts' slot ranges must follow one another with no gaps or overlaps.
      uint32_t end = (storageOffset + j + 1) * static_cast<uint32_t>(slotIndexSize);
      if (start != lastSlotIndexRead) return Unexpected(common::Errorf("storage index buffer is gapped"));
      if (storageIndexes.size() < end) return Unexpected(common::Errorf("storage index buffer is corrupted"));
      const uint8_t* s = storageIndexes.data() + start;
      Hash slot;
      std::copy_n(s, common::HashLength, slot.b.begin());
      uint32_t slen = s[32];
      uint32_t soff = getUint32(s + 33);
      if (!(prev < slot)) return Unexpected(common::Errorf("storage slot is not in order"));
      if (soff != lastSlotDataRead) return Unexpected(common::Errorf("storage data buffer is gapped"));
      if (static_cast<uint64_t>(soff) + slen > storageData.size()) {
        return Unexpected(common::Errorf("storage data buffer is corrupted"));
      }
      slots[slot] = common::Bytes(storageData.begin() + soff, storageData.begin() + soff + slen);
      list.push_back(slot);
      prev = slot;
      lastSlotIndexRead = end;
      lastSlotDataRead = soff + slen;
    }
    // An account without slots gets no entry in storageList or storages.
    if (!list.empty()) {
      storeList[addr] = std::move(list);
      stores[addr] = std::move(slots);
    }
  }
  accounts = std::move(accts);
  accountList = std::move(acctList);
  storages = std::move(stores);
  storageList = std::move(storeList);
  return {};
}

// Encodes the layer's change set and appends meta, indexes and data at the layer's state id. An
// encoding error returns before the freezer is touched, and metrics are marked only after a
// successful write.
Result<void> writeHistory(rawdb::ResettableFreezer& freezer, const diffLayer& layer, const Hash& parentRoot) {
  if (layer.states() == nullptr) return Unexpected(common::Errorf("state change set is not available"));
  auto start = std::chrono::steady_clock::now();
  history h = newHistory(layer.rootHash(), parentRoot, layer.block(), *layer.states());
  ASSIGN_OR_RETURN(history::Encoded e, h.encode());
  common::Bytes m = h.m.encode();
  RETURN_IF_ERROR(rawdb::WriteStateHistoryChecked(freezer, layer.stateID(), m, e.accountIndex, e.storageIndex,
                                                  e.accountData, e.storageData));
  size_t data = e.accountData.size() + e.storageData.size();
  size_t index = e.accountIndex.size() + e.storageIndex.size();
  M().historyDataBytes->Mark(static_cast<int64_t>(data));
  M().historyIndexBytes->Mark(static_cast<int64_t>(index));
  M().historyTime->UpdateSince(start);
  log::Debug("Stored state history", "id", layer.stateID(), "block", layer.block(), "data",
             common::StorageSize{static_cast<double>(data)}, "index", common::StorageSize{static_cast<double>(index)},
             "elapsed", common::PrettyDuration{(std::chrono::steady_clock::now() - start).count()});
  return {};
}

// A missing or empty meta item means the history does not exist. The other four items fall back to
// empty, and an empty account index then fails decode, since decode needs at least one record.
Result<history> readHistory(rawdb::ResettableFreezer& freezer, uint64_t id) {
  auto blob = rawdb::ReadStateHistoryMeta(freezer, id);
  if (!blob || blob->empty()) return Unexpected(common::Errorf("state history not found {}", id));
  history h;
  RETURN_IF_ERROR(h.m.decode(*blob));
  auto orEmpty = [](std::optional<common::Bytes> b) { return b ? std::move(*b) : common::Bytes{}; };
  common::Bytes accountData = orEmpty(rawdb::ReadStateAccountHistory(freezer, id));
  common::Bytes storageData = orEmpty(rawdb::ReadStateStorageHistory(freezer, id));
  common::Bytes accountIndex = orEmpty(rawdb::ReadStateAccountIndex(freezer, id));
  common::Bytes storageIndex = orEmpty(rawdb::ReadStateStorageIndex(freezer, id));
  RETURN_IF_ERROR(h.decode(accountData, storageData, accountIndex, storageIndex));
  return h;
}

// Decodes and checks metas in id order, at most 10000 per freezer read: a count of 25000 reads
// 10000, 10000 and 5000. The first decode or check error stops the walk.
Result<void> checkHistories(rawdb::ResettableFreezer& freezer, uint64_t start, uint64_t count,
                            const std::function<Result<void>(const meta&)>& check) {
  while (count > 0) {
    uint64_t number = std::min(count, checkChunk);
    ASSIGN_OR_RETURN(auto blobs, rawdb::ReadStateHistoryMetaList(freezer, start, number));
    // An empty read would never advance `start`, so it ends the loop as not found.
    if (blobs.empty()) return Unexpected(common::Errorf("state history not found {}", start));
    for (const auto& blob : blobs) {
      meta m;
      RETURN_IF_ERROR(m.decode(blob));
      RETURN_IF_ERROR(check(m));
    }
    // The min keeps `count` from wrapping if the freezer returns more items than were asked for.
    count -= std::min<uint64_t>(count, blobs.size());
    start += blobs.size();
  }
  return {};
}

namespace {

// Deletes the state ids of the histories first..last (inclusive) in one
// batch, before the freezer drops them. A root that came back in a later
// state is stored with that later state's id, which stays.
Result<void> deleteStateIDs(ethdb::KeyValueStore& db, rawdb::ResettableFreezer& freezer, uint64_t first,
                            uint64_t last) {
  // An empty range writes nothing.
  if (first > last) return {};
  auto batch = db.NewBatch();
  uint64_t id = first;
  std::function<Result<void>(const meta&)> drop = [&](const meta& m) -> Result<void> {
    // `id` tracks the meta being checked, which relies on checkHistories calling in order from
    // `first`. A root's id mapping is deleted only when it still points at this history.
    if (rawdb::ReadStateID(db, m.root) == id) rawdb::DeleteStateID(*batch, m.root);
    ++id;
    return {};
  };
  // All deletions go into one batch written after every meta in the range was read, so a read
  // failure writes none of them.
  RETURN_IF_ERROR(checkHistories(freezer, first, last - first + 1, drop));
  return batch->Write();
}

}  // namespace

// The freezer's item count equals the newest history id. With 100 items and nhead 90, ids 91 to
// 100 lose their state ids, the freezer keeps 90 items, and 10 is returned. State ids are deleted
// before the truncation, while their metas can still be read.
Result<int64_t> truncateFromHead(ethdb::KeyValueStore& db, rawdb::ResettableFreezer& freezer, uint64_t nhead) {
  ASSIGN_OR_RETURN(uint64_t ohead, freezer.Ancients());
  ASSIGN_OR_RETURN(uint64_t otail, freezer.Tail());
  if (ohead < nhead || nhead < otail) {
    return Unexpected(common::Errorf("out of range, tail: {}, head: {}, target: {}", otail, ohead, nhead));
  }
  if (ohead == nhead) return 0;
  RETURN_IF_ERROR(deleteStateIDs(db, freezer, nhead + 1, ohead));
  RETURN_IF_ERROR(freezer.TruncateHead(nhead));
  return static_cast<int64_t>(ohead - nhead);
}

// With tail 40 and ntail 50, ids 41 to 50 lose their state ids before the freezer drops them, and
// 10 is returned. A target equal to the current tail removes nothing.
Result<int64_t> truncateFromTail(ethdb::KeyValueStore& db, rawdb::ResettableFreezer& freezer, uint64_t ntail) {
  ASSIGN_OR_RETURN(uint64_t ohead, freezer.Ancients());
  ASSIGN_OR_RETURN(uint64_t otail, freezer.Tail());
  if (otail > ntail || ntail > ohead) {
    return Unexpected(common::Errorf("out of range, tail: {}, head: {}, target: {}", otail, ohead, ntail));
  }
  if (otail == ntail) return 0;
  RETURN_IF_ERROR(deleteStateIDs(db, freezer, otail + 1, ntail));
  RETURN_IF_ERROR(freezer.TruncateTail(ntail));
  return static_cast<int64_t>(ntail - otail);
}

}  // namespace quenbar::pathdb
