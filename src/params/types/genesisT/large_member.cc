// ReadLargeMember: one account of an allocation larger than the blocks,
// read by itself on the reading thread.
//
// The account's bytes go through a scan that knows strings and escapes and
// its own member names. Everything but the members of its storage objects
// and the text of its code strings is kept (bounded), to be read as an
// account at the end with the storage objects left empty and the code
// "0x"; the storage's members are cut between each other and gathered,
// joined by commas, into runs of bounded size, each read as one JSON
// object by the ordinary storage codecs and handed to the receiver, and the
// code's hex digits are decoded as they come (as written: hex text is
// never unescaped) and handed over in pieces.
// As in the blocks, the scan checks only what lies between members (white
// space and one comma); the JSON reader checks each member in full.
#include "params/types/genesisT/large_member.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "json/check.h"
#include "json/json.h"

namespace quenbar::genesisT {

namespace {

constexpr ErrorKind ErrNotLarge{"genesisT: member not read by itself"};

bool IsSpace(uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names of the account's own members compared against "storage" and
// "code" are kept up to this length; addresses are 40 digits and a prefix,
// six bytes a character escaped.
constexpr size_t kMaxName = 256;

class LargeMember {
 public:
  LargeMember(AllocStreamReceiver::StorageStream& stream, size_t chunk, size_t restCap)
      : stream_(stream), chunk_(chunk), restCap_(restCap) {
    run_.push_back('{');
  }

  enum class Fed { kMore, kEnded, kFailed };

  // Whether kFailed came of what the document's reader takes but the cap
  // cannot hold.
  [[nodiscard]] bool beyond() const noexcept { return beyond_; }

  // Scans p[0, n). On kEnded `used` is the bytes of p up to the account's
  // closing brace, which is the last of them.
  Fed Feed(const uint8_t* p, size_t n, size_t& used) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = p[i];
      switch (state_) {
        case State::kName:
          if (!nameOpen_) {
            if (c != '"') return Fed::kFailed;
            nameOpen_ = true;
            break;
          }
          // An address longer than this is none; the name is kept as
          // written, escapes and all, for the JSON reader to read.
          if (name_.size() > kMaxName) return Fed::kFailed;
          if (nameEscape_) {
            nameEscape_ = false;
          } else if (c == '\\') {
            nameEscape_ = true;
          } else if (c == '"') {
            state_ = State::kColon;
            break;
          }
          name_.push_back(static_cast<char>(c));
          break;
        case State::kColon:
          if (IsSpace(c)) break;
          if (c != ':') return Fed::kFailed;
          state_ = State::kValue;
          break;
        case State::kValue:
          if (IsSpace(c)) break;
          if (c != '{') return Fed::kFailed;
          rest_.push_back('{');
          depth_ = 1;
          expectName_ = true;
          state_ = State::kAccount;
          break;
        case State::kAccount:
          switch (Account(c)) {
            case Fed::kFailed:
              return Fed::kFailed;
            case Fed::kEnded:
              used = i + 1;
              return Fed::kEnded;
            case Fed::kMore:
              break;
          }
          if (rest_.size() > restCap_) {
            // Beyond the cap only where what it holds can still begin an
            // account: a fault in it is the in-order read's to place.
            const auto fault = json::CheckSyntax(rest_);
            beyond_ = fault && fault->offset == rest_.size();
            return Fed::kFailed;
          }
          break;
        case State::kSlotNameOrEnd:
        case State::kSlotNameOnly:
          if (IsSpace(c)) break;
          if (c == '"') {
            if (run_.size() > 1) run_.push_back(',');
            run_.push_back('"');
            state_ = State::kSlotName;
            break;
          }
          if (c == '}' && state_ == State::kSlotNameOrEnd) {
            if (!EndStorage()) return Fed::kFailed;
            break;
          }
          return Fed::kFailed;
        case State::kSlotName:
        case State::kSlotString: {
          // Up to the next quote or backslash at once.
          size_t j = i;
          if (!escape_) {
            while (j < n && p[j] != '"' && p[j] != '\\') ++j;
          }
          run_.append(reinterpret_cast<const char*>(p + i), j - i);
          if (run_.size() > 2 * chunk_ + 4096) return Fed::kFailed;  // no slot is this long
          if (j == n) {
            i = n - 1;
            break;
          }
          i = j;
          const uint8_t d = p[i];
          run_.push_back(static_cast<char>(d));
          if (escape_) {
            escape_ = false;
          } else if (d == '\\') {
            escape_ = true;
          } else if (state_ == State::kSlotName) {
            state_ = State::kSlotColon;
          } else {
            state_ = State::kSlotAfter;
            if (run_.size() >= chunk_ && !Flush()) return Fed::kFailed;
          }
          break;
        }
        case State::kCode: {
          // Up to the next quote or backslash at once.
          size_t j = i;
          while (j < n && p[j] != '"' && p[j] != '\\') ++j;
          codeRaw_.append(reinterpret_cast<const char*>(p + i), j - i);
          if (j == n) {
            i = n - 1;
          } else {
            i = j;
            // Hex text is read as written, never unescaped: a backslash
            // is a fault.
            if (p[i] == '\\') return Fed::kFailed;
            {
              if (!CodeText(true)) return Fed::kFailed;
              rest_ += "0x\"";
              state_ = State::kAccount;
              break;
            }
          }
          if (codeRaw_.size() >= chunk_ && !CodeText(false)) return Fed::kFailed;
          break;
        }
        case State::kSlotColon:
          if (IsSpace(c)) break;
          if (c != ':') return Fed::kFailed;
          run_.push_back(':');
          state_ = State::kSlotValue;
          break;
        case State::kSlotValue:
          if (IsSpace(c)) break;
          if (c != '"') return Fed::kFailed;
          run_.push_back('"');
          escape_ = false;
          state_ = State::kSlotString;
          break;
        case State::kSlotAfter:
          if (IsSpace(c)) break;
          if (c == ',') {
            state_ = State::kSlotNameOnly;
            break;
          }
          if (c == '}') {
            if (!EndStorage()) return Fed::kFailed;
            break;
          }
          return Fed::kFailed;
      }
    }
    return Fed::kMore;
  }

