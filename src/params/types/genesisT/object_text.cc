/*
 * Reads one JSON object in pieces and builds a shorter text of it. Members whose names the role
 * function keeps are copied into text_ as written, and dropped members leave nothing. A member
 * handed over stops Feed, so the caller reads its value itself and then calls EndHand with the
 * text to stand for it, or with none. RootRole hands over the allocation and keeps only names some
 * reader takes; AccountRole serves an account. For a tagged member, Feed returns right after the
 * value's first byte, and TakeBegun reports that byte.
 */
#include "params/types/genesisT/object_text.h"

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>

#include "common/json.h"
#include "json/record.h"
#include "params/confp/generic/generic.h"
#include "params/types/genesisT/large_member.h"
#include "params/types/genesisT/scan.h"
#include "params/types/selvane/selvane.h"
#include "params/types/torvane/torvane.h"

namespace quenbar::genesisT {

namespace {

using scan::IsSpace;

// The names some reader takes at the root: folded as the records fold
// them, and the detection paths' first names as they are.
struct TakenNames {
  // Names the genesis fields and both chain config records take, folded as json::detail::FoldName
  // folds them.
  std::unordered_set<std::string> folded;
  std::unordered_set<std::string_view> exact;
  // The longest name in either set, counted before any escaping; Root multiplies it by kEscaped.
  size_t longest = 0;

  TakenNames() {
    auto fold = [&](std::string_view key) {
      folded.insert(json::detail::FoldName(key));
      longest = std::max(longest, key.size());
    };
    for (std::string_view key : GenesisFieldKeys()) fold(key);
    for (const auto& f : selvane::SelvaneChainConfig::JsonRecord().Fields()) fold(f.key);
    for (const auto& f : torvane::ChainConfig::JsonRecord().Fields()) fold(f.key);
    // Only the part before the first dot counts, so a path "a.b" is taken at the root by the name
    // "a".
    for (auto paths : {std::span<const std::string_view>(generic::selvaneSchemaSuffice),
                       std::span<const std::string_view>(generic::selvaneSchemaMustNot),
                       std::span<const std::string_view>(generic::torvaneSchemaSuffice),
                       std::span<const std::string_view>(generic::torvaneSchemaMustNot)}) {
      for (std::string_view path : paths) {
        const std::string_view first = path.substr(0, path.find('.'));
        exact.insert(first);
        longest = std::max(longest, first.size());
      }
    }
  }

