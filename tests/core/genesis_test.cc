#include "core/genesis.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/sanitizers.h"
#include "common/workers/workers.h"
#include "crypto/banderwagon/commit.h"
#include "core/rawdb/database.h"
#include "core/rawdb/schema.h"
#include "core/state/database.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "params/quenbar.h"
#include "params/types/selvane/selvane.h"
#include "rlp/raw.h"
#include "testutil/testutil.h"
#include "trie/utils/verkle.h"
#include "trie/verkle.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/triedb.h"
#include "uint256/uint256.h"

namespace quenbar::core {
namespace {

// The public genesis vectors: header fields and an allocation (balances
// under "wei" or "balance"), with the RLP of the resulting block.
struct VectorAccount {
  std::optional<std::string> Wei, Balance, Code;
  std::optional<std::map<std::string, std::string>> Storage;
  static const json::Record<VectorAccount>& JsonRecord() {
    static const json::Record<VectorAccount> r(
        "test.VectorAccount",
        {json::Field<&VectorAccount::Wei>("wei"), json::Field<&VectorAccount::Balance>("balance"),
         json::Field<&VectorAccount::Code>("code"), json::Field<&VectorAccount::Storage>("storage")});
    return r;
  }
};

struct Vector {
  std::string Nonce, Timestamp, ParentHash, ExtraData, GasLimit, Difficulty, Result, MixHash, Coinbase;
  std::map<std::string, VectorAccount> Alloc;
  static const json::Record<Vector>& JsonRecord() {
    static const json::Record<Vector> r(
        "test.Vector",
        {json::Field<&Vector::Nonce>("nonce"), json::Field<&Vector::Timestamp>("timestamp"),
         json::Field<&Vector::ParentHash>("parentHash"), json::Field<&Vector::ExtraData>("extraData"),
         json::Field<&Vector::GasLimit>("gasLimit"), json::Field<&Vector::Difficulty>("difficulty"),
         json::Field<&Vector::Result>("result"), json::Field<&Vector::MixHash>("mixHash"),
         json::Field<&Vector::Coinbase>("coinbase"), json::Field<&Vector::Alloc>("alloc")});
    return r;
  }
};

uint64_t HexU64(std::string_view s) {
  common::Bytes b = common::FromHex(s);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

big::Int Decimal(const std::string& s) { return *big::ParseDigits(s, 10); }

common::Hash HashOf(const std::string& hex) { return common::HexToHash(hex); }

genesisT::Genesis FromVector(const Vector& v) {
  genesisT::Genesis g;
  g.Nonce = HexU64(v.Nonce);
  g.Timestamp = HexU64(v.Timestamp);
  g.ParentHash = HashOf(v.ParentHash);
  g.ExtraData = common::FromHex(v.ExtraData);
  g.GasLimit = HexU64(v.GasLimit);
  g.Difficulty = big::Int(HexU64(v.Difficulty));
  g.Mixhash = HashOf(v.MixHash);
  g.Coinbase = common::HexToAddress(v.Coinbase);
  genesisT::GenesisAlloc alloc;
  for (const auto& [address, a] : v.Alloc) {
    genesisT::GenesisAccount account;
    if (a.Wei) account.Balance = Decimal(*a.Wei);
    if (a.Balance) account.Balance = Decimal(*a.Balance);
    if (a.Code) account.Code = common::FromHex(*a.Code);
    if (a.Storage) {
      account.Storage.emplace();
      for (const auto& [k, val] : *a.Storage) (*account.Storage)[HashOf(k)] = HashOf(val);
    }
    alloc[common::HexToAddress(address)] = std::move(account);
  }
  g.Alloc = std::move(alloc);
  return g;
}

TEST(GenesisToBlock, PublicVectors) {
  std::map<std::string, Vector> vectors;
  ASSERT_TRUE(json::Unmarshal(testutil::ReadFile(testutil::TestData("ethereum-tests/GenesisTests/"
                                                                    "basic_genesis_tests.json")),
                              vectors));
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& [name, v] : vectors) {
    // The block's RLP is [header, transactions, uncles].
    common::Bytes result = common::FromHex(v.Result);
    auto block = rlp::SplitList(result);
    ASSERT_TRUE(block) << name;
    auto header = rlp::Split(block->content);
    ASSERT_TRUE(header) << name;
    common::BytesView headerRLP = block->content.first(block->content.size() - header->rest.size());
    auto headerFields = rlp::SplitList(headerRLP);
    ASSERT_TRUE(headerFields) << name;
    // The fourth header field is the state root.
    common::BytesView rest = headerFields->content;
    common::BytesView root;
    for (int i = 0; i < 4; ++i) {
      auto f = rlp::Split(rest);
      ASSERT_TRUE(f) << name;
      root = f->content;
      rest = f->rest;
    }

    genesisT::Genesis g = FromVector(v);
    auto hashed = gaHash(*g.Alloc, false);
    ASSERT_TRUE(hashed) << name << ": " << hashed.error().Message();
    EXPECT_EQ(*hashed, common::BytesToHash(root)) << name;
    EXPECT_EQ(GenesisToBlock(g, nullptr).Hash(), crypto::Keccak256Hash(headerRLP)) << name;
  }
}

// The store after a flush: every key and value.
std::map<std::string, std::string> Contents(ethdb::Database& db) {
  std::map<std::string, std::string> out;
  auto it = db.NewIterator({}, {});
  while (it->Next()) {
    common::BytesView k = *it->Key(), v = *it->Value();
    out[std::string(k.begin(), k.end())] = std::string(v.begin(), v.end());
  }
  return out;
}

std::string SpecKey(const common::Hash& root) {
  return std::string(rawdb::genesisPrefix) + std::string(root.b.begin(), root.b.end());
}

TEST(GenesisToBlock, EmptyAllocation) {
  genesisT::Genesis g;
  g.Alloc.emplace();
  auto db = rawdb::NewMemoryDatabase();
  types::Block block = GenesisToBlock(g, db.get());
  EXPECT_EQ(block.header().Root, types::EmptyRootHash);
  // No trie node, only the allocation record.
  std::map<std::string, std::string> want = {{SpecKey(types::EmptyRootHash), "{}"}};
  EXPECT_EQ(Contents(*db), want);
}

TEST(GenesisToBlock, FlushStoresTheStateAndTheAllocation) {
  const common::Address a = common::HexToAddress("0x00000000000000000000000000000000000000aa");
  const common::Address b = common::HexToAddress("0x00000000000000000000000000000000000000bb");
  const common::Hash slot = common::HexToHash("0x01"), value = common::HexToHash("0x02");
  genesisT::GenesisAlloc alloc;
  alloc[b].Balance = big::Int(7);
  alloc[a].Code = common::Bytes{0x60, 0x00};
  alloc[a].Nonce = 3;
  alloc[a].Storage = genesisT::StorageMap{{slot, value}};
  genesisT::Genesis g;
  g.Alloc = alloc;

  auto db = rawdb::NewMemoryDatabase();
  types::Block block = GenesisToBlock(g, db.get());
  auto root = gaHash(alloc, false);
  ASSERT_TRUE(root);
  EXPECT_EQ(block.header().Root, *root);

  // The committed state reads back from the given store alone.
  std::shared_ptr<triedb::Database> tdb = triedb::NewDatabase(*db, nullptr);
  auto statedb = state::New(*root, state::NewDatabaseWithNodeDB(*db, tdb), nullptr);
  ASSERT_TRUE(statedb);
  EXPECT_EQ((*statedb)->GetBalance(b), uint256::Int(7));
  EXPECT_EQ((*statedb)->GetNonce(a), 3u);
  EXPECT_EQ((*statedb)->GetCode(a), (common::Bytes{0x60, 0x00}));
  EXPECT_EQ((*statedb)->GetState(a, slot), value);

  auto contents = Contents(*db);
  ASSERT_TRUE(contents.contains(SpecKey(*root)));
  EXPECT_EQ(
      contents[SpecKey(*root)],
      "{\"0x00000000000000000000000000000000000000aa\":{\"code\":\"0x6000\",\"storage\":{"
      "\"0x0000000000000000000000000000000000000000000000000000000000000001\":"
      "\"0x0000000000000000000000000000000000000000000000000000000000000002\"},\"balance\":null,\"nonce\":"
      "\"0x3\"},\"0x00000000000000000000000000000000000000bb\":{\"balance\":\"0x7\"}}");
}

TEST(GaHash, EmptyAccountsCountAndNothingElseDoes) {
  const common::Address a = common::HexToAddress("0x00000000000000000000000000000000000000aa");
  genesisT::GenesisAlloc empty, one, zeroBalance;
  one[a] = genesisT::GenesisAccount{};
  zeroBalance[a].Balance = big::Int(0);
  auto r0 = gaHash(empty, false), r1 = gaHash(one, false), r2 = gaHash(zeroBalance, false);
  ASSERT_TRUE(r0 && r1 && r2);
  EXPECT_EQ(*r0, types::EmptyRootHash);
  // An account with nothing in it is still written (empty objects are kept).
  EXPECT_NE(*r1, types::EmptyRootHash);
  EXPECT_EQ(*r1, *r2);
}

// The root a state reaches when the allocation is applied account by account
// and committed with empty objects kept.
common::Hash StateRoot(const genesisT::GenesisAlloc& alloc, const triedb::Config* config = nullptr) {
  auto db = rawdb::NewMemoryDatabase();
  auto statedb = state::New(types::EmptyRootHash, state::NewDatabaseWithConfig(*db, config), nullptr);
  EXPECT_TRUE(statedb);
  for (const auto& [address, account] : alloc) {
    if (account.Balance) (*statedb)->AddBalance(address, *uint256::FromBig(*account.Balance));
    (*statedb)->SetCode(address, account.Code);
    (*statedb)->SetNonce(address, account.Nonce);
    if (account.Storage) {
      for (const auto& [key, value] : *account.Storage) (*statedb)->SetState(address, key, value);
    }
  }
  auto root = (*statedb)->Commit(0, false);
  EXPECT_TRUE(root);
  return *root;
}

// Random allocations mixing every kind of account: empty ones, absent and
// zero balances, the largest balance, large nonces, code, storage with zero
// values, slot values of every length, and sizes past the point where the
// accounts are prepared on several threads, with addresses spread in the
// ways that split the allocation unevenly among them: random, counted up
// from 1 as devnets do, and a counted run beside random ones (one range of
// addresses holding most accounts).
TEST(GaHash, EqualsTheCommittedStateRoot) {
  std::mt19937_64 rng(11);
  auto hash = [&] {
    common::Hash h;
    for (auto& b : h.b) b = static_cast<uint8_t>(rng());
    return h;
  };
  auto counted = [](size_t i) {
    common::Address a;
    for (size_t b = 0; b < 8; ++b)
      a[common::AddressLength - 1 - b] = static_cast<uint8_t>((i + 1) >> (8 * b));
    return a;
  };
  auto random = [&](size_t) {
    common::Address a;
    for (auto& b : a.b) b = static_cast<uint8_t>(rng());
    return a;
  };
  const std::vector<common::Bytes> codes = {{0x60, 0x00}, {0x60, 0x01}, common::Bytes(300, 0x5b)};
  const std::pair<const char*, std::function<common::Address(size_t)>> spreads[] = {
      {"random", random},
      {"counted", counted},
      {"counted and random", [&](size_t i) { return i % 8 == 0 ? random(i) : counted(i); }},
  };
  for (const auto& [spread, address] : spreads) {
    for (size_t n : {1, 2, 5, 40, 3000}) {
      genesisT::GenesisAlloc alloc;
      for (size_t i = 0; i < n; ++i) {
        genesisT::GenesisAccount& acc = alloc[address(i)];
        switch (rng() % 6) {
          case 0:
            break;
          case 1:
            acc.Balance = big::Int(0);
            break;
          case 2:
            acc.Balance = (big::Int(1) << 256) - 1;
            break;
          default:
            acc.Balance = big::Int(rng());
            break;
        }
        if (rng() % 3 == 0) acc.Nonce = rng() >> (rng() % 64);
        if (rng() % 4 == 0) {
          // Half of the codes from a few shared by many contracts, next to
          // each other and in turns, within and across the hashing's chunks.
          acc.Code = rng() % 2 == 0 ? common::Bytes(rng() % 200, static_cast<uint8_t>(rng())) : codes[rng() % codes.size()];
        }
        if (rng() % 4 == 0) {
          acc.Storage.emplace();
          for (size_t k = rng() % 20; k > 0; --k) {
            common::Hash value = hash();
            size_t zeros = rng() % 33;  // 32: a zero value, which adds no slot
            std::fill(value.b.begin(), value.b.begin() + static_cast<ptrdiff_t>(zeros), 0);
            (*acc.Storage)[hash()] = value;
          }
        }
      }
      auto got = gaHash(alloc, false);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, StateRoot(alloc)) << n << " accounts, " << spread;
    }
  }
}

// A genesis document in a file of its own, read back as the command reads it.
class GenesisFile {
 public:
  [[nodiscard]] const std::string& Dir() const { return dir_.Path(); }
  [[nodiscard]] std::string Path() const { return Dir() + "/genesis.json"; }
  platform::FileText Holding(std::string_view text) const {
    const std::string path = Path();
    EXPECT_TRUE(platform::WriteWholeFile(path, common::AsBytes(text)));
    auto file = platform::ReadWholeFile(path);
    EXPECT_TRUE(file);
    return std::move(*file);
  }