  // Reads the account, its storage left empty, and ends the stream.
  bool Finish(uint64_t member) {
    const std::string text = "{\"" + name_ + "\":" + rest_ + "}";
    TakenAccount taken;
    size_t count = 0;
    // It stands where the allocation's members stand, inside the
    // document's root.
    auto read = json::Parse(
        text,
        [&](json::Value& v) {
          return v.ForEachMember([&](std::string_view name, json::Value& m) -> Result<void> {
            ++count;
            common::UnprefixedAddress address;
            if (!address.UnmarshalText(name)) return Unexpected(Error(ErrNotLarge));
            taken.address = address.ToAddress();
            return taken.account.ReadJSON(m);
          });
        },
        json::ParseOptions{.outer_depth = 1});
    if (!read || count != 1 || (taken.account.Storage && !taken.account.Storage->empty())) return false;
    taken.member = member;
    return stream_.End(taken);
  }

 private:
  enum class State {
    kName,
    kColon,
    kValue,
    kAccount,
    kSlotNameOrEnd,  // after the storage's opening brace
    kSlotNameOnly,   // after a comma between slots
    kSlotName,
    kSlotColon,
    kSlotValue,
    kSlotString,
    kSlotAfter,
    kCode,  // in the text of a "code" member's string
  };

  // A byte of the account outside its storage's members: kept, and watched
  // for the account's end and for its member named "storage".
  Fed Account(uint8_t c) {
    rest_.push_back(static_cast<char>(c));
    if (inString_) {
      if (inName_ && memberName_.size() <= kMaxName && !(c == '"' && !escape_)) {
        memberName_.push_back(static_cast<char>(c));
      }
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        memberEscaped_ = escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (inName_) {
          inName_ = false;
          // Matched as the account's reader matches it: unescaped, in
          // either case.
          if (memberName_.size() <= kMaxName) {
            if (NamesMember(memberName_, memberEscaped_, "STORAGE")) {
              after_ = After::kStorage;
            } else if (NamesMember(memberName_, memberEscaped_, "CODE")) {
              after_ = After::kCode;
            }
          }
        }
      }
      return Fed::kMore;
    }
    if (after_ != After::kNone && !IsSpace(c)) {
      if (!afterColon_) {
        if (c != ':') return Fed::kFailed;
        afterColon_ = true;
        return Fed::kMore;
      }
      const After member = std::exchange(after_, After::kNone);
      afterColon_ = false;
      if (member == After::kStorage) {
        if (c == '{') {
          // Its members go to the runs; the braces stay, empty. Of two
          // storages the slots of both count, the later's last.
          state_ = State::kSlotNameOrEnd;
          return Fed::kMore;
        }
        // Any other value is kept as it is: null empties the storage, and
        // the account's reader refuses the others.
        if (!stream_.EmptyStorage()) return Fed::kFailed;
      } else {
        // A later code replaces an earlier one, and null empties it.
        if (!stream_.TakeCode({}, true)) return Fed::kFailed;
        if (c == '"') {
          // Its text goes to the stream, decoded; "0x" stands for it.
          codeRaw_.clear();
          codeChars_ = 0;
          codeHalf_ = -1;
          state_ = State::kCode;
          return Fed::kMore;
        }
      }
    }
    switch (c) {
      case '"':
        inString_ = true;
        escape_ = false;
        if (depth_ == 1 && expectName_) {
          inName_ = true;
          memberEscaped_ = false;
          memberName_.clear();
          expectName_ = false;
        }
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        if (--depth_ == 0) return Fed::kEnded;
        break;
      case ',':
        if (depth_ == 1) expectName_ = true;
        break;
      default:
        break;
    }
    return Fed::kMore;
  }

