// Helpers shared by the rlp tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "rlp/rlp.h"
#include "testutil/testutil.h"

namespace quenbar::rlp::testing {

// The encoding as hex, or "error: <message>".
template <class T>
std::string Enc(const T& v) {
  auto r = EncodeToBytes(v);
  if (!r) return "error: " + r.error().Message();
  return common::Bytes2Hex(*r);
}

struct ErrCase {
  std::string in;    // hex
  std::string want;  // the whole message
};

// Decoding each input into a T fails with exactly the message.
template <class T>
void ExpectDecodeErrors(const std::vector<ErrCase>& cases) {
  for (const auto& c : cases) {
    T v{};
    auto r = DecodeBytes(testutil::Hex(c.in), v);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

}  // namespace quenbar::rlp::testing
