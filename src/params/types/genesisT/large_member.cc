// ReadLargeMember: one account of an allocation larger than the blocks,
// read by itself on the reading thread.
//
// Its name is kept; its account goes through an ObjectText, which keeps
// its balance and nonce, drops what no reader needs and hands over its
// storage objects and its code and secret key strings: the storage's
// members are cut between each other into runs of bounded size
// (MemberRuns), each read as one JSON object by the ordinary storage
// codecs and handed to the receiver; the code's hex digits are decoded as
// they come (as written: hex text is never unescaped) and handed over in
// pieces; the secret key is summed up as it comes (HexText) and checked by
// its reader. What is kept is read as an account at the end, with an empty
// storage and the code "0x". Every byte goes through the syntax check, so
// the scans need know a well-formed text's structure only.
#include "params/types/genesisT/large_member.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/hexutil/json.h"
#include "common/json.h"
#include "json/json.h"
#include "params/types/genesisT/member_runs.h"
#include "params/types/genesisT/object_text.h"
#include "params/types/genesisT/scan.h"

namespace quenbar::genesisT {

namespace {

constexpr ErrorKind ErrNotLarge{"genesisT: member not read by itself"};

// Names of the allocation's members are kept up to this length; addresses
// are 40 digits and a prefix, six bytes a character escaped.
constexpr size_t kMaxName = 256;

class LargeMember {
 public:
  LargeMember(AllocStreamReceiver::StorageStream& stream, size_t chunk, size_t restCap)
      : stream_(stream), chunk_(chunk), restCap_(restCap), slots_(chunk, SIZE_MAX), account_(ObjectText::Account()) {}

  enum class Fed { kMore, kEnded, kFailed };

  // Whether kFailed came of what the document's reader takes but the cap
  // cannot hold.
  [[nodiscard]] bool beyond() const noexcept { return beyond_; }

  // Scans p[0, n). On kEnded `used` is the bytes of p up to the account's
  // closing brace, which is the last of them.
  Fed Feed(const uint8_t* p, size_t n, size_t& used) {
    size_t i = 0;
    while (i < n) {
      switch (state_) {
        case State::kName: {
          const uint8_t c = p[i++];
          if (!nameOpen_) {
            if (c != '"') return Fed::kFailed;
            nameOpen_ = true;
            break;
          }
          // An address longer than this is none; the name is kept as
          // written, escapes and all, for the JSON reader to read.
          if (name_.size() > kMaxName) return Fed::kFailed;
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            state_ = State::kColon;
            break;
          }
          name_.push_back(static_cast<char>(c));
          break;
        }
        case State::kColon: {
          const uint8_t c = p[i++];
          if (scan::IsSpace(c)) break;
          if (c != ':') return Fed::kFailed;
          state_ = State::kAccount;
          break;
        }
        case State::kAccount: {
          i += account_.Feed(p + i, n - i);
          if (!Begun()) return Fed::kFailed;
          if (account_.Text().size() > restCap_) {
            beyond_ = true;
            return Fed::kFailed;
          }
          if (account_.Ended()) {
            if (!account_.IsObject()) return Fed::kFailed;
            used = i;
            return Fed::kEnded;
          }
          switch (account_.Handed()) {
            case ObjectText::kStorage:
              state_ = State::kStorage;
              break;
            case ObjectText::kCode:
              codeRaw_.clear();
              codeChars_ = 0;
              codeHalf_ = -1;
              state_ = State::kCode;
              break;
            case ObjectText::kSecretKey:
              key_ = HexText();
              state_ = State::kSecretKey;
              break;
            default:
              break;
          }
          break;
        }
        case State::kStorage:
          i += slots_.Feed(p + i, n - i);
          if (slots_.Ready()) {
            if (!Flush()) return Fed::kFailed;
            slots_.Clear();
          }
          if (slots_.Ended()) {
            slots_ = MemberRuns(chunk_, SIZE_MAX);
            account_.EndHand("{}");
            state_ = State::kAccount;
          }
          break;
        case State::kCode: {
          // Up to the closing quote. Hex text is read as written, never
          // unescaped: a backslash is a fault.
          const size_t j = scan::NextQuoteOrBackslash(p, i, n);
          codeRaw_.append(reinterpret_cast<const char*>(p + i), j - i);
          i = j;
          if (j == n) {
            if (codeRaw_.size() >= chunk_ && !CodeText(false)) return Fed::kFailed;
            break;
          }
          if (p[j] == '\\' || !CodeText(true)) return Fed::kFailed;
          ++i;
          account_.EndHand("\"0x\"");
          state_ = State::kAccount;
          break;
        }
        case State::kSecretKey: {
          // Never used: checked as its reader reads it, and dropped.
          if (!key_.FeedToQuote(p, i, n)) break;
          hexutil::Bytes key;
          if (!key.UnmarshalText(key_.Standing())) return Fed::kFailed;
          account_.EndHand(std::nullopt);
          state_ = State::kAccount;
          break;
        }
      }
    }
    return Fed::kMore;
  }

