#include "core/state/journal.h"

#include <type_traits>

#include "common/error.h"
#include "core/state/state_object.h"
#include "core/state/statedb.h"

namespace quenbar::state {

resetObjectChange::resetObjectChange() = default;
resetObjectChange::~resetObjectChange() = default;
resetObjectChange::resetObjectChange(resetObjectChange&&) noexcept = default;

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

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

void journal::append(journalEntry entry) {
  if (auto addr = dirtied(entry)) {
    if (lastCount_ == nullptr || lastDirtied_ != *addr) {
      lastCount_ = &dirties_[*addr];
      lastDirtied_ = *addr;
    }
    ++*lastCount_;
  }
  if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back().reserve(kChunk);
  chunks_.back().push_back(std::move(entry));
  ++size_;
}

void journal::revert(StateDB& state, size_t snapshot) {
  lastCount_ = nullptr;
  for (; size_ > snapshot; --size_) {
    journalEntry& entry = at(size_ - 1);
    undo(state, entry);
    if (auto addr = dirtied(entry)) {
      auto it = dirties_.find(*addr);
      if (--it->second == 0) dirties_.erase(it);
    }
    auto& chunk = chunks_.back();
    chunk.pop_back();
    if (chunk.empty()) chunks_.pop_back();
  }
}

void journal::undo(StateDB& s, journalEntry& entry) {
  // The object of a balance, nonce, code or storage entry: accounts are
  // marked deleted only while finalising, which also empties the journal.
  auto live = [&s](const common::Address& addr) -> stateObject& {
    stateObject* obj = s.getStateObject(addr);
    if (obj == nullptr) common::Fatalf("journal entry of missing account {}", addr.Hex());
    return *obj;
  };
  std::visit(
      Overloaded{
          [&](createObjectChange& e) {
            // The object goes, and with it the address's dirty mark.
            s.lastObject_ = nullptr;
            s.stateObjects_.erase(e.account);
          },
          [&](std::unique_ptr<resetObjectChange>& e) {
            const common::Hash addrHash = e->prev.mapped().AddrHash();
            s.lastObject_ = nullptr;
            s.stateObjects_.erase(e->account);
            s.stateObjects_.insert(std::move(e->prev));
            if (!e->prevdestruct) s.stateObjectsDestruct_.erase(e->account);
            if (e->prevAccount) s.accounts_[addrHash] = std::move(*e->prevAccount);
            if (e->prevStorage) s.storages_[addrHash] = std::move(*e->prevStorage);
            if (e->prevAccountOriginExist) s.accountsOrigin_[e->account] = std::move(e->prevAccountOrigin);
            if (e->prevStorageOrigin) s.storagesOrigin_[e->account] = std::move(*e->prevStorageOrigin);
          },
          [&](selfDestructChange& e) {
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
