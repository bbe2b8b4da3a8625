// The BLS12-381 precompiles: the public vector sets of EIP-2537 as first
// published (outputs, error messages and gas), the map vectors derived from
// RFC 9380, the gas rules by length, and tables of each contract's length and
// encoding errors with the identity of the error they return.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/vm/contracts_bls.h"
#include "crypto/bls12381/g1.h"
#include "testutil/testutil.h"

namespace quenbar::vm {
namespace {

const PrecompiledContract& Contract(uint8_t address) {
  return *PrecompiledContractsBLS().at(PrecompileAddress(address));
}

std::vector<std::vector<std::string>> Lines(const std::string& file) {
  std::istringstream in(testutil::ReadFile(testutil::TestData("bls12381/" + file)));
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    out.push_back(w);
  }
  return out;
}

common::Bytes HexOrEmpty(const std::string& s) { return s == "-" ? common::Bytes{} : testutil::Hex(s); }

// Each line: address gas name input expected [error message].
void RunVectorFile(const std::string& file, size_t wantCases) {
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), wantCases) << file;
  for (const auto& w : lines) {
    const PrecompiledContract& c = Contract(static_cast<uint8_t>(std::stoul(w[0], nullptr, 16)));
    const std::string& name = w[2];
    common::Bytes input = HexOrEmpty(w[3]);
    EXPECT_EQ(c.RequiredGas(input), std::stoull(w[1])) << name;
    auto out = c.Run(input);
    if (w.size() > 5) {
      std::string message = w[5];
      for (size_t i = 6; i < w.size(); ++i) message += " " + w[i];
      ASSERT_FALSE(out) << name;
      EXPECT_EQ(out.error().Message(), message) << name;
    } else {
      ASSERT_TRUE(out) << name << ": " << out.error().Message();
      EXPECT_EQ(common::Bytes2Hex(*out), w[4] == "-" ? "" : w[4]) << name;
    }
  }
}

// The 1,396 cases of the vector set the 2020 EIP text links (matter-labs
// eip1962), restated with this revision's gas and messages.
TEST(BLSVectors, Eip1962Set) { RunVectorFile("eip1962-cases.txt", 1396); }
// The EIP repository's cases of every published version, restated for 2020.
TEST(BLSVectors, EipRepositoryCases) { RunVectorFile("eip-repo-cases.txt", 174); }
// Bucket-window changes, non-subgroup points, map edges, check order.
TEST(BLSVectors, GeneratedEdgeCases) { RunVectorFile("generated-edge-cases.txt", 65); }

TEST(BLSVectors, Rfc9380Maps) {
  auto lines = Lines("rfc9380-map-precompile.txt");
  ASSERT_EQ(lines.size(), 20u);
  for (const auto& w : lines) {
    uint8_t address = static_cast<uint8_t>(std::stoul(w[0], nullptr, 16));
    const PrecompiledContract& map = Contract(address);
    if (w.size() == 4) {
      auto out = map.Run(testutil::Hex(w[2]));
      ASSERT_TRUE(out) << w[1];
      EXPECT_EQ(common::Bytes2Hex(*out), w[3]) << w[1];
      continue;
    }
    // Two maps, then the group's addition, give the hash-to-curve point.
    auto a = map.Run(testutil::Hex(w[2]));
    auto b = map.Run(testutil::Hex(w[3]));
    ASSERT_TRUE(a && b) << w[1];
    common::Bytes sumInput = *a;
    sumInput.insert(sumInput.end(), b->begin(), b->end());
    auto sum = Contract(address == 0x11 ? 0x0a : 0x0d).Run(sumInput);
    ASSERT_TRUE(sum) << w[1];
    EXPECT_EQ(common::Bytes2Hex(*sum), w[4]) << w[1];
  }
}

