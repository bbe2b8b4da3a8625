// Reopening a snapshot from a journal of arbitrary layers: the input follows
// a valid version and disk root. Loading never crashes; every layer a load
// accepted journals again into bytes that load into layers answering the
// same reads (a round trip through the writer and the reader).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/rawdb/accessors.h"
#include "core/rawdb/schema.h"
#include "core/state/snapshot/layers.h"
#include "ethdb/memorydb/memorydb.h"

namespace quenbar::snapshot {

class JournalTestPeer {
 public:
  static std::vector<common::Hash> roots(Tree& t) {
    std::vector<common::Hash> out;
    for (const auto& [root, layer] : t.layers_) out.push_back(root);
    return out;
  }
};

}  // namespace quenbar::snapshot

namespace {

using namespace quenbar;

common::Hash diskRoot() {
  common::Hash h;
  h[0] = 0xd0;
  return h;
}

// Keys worth reading back: every 32-byte run starting at an input offset.
std::vector<common::Hash> probes(const uint8_t* data, size_t size) {
  std::vector<common::Hash> out;
  for (size_t i = 0; i + 32 <= size && out.size() < 16; i += 7) {
    common::Hash h;
    std::copy(data + i, data + i + 32, h.b.begin());
    out.push_back(h);
  }
  return out;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::Bytes journal{0x80, 0xa0};
  common::Hash base = diskRoot();
  journal.insert(journal.end(), base.b.begin(), base.b.end());
  journal.insert(journal.end(), data, data + size);

  memorydb::Database db;
  rawdb::WriteSnapshotRoot(db, base);
  snapshot::journalProgress(db, std::nullopt, nullptr);  // a complete disk layer
  rawdb::WriteSnapshotJournal(db, journal);
  auto tree = snapshot::Tree::Load({}, db, nullptr, 1 << 16);
  check(tree.has_value());
  auto keys = probes(data, size);
  for (const common::Hash& root : snapshot::JournalTestPeer::roots(**tree)) {
    if (root == base) continue;
    memorydb::Database again;
    rawdb::WriteSnapshotRoot(again, base);
    snapshot::journalProgress(again, std::nullopt, nullptr);
    auto written = (*tree)->Journal(root);
    check(written.has_value());
    rawdb::WriteSnapshotJournal(again, *db.Get(common::AsBytes(rawdb::snapshotJournalKey)));
    auto reopened = snapshot::Tree::Load({}, again, nullptr, 1 << 16);
    check(reopened.has_value());
    auto want = (*tree)->Snapshot(root);
    auto got = (*reopened)->Snapshot(root);
    check(got != nullptr);
    for (const auto& a : keys) {
      auto wa = want->AccountRLP(a);
      auto ga = got->AccountRLP(a);
      check(wa.has_value() && ga.has_value() && *wa == *ga);  // the disk layer is empty, not failing
      for (const auto& s : keys) {
        auto ws = want->Storage(a, s);
        auto gs = got->Storage(a, s);
        check(ws.has_value() && gs.has_value() && *ws == *gs);
      }
    }
  }
  return 0;
}
