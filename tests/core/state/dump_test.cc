#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/state/dump.h"
#include "statetest.h"
#include "triedb/hashdb/hashdb.h"
#include "triedb/pathdb/pathdb.h"

namespace quenbar::state {
namespace {

using statetest::Addr;
using statetest::Slot;

// A store whose node database records preimages, so that the dump finds
// addresses and slot keys; Plain() reopens the same store without them.
struct PreimageEnv {
  std::shared_ptr<statetest::RecordingStore> store = std::make_shared<statetest::RecordingStore>();
  std::unique_ptr<ethdb::Database> disk = rawdb::NewDatabase(store);
  triedb::Config config{.Preimages = true, .IsVerkle = false, .HashDB = &hashdb::Defaults, .PathDB = nullptr};
  std::shared_ptr<triedb::Database> triedb{triedb::NewDatabase(*disk, &config)};
  std::shared_ptr<Database> db = NewDatabaseWithNodeDB(*disk, triedb);

  std::unique_ptr<StateDB> Open(const common::Hash& root) const { return std::move(*New(root, db, nullptr)); }
  statetest::Env Plain() const { return statetest::Env(store); }
};

// Two accounts: one with code and two slots, one plain. Their hashed keys
// order them B before A.
const common::Address A = Addr(1);
const common::Address B = Addr(2);

common::Hash buildSmallState(PreimageEnv& env) {
  auto s = env.Open(types::EmptyRootHash);
  s->AddBalance(A, uint256::Int(1000000000000000000ull));
  s->SetNonce(A, 5);
  s->SetCode(A, common::Bytes{0x60, 0x00, 0x60, 0x00});
  s->SetState(A, Slot(1), Slot(1));
  s->SetState(A, Slot(2), common::HexToHash("0x0102030405060708091011121314151617181920212223242526272829303132"));
  s->AddBalance(B, uint256::Int(7));
  auto root = s->Commit(0, false);
  EXPECT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(env.triedb->Commit(*root, false));
  return *root;
}

const common::Hash kSmallRoot = common::HexToHash("0x9c03f96bd99e2b9085c34c4dbb57bf785dfae2c68ff1c07fac25616ac574573c");
// The hashed keys of A and B.
constexpr std::string_view kKeyA = "0x980caa019e608b9e2fd2bf59ba120e527eb9f3d9350c6a78f8a292f5b7e2cdf9";
constexpr std::string_view kKeyB = "0x1e686659f63ee279a781d488afed6397e213868041ba3f4cd426541d240ffa12";

TEST(Dump, EmptyStateHasTheEmptyRootAndNoAccounts) {
  statetest::Env env;
  auto s = env.Open();
  EXPECT_EQ(s->Dump(), R"json({
    "root": "56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421",
    "accounts": {}
})json");
  std::ostringstream out;
  JSONStreamWriter w(out);
  s->IterativeDump(nullptr, w);
  EXPECT_EQ(out.str(), "{\"root\":\"0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421\"}\n");
}

// Accounts under their checksum addresses in byte order ("0xAA" before
// "0xAa"), "code" and "storage" only where there are some, slot values in
// hex without prefix and leading zero bytes.
TEST(Dump, SmallStateWithPreimages) {
  PreimageEnv env;
  ASSERT_EQ(buildSmallState(env), kSmallRoot);
  auto s = env.Open(kSmallRoot);
  EXPECT_EQ(s->Dump(), R"json({
    "root": "9c03f96bd99e2b9085c34c4dbb57bf785dfae2c68ff1c07fac25616ac574573c",
    "accounts": {
        "0xAA00000000000000000000000000000000000001": {
            "balance": "1000000000000000000",
            "nonce": 5,
            "root": "0x28f5bdb80549aaf884988997a4b9f67ff1bc24843e3067e844bfbc3734acdd68",
            "codeHash": "0x5e3ce470a8506d55e59815db7232a08774174ae0c7fdb2fbc81a49e4e242b0d6",
            "code": "0x60006000",
            "storage": {
                "0x0000000000000000000000000000000000000000000000000000000000000001": "01",
                "0x0000000000000000000000000000000000000000000000000000000000000002": "0102030405060708091011121314151617181920212223242526272829303132"
            },
            "address": "0xaa00000000000000000000000000000000000001",
            "key": "0x980caa019e608b9e2fd2bf59ba120e527eb9f3d9350c6a78f8a292f5b7e2cdf9"
        },
        "0xAa00000000000000000000000000000000000002": {
            "balance": "7",
            "nonce": 0,
            "root": "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421",
            "codeHash": "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470",
            "address": "0xaa00000000000000000000000000000000000002",
            "key": "0x1e686659f63ee279a781d488afed6397e213868041ba3f4cd426541d240ffa12"
        }
    }
})json");

