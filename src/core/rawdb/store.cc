/*
 * Gives every schema accessor one call per store operation, with the failure handling declared in
 * store.h.
 */
#include "core/rawdb/store.h"

#include "log/log.h"

namespace quenbar::rawdb::detail {

void Put(ethdb::KeyValueWriter& db, common::BytesView key, common::BytesView value, std::string_view failure) {
  if (auto r = db.Put(key, value); !r) log::Crit(failure, "err", r.error());
}

void Delete(ethdb::KeyValueWriter& db, common::BytesView key, std::string_view failure) {
  if (auto r = db.Delete(key); !r) log::Crit(failure, "err", r.error());
}

common::Bytes Get(ethdb::KeyValueReader& db, common::BytesView key) {
  auto r = db.Get(key);
  // A missing key and a failed read both give an empty value, like a stored empty value.
  if (!r) return {};
  return std::move(*r);
}

}  // namespace quenbar::rawdb::detail