 private:
  testutil::TempDir dir_{"alloc-root"};
};

// A random 32-byte word in hex, its first `zeros` bytes zero.
std::string RandomWord(std::mt19937_64& rng, size_t zeros) {
  common::Hash h;
  for (auto& b : h.b) b = static_cast<uint8_t>(rng());
  std::fill(h.b.begin(), h.b.begin() + static_cast<ptrdiff_t>(std::min<size_t>(zeros, 32)), 0);
  return h.Hex();
}

// The members of a random allocation of n accounts of every kind, every
// seventh naming an earlier member's address again (in either name form),
// with up to maxSlots - 1 slots an account; `spaces` puts white space
// around some names.
std::string RandomMembers(std::mt19937_64& rng, size_t n, size_t maxSlots, bool spaces) {
  auto word = [&](size_t zeros) { return RandomWord(rng, zeros); };
  std::vector<std::string> names;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    std::string name = i % 7 == 6 ? names[rng() % names.size()] : word(12).substr(26);
    names.push_back(name);
    if (rng() % 2 == 0) name = "0x" + name;
    const char* space = spaces && rng() % 5 == 0 ? "\n  \t" : "";
    out += fmt::format(R"({}{}"{}"{}:{}{{"balance": "{}")", i ? "," : "", space, name, space, space,
                       rng() % 3 ? rng() : 0);
    if (rng() % 3 == 0) out += fmt::format(R"(, "nonce": "{}")", rng() >> (rng() % 64));
    if (rng() % 4 == 0) out += fmt::format(R"(, "code": "0x{}")", word(rng() % 33).substr(2));
    if (rng() % 4 == 0) {
      out += R"(, "storage": {)";
      for (size_t k = rng() % maxSlots; k > 0; --k) {
        out += fmt::format(R"("{}": "{}"{})", word(rng() % 33), word(rng() % 33), k > 1 ? "," : "");
      }
      out += "}";
    }
    out += "}";
  }
  return out;
}

std::string Document(std::string_view members) {
  return fmt::format(R"({{"difficulty": "0x20000", "gasLimit": "0x1c9c380", "alloc": {{{}}}}})", members);
}

// The allocation hashed as it is read reaches the block of the ordinary
// read: every kind of account, and members that name an address again (in
// either name form, in another run of members), of which the later counts.
TEST(AllocRootBuilder, ReachesTheBlockOfTheOrdinaryRead) {
  std::mt19937_64 rng(29);
  auto randomMembers = [&](size_t n) { return RandomMembers(rng, n, 6, false); };
  const std::pair<const char*, std::string> cases[] = {
      {"empty allocation", ""},
      {"an empty account", R"("00000000000000000000000000000000000000aa": {"balance": "0"})"},
      {"the largest balance",
       R"("00000000000000000000000000000000000000aa": {"balance": "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})"},
      {"a contract with zero and non-zero slots",
       R"("00000000000000000000000000000000000000aa": {"balance": "1", "nonce": "7", "code": "0x6001600155",
          "storage": {"0x01": "0x00", "0x02": "0xff", "0x03": "0x0100"}})"},
      {"the later of two members",
       R"("00000000000000000000000000000000000000aa": {"balance": "1"},
          "00000000000000000000000000000000000000bb": {"balance": "2"},
          "0x00000000000000000000000000000000000000aa": {"balance": "3", "code": "0x00"})"},
      {"a few random members", randomMembers(5)},
      {"random members in several runs", randomMembers(3000)},
  };
  GenesisFile files;
  for (const auto& [name, members] : cases) {
    SCOPED_TRACE(name);
    const platform::FileText file = files.Holding(Document(members));
    genesisT::Genesis ordinary;
    ASSERT_TRUE(ordinary.UnmarshalJSON(file));
    AllocRootBuilder builder;
    genesisT::Genesis taken;
    auto read = taken.UnmarshalJSONTakingAlloc(file, builder);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_TRUE(taken.Alloc && taken.Alloc->empty());
    EXPECT_EQ(GenesisBlockWithRoot(taken, builder.Root()).Hash(), GenesisToBlock(ordinary, nullptr).Hash());
  }
}

// The road that hashes as it reads takes only what it reads in full: any
// fault, and what the ordinary road alone settles (the later of two
// allocations, a balance beyond the state's range), is refused, for the
// ordinary read to answer.
TEST(AllocRootBuilder, RefusesWhatTheOrdinaryReadSettles) {
  const std::string account = R"("00000000000000000000000000000000000000aa": {"balance": "1"})";
  const std::pair<const char*, std::string> cases[] = {
      {"a second allocation",
       R"({"difficulty": "1", "gasLimit": 1, "alloc": {}, "alloc": {)" + account + "}}"},
      {"an allocation given as null", R"({"difficulty": "1", "gasLimit": 1, "alloc": null})"},
      {"an account given as null", Document(R"("00000000000000000000000000000000000000aa": null)")},
      {"a type fault an in-order read only notes",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "nonce": true})")},
      {"a malformed address", Document(R"("00aa": {"balance": "1"})")},
      {"a balance beyond 256 bits",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "0x10000000000000000000000000000000000000000000000000000000000000000"})")},
      {"text after the document", Document(account) + " {}"},
  };
  GenesisFile files;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    AllocRootBuilder builder;
    genesisT::Genesis taken;
    EXPECT_FALSE(taken.UnmarshalJSONTakingAlloc(files.Holding(text), builder));
  }
}

// Reads each case the ordinary way, and in blocks at leaf budgets of one
// byte, 256 KiB and 1 GiB, the block reader's budget `blocks(budget)`:
// the block hashes alike, every leaf reaches the streamed root and no
// temporary file is left behind. Under the sanitizers each case is read at
// one of the budgets, in turn: every budget's road is still taken, and the
// optimised build reads every case at every budget (all three made these
// tests three quarters of the ThreadSanitizer stage's time on two
// processors).
void ExpectTheBlockOfTheOrdinaryRead(std::span<const std::pair<const char*, std::string>> cases,
                                     const std::function<size_t(size_t)>& blocks) {
  GenesisFile files;
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& [name, text] = cases[k];
    const platform::FileText file = files.Holding(text);
    genesisT::Genesis ordinary;
    auto ordinaryRead = ordinary.UnmarshalJSON(file);
    ASSERT_TRUE(ordinaryRead) << name << ": " << ordinaryRead.error().Message();
    const common::Hash want = GenesisToBlock(ordinary, nullptr).Hash();
    for (size_t b = 0; b < 3; ++b) {
#if defined(QUENBAR_ASAN) || defined(QUENBAR_TSAN)
      if (b != k % 3) continue;
#endif
      const size_t budget = std::array{size_t{1}, size_t{256} << 10, size_t{1} << 30}[b];
      SCOPED_TRACE(fmt::format("{}, budget {}", name, budget));
      GenesisFile spill;
      StreamedAllocRoot leaves(budget, spill.Dir());
      genesisT::Genesis read;
      auto r = read.UnmarshalJSONInBlocks(files.Path(), leaves, blocks(budget));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE(leaves.Failure());
      EXPECT_TRUE(read.Alloc && read.Alloc->empty());
      auto root = leaves.Root();
      ASSERT_TRUE(root) << root.error().Message();
      EXPECT_EQ(GenesisBlockWithRoot(read, *root).Hash(), want);
      EXPECT_TRUE(std::filesystem::is_empty(spill.Dir()));
    }
  }
}

