/*
 * Holds the shared, non-template half of record reading. KeyIndex maps a JSON member name to a
 * field index, trying an exact match before a match on names folded by FoldName. ReadRecord walks
 * an object's members in document order, passes each known member to the record's field reader and
 * skips the rest. Indexes of up to twelve keys are scanned linearly; larger ones also build hash
 * maps when constructed.
 */
#include "json/record.h"

#include <unordered_map>

#include <fmt/core.h>

namespace quenbar::json {

Error MissingFieldError(std::string_view key, std::string_view context) {
  return Error::New(fmt::format("missing required field '{}' {}", key, context));
}

namespace detail {

std::string ForRecord(std::string_view record_name) {
  // Keeps only the part after the last dot: "ctypes.CliqueConfig" gives "for CliqueConfig".
  if (size_t dot = record_name.rfind('.'); dot != std::string_view::npos) record_name.remove_prefix(dot + 1);
  return fmt::format("for {}", record_name);
}

// Upper-cases ASCII letters and maps two multi-byte sequences to one letter each; every other byte
// is copied unchanged, so "epoch" and "EpOcH" both fold to "EPOCH".
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'K';
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 'S';
      i += 2;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

struct KeyIndex::Impl {
  std::vector<std::string_view> keys;
  std::vector<std::string> folded;
  // Only for larger records; small ones are scanned.
  std::unordered_map<std::string_view, int> exact;
  std::unordered_map<std::string, int> by_fold;
};

namespace {
constexpr size_t kScanLimit = 12;
}

KeyIndex::KeyIndex(const std::vector<std::string_view>& keys) : impl_(std::make_unique<Impl>()) {
  impl_->keys = keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    impl_->folded.push_back(FoldName(keys[i]));
    if (keys.size() > kScanLimit) {
      impl_->exact.emplace(keys[i], static_cast<int>(i));  // the first of equal keys wins
      // emplace keeps the first of the keys that fold alike, the same field the linear scan would
      // find first.
      impl_->by_fold.emplace(impl_->folded.back(), static_cast<int>(i));
    }
  }
}

KeyIndex::~KeyIndex() = default;

// An exact match on any key beats a fold match on an earlier key: with keys "Epoch" and "epoch",
// the name "epoch" gives 1 and "EPOCH" gives 0.
int KeyIndex::Find(std::string_view name) const {
  const Impl& m = *impl_;
  if (m.keys.size() <= kScanLimit) {
    for (size_t i = 0; i < m.keys.size(); ++i) {
      if (m.keys[i] == name) return static_cast<int>(i);
    }
    std::string folded = FoldName(name);
    for (size_t i = 0; i < m.folded.size(); ++i) {
      if (m.folded[i] == folded) return static_cast<int>(i);
    }
    return -1;
  }
  if (auto it = m.exact.find(name); it != m.exact.end()) return it->second;
  if (auto it = m.by_fold.find(FoldName(name)); it != m.by_fold.end()) return it->second;
  return -1;
}

Result<void> ReadRecord(Value& v, std::string_view record_name, const KeyIndex& index,
                        const std::vector<std::string_view>& keys, ReadFieldFn read) {
  if (v.kind() != Kind::kObject) return v.Mismatch(record_name);
  return v.ForEachMember([&](std::string_view name, Value& member) -> Result<void> {
    int i = index.Find(name);
    if (i < 0) return member.Skip();
    // The enclosing record is saved so that LeaveField restores it on both the success and the
    // error path.
    std::string_view outer = member.CurrentRecord();
    member.EnterField(record_name, keys[i]);
    auto r = read(i, member);
    if (!r) {
      // The error is wrapped before LeaveField, while CurrentField still names this member's path.
      Error err = WithFieldContext(r.error(), record_name, member.CurrentField());
      member.LeaveField(outer);
      return Unexpected(std::move(err));
    }
    member.LeaveField(outer);
    return {};
  });
}

}  // namespace detail
}  // namespace quenbar::json