  // Decodes the code's text gathered as hexutil::Bytes reads it (as
  // written, "0x" and pairs of hex digits, or nothing), and hands over its
  // bytes; `last` when its string ended.
  bool CodeText(bool last) {
    codeBytes_.clear();
    for (const char c : codeRaw_) {
      if (codeChars_ < 2) {
        // The "0x" prefix.
        if (c != (codeChars_ == 0 ? '0' : 'x') && !(codeChars_ == 1 && c == 'X')) return false;
        ++codeChars_;
        continue;
      }
      const int v = common::HexDigitValue(c);
      if (v < 0) return false;
      if (codeHalf_ < 0) {
        codeHalf_ = v;
      } else {
        codeBytes_.push_back(static_cast<uint8_t>(codeHalf_ << 4 | v));
        codeHalf_ = -1;
      }
    }
    codeRaw_.clear();
    // An empty text is no code; a prefix alone or an odd digit is refused.
    if (last && (codeChars_ == 1 || codeHalf_ >= 0)) return false;
    return codeBytes_.empty() || stream_.TakeCode(codeBytes_, false);
  }

  bool EndStorage() {
    if (run_.size() > 1 && !Flush()) return false;
    rest_.push_back('}');
    state_ = State::kAccount;
    return true;
  }

  // Reads the run of slots gathered and hands them over.
  bool Flush() {
    run_.push_back('}');
    slots_.clear();
    // The run stands where the storage stands: in the document, the
    // allocation and the account.
    auto read = json::Parse(
        run_,
        [&](json::Value& v) {
          return v.ForEachMember([&](std::string_view name, json::Value& m) -> Result<void> {
            auto slot = ReadStorageSlot(name, m);
            if (!slot) return Unexpected(std::move(slot).error());
            slots_.push_back(*slot);
            return {};
          });
        },
        json::ParseOptions{.outer_depth = 3});
    run_.assign(1, '{');
    return read && stream_.Take(slots_);
  }

