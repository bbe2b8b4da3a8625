// Reading and writing a genesis document of 100,000 accounts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "json/json.h"
#include "params/types/genesisT/genesis.h"

namespace quenbar::genesisT {
namespace {

// A devnet-shaped document: balances for all accounts, a nonce for every
// fourth, code and a storage slot for every sixteenth. Accounts come in
// address order, as the system writes them, or in the scattered order of a
// hand-made or foreign file.
std::string MakeDocument(size_t accounts, bool ordered) {
  std::string doc = R"({
  "config": {
    "networkId": 66372,
    "chainId": 66372,
    "eip155Block": 0,
    "requireBlockHashes": null
  },
  "nonce": "0x0",
  "timestamp": "0x6553f100",
  "extraData": "0x",
  "gasLimit": "0x1c9c380",
  "difficulty": "0xffffff",
  "mixHash": "0x0000000000000000000000000000000000000000000000000000000000000000",
  "coinbase": "0x0000000000000000000000000000000000000000",
  "alloc": {
)";
  char buf[512];
  for (size_t i = 0; i < accounts; ++i) {
    uint64_t a = (i + 1) * 0x0000a3779b97f4a7ULL;  // ascending
    if (!ordered) {
      // A bijective mix (splitmix64's finaliser) scatters the addresses.
      a ^= a >> 30;
      a *= 0xbf58476d1ce4e5b9ULL;
      a ^= a >> 27;
      a *= 0x94d049bb133111ebULL;
      a ^= a >> 31;
    }
    std::string extra;
    if (i % 4 == 0) extra += ",\n      \"nonce\": \"0x1\"";
    std::snprintf(buf, sizeof buf,
                  "    \"%016llx%016llx%08llx\": {\n%s      \"balance\": \"0x%llx000000000000\"%s\n    }%s\n",
                  (unsigned long long)a, (unsigned long long)(a ^ 0x5555),
                  (unsigned long long)(i & 0xffffffff),
                  i % 16 == 0 ? "      \"code\": \"0x6001600155\",\n      \"storage\": {\n        \"0x01\": "
                                "\"0x02\"\n      },\n"
                              : "",
                  (unsigned long long)(a >> 8), extra.c_str(), i + 1 < accounts ? "," : "");
    doc += buf;
  }
  doc += "  },\n  \"number\": \"0x0\"\n}\n";
  return doc;
}

// Argument: 1 for accounts in address order, 0 for scattered ones.
void BM_ReadGenesis(benchmark::State& state) {
  std::string doc = MakeDocument(100000, state.range(0) != 0);
  for (auto _ : state) {
    auto g = std::make_unique<Genesis>();
    auto r = g->UnmarshalJSON(doc);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    state.PauseTiming();  // freeing the allocation is not reading
    g.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
  state.counters["accounts"] =
      benchmark::Counter(double(state.iterations()) * 100000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadGenesis)->ArgName("ordered")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_WriteGenesis(benchmark::State& state) {
  Genesis g;
  if (!g.UnmarshalJSON(MakeDocument(100000, true))) state.SkipWithError("fixture");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Indent(g.MarshalJSON(), "", "  ");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_WriteGenesis)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenbar::genesisT