// Members whose values take every form the ordinary read takes. The forms
// of `kTaken` a block's plain reader reads from the block's bytes itself;
// one member in `otherEvery` (none at 0) also holds one of `kOther`, which
// leave its block to the JSON reader: null, numbers, escapes, names
// repeated, folded or unknown. Names are in either case of hex, with and
// without "0x", some named again; the separators compact or indented.
std::string ShapedMembers(std::mt19937_64& rng, size_t n, size_t otherEvery) {
  const std::string f64(64, 'f');
  const std::vector<std::string> balances = {
      R"("balance": "0x1f")", R"("balance": "0X1F")", R"("balance": "0x00000000ff")", R"("balance": "12345")",
      R"("balance": "")", R"("balance": "0x)" + f64 + R"(")", R"("balance": "0x000000000000000000001")",
      R"("balance": "+5")", R"("balance": "-0")", R"("balance": "0x123456789abcdef01")",
      R"("balance": "18446744073709551616")", R"("balance": "0xAbCdEf")"};
  const std::vector<std::string> others = {
      R"("nonce": "0x7")", R"("nonce": "0XAB")", R"("nonce": "7")", R"("nonce": "0x0000000000000000007")",
      R"("nonce": "0xffffffffffffffff")", R"("nonce": "18446744073709551615")", R"("nonce": "")",
      R"("code": "0x6001")", R"("code": "0x")", R"("code": "")", R"("code": "0X60AB")", R"("code": "0x60ab60CD")",
      R"("storage": {})", R"("storage": { })",
      R"("storage": {"0x01": "0x02", "01": "0x", "0xAB": "0x00ff", "0x01": "0x03"})",
      R"("storage": {"0x)" + std::string(64, 'A') + R"(": "0x)" + f64 + R"(", "": "0x05", "0x": "0x0001"})"};
  const std::vector<std::string> kOther = {
      R"("nonce": null)", R"("code": null)", R"("storage": null)", R"("nonce": 7)", R"("balance": 1234)",
      R"("balance": "0x1", "balance": "0x2")", R"("Balance": "0x5")", R"("b\u0061lance": "0x5")",
      R"("storage": {"\u0030x01": "0x\u00302"})", R"("secretKey": "0x01")", R"("other": [1, {"a": "b"}])",
      R"("code": "0x60", "code": "0x61")"};
  std::vector<std::string> names;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    std::string name = i % 11 == 10 ? names[rng() % names.size()] : RandomWord(rng, 12).substr(26);
    names.push_back(name);
    if (rng() % 3 == 0) {
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (rng() % 3 == 0) name = "0x" + name;
    std::vector<std::string> members = {rng() % 3 == 0 ? fmt::format(R"("balance": "0x{:x}")", rng() >> (rng() % 64))
                                                       : balances[rng() % balances.size()]};
    for (size_t k = rng() % 4; k > 0; --k) members.push_back(others[rng() % others.size()]);
    // A member repeated here would be a form of kOther's.
    std::sort(members.begin() + 1, members.end());
    members.erase(std::unique(members.begin() + 1, members.end(),
                              [](const std::string& a, const std::string& b) {
                                return a.substr(0, a.find(':')) == b.substr(0, b.find(':'));
                              }),
                  members.end());
    if (otherEvery != 0 && rng() % otherEvery == 0) members.push_back(kOther[rng() % kOther.size()]);
    std::shuffle(members.begin(), members.end(), rng);
    const bool indented = rng() % 2 == 0;
    const std::string sep = indented ? ",\n      " : ",";
    std::string body;
    for (const std::string& m : members) body += (body.empty() ? "" : sep) + m;
    out += indented ? fmt::format("{}\n    \"{}\": {{\n      {}\n    }}", i ? "," : "", name, body)
                    : fmt::format(R"({}"{}":{{{}}})", i ? "," : "", name, body);
  }
  return out;
}

// A file read in blocks: the root of the allocation and the document around
// it are those of the ordinary read, whatever the budget: blocks of a few
// members (cut inside members, between them, in white space), a member
// larger than a block, and leaves that all spill to temporary files, of
// which none is left in the directory.
TEST(StreamedAllocRoot, ReachesTheBlockOfTheOrdinaryRead) {
  std::mt19937_64 rng(57);
  auto word = [&](size_t zeros) { return RandomWord(rng, zeros); };
  auto randomMembers = [&](size_t n, size_t maxSlots) { return RandomMembers(rng, n, maxSlots, true); };
  // Members whose unread strings hold runs of backslashes before quotes and
  // brackets, and bare brackets and bars outside them, at every offset of
  // the scan's 64-byte masks and the blocks' ends.
  // Without escapes, whole windows of strings and brackets are read from
  // the quotes alone.
  auto escapedMembers = [&](size_t n, bool escapes = true) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      std::string note;
      for (size_t k = rng() % 90; k > 0; --k) {
        static constexpr std::string_view kPieces[] = {"}", "]", "{", "[", "|", "x", ",", ":", "\\\\", "\\\""};
        note += kPieces[rng() % (std::size(kPieces) - (escapes ? 0 : 2))];
      }
      out += fmt::format(R"({}"{:040x}": {{"note": ["{}", {{"a|": [[], {{}}]}}], "balance": "{}"}})", i ? "," : "",
                         rng() % 1000 + 1, note, rng() % 1000);
    }
    return out;
  };
  std::string slots;
  for (int k = 0; k < 2000; ++k) slots += fmt::format(R"({}"{}": "{}")", k ? "," : "", word(0), word(20));
  const std::pair<const char*, std::string> cases[] = {
      {"empty allocation", Document("")},
      {"an empty account", Document(R"("00000000000000000000000000000000000000aa": {"balance": "0"})")},
      {"escapes, quotes and brackets in a member no reader takes",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "note": ["\"}]\\", {"\"": "{\u0022"}]},
          "00000000000000000000000000000000000000bb": {"balance": "2"})")},
      {"the later of two members",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1"},
          "00000000000000000000000000000000000000bb": {"balance": "2"},
          "0x00000000000000000000000000000000000000aa": {"balance": "3", "code": "0x00"})")},
      {"the allocation between other members, with strings that hold braces and quotes",
       R"( {"extraData": "0x", "difficulty": "0x20000", "config": {"chainId": 7, "x": "}\"{,\"alloc\""},
           "alloc" : { "00000000000000000000000000000000000000aa" : {"balance": "1"} } ,
           "gasLimit": "0x1c9c380", "nonce": "0x42"} )"},
      {"a member larger than the blocks",
       Document(randomMembers(30, 4) + R"(, "00000000000000000000000000000000000000aa": {"balance": "1", "storage": {)" +
                slots + "}}," + randomMembers(30, 4))},
      {"random members in many blocks", Document(randomMembers(5000, 8))},
      {"escapes and brackets at every offset", Document(escapedMembers(3000))},
      {"brackets in strings at every offset", Document(escapedMembers(3000, false))},
      {"every form of the plain accounts", Document(ShapedMembers(rng, 3000, 0))},
      {"forms left to the JSON reader in some blocks", Document(ShapedMembers(rng, 3000, 150))},
  };
  // The blocks take a megabyte at the least budget: the large member
  // grows its block past the least block size.
  ExpectTheBlockOfTheOrdinaryRead(cases, [](size_t budget) { return std::max(budget, size_t{4} << 20); });
}

// An account named `name` with n slots in every form of their text (with
// and without "0x", with leading zeros cut, a value's first digit
// escaped), zero values among them and slots named again later, in another
// form, with another value or zero; its balance and code after the
// storage, its nonce before, and white space between slots when `spaces`.
std::string LargeAccount(std::mt19937_64& rng, std::string_view name, size_t n, bool spaces) {
  auto text = [&](size_t zeros) {
    std::string word = RandomWord(rng, zeros).substr(2);
    const size_t cut = 2 * (rng() % (zeros + 1));  // leading zero bytes left out
    word = word.substr(std::min(cut, word.size()));
    return rng() % 2 == 0 ? "0x" + word : word;
  };
  std::vector<std::string> keys;
  std::string out = fmt::format(R"("{}": {{"nonce": "{}", "storage": {{)", name, rng() % 1000);
  for (size_t k = 0; k < n; ++k) {
    std::string key;
    if (!keys.empty() && rng() % 5 == 0) {
      // The same slot again, perhaps in another form.
      key = keys[rng() % keys.size()];
      if (key.starts_with("0x")) key = key.substr(2);
    } else {
      key = text(rng() % 33);
    }
    keys.push_back(key);
    std::string value = rng() % 4 == 0 ? (rng() % 2 ? "0x" : "0x00") : text(rng() % 33);
    if (value.size() > 2 && rng() % 9 == 0) value = "\\u0030" + value.substr(1);
    const char* space = spaces && rng() % 7 == 0 ? " \n\t " : "";
    out += fmt::format(R"({}{}"{}"{}:{}"{}")", k ? "," : "", space, key, space, space, value);
  }
  out += fmt::format(R"(}}, "balance": "{}", "code": "0x6001600155"}})", rng());
  return out;
}