  // Reads the account, its storage left empty, and ends the stream.
  bool Finish(uint64_t member) {
    const std::string text = "{\"" + name_ + "\":" + account_.Text() + "}";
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
  enum class State { kName, kColon, kAccount, kStorage, kCode, kSecretKey };

  // Tells the stream what begins a storage or a code that is not handed
  // over: a later one replaces an earlier one, and null empties it (the
  // account's reader refuses the other kinds).
  bool Begun() {
    const auto begun = account_.TakeBegun();
    if (!begun) return true;
    if (begun->tag == ObjectText::kStorage && begun->first != '{') return stream_.EmptyStorage();
    if (begun->tag == ObjectText::kCode) return stream_.TakeCode({}, true);
    return true;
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

  // Reads the run of slots gathered and hands them over.
  bool Flush() {
    slotPairs_.clear();
    // The run stands where the storage stands: in the document, the
    // allocation and the account.
    auto read = json::Parse(
        slots_.Run(),
        [&](json::Value& v) {
          return v.ForEachMember([&](std::string_view name, json::Value& m) -> Result<void> {
            auto slot = ReadStorageSlot(name, m);
            if (!slot) return Unexpected(std::move(slot).error());
            slotPairs_.push_back(*slot);
            return {};
          });
        },
        json::ParseOptions{.outer_depth = 3});
    return read && stream_.Take(slotPairs_);
  }

  AllocStreamReceiver::StorageStream& stream_;
  const size_t chunk_, restCap_;
  bool beyond_ = false;
  State state_ = State::kName;
  bool nameOpen_ = false, escape_ = false;
  std::string name_;  // the member's, an address
  MemberRuns slots_;  // of the storage being read
  ObjectText account_;
  std::vector<std::pair<common::Hash, common::Hash>> slotPairs_;
  HexText key_;
  std::string codeRaw_;  // of the code's text, not yet decoded
  common::Bytes codeBytes_;
  int codeChars_ = 0;  // of its prefix seen
  int codeHalf_ = -1;  // a digit waiting for its pair
};

}  // namespace

bool NamesMember(std::string_view text, bool escaped, std::string_view folded) {
  // Six bytes a character at most, escaped; the folded forms of the keys
  // asked for are ASCII letters.
  if (text.size() > 6 * folded.size()) return false;
  if (!escaped) return json::detail::FoldName(text) == folded;
  auto name = common::UnquoteJSONString("\"" + std::string(text) + "\"");
  return name && json::detail::FoldName(*name) == folded;
}

std::optional<uint64_t> ReadLargeMember(const platform::File& file, uint64_t size, uint64_t offset,
                                        common::BytesView head, uint64_t member, AllocStreamReceiver& receiver,
                                        size_t chunk, size_t restCap, json::SyntaxCheck& check, bool& beyond) {
  std::unique_ptr<AllocStreamReceiver::StorageStream> stream = receiver.TakeLargeStorage();
  if (!stream) return std::nullopt;
  auto checked = [&](const uint8_t* p, size_t n) {
    return check.Feed(std::string_view(reinterpret_cast<const char*>(p), n));
  };
  LargeMember large(*stream, chunk, restCap);
  size_t used = 0;
  // The blocks would have ended a member that ends in its head.
  if (!checked(head.data(), head.size())) return std::nullopt;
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
        if (!checked(piece.data(), used) || !large.Finish(member)) return std::nullopt;
        return offset + used;
      case LargeMember::Fed::kMore:
        if (!checked(piece.data(), *n)) return std::nullopt;
        offset += *n;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace quenbar::genesisT
