#include "core/sender_cacher.h"

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "core/types/transaction_signing.h"
#include "testutil/testutil.h"
#include "types/examples.h"

namespace quenbar::core {
namespace {

// A signer that "recovers" an address it was told for each transaction and
// counts its recoveries; a transaction it does not know fails.
class FakeSigner final : public types::Signer {
 public:
  explicit FakeSigner(int64_t chain) : chain_(chain) {}
  void Know(const types::Transaction& tx, const common::Address& from) {
    std::lock_guard lock(mu_);
    senders_[&tx] = from;
  }
  [[nodiscard]] int Recoveries() const { return recoveries_.load(); }

  const big::Int* ChainID() const override { return &chain_; }
  bool Equal(const types::Signer& other) const override {
    const auto* o = dynamic_cast<const FakeSigner*>(&other);
    return o != nullptr && o->chain_ == chain_;
  }
  common::Hash Hash(const types::Transaction&) const override { return {}; }
  Result<common::Address> Sender(const types::Transaction& tx) const override {
    ++recoveries_;
    std::lock_guard lock(mu_);
    auto it = senders_.find(&tx);
    if (it == senders_.end()) return Unexpected(Error::New("unknown transaction"));
    return it->second;
  }
  Result<types::SignatureValuesT> SignatureValues(const types::Transaction&, common::BytesView) const override {
    return Unexpected(Error::New("not used"));
  }