// One account whose storage alone outgrows the largest block is read on by
// itself, its slots spilled as they are read (the read would fail
// otherwise): the block is the ordinary read's at every budget, the
// account alone or among others, first or last, named again by a member
// before or after it, two such accounts, a storage of white space only,
// and one of a hundred thousand slots (two million in the slow run, twenty
// thousand under the sanitizers, where a hundred thousand took five to
// eight minutes, near the test's limit); nothing is left in the directory.
TEST(StreamedAllocRoot, OneAccountsStorageSpillsAsItIsRead) {
#if defined(QUENBAR_ASAN) || defined(QUENBAR_TSAN)
  constexpr size_t kManySlots = 20000;
#else
  constexpr size_t kManySlots = 100000;
#endif
  std::mt19937_64 rng(5757);
  auto others = [&](size_t n) { return RandomMembers(rng, n, 4, true); };
  auto large = [&](std::string_view name, size_t n) { return LargeAccount(rng, name, n, true); };
  const std::string aa = "00000000000000000000000000000000000000aa", bb = "0x00000000000000000000000000000000000000bb";
  const std::pair<const char*, std::string> cases[] = {
      {"alone", Document(large(aa, 3000))},
      {"among others", Document(others(40) + "," + large(aa, 2000) + "," + others(40))},
      {"two, the first named again after", Document(large(aa, 1500) + "," + large(bb, 1500) + ",\"0x" + aa +
                                                    R"(": {"balance": "5"})")},
      {"named again after a smaller member", Document(R"(")" + aa + R"(": {"balance": "5"},)" + large(aa, 1500))},
      {"a storage of white space",
       Document(R"(")" + aa + R"(": {"balance": "1", "storage": {)" + std::string(200000, ' ') + "}}")},
      {"a hundred thousand slots", Document(large(aa, testutil::SlowRun() ? 2000000 : kManySlots))},
  };
  // Blocks of at most 64 KiB.
  ExpectTheBlockOfTheOrdinaryRead(cases, [](size_t) { return size_t{256} << 10; });
}

// The gaps between n accounts, each made of its tokens and the white space
// `space` gives around them: before and after the comma, around the colon
// and before the account's brace. `gap(j)` may change the j-th gap's text,
// which is ",<s>\"name\"<s>:<s>{" with <s> white space.
std::string GappedMembers(std::mt19937_64& rng, size_t n, const std::function<std::string()>& space,
                          const std::function<std::string(size_t, std::string)>& gap) {
  std::string out;
  for (size_t j = 0; j < n; ++j) {
    std::string text = fmt::format("{}{}{}\"{:040x}\"{}:{}{{", space(), j ? "," : "", space(), rng() % 5000 + 1,
                                   space(), space());
    out += gap(j, std::move(text));
    out += fmt::format(R"("balance": "0x{:x}")", rng() >> (rng() % 64));
    if (rng() % 4 == 0) out += fmt::format(R"(, "storage": {{"0x01": "0x{:016x}"}})", rng());
    out += "}";
  }
  return out;
}

// White space of every kind, mostly short, now and then longer than the
// scan's windows of 64 bytes.
std::function<std::string()> RandomSpace(std::mt19937_64& rng) {
  return [&rng] {
    static constexpr std::string_view kSpace = " \t\n\r";
    std::string s(rng() % 8 == 0 ? rng() % 90 : rng() % 6, ' ');
    for (char& c : s) c = kSpace[rng() % kSpace.size()];
    return s;
  };
}

// Between accounts the scan steps over a comma, a name, a colon and a
// brace, at once where they lie in one window: with every length of white
// space around them, each token at every offset of the windows and of the
// blocks' ends, the block is the ordinary read's.
TEST(StreamedAllocRoot, GapsBetweenAccountsAtEveryOffset) {
  std::mt19937_64 rng(5701);
  const auto keep = [](size_t, std::string text) { return text; };
  const std::pair<const char*, std::string> cases[] = {
      {"compact", Document(GappedMembers(rng, 3000, [] { return std::string(); }, keep))},
      {"one space each", Document(GappedMembers(rng, 3000, [] { return std::string(" "); }, keep))},
      {"random white space", Document(GappedMembers(rng, 3000, RandomSpace(rng), keep))},
  };
  ExpectTheBlockOfTheOrdinaryRead(cases, [](size_t) { return size_t{256} << 10; });
}

// A fault in the gap between two accounts is refused wherever it falls,
// most of all where the first block is cut (at 16 KiB at this budget,
// whatever the number of processors): there the bytes between two
// accounts are checked by the scan alone, the readers of the blocks seeing
// neither. White space before the faulty gap moves it across the cut, a
// kind of fault after another.
TEST(StreamedAllocRoot, RefusesFaultsBetweenAccountsAtEveryOffset) {
  // Each makes the gap ",\"name\": {" one the grammar refuses.
  const std::pair<const char*, std::function<std::string(std::string)>> kFaults[] = {
      {"no comma", [](std::string t) { return t.erase(t.find(','), 1); }},
      {"two commas", [](std::string t) { return t.insert(t.find(','), ","); }},
      {"a semicolon for the comma", [](std::string t) { return t.replace(t.find(','), 1, ";"); }},
      {"no colon", [](std::string t) { return t.erase(t.rfind(':'), 1); }},
      {"a comma for the colon", [](std::string t) { return t.replace(t.rfind(':'), 1, ","); }},
      {"two colons", [](std::string t) { return t.insert(t.rfind(':'), ":"); }},
      {"a bracket for the brace", [](std::string t) { return t.replace(t.rfind('{'), 1, "["); }},
      {"a byte before the name", [](std::string t) { return t.insert(t.find('"'), "x"); }},
      {"a control byte after the comma", [](std::string t) { return t.insert(t.find(',') + 1, "\x01"); }},
      {"a brace before the colon", [](std::string t) { return t.insert(t.rfind(':'), "}"); }},
  };
  std::mt19937_64 rng(5702);
  size_t named = 0;
  auto account = [&] { return fmt::format(R"("{:040x}": {{"balance": "0x{:x}"}})", ++named, rng() % 1000); };
  const size_t head = Document("").size() - 2;
  constexpr size_t kCut = (size_t{16} << 10) - 1;  // the first block's bytes of the file
  std::string before = account();
  while (head + before.size() < kCut - 300) before += "," + account();
  std::string after;
  for (int k = 0; k < 300; ++k) after += "," + account();
  GenesisFile files;
  for (size_t pad = 0; pad < 400; ++pad) {
    const auto& [name, fault] = kFaults[pad % std::size(kFaults)];
    SCOPED_TRACE(fmt::format("{} at {}", name, static_cast<ptrdiff_t>(head + before.size() + pad) - ptrdiff_t{kCut}));
    const std::string gap = fault(fmt::format(R"(,"{:040x}": {{)", ++named));
    const std::string text = Document(before + std::string(pad, ' ') + gap + R"("balance": "0x5"})" + after);
    genesisT::Genesis ordinary;
    ASSERT_FALSE(ordinary.UnmarshalJSON(files.Holding(text)));
    StreamedAllocRoot leaves(size_t{1} << 20, files.Dir());
    genesisT::Genesis read;
    EXPECT_FALSE(read.UnmarshalJSONInBlocks(files.Path(), leaves, size_t{256} << 10));
  }
}

// The block reader takes only what it reads in full, as the road that
// hashes a whole text does, and besides leaves to the in-order read what
// it does not cut.
TEST(StreamedAllocRoot, RefusesWhatTheOrdinaryReadSettles) {
  const std::string account = R"("00000000000000000000000000000000000000aa": {"balance": "1"})";
  std::string slots;
  for (int k = 0; k < 3000; ++k) slots += fmt::format(R"({}"0x{:064x}": "0x01")", k ? "," : "", k + 1);
  // An account larger than the blocks, its storage's members `storage`.
  auto large = [](std::string_view before, std::string_view storage, std::string_view after) {
    return Document(fmt::format(R"("00000000000000000000000000000000000000aa": {{{}"storage": {{{}}}{}}})", before,
                                storage, after));
  };
  const std::string slotsCut = large(R"("balance": "1", )", slots, "");
  const std::pair<const char*, std::string> cases[] = {
      {"an allocation given as null", R"({"difficulty": "1", "gasLimit": 1, "alloc": null})"},
      {"no allocation", R"({"difficulty": "1", "gasLimit": 1})"},
      {"an account given as null", Document(R"("00000000000000000000000000000000000000aa": null)")},
      {"a type fault an in-order read only notes",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "nonce": true})")},
      {"a malformed address", Document(R"("00aa": {"balance": "1"})")},
      {"an address of 40 characters not all hex", Document(R"("0x000000000000000000000000000000000000aa": {"balance": "1"})")},
      {"an escaped address", Document(R"("\u0030000000000000000000000000000000000000aa": {"balance": "1"})")},
      // Faults in accounts of the plain shape a block's reader takes itself.
      {"an account without a balance", Document(R"("00000000000000000000000000000000000000aa": {"nonce": "0x1"})")},
      {"an empty account", Document(R"("00000000000000000000000000000000000000aa": {})")},
      {"a negative balance", Document(R"("00000000000000000000000000000000000000aa": {"balance": "-1"})")},
      {"a negative balance in hex", Document(R"("00000000000000000000000000000000000000aa": {"balance": "0x-1"})")},
      {"a balance that is not hex", Document(R"("00000000000000000000000000000000000000aa": {"balance": "0x1g"})")},
      {"a balance of a prefix alone", Document(R"("00000000000000000000000000000000000000aa": {"balance": "0x"})")},
      {"a nonce beyond 64 bits",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "nonce": "0x10000000000000000"})")},
      {"an escaped balance", Document(R"("00000000000000000000000000000000000000aa": {"balance": "\u0031"})")},
      {"code of an odd length", Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "code": "0x600"})")},
      {"code without a prefix", Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "code": "6001"})")},
      {"code that is not hex", Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "code": "0x60zz"})")},
      {"a storage word of an upper-case prefix",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "storage": {"0X01": "0x01"}})")},
      {"a storage word of an odd length",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "storage": {"0x01": "0x001"}})")},
      {"a storage word too long",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "storage": {"0x)" + std::string(66, '1') +
                R"(": "0x01"}})")},
      {"a storage value that is a number",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "storage": {"0x01": 1}})")},
      {"a control byte in a string",
       Document("\"00000000000000000000000000000000000000aa\": {\"balance\": \"0x1\t\"}")},
      {"a comma after an account's last member",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1",})")},
      {"an allocation given as null after one", R"({"difficulty": "1", "gasLimit": 1, "alloc": {)" + account +
                                                      R"(}, "alloc": null})"},
      {"an escaped allocation name of a fault", R"({"difficulty": "1", "gasLimit": 1, "\u0061lloc": {"00aa": {}}})"},
      {"a long member name with a control byte",
       R"({"difficulty": "1", "gasLimit": 1, ")" + std::string(size_t{3} << 20, 'n') + "\x01" +
           R"(": 1, "alloc": {)" + account + "}}"},
      {"a long member name with a bad escape",
       R"({"difficulty": "1", "gasLimit": 1, ")" + std::string(size_t{3} << 20, 'n') + R"(\x": 1, "alloc": {)" +
           account + "}}"},
      {"a balance beyond 256 bits",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "0x10000000000000000000000000000000000000000000000000000000000000000"})")},
      {"a missing comma between members", Document(account + " " + account)},
      {"a comma after the last member", Document(account + ",")},
      {"a cut account", Document(account).substr(0, 60)},
      {"text after the document", Document(account) + " {}"},
      {"an array", "[" + Document(account) + "]"},
      // The scan checks nothing outside the allocation: a fault there that
      // hides its name leaves the accounts to the rest, past its bound.
      {"a fault before the allocation that hides its name",
       [&] {
         std::string accounts;
         for (int k = 0; k < 30000; ++k) accounts += fmt::format(R"({}"{:040x}": {{"balance": "1"}})", k ? "," : "", k + 1);
         return R"({"difficulty": "1", "gasLimit": 1 0"alloc": {)" + accounts + "}}";
       }()},
      // An account larger than the blocks is read on by itself, and then in
      // full.
      {"a large account's code of an odd length",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "code": "0x)" +
                std::string((size_t{3} << 20) + 1, '6') + R"("})")},
      {"a large account's code that is not hex",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "code": "0x)" +
                std::string(size_t{3} << 20, '6') + R"(g0"})")},
      // Hex is read as written.
      {"a large account's escaped code",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "code": "0x)" +
                std::string(size_t{3} << 20, '6') + R"(\u00360"})")},
      {"a large account's code without a prefix",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "code": ")" +
                std::string(size_t{3} << 20, '6') + R"("})")},
      {"a large account's code given as a number",
       large(R"("balance": "1", "code": 6, )", slots, "")},
      {"a bad escape in a slot name", large("", slots + R"(, "\u00zzx01": "0x01")", R"(, "balance": "1")")},
      {"a slot value that is not a string", large("", slots + R"(, "0x01": 1)", R"(, "balance": "1")")},
      {"a slot value that is not hex", large("", slots + R"(, "0x01": "0xzz")", R"(, "balance": "1")")},
      {"a slot name that is too long",
       large("", slots + R"(, "0x)" + std::string(66, '1') + R"(": "0x01")", R"(, "balance": "1")")},
      {"a missing comma between slots", large("", slots + R"( "0x01": "0x01")", R"(, "balance": "1")")},
      {"a comma after the last slot", large("", slots + ",", R"(, "balance": "1")")},
      {"a large account without a balance", large("", slots, "")},
      {"a large account's balance beyond 256 bits",
       large("", slots, R"(, "balance": "0x10000000000000000000000000000000000000000000000000000000000000000")")},
      {"a large account cut short", slotsCut.substr(0, slotsCut.size() / 2)},
      {"a large account's secret key that is not hex", large(R"("balance": "1", "secretKey": "0xzz", )", slots, "")},
      {"a large account's secret key of an odd length",
       large(R"("balance": "1", "secretKey": "0x)" + std::string((size_t{3} << 20) + 1, '6') + R"(", )", slots, "")},
      {"a large account's secret key given as a number", large(R"("balance": "1", "secretKey": 1, )", slots, "")},
      {"a control byte in a large account's member no reader takes",
       large(R"("balance": "1", "note": ")" + std::string(size_t{3} << 20, 'n') + "\x01" + R"(", )", slots, "")},
      // What is dropped outside the accounts is checked all the same, and
      // what a reader takes there is kept.
      {"a control byte in a long value no reader takes",
       R"({"difficulty": "1", "gasLimit": 1, "note": ")" + std::string(size_t{3} << 20, 'n') + "\x01" +
           R"(", "alloc": {)" + account + "}}"},
      {"a fault after long white space after the document", Document(account) + std::string(size_t{3} << 20, ' ') + "x"},
      {"a name only layout detection looks for",
       R"({"difficulty": "1", "gasLimit": 1, "engine": 1, "alloc": {)" + account + "}}"},
      {"a member the configuration's reading takes, of the wrong type",
       R"({"difficulty": "1", "gasLimit": 1, "chainId": true, "alloc": {)" + account + "}}"},
      {"a name some reader takes, folded, of a value refused",
       R"({"difficulty": "1", "gaſLimit": "zz", "alloc": {)" + account + "}}"},
  };
  // Bytes next to the hex digits' ranges, at every offset of a slot's 64
  // digits, of an address's 40 and of a long code's.
  std::vector<std::pair<std::string, std::string>> notHex;
  for (char c : std::string_view("/:@G`g\x80 ")) {
    for (size_t at = 0; at < 64; at += 7) {
      std::string word(64, 'a');
      word[at] = c;
      notHex.emplace_back(fmt::format("'{}' in a slot at {}", c, at),
                          Document(fmt::format(R"("00000000000000000000000000000000000000aa": {{"balance": "1", )"
                                               R"("storage": {{"0x{}": "0x01"}}}})",
                                               word)));
      notHex.emplace_back(fmt::format("'{}' in code at {}", c, at),
                          Document(fmt::format(R"("00000000000000000000000000000000000000aa": {{"balance": "1", )"
                                               R"("code": "0x{}"}})",
                                               word)));
      if (at < 40) {
        notHex.emplace_back(fmt::format("'{}' in an address at {}", c, at),
                            Document(fmt::format(R"("{}": {{"balance": "1"}})", word.substr(0, 40))));
      }
    }
  }
  GenesisFile files;
  std::vector<std::pair<std::string, std::string>> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), notHex.begin(), notHex.end());
  for (const auto& [name, text] : all) {
    SCOPED_TRACE(name);
    (void)files.Holding(text);
    StreamedAllocRoot leaves(size_t{1} << 20, files.Dir());
    genesisT::Genesis read;
    auto r = read.UnmarshalJSONInBlocks(files.Path(), leaves, size_t{256} << 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(genesisT::ErrReadInOrder)) << r.error().Message();
    EXPECT_FALSE(leaves.Failure());
  }
}

