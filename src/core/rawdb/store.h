// The one store call of each accessor, with the schema's failure rules.
#pragma once

#include <string_view>

#include "common/bytes.h"
#include "ethdb/ethdb.h"

namespace quenbar::rawdb::detail {

// Put or Delete; a store error ends the process through log::Crit with
// `failure` and the pair "err".
void Put(ethdb::KeyValueWriter& db, common::BytesView key, common::BytesView value, std::string_view failure);
void Delete(ethdb::KeyValueWriter& db, common::BytesView key, std::string_view failure);
// The stored value; empty when the read fails.
[[nodiscard]] common::Bytes Get(ethdb::KeyValueReader& db, common::BytesView key);

[[nodiscard]] inline common::BytesView Text(std::string_view s) { return common::AsBytes(s); }

}  // namespace quenbar::rawdb::detail
