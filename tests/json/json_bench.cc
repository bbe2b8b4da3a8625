// Reading and writing a large allocation-shaped document: 100,000 accounts
// keyed by 40 hex digits, each with a balance and, for some, a nonce; and
// the syntax check alone, over that document and over a text of short
// tokens.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "big/big.h"
#include "common/math/math.h"
#include "json/check.h"
#include "json/json.h"

namespace quenbar::json {
namespace {

// Balance may be absent, and Nonce carries kOmitEmpty, the flag the tests show keeps an empty
// field out of written text.
struct Account {
  std::optional<math::HexOrDecimal256> Balance;
  math::HexOrDecimal64 Nonce;
  static const Record<Account>& JsonRecord() {
    static const Record<Account> r("bench.Account", {
                                                        Field<&Account::Balance>("balance"),
                                                        Field<&Account::Nonce>("nonce", kOmitEmpty),
                                                    });
    return r;
  }
};

struct Document {
  // std::map keeps the 100,000 keys sorted, so writing lists accounts in key order.
  std::map<std::string, Account> Alloc;
  static const Record<Document>& JsonRecord() {
    static const Record<Document> r("bench.Document", {Field<&Document::Alloc>("alloc")});
    return r;
  }
};

// Each key is 16 hex digits of a, 16 of a XOR 0x5555 and 8 of the low 32 bits of i. For i = 0 that
// is sixteen zeros, then 0000000000005555, then 00000000. Only accounts with i % 4 == 0 get a
// nonce, and the last account has no trailing comma.
std::string MakeDocument(size_t accounts) {
  std::string doc = "{\n  \"alloc\": {\n";
  // Large enough for the longest entry: a 40-digit key, up to 14 hex digits of a >> 8 followed by
  // 12 zeros, and the nonce member.
  char buf[160];
  for (size_t i = 0; i < accounts; ++i) {
    uint64_t a = i * 0x9e3779b97f4a7c15ULL;
    std::snprintf(buf, sizeof buf, "    \"%016llx%016llx%08llx\": {\n      \"balance\": \"0x%llx000000000000\"%s\n    }%s\n",
                  (unsigned long long)a, (unsigned long long)(a ^ 0x5555), (unsigned long long)(i & 0xffffffff),
                  (unsigned long long)(a >> 8), i % 4 == 0 ? ",\n      \"nonce\": \"0x1\"" : "",
                  i + 1 < accounts ? "," : "");
    doc += buf;
  }
  doc += "  }\n}\n";
  return doc;
}

void BM_ReadAllocation(benchmark::State& state) {
  std::string doc = MakeDocument(100000);
  for (auto _ : state) {
    // A fresh Document each iteration, so every read fills an empty map instead of overwriting the
    // previous one.
    Document d;
    auto r = Unmarshal(doc, d);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_ReadAllocation)->Unit(benchmark::kMillisecond);

void BM_WriteAllocation(benchmark::State& state) {
  // Filled once, outside the timed loop, so only writing is measured.
  Document d;
  (void)Unmarshal(MakeDocument(100000), d);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = MarshalIndent(d, "", "  ");
    // Every iteration writes the same d, so the last size stands for all of them in the byte rate.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_WriteAllocation)->Unit(benchmark::kMillisecond);

void CheckText(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    // CheckSyntax returns a fault only for malformed text, and a fault marks the run as failed.
    auto fault = CheckSyntax(doc);
    if (fault) state.SkipWithError(fault->ToError().Message().c_str());
    benchmark::DoNotOptimize(fault);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_CheckAllocation(benchmark::State& state) { CheckText(state, MakeDocument(100000)); }
BENCHMARK(BM_CheckAllocation)->Unit(benchmark::kMillisecond);

// Objects of one-letter names and small numbers, literals and short
// strings, compact: a step of the automaton for nearly every byte.
void BM_CheckShortTokens(benchmark::State& state) {
  std::string doc = "[";
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) doc += ',';
    doc += "{\"a\":" + std::to_string(i % 1000) + ",\"b\":[true,null,-1.5e3],\"c\":\"x\"}";
  }
  doc += "]";
  CheckText(state, doc);
}
BENCHMARK(BM_CheckShortTokens)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenbar::json