// What the ordinary read takes but the blocks cannot hold in their budget
// (a value some reader takes, larger than the rest's share) is handed back
// to be read whole, not in order: that read would find no fault, and the
// file would be read a third time.
TEST(StreamedAllocRoot, HandsBackWhatOutgrowsTheBudgetToBeReadWhole) {
  const std::string account = R"("00000000000000000000000000000000000000aa": {"balance": "1"})";
  const std::string big(size_t{3} << 20, '6');
  std::string slots;
  for (int k = 0; k < 3000; ++k) slots += fmt::format(R"({}"0x{:064x}": "0x01")", k ? "," : "", k + 1);
  const std::pair<const char*, std::string> cases[] = {
      {"extra data larger than the rest's share",
       R"({"difficulty": "1", "gasLimit": 1, "extraData": "0x)" + big + R"(", "alloc": {)" + account + "}}"},
      {"a configuration larger than the rest's share",
       R"({"difficulty": "1", "gasLimit": 1, "config": {"chainId": 7, "note": ")" + big + R"("}, "alloc": {)" +
           account + "}}"},
      {"a large account's balance larger than the rest's share",
       Document(R"("00000000000000000000000000000000000000aa": {"balance": ")" + std::string(size_t{3} << 20, '0') +
                R"(1", "storage": {)" + slots + "}}")},
  };
  GenesisFile files;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const platform::FileText file = files.Holding(text);
    genesisT::Genesis ordinary;
    auto ordinaryRead = ordinary.UnmarshalJSON(file);
    ASSERT_TRUE(ordinaryRead) << ordinaryRead.error().Message();
    StreamedAllocRoot leaves(size_t{1} << 20, files.Dir());
    genesisT::Genesis read;
    auto r = read.UnmarshalJSONInBlocks(files.Path(), leaves, size_t{256} << 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(genesisT::ErrReadWhole)) << r.error().Message();
    EXPECT_FALSE(leaves.Failure());
  }
}

// The text outside the accounts is checked and dropped as it is read, but
// for what some reader takes: members no reader takes and white space of
// any length, before the allocation, between its members and after it,
// and inside an account larger than the blocks its secret key and its
// members no reader takes, each three times the bound of what is kept, are
// read in blocks (kept, they would send the file to the whole read), and
// the block is the ordinary read's. Names that some reader takes are kept,
// written with escapes or a letter that folds.
TEST(StreamedAllocRoot, TextOutsideTheAccountsIsDroppedAsItIsRead) {
  std::mt19937_64 rng(5705);
  const std::string big(size_t{3} << 20, 'a'), space(size_t{3} << 20, ' ');
  const std::string aa = "00000000000000000000000000000000000000aa";
  std::string nested = "[";
  while (nested.size() < big.size()) nested += R"({"a": ["}{\"", 1, true, null, {"b": {}}]}, )";
  nested += "0]";
  std::string slots;
  for (int k = 0; k < 3000; ++k) slots += fmt::format(R"({}"0x{:064x}": "0x01")", k ? "," : "", k + 1);
  const std::string head = R"({"difficulty": "0x20000", "gasLimit": "0x1c9c380", )";
  const std::pair<const char*, std::string> cases[] = {
      {"a member no reader takes before the allocation",
       head + R"("note": )" + nested + R"(, "alloc": {)" + RandomMembers(rng, 2000, 4, false) + "}}"},
      {"a member no reader takes after the allocation",
       head + R"("alloc": {)" + RandomMembers(rng, 2000, 4, false) + R"(}, "note": ")" + big + R"("})"},
      {"white space between the root's members and after the document",
       "{" + space + R"("difficulty": "0x20000",)" + space + R"("gasLimit": "0x1c9c380", "alloc": {)" +
           RandomMembers(rng, 2000, 4, false) + "}" + space + "}" + space},
      {"white space between accounts",
       head + R"("alloc": {)" + RandomMembers(rng, 1000, 4, false) + space + "," + RandomMembers(rng, 1000, 4, false) +
           "}}"},
      {"names some reader takes, escaped or folded",
       R"({"\u0064ifficulty": "0x20000", "gaſLimit": "0x1c9c380", "note": ")" + big + R"(", "alloc": {)" +
           RandomMembers(rng, 200, 4, false) + R"(}, "N\u006fnce": "0x42"})"},
      {"a large account's secret key and members no reader takes",
       Document(fmt::format(R"("{}": {{"balance": "1", "secretKey": "0x{}", "note": {}, "storage": {{{}}}, )"
                            R"("sECRETkEY": null, "other": "{}"}})",
                            aa, std::string(big.size(), '6'), nested, slots, big))},
  };
  ExpectTheBlockOfTheOrdinaryRead(cases, [](size_t) { return size_t{256} << 10; });
}

