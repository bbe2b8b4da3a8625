/*
 * Tests a trie that stores accounts and storage slots under the Keccak-256 hash of their keys. It
 * checks reads by key and by hash against the wrapped plain trie, iteration and proofs in hashed
 * key space, and when recorded preimages reach the MemNodes database. Each test opens tries
 * through Open. A commit returns a root and a node set, which must be applied to the database
 * before the trie is reopened at that root. After a commit, the trie refuses reads, writes,
 * iteration and proofs with ErrCommitted.
 */
#include "trie/secure_trie.h"

#include <gtest/gtest.h>

#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "ethdb/memorydb/memorydb.h"
#include "testutil/testutil.h"
#include "trie/iterator.h"
#include "trie/proof.h"
#include "trie/memnodes.h"

namespace quenbar::trie {
namespace {

using common::Bytes;
using testing::MemNodes;

// Gives each account the empty storage root and empty code hash, so two accounts differ only in
// nonce and balance.
types::StateAccount Account(uint64_t nonce, uint64_t balance) {
  return types::StateAccount{nonce, uint256::Int(balance), types::EmptyRootHash, types::EmptyCodeHash.Bytes()};
}

// Fills every byte with b, so each distinct b gives a distinct address and hashed key.
common::Address Addr(uint8_t b) {
  common::Address a;
  a.b.fill(b);
  return a;
}

// Defaults to the empty root, which gives a fresh trie; a failed open is reported as a test
// failure.
StateTrie Open(MemNodes& db, const common::Hash& root = types::EmptyRootHash) {
  auto t = StateTrie::New(StateTrieID(root), &db);
  EXPECT_TRUE(t) << t.error().Message();
  return std::move(*t);
}

TEST(StateTrie, AccountsUnderHashedKeys) {
  // With preimages kept, the commit below writes the recorded address preimage into the database.
  MemNodes db(/*keep_preimages=*/true);
  StateTrie t = Open(db);
  EXPECT_EQ(t.Hash(), types::EmptyRootHash);
  types::StateAccount acc = Account(3, 1000);
  ASSERT_TRUE(t.UpdateAccount(Addr(1), acc));

  auto got = t.GetAccount(Addr(1));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, acc);
  // A missing account is a successful call with no value, which tells it apart from an error.
  auto absent = t.GetAccount(Addr(2));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The wrapped trie holds the full encoding under Keccak-256(address).
  common::Hash key = crypto::Keccak256Hash(Addr(1).View());
  EXPECT_EQ(t.MustGet(Addr(1).View()), types::FullAccountEncoding(acc));
  // A copy of the inner trie, read with the hashed key, returns the same bytes, so only the
  // wrapper does the hashing.
  Trie plain = t.Inner().Copy();
  EXPECT_EQ(*plain.Get(key.View()), types::FullAccountEncoding(acc));
  auto by_hash = t.GetAccountByHash(key);
  ASSERT_TRUE(by_hash && *by_hash);
  EXPECT_EQ(**by_hash, acc);

  // The preimage: from the trie until the commit, then from the database.
  EXPECT_EQ(t.GetKey(key.View()), Addr(1).Bytes());
  // Before the commit, the database has nothing; GetKey above was answered from the trie's own
  // record.
  EXPECT_FALSE(db.Preimage(key));
  auto c = t.Commit(false);
  ASSERT_TRUE(c);
  // The commit sends all recorded preimages in a single call.
  EXPECT_EQ(db.PreimageCalls(), 1);
  EXPECT_EQ(db.Preimage(key), Addr(1).Bytes());
  EXPECT_EQ(t.GetKey(key.View()), Addr(1).Bytes());

  // Reopened from the stored nodes.
  db.Apply(c->nodes.get());
  StateTrie r = Open(db, c->root);
  got = r.GetAccount(Addr(1));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, acc);
  ASSERT_TRUE(r.DeleteAccount(Addr(1)));
  // Deleting the only account brings the root back to the empty root.
  EXPECT_EQ(r.Hash(), types::EmptyRootHash);
}

