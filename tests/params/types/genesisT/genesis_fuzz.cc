// Genesis document fuzzing: a genesis file is outside input, so whatever the
// bytes, reading either succeeds or returns an error, and what was read can
// be written and read again without a crash or a sanitizer report. A text
// that is not one JSON document by the model of the syntax rule written in
// the tests (testutil/json_model.h) is refused by the whole read, with
// layout detection's error or the model's fault, and only such a text is
// refused for its syntax. Read again in order from a file with a small
// budget, the bytes give the whole read's answer: alone, after clean
// accounts that it leaves out, and among storage slots that it leaves out.
// The file is in memory: written to a folder on disk and synced, it held
// the target to a few dozen inputs a second. Every step runs on the
// calling thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "common/workers/workers.h"
#include "json/errors.h"
#include "params/confp/generic/generic.h"
#include "params/types/genesisT/genesis.h"
#include "testutil/json_model.h"
#include "testutil/memory_file.h"

namespace {

using quenbar::genesisT::Genesis;

[[noreturn]] void Fail(const std::string& what) {
  std::fputs(what.c_str(), stderr);
  std::abort();
}

// The whole read's syntax errors are the model's, and only its.
void CheckSyntaxRule(std::string_view text, const quenbar::Result<void>& whole) {
  const auto fault = quenbar::testutil::JsonModel::Check(text);
  const bool syntax = !whole && whole.error().Is(quenbar::json::ErrSyntax);
  if (!fault) {
    if (syntax) Fail("a text the model takes was refused for its syntax: " + whole.error().Message() + "\n");
    return;
  }
  // Detection's answer comes first, where it finds no layout.
  const std::string want =
      quenbar::generic::DetectLayout(text)
          ? fmt::format("json: malformed JSON at offset {}: expected {}", fault->offset, fault->expected)
          : std::string(quenbar::generic::ErrInvalidConfiguratorSchema.Message());
  if (whole || whole.error().Message() != want) {
    Fail("the model and detection: " + want + "\nwhole read: " + (whole ? "no error" : whole.error().Message()) + "\n");
  }
}

void CheckInOrder(std::string_view text) {
  static quenbar::testutil::MemoryFile file;
  Genesis g;
  auto whole = g.UnmarshalJSON(text);
  CheckSyntaxRule(text, whole);
  if (!file.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) return;
  for (size_t budget : {size_t{4} << 10, size_t{1} << 20}) {
    auto bounded = Genesis::FaultInOrder(file.Path(), budget);
    if (bounded.has_value() == whole.has_value() || (bounded && bounded->Message() != whole.error().Message())) {
      std::fprintf(stderr, "bounded read: %s\nwhole read: %s\n", bounded ? bounded->Message().c_str() : "no error",
                   whole ? "no error" : whole.error().Message().c_str());
      std::abort();
    }
  }
}

// Accounts that run one after another past whatever the bytes leave.
constexpr std::string_view kRun =
    R"(, "a0000000000000000000000000000000000000b1": {"balance": "1"})"
    R"(, "a0000000000000000000000000000000000000b2": {"balance": "0x2", "nonce": 3})"
    R"(, "0xa0000000000000000000000000000000000000b3": {"code": "0x60", "storage": {"0x01": "0x02"}})"
    R"(,
  "A0000000000000000000000000000000000000B4": {
    "balance": "4", "storage": {}
  })"
    R"(, "a0000000000000000000000000000000000000b5": {"balance": "5"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reads' side-by-side steps run on this thread: for inputs this
  // small, waking the workers cost more than the reads (a third of the rate).
  const quenbar::workers::OneWorker alone;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckInOrder(text);
  // Whatever state the bytes leave the reader's walk in, the runs after
  // them change nothing in its answer.
  CheckInOrder(std::string(text) + std::string(kRun) + std::string(kRun) + "}}");
  CheckInOrder(
      std::string(R"({"difficulty": "1", "gasLimit": 1, "alloc": {)"
                  R"("0000000000000000000000000000000000000001": {"balance": "1"}, )"
                  R"("0000000000000000000000000000000000000002": {"balance": "2", "nonce": "0x3"}, )") +
      std::string(text));
  // Inside a storage whose slots before the bytes are left out of the
  // account that holds them, the smaller budget's batches being smaller
  // than the account.
  std::string storage = R"({"difficulty": "1", "gasLimit": 1, "alloc": {)"
                        R"("0000000000000000000000000000000000000001": {"balance": "1", "storage": {)";
  for (int k = 1; k <= 40; ++k) storage += R"("0x)" + std::to_string(k) + R"(": "0x1", )";
  CheckInOrder(storage + std::string(text));
  // Slots that run one after another past whatever the bytes leave.
  std::string slots;
  for (int k = 1; k <= 6; ++k) slots += R"(, "0x)" + std::to_string(k) + R"(": "0x)" + std::to_string(k) + '"';
  CheckInOrder(storage + std::string(text) + slots + "}}}");
  Genesis g;
  if (!g.UnmarshalJSON(text)) return 0;
  const std::string written = g.MarshalJSON();
  Genesis again;
  (void)again.UnmarshalJSON(written);
  (void)g.String();
  return 0;
}
