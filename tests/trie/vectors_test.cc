// The public trie test vectors (ethereum-tests/TrieTests): roots of plain and
// secure tries built in the given order (with deletions) or in any order.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "json/value.h"
#include "testutil/testutil.h"
#include "trie/memnodes.h"
#include "trie/secure_trie.h"
#include "trie/trie.h"
#include "core/types/hashes.h"

namespace quenbar::trie {
namespace {

using common::Bytes;

struct Vector {
  std::string name;
  std::vector<std::pair<Bytes, std::optional<Bytes>>> in;  // absent value: delete
  common::Hash root;
};

// Keys and values: "0x…" is hex, anything else the text's bytes.
Bytes Decode(std::string_view s) {
  if (s.starts_with("0x")) return testutil::Hex(s);
  return Bytes(s.begin(), s.end());
}

Result<std::optional<Bytes>> ReadValue(json::Value& v) {
  if (v.IsNull()) {
    RETURN_IF_ERROR(v.Skip());
    return std::optional<Bytes>();
  }
  ASSIGN_OR_RETURN(std::string_view s, v.String());
  return std::optional<Bytes>(Decode(s));
}

// "in" is either a list of [key, value-or-null] pairs or an object.
std::vector<Vector> Load(const std::string& file) {
  std::vector<Vector> out;
  std::string text = testutil::ReadFile(testutil::TestData("ethereum-tests/TrieTests/" + file));
  auto r = json::Parse(text, [&](json::Value& root) -> Result<void> {
    return root.ForEachMember([&](std::string_view name, json::Value& test) -> Result<void> {
      Vector vec;
      vec.name = std::string(name);
      RETURN_IF_ERROR(test.ForEachMember([&](std::string_view key, json::Value& v) -> Result<void> {
        if (key == "root") {
          ASSIGN_OR_RETURN(std::string_view s, v.String());
          vec.root = common::HexToHash(s);
          return {};
        }
        if (key != "in") return v.Skip();
        if (v.kind() == json::Kind::kObject) {
          return v.ForEachMember([&](std::string_view k, json::Value& val) -> Result<void> {
            Bytes kb = Decode(k);
            ASSIGN_OR_RETURN(auto vb, ReadValue(val));
            vec.in.emplace_back(std::move(kb), std::move(vb));
            return {};
          });
        }
        return v.ForEachElement([&](json::Value& pair) -> Result<void> {
          std::vector<std::optional<Bytes>> items;
          RETURN_IF_ERROR(pair.ForEachElement([&](json::Value& item) -> Result<void> {
            ASSIGN_OR_RETURN(auto b, ReadValue(item));
            items.push_back(std::move(b));
            return {};
          }));
          if (items.size() != 2 || !items[0]) return Unexpected(Error::New("bad pair"));
          vec.in.emplace_back(std::move(*items[0]), std::move(items[1]));
          return {};
        });
      }));
      out.push_back(std::move(vec));
      return {};
    });
  });
  EXPECT_TRUE(r) << file << ": " << r.error().Message();
  return out;
}

// Applies the pairs in order (a null value deletes) to a plain or secure
// trie, hashes, commits and reopens from the stored nodes.
common::Hash BuildRoot(const std::vector<std::pair<Bytes, std::optional<Bytes>>>& in, bool secure) {
  testing::MemNodes db;
  auto t = StateTrie::New(StateTrieID(types::EmptyRootHash), &db);
  Trie plain = Trie::NewEmpty(&db);
  for (const auto& [k, v] : in) {
    if (secure) {
      if (v) t->MustUpdate(k, *v);
      else t->MustDelete(k);
    } else {
      EXPECT_TRUE(v ? plain.Update(k, *v) : plain.Delete(k));
    }
  }
  common::Hash root = secure ? t->Hash() : plain.Hash();
  auto c = secure ? t->Commit(false) : plain.Commit(false);
  EXPECT_TRUE(c);
  EXPECT_EQ(c->root, root);
  db.Apply(c->nodes.get());
  // Every value reads back from a trie reopened over the stored nodes.
  testutil::BytesMap final;
  for (const auto& [k, v] : in) {
    if (v && !v->empty()) final[k] = *v;
    else final.erase(k);
  }
  auto reopened = StateTrie::New(StateTrieID(root), &db);
  auto reopened_plain = Trie::New(TrieID(root), &db);
  EXPECT_TRUE(reopened && reopened_plain);
  for (const auto& [k, v] : final) {
    auto got = secure ? reopened->MustGet(k) : reopened_plain->MustGet(k);
    EXPECT_EQ(got, v);
  }
  return root;
}

struct File {
  const char* name;
  bool secure;
  bool any_order;
  size_t cases;  // guards against a reader that silently finds fewer
};

TEST(TrieVectors, AllCases) {
  const File files[] = {
      {"trietest.json", false, false, 5},
      {"trietest_secureTrie.json", true, false, 3},
      {"trieanyorder.json", false, true, 7},
      {"trieanyorder_secureTrie.json", true, true, 7},
      {"hex_encoded_securetrie_test.json", true, true, 3},
  };
  std::mt19937 rng(17);
  for (const File& f : files) {
    std::vector<Vector> vectors = Load(f.name);
    EXPECT_EQ(vectors.size(), f.cases) << f.name;
    for (Vector& v : vectors) {
      EXPECT_EQ(BuildRoot(v.in, f.secure), v.root) << f.name << " " << v.name;
      if (!f.any_order) continue;
      for (int shuffle = 0; shuffle < 5; ++shuffle) {
        std::shuffle(v.in.begin(), v.in.end(), rng);
        EXPECT_EQ(BuildRoot(v.in, f.secure), v.root) << f.name << " " << v.name << " shuffled";
      }
    }
  }
}

}  // namespace
}  // namespace quenbar::trie
