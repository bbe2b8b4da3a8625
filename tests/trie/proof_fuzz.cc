// Range verification against a fixed trie with proofs and ranges built from
// the input: real proof nodes (as they are or damaged), arbitrary blobs,
// real and arbitrary keys and values. Nothing may crash; and whenever the
// fixed root verifies a range of 32-byte keys, the range must be exactly the
// trie's entries between its edges, with the right answer about more
// entries (a proof cannot lie).
//
// Input: mode byte (bit 0: no proof; bit 1: the first raw blob is the
// root; bit 2: the trie's own proofs of the two edge keys are added; bit 3:
// the range is a run of the trie's entries), key count byte, first key, then
// either count x (key, value) or, for a run, its start byte and an edit byte
// (0 none; else one entry dropped, changed or added), then proof entries to
// the end. A key or value: a selector byte, 0x80 set: the
// trie's own key (low bits pick it; for a value, the value of the key read
// last); else that many raw bytes (low 6 bits) follow. A proof entry: a tag
// byte, 0x80 clear: one of the trie's node encodings (tag picks it) and a
// damage byte (0 none, else one byte changed), stored under the node's hash;
// 0x80 set: a length byte and that many raw bytes, stored under their hash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "crypto/crypto.h"
#include "ethdb/memorydb/memorydb.h"
#include "testutil/testutil.h"
#include "trie/proof.h"
#include "trie/trie.h"

namespace {

using quenbar::common::Bytes;
using quenbar::common::BytesView;

struct Fixed {
  quenbar::testutil::BytesMap kv;
  std::vector<Bytes> keys;
  std::vector<Bytes> values;
  std::vector<Bytes> nodes;  // every stored node encoding
  quenbar::common::Hash root;
  std::optional<quenbar::trie::Trie> prover;  // the same trie, not committed
};

const Fixed& TheTrie() {
  static const Fixed* f = [] {
    auto* x = new Fixed;
    quenbar::trie::Trie t = quenbar::trie::Trie::NewEmpty(nullptr);
    for (uint8_t i = 0; i < 120; ++i) {
      quenbar::common::Hash k = quenbar::crypto::Keccak256Hash(Bytes{i});
      // Keys sharing long prefixes and short values make embedded nodes.
      if (i % 4 == 0) k.b[31] ^= 1;
      Bytes key(k.b.begin(), k.b.end());
      Bytes value(1 + i % 37, static_cast<uint8_t>(i));
      x->kv[key] = value;
      (void)t.Update(key, value);
    }
    for (const auto& [k, v] : x->kv) {
      x->keys.push_back(k);
      x->values.push_back(v);
    }
    x->prover.emplace(t.Copy());
    auto c = t.Commit(false);
    x->root = c->root;
    for (const auto& [path, node] : c->nodes->Nodes) x->nodes.push_back(node.Blob);
    return x;
  }();
  return *f;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool Empty() const { return pos_ >= in_.size(); }
  uint8_t Byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  Bytes Take(size_t n) {
    n = std::min(n, in_.size() - std::min(pos_, in_.size()));
    Bytes out(in_.begin() + static_cast<ptrdiff_t>(pos_), in_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

bool Less(const Bytes& a, const Bytes& b) { return quenbar::testutil::BytesLess{}(a, b); }

// What a successful verification against the fixed root promises.
void CheckSound(const Fixed& f, const Bytes& first, const std::vector<Bytes>& keys, const std::vector<Bytes>& values,
                bool proofless, bool more) {
  if (first.size() != 32) return;
  for (const Bytes& k : keys) {
    if (k.size() != 32) return;
  }
  // Entries before the first edge are outside what the proof covers, so
  // such a range must never be accepted.
  if (!proofless && !keys.empty() && Less(keys.front(), first)) __builtin_trap();
  if (proofless) {
    if (keys != f.keys || values != f.values || more) __builtin_trap();
    return;
  }
  const Bytes& last = keys.empty() ? first : keys.back();
  size_t at = 0;
  for (auto it = f.kv.lower_bound(first); it != f.kv.end() && !Less(last, it->first); ++it, ++at) {
    if (keys.empty() || at >= keys.size() || keys[at] != it->first || values[at] != it->second) __builtin_trap();
  }
  if (at != keys.size()) __builtin_trap();
  bool after = keys.empty() ? false : f.kv.upper_bound(last) != f.kv.end();
  if (keys.empty() && f.kv.lower_bound(first) != f.kv.end()) __builtin_trap();
  if (more != after) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixed& f = TheTrie();
  Reader in({data, size});
  uint8_t mode = in.Byte();
  size_t count = in.Byte() % 16;
  size_t last = 0;
  auto key = [&] {
    uint8_t sel = in.Byte();
    if (sel & 0x80) {
      last = (sel & 0x7f) % f.keys.size();
      return f.keys[last];
    }
    return in.Take(sel & 0x3f);
  };
  auto value = [&] {
    uint8_t sel = in.Byte();
    if (sel & 0x80) return f.values[last];
    return in.Take(sel & 0x3f);
  };
  Bytes first = key();
  std::vector<Bytes> keys, values;
  if (mode & 8) {
    size_t start = in.Byte() % f.keys.size();
    count = std::min(count, f.keys.size() - start);
    keys.assign(f.keys.begin() + static_cast<ptrdiff_t>(start), f.keys.begin() + static_cast<ptrdiff_t>(start + count));
    values.assign(f.values.begin() + static_cast<ptrdiff_t>(start),
                  f.values.begin() + static_cast<ptrdiff_t>(start + count));
    uint8_t edit = in.Byte();
    if (edit != 0 && !keys.empty()) {
      size_t at = edit % keys.size();
      switch (edit % 3) {
        case 0:
          keys.erase(keys.begin() + static_cast<ptrdiff_t>(at));
          values.erase(values.begin() + static_cast<ptrdiff_t>(at));
          break;
        case 1:
          values[at].push_back(edit);
          break;
        default:
          keys.insert(keys.begin() + static_cast<ptrdiff_t>(at), Bytes(32, edit));
          values.insert(values.begin() + static_cast<ptrdiff_t>(at), Bytes{edit});
      }
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      keys.push_back(key());
      values.push_back(value());
    }
  }
  auto proof = quenbar::memorydb::New();
  if (mode & 4) {
    (void)const_cast<Fixed&>(f).prover->Prove(first, *proof);
    if (!keys.empty()) (void)const_cast<Fixed&>(f).prover->Prove(keys.back(), *proof);
  }
  quenbar::common::Hash root = f.root;
  bool first_raw = true;
  while (!in.Empty()) {
    uint8_t tag = in.Byte();
    if (tag & 0x80) {
      Bytes blob = in.Take(in.Byte());
      quenbar::common::Hash h = quenbar::crypto::Keccak256Hash(blob);
      if ((mode & 2) && first_raw) root = h;
      first_raw = false;
      (void)proof->Put(h.View(), blob);
      continue;
    }
    const Bytes& node = f.nodes[tag % f.nodes.size()];
    Bytes blob = node;
    if (uint8_t damage = in.Byte(); damage != 0) blob[damage % blob.size()] ^= in.Byte() | 1;
    (void)proof->Put(quenbar::crypto::Keccak256Hash(node).View(), blob);
  }
  bool proofless = mode & 1;
  auto r = quenbar::trie::VerifyRangeProof(root, first, keys, values, proofless ? nullptr : proof.get());
  if (r && root == f.root) CheckSound(f, first, keys, values, proofless, *r);
  return 0;
}
