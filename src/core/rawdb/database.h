// A full ethdb::Database over a key-value store that has no ancient store:
// key-value operations go to the store, ancient operations are refused
// (ReadAncients runs its function with this database as the reader, whose
// reads are refused in turn).
#pragma once

#include <memory>

#include "ethdb/ethdb.h"

namespace quenbar::rawdb {

inline constexpr ErrorKind errNotSupported{"this operation is not supported"};

// The store is closed by the database's Close.
[[nodiscard]] std::unique_ptr<ethdb::Database> NewDatabase(std::shared_ptr<ethdb::KeyValueStore> store);
// NewDatabase over a new, empty in-memory store.
[[nodiscard]] std::unique_ptr<ethdb::Database> NewMemoryDatabase();

}  // namespace quenbar::rawdb
