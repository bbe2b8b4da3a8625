// Layout detection's scan over a genesis-shaped text of 100,000 accounts,
// fed in 64 KiB pieces as a reader of a file feeds it: the pass a faulty
// file's answer waits for, besides the syntax check's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "params/confp/generic/scan.h"

namespace quenbar::generic {
namespace {

std::string MakeDocument(size_t accounts) {
  std::string doc = R"({
  "config": {"networkId": 66372, "chainId": 66372, "eip155Block": 0, "requireBlockHashes": null},
  "gasLimit": "0x1c9c380",
  "difficulty": "0xffffff",
  "alloc": {
)";
  char buf[256];
  for (size_t i = 0; i < accounts; ++i) {
    const unsigned long long a = (i + 1) * 0x9e3779b97f4a7c15ULL;
    std::snprintf(buf, sizeof buf, "    \"%016llx%016llx%08llx\": {\n      \"balance\": \"0x%llx\"%s\n    }%s\n", a,
                  a ^ 0x5555, a & 0xffffffff, a >> 8,
                  i % 10 == 0 ? ",\n      \"storage\": {\"0x01\": \"0x02\", \"0x03\": \"0x04\"}" : "",
                  i + 1 < accounts ? "," : "");
    doc += buf;
  }
  return doc + "  }\n}\n";
}

void BM_LayoutScan(benchmark::State& state) {
  const std::string doc = MakeDocument(100000);
  const std::string_view text(doc);
  for (auto _ : state) {
    LayoutScan scan;
    for (size_t at = 0; at < text.size() && !scan.Done(); at += 65536) scan.Feed(text.substr(at, 65536));
    auto layout = scan.End();
    if (!layout || *layout != Layout::kSelvane) state.SkipWithError("not the Selvane layout");
    benchmark::DoNotOptimize(layout);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_LayoutScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenbar::generic