  // The stream form: the root with "0x", then the accounts in hashed-key
  // order, one compact object per line.
  std::ostringstream out;
  JSONStreamWriter w(out);
  DumpConfig conf;
  conf.SkipCode = conf.SkipStorage = true;
  s->IterativeDump(&conf, w);
  EXPECT_EQ(out.str(),
            "{\"root\":\"0x9c03f96bd99e2b9085c34c4dbb57bf785dfae2c68ff1c07fac25616ac574573c\"}\n"
            "{\"balance\":\"7\",\"nonce\":0,\"root\":"
            "\"0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421\",\"codeHash\":"
            "\"0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470\",\"address\":"
            "\"0xaa00000000000000000000000000000000000002\",\"key\":"
            "\"0x1e686659f63ee279a781d488afed6397e213868041ba3f4cd426541d240ffa12\"}\n"
            "{\"balance\":\"1000000000000000000\",\"nonce\":5,\"root\":"
            "\"0x28f5bdb80549aaf884988997a4b9f67ff1bc24843e3067e844bfbc3734acdd68\",\"codeHash\":"
            "\"0x5e3ce470a8506d55e59815db7232a08774174ae0c7fdb2fbc81a49e4e242b0d6\",\"address\":"
            "\"0xaa00000000000000000000000000000000000001\",\"key\":"
            "\"0x980caa019e608b9e2fd2bf59ba120e527eb9f3d9350c6a78f8a292f5b7e2cdf9\"}\n");
}

// A dump is a library call: it prints nothing unless handed a stream.
TEST(Dump, PrintsNothingByItself) {
  PreimageEnv env;
  ASSERT_EQ(buildSmallState(env), kSmallRoot);
  auto s = env.Open(kSmallRoot);
  std::ostringstream out;
  JSONStreamWriter w(out);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  (void)s->Dump();
  s->IterativeDump(nullptr, w);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(out.str().empty());
}

// A Verkle tree offers no node iterator: the dump ends after the root
// (logging the error) instead of stopping the process.
TEST(Dump, VerkleStateEndsAfterTheRoot) {
  constexpr triedb::Config verkle{false, true, nullptr, &pathdb::Defaults};
  auto store = rawdb::NewMemoryDatabase();
  auto s = *New(types::EmptyRootHash, NewDatabaseWithConfig(*store, &verkle), nullptr);
  s->AddBalance(A, uint256::Int(1));
  (void)s->IntermediateRoot(false);
  const auto d = s->RawDump();
  EXPECT_EQ(d.Root.size(), 64u);
  EXPECT_TRUE(d.Accounts.empty());
  EXPECT_TRUE(d.Next.empty());
}

// Without preimages accounts are keyed "pre(<hashed key>)" and carry no
// "address"; every slot lands on the zero key, so one value survives.
TEST(Dump, MissingPreimages) {
  PreimageEnv env;
  ASSERT_EQ(buildSmallState(env), kSmallRoot);
  auto plain = env.Plain();
  auto s = plain.Open(kSmallRoot);
  EXPECT_EQ(s->Dump(), R"json({
    "root": "9c03f96bd99e2b9085c34c4dbb57bf785dfae2c68ff1c07fac25616ac574573c",
    "accounts": {
        "pre(0x1e686659f63ee279a781d488afed6397e213868041ba3f4cd426541d240ffa12)": {
            "balance": "7",
            "nonce": 0,
            "root": "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421",
            "codeHash": "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470",
            "key": "0x1e686659f63ee279a781d488afed6397e213868041ba3f4cd426541d240ffa12"
        },
        "pre(0x980caa019e608b9e2fd2bf59ba120e527eb9f3d9350c6a78f8a292f5b7e2cdf9)": {
            "balance": "1000000000000000000",
            "nonce": 5,
            "root": "0x28f5bdb80549aaf884988997a4b9f67ff1bc24843e3067e844bfbc3734acdd68",
            "codeHash": "0x5e3ce470a8506d55e59815db7232a08774174ae0c7fdb2fbc81a49e4e242b0d6",
            "code": "0x60006000",
            "storage": {
                "0x0000000000000000000000000000000000000000000000000000000000000000": "01"
            },
            "key": "0x980caa019e608b9e2fd2bf59ba120e527eb9f3d9350c6a78f8a292f5b7e2cdf9"
        }
    }
})json");

  // Left out with OnlyWithAddresses; the walk still ends normally.
  DumpConfig only;
  only.OnlyWithAddresses = true;
  auto d = s->RawDump(&only);
  EXPECT_TRUE(d.Accounts.empty());
  EXPECT_TRUE(d.Next.empty());
  EXPECT_EQ(d.JSON(), R"json({"root":"9c03f96bd99e2b9085c34c4dbb57bf785dfae2c68ff1c07fac25616ac574573c","accounts":{}})json");
}