  [[nodiscard]] bool Taken(std::string_view name) const {
    return exact.contains(name) || folded.contains(json::detail::FoldName(name));
  }
};

const TakenNames& Taken() {
  static const TakenNames names;
  return names;
}

// Each character of a name these roles know is one escape at most: the
// folded forms are ASCII, and the two characters that fold to ASCII letters
// lie in the first plane.
constexpr size_t kEscaped = 6;

// The allocation is matched as a record key is, whatever its case or escapes, and handed over as
// an object. Any other name is kept only if some reader takes it.
ObjectText::Named RootRole(std::string_view text, bool escaped) {
  if (NamesMember(text, escaped, "ALLOC")) return {ObjectText::Role::kHandObject, ObjectText::kAlloc};
  if (!escaped) return {Taken().Taken(text) ? ObjectText::Role::kKeep : ObjectText::Role::kDrop, ObjectText::kNone};
  // A name that does not unescape is a fault, which the check finds.
  auto name = common::UnquoteJSONString("\"" + std::string(text) + "\"");
  return {name && Taken().Taken(*name) ? ObjectText::Role::kKeep : ObjectText::Role::kDrop, ObjectText::kNone};
}

ObjectText::Named AccountRole(std::string_view text, bool escaped) {
  using R = ObjectText::Role;
  struct Member {
    std::string_view folded;
    ObjectText::Named named;
  };
  static constexpr Member kMembers[] = {
      {"STORAGE", {R::kHandObject, ObjectText::kStorage}}, {"CODE", {R::kHandString, ObjectText::kCode}},
      {"SECRETKEY", {R::kHandString, ObjectText::kSecretKey}}, {"BALANCE", {R::kKeep, ObjectText::kBalance}},
      {"NONCE", {R::kKeep, ObjectText::kNonce}},
  };
  for (const Member& m : kMembers) {
    if (NamesMember(text, escaped, m.folded)) return m.named;
  }
  return {};
}

}  // namespace

// With kEscaped 6, a name's text longer than six times the longest taken name cannot unescape to
// any of them, so longer text is never gathered.
ObjectText::Roles ObjectText::Root() { return {RootRole, kEscaped * Taken().longest}; }

// secretKey, nine characters, is the longest account name in the table, so name text is bounded by
// 54 bytes.
ObjectText::Roles ObjectText::Account() { return {AccountRole, kEscaped * std::string_view("secretKey").size()}; }

ObjectText::ObjectText(Roles roles) : roles_(roles) {}

// Taking a begun value clears it, so each one is reported once.
std::optional<ObjectText::Begun> ObjectText::TakeBegun() noexcept { return std::exchange(begun_, std::nullopt); }

void ObjectText::EndHand(std::optional<std::string_view> standIn) {
  if (standIn) {
    // A long one (a reduced allocation's kept accounts) is taken into room
    // for it and a little text after, not into room that the next byte
    // would double.
    constexpr size_t kAfter = 4096;
    if (standIn->size() > kAfter) text_.reserve(text_.size() + name_.size() + standIn->size() + kAfter);
    BeginMember();
    text_ += *standIn;
  }
  at_ = At::kAfterValue;
}

void ObjectText::BeginMember() {
  if (anyMember_) text_ += ',';
  anyMember_ = true;
  text_ += '"';
  text_ += name_;
  text_ += "\":";
}

void ObjectText::NameEnded() {
  // A name past the length bound never reaches the namer and gets a default Named.
  const Named named = nameLong_ ? Named{} : roles_.namer(name_, nameEscaped_);
  role_ = named.role;
  tag_ = named.tag;
}

size_t ObjectText::InValue(const uint8_t* p, size_t i, size_t n) {
  const bool keep = role_ != Role::kDrop;
  auto copy = [&](size_t from, size_t to) {
    if (keep) text_.append(reinterpret_cast<const char*>(p + from), to - from);
  };
  auto string = [&](size_t& at) { return scan::ThroughClosingQuote(p, at, n, escape_, keep ? &text_ : nullptr); };
  switch (kind_) {
    case Kind::kString:
      if (string(i)) at_ = At::kAfterValue;
      return i;
    case Kind::kScalar:
      // A number or a literal ends before a comma, a bracket or white space.
      for (size_t j = i; j < n; ++j) {
        const uint8_t c = p[j];
        if (c == ',' || c == '}' || c == ']' || IsSpace(c)) {
          copy(i, j);
          at_ = At::kAfterValue;
          return j;
        }
      }
      copy(i, n);
      return n;
    case Kind::kBrackets:
      while (i < n) {
        // Strings inside brackets are scanned as strings, so quotes and brackets within them do
        // not change depth_.
        if (inString_) {
          if (string(i)) inString_ = false;
          continue;
        }
        // A value kept is kept as written, its white space too: a reader
        // may quote it whole in its message.
        const size_t j = scan::NextStructural(p, i, n);
        copy(i, std::min(n, j + 1));
        if (j == n) return n;
        i = j + 1;
        if (scan::BracketStep(p[j], inString_, escape_, depth_)) {
          at_ = At::kAfterValue;
          return i;
        }
      }
      return n;
  }
  return n;
}

size_t ObjectText::Feed(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    switch (at_) {
      case At::kHanded:
      case At::kEnd:
        return i;
      case At::kInValue:
        i = InValue(p, i, n);
        continue;
      case At::kInName: {
        // The byte after a backslash is taken as written, even when the backslash ended the
        // previous piece.
        if (escape_) {
          escape_ = false;
          if (!nameLong_) name_.push_back(static_cast<char>(p[i]));
          ++i;
          continue;
        }
        const size_t j = scan::NextQuoteOrBackslash(p, i, n);
        if (!nameLong_) {
          // Once the name would pass longestText, it is cleared and no longer gathered. With
          // longestText 54, a 50-byte name followed by 4 more bytes gives 55 and marks it long.
          if (name_.size() + (j - i) + 1 > roles_.longestText) {
            nameLong_ = true;
            name_.clear();
          } else {
            name_.append(reinterpret_cast<const char*>(p + i), j - i);
          }
        }
        if (j == n) return n;
        i = j + 1;
        if (p[j] == '\\') {
          nameEscaped_ = escape_ = true;
          if (!nameLong_) name_.push_back('\\');
          continue;
        }
        NameEnded();
        at_ = At::kColon;
        continue;
      }
      default:
        break;
    }
    // Outside names and values only the next non-space byte matters. Bytes other than the ones
    // looked for are passed over, because the syntax check sees every byte.
    i = scan::SkipSpace(p, i, n);
    if (i == n) return n;
    const uint8_t c = p[i++];
    switch (at_) {
      case At::kStart:
        // A value that is not an object ends the reading at once, with text "0" and object_ false.
        object_ = c == '{';
        text_ = object_ ? "{" : "0";
        at_ = object_ ? At::kName : At::kEnd;
        break;
      case At::kName:
        if (c == '"') {
          name_.clear();
          nameLong_ = nameEscaped_ = escape_ = false;
          at_ = At::kInName;
        } else if (c == '}') {
          text_ += '}';
          at_ = At::kEnd;
        }
        break;
      case At::kColon:
        if (c == ':') at_ = At::kValue;
        break;
      case At::kValue:
        // The first byte is recorded for every tagged member, handed or not, so the caller learns
        // how a value it does not read began, such as a storage given as null.
        if (tag_ != kNone) begun_ = Begun{tag_, c};
        // i is left just past the opening brace or quote, so the handed value is read from its
        // first inner byte.
        if ((role_ == Role::kHandObject && c == '{') || (role_ == Role::kHandString && c == '"')) {
          at_ = At::kHanded;
          return i;
        }
        // A hand role whose value is of the other kind falls back to kKeep and is copied as
        // written.
        if (role_ != Role::kDrop) {
          role_ = Role::kKeep;
          BeginMember();
          text_.push_back(static_cast<char>(c));
        }
        escape_ = inString_ = false;
        // The kind decides how InValue finds the value's end. Brackets start at depth 1 because
        // their opener has already been read.
        if (c == '"') {
          kind_ = Kind::kString;
        } else if (c == '{' || c == '[') {
          kind_ = Kind::kBrackets;
          depth_ = 1;
        } else {
          kind_ = Kind::kScalar;
        }
        at_ = At::kInValue;
        // The caller takes what began (TakeBegun) before reading on.
        if (tag_ != kNone) return i;
        break;
      case At::kAfterValue:
        if (c == ',') {
          at_ = At::kName;
        } else if (c == '}') {
          text_ += '}';
          at_ = At::kEnd;
        }
        break;
      default:
        break;
    }
  }
  return i;
}

}  // namespace quenbar::genesisT