 private:
  big::Int chain_;
  mutable std::mutex mu_;
  std::map<const types::Transaction*, common::Address> senders_;
  mutable std::atomic<int> recoveries_{0};
};

common::Address AddressOf(size_t i) {
  common::Address a;
  a.b[19] = static_cast<uint8_t>(i);
  a.b[18] = static_cast<uint8_t>(i >> 8);
  return a;
}

types::Transactions MakeTransactions(size_t n, FakeSigner& signer) {
  types::Transactions txs;
  for (size_t i = 0; i < n; ++i) {
    txs.push_back(std::make_shared<types::Transaction>());
    signer.Know(*txs.back(), AddressOf(i));
  }
  return txs;
}

TEST(Sender, CachesPerSignerKindAndChain) {
  auto chain1 = std::make_shared<FakeSigner>(1);
  auto alsoChain1 = std::make_shared<FakeSigner>(1);
  auto chain2 = std::make_shared<FakeSigner>(2);
  types::Transaction tx, unknown;
  chain1->Know(tx, AddressOf(7));
  chain2->Know(tx, AddressOf(7));

  EXPECT_EQ(*types::Sender(chain1, tx), AddressOf(7));
  EXPECT_EQ(*types::Sender(alsoChain1, tx), AddressOf(7));  // an equal signer reads the cache
  EXPECT_EQ(chain1->Recoveries(), 1);
  EXPECT_EQ(alsoChain1->Recoveries(), 0);
  EXPECT_EQ(*types::Sender(chain2, tx), AddressOf(7));  // another chain recovers again
  EXPECT_EQ(chain2->Recoveries(), 1);
  EXPECT_EQ(*types::Sender(chain1, tx), AddressOf(7));  // and replaced the record
  EXPECT_EQ(chain1->Recoveries(), 2);

  // Errors are not cached.
  EXPECT_FALSE(types::Sender(chain1, unknown));
  EXPECT_FALSE(types::Sender(chain1, unknown));
  EXPECT_EQ(chain1->Recoveries(), 4);
}

// A list divided among requests that start at different positions with one
// stride: every transaction is recovered once, and afterwards every sender is
// on its transaction.
TEST(SenderCacherThreads, DividedListIsRecoveredOnce) {
  auto signer = std::make_shared<FakeSigner>(1);
  types::Transactions txs = MakeTransactions(1000, *signer);
  types::Transactions few = MakeTransactions(3, *signer);
  {
    auto cacher = newTxSenderCacher(4);
    const size_t stride = 7;
    for (size_t start = 0; start < stride; ++start) {
      cacher->send({signer, types::Transactions(txs.begin() + static_cast<ptrdiff_t>(start), txs.end()), stride});
    }
    // A stride past the end visits the first transaction only.
    cacher->send({signer, few, SIZE_MAX});
  }  // waits for the queued requests
  EXPECT_EQ(signer->Recoveries(), 1000 + 1);
  for (size_t i = 0; i < txs.size(); ++i) EXPECT_EQ(*types::Sender(signer, *txs[i]), AddressOf(i));
  EXPECT_EQ(signer->Recoveries(), 1000 + 1);
}

// The EIP-155 example transaction with nonce i: the same signature over a
// different signing hash recovers to a different (valid) sender.
std::shared_ptr<types::Transaction> SignedTransaction(uint64_t i) {
  static const types::LegacyTx example = [] {
    types::Transaction tx;
    auto r = tx.UnmarshalBinary(testutil::Hex(types::examples::kEIP155));
    if (!r) std::abort();
    return static_cast<const types::LegacyTx&>(tx.inner());
  }();
  auto p = std::make_shared<types::LegacyTx>(example);
  p->Nonce = i;
  auto tx = std::make_shared<types::Transaction>();
  tx->setDecoded(std::move(p), 0);
  return tx;
}

// The real EIP-155 signer, counting its recoveries.
class CountingSigner final : public types::EIP155Signer {
 public:
  explicit CountingSigner(const big::Int* chain) : EIP155Signer(chain) {}
  Result<common::Address> Sender(const types::Transaction& tx) const override {
    ++recoveries;
    return EIP155Signer::Sender(tx);
  }
  mutable std::atomic<int> recoveries{0};
};

// Ten thousand signed transactions divided among requests: each sender is
// recovered once on the workers, and then served from the transaction.
TEST(SenderCacherThreads, SignedTransactionsAreRecoveredOnceAndCached) {
  constexpr size_t kCount = 10000;
  const big::Int chain = 1;
  types::EIP155Signer plain(&chain);
  auto signer = std::make_shared<CountingSigner>(&chain);
  types::Transactions txs;
  std::vector<common::Address> want;
  for (size_t i = 0; i < kCount; ++i) {
    txs.push_back(SignedTransaction(i));
    want.push_back(plain.Sender(*txs.back()).value());
  }
  {
    auto cacher = newTxSenderCacher(4);
    const size_t parts = 8;
    for (size_t start = 0; start < parts; ++start) {
      cacher->send({signer, types::Transactions(txs.begin() + static_cast<ptrdiff_t>(start), txs.end()), parts});
    }
  }
  EXPECT_EQ(signer->recoveries.load(), static_cast<int>(kCount));
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(types::Sender(signer, *txs[i]).value(), want[i]) << i;
  EXPECT_EQ(signer->recoveries.load(), static_cast<int>(kCount));
  EXPECT_NE(want[0], want[1]);
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The package's cacher starts no thread until asked, and a process that used
// it still ends at once. Both are seen in a fresh process, the death test's
// child, which runs this test anew: in this one earlier tests may have left
// threads, such as the one ThreadSanitizer's runtime starts beside the
// first thread of a process and keeps.
TEST(SenderCacherThreads, PackageCacherStartsOnFirstRequestAndLetsTheProcessEnd) {
  EXPECT_GE(SenderCacher.threads(), 1u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Nothing made at start-up started a thread.
        if (const size_t n = ThreadCount(); n != 1) {
          std::fprintf(stderr, "%zu threads before the first request\n", n);
          std::exit(3);
        }
        auto signer = std::make_shared<FakeSigner>(1);
        types::Transactions txs = MakeTransactions(10, *signer);
        SenderCacher.send({signer, txs, 1});
        // (Sanitizer runtimes may add a thread of their own.)
        if (const size_t n = ThreadCount(); n < 1 + SenderCacher.threads()) {
          std::fprintf(stderr, "%zu threads after the first request\n", n);
          std::exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SenderCacherDeathTest, StrideBelowOneStops) {
  auto cacher = std::make_unique<txSenderCacher>(1);
  EXPECT_EXIT(cacher->send({std::make_shared<FakeSigner>(1), {}, 0}), ::testing::ExitedWithCode(2),
              "stride below 1");
}

}  // namespace
}  // namespace quenbar::core
