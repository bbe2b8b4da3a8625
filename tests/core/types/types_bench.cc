// Header hashing (the genesis hash) and account encodings, per item.
#include <benchmark/benchmark.h>

#include "core/types/hashes.h"
#include "core/types/header.h"
#include "core/types/state_account.h"

namespace quenbar::types {
namespace {

// The same fixed header feeds both the hash and the decode benchmarks, so their timings refer to
// one encoding.
Header SampleHeader() {
  Header h;
  h.UncleHash = EmptyUncleHash;
  h.Root = EmptyRootHash;
  h.TxHash = EmptyTxsHash;
  h.ReceiptHash = EmptyReceiptsHash;
  // 1 << 34 is 17179869184.
  h.Difficulty = big::Int(1) << 34;
  h.Number = 0;
  h.GasLimit = 30000000;
  h.Extra.assign(32, 0xab);
  h.BaseFee = 1000000000;
  return h;
}

void BM_HeaderHash(benchmark::State& state) {
  Header h = SampleHeader();
  for (auto _ : state) benchmark::DoNotOptimize(h.Hash());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderHash);

// The header is encoded once, before the loop, so only DecodeHeader is timed.
void BM_HeaderDecode(benchmark::State& state) {
  rlp::EncoderBuffer w;
  (void)SampleHeader().EncodeRLP(w);
  common::Bytes enc = w.ToBytes();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeHeader(enc));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderDecode);

void BM_AccountFullEncoding(benchmark::State& state) {
  // Nonce 7, balance 2^80, the empty storage root and the empty code hash.
  StateAccount a{7, uint256::Int(1) << 80, EmptyRootHash, EmptyCodeHash.Bytes()};
  for (auto _ : state) benchmark::DoNotOptimize(FullAccountEncoding(a));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountFullEncoding);

void BM_AccountDecode(benchmark::State& state) {
  // Decoding reads back the same account that the encoding benchmark writes.
  common::Bytes enc = FullAccountEncoding({7, uint256::Int(1) << 80, EmptyRootHash, EmptyCodeHash.Bytes()});
  for (auto _ : state) benchmark::DoNotOptimize(DecodeFullAccount(enc));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountDecode);

}  // namespace
}  // namespace quenbar::types