// Dumping in pieces: Max accounts per call and the key of the next one,
// which starts the following call.
TEST(Dump, StartAndMaxContinueWhereTheLastPieceEnded) {
  PreimageEnv env;
  ASSERT_EQ(buildSmallState(env), kSmallRoot);
  auto s = env.Open(kSmallRoot);
  const common::Bytes keyA = common::FromHex(kKeyA), keyB = common::FromHex(kKeyB);

  DumpConfig first;
  first.SkipCode = first.SkipStorage = true;
  first.Max = 1;
  auto d = s->RawDump(&first);
  ASSERT_EQ(d.Accounts.size(), 1u);
  EXPECT_TRUE(d.Accounts.contains(B.Hex()));
  EXPECT_EQ(d.Next, keyA);
  EXPECT_NE(d.JSON().find(",\"next\":\"mAyqAZ5gi54v0r9ZuhIOUn6589k1DGp4+KKS9bfizfk=\"}"), std::string::npos) << d.JSON();

  DumpConfig second = first;
  second.Start = d.Next;
  d = s->RawDump(&second);
  ASSERT_EQ(d.Accounts.size(), 1u);
  EXPECT_TRUE(d.Accounts.contains(A.Hex()));
  EXPECT_TRUE(d.Next.empty()) << "no account after the last";

  // A start between two keys begins at the next key; Max equal to the
  // number of accounts left gives no "next".
  common::Hash between = common::HexToHash(kKeyB);
  between.b[31]++;
  DumpConfig third;
  third.Start = between.Bytes();
  third.Max = 1;
  d = s->RawDump(&third);
  ASSERT_EQ(d.Accounts.size(), 1u);
  EXPECT_TRUE(d.Accounts.contains(A.Hex()));
  EXPECT_TRUE(d.Next.empty());
  DumpConfig all;
  all.Max = 2;
  EXPECT_EQ(s->RawDump(&all).Accounts.size(), 2u);
  EXPECT_TRUE(s->RawDump(&all).Next.empty());
}

TEST(Dump, Base64) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};  // RFC 4648 section 10
  for (const auto& [in, want] : cases) {
    common::Bytes b(in.begin(), in.end());
    EXPECT_EQ(Base64(b), want) << in;
  }
  const common::Bytes high{0xfb, 0xff};
  EXPECT_EQ(Base64(high), "+/8=");
}

// The stream writer's options: indentation, and "<", ">", "&" written as
// they are once HTML escaping is off (an escaped backslash before "u003c"
// stays as it is).
TEST(Dump, StreamWriterOptions) {
  std::ostringstream out;
  JSONStreamWriter w(out);
  iterativeDump collector(w);
  const std::string_view value = R"json({"a":"\u003c\\u003c\u0026\u003e"})json";
  collector.Encode(value);
  collector.SetEscapeHTML(false);
  collector.Encode(value);
  collector.SetIndent(">", "  ");
  collector.Encode(R"json({"a":[1]})json");
  EXPECT_EQ(out.str(), std::string(value) + "\n" + R"json({"a":"<\\u003c&>"})json" + "\n" +
                           "{\n>  \"a\": [\n>    1\n>  ]\n>}\n");
}

}  // namespace
}  // namespace quenbar::state