// A stray bracket that ends the allocation early leads the scan to take the
// accounts after it for the rest of the document, past its bound, where
// they still begin a document: the fault is the block's that holds the
// bracket, to be read in order, even where the reading runs ahead of every
// parse (one worker).
TEST(StreamedAllocRoot, AFaultThatLeadsTheScanAstrayIsReadInOrder) {
  std::string accounts;
  for (int k = 0; k < 30000; ++k) {
    accounts += fmt::format(R"({}"a{:039x}": {{"balance": "1"{}}})", k ? "," : "", k + 1, k == 10 ? "]" : "");
  }
  GenesisFile files;
  (void)files.Holding(R"({"difficulty": "1", "gasLimit": 1, "alloc": {)" + accounts + "}}");
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "one worker" : "the workers");
    std::optional<workers::OneWorker> one;
    if (alone) one.emplace();
    StreamedAllocRoot leaves(size_t{1} << 20, files.Dir());
    genesisT::Genesis read;
    auto r = read.UnmarshalJSONInBlocks(files.Path(), leaves, size_t{256} << 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(genesisT::ErrReadInOrder)) << r.error().Message();
  }
}

// Every allocation the ordinary read takes is read in blocks, whatever
// the blocks' budget (a quarter of a megabyte to four): names and keys
// with escapes or in another case (an escaped key that spells "alloc" is
// the allocation), allocations and an account's members named again (of
// accounts the later counting; of storages the slots of both, the later's
// last; of codes the later), an account larger than the blocks by its code
// or its storage with its members in any order, and a member name outside
// the allocation larger than the budget.
TEST(StreamedAllocRoot, TakesEveryAllocationTheOrdinaryReadTakes) {
  std::mt19937_64 rng(5703);
  const std::string aa = "00000000000000000000000000000000000000aa";
  const std::string escapedAa = R"(\u0030)" + aa.substr(1, 37) + R"(\u0061a)";
  auto account = [](std::string_view name, std::string_view body) {
    return fmt::format(R"("{}": {{{}}})", name, body);
  };
  // Over the largest block at the two lesser budgets.
  std::string slots;
  for (int k = 0; k < 3500; ++k) {
    // Some slot names escaped, in either half of an escape's forms.
    const std::string key = fmt::format("0x{:064x}", k + 1);
    slots += fmt::format(R"({}"{}": "0x{:02x}")", k ? "," : "",
                         k % 7 == 3 ? R"(\u0030)" + key.substr(1) : k % 7 == 5 ? R"(0\u0078)" + key.substr(2) : key,
                         k % 256);
  }
  // Over the largest block at every budget here (a quarter of it), and over
  // the bound of the rest (a megabyte).
  const size_t large = (size_t{5} << 20) / 4;
  std::string code = "0x";
  for (size_t i = 0; code.size() < large; ++i) code += fmt::format("{:02x}", (i * 37) % 256);
  const std::string longName = [&] {
    std::string name;
    while (name.size() < large) name += R"(name \"é€𝄞\u00e9\ud834\udd1e\\ )";
    return name;
  }();
  const std::string head = R"({"difficulty": "0x20000", "gasLimit": "0x1c9c380", )";
  const std::pair<const char*, std::string> cases[] = {
      {"an escaped address first of many",
       Document(account(escapedAa, R"("balance": "7")") + "," + RandomMembers(rng, 3000, 4, true))},
      {"an escaped address with its prefix", Document(account(R"(0\u0078)" + aa, R"("balance": "7")"))},
      {"an escaped allocation name", head + R"("\u0061lloc": {)" + account(aa, R"("balance": "1")") + "}}"},
      {"an allocation name in another case", head + R"("ALLOC": {)" + account(aa, R"("balance": "1")") + "}}"},
      {"a second allocation",
       head + R"("alloc": {)" + RandomMembers(rng, 2000, 4, false) + "," + account(aa, R"("balance": "1")") +
           R"(}, "number": "0x0", "Alloc": {)" + account("0x" + aa, R"("balance": "2")") + "," +
           RandomMembers(rng, 2000, 4, false) + "}}"},
      {"an allocation given as null before one",
       head + R"("alloc": null, "alloc": {)" + account(aa, R"("balance": "1")") + "}}"},
      {"an allocation given as null between two",
       head + R"("alloc": {)" + RandomMembers(rng, 2000, 4, false) + "," + account(aa, R"("balance": "1")") +
           R"(}, "alloc": null, "alloc": {)" + account("0x" + aa, R"("balance": "2")") + "," +
           RandomMembers(rng, 2000, 4, false) + "}}"},
      {"a large account dropped by a null allocation",
       head + R"("alloc": {)" + account(aa, R"("balance": "1", "storage": {)" + slots + "}") +
           R"(}, "alloc": null, "Alloc": {)" + account("00000000000000000000000000000000000000bb", R"("balance": "2")") +
           "}}"},
      {"a large account's escaped name and member names",
       Document(account(escapedAa, R"("b\u0061lance": "1", "st\u006frage": {)" + slots + R"(}, "Code": "0x6001")"))},
      {"a large account's storage named again after it",
       Document(account(aa, R"("balance": "1", "storage": {)" + slots +
                                R"(}, "storage": {"0x01": "0x05", "0x02": "0x00"})"))},
      {"a large account's storage named again before it",
       Document(account(aa, R"("storage": {"0x01": "0x05", "0xff01": "0x07"}, "storage": null, "storage": {)" +
                                slots + R"(}, "balance": "1")"))},
      {"a large account's code",
       Document(RandomMembers(rng, 20, 4, false) + "," + account(aa, R"("balance": "1", "code": ")" + code + "\"") +
                "," + RandomMembers(rng, 20, 4, false))},
      {"a large account's code in any order",
       Document(account(aa, R"("code": ")" + code + R"(", "nonce": "0x5", "storage": {)" + slots +
                                R"(}, "balance": "0x10")"))},
      {"a large account's storage named again as null",
       Document(account(aa, R"("storage": {)" + slots + R"(}, "balance": "1", "storage": null)"))},
      {"a large account's storage given as null and again",
       Document(account(aa, R"("storage": {)" + slots + R"(}, "storage": null, "balance": "1", "storage": {"0x01": "0x02"})"))},
      {"a large account's code named again after it",
       Document(account(aa, R"("code": ")" + code + R"(", "balance": "1", "CODE": "0x6001")"))},
      {"a large account's code named again as null",
       Document(account(aa, R"("code": ")" + code + R"(", "balance": "1", "code": null)"))},
      {"a large account's code named again before it",
       Document(account(aa, R"("code": "0x6001", "balance": "1", "code": ")" + code + "\""))},
      {"a large account's empty code", Document(account(aa, R"("code": "", "balance": "1", "storage": {)" + slots + "}"))},
      {"a member name larger than the budget",
       head + "\"" + longName + R"(": {"x": 1}, "alloc": {)" + account(aa, R"("balance": "1")") + "}}"},
      {"a member name larger than the budget that ends as the allocation's",
       head + R"("alloc": {)" + account(aa, R"("balance": "1")") + R"(}, ")" + longName + R"(alloc": {)" +
           account(aa, R"("balance": "2")") + "}}"},
  };
  // The sanitizers' builds take the least budget alone, where the most
  // members outgrow the blocks: all three took some four minutes there.
#if defined(QUENBAR_ASAN) || defined(QUENBAR_TSAN)
  for (size_t blocks : {size_t{256} << 10}) {
#else
  for (size_t blocks : {size_t{256} << 10, size_t{1} << 20, size_t{4} << 20}) {
#endif
    ExpectTheBlockOfTheOrdinaryRead(cases, [=](size_t) { return blocks; });
  }
}

// A temporary file that cannot be made or written is the receiver's
// failure, for the caller to report, and nothing is left behind: a
// directory that does not exist, and the file-size limit.
TEST(StreamedAllocRoot, TemporaryFilesThatFailAreItsFailure) {
  std::string members;
  for (int i = 0; i < 2000; ++i) members += fmt::format(R"({}"{:040x}": {{"balance": "{}"}})", i ? "," : "", i + 1, i);
  GenesisFile files;
  (void)files.Holding(Document(members));
  {
    StreamedAllocRoot leaves(1, files.Dir() + "/missing");
    genesisT::Genesis read;
    EXPECT_FALSE(read.UnmarshalJSONInBlocks(files.Path(), leaves, size_t{1} << 20));
    ASSERT_TRUE(leaves.Failure());
    EXPECT_EQ(leaves.Failure()->Message(),
              fmt::format("create temporary file in {}/missing: No such file or directory", files.Dir()));
  }
  {
    GenesisFile spill;
    platform::IgnoreFileSizeLimitSignal();
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 100;  // under three leaves
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    StreamedAllocRoot leaves(1, spill.Dir());
    genesisT::Genesis read;
    const bool done = read.UnmarshalJSONInBlocks(files.Path(), leaves, size_t{1} << 20).has_value();
    auto root = leaves.Root();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    // The limit stops the spill as the leaves arrive or when they are split.
    if (done) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().Message(), fmt::format("write {}: File too large", spill.Dir()));
    } else {
      ASSERT_TRUE(leaves.Failure());
      EXPECT_EQ(leaves.Failure()->Message(), fmt::format("write {}: File too large", spill.Dir()));
    }
    EXPECT_TRUE(std::filesystem::is_empty(spill.Dir()));
  }
}

// Accounts with and without balance, nonce, code (up to 140 chunks) and
// storage in the header stem and beyond it.
genesisT::GenesisAlloc RandomVerkleAlloc(uint64_t seed, int accounts) {
  genesisT::GenesisAlloc alloc;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < accounts; ++i) {
    common::Address a;
    for (auto& b : a.b) b = static_cast<uint8_t>(rng());
    genesisT::GenesisAccount& acc = alloc[a];
    if (i % 2 == 0) acc.Balance = big::Int(rng());
    acc.Nonce = i % 3 == 0 ? rng() : 0;
    if (i % 5 == 0) {
      acc.Code.resize(rng() % (31 * 140));
      for (auto& b : acc.Code) b = static_cast<uint8_t>(rng());
      acc.Storage.emplace();
      for (uint64_t slot : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{300}, rng()}) {
        common::Hash key, value;
        for (size_t b = 0; b < 8; ++b) key[31 - b] = static_cast<uint8_t>(slot >> (8 * b));
        value[31] = static_cast<uint8_t>(slot % 3);  // some zero values, which write nothing
        (*acc.Storage)[key] = value;
      }
    }
  }
  return alloc;
}

