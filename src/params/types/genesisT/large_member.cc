// ReadLargeMember: one account of an allocation larger than the blocks,
// read by itself on the reading thread.
//
// The account's bytes go through a scan that knows strings and escapes and
// its own member names. Everything but the members of its storage object
// is kept (bounded), to be read as an account at the end with the storage
// object left empty; the storage's members are cut between each other and
// gathered, joined by commas, into runs of bounded size, each read as one
// JSON object by the ordinary storage codecs and handed to the receiver.
// As in the blocks, the scan checks only what lies between members (white
// space and one comma); the JSON reader checks each member in full.
#include "params/types/genesisT/large_member.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace quenbar::genesisT {

namespace {

constexpr ErrorKind ErrNotLarge{"genesisT: member not read by itself"};

bool IsSpace(uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names of the account's own members compared against "storage" are kept
// up to this length; addresses are 40 digits and a prefix.
constexpr size_t kMaxName = 64;

class LargeMember {
 public:
  LargeMember(AllocStreamReceiver::StorageStream& stream, size_t chunk, size_t restCap)
      : stream_(stream), chunk_(chunk), restCap_(restCap) {
    run_.push_back('{');
  }

  enum class Fed { kMore, kEnded, kFailed };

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
          if (c == '\\' || name_.size() > kMaxName) return Fed::kFailed;
          if (c == '"') {
            state_ = State::kColon;
          } else {
            name_.push_back(static_cast<char>(c));
          }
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
          if (rest_.size() > restCap_) return Fed::kFailed;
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
            // Slot names are hex digits: one with an escape is left to the
            // in-order read.
            if (state_ == State::kSlotName) return Fed::kFailed;
            escape_ = true;
          } else if (state_ == State::kSlotName) {
            state_ = State::kSlotColon;
          } else {
            state_ = State::kSlotAfter;
            if (run_.size() >= chunk_ && !Flush()) return Fed::kFailed;
          }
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
        json::ParseOptions{.check_skipped = true, .outer_depth = 1});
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
  };

  // A byte of the account outside its storage's members: kept, and watched
  // for the account's end and for its member named "storage".
  Fed Account(uint8_t c) {
    rest_.push_back(static_cast<char>(c));
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        // A member name with an escape could spell "storage".
        if (inName_) return Fed::kFailed;
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (inName_) {
          inName_ = false;
          if (memberName_ == "storage") {
            // Of two, the later would count: left to the in-order read.
            if (storageSeen_) return Fed::kFailed;
            storageSeen_ = afterStorage_ = true;
          }
        }
      } else if (inName_ && memberName_.size() <= kMaxName) {
        memberName_.push_back(static_cast<char>(c));
      }
      return Fed::kMore;
    }
    if (afterStorage_ && !IsSpace(c)) {
      if (!storageColon_) {
        if (c != ':') return Fed::kFailed;
        storageColon_ = true;
        return Fed::kMore;
      }
      afterStorage_ = storageColon_ = false;
      if (c == '{') {
        // Its members go to the runs; the braces stay, empty.
        state_ = State::kSlotNameOrEnd;
        return Fed::kMore;
      }
      // Any other value is kept as it is.
    }
    switch (c) {
      case '"':
        inString_ = true;
        escape_ = false;
        if (depth_ == 1 && expectName_) {
          inName_ = true;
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
        json::ParseOptions{.check_skipped = true, .outer_depth = 3});
    run_.assign(1, '{');
    return read && stream_.Take(slots_);
  }

  AllocStreamReceiver::StorageStream& stream_;
  const size_t chunk_, restCap_;
  State state_ = State::kName;
  bool nameOpen_ = false;
  std::string name_;  // the member's, an address
  std::string rest_;  // the account without its storage's members
  std::string run_;   // slots not yet handed over, after an opening brace
  std::vector<std::pair<common::Hash, common::Hash>> slots_;
  int depth_ = 0;  // in the account
  bool inString_ = false, escape_ = false;
  bool expectName_ = false, inName_ = false;
  std::string memberName_;
  bool storageSeen_ = false, afterStorage_ = false, storageColon_ = false;
};

}  // namespace

std::optional<uint64_t> ReadLargeMember(const platform::File& file, uint64_t size, uint64_t offset,
                                        common::BytesView head, uint64_t member, AllocStreamReceiver& receiver,
                                        size_t chunk, size_t restCap) {
  std::unique_ptr<AllocStreamReceiver::StorageStream> stream = receiver.TakeLargeStorage();
  if (!stream) return std::nullopt;
  LargeMember large(*stream, chunk, restCap);
  size_t used = 0;
  // The blocks would have ended a member that ends in its head.
  if (large.Feed(head.data(), head.size(), used) != LargeMember::Fed::kMore) return std::nullopt;
  std::vector<uint8_t> piece(std::max(chunk, size_t{64} << 10));
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - offset));
    auto n = file.ReadSome(std::span(piece).first(want), offset);
    if (!n || *n == 0) return std::nullopt;
    switch (large.Feed(piece.data(), *n, used)) {
      case LargeMember::Fed::kFailed:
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
