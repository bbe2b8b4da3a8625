// The trie node database as tries see it: the seam between the tries and
// whatever backend stores their nodes (hash-keyed or path-keyed).
#pragma once

#include <memory>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "triedb/database/preimages.h"

namespace quenbar::database {

// A node reader bound to one state.
class Reader {
 public:
  virtual ~Reader() = default;

  // The stored encoding of one trie node. `owner` is zero for the account
  // trie and the hashed account address for a storage trie; `path` is the
  // node's position, one byte per nibble; `hash` is the hash the caller
  // expects. A backend that keys by hash may ignore owner and path and
  // answer an unknown node with an empty encoding and no error; one that
  // keys by path checks the hash itself.
  [[nodiscard]] virtual Result<common::Bytes> Node(const common::Hash& owner, common::BytesView path,
                                                   const common::Hash& hash) const = 0;
};

class Database {
 public:
  virtual ~Database() = default;

  // A node reader bound to the state with root `state_root`; fails when the
  // state is not available. Readers are shared by a trie and its copies.
  [[nodiscard]] virtual Result<std::shared_ptr<database::Reader>> Reader(const common::Hash& state_root) = 0;

  // The recorded preimage of a hashed key; absent when the database keeps no
  // preimages or does not know this one.
  [[nodiscard]] virtual std::optional<common::Bytes> Preimage(const common::Hash& hash) const = 0;

  // Records preimages (hashed key to the key it was hashed from); a database
  // that keeps none ignores them. Entries it keeps are copied.
  virtual void InsertPreimage(const Preimages& preimages) = 0;

  // Whether InsertPreimage keeps what it is given.
  [[nodiscard]] virtual bool KeepsPreimages() const { return true; }
};

}  // namespace quenbar::database
