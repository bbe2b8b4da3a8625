/*
 * Records each state change as a variant entry that can be undone. append counts the address an
 * entry dirties in dirties_, then either stores the entry at the back of the newest chunk (while
 * keep has opened a revision) or drops it at once, moving base_ along with size_. revert pops
 * entries newest first: it undoes each one against the StateDB's containers, lowers its dirty
 * count, destroys it and frees chunks that become empty. chunks_ therefore holds the entries from
 * base_ up to size_. Replacement entries that are dropped without a revert move to buried_, so the
 * objects they hold stay alive until clear.
 */
#include "core/state/journal.h"

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "common/platform/memory.h"
#include "core/state/state_object.h"
#include "core/state/statedb.h"

namespace quenbar::state {

resetObjectChange::resetObjectChange() = default;
resetObjectChange::~resetObjectChange() = default;
resetObjectChange::resetObjectChange(resetObjectChange&&) noexcept = default;

namespace {

// Merges the lambdas into one visitor so std::visit calls the overload that matches the held
// alternative. In dirtied, the generic auto lambda catches every kind without an account case.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// transientStorageChange has an account but falls to the generic case, like refund, log, preimage
// and access-list entries. These entries yield nullopt and never change dirties_.
std::optional<common::Address> dirtied(const journalEntry& entry) noexcept {
  return std::visit(
      Overloaded{
          [](const createObjectChange& e) -> std::optional<common::Address> { return e.account; },
          [](const std::unique_ptr<resetObjectChange>& e) -> std::optional<common::Address> { return e->account; },
          [](const selfDestructChange& e) -> std::optional<common::Address> { return e.account; },
          [](const touchChange& e) -> std::optional<common::Address> { return e.account; },
          [](const balanceChange& e) -> std::optional<common::Address> { return e.account; },
          [](const nonceChange& e) -> std::optional<common::Address> { return e.account; },
          [](const codeChange& e) -> std::optional<common::Address> { return e.account; },
          [](const storageChange& e) -> std::optional<common::Address> { return e.account; },
          [](const auto&) -> std::optional<common::Address> { return std::nullopt; },
      },
      entry);
}

journal::~journal() { clear(); }

// lastDirtied_ is copied rather than reset, because it is read only while lastCount_ is non-null,
// and the source's lastCount_ becomes null. The clear calls leave the source's containers empty
// rather than in the unspecified moved-from state.
journal::journal(journal&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      size_(std::exchange(other.size_, 0)),
      base_(std::exchange(other.base_, 0)),
      keeping_(std::exchange(other.keeping_, false)),
      buried_(std::move(other.buried_)),
      dirties_(std::move(other.dirties_)),
      lastDirtied_(other.lastDirtied_),
      lastCount_(std::exchange(other.lastCount_, nullptr)) {
  other.chunks_.clear();
  other.buried_.clear();
  other.dirties_.clear();
}

journal& journal::operator=(journal&& other) noexcept {
  if (this != &other) {
    // clear frees this journal's own chunks and buried objects before they are overwritten.
    // dirties_ is replaced by the move instead.
    clear();
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    size_ = std::exchange(other.size_, 0);
    base_ = std::exchange(other.base_, 0);
    keeping_ = std::exchange(other.keeping_, false);
    buried_ = std::move(other.buried_);
    other.buried_.clear();
    dirties_ = std::move(other.dirties_);
    other.dirties_.clear();
    lastDirtied_ = other.lastDirtied_;
    lastCount_ = std::exchange(other.lastCount_, nullptr);
  }
  return *this;
}

// Destroys stored and buried entries and returns chunk memory. dirties_ is left as it is, so dirty
// counts outlast a clear.
void journal::clear() noexcept {
  for (Chunk& c : chunks_) freeChunk(c);
  chunks_.clear();
  buried_.clear();
  size_ = base_ = 0;
  keeping_ = false;
}

void journal::keep() {
  // A second keep while a revision is open leaves base_ at the oldest open revision, the lowest
  // index revert accepts.
  if (keeping_) return;
  keeping_ = true;
  base_ = size_;  // nothing is kept while no revision is open
}

void journal::forget() noexcept {
  keeping_ = false;
  // dropKept then sets base_ to size_, so any later revert below the current length is fatal.
  dropKept();
}

// Only replacement entries are moved out. The variant keeps a null unique_ptr, so destroying the
// entry afterwards frees nothing.
void journal::bury(journalEntry& entry) {
  if (auto* reset = std::get_if<std::unique_ptr<resetObjectChange>>(&entry))
    buried_.push_back(std::move(*reset));
}

void journal::dropKept() noexcept {
  for (Chunk& c : chunks_) {
    for (size_t i = 0; i < c.size; ++i) bury(c.entries[i]);
    freeChunk(c);
  }
  chunks_.clear();
  base_ = size_;
}

// Destroys only the size live entries, then returns the memory the way addChunk got it: std::free
// for huge blocks, std::allocator with the allocated capacity for small ones.
void journal::freeChunk(Chunk& c) noexcept {
  std::destroy_n(c.entries, c.size);
  if (c.huge) {
    std::free(c.entries);
  } else {
    std::allocator<journalEntry>().deallocate(c.entries, c.capacity);
  }
}

void journal::addChunk() {
  Chunk c{nullptr, 0, kSmallChunk, false};
  // The first 16 chunks hold 256 entries each, 4096 in all. From the 17th on, a chunk is one huge
  // block whose capacity is the number of whole entries that fit in it.
  if (chunks_.size() < kSmallChunks) {
    c.entries = std::allocator<journalEntry>().allocate(kSmallChunk);
  } else {
    platform::HugeBlock b;
    while ((b = platform::AllocateHuge(platform::kHugePage)).data == nullptr) platform::AllocationFailed();
    c.entries = static_cast<journalEntry*>(b.data);
    c.capacity = b.capacity / sizeof(journalEntry);
    c.huge = true;
  }
  chunks_.push_back(c);
}

void journal::append(journalEntry entry) {
  if (auto addr = dirtied(entry)) {
    // The map is looked up only when the address changes: three balance entries in a row on one
    // account cost one lookup and three increments. operator[] starts a new address at zero.
    // unordered_map keeps references across rehashing, so the cached pointer holds until an erase.
    if (lastCount_ == nullptr || lastDirtied_ != *addr) {
      lastCount_ = &dirties_[*addr];
      lastDirtied_ = *addr;
    }
    ++*lastCount_;
  }
  // No revert can reach this entry, so it dies when the parameter goes out of scope, after a
  // replacement is moved to buried_. For example, size_ 10 becomes 11 and base_ becomes 11.
  if (!keeping_) {
    bury(entry);
    base_ = ++size_;
    return;
  }
  if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) addChunk();
  Chunk& c = chunks_.back();
  std::construct_at(c.entries + c.size, std::move(entry));
  ++c.size;
  ++size_;
}

void journal::revert(StateDB& state, size_t snapshot) {
  // Indices below base_ name entries already dropped.
  if (snapshot < base_)
    common::Fatalf("journal: revert to {} below the kept entries from {}", snapshot, base_);
  // Cleared because erasing a count that reaches zero below would leave the cached pointer
  // dangling.
  lastCount_ = nullptr;
  // Chunks are filled and freed only at the back, so entry size_-1 is the last live slot of the
  // last chunk. Reverting from 5 to 3 undoes entry 4, then entry 3.
  for (; size_ > snapshot; --size_) {
    Chunk& chunk = chunks_.back();
    journalEntry& entry = chunk.entries[chunk.size - 1];
    // undo runs before destruction because it may move data out of the entry.
    undo(state, entry);
    if (auto addr = dirtied(entry)) {
      auto it = dirties_.find(*addr);
      // A count that reaches zero removes the address, so a reverted change stops marking it dirty
      // unless other entries or dirty calls still count it.
      if (--it->second == 0) dirties_.erase(it);
    }
    std::destroy_at(&entry);
    if (--chunk.size == 0) {
      freeChunk(chunk);
      chunks_.pop_back();
    }
  }
}

void journal::undo(StateDB& s, journalEntry& entry) {
  // The object of a balance, nonce, code or storage entry: accounts are
  // marked deleted only while finalising, which also empties the journal.
  auto live = [&s](const common::Address& addr) -> stateObject& {
    stateObject* obj = s.getStateObject(addr);
    // Fatal rather than skipped: these entries require the object to exist.
    if (obj == nullptr) common::Fatalf("journal entry of missing account {}", addr.Hex());
    return *obj;
  };
  std::visit(
      Overloaded{
          [&](createObjectChange& e) {
            // The object goes, and with it the address's dirty mark.
            s.lastObject_ = nullptr;
            // lastObject_ is nulled before the map changes, so it cannot point at an object erased
            // here.
            s.stateObjects_.erase(e.account);
          },
          [&](std::unique_ptr<resetObjectChange>& e) {
            // Read before prev is moved into the map, because the node handle is empty afterwards.
            const common::Hash addrHash = e->prev.mapped().AddrHash();
            s.lastObject_ = nullptr;
            s.stateObjects_.erase(e->account);
            // Reinserting the extracted node brings back the replaced object itself.
            s.stateObjects_.insert(std::move(e->prev));
            // The destruct mark is removed only if the address had none before the replacement.
            if (!e->prevdestruct) s.stateObjectsDestruct_.erase(e->account);
            // Each per-block record is restored only if the entry captured one; otherwise the
            // current value stays.
            if (e->prevAccount) s.accounts_[addrHash] = std::move(*e->prevAccount);
            if (e->prevStorage) s.storages_[addrHash] = std::move(*e->prevStorage);
            if (e->prevAccountOriginExist) s.accountsOrigin_[e->account] = std::move(e->prevAccountOrigin);
            if (e->prevStorageOrigin) s.storagesOrigin_[e->account] = std::move(*e->prevStorageOrigin);
          },
          [&](selfDestructChange& e) {
            // A missing object is tolerated here, unlike the entries that go through live.
            if (stateObject* obj = s.getStateObject(e.account)) {
              obj->selfDestructed_ = e.prev;
              obj->setBalance(uint256::FromBytes(e.prevbalance));
            }
          },
          [&](touchChange&) {},
          [&](balanceChange& e) { live(e.account).setBalance(uint256::FromBytes(e.prev)); },
          [&](nonceChange& e) { live(e.account).setNonce(e.prev); },
          [&](codeChange& e) { live(e.account).setCode(e.prevhash, std::move(e.prevcode)); },
          [&](storageChange& e) { live(e.account).setState(e.key, e.prevalue); },
          [&](transientStorageChange& e) { s.transientStorage_.Set(e.account, e.key, e.prevalue); },
          [&](refundChange& e) { s.refund_ = e.prev; },
          [&](addLogChange& e) {
            // Logs are grouped by transaction hash. Undo drops the newest log, and drops the whole
            // group when that log was its only one.
            auto it = s.logs_.find(e.txhash);
            if (it->second.size() == 1) {
              s.logs_.erase(it);
            } else {
              it->second.pop_back();
            }
            s.logSize_--;
          },
          [&](addPreimageChange& e) { s.preimages_.erase(e.hash); },
          [&](accessListAddAccountChange& e) { s.accessList_.DeleteAddress(e.address); },
          [&](accessListAddSlotChange& e) { s.accessList_.DeleteSlot(e.address, e.slot); },
      },
      entry);
}

}  // namespace quenbar::state