  AllocStreamReceiver::StorageStream& stream_;
  const size_t chunk_, restCap_;
  bool beyond_ = false;
  State state_ = State::kName;
  bool nameOpen_ = false;
  std::string name_;  // the member's, an address
  std::string rest_;  // the account without its storage's members
  std::string run_;   // slots not yet handed over, after an opening brace
  std::vector<std::pair<common::Hash, common::Hash>> slots_;
  int depth_ = 0;  // in the account
  bool inString_ = false, escape_ = false, nameEscape_ = false;
  bool expectName_ = false, inName_ = false, memberEscaped_ = false;
  std::string memberName_;  // as written
  // The member whose value comes next, and whether its colon was passed.
  enum class After { kNone, kStorage, kCode };
  After after_ = After::kNone;
  bool afterColon_ = false;
  std::string codeRaw_;        // of the code's text, not yet decoded
  common::Bytes codeBytes_;
  int codeChars_ = 0;  // of its prefix seen
  int codeHalf_ = -1;  // a digit waiting for its pair
};

}  // namespace

size_t WholeCharacters(std::string_view text) noexcept {
  size_t whole = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t n = 1;
    if (c == '\\') {
      n = i + 1 < text.size() && text[i + 1] == 'u' ? 6 : 2;
    } else if (c >= 0xf0) {
      n = 4;
    } else if (c >= 0xe0) {
      n = 3;
    } else if (c >= 0xc0) {
      n = 2;
    }
    if (i + n > text.size()) break;
    i += n;
    // A high surrogate's low half may follow it.
    const bool high = n == 6 && (text[i - 4] | 0x20) == 'd' && std::string_view("89abAB").find(text[i - 3]) !=
                                                                   std::string_view::npos;
    if (!high) whole = i;
  }
  return whole;
}

namespace {

// The string token of the text inside its quotes.
std::string Quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

bool IsStringText(std::string_view text) {
  return json::Parse(Quoted(text), [](json::Value& v) -> Result<void> {
           auto s = v.String();
           if (!s) return Unexpected(std::move(s).error());
           return {};
         }).has_value();
}

bool NamesMember(std::string_view text, bool escaped, std::string_view folded) {
  // Six bytes a character at most, escaped; the folded forms of the keys
  // asked for are ASCII letters.
  if (text.size() > 6 * folded.size()) return false;
  if (!escaped) return json::detail::FoldName(text) == folded;
  auto name = common::UnquoteJSONString(Quoted(text));
  return name && json::detail::FoldName(*name) == folded;
}

std::optional<uint64_t> ReadLargeMember(const platform::File& file, uint64_t size, uint64_t offset,
                                        common::BytesView head, uint64_t member, AllocStreamReceiver& receiver,
                                        size_t chunk, size_t restCap, bool& beyond) {
  std::unique_ptr<AllocStreamReceiver::StorageStream> stream = receiver.TakeLargeStorage();
  if (!stream) return std::nullopt;
  LargeMember large(*stream, chunk, restCap);
  size_t used = 0;
  // The blocks would have ended a member that ends in its head.
  if (large.Feed(head.data(), head.size(), used) != LargeMember::Fed::kMore) {
    beyond = large.beyond();
    return std::nullopt;
  }
  std::vector<uint8_t> piece(std::max(chunk, size_t{64} << 10));
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - offset));
    auto n = file.ReadSome(std::span(piece).first(want), offset);
    if (!n || *n == 0) return std::nullopt;
    switch (large.Feed(piece.data(), *n, used)) {
      case LargeMember::Fed::kFailed:
        beyond = large.beyond();
        return std::nullopt;
      case LargeMember::Fed::kEnded:
        if (!large.Finish(member)) return std::nullopt;
        return offset + used;
      case LargeMember::Fed::kMore:
        offset += *n;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace quenbar::genesisT
