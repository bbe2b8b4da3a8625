// The two small value types of the world state: contract code and a map of
// storage slots.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/bytes.h"
#include "common/types.h"
#include "trie/alloc.h"

namespace quenbar::state {

// Contract code, shared between an account, its copies and the code cache
// (code is replaced, never changed in place). Null: not loaded.
using Code = std::shared_ptr<const common::Bytes>;

// A map from slot key to slot value. Its entries come from the trie's
// node blocks: a large state holds millions of slots beside its tries.
class Storage : public std::unordered_map<common::Hash, common::Hash, std::hash<common::Hash>,
                                          std::equal_to<common::Hash>,
                                          trie::alloc::Allocator<std::pair<const common::Hash, common::Hash>>> {
 public:
  using unordered_map::unordered_map;

  [[nodiscard]] Storage Copy() const { return *this; }
  // One line "%X : %X\n" per entry (64 upper-case digits each), in map order.
  [[nodiscard]] std::string String() const;
};

}  // namespace quenbar::state
