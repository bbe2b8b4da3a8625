// Freezer tables opened on arbitrary files: whatever the index, metadata and
// data files hold, opening, repairing, reading, appending and truncating
// return errors and never crash or read out of bounds.
//
// Input: one flag byte (bit 0: compressed, bit 1: read-only), then the
// index, metadata, data file 0 and data file 1, each as a 2-byte big-endian
// length and that many bytes (a short input leaves the rest empty).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/rawdb/freezer_batch.h"
#include "core/rawdb/freezer_table.h"

namespace {

using quenbar::common::Bytes;
using quenbar::common::BytesView;

// The folder of the table's files, removed with them when the run ends.
struct Folder {
  std::string path = [] {
    // A memory file system keeps the syncs cheap where there is one.
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/freezer_fuzz.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& Dir() {
  static const Folder folder;
  return folder.path;
}

BytesView Take(BytesView& in) {
  if (in.size() < 2) {
    in = {};
    return {};
  }
  size_t n = std::min<size_t>(static_cast<size_t>(in[0]) << 8 | in[1], in.size() - 2);
  BytesView out = in.subspan(2, n);
  in = in.subspan(2 + n);
  return out;
}

void Write(const std::string& path, BytesView data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenbar::rawdb;
  if (size == 0) return 0;
  bool compressed = (data[0] & 1) != 0, readonly = (data[0] & 2) != 0;
  BytesView in(data + 1, size - 1);
  const std::string& dir = Dir();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
  std::string ext = compressed ? "c" : "r";
  Write(dir + "/t." + ext + "idx", Take(in));
  Write(dir + "/t.meta", Take(in));
  Write(dir + "/t.0000." + ext + "dat", Take(in));
  Write(dir + "/t.0001." + ext + "dat", Take(in));

  auto t = newFreezerTable(dir, "t", !compressed, readonly);
  if (!t) return 0;
  freezerTable& table = **t;
  uint64_t items = table.items(), hidden = table.itemHidden();
  for (uint64_t n = hidden; n < items && n < hidden + 64; ++n) (void)table.Retrieve(n);
  (void)table.RetrieveItems(hidden, UINT64_MAX, 0);
  (void)table.RetrieveItems(hidden, 1000, 100);
  (void)table.size();
  if (!readonly) {
    auto batch = table.newBatch();
    if (batch->AppendRaw(items, Bytes(3, 0x61))) (void)batch->commit();
    (void)table.truncateTail(hidden + 1);
    (void)table.truncateHead(items);
    (void)table.RetrieveItems(table.itemHidden(), 16, 0);
  }
  (void)table.Close();
  return 0;
}