// The root of `alloc` written account by account through the Verkle trie's
// own operations, as the state commit does.
common::Hash VerkleTrieRoot(const genesisT::GenesisAlloc& alloc) {
  auto t = trie::NewVerkleTrie(types::EmptyRootHash, nullptr, utils::NewPointCache(100));
  EXPECT_TRUE(t);
  if (!t) return {};
  crypto::KeccakState sha;
  for (const auto& [address, account] : alloc) {
    types::StateAccount record;
    record.Nonce = account.Nonce;
    record.Balance = account.Balance ? *uint256::FromBig(*account.Balance) : uint256::Int(0);
    record.CodeHash = crypto::HashData(sha, account.Code).Bytes();
    EXPECT_TRUE(t->UpdateAccount(address, record));
    EXPECT_TRUE(t->UpdateContractCode(address, common::Hash{}, account.Code));
    if (!account.Storage) continue;
    for (const auto& [key, value] : *account.Storage) {
      if (value.IsZero()) continue;
      EXPECT_TRUE(t->UpdateStorage(address, key.View(), common::TrimLeftZeroes(value.View())));
    }
  }
  return t->Hash();
}

TEST(GaHash, VerkleRootIsTheRootOfTheStateWrittenIntoAVerkleTrie) {
  // The hash step derives the keys itself; the same allocation written
  // through the Verkle trie must reach the same root.
  const genesisT::GenesisAlloc alloc = RandomVerkleAlloc(11, 30);
  auto got = gaHash(alloc, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, VerkleTrieRoot(alloc));
  EXPECT_EQ(*gaHash({}, true), types::EmptyRootHash);

  // And the long road: the allocation applied to a world state over a
  // Verkle node database in the path-keyed scheme and committed.
  const triedb::Config conf{false, true, nullptr, &pathdb::Defaults};
  EXPECT_EQ(*got, StateRoot(alloc, &conf));
}

TEST(GaHashThreads, TablesBuiltAheadMeetRootsComputedMeanwhile) {
  // Roots computed while the tables are built ahead on the workers (with
  // the narrow tables they meet first) and after the build was waited for
  // (with the wide ones where it installed them) are the Verkle trie's.
  const genesisT::GenesisAlloc alloc = RandomVerkleAlloc(12, 12);
  const common::Hash want = VerkleTrieRoot(alloc);
  {
    VerkleTablesAhead ahead;
    ahead.Counted({size_t{1} << 20, size_t{1} << 20});
    auto during = gaHash(alloc, true);
    ASSERT_TRUE(during);
    EXPECT_EQ(*during, want);
  }
  auto after = gaHash(alloc, true);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, want);
}

// The tables built ahead follow what is known of the member count: none
// while a few hundred accounts, or too few to be sure of either set, are
// all that is known; the widest only once enough members are known.
TEST(GaHash, VerkleTablesForTheMembersCounted) {
  using banderwagon::TableSet;
  constexpr uint64_t kWide = 16384, kWidest = 262144;
  const struct {
    genesisT::AllocCount count;
    std::optional<TableSet> want;
  } cases[] = {
      {{0, 0}, std::nullopt},
      {{400, 400}, std::nullopt},
      {{400, 50000}, std::nullopt},
      {{kWide - 1, kWide - 1}, std::nullopt},
      {{kWide, kWide}, TableSet::kWide},
      {{kWide, kWidest - 1}, TableSet::kWide},
      {{kWide, kWidest}, std::nullopt},
      {{kWidest - 1, kWidest - 1}, TableSet::kWide},
      {{kWidest - 1, 1000000}, std::nullopt},
      {{kWidest, kWidest}, TableSet::kWidest},
      {{kWidest, 1000000}, TableSet::kWidest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} members of at most {}", c.count.members, c.count.most));
    EXPECT_EQ(VerkleTablesFor(c.count), c.want);
  }
}

// Allocations at the edges of the Verkle layout: balances absent, 0, 1,
// 2^64-1, 2^128-1 (the lower half's top), 2^128 and 2^256-1; nonces 0, 1
// and 2^64-1; code of every length up to a few chunks, of exactly 128
// chunks (all in the account stem) and past them, its bytes full of pushes
// whose data crosses chunks; slots in the account stem (0 … 63), just past
// it, on main-storage stems and random, with zero values (which write
// nothing) and values of every length.
genesisT::GenesisAlloc EdgeVerkleAlloc(uint64_t seed, int accounts) {
  genesisT::GenesisAlloc alloc;
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const big::Int one(1);
  for (int i = 0; i < accounts; ++i) {
    common::Address a;
    for (auto& b : a.b) b = static_cast<uint8_t>(rng());
    genesisT::GenesisAccount& acc = alloc[a];
    switch (pick(8)) {
      case 0: break;  // absent
      case 1: acc.Balance = big::Int(0); break;
      case 2: acc.Balance = one; break;
      case 3: acc.Balance = (one << 64) - one; break;
      case 4: acc.Balance = (one << 128) - one; break;
      case 5: acc.Balance = one << 128; break;
      case 6: acc.Balance = (one << 256) - one; break;
      default: acc.Balance = big::Int(rng()) << pick(190); break;
    }
    const uint64_t nonces[] = {0, 1, UINT64_MAX, rng()};
    acc.Nonce = nonces[pick(4)];
    const size_t lengths[] = {0, 0, 1 + pick(31 * 4 + 2), 31 * 128, 31 * 128 + 1 + pick(31 * 3)};
    const size_t length = lengths[pick(i % 4 == 3 ? 5 : 3)];
    for (size_t b = 0; b < length; ++b) {
      acc.Code.push_back(static_cast<uint8_t>(pick(3) == 0 ? 0x60 + pick(32) : rng()));
    }
    if (pick(3) != 0) continue;
    acc.Storage.emplace();
    for (size_t n = 1 + pick(5); n > 0; --n) {
      const uint64_t slots[] = {0, 1, 63, 64, 255, 256, uint64_t{1} << 16, rng()};
      common::Hash key, value;
      const uint64_t slot = slots[pick(8)];
      for (size_t b = 0; b < 8; ++b) key[31 - b] = static_cast<uint8_t>(slot >> (8 * b));
      if (pick(6) == 0) {
        for (auto& b : key.b) b = static_cast<uint8_t>(rng());
      }
      if (pick(5) != 0) {
        for (size_t b = pick(33); b < 32; ++b) value[b] = static_cast<uint8_t>(rng());
      }
      (*acc.Storage)[key] = value;
    }
  }
  return alloc;
}

// The Verkle root of an allocation from the definitions, with double-and-add
// and no table: keys from the address point 16386·G_0 + lo(a)·G_1 + hi(a)·G_2
// (plus lo(t)·G_3 + hi(t)·G_4 for tree index t), the leaves of the layout in
// trie/verkle.h, and the commitments at the top of trie/verkle/tree.h.
class PlainVerkle {
 public:
  explicit PlainVerkle(const genesisT::GenesisAlloc& alloc) {
    for (const auto& [address, account] : alloc) {
      std::array<uint8_t, 32> padded{};
      std::copy(address.b.begin(), address.b.end(), padded.begin() + 12);
      const Point point = Term(0, Fr::FromUint64(16386)) + Term(1, Fr::FromLEBytes(std::span(padded).first(16))) +
                          Term(2, Fr::FromLEBytes(std::span(padded).subspan(16)));
      auto put = [&](const uint256::Int& treeIndex, uint8_t subIndex, const verkle::Value& v) {
        std::array<uint8_t, 32> t = uint256::Bytes32(treeIndex);
        std::reverse(t.begin(), t.end());
        const Point p = point + Term(3, Fr::FromLEBytes(std::span(t).first(16))) +
                        Term(4, Fr::FromLEBytes(std::span(t).subspan(16)));
        const utils::TreeKey key = utils::pointToHash(p, subIndex);
        stems_[utils::StemOf(key)][subIndex] = v;
      };
      verkle::Value balance = uint256::Bytes32(account.Balance ? *uint256::FromBig(*account.Balance) : uint256::Int(0));
      std::reverse(balance.begin(), balance.end());
      put(0, 0, verkle::Value{});
      put(0, 1, balance);
      put(0, 2, LittleEndian(account.Nonce));
      const common::Bytes hash = crypto::Keccak256(account.Code);
      verkle::Value codeHash;
      std::copy_n(hash.begin(), 32, codeHash.begin());
      put(0, 3, codeHash);
      if (!account.Code.empty()) put(0, 4, LittleEndian(account.Code.size()));
      const trie::ChunkedCode chunks = trie::ChunkifyCode(account.Code);
      for (size_t n = 0; n < chunks.size() / 32; ++n) {
        verkle::Value chunk;
        std::copy_n(chunks.begin() + static_cast<ptrdiff_t>(32 * n), 32, chunk.begin());
        put(uint256::Int((128 + n) / 256), static_cast<uint8_t>((128 + n) % 256), chunk);
      }
      if (!account.Storage) continue;
      for (const auto& [key, value] : *account.Storage) {
        if (value.IsZero()) continue;
        const auto [treeIndex, subIndex] = utils::storageIndex(key.View());
        verkle::Value v;
        std::copy(value.b.begin(), value.b.end(), v.begin());
        put(treeIndex, subIndex, v);
      }
    }
  }

  common::Hash Root() const {
    if (stems_.empty()) return types::EmptyRootHash;
    const auto bytes = Internal(stems_.begin(), stems_.end(), 0).Bytes();
    common::Hash h;
    std::copy(bytes.begin(), bytes.end(), h.b.begin());
    return h;
  }

 private:
  using Point = banderwagon::Element;
  using Fr = banderwagon::Fr;
  using Stems = std::map<utils::Stem, std::map<uint8_t, verkle::Value>>;

