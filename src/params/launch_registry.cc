/*
 * Decodes the model registry embedded in the release. The document must be a JSON array of objects
 * read through RawModelEntry's record. Each hash must be exactly 2 * HashLength hex digits before
 * HexToHash turns it into a hash. Any failure stops the process through Fatalf, so no partial or
 * altered registry is ever returned.
 */
#include <algorithm>

#include "common/error.h"
#include "common/format.h"
#include "json/json.h"
#include "params/quenbar.h"
#include "params/registry_document.h"

namespace quenbar::params {
namespace {

// One row of the document as written; the hash is checked before use.
struct RawModelEntry {
  uint16_t ID = 0;
  uint32_t N = 0;
  uint32_t K = 0;
  std::string Hash;
  std::string Name;

  // Built once, on first use, and shared by every decode. The JSON keys id, n, k, hash and name
  // map to the fields of the same order.
  static const json::Record<RawModelEntry>& JsonRecord() {
    static const json::Record<RawModelEntry> record("params.RawModelEntry",
                                                    {
                                                        json::Field<&RawModelEntry::ID>("id"),
                                                        json::Field<&RawModelEntry::N>("n"),
                                                        json::Field<&RawModelEntry::K>("k"),
                                                        json::Field<&RawModelEntry::Hash>("hash"),
                                                        json::Field<&RawModelEntry::Name>("name"),
                                                    });
    return record;
  }
};

bool isHexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return common::HexDigitValue(c) >= 0; });
}

}  // namespace

std::vector<ctypes::TamberModelEntry> decodeLaunchRegistry(std::string_view document) {
  std::vector<RawModelEntry> rows;
  if (auto r = json::Unmarshal(document, rows); !r) {
    common::Fatalf("params: embedded model registry: {}", r.error().Message());
  }
  std::vector<ctypes::TamberModelEntry> entries;
  entries.reserve(rows.size());
  for (auto& row : rows) {
    // Only 64 hex digits name a hash; anything else is a broken release, which
    // must not become a silently different registry.
    if (row.Hash.size() != 2 * common::HashLength || !isHexDigits(row.Hash)) {
      common::Fatalf("params: embedded model registry: entry {} has a bad hash {}", row.ID,
                     common::Quote(row.Hash));
    }
    // Name is moved out, since the row is not read again.
    entries.push_back({row.ID, row.N, row.K, common::HexToHash(row.Hash), std::move(row.Name)});
  }
  return entries;
}

std::vector<ctypes::TamberModelEntry> QuenbarLaunchModelRegistry() {
  return decodeLaunchRegistry(quenbarLaunchRegistryJSON());
}

}  // namespace quenbar::params
