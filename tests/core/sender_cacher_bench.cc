// Recovery of 10,000 senders through the sender cache with 1 and with all
// workers: the time until every sender is cached.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/sender_cacher.h"
#include "core/types/transaction_signing.h"
#include "testutil/testutil.h"
#include "types/examples.h"

namespace quenbar::core {
namespace {

// The EIP-155 example with nonce i: a valid signature over a new hash.
types::Transactions SignedTransactions(size_t n) {
  types::Transaction example;
  (void)example.UnmarshalBinary(testutil::Hex(types::examples::kEIP155));
  types::Transactions txs;
  for (size_t i = 0; i < n; ++i) {
    auto p = std::make_shared<types::LegacyTx>(static_cast<const types::LegacyTx&>(example.inner()));
    p->Nonce = i;
    auto tx = std::make_shared<types::Transaction>();
    tx->setDecoded(std::move(p), 0);
    txs.push_back(std::move(tx));
  }
  return txs;
}

void BM_SenderCache10k(benchmark::State& state) {
  const size_t workers = static_cast<size_t>(state.range(0));
  const big::Int chain = 1;
  auto signer = types::NewEIP155Signer(&chain);
  for (auto _ : state) {
    state.PauseTiming();
    types::Transactions txs = SignedTransactions(10000);
    state.ResumeTiming();
    {
      auto cacher = newTxSenderCacher(workers);
      for (size_t start = 0; start < workers; ++start) {
        cacher->send({signer, types::Transactions(txs.begin() + static_cast<ptrdiff_t>(start), txs.end()), workers});
      }
    }  // joins once every request is done
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SenderCache10k)->Arg(1)->Arg(std::max(1u, std::thread::hardware_concurrency()))->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenbar::core