// Iteration and proofs work in the hashed key space, and end with the commit.
TEST(StateTrie, IteratesAndProvesHashedKeys) {
  MemNodes db;
  StateTrie t = Open(db);
  testutil::BytesMap want;
  for (uint8_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(t.UpdateAccount(Addr(i), Account(i, i)));
    common::Hash h = crypto::Keccak256Hash(Addr(i).View());
    want[Bytes(h.b.begin(), h.b.end())] = types::FullAccountEncoding(Account(i, i));
  }
  // An empty start key walks the whole trie, and keys come back as hashes, matching how want is
  // built.
  auto it = t.NodeIterator({});
  ASSERT_TRUE(it);
  Iterator kv = NewIterator(std::move(*it));
  testutil::BytesMap got;
  while (kv.Next()) got[kv.Key] = kv.Value;
  EXPECT_TRUE(kv.Err);
  EXPECT_EQ(got, want);

  const auto& [key, value] = *want.begin();
  auto proof = memorydb::New();
  ASSERT_TRUE(t.Prove(key, *proof));
  // Checks a range of one key/value pair that starts at that key, against the current root.
  auto r = VerifyRangeProof(t.Hash(), key, std::vector<Bytes>{key}, std::vector<Bytes>{value}, proof.get());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);

  // After the commit, both NodeIterator and Prove give ErrCommitted, and MustNodeIterator yields
  // nothing.
  ASSERT_TRUE(t.Commit(false));
  auto refused = t.NodeIterator({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCommitted));
  EXPECT_FALSE(t.MustNodeIterator({}));
  auto noProof = t.Prove(key, *proof);
  ASSERT_FALSE(noProof);
  EXPECT_TRUE(noProof.error().Is(ErrCommitted));
}

