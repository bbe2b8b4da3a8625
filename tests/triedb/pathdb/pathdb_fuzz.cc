// Fuzzes the two decoders of the path-keyed database against round trips:
//   first byte even: the rest is a layer journal; the database opens over it
//     (falling back to the empty state when it does not load), and the
//     layers it loaded are journalled again and reopened to the same stack;
//   first byte odd: the rest is four state-history items, each after a
//     two-byte length; an accepted history encodes into items that decode
//     to the same history.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/pathdb.h"

namespace quenbar::pathdb {
struct DatabaseTestPeer {
  static layerTree& Tree(Database& db) { return *db.tree_; }
};
}  // namespace quenbar::pathdb

namespace {

using namespace quenbar;
using namespace quenbar::pathdb;

std::vector<std::pair<common::Hash, uint64_t>> Stack(Database& db) {
  std::vector<std::pair<common::Hash, uint64_t>> out;
  DatabaseTestPeer::Tree(db).forEach([&out](const layer& l) { out.emplace_back(l.rootHash(), l.stateID()); });
  std::sort(out.begin(), out.end());
  return out;
}

void Journal(common::BytesView input) {
  auto disk = rawdb::NewMemoryDatabase();
  rawdb::WriteTrieJournal(*disk, input);
  Config conf{.DirtyCacheSize = 1 << 20};
  auto db = New(*disk, &conf);
  auto stack = Stack(*db);
  common::Hash head;
  uint64_t top = 0;
  for (const auto& [root, id] : stack) {
    if (id >= top) {
      top = id;
      head = root;
    }
  }
  if (!db->Journal(head)) std::abort();
  auto again = New(*disk, &conf);
  if (Stack(*again) != stack) std::abort();
}

void History(common::BytesView input) {
  common::BytesView parts[4];
  for (auto& part : parts) {
    if (input.size() < 2) return;
    size_t n = static_cast<size_t>(input[0]) << 8 | input[1];
    input = input.subspan(2);
    if (input.size() < n) return;
    part = input.first(n);
    input = input.subspan(n);
  }
  history h;
  if (!h.decode(parts[0], parts[1], parts[2], parts[3])) return;
  auto e = h.encode();
  if (!e) std::abort();
  history back;
  if (!back.decode(e->accountData, e->storageData, e->accountIndex, e->storageIndex)) std::abort();
  if (back.accounts != h.accounts || back.storages != h.storages || back.accountList != h.accountList) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  common::BytesView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Journal(rest);
  } else {
    History(rest);
  }
  return 0;
}
