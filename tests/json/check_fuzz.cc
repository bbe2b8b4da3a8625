// The syntax check fuzzed against the model of its rule and the whole
// reader: for any bytes, the check fed the text whole, and fed it in pieces
// (with a copy taken on the way that goes on alone), gives the model's fault
// (offset and what was expected), and json::Parse refuses the text exactly
// when the model does, with the check's message. The first byte chooses the
// pieces and the levels around the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/check.h"
#include "json/value.h"
#include "testutil/json_model.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s on a text of %zu bytes\n", what, text.size());
  std::abort();
}

std::string Message(const std::optional<quenbar::json::SyntaxFault>& f) {
  return f ? f->ToError().Message() : "none";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quenbar::json::SyntaxCheck;
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr size_t kOuter[] = {0, 0, 3, 1023};
  const size_t outer = kOuter[choice & 3];

  const auto whole = quenbar::json::CheckSyntax(text, outer);
  const auto model = quenbar::testutil::JsonModel::Check(text, outer);
  if (whole.has_value() != model.has_value()) Fail("the check and the model disagree on a fault", text);
  if (whole && (whole->offset != model->offset || whole->expected != model->expected)) {
    std::fprintf(stderr, "check: %s\nmodel: offset %zu, expected %s\n", Message(whole).c_str(), model->offset,
                 model->expected.c_str());
    Fail("the check and the model place the fault apart", text);
  }

  // In pieces of 1 to 16 bytes (the choice's upper bits), a copy taken at
  // the middle going on in one piece.
  const size_t piece = 1 + (choice >> 4);
  SyntaxCheck pieces(outer);
  std::optional<SyntaxCheck> copy;
  size_t copiedAt = 0;
  for (size_t at = 0; at < text.size(); at += piece) {
    pieces.Feed(text.substr(at, piece));
    const size_t fed = std::min(text.size(), at + piece);
    if (!copy && fed >= text.size() / 2) {
      copy = pieces;
      copiedAt = fed;
      SyntaxCheck prefix(outer);
      prefix.Feed(text.substr(0, fed));
      if (!pieces.SameState(prefix) || pieces.Offset() != fed) Fail("pieces and the prefix at once differ", text);
    }
  }
  if (pieces.End() != whole) Fail("the check in pieces differs from the whole", text);
  if (copy) {
    copy->Feed(text.substr(copiedAt));
    if (copy->End() != whole) Fail("a copy taken on the way ends otherwise", text);
  }

  // The whole reader answers with the check (its limit on nesting counting
  // the levels around the text).
  auto read = quenbar::json::Parse(
      text, [](quenbar::json::Value& v) { return v.Skip(); }, quenbar::json::ParseOptions{.outer_depth = outer});
  if (read.has_value() == whole.has_value()) Fail("the reader and the check disagree on a fault", text);
  if (!read && read.error().Message() != Message(whole)) {
    std::fprintf(stderr, "reader: %s\ncheck: %s\n", read.error().Message().c_str(), Message(whole).c_str());
    Fail("the reader's message is not the check's", text);
  }
  return 0;
}
