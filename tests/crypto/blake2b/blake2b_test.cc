/*
 * Checks the BLAKE2b digest and its compression routines against known answers from RFC 7693, the
 * reference and generated JSON files and EIP-152, and checks that Write, Sum and Reset behave as a
 * stream. Creation errors, state export and import, and the hash registry are checked as well.
 * Routines() lists the portable routine and, on x86-64, the vector ones, and each available
 * routine must match the vectors and fGeneric on random inputs. ProgressOf reads the counter and
 * pending length at fixed offsets of the exported state, so several tests depend on that byte
 * layout.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/bytes.h"
#include "crypto/blake2b/blake2b.h"
#include "crypto/blake2b/compress.h"
#include "crypto/hash_registry.h"
#include "testutil/testutil.h"
#include "vectors.h"

namespace quenbar::blake2b {
namespace {

using testing::LittleEndianHex;

// Byte i is i truncated to 8 bits, so the pattern repeats every 256 bytes: Counting(300)[256] is
// 0.
common::Bytes Counting(size_t n) {
  common::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// A failed creation is recorded as a test failure through EXPECT_TRUE before the result is
// unwrapped.
std::unique_ptr<digest> New(int size, common::BytesView key = {}) {
  auto d = newDigest(size, key);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

std::string HexSum(const digest& d) { return common::Bytes2Hex(d.Sum({})); }

// The counter and pending length of a digest, read from its exported state.
struct Progress {
  uint64_t counter;
  int pending;
};
// The counter is the 8 bytes from offset 67 read big-endian, and the pending length is the single
// byte at offset 212, which is the last byte of the 213-byte state. For example, a counter of 128
// shows as bytes 67..74 = 00 00 00 00 00 00 00 80.
Progress ProgressOf(const digest& d) {
  auto state = d.MarshalBinary();
  EXPECT_TRUE(state.has_value());
  uint64_t c0 = 0;
  for (int i = 0; i < 8; ++i) c0 = c0 << 8 | (*state)[67 + i];
  return {c0, (*state)[212]};
}

// fn is called only when available is true; the flag comes from the processor feature checks.
struct Routine {
  const char* name;
  CompressFn fn;
  bool available;
};
// The portable routine comes first and is available on every build; the vector routines are listed
// only on x86-64.
std::vector<Routine> Routines() {
  std::vector<Routine> r = {{"generic", &fGeneric, true}};
#if defined(__x86_64__)
  r.push_back({"sse4.1", &fSSE4, useSSE4});
  r.push_back({"avx", &fAVX, useAVX});
  r.push_back({"avx2", &fAVX2, useAVX2});
#endif
  return r;
}

TEST(Blake2b, RFC7693Example) {
  auto d = New(64);
  d->Write(common::AsBytes("abc"));
  EXPECT_EQ(HexSum(*d),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Blake2b, ReferenceKnownAnswers) {
  // Inputs 00 01 02 .. of every length 0..255, unkeyed and with the key
  // 00..3f: the lengths cross the block edge that Write keeps back.
  auto cases = testutil::JSONCases(testutil::TestData("blake2b/blake2b-kat.json"), "vectors");
  // 256 input lengths times two keys, unkeyed and 00..3f, give 512 cases.
  ASSERT_EQ(cases.size(), 512u);
  for (auto& c : cases) {
    common::Bytes in = testutil::Hex(c["in"]);
    auto d = New(64, testutil::Hex(c["key"]));
    d->Write(in);
    EXPECT_EQ(HexSum(*d), c["out"]) << "length " << in.size() << " key " << c["key"].size() / 2;
  }
}

TEST(Blake2b, OtherSizesAndBlockEdges) {
  auto cases = testutil::JSONCases(testutil::TestData("blake2b/generated-blake2b-sizes.json"), "vectors");
  ASSERT_FALSE(cases.empty());
  for (auto& c : cases) {
    // A case gives either literal ASCII text or a length for a Counting input.
    common::Bytes in = c.contains("in_ascii") ? common::Bytes(c["in_ascii"].begin(), c["in_ascii"].end())
                                               : Counting(std::stoull(c["in_len"]));
    auto d = New(std::stoi(c["digest_size"]), testutil::Hex(c["key"]));
    // Split in two writes as well, across the edge of the first block.
    d->Write(common::BytesView(in).first(std::min<size_t>(in.size(), 100)));
    d->Write(common::BytesView(in).subspan(std::min<size_t>(in.size(), 100)));
    EXPECT_EQ(HexSum(*d), c["out"]) << c["digest_size"] << " " << in.size() << " key " << c["key"];
  }
}

TEST(Blake2b, WriteKeepsTheLastBlockBack) {
  struct Step {
    size_t write;
    uint64_t counter;
    int pending;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Write compresses a full block only once more input follows it. After 128 bytes the counter is
  // 0 and all 128 are pending; one more byte compresses them (counter 128) and leaves 1 pending.
  // 256 bytes at once compress only the first block. In the last case, 100 + 28 fills the pending
  // block without compressing it, and the next 128 bytes compress it and keep the new block back.
  const Case cases[] = {
      {"one block, then a byte", {{128, 0, 128}, {1, 128, 1}}},
      {"two blocks at once", {{256, 128, 128}}},
      {"two blocks and a byte", {{257, 256, 1}}},
      {"filling the pending block exactly", {{100, 0, 100}, {28, 0, 128}, {128, 128, 128}}},
  };
  for (const Case& c : cases) {
    auto d = New(64);
    common::Bytes all;
    for (const Step& s : c.steps) {
      common::Bytes chunk = Counting(s.write);
      EXPECT_EQ(d->Write(chunk), s.write);
      all.insert(all.end(), chunk.begin(), chunk.end());
      Progress p = ProgressOf(*d);
      EXPECT_EQ(p.counter, s.counter) << c.name;
      EXPECT_EQ(p.pending, s.pending) << c.name;
    }
    auto whole = New(64);
    whole->Write(all);
    // Whatever the split, the stepwise result must equal a single write of the concatenated input.
    EXPECT_EQ(HexSum(*d), HexSum(*whole)) << c.name;
  }
}

TEST(Blake2b, SumLeavesTheStreamOpen) {
  auto d = New(32);
  d->Write(common::AsBytes("ab"));
  // Sum does not finalise the running state: calling it twice gives the same digest, and writing
  // "c" afterwards matches hashing "abc" in one go.
  const std::string first = HexSum(*d);
  EXPECT_EQ(HexSum(*d), first);
  // Sum appends the digest after the bytes it is given, so the result is "xy" followed by the 32
  // digest bytes.
  common::Bytes prefixed = d->Sum(common::AsBytes("xy"));
  EXPECT_EQ(common::AsText(common::BytesView(prefixed).first(2)), "xy");
  EXPECT_EQ(common::Bytes2Hex(common::BytesView(prefixed).subspan(2)), first);

  d->Write(common::AsBytes("c"));
  auto abc = New(32);
  abc->Write(common::AsBytes("abc"));
  EXPECT_EQ(HexSum(*d), HexSum(*abc));

  // Reset returns to the empty-input state and keeps the configured size of 32.
  d->Reset();
  auto empty = New(32);
  EXPECT_EQ(HexSum(*d), HexSum(*empty));
  EXPECT_EQ(d->Size(), 32);
  EXPECT_EQ(d->BlockSize(), 128);
}

TEST(Blake2b, KeyedEmptyInputIsTheKeyBlockAlone) {
  const common::Bytes key = Counting(64);
  auto d = New(64, key);
  // A keyed digest refuses MarshalBinary, so its progress cannot be read; an unkeyed digest shows
  // that nothing is pending before any input.
  Progress p = ProgressOf(*New(64));  // an unkeyed digest can be inspected
  EXPECT_EQ(p.pending, 0);
  // The reference answer for the empty input under key 00..3f.
  EXPECT_EQ(HexSum(*d),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
            "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568");
  d->Reset();
  // After Reset, the keyed digest must give the key-only answer again, and an empty write must not
  // change it.
  d->Write({});
  EXPECT_EQ(HexSum(*d),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
            "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568");
}

TEST(Blake2b, CreationErrors) {
  struct Case {
    int size;
    size_t keyLength;
    const ErrorKind* want;
  };
  // Sizes outside 1..64 fail with errHashSize even when the key is also too long, as in {65, 65};
  // a 65-byte key with a valid size fails with errKeySize, and a 64-byte key is the largest
  // accepted.
  const Case cases[] = {
      {0, 0, &errHashSize}, {65, 0, &errHashSize}, {65, 65, &errHashSize}, {-1, 0, &errHashSize},
      {64, 65, &errKeySize}, {1, 64, nullptr},     {64, 0, nullptr},
  };
  for (const Case& c : cases) {
    auto d = newDigest(c.size, common::Bytes(c.keyLength, 7));
    if (c.want == nullptr) {
      EXPECT_TRUE(d.has_value()) << c.size << " " << c.keyLength;
    } else {
      ASSERT_FALSE(d.has_value()) << c.size << " " << c.keyLength;
      EXPECT_TRUE(d.error().Is(*c.want)) << c.size << " " << c.keyLength;
    }
  }
  EXPECT_EQ(errHashSize.Message(), "blake2b: invalid hash size");
  EXPECT_EQ(errKeySize.Message(), "blake2b: invalid key size");
}

TEST(Blake2b, ExportAndImport) {
  auto d = New(48);
  d->Write(Counting(300));
  auto state = d->MarshalBinary();
  ASSERT_TRUE(state.has_value());
  // The exported state has the fixed length marshaledSize and begins with the magic "b2b".
  ASSERT_EQ(state->size(), marshaledSize);
  EXPECT_EQ(common::AsText(common::BytesView(*state).first(3)), "b2b");

  auto restored = New(48);
  ASSERT_TRUE(restored->UnmarshalBinary(*state).has_value());
  EXPECT_EQ(HexSum(*restored), HexSum(*d));
  restored->Write(common::AsBytes("more"));
  d->Write(common::AsBytes("more"));
  EXPECT_EQ(HexSum(*restored), HexSum(*d));

  // The size travels with the state.
  auto other = New(20);
  // Importing into a 20-byte digest succeeds and adopts the size 48 stored in the state.
  ASSERT_TRUE(other->UnmarshalBinary(*state).has_value());
  EXPECT_EQ(other->Size(), 48);

  auto keyed = New(64, common::AsBytes("key"));
  // Keyed digests cannot be exported.
  auto refused = keyed->MarshalBinary();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "crypto/blake2b: cannot marshal MACs");
}

TEST(Blake2b, ImportRefusesMalformedStatesAndChangesNothing) {
  auto source = New(64);
  source->Write(Counting(10));
  const common::Bytes good = *source->MarshalBinary();
  // Returns a copy of the good state with the byte at offset `at` replaced by v.
  auto with = [&](size_t at, uint8_t v) {
    common::Bytes b = good;
    b[at] = v;
    return b;
  };
  const std::string identifier = "crypto/blake2b: invalid hash state identifier";
  const std::string size = "crypto/blake2b: invalid hash state size";
  struct Case {
    const char* name;
    common::Bytes state;
    const std::string& want;
  };
  // Inputs too short to hold the magic fail the identifier check, and a wrong length fails the
  // size check. The digest size at offset 83 must be 1..64, and the pending length at offset 212
  // must be at most 128.
  const Case cases[] = {
      {"empty", {}, identifier},
      {"two bytes", {'b', '2'}, identifier},
      {"third magic byte", with(2, 'c'), identifier},
      {"212 bytes", common::Bytes(good.begin(), good.end() - 1), size},
      {"214 bytes", [&] { common::Bytes b = good; b.push_back(0); return b; }(), size},
      {"digest size 0", with(83, 0), size},
      {"digest size 65", with(83, 65), size},
      {"offset 129", with(212, 129), size},
  };
  for (const Case& c : cases) {
    auto d = New(32);
    d->Write(common::AsBytes("kept"));
    const common::Bytes before = *d->MarshalBinary();
    auto r = d->UnmarshalBinary(c.state);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // A refused import leaves the digest exactly as it was: its export before and after the
    // attempt must match.
    EXPECT_EQ(*d->MarshalBinary(), before) << c.name;
  }
  // The edges of the accepted ranges.
  auto d = New(32);
  // A pending length of 128, one full block kept back, is the largest accepted value. The next
  // import sets the size to 1, so Sum then returns a single byte.
  EXPECT_TRUE(d->UnmarshalBinary(with(212, 128)).has_value());
  EXPECT_TRUE(d->UnmarshalBinary(with(83, 1)).has_value());
  EXPECT_EQ(d->Sum({}).size(), 1u);
}

// Each row regroups one row of the BLAKE2b message schedule: the even and then the odd positions
// 0..7, followed by the same for positions 8..15. For example, row 1's leading 14, 4, 9, 13 are
// positions 0, 2, 4 and 6 of the schedule's second row.
TEST(Blake2bF, PrecomputedRows) {
  const std::array<uint8_t, 16> row0 = {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15};
  const std::array<uint8_t, 16> row1 = {14, 4, 9, 13, 10, 8, 15, 6, 1, 0, 11, 5, 12, 2, 7, 3};
  EXPECT_EQ(precomputed[0], row0);
  EXPECT_EQ(precomputed[1], row1);
}

TEST(Blake2bF, EIP152Vectors) {
  for (const Routine& r : Routines()) {
    if (!r.available) continue;
    for (const auto& v : testing::EIP152Vectors()) {
      if (v.rounds > 12) continue;  // vector 8 is the slow test
      auto h = v.h;
      r.fn(h, v.m, v.c0, v.c1, v.flag, v.rounds);
      EXPECT_EQ(LittleEndianHex(h), v.output) << r.name << " vector " << v.number;
    }
  }
}

TEST(Blake2bF, RFC7693RoundByRound) {
  // The one block of "abc" compressed with 0 to 12 rounds.
  std::array<uint64_t, 8> h0 = iv;
  // The parameter block for an unkeyed 64-byte digest: 0x40 is the output length, the key length
  // is 0, and fanout and depth are both 1.
  h0[0] ^= 0x01010040;
  std::array<uint64_t, 16> m{};
  // "abc" packed little-endian into the first word, with 'a' = 0x61 as the lowest byte.
  m[0] = 0x636261;
  auto cases = testutil::JSONCases(testutil::TestData("blake2b/rfc7693-appendixA.json"), "derived_f_outputs");
  ASSERT_EQ(cases.size(), 13u);
  for (const Routine& r : Routines()) {
    if (!r.available) continue;
    for (auto& c : cases) {
      auto h = h0;
      // The counter is 3 for the three input bytes, and an all-ones flag marks the final block.
      r.fn(h, m, 3, 0, ~uint64_t{0}, std::stoull(c["rounds"]));
      EXPECT_EQ(LittleEndianHex(h), c["h_out_le_bytes"]) << r.name << " rounds " << c["rounds"];
    }
  }
}

TEST(Blake2bF, VectorRoutinesMatchThePortableOne) {
  // A fixed seed makes the random inputs the same on every run.
  std::mt19937_64 rng(152);
  for (const Routine& r : Routines()) {
    if (!r.available) {
      std::cout << "[  SKIPPED ] " << r.name << ": not supported by this processor\n";
      continue;
    }
    // Round counts on both sides of 10 and 12 and well beyond, so every routine's handling of long
    // round counts is compared with the portable one.
    for (uint64_t rounds : {0, 1, 9, 10, 11, 12, 13, 20, 21, 100}) {
      for (int trial = 0; trial < 20; ++trial) {
        std::array<uint64_t, 8> h;
        std::array<uint64_t, 16> m;
        for (auto& w : h) w = rng();
        for (auto& w : m) w = rng();
        // The final-block flag alternates between 0 and all ones with the trial's parity.
        const uint64_t c0 = rng(), c1 = rng(), flag = trial % 2 ? ~uint64_t{0} : 0;
        auto want = h, got = h;
        fGeneric(want, m, c0, c1, flag, rounds);
        r.fn(got, m, c0, c1, flag, rounds);
        ASSERT_EQ(got, want) << r.name << " rounds " << rounds;
      }
    }
  }
}

TEST(Blake2b, RegisteredDigests) {
  struct Case {
    crypto::HashAlgorithm algorithm;
    int size;
  };
  for (Case c : {Case{crypto::HashAlgorithm::BLAKE2b_256, 32}, Case{crypto::HashAlgorithm::BLAKE2b_384, 48},
                 Case{crypto::HashAlgorithm::BLAKE2b_512, 64}}) {
    // Each registered BLAKE2b size must hash "abc" exactly as a directly created digest of that
    // size does.
    ASSERT_TRUE(crypto::HashAvailable(c.algorithm)) << c.size;
    auto h = crypto::NewHash(c.algorithm);
    EXPECT_EQ(h->Size(), c.size);
    h->Write(common::AsBytes("abc"));
    auto d = New(c.size);
    d->Write(common::AsBytes("abc"));
    EXPECT_EQ(h->Sum({}), d->Sum({})) << c.size;
  }
}

}  // namespace
}  // namespace quenbar::blake2b