TEST(BLSGas, ByLength) {
  auto lines = Lines("gas.txt");
  ASSERT_EQ(lines.size(), 288u);
  for (const auto& w : lines) {
    const PrecompiledContract& c = Contract(static_cast<uint8_t>(std::stoul(w[0], nullptr, 16)));
    uint64_t want = std::stoull(w[2]);
    if (w[1] == "any") {
      for (size_t len : {0, 1, 64, 160, 1000}) EXPECT_EQ(c.RequiredGas(common::Bytes(len)), want) << w[0];
      continue;
    }
    EXPECT_EQ(c.RequiredGas(common::Bytes(std::stoull(w[1]))), want) << w[0] << " length " << w[1];
  }
}

TEST(BLSGas, MultiExpPriceSaturates) {
  EXPECT_EQ(bls12381MultiExpPrice(0, 12000), 0u);
  EXPECT_EQ(bls12381MultiExpPrice(1, 12000), 14400u);
  EXPECT_EQ(bls12381MultiExpPrice(128, 12000), 267264u);
  EXPECT_EQ(bls12381MultiExpPrice(200, 12000), 417600u);
  // k·base·discount leaves 64 bits long before k does.
  EXPECT_EQ(bls12381MultiExpPrice(UINT64_MAX / 160, 12000), UINT64_MAX);
  EXPECT_EQ(bls12381MultiExpPrice(UINT64_MAX / 288, 55000), UINT64_MAX);
  EXPECT_EQ(bls12381MultiExpPrice(uint64_t{1} << 40, 55000), (uint64_t{1} << 40) * 55000 * 174 / 1000);
}

TEST(BLSContracts, TableHoldsExactlyTheNine) {
  const auto& table = PrecompiledContractsBLS();
  EXPECT_EQ(table.size(), 9u);
  for (uint8_t a = 0x0a; a <= 0x12; ++a) EXPECT_TRUE(table.contains(PrecompileAddress(a))) << int(a);
  EXPECT_FALSE(table.contains(PrecompileAddress(0x09)));
  EXPECT_FALSE(table.contains(PrecompileAddress(0x13)));
}

TEST(BLSContracts, LengthsAreCheckedFirst) {
  struct Case {
    uint8_t address;
    std::vector<size_t> bad;
  } cases[] = {
      {0x0a, {0, 255, 257}},      {0x0b, {0, 159, 161}},   {0x0c, {0, 159, 161, 319}},
      {0x0d, {0, 511, 513}},      {0x0e, {0, 287, 289}},   {0x0f, {0, 287, 289, 575}},
      {0x10, {0, 383, 385, 767}}, {0x11, {0, 63, 65}},     {0x12, {0, 127, 129}},
  };
  for (const Case& c : cases) {
    for (size_t len : c.bad) {
      // Bytes that would fail decoding if read: the length must fail first.
      auto out = Contract(c.address).Run(common::Bytes(len, 0xff));
      ASSERT_FALSE(out) << int(c.address) << " " << len;
      EXPECT_TRUE(out.error().Is(errBLS12381InvalidInputLength)) << int(c.address) << " " << len;
    }
  }
}

TEST(BLSContracts, TopByteErrorsKeepTheirOrigin) {
  // Point decoding reports the group package's error, the maps the
  // contracts' own value with the same text.
  common::Bytes g1(256);
  g1[128] = 1;
  auto out = Contract(0x0a).Run(g1);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(bls12381::ErrFieldElementTopBytes));
  common::Bytes u(128);
  u[64] = 1;  // the second element of the G2 map's input
  out = Contract(0x12).Run(u);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(errBLS12381InvalidFieldElementTopBytes));
  EXPECT_EQ(out.error().Message(), "invalid field element top bytes");
}

TEST(BLSContracts, PairingOfInfinityPairsIsTrue) {
  auto out = Contract(0x10).Run(common::Bytes(384 * 2));
  ASSERT_TRUE(out);
  common::Bytes want(32);
  want[31] = 1;
  EXPECT_EQ(*out, want);
}

}  // namespace
}  // namespace quenbar::vm