  static verkle::Value LittleEndian(uint64_t v) {
    verkle::Value out{};
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
  }
  static Point Term(size_t index, const Fr& s) {
    return s.IsZero() ? Point() : banderwagon::Basis()[index].ScalarMul(s);
  }
  static Point Leaf(const utils::Stem& stem, const std::map<uint8_t, verkle::Value>& values) {
    Point half[2];
    for (const auto& [index, v] : values) {
      const Fr lo = Fr::FromLEBytes(std::span(v).first(16)) + Fr::FromReduced(banderwagon::U256{0, 0, 1, 0});
      const Fr hi = Fr::FromLEBytes(std::span(v).subspan(16));
      half[index / 128] += Term(2 * (index % 128), lo) + Term(2 * (index % 128) + 1, hi);
    }
    return Term(0, Fr::One()) + Term(1, Fr::FromLEBytes(stem)) + Term(2, half[0].MapToScalarField()) +
           Term(3, half[1].MapToScalarField());
  }
  // The internal node at `depth` over stems [lo, hi).
  static Point Internal(Stems::const_iterator lo, Stems::const_iterator hi, size_t depth) {
    Point acc;
    while (lo != hi) {
      auto end = lo;
      size_t n = 0;
      while (end != hi && end->first[depth] == lo->first[depth]) ++end, ++n;
      const Point child = n == 1 ? Leaf(lo->first, lo->second) : Internal(lo, end, depth + 1);
      acc += Term(lo->first[depth], child.MapToScalarField());
      lo = end;
    }
    return acc;
  }

  Stems stems_;
};

// What a process's roots of the cases differ in, empty when nothing: the
// genesis hash step on the workers and on one thread, in order, and the
// Verkle trie's own inserts and commit, all equal and equal to the plain
// root where there is one.
std::string VerkleRootFaults(const std::vector<genesisT::GenesisAlloc>& cases,
                             const std::vector<std::optional<common::Hash>>& plain) {
  std::string faults;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto many = gaHash(cases[i], true);
    std::optional<common::Hash> one;
    {
      workers::OneWorker only;
      if (auto r = gaHash(cases[i], true)) one = *r;
    }
    const common::Hash inserted = cases[i].empty() ? types::EmptyRootHash : VerkleTrieRoot(cases[i]);
    const common::Hash want = plain[i].value_or(inserted);
    if (!many || *many != want) faults += fmt::format(" case {}: on the workers", i);
    if (!one || *one != want) faults += fmt::format(" case {}: on one worker", i);
    if (inserted != want) faults += fmt::format(" case {}: inserted into a trie", i);
  }
  return faults;
}

TEST(GaHashThreads, VerkleRootsOfEdgeAllocationsAtEveryTableWidth) {
  // Small allocations (the plain roots are slow to compute) and a larger
  // one whose accounts fill most of the root's children.
  std::vector<genesisT::GenesisAlloc> cases{{}};
  std::vector<std::optional<common::Hash>> plain{types::EmptyRootHash};
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    cases.push_back(EdgeVerkleAlloc(seed, static_cast<int>(1 + seed % 4 * 3)));
    plain.push_back(PlainVerkle(cases.back()).Root());
  }
  cases.push_back(EdgeVerkleAlloc(99, 400));
  plain.emplace_back();
  // Basis tables are built once per process: the narrow ones built as
  // they are first needed, and the wide ones BuildTables makes when it
  // comes first, each in a fresh process. Nothing above touched a table.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using banderwagon::TableSet;
  for (std::optional<TableSet> wide : {std::optional<TableSet>(), std::optional(TableSet::kWide),
                                       std::optional(TableSet::kWidest)}) {
    SCOPED_TRACE(!wide ? "narrow tables" : *wide == TableSet::kWide ? "wide tables" : "widest tables");
    EXPECT_EXIT(
        {
          if (wide) {
            banderwagon::BuildTables(
                [](size_t n, common::FunctionRef<void(size_t)> fn) {
                  workers::ParallelFor(n, [&](size_t i) { fn(i); });
                },
                *wide);
          }
          const std::string faults = VerkleRootFaults(cases, plain);
          std::fputs(faults.c_str(), stderr);
          std::fflush(stderr);
          std::_Exit(faults.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(GenesisToBlock, BalanceOutsideTheStateStops) {
  genesisT::Genesis g;
  g.Alloc.emplace();
  (*g.Alloc)[common::Address{}].Balance = big::Int(1) << 256;
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the trie's workers may be running
  EXPECT_EXIT((void)GenesisToBlock(g, nullptr), ::testing::ExitedWithCode(2), "does not fit in 256 bits");
}

TEST(GenesisToBlock, HeaderDefaults) {
  genesisT::Genesis g;
  g.Alloc.emplace();
  types::Block block = GenesisToBlock(g, nullptr);
  const types::Header& h = block.header();
  EXPECT_EQ(h.GasLimit, 4712388u);
  EXPECT_EQ(h.Difficulty, big::Int(131072));
  EXPECT_EQ(h.Number, big::Int(0));
  EXPECT_EQ(h.UncleHash, types::EmptyUncleHash);
  EXPECT_EQ(h.TxHash, types::EmptyTxsHash);
  EXPECT_EQ(h.ReceiptHash, types::EmptyReceiptsHash);
  // Without a configuration no fork field is set and no withdrawal list.
  EXPECT_FALSE(h.BaseFee);
  EXPECT_FALSE(h.WithdrawalsHash);
  EXPECT_FALSE(h.BlobGasUsed);
  EXPECT_FALSE(h.ExcessBlobGas);
  EXPECT_FALSE(h.ParentBeaconRoot);
  EXPECT_FALSE(block.withdrawals());

  g.GasLimit = 30000000;
  g.Difficulty = big::Int(5);
  g.Number = 9;
  g.Nonce = 0x0102030405060708;
  types::Block block2 = GenesisToBlock(g, nullptr);
  const types::Header& h2 = block2.header();
  EXPECT_EQ(h2.GasLimit, 30000000u);
  EXPECT_EQ(h2.Difficulty, big::Int(5));
  EXPECT_EQ(h2.Number, big::Int(9));
  EXPECT_EQ(h2.Nonce, types::EncodeNonce(0x0102030405060708));
}

TEST(GenesisToBlock, ForkFields) {
  struct Case {
    const char* name;
    void (*configure)(selvane::SelvaneChainConfig&);
    std::optional<uint64_t> specBaseFee;
    std::optional<uint64_t> baseFee;
    bool withdrawals, blobs, beaconRoot;
  };
  const Case cases[] = {
      {"EIP-1559 at block 0 takes the default base fee",
       [](selvane::SelvaneChainConfig& c) { c.EIP1559FBlock = big::Int(0); }, std::nullopt, 1000000000, false,
       false, false},
      {"EIP-1559 at block 1 takes none, even at number 1",
       [](selvane::SelvaneChainConfig& c) { c.EIP1559FBlock = big::Int(1); }, std::nullopt, std::nullopt,
       false, false, false},
      {"a given base fee is copied whatever the forks", [](selvane::SelvaneChainConfig&) {}, 7, 7, false,
       false, false},
      {"EIP-4895 by time", [](selvane::SelvaneChainConfig& c) { c.EIP4895FTime = uint64_t{0}; }, std::nullopt,
       std::nullopt, true, false, false},
      {"EIP-4844 by block", [](selvane::SelvaneChainConfig& c) { c.EIP4844FBlock = big::Int(0); },
       std::nullopt, std::nullopt, false, true, false},
      {"EIP-4788 by time", [](selvane::SelvaneChainConfig& c) { c.EIP4788FTime = uint64_t{0}; }, std::nullopt,
       std::nullopt, false, false, true},
      {"EIP-4788 later than genesis", [](selvane::SelvaneChainConfig& c) { c.EIP4788FTime = uint64_t{2}; },
       std::nullopt, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    auto conf = std::make_shared<selvane::SelvaneChainConfig>();
    conf->ChainID = big::Int(1);
    c.configure(*conf);
    genesisT::Genesis g;
    g.Config = conf;
    g.Number = 1;
    g.Timestamp = 1;
    g.Alloc.emplace();
    if (c.specBaseFee) g.BaseFee = big::Int(*c.specBaseFee);
    types::Block block = GenesisToBlock(g, nullptr);
    const types::Header& h = block.header();
    EXPECT_EQ(h.BaseFee, c.baseFee ? std::optional<big::Int>(*c.baseFee) : std::nullopt) << c.name;
    EXPECT_EQ(h.WithdrawalsHash.has_value(), c.withdrawals) << c.name;
    EXPECT_EQ(block.withdrawals().has_value(), c.withdrawals) << c.name;
    if (c.withdrawals) {
      EXPECT_EQ(*h.WithdrawalsHash, types::EmptyWithdrawalsHash) << c.name;
      EXPECT_TRUE(block.withdrawals()->empty()) << c.name;
    }
    EXPECT_EQ(h.BlobGasUsed, c.blobs ? std::optional<uint64_t>(0) : std::nullopt) << c.name;
    EXPECT_EQ(h.ExcessBlobGas, c.blobs ? std::optional<uint64_t>(0) : std::nullopt) << c.name;
    EXPECT_EQ(h.ParentBeaconRoot, c.beaconRoot ? std::optional<common::Hash>(common::Hash{}) : std::nullopt)
        << c.name;
  }
}

TEST(GenesisToBlock, BlobFieldsOfTheSpecification) {
  auto conf = std::make_shared<selvane::SelvaneChainConfig>();
  conf->EIP4844FTime = uint64_t{0};
  genesisT::Genesis g;
  g.Config = conf;
  g.Alloc.emplace();
  g.BlobGasUsed = 5;
  g.ExcessBlobGas = 6;
  types::Block block = GenesisToBlock(g, nullptr);
  const types::Header& h = block.header();
  EXPECT_EQ(h.BlobGasUsed, std::optional<uint64_t>(5));
  EXPECT_EQ(h.ExcessBlobGas, std::optional<uint64_t>(6));
}

TEST(GenesisToBlock, QuenbarConfiguration) {
  genesisT::Genesis g;
  g.Config = params::QuenbarChainConfig(params::QuenbarDevnetChainID);
  g.Alloc.emplace();
  types::Block block = GenesisToBlock(g, nullptr);
  const types::Header& h = block.header();
  EXPECT_EQ(h.BaseFee, std::optional<big::Int>(1000000000));
  EXPECT_EQ(h.WithdrawalsHash, std::optional<common::Hash>(types::EmptyWithdrawalsHash));
  EXPECT_FALSE(h.BlobGasUsed);
  EXPECT_FALSE(h.ExcessBlobGas);
  EXPECT_FALSE(h.ParentBeaconRoot);
  ASSERT_TRUE(block.withdrawals());
  EXPECT_TRUE(block.withdrawals()->empty());
}

}  // namespace
}  // namespace quenbar::core
