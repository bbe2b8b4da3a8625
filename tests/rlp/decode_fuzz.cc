// Decoder fuzzing: whatever decodes must encode back to exactly the input
// (the encoding of a value is unique and decoding accepts only it), reading
// through a Reader must agree with reading from memory, and nothing may
// crash or trip a sanitizer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "rlp/rlp.h"

namespace quenbar::rlp::fuzz {

struct Item {
  uint64_t N = 0;
  std::string S;
  bool B = false;
  std::optional<common::Address> To;
  static constexpr auto RLPFields() {
    return Fields(Field("N", &Item::N), Field("S", &Item::S), Field("B", &Item::B),
                  Field("To", &Item::To, "nil"));
  }
  bool operator==(const Item&) const = default;
};

struct Record {
  uint8_t Small = 0;
  uint256::Int U;
  big::Int Big;
  common::Hash H;
  std::vector<Item> Items;
  std::array<uint16_t, 2> Pair{};
  RawValue Raw;
  std::optional<uint64_t> Opt;
  std::vector<Value> Rest;
  static constexpr auto RLPFields() {
    return Fields(Field("Small", &Record::Small), Field("U", &Record::U), Field("Big", &Record::Big),
                  Field("H", &Record::H), Field("Items", &Record::Items), Field("Pair", &Record::Pair),
                  Field("Raw", &Record::Raw), Field("Opt", &Record::Opt, "optional"),
                  Field("Rest", &Record::Rest, "tail"));
  }
};

// Hands the input out a few bytes at a time.
class SliceReader : public Reader {
 public:
  explicit SliceReader(common::BytesView b) : b_(b) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (b_.empty()) return Unexpected(ErrEOF);
    size_t n = std::min<size_t>({out.size(), b_.size(), 7});
    std::memcpy(out.data(), b_.data(), n);
    b_ = b_.subspan(n);
    return n;
  }

 private:
  common::BytesView b_;
};

template <class T>
void CheckRoundTrip(common::BytesView in) {
  T v{};
  if (!DecodeBytes(in, v)) return;
  auto enc = EncodeToBytes(v);
  if (!enc || !std::equal(enc->begin(), enc->end(), in.begin(), in.end())) std::abort();
}

void Check(common::BytesView in) {
  CheckRoundTrip<Value>(in);
  CheckRoundTrip<Record>(in);
  CheckRoundTrip<std::vector<Item>>(in);
  CheckRoundTrip<big::Int>(in);
  CheckRoundTrip<uint256::Int>(in);

  // Memory and reader input agree on the first value.
  Value mem;
  Stream s(in);
  bool mem_ok = static_cast<bool>(s.Decode(mem));
  SliceReader r(in);
  Value streamed;
  bool stream_ok = static_cast<bool>(Decode(r, streamed));
  if (mem_ok != stream_ok || (mem_ok && !(mem == streamed))) std::abort();

  // The raw helpers accept every value the decoder accepts.
  if (mem_ok) {
    auto split = Split(in);
    if (!split) std::abort();
  }
}

}  // namespace quenbar::rlp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quenbar::rlp::fuzz::Check(quenbar::common::BytesView(data, size));
  return 0;
}
