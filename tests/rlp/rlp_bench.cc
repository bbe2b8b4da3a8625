// Encode and decode throughput of a header-sized record with all twenty
// fields present.
#include <benchmark/benchmark.h>

#include <optional>

#include "common/types.h"
#include "header_shape.h"
#include "rlp/rlp.h"

namespace quenbar::rlp {
namespace {

using Header = testing::HeaderShape;

// Gives each of the twenty fields a value, so every field appears in the encoding; WithdrawalsHash
// and ParentBeaconRoot copy Root and ParentHash after those are filled.
Header Sample() {
  Header h;
  for (size_t i = 0; i < 32; ++i) {
    h.ParentHash[i] = static_cast<uint8_t>(i + 1);
    h.Root[i] = static_cast<uint8_t>(0xa0 + i);
  }
  h.Coinbase[19] = 0x42;
  h.Bloom[100] = 0x80;
  h.Difficulty = big::Int(0x2386f26fc10000ULL);
  h.Number = 19000000;
  h.GasLimit = 30000000;
  h.GasUsed = 12345678;
  h.Time = 1700000000;
  h.Extra = common::Bytes(32, 0xee);
  h.Nonce[7] = 1;
  h.BaseFee = big::Int(1000000000);
  h.WithdrawalsHash = h.Root;
  h.BlobGasUsed = 131072;
  h.ExcessBlobGas = 0;
  h.ParentBeaconRoot = h.ParentHash;
  return h;
}

void BM_EncodeHeader(benchmark::State& state) {
  Header h = Sample();
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = EncodeToBytes(h);
    // Adds up the real size of each encoding, so the byte rate matches what was produced.
    bytes += enc->size();
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeHeader);

void BM_DecodeHeader(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed; each iteration decodes into the same
  // h.
  common::Bytes enc = EncodeToBytes(Sample()).value();
  Header h;
  for (auto _ : state) {
    auto r = DecodeBytes(enc, h);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeHeader);

}  // namespace
}  // namespace quenbar::rlp
