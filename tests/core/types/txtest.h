// Helpers shared by the transaction and receipt tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "core/types/transaction.h"
#include "json/value.h"
#include "testutil/testutil.h"

namespace quenbar::types::txtest {

// A JSON document as "a.b.0.c" paths to scalar texts (strings unquoted,
// numbers, booleans and null as written).
using Flat = std::map<std::string, std::string>;

inline Result<void> FlattenInto(json::Value& v, const std::string& path, Flat& out) {
  auto join = [&](std::string_view k) { return path.empty() ? std::string(k) : path + "." + std::string(k); };
  switch (v.kind()) {
    case json::Kind::kObject:
      return v.ForEachMember([&](std::string_view k, json::Value& m) { return FlattenInto(m, join(k), out); });
    case json::Kind::kArray: {
      size_t i = 0;
      return v.ForEachElement([&](json::Value& e) { return FlattenInto(e, join(std::to_string(i++)), out); });
    }
    case json::Kind::kString: {
      ASSIGN_OR_RETURN(std::string_view s, v.String());
      out[path] = std::string(s);
      return {};
    }
    default: {
      ASSIGN_OR_RETURN(std::string_view s, v.Raw());
      out[path] = std::string(s);
      return {};
    }
  }
}

inline Flat FlattenFile(const std::string& path) {
  std::string text = testutil::ReadFile(path);
  Flat out;
  auto r = json::Parse(text, [&](json::Value& root) { return FlattenInto(root, "", out); });
  EXPECT_TRUE(r) << path << ": " << r.error().Message();
  return out;
}

// A transaction decoded from its binary form; the test fails on an error.
inline std::shared_ptr<Transaction> FromBinary(std::string_view hex) {
  auto tx = std::make_shared<Transaction>();
  auto r = tx->UnmarshalBinary(testutil::Hex(hex));
  EXPECT_TRUE(r) << r.error().Message();
  return tx;
}

// A transaction wrapping a payload built in the test.
template <class P>
std::shared_ptr<Transaction> Wrap(P payload) {
  auto tx = std::make_shared<Transaction>();
  tx->setDecoded(std::make_shared<P>(std::move(payload)), 0);
  return tx;
}

// A payload filled by `fill` (payloads are not aggregates).
template <class P, class F>
P Make(F&& fill) {
  P p;
  fill(p);
  return p;
}

inline common::Address Addr(std::string_view hex) {
  common::Address a;
  a.SetBytes(testutil::Hex(hex));
  return a;
}

inline common::Hash H(std::string_view hex) {
  common::Hash h;
  h.SetBytes(testutil::Hex(hex));
  return h;
}

}  // namespace quenbar::types::txtest
