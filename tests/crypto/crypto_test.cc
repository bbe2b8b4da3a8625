/*
 * Tests Keccak-256 hashing in its one-shot, multi-part and streaming forms, the batch hasher on
 * each processor path, contract address derivation and signature value bounds. KeccakState absorbs
 * through Write and reports with Sum without finishing. Read turns it to squeezing, and after Read
 * both Write and Sum stop the process with exit code 2 until Reset. Batch paths are compared with
 * the one-input hasher, and a path runs only where the CPU supports it.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "big/big.h"
#include "crypto/crypto.h"
#include "crypto/signature.h"
#include "testutil/testutil.h"

namespace quenbar::crypto {
namespace {

// Each digest is checked three ways: the Hash form, the raw bytes wrapped as a Hash, and HashData
// on a state that already holds data.
TEST(Keccak256, KnownDigests) {
  struct Case {
    const char* name;
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"empty string rlp", "80", "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
      {"empty list rlp", "c0", "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347"},
  };
  for (const auto& c : cases) {
    auto in = testutil::Hex(c.input);
    EXPECT_EQ(Keccak256Hash(in).Hex(), c.digest) << c.name;
    EXPECT_EQ(common::BytesToHash(Keccak256(in)).Hex(), c.digest) << c.name;
    KeccakState st;
    st.Write(in);  // left over: HashData must reset first
    EXPECT_EQ(HashData(st, in).Hex(), c.digest) << c.name;
  }
}

TEST(Keccak256, ConcatenatesParts) {
  auto a = testutil::Hex("0102");
  auto b = testutil::Hex("03");
  auto ab = testutil::Hex("010203");
  // Parts are absorbed in order with nothing between them, so the list {0102, 03} hashes the same
  // as 010203.
  EXPECT_EQ(Keccak256Hash({common::BytesView(a), common::BytesView(b)}), Keccak256Hash(ab));
}

TEST(Keccak256, NoInputIsTheEmptyDigest) {
  const char* empty = "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";
  EXPECT_EQ(Keccak256Hash({}).Hex(), empty);
  EXPECT_EQ(common::BytesToHash(Keccak256({})).Hex(), empty);
  // Empty parts add nothing, so a list of two empty views gives the same digest as no input at
  // all.
  EXPECT_EQ(Keccak256Hash({common::BytesView(), common::BytesView()}).Hex(), empty);
}

TEST(KeccakState, SumLeavesTheStateAbsorbing) {
  auto ab = testutil::Hex("0102");
  KeccakState st = NewKeccakState();
  st.Write(common::BytesView(ab).first(1));
  // Sum reports the digest of what has been written so far and leaves the state absorbing, so the
  // second byte still extends the same input.
  EXPECT_EQ(st.Sum(), Keccak256Hash(common::BytesView(ab).first(1)).b);
  st.Write(common::BytesView(ab).subspan(1));
  EXPECT_EQ(st.Sum(), Keccak256Hash(ab).b);
  // The rate is 1600 - 2·256 = 1088 bits, which is 136 bytes, and the digest is 32 bytes.
  EXPECT_EQ(KeccakState::BlockSize(), 136u);
  EXPECT_EQ(KeccakState::Size(), 32u);
}

TEST(Keccak256, LongInputSpansBlocks) {
  // 200 bytes cross the 136-byte rate; streaming and one-shot must agree.
  common::Bytes data(200, 0x61);
  KeccakState st;
  st.Write(common::BytesView(data).first(100));
  // The second Write starts at byte 100 and crosses the block end at byte 136 within one call.
  st.Write(common::BytesView(data).subspan(100));
  common::Hash streamed;
  st.Read(streamed.b);
  EXPECT_EQ(streamed, Keccak256Hash(data));
}

TEST(KeccakState, ReadSqueezesAnyLength) {
  // The expected streams come from a separate sponge written from FIPS 202
  // (rate 136, domain byte 0x01); the first 32 bytes are the Keccak-256
  // digests. 300 bytes cross two permutations of the output.
  struct Case {
    const char* name;
    common::Bytes input;
    const char* stream;
  };
  const Case cases[] = {
      {"empty", {},
       "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a4703dbb9a2cd87ca974b9a2b0ec61119bcb5"
       "cedf9c0c411221f6141a25f17c60d82d24680abbcbfba815b762b24b751d5b1e85325ba5e6df23c10725bfe986ace3ba2d"
       "24535a79f7dbabb153bb0d33c0dfa09cec712ebd7fe3b49a9194e859c82ebff11a645651a5d1b62cfbfbcbedce0ae3d503"
       "4fcf1f100895701f98c258fb14f7e3feb567b14ddcdc44f4e10791dee192c5b61ea11e7ab6d6dd8611252517ca0d3542ca"
       "d5f00f212fed2a440a6644795218ca5cd6e352ac13758eaa0917dd0215cb26b6f5528f1d3c35b3f482cc736ac35687e358"
       "c6e910480354432106dec1e134e4829bd3e466157949866ccf3a2e227536e46beed9bfd5502f76d0642dab32863d473ce9"
       "997ad7d6a4a9f"},
      {"200 bytes of 'a'", common::Bytes(200, 0x61),
       "96ea54061def936c4be90b518992fdc6f12f535068a256229aca54267b4d084d16ec760437d8660a48e92d3aed42556f46"
       "a5f120dd420b2da7504ee5303059e1406c8250d4ea2bc3807e65f33dafddd0c5f3932003e2fc33b477b3ef0bc949faa8db"
       "6b45437dc35377d3c179760c81cef5e85b4841574633350b63c5dd47a1914f46db7c77f008f3ba85efbe1b298378f5f7bd"
       "e0f2d1bd7fc9e652c2002be61b490618eca13ac36ad08806e35580cbc2ce1d132b6d1c6ebbbf4c10b6c9a1ea32f7b90244"
       "048000709eca711e8a1751a7c0bae87df851e02cca1497677381e9dfa62f9d4b3a1a9950f11d80ed8665d02352722dc3a3"
       "397574d88ac25e28b6c6767fc55c4f8a601832c35bf949d9f933b8d181528b3ffdb251d013a26be1ba6c6cfc41168068d6"
       "029f7ceb9254"},
  };
  for (const auto& c : cases) {
    KeccakState st;
    st.Write(c.input);
    common::Bytes whole(300);
    st.Read(whole);
    EXPECT_EQ(common::Bytes2Hex(whole), c.stream) << c.name;
    // Pieces of any size continue one stream, across block boundaries.
    st.Reset();
    st.Write(c.input);
    common::Bytes pieces;
    // The pieces add up to 300 bytes: 1 + 31 + 100 + 4 ends at 136, the 136-byte piece ends at
    // 272, and the last 28 bytes start a third output block. One read therefore covers a whole
    // output block exactly.
    for (size_t n : {1u, 31u, 100u, 4u, 136u, 28u}) {
      common::Bytes part(n);
      st.Read(part);
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieces, whole) << c.name;
  }
}

TEST(KeccakState, ReadOfADigestMatchesAtEveryInputLength) {
  // Inputs around the rate end the padding in the same block or the next.
  for (size_t len : {0u, 1u, 134u, 135u, 136u, 137u, 271u, 272u, 273u}) {
    common::Bytes in(len);
    // Bytes depend on their position (1, 8, 15, ... truncated to 8 bits) rather than being all
    // zero.
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
    KeccakState st;
    st.Write(in);
    // Sum comes first and must leave the state absorbing, so the Read after it still squeezes the
    // same digest from the start.
    EXPECT_EQ(st.Sum(), Keccak256Hash(in).b) << len;
    common::Hash read;
    st.Read(read.b);
    EXPECT_EQ(read, Keccak256Hash(in)) << len;
  }
}

TEST(KeccakStateDeathTest, WriteAfterReadStops) {
  KeccakState st;
  common::Hash h;
  st.Read(h.b);
  // Each call runs in a child process that must exit with code 2 and whose error output must match
  // the message.
  EXPECT_EXIT(st.Write(h.View()), ::testing::ExitedWithCode(2), "Keccak state used after Read without Reset");
  EXPECT_EXIT((void)st.Sum(), ::testing::ExitedWithCode(2), "Keccak state used after Read without Reset");
  st.Reset();
  // After Reset, writing no longer stops the process.
  st.Write(h.View());  // fine after Reset
}

// The inputs of a batch and the digests the one-input hasher gives them.
struct Batch {
  std::vector<common::Bytes> data;
  // Views point into the buffers in data and only Seal builds them, so views and want reflect only
  // the inputs added before the last Seal.
  std::vector<std::span<const uint8_t>> views;
  std::vector<Digest256> want;

  void Add(common::Bytes b) { data.push_back(std::move(b)); }
  void Seal() {
    // Each Bytes converts to a span over its own contents.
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

// The fixture is parameterized by path. SetUp skips a path the CPU lacks before any batch call,
// since forcing such a path stops the process.
class KeccakManyPath : public ::testing::TestWithParam<KeccakPath> {
 protected:
  void SetUp() override {
    if (!KeccakPathSupported(GetParam()))
      GTEST_SKIP() << "this CPU lacks the " << KeccakPathName(GetParam()) << " path";
  }
  std::vector<Digest256> Run(const Batch& b) {
    // The output is sized to the input count, as Keccak256Many requires.
    std::vector<Digest256> out(b.views.size());
    Keccak256Many(GetParam(), b.views, out);
    return out;
  }
};

TEST_P(KeccakManyPath, PublishedDigests) {
  Batch b;
  // Empty inputs sit on both sides of abc, so lanes with zero-length data run next to one with
  // bytes.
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
    // Lengths run from 0 to 400 bytes, which is up to three 136-byte blocks, since 400 < 3·136 =
    // 408.
    for (size_t i = 0; i < n; ++i) b.Add(RandomBytes(rng, rng() % 401));
    b.Seal();
    EXPECT_EQ(Run(b), b.want) << "batch of " << n;
  }
}

TEST_P(KeccakManyPath, EqualsOneInputHasherAtBlockEdges) {
  // Lengths where the padding lands at the end of a block, on its own in
  // the next block, or meets the 0x80 bit in one byte; each both alone in
  // a batch (all lanes finish together) and mixed with the others. The
  // short ones are where the copy of a last block changes the size of its
  // pieces.
  const size_t edges[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 20, 32, 33, 134, 135, 136, 137, 270, 271, 272, 273, 400};
  std::mt19937_64 rng(7);
  Batch mixed;
  for (size_t len : edges) {
    Batch same;
    // Nine inputs of one length are one more than eight lanes and one more than two sets of four,
    // so a last input is left over.
    for (size_t i = 0; i < 9; ++i) same.Add(RandomBytes(rng, len));
    same.Seal();
    EXPECT_EQ(Run(same), same.want) << "9 inputs of " << len << " bytes";
    mixed.Add(RandomBytes(rng, len));
    // Two inputs per length, so mixed ends with 42 inputs across 21 lengths.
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
  // Offset 0 twice gives duplicate inputs and the overlapping tails alias one buffer. Offset 300
  // gives an empty view at its end, so the lengths are 300, 299, 300, 150, 1, 0.
  for (size_t off : {0u, 1u, 0u, 150u, 299u, 300u}) {
    views.emplace_back(common::BytesView(buf).subspan(off));
    want.push_back(Keccak256Digest(views.back()));
  }
  std::vector<Digest256> out(views.size());
  Keccak256Many(GetParam(), views, out);
  EXPECT_EQ(out, want);
}

// The name generator names each instance after its path.
INSTANTIATE_TEST_SUITE_P(Paths, KeccakManyPath,
                         ::testing::Values(KeccakPath::kScalar, KeccakPath::kAvx2, KeccakPath::kAvx512),
                         [](const auto& info) { return std::string(KeccakPathName(info.param)); });

TEST(KeccakMany, SelectsTheWidestSupportedPath) {
  KeccakPath p = SelectedKeccakPath();
  EXPECT_TRUE(KeccakPathSupported(p)) << KeccakPathName(p);
  EXPECT_TRUE(KeccakPathSupported(KeccakPath::kScalar));
  // The preference runs AVX-512 over AVX2 over scalar, and scalar must be supported on every CPU.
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
  // Eleven inputs of lengths 0, 30, ..., 300, each filled with its own index.
  for (size_t i = 0; i < 11; ++i) data.emplace_back(i * 30, static_cast<uint8_t>(i));
  std::vector<common::BytesView> views(data.begin(), data.end());
  std::vector<common::Hash> out(views.size());
  uint64_t before = KeccakCallCount();
  Keccak256Many(views, out);
  // The call counter rises once per input, not once per batch.
  EXPECT_EQ(KeccakCallCount() - before, views.size());
  for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(out[i], Keccak256Hash(views[i])) << i;
}

TEST(KeccakManyDeathTest, BrokenContractsStop) {
  common::Bytes one{1};
  std::vector<common::BytesView> in{one, one};
  std::vector<common::Hash> out(1);
  // Two inputs with only one output slot must stop with exit code 2.
  EXPECT_EXIT(Keccak256Many(in, out), ::testing::ExitedWithCode(2), "as many digests as inputs");
  for (KeccakPath p : {KeccakPath::kAvx2, KeccakPath::kAvx512}) {
    // Only paths this CPU lacks are forced here; the check is skipped for supported ones.
    if (KeccakPathSupported(p)) continue;
    std::vector<Digest256> digests(2);
    EXPECT_EXIT(Keccak256Many(p, in, digests), ::testing::ExitedWithCode(2), "the CPU lacks");
  }
}

TEST(CreateAddress, KnownAddresses) {
  struct Case {
    const char* sender;
    uint64_t nonce;
    const char* want;
  };
  const Case cases[] = {
      {"0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0", 0, "0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d"},
      {"0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0", 1, "0x343c43a37d37dff08ae8c4a11544c718abb4fcf8"},
      {"0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0", 2, "0xf778b86fa74e846c4f0a1fbd1335fe81c00a0c91"},
  };
  for (const auto& c : cases) {
    // LowerHex gives the all-lowercase form that the expected strings use.
    EXPECT_EQ(CreateAddress(common::HexToAddress(c.sender), c.nonce).LowerHex(), c.want) << c.nonce;
  }
}

TEST(CreateAddress, HashesTheListOfSenderAndNonce) {
  // [20 zero bytes, nonce]: d6 94 <20 zero bytes> then 80 for 0, 01 for 1,
  // and a length-prefixed big-endian number beyond 127.
  struct Case {
    uint64_t nonce;
    const char* encoding;
  };
  const Case cases[] = {
      {0, "d6940000000000000000000000000000000000000000" "80"},
      {1, "d6940000000000000000000000000000000000000000" "01"},
      {0x100, "d8940000000000000000000000000000000000000000" "820100"},
  };
  for (const auto& c : cases) {
    // The address is the last 20 bytes of the 32-byte digest, hence subspan(12). The list prefix
    // grows from d6 to d8 because the nonce 0x100 takes three bytes (82 01 00) instead of one.
    common::Hash digest = Keccak256Hash(testutil::Hex(c.encoding));
    EXPECT_EQ(CreateAddress(common::Address{}, c.nonce), common::BytesToAddress(digest.View().subspan(12)))
        << c.nonce;
  }
}

TEST(ValidateSignatureValues, Bounds) {
  const big::Int n = *big::ParseDigits("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", 16);
  // half is n / 2 rounded down, and the homestead cases accept s up to half and reject half + 1.
  const big::Int half = n / 2;
  const big::Int one = 1;
  struct Case {
    const char* name;
    uint8_t v;
    big::Int r, s;
    bool homestead;
    bool want;
  };
  // By these cases, r and s must lie in [1, n - 1], s may not exceed half when homestead is set,
  // and v must be 0 or 1.
  const Case cases[] = {
      {"smallest", 0, one, one, true, true},
      {"v one", 1, one, one, false, true},
      {"r zero", 0, 0, one, false, false},
      {"s zero", 0, one, 0, false, false},
      {"r negative", 0, -1, one, false, false},
      {"r equals N", 0, n, one, false, false},
      {"s equals N", 0, one, n, false, false},
      {"r below N", 0, n - 1, one, false, true},
      {"s half-order with homestead", 0, one, half, true, true},
      {"s above half-order with homestead", 0, one, half + 1, true, false},
      {"s above half-order without homestead", 0, one, half + 1, false, true},
      {"s below N without homestead", 1, one, n - 1, false, true},
      {"v two", 2, one, one, false, false},
      {"v 27", 27, one, one, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateSignatureValues(c.v, c.r, c.s, c.homestead), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quenbar::crypto