TEST(StateTrie, StorageValues) {
  MemNodes db;
  StateTrie t = Open(db);
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* stored;
  };
  // The stored column is the RLP string encoding. A byte below 0x80 is itself. 0x80 gets prefix
  // 0x81. Five bytes get prefix 0x80+5 = 0x85. An empty value encodes as 0x80 and stays in the
  // trie.
  const Case cases[] = {
      {"single byte below 0x80", "01", "01", "01"},
      {"single byte 0x80", "02", "80", "8180"},
      {"word", "03", "0102030405", "850102030405"},
      {"empty value is stored, not deleted", "04", "", "80"},
  };
  for (const auto& c : cases) {
    Bytes key = testutil::Hex(c.key);
    ASSERT_TRUE(t.UpdateStorage(Addr(0), key, testutil::Hex(c.value))) << c.name;
    EXPECT_EQ(t.MustGet(key), testutil::Hex(c.stored)) << c.name;
    auto got = t.GetStorage(Addr(9), key);  // the address plays no part
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(*got) << c.name;
    EXPECT_EQ(**got, testutil::Hex(c.value)) << c.name;
    // A caller holding the key's hash reads the same slot.
    auto byHash = t.GetStorageByHash(crypto::Keccak256Hash(key));
    ASSERT_TRUE(byHash && *byHash) << c.name;
    EXPECT_EQ(**byHash, testutil::Hex(c.value)) << c.name;
  }
  auto none = t.GetStorage(Addr(0), testutil::Hex("05"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A stored value that is not RLP gives the splitter's error.
  t.MustUpdate(testutil::Hex("06"), testutil::Hex("8100"));
  auto bad = t.GetStorage(Addr(0), testutil::Hex("06"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rlp: non-canonical size information");
  // An account value that is not an account gives the decoder's error.
  t.MustUpdate(Addr(5).View(), testutil::Hex("c0"));
  EXPECT_FALSE(t.GetAccount(Addr(5)));

  // Deleting a slot forgets its preimage at once.
  common::Hash h = crypto::Keccak256Hash(testutil::Hex("03"));
  EXPECT_EQ(t.GetKey(h.View()), testutil::Hex("03"));
  ASSERT_TRUE(t.DeleteStorage(Addr(0), testutil::Hex("03")));
  EXPECT_FALSE(t.GetKey(h.View()));
  auto gone = t.GetStorage(Addr(0), testutil::Hex("03"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// A commit with nothing recorded makes no call. A copy starts with no preimages. Each commit sends
// only the preimages its own trie recorded.
TEST(StateTrie, PreimagesGoOutOncePerCommit) {
  MemNodes db(/*keep_preimages=*/true);
  StateTrie t = Open(db);
  auto c = t.Commit(false);  // nothing recorded: no call
  ASSERT_TRUE(c);
  EXPECT_EQ(db.PreimageCalls(), 0);

  StateTrie s = Open(db);
  ASSERT_TRUE(s.UpdateAccount(Addr(1), Account(1, 1)));
  ASSERT_TRUE(s.UpdateStorage(Addr(1), testutil::Hex("aa"), testutil::Hex("01")));
  // A copy made now holds none of the preimages recorded so far.
  StateTrie copy = s.Copy();
  ASSERT_TRUE(copy.UpdateAccount(Addr(2), Account(2, 2)));
  common::Hash h1 = crypto::Keccak256Hash(Addr(1).View());
  common::Hash h2 = crypto::Keccak256Hash(Addr(2).View());
  EXPECT_FALSE(copy.GetKey(h1.View()));
  ASSERT_TRUE(copy.Commit(false));
  // The copy's commit carries only h2, because h1 was recorded in s before the copy was made.
  EXPECT_EQ(db.PreimageCalls(), 1);
  EXPECT_FALSE(db.Preimage(h1));
  EXPECT_EQ(db.Preimage(h2), Addr(2).Bytes());
  // s then sends both the account and slot preimages in its one call, making two calls in all.
  ASSERT_TRUE(s.Commit(false));
  EXPECT_EQ(db.PreimageCalls(), 2);
  EXPECT_EQ(db.Preimage(h1), Addr(1).Bytes());
  EXPECT_EQ(db.Preimage(crypto::Keccak256Hash(testutil::Hex("aa"))), testutil::Hex("aa"));
}

// A writer about to commit keeps no preimages the database would drop; one
// the database keeps still reaches it, and the root is the same either way.
TEST(StateTrie, SkippedPreimagesAreOnlyThoseTheDatabaseDrops) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "database keeps preimages" : "database drops preimages");
    MemNodes db(keep);
    StateTrie t = Open(db);
    // When the database drops preimages, t records none: GetKey finds nothing and the commit makes
    // no call. When the database keeps them, t records as usual.
    t.SkipUnkeptPreimages();
    ASSERT_TRUE(t.UpdateAccount(Addr(1), Account(1, 1)));
    ASSERT_TRUE(t.UpdateStorage(Addr(1), testutil::Hex("aa"), testutil::Hex("01")));
    t.MustUpdate(testutil::Hex("bb"), testutil::Hex("02"));
    // A copy has a cache of its own and records as usual.
    StateTrie copy = t.Copy();
    ASSERT_TRUE(copy.UpdateAccount(Addr(2), Account(2, 2)));
    common::Hash h1 = crypto::Keccak256Hash(Addr(1).View());
    EXPECT_EQ(copy.GetKey(crypto::Keccak256Hash(Addr(2).View()).View()), Addr(2).Bytes());

    // A trie with the same writes and no skipping shows that skipping does not change the root.
    MemNodes plainDb(keep);
    StateTrie plain = Open(plainDb);
    ASSERT_TRUE(plain.UpdateAccount(Addr(1), Account(1, 1)));
    ASSERT_TRUE(plain.UpdateStorage(Addr(1), testutil::Hex("aa"), testutil::Hex("01")));
    plain.MustUpdate(testutil::Hex("bb"), testutil::Hex("02"));
    EXPECT_EQ(t.Hash(), plain.Hash());

    EXPECT_EQ(t.GetKey(h1.View()).has_value(), keep);
    ASSERT_TRUE(t.Commit(false));
    EXPECT_EQ(db.PreimageCalls(), keep ? 1 : 0);
    if (keep) {
      EXPECT_EQ(db.Preimage(h1), Addr(1).Bytes());
      EXPECT_EQ(db.Preimage(crypto::Keccak256Hash(testutil::Hex("aa"))), testutil::Hex("aa"));
      EXPECT_EQ(db.Preimage(crypto::Keccak256Hash(testutil::Hex("bb"))), testutil::Hex("bb"));
    }
  }
}

TEST(StateTrie, CommittedTrieRecordsNothing) {
  MemNodes db(/*keep_preimages=*/true);
  StateTrie t = Open(db);
  ASSERT_TRUE(t.UpdateAccount(Addr(1), Account(1, 1)));
  common::Hash root = t.Hash();
  // Code is not stored in this trie, so the root is unchanged.
  ASSERT_TRUE(t.UpdateContractCode(Addr(1), types::EmptyCodeHash, testutil::Hex("6000")));
  EXPECT_EQ(t.Hash(), root);
  ASSERT_TRUE(t.Commit(false));
  auto r = t.UpdateAccount(Addr(2), Account(2, 2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCommitted));
  // A refused write records no preimage either.
  EXPECT_FALSE(t.GetKey(crypto::Keccak256Hash(Addr(2).View()).View()));
  EXPECT_TRUE(t.GetAccount(Addr(1)).error().Is(ErrCommitted));
  // The must forms log the refusal and go on: an absent value, no change.
  EXPECT_FALSE(t.MustGet(Addr(1).View()));
  t.MustUpdate(Addr(3).View(), testutil::Hex("c0"));
  t.MustDelete(Addr(1).View());
  EXPECT_EQ(t.Hash(), root);
}

TEST(StateTrieDeathTest, NeedsADatabase) {
  // A null database ends the process with exit code 2 and this message, instead of returning an
  // error.
  EXPECT_EXIT((void)StateTrie::New(StateTrieID(types::EmptyRootHash), nullptr), ::testing::ExitedWithCode(2),
              "trie.NewStateTrie called without a database");
}

}  // namespace
}  // namespace quenbar::trie
