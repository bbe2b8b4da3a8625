#include <gtest/gtest.h>

#include <string>

#include "common/bytes.h"
#include "core/vm/contract.h"
#include "core/vm/contracts.h"
#include "core/vm/words.h"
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

}  // namespace
}  // namespace quenbar::vm
