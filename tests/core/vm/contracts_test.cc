#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/vm/contract.h"
#include "core/vm/contracts.h"
#include "core/vm/contracts_bls.h"
#include "core/vm/words.h"
#include "crypto/bls12381/g1.h"
#include "testutil/testutil.h"

namespace quenbar::vm {
namespace {

const PrecompiledContract& Base(uint8_t n) { return *basePrecompiledContracts().at(PrecompileAddress(n)); }

TEST(PrecompiledContracts, TablesHoldOnlyTheirAddresses) {
  const auto& base = basePrecompiledContracts();
  ASSERT_EQ(base.size(), 4u);
  for (uint8_t n = 1; n <= 4; ++n) EXPECT_TRUE(base.contains(PrecompileAddress(n))) << int(n);
  for (uint8_t n = 5; n <= 9; ++n) {
    EXPECT_FALSE(base.contains(PrecompileAddress(n))) << int(n);
    EXPECT_FALSE(PrecompiledContractsBLS().contains(PrecompileAddress(n))) << int(n);
  }
  EXPECT_EQ(PrecompileAddress(4).LowerHex(), "0x0000000000000000000000000000000000000004");
}

TEST(Ecrecover, Vectors) {
  // Public state-test inputs, the EIP-155 example and generated cases: high-s
  // signatures recover; bad v, r or s, a non-zero byte among 32..62 and
  // unrecoverable keys give an empty output and no error.
  auto cases = testutil::JSONCases(testutil::TestData("precompiles/ecrecover.json"), "vectors");
  ASSERT_EQ(cases.size(), 49u);
  for (auto& c : cases) {
    common::Bytes input = testutil::Hex(c["input"]);
    auto out = Base(1).Run(input);
    ASSERT_TRUE(out.has_value()) << c["name"];
    EXPECT_EQ(common::Bytes2Hex(*out), c["expected"]) << c["name"];
    EXPECT_EQ(Base(1).RequiredGas(input), std::stoull(c["gas"])) << c["name"];
  }
}

TEST(Ecrecover, OnlyTheFirst128BytesCount) {
  auto cases = testutil::JSONCases(testutil::TestData("precompiles/ecrecover.json"), "vectors");
  const auto& ok = cases.front();  // CallEcrecover0, a 128-byte input that recovers
  common::Bytes input = testutil::Hex(ok.at("input"));
  ASSERT_EQ(input.size(), 128u);
  input.resize(300, 0xab);
  const common::Bytes before = input;
  auto out = Base(1).Run(input);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(common::Bytes2Hex(*out), ok.at("expected"));
  EXPECT_EQ(input, before);
  EXPECT_EQ(Base(1).RequiredGas(input), 3000u);
}

// The message of a digest vector: its hex input, or a text repeated.
common::Bytes Message(testutil::JSONCase& c) {
  if (c.contains("input")) return testutil::Hex(c["input"]);
  std::string text;
  for (size_t i = 0, n = std::stoull(c["message.count"]); i < n; ++i) text += c["message.repeat"];
  return common::Bytes(text.begin(), text.end());
}

TEST(DigestContracts, Vectors) {
  // FIPS 180-4 examples for SHA-256, the RIPEMD-160 authors' vectors, and
  // the identity, each with its price.
  const std::string path = testutil::TestData("precompiles/sha256-ripemd160-identity.json");
  struct Part {
    const char* name;
    uint8_t address;
    const char* output;
  };
  for (const Part& part : {Part{"sha256", 2, "precompile_output"}, Part{"ripemd160", 3, "precompile_output"},
                           Part{"identity", 4, "expected"}}) {
    auto cases = testutil::JSONCases(path, part.name);
    ASSERT_FALSE(cases.empty()) << part.name;
    for (auto& c : cases) {
      common::Bytes input = Message(c);
      auto out = Base(part.address).Run(input);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(common::Bytes2Hex(*out), c[part.output]) << part.name << " " << input.size();
      EXPECT_EQ(Base(part.address).RequiredGas(input), std::stoull(c["gas"])) << part.name << " " << input.size();
    }
  }
}

TEST(DigestContracts, PricesAtWordEdges) {
  struct Case {
    uint8_t address;
    size_t length;
    uint64_t gas;
  };
  const Case cases[] = {
      {1, 0, 3000}, {1, 1000, 3000},                //
      {2, 0, 60},   {2, 32, 72},     {2, 33, 84},   //
      {3, 0, 600},  {3, 32, 720},    {3, 33, 840},  //
      {4, 0, 15},   {4, 1, 18},      {4, 64, 21},   {4, 65, 24},
  };
  for (const Case& c : cases) {
    common::Bytes input(c.length, 0x5a);
    EXPECT_EQ(Base(c.address).RequiredGas(input), c.gas) << int(c.address) << " " << c.length;
  }
}

TEST(DataCopy, OutputIsItsOwnCopy) {
  const common::Bytes input = {1, 2, 3};
  auto out = Base(4).Run(input);
  ASSERT_TRUE(out.has_value());
  (*out)[0] = 9;
  EXPECT_EQ(input, (common::Bytes{1, 2, 3}));
}

TEST(ToWordSize, RoundsUpAndSaturates) {
  struct Case {
    uint64_t size, words;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {32, 1},
      {33, 2},
      {UINT64_MAX - 31, (uint64_t{1} << 59) - 1},  // 2^64 - 32, the largest size that rounds up without wrapping
      {UINT64_MAX - 30, uint64_t{1} << 59},
      {UINT64_MAX, uint64_t{1} << 59},
  };
  for (const Case& c : cases) EXPECT_EQ(toWordSize(c.size), c.words) << c.size;
}

struct FixedRef : ContractRef {
  common::Address addr;
  explicit FixedRef(uint8_t last) { addr.b[19] = last; }
  common::Address Address() const override { return addr; }
};

TEST(Contract, UseGasTakesAllOrNothing) {
  FixedRef caller(1), self(2);
  Contract c(caller, self, std::nullopt, 100);
  EXPECT_EQ(c.CallerAddress, caller.addr);
  EXPECT_EQ(c.Address(), self.addr);
  EXPECT_FALSE(c.UseGas(101));
  EXPECT_EQ(c.Gas, 100u);
  EXPECT_TRUE(c.UseGas(100));
  EXPECT_EQ(c.Gas, 0u);
}

// The BLS12-381 precompiles: the public vector sets of EIP-2537 as first
// published (outputs, error messages and gas), the map vectors derived from
// RFC 9380, the gas rules by length, and tables of each contract's length and
// encoding errors with the identity of the error they return.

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
