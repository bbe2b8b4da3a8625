/*
 * Checks the block header's RLP form and the helpers around it: encoding against public genesis
 * vectors, the optional tail written up to its last present field with 0x80 placeholders, decoding
 * and its refusals, copying, the size limits in SanityCheck, the body predicates, nonce text,
 * Size, the JSON form, and Block construction with its cached hash. Most tests build a header from
 * SampleHeader, change one thing through a case's set function, and compare the hex from Enc, or
 * the hash, with a value assembled by hand. The Block tests rely on NewBlock filling in the list
 * hashes and keeping its own copy of the header, and on Hash caching its result.
 */
#include "core/types/header.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/types/block.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "rlp/raw.h"
#include "testutil/testutil.h"

namespace quenbar::types {
namespace {

// Encodes into a fresh buffer and returns hex without a 0x prefix. A failed encode marks the test
// failed but still returns whatever was written.
std::string Enc(const Header& h) {
  rlp::EncoderBuffer w;
  auto r = h.EncodeRLP(w);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return common::Bytes2Hex(w.ToBytes());
}

big::Int HexInt(std::string_view s) {
  // Fixture numbers may or may not carry 0x. An empty digit string means zero, and the parse
  // result is taken as valid.
  if (common::Has0xPrefix(s)) s.remove_prefix(2);
  if (s.empty()) return 0;
  return *big::ParseDigits(s, 16);
}

// big::Uint64 narrows the value to 64 bits; the fixture's gas limits, times and nonces are read
// this way.
uint64_t HexU64(std::string_view s) { return big::Uint64(HexInt(s)); }

// A string field of one flat JSON object of the fixture.
std::string Field(const std::string& object, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  // Skips the whitespace characters JSON allows, so "key" : "value" with spaces still matches.
  auto skipSpace = [&](size_t i) { return object.find_first_not_of(" \t\n\v\f\r", i); };
  for (size_t at = object.find(quoted); at != std::string::npos; at = object.find(quoted, at + 1)) {
    size_t i = skipSpace(at + quoted.size());
    // An occurrence not followed by a colon and an opening quote is either a value or a non-string
    // field, so the search moves on. The returned value ends at the next quote and nothing is
    // unescaped.
    if (i == std::string::npos || object[i] != ':') continue;
    i = skipSpace(i + 1);
    if (i == std::string::npos || object[i] != '"') continue;
    const size_t end = object.find('"', i + 1);
    if (end != std::string::npos) return object.substr(i + 1, end - i - 1);
  }
  // A missing key fails the test but returns an empty string, so callers go on with zero-valued
  // fields.
  ADD_FAILURE() << "fixture lacks " << key;
  return "";
}

// The block encoding [header, [], []] of a block without transactions and uncles.
std::string BlockRLP(const Header& h) {
  rlp::EncoderBuffer w;
  // List returns the outer list's start. The header and the two empty lists go inside before
  // ListEnd writes the outer length.
  size_t l = w.List();
  EXPECT_TRUE(h.EncodeRLP(w).has_value());
  w.ListEnd(w.List());
  w.ListEnd(w.List());
  w.ListEnd(l);
  return common::Bytes2Hex(w.ToBytes());
}

Header GenesisHeader(const std::string& test, const common::Hash& root) {
  Header h;
  h.ParentHash = common::HexToHash(Field(test, "parentHash"));
  h.Coinbase = common::HexToAddress(Field(test, "coinbase"));
  h.Root = root;
  // The uncle, transaction and receipt hashes are left unset for NewBlock to fill in.
  h.Difficulty = HexInt(Field(test, "difficulty"));
  h.Number = 0;
  h.GasLimit = HexU64(Field(test, "gasLimit"));
  h.Time = HexU64(Field(test, "timestamp"));
  h.Extra = common::FromHex(Field(test, "extraData"));
  h.MixDigest = common::HexToHash(Field(test, "mixHash"));
  h.Nonce = EncodeNonce(HexU64(Field(test, "nonce")));
  return h;
}

TEST(Header, GenesisVectors) {
  std::string text = testutil::ReadFile(testutil::TestData("ethereum-tests/GenesisTests/basic_genesis_tests.json"));
  int seen = 0;
  for (const char* name : {"test1", "test2", "test3"}) {
    size_t at = text.find(std::string("\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    // The slice runs from the test name to the first '}' after its "result" key, so Field sees
    // only that test's members.
    std::string test = text.substr(at, text.find('}', text.find("\"result\"", at)) - at);
    std::string result = Field(test, "result");
    // The state root is the fourth header item: after the two list headers,
    // two hashes and the coinbase.
    common::Bytes raw = testutil::Hex(result);
    // The block list and the header list each start with a 3-byte head. Each hash takes 33 bytes
    // with its 0xa0 head and the coinbase takes 21 with its 0x94 head, so the root's bytes start
    // at 6 + 33 + 33 + 21 + 1 = 94 and end at 126.
    ASSERT_GE(raw.size(), 6u + 33 + 33 + 21 + 33);
    common::Hash root = common::BytesToHash(common::BytesView(raw).subspan(6 + 33 + 33 + 21 + 1, 32));

    // The root comes from the vector itself; every other header value comes from the fixture's
    // named fields.
    Block b = NewBlock(GenesisHeader(test, root), {}, {}, {}, nullptr);
    EXPECT_EQ(BlockRLP(b.header()), result) << name;
    common::Bytes header = testutil::Hex(Enc(b.header()));
    // The block hash is the digest of the header's encoding alone.
    EXPECT_EQ(b.Hash(), crypto::Keccak256Hash(header)) << name;

    // The header read back from the vector's block is the one we built.
    auto items = rlp::SplitList(raw);
    ASSERT_TRUE(items.has_value());
    // Split returns the first item and what follows it, so the header's bytes are the list content
    // minus that rest.
    auto first = rlp::Split(items->content);
    ASSERT_TRUE(first.has_value());
    auto decoded = DecodeHeader(items->content.first(items->content.size() - first->rest.size()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(*decoded, b.header()) << name;
    ++seen;
  }
  EXPECT_EQ(seen, 3);

  // The Ethereum mainnet genesis: its header fields and the given state root.
  std::string hashes = testutil::ReadFile(testutil::TestData("ethereum-tests/BasicTests/genesishashestest.json"));
  Header h;
  h.Root = common::HexToHash(Field(hashes, "genesis_state_root"));
  // Fields not set here stay at their defaults, and the expected encoding and hash must agree with
  // those defaults.
  h.Difficulty = big::Int(1) << 34;
  h.Number = 0;
  h.GasLimit = 5000;
  h.Extra = testutil::Hex("11bbe8db4e347b4e8c937c1c8370e4b5ed33adb3db69cbdb7a38e1e50b1b82fa");
  h.Nonce = EncodeNonce(0x42);
  Block mainnet = NewBlock(h, {}, {}, {}, nullptr);
  EXPECT_EQ(BlockRLP(mainnet.header()), Field(hashes, "genesis_rlp_hex"));
  EXPECT_EQ(mainnet.Hash().Hex(), "0x" + Field(hashes, "genesis_hash"));
}

// The 15-item list of `h` with `tail` appended to its items.
std::string WithTail(const Header& h, const std::string& tail) {
  common::Bytes base = testutil::Hex(Enc(h));
  auto list = rlp::SplitList(base);
  EXPECT_TRUE(list.has_value());
  // SampleHeader carries no optional field, so the base list must hold exactly the 15 fixed items.
  EXPECT_EQ(rlp::CountValues(list->content).count, 15u);
  common::Bytes content(list->content.begin(), list->content.end());
  common::Bytes t = testutil::Hex(tail);
  content.insert(content.end(), t.begin(), t.end());
  uint8_t prefix[9];
  // PutHead writes the list head for the grown content into at most 9 bytes (one type byte and up
  // to eight length bytes) and returns how many it used.
  size_t n = rlp::PutHead(prefix, 0xc0, content.size());
  return common::Bytes2Hex(common::BytesView(prefix, n)) + common::Bytes2Hex(content);
}

// 131072 is 2^17. No optional tail field is set, so the encoding is the 15-item list.
Header SampleHeader() {
  Header h;
  h.ParentHash = common::HexToHash("0x01");
  h.UncleHash = EmptyUncleHash;
  h.Coinbase = common::HexToAddress("0x3333333333333333333333333333333333333333");
  h.Root = EmptyRootHash;
  h.TxHash = EmptyTxsHash;
  h.ReceiptHash = EmptyReceiptsHash;
  h.Difficulty = 131072;
  h.Number = 1;
  h.GasLimit = 30000000;
  h.GasUsed = 21000;
  h.Time = 1700000000;
  h.Extra = {0xca, 0xfe};
  h.Nonce = EncodeNonce(7);
  return h;
}

TEST(Header, OptionalTailIsWrittenUpToItsLastPresentField) {
  const std::string hashA(64, 'a'), hashB(64, 'b');
  struct Case {
    const char* name;
    std::function<void(Header&)> set;
    std::string tail;
    size_t items;
    bool sameAfterDecode;  // false: 0x80 placeholders stand for absent fields
  };
  // Each absent field before the last present one is written as 0x80. 1000000000 is 0x3b9aca00, a
  // 4-byte string with head 0x84. A zero base fee is the empty string 0x80. ExcessBlobGas 0x20000
  // alone needs three placeholders followed by 83 020000, giving 19 items. 128 needs head 0x81
  // because single-byte strings stop at 0x7f.
  const Case cases[] = {
      {"none", [](Header&) {}, "", 15, true},
      {"base fee", [](Header& h) { h.BaseFee = 1000000000; }, "843b9aca00", 16, true},
      {"zero base fee", [](Header& h) { h.BaseFee = 0; }, "80", 16, true},
      {"withdrawals", [&](Header& h) { h.WithdrawalsHash = common::HexToHash(hashA); }, "80a0" + hashA, 17, false},
      {"base fee and withdrawals",
       [&](Header& h) {
         h.BaseFee = 7;
         h.WithdrawalsHash = EmptyWithdrawalsHash;
       },
       "07a0" + EmptyWithdrawalsHash.Hex().substr(2), 17, true},
      {"blob gas", [](Header& h) { h.ExcessBlobGas = 0x20000; }, "80808083020000", 19, false},
      {"beacon root only", [&](Header& h) { h.ParentBeaconRoot = common::HexToHash(hashB); },
       "80808080a0" + hashB, 20, false},
      {"all",
       [&](Header& h) {
         h.BaseFee = 1;
         h.WithdrawalsHash = common::HexToHash(hashA);
         h.BlobGasUsed = 0;
         h.ExcessBlobGas = 128;
         h.ParentBeaconRoot = common::HexToHash(hashB);
       },
       "01a0" + hashA + "808180a0" + hashB, 20, true},
  };
  const Header base = SampleHeader();
  for (const auto& c : cases) {
    Header h = base;
    c.set(h);
    // The expected bytes are built from the base header, so only the tail differs from the 15-item
    // encoding.
    std::string want = WithTail(base, c.tail);
    EXPECT_EQ(Enc(h), want) << c.name;
    EXPECT_EQ(rlp::CountValues(rlp::SplitList(testutil::Hex(want))->content).count, c.items) << c.name;
    EXPECT_EQ(h.Hash(), crypto::Keccak256Hash(testutil::Hex(want))) << c.name;

    // Every encoding without a withdrawals placeholder reads back into a
    // header with the same encoding; the placeholder lacks a hash's 32 bytes.
    auto back = DecodeHeader(testutil::Hex(want));
    // Decoding 0x80 into the withdrawals slot fails because an empty string is not 32 bytes. The
    // blob gas and beacon-root-only cases put a placeholder there. The withdrawals case has one
    // only at the base fee, which decodes as a present zero.
    if (c.sameAfterDecode || h.WithdrawalsHash) {
      ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().Message();
      EXPECT_EQ(Enc(*back), want) << c.name;
      EXPECT_EQ(back->Hash(), h.Hash()) << c.name;
      EXPECT_EQ(*back == h, c.sameAfterDecode) << c.name;  // else a base fee placeholder reads as zero
    } else {
      ASSERT_FALSE(back.has_value()) << c.name;
      EXPECT_EQ(back.error().Message(),
                "rlp: input string too short for common::Hash, decoding into (types::Header).WithdrawalsHash")
          << c.name;
    }
  }
}

TEST(Header, DecodingRefusesMalformedLists) {
  const common::Bytes good = testutil::Hex(Enc(SampleHeader()));
  auto list = rlp::SplitList(good);
  ASSERT_TRUE(list.has_value());
  auto relist = [](common::BytesView content) {
    common::Bytes out(9);
    out.resize(rlp::PutHead(out.data(), 0xc0, content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  // 14 items: the nonce is missing and it is not optional.
  auto last = list->content.size() - 9;
  common::Bytes fourteen = relist(list->content.first(last));
  // 21 items: one more than the tail holds.
  common::Bytes tail = testutil::Hex("80a0" + std::string(64, '2') + "8080a0" + std::string(64, '1') + "80");
  common::Bytes withTail(list->content.begin(), list->content.end());
  withTail.insert(withTail.end(), tail.begin(), tail.end());
  common::Bytes twentyOne = relist(withTail);
  // A 31-byte state root.
  common::Bytes shortRoot = good;
  // The header list's own head is 3 bytes because the encoded bloom alone is 259 bytes. After the
  // parent hash, uncle hash and coinbase sits the root's 0xa0 head, and replacing it with 0x9f
  // announces only 31 bytes.
  shortRoot[3 + 33 + 33 + 21] = 0x9f;

  struct Case {
    const char* name;
    common::Bytes in;
    const char* want;
  };
  const Case cases[] = {
      {"14 items", fourteen, "rlp: too few elements for types::Header"},
      {"21 items", twentyOne, "rlp: input list has too many elements for types::Header"},
      {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }(), "rlp: input contains more than one value"},
      {"not a list", testutil::Hex("80"), "rlp: expected input list for types::Header"},
      {"31-byte state root", shortRoot,
       "rlp: input string too short for common::Hash, decoding into (types::Header).Root"},
  };
  for (const auto& c : cases) {
    auto r = DecodeHeader(c.in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(Header, AbsentDifficultyEncodesAsZero) {
  Header absent = SampleHeader();
  // Absent Difficulty and Number encode as 0x80, the same as zero, so both headers share bytes and
  // hash. CopyHeader turns the absent values into present zeros.
  absent.Difficulty.reset();
  absent.Number.reset();
  Header zero = SampleHeader();
  zero.Difficulty = 0;
  zero.Number = 0;
  EXPECT_EQ(Enc(absent), Enc(zero));
  EXPECT_EQ(absent.Hash(), zero.Hash());
  Header copy = CopyHeader(absent);
  ASSERT_TRUE(copy.Difficulty.has_value());
  ASSERT_TRUE(copy.Number.has_value());
  EXPECT_EQ(*copy.Difficulty, 0);
  EXPECT_EQ(copy, zero);
}

TEST(Header, NegativeIntegersHaveNoEncoding) {
  // Pointers to members loop over the three big-integer fields, setting each to -1 in turn.
  for (auto field : {&Header::Difficulty, &Header::Number, &Header::BaseFee}) {
    Header h = SampleHeader();
    h.*field = -1;
    rlp::EncoderBuffer w;
    auto r = h.EncodeRLP(w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "rlp: cannot encode negative big.Int");
    // The checked hash reports it; the pooled encoder it used is fine for
    // the next hash.
    auto hash = rlpHashChecked(h);
    ASSERT_FALSE(hash.has_value());
    EXPECT_TRUE(hash.error().Is(rlp::ErrNegativeBigInt));
    EXPECT_EQ(rlpHashChecked(SampleHeader()).value(), SampleHeader().Hash());
  }
}

TEST(HeaderDeathTest, HashOfAnUnencodableHeaderStopsWithTheReason) {
  Header h = SampleHeader();
  h.Difficulty = -1;
  // ^ and $ anchor the whole output, so the process must exit with code 2 and print exactly this
  // one line.
  EXPECT_EXIT((void)h.Hash(), ::testing::ExitedWithCode(2),
              "^types: hash of a value that cannot be encoded: rlp: cannot encode negative big.Int\n$");
}

TEST(Header, CopyIsIndependent) {
  Header h = SampleHeader();
  h.BaseFee = 5;
  h.WithdrawalsHash = EmptyWithdrawalsHash;
  Header c = CopyHeader(h);
  EXPECT_EQ(c, h);
  // Changes to the copy's bytes and optional values must not reach h, so CopyHeader copies Extra
  // and each present optional value.
  c.Extra[0] = 0;
  *c.BaseFee = 6;
  *c.Difficulty = 1;
  *c.WithdrawalsHash = common::Hash{};
  EXPECT_EQ(h.Extra[0], 0xca);
  EXPECT_EQ(*h.BaseFee, 5);
  EXPECT_EQ(*h.Difficulty, 131072);
  EXPECT_EQ(*h.WithdrawalsHash, EmptyWithdrawalsHash);
  // A base fee absent in the source stays absent in the copy, unlike Difficulty and Number, which
  // a copy makes present.
  EXPECT_FALSE(CopyHeader(SampleHeader()).BaseFee.has_value());
}

TEST(Header, SanityCheck) {
  struct Case {
    const char* name;
    std::function<void(Header&)> set;
    std::string want;  // empty: passes
  };
  // The limits as the cases show them: a number of at most 64 bits, a difficulty of at most 80
  // bits, extra data of at most 102400 bytes and a base fee of at most 256 bits. A negative number
  // also fails and reports its magnitude's bit length, so -1 gives bitlen 1.
  const Case cases[] = {
      {"largest number", [](Header& h) { h.Number = big::Int(UINT64_MAX); }, ""},
      {"number 2^64", [](Header& h) { h.Number = big::Int(1) << 64; }, "too large block number: bitlen 65"},
      {"number -1", [](Header& h) { h.Number = -1; }, "too large block number: bitlen 1"},
      {"difficulty of 80 bits", [](Header& h) { h.Difficulty = (big::Int(1) << 80) - 1; }, ""},
      {"difficulty of 81 bits", [](Header& h) { h.Difficulty = big::Int(1) << 80; },
       "too large block difficulty: bitlen 81"},
      {"extra of 102400 bytes", [](Header& h) { h.Extra.assign(102400, 1); }, ""},
      {"extra of 102401 bytes", [](Header& h) { h.Extra.assign(102401, 1); },
       "too large block extradata: size 102401"},
      {"base fee of 256 bits", [](Header& h) { h.BaseFee = (big::Int(1) << 256) - 1; }, ""},
      {"base fee of 257 bits", [](Header& h) { h.BaseFee = big::Int(1) << 256; }, "too large base fee: bitlen 257"},
      {"absent values", [](Header& h) { h.Number.reset(), h.Difficulty.reset(); }, ""},
      {"number checked first",
       [](Header& h) {
         h.Number = big::Int(1) << 64;
         h.Difficulty = big::Int(1) << 90;
       },
       "too large block number: bitlen 65"},
  };
  for (const auto& c : cases) {
    Header h = SampleHeader();
    c.set(h);
    auto r = h.SanityCheck();
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

TEST(Header, BodyPredicates) {
  const common::Hash other = common::HexToHash("0x05");
  struct Case {
    const char* name;
    std::function<void(Header&)> set;
    bool certificate;
    bool emptyBody;
  };
  // EmptyBody requires the empty transaction hash. Without withdrawals it also requires the empty
  // uncle hash; with withdrawals it requires the empty withdrawals hash instead and ignores the
  // uncle hash. A nonce starting with the exact upper-case bytes Q N B R counts as a certificate,
  // and such a header does not count as having an empty body here even with every list empty.
  const Case cases[] = {
      {"empty lists", [](Header&) {}, false, true},
      {"uncles", [&](Header& h) { h.UncleHash = other; }, false, false},
      {"transactions", [&](Header& h) { h.TxHash = other; }, false, false},
      {"withdrawals ignore uncles",
       [&](Header& h) {
         h.UncleHash = other;
         h.WithdrawalsHash = EmptyWithdrawalsHash;
       },
       false, true},
      {"withdrawals present", [&](Header& h) { h.WithdrawalsHash = other; }, false, false},
      {"certificate", [](Header& h) { h.Nonce = BlockNonce{{{'Q', 'N', 'B', 'R', 0, 0, 0, 1}}}; }, true, false},
      {"lower-case marker", [](Header& h) { h.Nonce = BlockNonce{{{'q', 'N', 'B', 'R', 0, 0, 0, 1}}}; }, false,
       true},
      {"marker off by one byte", [](Header& h) { h.Nonce = BlockNonce{{{'Q', 'N', 'B', 'S', 0, 0, 0, 0}}}; },
       false, true},
  };
  for (const auto& c : cases) {
    Header h = SampleHeader();
    c.set(h);
    EXPECT_EQ(h.HasPUoWCertificate(), c.certificate) << c.name;
    EXPECT_EQ(h.EmptyBody(), c.emptyBody) << c.name;
  }
  Header h = SampleHeader();
  // EmptyReceipts compares ReceiptHash alone with the empty receipts hash.
  EXPECT_TRUE(h.EmptyReceipts());
  h.ReceiptHash = other;
  EXPECT_FALSE(h.EmptyReceipts());
}

TEST(BlockNonce, TextForm) {
  // The eight bytes are big-endian, so the text is the value as 16 zero-padded hex digits.
  BlockNonce n = EncodeNonce(0x0102030405060708);
  EXPECT_EQ(n.MarshalText(), "0x0102030405060708");
  EXPECT_EQ(n.Uint64(), 0x0102030405060708u);

  BlockNonce back;
  // Reading accepts an upper-case 0X prefix and mixed-case digits.
  ASSERT_TRUE(back.UnmarshalText("0XA1B2c3d4e5f60718").has_value());
  EXPECT_EQ(back.Uint64(), 0xa1b2c3d4e5f60718u);

  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"0x01", "hex string has length 2, want 16 for BlockNonce"},
      {"0102030405060708", "hex string without 0x prefix"},
      {"0x010203040506070", "hex string of odd length"},
      {"0x010203040506070g", "invalid hex string"},
  };
  for (const auto& c : cases) {
    // Each refused text leaves the nonce as it was.
    BlockNonce keep = n;
    auto r = keep.UnmarshalText(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
    EXPECT_EQ(keep, n) << c.text;
  }
}

TEST(Header, SizeCountsRecordExtraAndIntegerBytes) {
  Header h = SampleHeader();  // difficulty 2^17 (18 bits), number 1 (1 bit)
  double base = h.Size().bytes - static_cast<double>(h.Extra.size()) - 2;  // (18 + 1) / 8
  EXPECT_GT(base, 0);
  h.Extra.assign(100, 0);
  h.BaseFee = big::Int(1) << 62;  // 63 bits: (18 + 1 + 63) / 8 = 10
  // The integers' bit lengths are summed before dividing by eight once: 18 + 1 + 63 = 82 gives 10,
  // where dividing each field separately would give 9.
  EXPECT_EQ(h.Size().bytes, base + 100 + 10);
  h.Difficulty.reset();
  h.Number.reset();
  // With Difficulty and Number absent, only the base fee's 63 bits count: 63 / 8 = 7.
  EXPECT_EQ(h.Size().bytes, base + 100 + 7);
}

// Sets only the 15 fixed fields, with the bloom ending in 0102, so every optional JSON member
// prints as null.
Header JSONSampleHeader() {
  Header h;
  h.ParentHash = common::HexToHash("0x" + std::string(64, '1'));
  h.UncleHash = EmptyUncleHash;
  h.Coinbase = common::HexToAddress("0x3333333333333333333333333333333333333333");
  h.Root = common::HexToHash("0x" + std::string(64, '4'));
  h.TxHash = EmptyTxsHash;
  h.ReceiptHash = EmptyReceiptsHash;
  h.Bloom.SetBytes(testutil::Hex("0102"));
  h.Difficulty = 0x20000;
  h.Number = 0;
  h.GasLimit = 30000000;
  h.GasUsed = 0;
  h.Time = 0x5f5e100;
  h.Extra = {0xca, 0xfe};
  h.MixDigest = common::HexToHash("0x" + std::string(64, 'e'));
  h.Nonce = EncodeNonce(0x42);
  return h;
}

// Supplies the zeros that pad the bloom hex before its final 0102.
std::string Z(size_t n) { return std::string(n, '0'); }

TEST(HeaderJSON, WritesEveryKeyInOrder) {
  Header h = JSONSampleHeader();
  // Numbers print in minimal hex, the nonce in all 16 digits, each absent optional as null, and
  // the hash last, taken from the header itself.
  const std::string want =
      "{\"parentHash\":\"0x" + std::string(64, '1') + "\",\"sha3Uncles\":\"" + EmptyUncleHash.Hex() +
      "\",\"miner\":\"0x3333333333333333333333333333333333333333\",\"stateRoot\":\"0x" + std::string(64, '4') +
      "\",\"transactionsRoot\":\"" + EmptyTxsHash.Hex() + "\",\"receiptsRoot\":\"" + EmptyReceiptsHash.Hex() +
      "\",\"logsBloom\":\"0x" + Z(508) + "0102\",\"difficulty\":\"0x20000\",\"number\":\"0x0\",\"gasLimit\":"
      "\"0x1c9c380\",\"gasUsed\":\"0x0\",\"timestamp\":\"0x5f5e100\",\"extraData\":\"0xcafe\",\"mixHash\":\"0x" +
      std::string(64, 'e') +
      "\",\"nonce\":\"0x0000000000000042\",\"baseFeePerGas\":null,\"withdrawalsRoot\":null,\"blobGasUsed\":null,"
      "\"excessBlobGas\":null,\"parentBeaconBlockRoot\":null,\"hash\":\"" +
      h.Hash().Hex() + "\"}";
  EXPECT_EQ(h.MarshalJSON(), want);

  h.Difficulty.reset();
  h.BaseFee = 7;
  // A present zero excess blob gas prints 0x0, while the absent difficulty prints null.
  h.ExcessBlobGas = 0;
  std::string tail = h.MarshalJSON();
  EXPECT_NE(tail.find("\"difficulty\":null,"), std::string::npos);
  EXPECT_NE(tail.find("\"baseFeePerGas\":\"0x7\",\"withdrawalsRoot\":null,\"blobGasUsed\":null,"
                      "\"excessBlobGas\":\"0x0\",\"parentBeaconBlockRoot\":null"),
            std::string::npos);
}

TEST(HeaderJSON, RoundTripsEveryTailLength) {
  struct Case {
    const char* name;
    std::function<void(Header&)> set;
  };
  // Each case leaves the tail at a different item count; the beacon root alone still reaches 20
  // because placeholders fill the gaps before it.
  const Case cases[] = {
      {"15 items", [](Header&) {}},
      {"16 items", [](Header& h) { h.BaseFee = 1000000000; }},
      {"17 items",
       [](Header& h) {
         h.BaseFee = 0;
         h.WithdrawalsHash = EmptyWithdrawalsHash;
       }},
      {"20 items, beacon root only", [](Header& h) { h.ParentBeaconRoot = common::HexToHash("0x0b"); }},
      {"20 items",
       [](Header& h) {
         // Values beyond 64 bits, and the 64-bit maximum, must survive the round trip unchanged.
         h.BaseFee = big::Int(1) << 200;
         h.WithdrawalsHash = EmptyWithdrawalsHash;
         h.BlobGasUsed = 131072;
         h.ExcessBlobGas = UINT64_MAX;
         h.ParentBeaconRoot = common::HexToHash("0x0b");
       }},
  };
  for (const auto& c : cases) {
    Header h = JSONSampleHeader();
    c.set(h);
    Header back;
    auto r = back.UnmarshalJSON(h.MarshalJSON());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(back, h) << c.name;
    EXPECT_EQ(back.Hash(), h.Hash()) << c.name;
  }
}

// The sample's JSON with one member replaced by `value`, or removed when
// `value` is empty. Member values of the sample hold no ',' or '}'.
std::string Edited(const std::string& key, const std::string& value) {
  std::string json = JSONSampleHeader().MarshalJSON();
  size_t at = json.find("\"" + key + "\":");
  // The cut relies on no sample value containing ',' or '}'.
  size_t end = json.find_first_of(",}", at);
  if (!value.empty()) return json.substr(0, at) + "\"" + key + "\":" + value + json.substr(end);
  if (json[end] == ',') return json.substr(0, at) + json.substr(end + 1);  // the member and its comma
  // For the last member, at - 1 is the preceding comma, so the closing '}' stays.
  return json.substr(0, at - 1) + json.substr(end);                        // the last member and the comma before
}

TEST(HeaderJSON, RequiredFieldsInTableOrder) {
  const char* required[] = {"parentHash", "sha3Uncles", "stateRoot", "transactionsRoot", "receiptsRoot",
                            "logsBloom",  "difficulty", "number",    "gasLimit",         "gasUsed",
                            "timestamp",  "extraData"};
  for (const char* key : required) {
    // Each required key is tried both removed and set to null; both give the same message.
    for (const std::string& value : {std::string(), std::string("null")}) {
      Header h;
      h.Time = 99;  // untouched when the reading stops before it
      auto r = h.UnmarshalJSON(Edited(key, value));
      ASSERT_FALSE(r.has_value()) << key << value;
      EXPECT_EQ(r.error().Message(), fmt::format("missing required field '{}' for Header", key)) << value;
      // Everything before the missing field is set, nothing after it.
      bool before = std::string_view(key) != "parentHash";
      EXPECT_EQ(h.ParentHash == JSONSampleHeader().ParentHash, before) << key;
      // timestamp precedes extraData, so only a missing extraData finds Time already read.
      bool timeTaken = std::string_view(key) == "extraData";
      EXPECT_EQ(h.Time, timeTaken ? JSONSampleHeader().Time : 99) << key;
    }
  }

  // The optional fields keep what the header held.
  Header h;
  h.Nonce = EncodeNonce(5);
  // The nonce 5 and base fee 3 must survive a JSON that lacks nonce and has baseFeePerGas as null.
  h.BaseFee = 3;
  std::string json = Edited("nonce", "");
  ASSERT_TRUE(h.UnmarshalJSON(json).has_value());
  EXPECT_EQ(h.Nonce.Uint64(), 5u);
  EXPECT_EQ(h.BaseFee, big::Int(3));  // null leaves it as it was
  EXPECT_FALSE(h.WithdrawalsHash.has_value());
}

TEST(HeaderJSON, BadInputChangesNothing) {
  const Header before = JSONSampleHeader();
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  };
  const Case cases[] = {
      {"truncated", before.MarshalJSON().substr(0, 40), nullptr},
      {"nonce too short", Edited("nonce", "\"0x01\""), "hex string has length 2, want 16 for BlockNonce"},
      {"bloom not a string", Edited("logsBloom", "12"),
       "json: cannot unmarshal number 12 into Go struct field Header.logsBloom of type types.Bloom"},
      {"number with leading zero", Edited("number", "\"0x01\""), nullptr},
  };
  for (const auto& c : cases) {
    Header h = JSONSampleHeader();
    h.Time = 1;
    Header kept = h;
    auto r = h.UnmarshalJSON(c.json);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
    // A refusal leaves every field as it was, including those before the bad member.
    EXPECT_EQ(h, kept) << c.name;
  }

  // "hash" and unknown keys are ignored.
  Header h;
  // The hash member is not read, so even a value that is not a hash is accepted there.
  ASSERT_TRUE(h.UnmarshalJSON(Edited("hash", "\"not a hash\"")).has_value());
  EXPECT_EQ(h, before);
  Header g;
  std::string extra = before.MarshalJSON();
  // An unknown size member inserted after '{' is skipped.
  extra.insert(1, "\"size\":\"0x10\",");
  ASSERT_TRUE(g.UnmarshalJSON(extra).has_value());
  EXPECT_EQ(g, before);
}

Header BlockSampleHeader() {
  Header h;
  h.Root = common::HexToHash("0x" + std::string(64, 'd'));
  h.Difficulty = 0x20000;
  h.Number = 0;
  h.GasLimit = 30000000;
  h.Bloom.SetBytes(testutil::Hex("0102"));
  // NewBlock overwrites this with the digest of its empty transaction list.
  h.TxHash = common::HexToHash("0x99");  // overwritten by the block
  return h;
}

TEST(Block, EmptyListsGetTheEmptyHashes) {
  Header h = BlockSampleHeader();
  h.Difficulty.reset();
  const Header before = h;
  // Empty transaction, uncle and receipt lists give the empty digests, whatever TxHash held
  // before.
  Block b = NewBlock(h, {}, {}, {}, nullptr);
  EXPECT_EQ(b.header().TxHash.Hex(), "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(b.header().ReceiptHash.Hex(), "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(b.header().UncleHash.Hex(), "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
  EXPECT_EQ(b.header().Bloom, h.Bloom);
  // The block's copy turns the absent difficulty into zero, while h keeps it absent.
  EXPECT_EQ(b.header().Difficulty, big::Int(0));
  EXPECT_EQ(h, before);  // the block holds its own copy
  EXPECT_TRUE(b.uncles().empty());
  EXPECT_TRUE(b.transactions().empty());
  EXPECT_FALSE(b.withdrawals().has_value());
}

TEST(Block, HashIsComputedOnce) {
  Block b = NewBlock(BlockSampleHeader(), {}, {}, {}, nullptr);
  // The header is encoded up front so the expected hash can be checked at the end.
  rlp::EncoderBuffer w;
  ASSERT_TRUE(b.header().EncodeRLP(w).has_value());
  uint64_t before = crypto::KeccakCallCount();
  common::Hash first = b.Hash();
  uint64_t afterFirst = crypto::KeccakCallCount();
  EXPECT_EQ(b.Hash(), first);
  // A second call makes no Keccak call, so the first result is cached.
  EXPECT_EQ(crypto::KeccakCallCount(), afterFirst);
  EXPECT_GT(afterFirst, before);

  // Copying the block carries the cached hash, so the copy needs no new Keccak call.
  Block copy = b;  // the cache travels with the copy
  EXPECT_EQ(copy.Hash(), first);
  EXPECT_EQ(crypto::KeccakCallCount(), afterFirst);
  EXPECT_EQ(first, crypto::Keccak256Hash(w.ToBytes()));
}

TEST(Block, ConcurrentHashCallsAgree) {
  Block b = NewBlock(BlockSampleHeader(), {}, {}, {}, nullptr);
  common::Hash got[8];
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and all threads are joined before any result is read,
  // so the threads share only b.
  for (auto& g : got) threads.emplace_back([&] { g = b.Hash(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, b.header().Hash());
}

TEST(Block, WithWithdrawals) {
  Block b = NewBlock(BlockSampleHeader(), {}, {}, {}, nullptr);
  common::Hash h = b.Hash();

  Block empty = b.WithWithdrawals(Withdrawals{});
  ASSERT_TRUE(empty.withdrawals().has_value());
  EXPECT_TRUE(empty.withdrawals()->empty());
  EXPECT_EQ(empty.Hash(), h);
  // The new block shares the header object, so its hash matches without recomputation.
  EXPECT_EQ(&empty.header(), &b.header());  // shared, not copied

  auto w = std::make_shared<Withdrawal>(Withdrawal{1, 2, common::HexToAddress("0x01"), 3});
  Withdrawals list = {w};
  Block with = b.WithWithdrawals(list);
  // Clearing the source list after the call leaves the block's list intact, so WithWithdrawals
  // keeps its own list of the shared pointers.
  list.clear();
  ASSERT_EQ(with.withdrawals()->size(), 1u);
  EXPECT_EQ((*with.withdrawals())[0], w);
  EXPECT_FALSE(b.withdrawals().has_value());
  // Passing nullopt yields a block with no withdrawals at all.
  EXPECT_FALSE(with.WithWithdrawals(std::nullopt).withdrawals().has_value());
}

TEST(Block, UnclesAreHashedAndCopied) {
  Header uncle = BlockSampleHeader();
  uncle.Number.reset();
  Block b = NewBlock(BlockSampleHeader(), {}, {uncle}, {}, nullptr);

  rlp::EncoderBuffer w;
  // The uncle hash is the digest of an RLP list holding each uncle's encoding, and the uncle's
  // absent Number encodes as 0x80, the same as zero.
  size_t l = w.List();
  ASSERT_TRUE(uncle.EncodeRLP(w).has_value());
  w.ListEnd(l);
  EXPECT_EQ(b.header().UncleHash, crypto::Keccak256Hash(w.ToBytes()));
  EXPECT_EQ(CalcUncleHash({uncle}), b.header().UncleHash);
  EXPECT_EQ(CalcUncleHash({}), EmptyUncleHash);
  ASSERT_EQ(b.uncles().size(), 1u);
  // The block keeps copies of its uncles, and copying turned the absent number into a present
  // zero.
  EXPECT_EQ(b.uncles()[0].Number, big::Int(0));  // copies make absent integers zero
}

}  // namespace
}  // namespace quenbar::types
