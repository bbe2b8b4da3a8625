// Encoded trie nodes written by hand for the node tests: lists of items
// given in hex, so a test can put any bytes in any slot, malformed ones too.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "rlp/encbuffer.h"
#include "testutil/testutil.h"

namespace quenbar::trie::testing {

// An RLP list around already encoded items given in hex.
inline common::Bytes List(const std::vector<std::string>& items) {
  rlp::EncoderBuffer w;
  size_t l = w.List();
  for (const auto& item : items) w.Write(testutil::Hex(item));
  w.ListEnd(l);
  return w.ToBytes();
}

// A full node: `slots` maps slot numbers to encoded items, the rest empty.
inline common::Bytes Full(const std::vector<std::pair<int, std::string>>& slots) {
  std::vector<std::string> items(17, "80");
  for (const auto& [i, item] : slots) items[i] = item;
  return List(items);
}

}  // namespace quenbar::trie::testing
