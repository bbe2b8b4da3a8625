#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/crypto.h"
#include "testutil/testutil.h"

namespace quenbar::crypto {
namespace {

// The inputs of a batch and the digests the one-input hasher gives them.
struct Batch {
  std::vector<common::Bytes> data;
  std::vector<std::span<const uint8_t>> views;
  std::vector<Digest256> want;

  void Add(common::Bytes b) { data.push_back(std::move(b)); }
  void Seal() {
    views.assign(data.begin(), data.end());
    want.clear();
    for (const auto& d : data) want.push_back(Keccak256Digest(d));
  }
};

common::Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  common::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

class KeccakManyPath : public ::testing::TestWithParam<KeccakPath> {
 protected:
  void SetUp() override {
    if (!KeccakPathSupported(GetParam()))
      GTEST_SKIP() << "this CPU lacks the " << KeccakPathName(GetParam()) << " path";
  }
  std::vector<Digest256> Run(const Batch& b) {
    std::vector<Digest256> out(b.views.size());
    Keccak256Many(GetParam(), b.views, out);
    return out;
  }
};

TEST_P(KeccakManyPath, PublishedDigests) {
  Batch b;
  b.Add({});
  b.Add(common::Bytes{'a', 'b', 'c'});
  b.Add({});
  b.Seal();
  auto got = Run(b);
  const char* empty = "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";
  EXPECT_EQ(common::Bytes2Hex(got[0]), empty);
  EXPECT_EQ(common::Bytes2Hex(got[1]), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  EXPECT_EQ(common::Bytes2Hex(got[2]), empty);
}

TEST_P(KeccakManyPath, EqualsOneInputHasherOnRandomBatches) {
  // Batch sizes around the lane counts (4 and 8), so lanes stay idle at the
  // end; lengths mix one-, two- and three-block inputs in one batch, so
  // lanes finish at different blocks and take new inputs mid-batch.
  std::mt19937_64 rng(29);
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 9u, 17u, 100u}) {
    Batch b;
    for (size_t i = 0; i < n; ++i) b.Add(RandomBytes(rng, rng() % 401));
    b.Seal();
    EXPECT_EQ(Run(b), b.want) << "batch of " << n;
  }
}

TEST_P(KeccakManyPath, EqualsOneInputHasherAtBlockEdges) {
  // Lengths where the padding lands at the end of a block, on its own in
  // the next block, or meets the 0x80 bit in one byte; each both alone in
  // a batch (all lanes finish together) and mixed with the others.
  const size_t edges[] = {0, 1, 20, 32, 134, 135, 136, 137, 270, 271, 272, 273, 400};
  std::mt19937_64 rng(7);
  Batch mixed;
  for (size_t len : edges) {
    Batch same;
    for (size_t i = 0; i < 9; ++i) same.Add(RandomBytes(rng, len));
    same.Seal();
    EXPECT_EQ(Run(same), same.want) << "9 inputs of " << len << " bytes";
    mixed.Add(RandomBytes(rng, len));
    mixed.Add(RandomBytes(rng, len));
  }
  mixed.Seal();
  EXPECT_EQ(Run(mixed), mixed.want);
}

TEST_P(KeccakManyPath, InputsMayRepeatAndAlias) {
  // One buffer seen through overlapping views.
  common::Bytes buf(300, 0x5a);
  std::vector<std::span<const uint8_t>> views;
  std::vector<Digest256> want;
  for (size_t off : {0u, 1u, 0u, 150u, 299u, 300u}) {
    views.emplace_back(common::BytesView(buf).subspan(off));
    want.push_back(Keccak256Digest(views.back()));
  }
  std::vector<Digest256> out(views.size());
  Keccak256Many(GetParam(), views, out);
  EXPECT_EQ(out, want);
}

INSTANTIATE_TEST_SUITE_P(Paths, KeccakManyPath,
                         ::testing::Values(KeccakPath::kScalar, KeccakPath::kAvx2, KeccakPath::kAvx512),
                         [](const auto& info) { return std::string(KeccakPathName(info.param)); });

TEST(KeccakMany, SelectsTheWidestSupportedPath) {
  KeccakPath p = SelectedKeccakPath();
  EXPECT_TRUE(KeccakPathSupported(p)) << KeccakPathName(p);
  EXPECT_TRUE(KeccakPathSupported(KeccakPath::kScalar));
  if (KeccakPathSupported(KeccakPath::kAvx512)) {
    EXPECT_EQ(p, KeccakPath::kAvx512);
  } else if (KeccakPathSupported(KeccakPath::kAvx2)) {
    EXPECT_EQ(p, KeccakPath::kAvx2);
  } else {
    EXPECT_EQ(p, KeccakPath::kScalar);
  }
}

TEST(KeccakMany, HashFormWritesInPlaceAndCountsCalls) {
  std::vector<common::Bytes> data;
  for (size_t i = 0; i < 11; ++i) data.emplace_back(i * 30, static_cast<uint8_t>(i));
  std::vector<common::BytesView> views(data.begin(), data.end());
  std::vector<common::Hash> out(views.size());
  uint64_t before = KeccakCallCount();
  Keccak256Many(views, out);
  EXPECT_EQ(KeccakCallCount() - before, views.size());
  for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(out[i], Keccak256Hash(views[i])) << i;
}

TEST(KeccakManyDeathTest, BrokenContractsStop) {
  common::Bytes one{1};
  std::vector<common::BytesView> in{one, one};
  std::vector<common::Hash> out(1);
  EXPECT_EXIT(Keccak256Many(in, out), ::testing::ExitedWithCode(2), "as many digests as inputs");
  for (KeccakPath p : {KeccakPath::kAvx2, KeccakPath::kAvx512}) {
    if (KeccakPathSupported(p)) continue;
    std::vector<Digest256> digests(2);
    EXPECT_EXIT(Keccak256Many(p, in, digests), ::testing::ExitedWithCode(2), "the CPU lacks");
  }
}

}  // namespace
}  // namespace quenbar::crypto
