// Transaction decoding with hashing, and sender recovery, per transaction.
#include <benchmark/benchmark.h>

#include "core/types/transaction.h"
#include "core/types/transaction_signing.h"
#include "examples.h"
#include "testutil/testutil.h"

namespace quenbar::types {
namespace {

using examples::kDynamicFee;
// The legacy case reuses the EIP-155 example transaction.
constexpr std::string_view kLegacy = examples::kEIP155;

// Decoding and the first hash of a fresh transaction both fall inside the timed loop; bytes
// processed give a throughput per raw byte.
void DecodeAndHash(benchmark::State& state, std::string_view hex) {
  common::Bytes raw = testutil::Hex(hex);
  for (auto _ : state) {
    Transaction tx;
    if (!tx.UnmarshalBinary(raw)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tx.Hash());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK_CAPTURE(DecodeAndHash, legacy_transfer, kLegacy);
BENCHMARK_CAPTURE(DecodeAndHash, dynamic_fee, kDynamicFee);

// Recovery through the signer itself: no cache on the way.
void BM_SenderRecovery(benchmark::State& state) {
  // The transaction is decoded once, outside the loop, so only recovery is timed.
  Transaction tx;
  (void)tx.UnmarshalBinary(testutil::Hex(kDynamicFee));
  const big::Int chain = 1;
  eip4844Signer signer(&chain);
  // Each iteration recovers the sender from the signature again.
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sender(tx));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderRecovery);

}  // namespace
}  // namespace quenbar::types
