// Genesis::FaultInOrder: the answer of a whole genesis file's ordinary read,
// found in bounded memory where the fault allows.
//
// The ordinary reader reads a document in order, and its answer for a
// faulty one depends on the whole text: a fault of the grammar anywhere
// outranks a value refused before it, and is placed at the first byte where
// the text stops being JSON. Most of a large genesis is accounts that read
// without fault, and such an account changes nothing in that answer: left
// out of the text, it leaves every other byte read as before. So the file is
// read again in order into a reduced text, the document with those accounts
// left out, and the reduced text is read the ordinary way; its offsets are
// mapped back to the file's.
//
// An account is left out only where that is sure to change nothing:
//  * everything before it is the beginning of a well-formed document, the
//    root object's member "alloc" opened as an object, and the accounts
//    before it (left out or kept) are well-formed members, each followed by
//    a comma and the next member's name;
//  * it reads, alone, as the allocation's reader reads it in place, without
//    any error; or, once a kept account has ended the read with an error
//    that is not a type error (after which the reader only walks the rest
//    of the text for a fault of its grammar), it is well-formed.
// An account that outgrows a batch (a large storage) is looked at as it
// grows, the accounts before it classified first: while the reader's path
// is followed, the slots of its "storage" member that read cleanly (no
// escapes, a key and a value the storage's reader takes, each followed by a
// comma and the next slot's name, all before the account's first fault of
// the grammar) are left out of it by the same rule, and the account is then
// classified with them left out.
//
// Past the first account that is not well-formed (or wherever the scan of
// the allocation gives up, or past a fault of the grammar before the
// allocation, looked for as the text before it doubles) the reader's path
// is not followed: a fault of the grammar may leave its walk off by a
// bracket, at another level, in an array, or in the first stage's strings
// flipped by an escaped quote. There the text is kept as it is but for runs of neutral members. A member
// is neutral when it is preceded and followed by a comma (not escaped for
// the first stage), its name is 40 hex digits with a letter among the
// first 24 (so that no reader takes it for a number: a map keyed by
// numbers would read it), its value an object of members with plain names
// and plain strings (printable ASCII without quotes, backslashes,
// brackets, colons or commas), tokens or one level of such objects, with
// only white space between, and when it reads alone, as the allocation's
// reader reads it, without any error. Whatever state the walk is in, such
// a member either ends it (the walk in an array meets a colon; in the
// flipped strings, where the member holds no bracket, comma or colon, it
// meets a token where it wants one of those) or leaves it as it found it:
// a count of brackets passes over it, a walk over an object's members meets a
// name that only the allocation's reader (whose reading was checked: it reads
// on into a second allocation) and the storage's look up (an object for a
// slot's value is a type error, as at the run's first member) and passes over
// a balanced value. Within a run the walk meets each member in the same
// state, so the first two of every run are kept, where it may end, and the
// others are left out with the comma before each. The grammar's first
// fault does not move (it stands before them, or they are members of an
// object in a well-formed prefix), the first stage's strings and UTF-8 are
// as before, and a control character in one of its strings is left out
// only when one is kept before it; the lenient name scan meets only names
// it does not look for.
//
// Past a fault of the grammar that the text keeps, a storage's slot is
// neutral as well: "0x<hex digits>": "<hex digits>", preceded and followed
// by a comma. With such a fault, any reading that ends on an error ends on
// that fault (a value refused has the rest walked for it), so what the
// readers make of a slot's name and value changes nothing; only the
// grammar's first fault, the first stage and the walks that look for the
// configuration's names decide the answer, and a slot (no bracket, no
// backslash, its quotes in pairs, a name no walk looks for) passes those
// as a neutral member does, or ends them where a colon or a token is not
// wanted. A run is of members or of slots alone, the first two of each
// kept. The fuzz target and the seeded tests hold every
// answer to the whole read's.
//
// Where that rest outgrows the text's share of the budget, the text may be
// cut after its first fault of the grammar (the place of every syntax
// error, which nothing after it moves) if the answer is then sure to be
// settled by the parser's first stage over the whole document, before
// anything is walked. That stage refuses a document for a string left open
// at its end, else for a control character inside a string, else for bytes
// that are not UTF-8; its strings are told by quotes not escaped, where a
// backslash escapes the next byte wherever it stands, in a string or not.
// The rest of the file is read through a copy of that stage, and a tail of
// a few bytes put after the cut that gives the whole document's refusal.
// When the first stage refuses a document, the reader looks for the
// configuration's names with a lenient scan instead, whose answer the rest
// cannot change if it holds none of those names and no \u escape, and if
// the scan's pass over the root's members (after which it looks inside
// "config") ends with the tail as it ends with the rest. A rest
// that the first stage passes (its walk, with members passed over by their
// brackets alone, may wander through all of it) or that names the
// configuration is not cut: it is read again from the cut with its runs of
// neutral members left out. A reduced text that still outgrows its share of
// the budget (a rest that is not accounts) grows on into the whole text, its
// room taken at once, which costs what the whole read would; a file larger
// than the whole read takes is then left to that read, which refuses it for
// its size before reading it.
//
// A text whose first byte (past white space) begins no value is refused
// whatever follows: no reading starts, and the lenient scan finds no root
// object. It is answered from that byte alone, before the rest is read.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/platform/file.h"
#include "common/platform/fs.h"
#include "common/text.h"
#include "common/workers/workers.h"
#include "json/check.h"
#include "json/errors.h"
#include "json/json.h"
#include "params/confp/generic/generic.h"
#include "params/confp/generic/scan.h"
#include "params/types/genesisT/genesis.h"

namespace quenbar::genesisT {

namespace {

bool IsSpace(uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Accounts are classified in batches of about this many bytes, several at a
// time on the workers; a batch that reads cleanly as a whole is left out at
// once.
constexpr size_t kBatchBytes = size_t{256} << 10;

// The bytes that change the scan's state inside an account, and in a name.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"\\{}[]")) t[c] = true;
  return t;
}();
constexpr auto kInName = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"\\")) t[c] = true;
  return t;
}();

// The batches classified together, shared among the workers. A count of
// its own, not the processors': the batches' size follows from it, and with
// it where a reduced text outgrows its cap, so a file is answered the same
// way (in bounded memory or by the whole read) on every machine.
constexpr size_t kPerRound = 16;

// How an account (or a run of them) reads alone.
enum class Reading { kClean, kTypeError, kValueError, kMalformed };

// Reads `members`, a run of the allocation's members with the separators
// between them, as the allocation's reader reads them in place: in order,
// inside the document's root (one level of nesting around them).
Reading ReadAlone(std::string_view members) {
  std::string text;
  text.reserve(members.size() + 2);
  text += '{';
  text += members;
  text += '}';
  auto read = json::Parse(
      text,
      [](json::Value& v) {
        GenesisAlloc alloc;
        return alloc.ReadJSON(v);
      },
      json::ParseOptions{.outer_depth = 1});
  if (read) return Reading::kClean;
  // A read that ends on a value walks the rest of the text for a fault of
  // its grammar, which it reports instead: any other error leaves the text
  // well-formed.
  if (read.error().Is(json::ErrSyntax) || read.error().Is(json::ErrOutOfMemory)) return Reading::kMalformed;
  if (read.error().Is(common::ErrJSONType)) return Reading::kTypeError;
  return Reading::kValueError;
}

// The document with the accounts that change nothing left out.
class Reducer {
 public:
  explicit Reducer(size_t cap)
      : cap_(cap),
        batchBytes_(std::clamp<size_t>(cap / (4 * kPerRound), 1, kBatchBytes)),
        nextBeforeLook_(std::clamp<size_t>(cap / 4, 1, size_t{64} << 10)),
        nextCompact_(batchBytes_) {}

  // False once the reduced text outgrows its cap; Consumed() then tells
  // how many of the bytes were taken.
  bool Feed(const uint8_t* p, size_t n) {
    consumed_ = n;
    for (size_t i = 0; i < n; ++i) {
      if (phase_ == Phase::kKept) {
        if (!Runs(p + i, n - i)) return false;
        break;
      }
      if (phase_ == Phase::kBefore) {
        Before(p[i]);
        // A fault of the grammar before the allocation is looked for as the
        // text doubles: past it the rest is kept but for runs of neutral
        // members, as past a fault among the accounts.
        if (phase_ == Phase::kBefore && (text_.size() >= nextBeforeLook_ || text_.size() > cap_)) {
          nextBeforeLook_ = 2 * text_.size();
          const auto fault = json::CheckSyntax(text_);
          if (fault && fault->offset < text_.size()) {
            phase_ = Phase::kKept;
            continue;
          }
        }
        if (text_.size() > cap_) {
          consumed_ = i + 1;
          return false;
        }
        continue;
      } else if (state_ == State::kIn && !escape_) {
        // An account is passed over here up to its end (or the bytes'),
        // stopping only at quotes, backslashes and brackets.
        const size_t j = Account(p, i, n);
        current_.append(reinterpret_cast<const char*>(p + i), j - i);
        if (state_ == State::kIn && current_.size() >= nextCompact_) Compact();
        if (state_ == State::kAfterMember) {
          valueEnd_ = current_.size();
          ++members_;
        }
        if (j == n) break;
        i = j - 1;
      } else if (state_ == State::kName && !escape_) {
        // In a name only quotes and backslashes change the state: the bytes
        // up to the next one are taken at once.
        size_t j = i;
        while (j < n && !kInName[p[j]]) ++j;
        current_.append(reinterpret_cast<const char*>(p + i), j - i);
        if (j == n) break;
        i = j;
        InAlloc(p[i]);
      } else {
        InAlloc(p[i]);
      }
      if (text_.size() + held_ + batch_.size() + current_.size() > cap_) {
        consumed_ = i + 1;
        return false;
      }
    }
    return text_.size() + held_ + batch_.size() + current_.size() <= cap_;
  }

  // The end of the file.
  bool Finish() {
    if (phase_ == Phase::kAlloc) GiveUpAt();
    if (phase_ == Phase::kKept) EndRuns();
    return text_.size() <= cap_;
  }

  [[nodiscard]] size_t Consumed() const noexcept { return consumed_; }

  // The bytes held: the reduced text so far and the members not yet
  // classified.
  [[nodiscard]] size_t Held() const noexcept {
    return text_.size() + held_ + batch_.size() + current_.size() + queued_ + piece_.size();
  }
  // The bytes that stay in the text if the member being scanned is kept:
  // the members before it may yet be left out.
  [[nodiscard]] size_t KeptWithCurrent() const noexcept { return text_.size() + current_.size(); }

  // Whether the bytes held hold a fault of the grammar before their end:
  // the first fault, which no text put after it moves. If so the file is
  // kept as it is from the member being scanned on (a string left open
  // makes one member of all the rest), and the text ends there.
  [[nodiscard]] bool FaultKept() {
    if (phase_ == Phase::kAlloc) {
      // A fault in the bytes held is the text's first, whichever of the
      // members held are left out: those are well-formed.
      std::string held = text_;
      held.reserve(Held());
      for (const Queued& q : queue_) held += q.bytes;
      held += piece_;
      for (const Batch& b : waiting_) held += b.bytes;
      held += batch_;
      held += current_;
      auto fault = json::CheckSyntax(held);
      if (!fault || fault->offset == held.size()) return false;
      faultKept_ = true;
      GiveUpAt();
      EndRuns();
      return true;
    }
    if (phase_ == Phase::kKept) EndRuns();
    auto fault = json::CheckSyntax(text_);
    faultKept_ = fault && fault->offset < text_.size();
    return faultKept_;
  }

  // After Feed returned false: where the allocation's members were being
  // scanned (a member that outgrew the cap, as one whose brackets never
  // close makes all the rest one member), the rest of the file is kept from
  // the member being scanned on, but for runs of neutral members. False
  // when that does not apply or the bytes held still outgrow the cap.
  bool KeepRest() {
    if (phase_ != Phase::kAlloc) return false;
    GiveUpAt();
    return Held() <= cap_;
  }

  // The text grows past its cap from here on, up to the whole text: room
  // for what is held and the `rest` of the file is taken at once, so that
  // it never grows by copies.
  void Uncap(uint64_t rest) {
    cap_ = SIZE_MAX;
    text_.reserve(Held() + rest + 64 + platform::kFileTextPadding);
  }

  // The text with `tail` put after it.
  void Append(std::string_view tail) { text_ += tail; }

  // The whole text, followed in its buffer by the zero bytes the parser
  // reads ahead in, so that it is read where it lies (a text grown into the
  // whole file is not copied).
  [[nodiscard]] std::string_view Padded() {
    const size_t size = text_.size();
    text_.append(platform::kFileTextPadding, '\0');
    return std::string_view(text_).substr(0, size);
  }

  [[nodiscard]] const std::string& Text() const noexcept { return text_; }
  // The allocation's members scanned so far.
  [[nodiscard]] uint64_t Members() const noexcept { return members_; }

  // Whether `more` bytes kept as they are would still fit, once the rest of
  // the file is kept (where no run of neutral members shortens it).
  [[nodiscard]] bool Fits(uint64_t more) const noexcept {
    return phase_ != Phase::kKept || (Held() <= cap_ && more <= cap_ - Held());
  }

  // The file's offset of the reduced text's byte at `at`.
  [[nodiscard]] uint64_t FileOffset(uint64_t at) const noexcept {
    uint64_t shift = 0;
    for (const auto& [from, left] : shifts_) {
      if (from > at) break;
      shift = left;
    }
    return at + shift;
  }

 private:
  enum class Phase { kBefore, kAlloc, kKept };
  enum class State { kNameOrEnd, kName0, kName, kColon, kValue, kIn, kScalar, kAfterMember };

  void Keep(std::string_view bytes) { text_ += bytes; }

  void LeaveOut(size_t bytes) {
    left_ += bytes;
    if (!shifts_.empty() && shifts_.back().first == text_.size()) {
      shifts_.back().second = left_;
    } else {
      shifts_.emplace_back(text_.size(), left_);
    }
  }

  // Scans an account's bytes from i, not after a backslash: the index after
  // the byte that ends it (the state then kAfterMember), or n when the
  // bytes end first (a backslash last among them leaves escape_ set).
  size_t Account(const uint8_t* p, size_t i, size_t n) noexcept {
    while (i < n) {
      if (inString_) {
        while (i < n && !kInName[p[i]]) ++i;
        if (i == n) break;
        if (p[i] == '\\') {
          if (i + 1 == n) {
            escape_ = true;
            return n;
          }
          i += 2;
          continue;
        }
        inString_ = false;
        ++i;
        if (valueDepth_ == 0) {
          state_ = State::kAfterMember;
          return i;
        }
        continue;
      }
      while (i < n && !kSpecial[p[i]]) ++i;
      if (i == n) break;
      const uint8_t c = p[i++];
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++valueDepth_;
      } else if ((c == '}' || c == ']') && --valueDepth_ == 0) {
        state_ = State::kAfterMember;
        return i;
      }
    }
    return n;
  }

  // A byte before the allocation: kept, and watched for the root object's
  // member named "alloc". Anything the watch does not follow keeps the
  // rest of the file as it is.
  void Before(uint8_t c) {
    text_.push_back(static_cast<char>(c));
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
        keyEscaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (inKey_) {
          inKey_ = false;
          if (!keyEscaped_ && std::string_view(text_).substr(keyStart_) == "\"alloc\"") afterKey_ = 1;
        }
      }
      return;
    }
    if (afterKey_ != 0) {
      if (IsSpace(c)) return;
      if (afterKey_ == 1 && c == ':') {
        afterKey_ = 2;
        return;
      }
      if (afterKey_ == 2 && c == '{') {
        // The accounts are left out only after the beginning of a
        // well-formed document: the root and the allocation are all that
        // is open here.
        std::string probe = text_ + "}}";
        phase_ = json::CheckSyntax(probe) ? Phase::kKept : Phase::kAlloc;
        state_ = State::kNameOrEnd;
        return;
      }
      phase_ = Phase::kKept;
      return;
    }
    switch (c) {
      case '"':
        inString_ = true;
        if (depth_ == 1 && expectKey_) {
          inKey_ = true;
          keyEscaped_ = false;
          keyStart_ = text_.size() - 1;
          expectKey_ = false;
        }
        return;
      case '{':
        if (++depth_ == 1) expectKey_ = true;
        return;
      case '[':
        ++depth_;
        return;
      case '}':
      case ']':
        if (--depth_ <= 0) phase_ = Phase::kKept;
        return;
      case ',':
        if (depth_ == 1) expectKey_ = true;
        return;
      default:
        return;
    }
  }

  // A byte of the allocation. `current_` holds the member being scanned
  // and the bytes after it; it joins the batch once the next member's name
  // begins, which shows it well followed.
  void InAlloc(uint8_t c) {
    const char ch = static_cast<char>(c);
    switch (state_) {
      case State::kNameOrEnd:
        if (IsSpace(c)) {
          text_.push_back(ch);
          return;
        }
        if (c == '"') {
          StartMember(ch);
          return;
        }
        text_.push_back(ch);
        phase_ = Phase::kKept;
        return;
      case State::kName0:
        if (c == '"') {
          for (const auto& [at, left] : currentCuts_) batchCuts_.emplace_back(batch_.size() + at, left);
          batch_ += current_;
          ends_.push_back({batch_.size() - current_.size(), batch_.size() - current_.size() + valueEnd_});
          StartMember(ch);
          if (batch_.size() >= batchBytes_) EndBatch();
          if (!leaving_) GiveUpAt();
          return;
        }
        current_.push_back(ch);
        if (!IsSpace(c)) GiveUpAt();
        return;
      case State::kName:
        current_.push_back(ch);
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          state_ = State::kColon;
        }
        return;
      case State::kColon:
        current_.push_back(ch);
        if (c == ':') {
          state_ = State::kValue;
        } else if (!IsSpace(c)) {
          GiveUpAt();
        }
        return;
      case State::kValue:
        current_.push_back(ch);
        if (c == '{' || c == '[') {
          valueDepth_ = 1;
          inString_ = escape_ = false;
          state_ = State::kIn;
        } else if (c == '"') {
          valueDepth_ = 0;
          inString_ = true;
          escape_ = false;
          state_ = State::kIn;
        } else if (!IsSpace(c)) {
          state_ = State::kScalar;
        }
        return;
      case State::kScalar:
        // A literal or a number (null, or not an account at all): it ends
        // where a token ends, and the member with it.
        if (IsSpace(c) || c == ',' || c == '}' || c == ']' || c == ':' || c == '"' || c == '{' || c == '[') {
          valueEnd_ = current_.size();
          ++members_;
          state_ = State::kAfterMember;
          InAlloc(c);
          return;
        }
        current_.push_back(ch);
        return;
      case State::kIn:
        current_.push_back(ch);
        if (inString_) {
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            inString_ = false;
            if (valueDepth_ == 0) {
              valueEnd_ = current_.size();
              ++members_;
              state_ = State::kAfterMember;
            }
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++valueDepth_;
        } else if ((c == '}' || c == ']') && --valueDepth_ == 0) {
          valueEnd_ = current_.size();
          ++members_;
          state_ = State::kAfterMember;
        }
        return;
      case State::kAfterMember:
        current_.push_back(ch);
        if (c == ',') {
          state_ = State::kName0;
        } else if (!IsSpace(c)) {
          // The allocation's end, or a fault: either way the last member
          // and all after it stay.
          GiveUpAt();
        }
        return;
    }
  }

  // The batch being filled joins those waiting, which are classified once
  // there are enough of them to share among the workers.
  void EndBatch() {
    held_ += batch_.size();
    waiting_.push_back({std::move(batch_), std::move(ends_), std::move(batchCuts_), Reading::kMalformed});
    batch_.clear();
    ends_.clear();
    batchCuts_.clear();
    if (waiting_.size() >= kPerRound) Flush();
  }

  // Classifies the waiting batches' members in order, leaving out those
  // that change nothing and keeping the others.
  void Flush() {
    if (!batch_.empty()) {
      held_ += batch_.size();
      waiting_.push_back({std::move(batch_), std::move(ends_), std::move(batchCuts_), Reading::kMalformed});
      batch_.clear();
      ends_.clear();
      batchCuts_.clear();
    }
    if (leaving_) {
      workers::ParallelFor(waiting_.size(), [&](size_t k) {
        Batch& b = waiting_[k];
        b.whole = ReadAlone(std::string_view(b.bytes).substr(0, b.ends.back().second));
      });
    }
    for (const Batch& b : waiting_) Settle(b);
    waiting_.clear();
    held_ = 0;
  }

  // Where bytes of the file were left out of a text held apart (a member's
  // storage slots): (position in it, bytes left out there), in order.
  using Cuts = std::vector<std::pair<size_t, size_t>>;

  struct Batch {
    std::string bytes;                            // members, each with the separator after it
    std::vector<std::pair<size_t, size_t>> ends;  // each member's start and the end of its account
    Cuts cuts;                                    // the slots left out of its members
    Reading whole;                                // of its members read together
  };

  // The bytes of the file left out in [from, to) of a text with `cuts`.
  static size_t CutIn(const Cuts& cuts, size_t from, size_t to) noexcept {
    size_t left = 0;
    for (const auto& [at, bytes] : cuts) {
      if (at >= from && at < to) left += bytes;
    }
    return left;
  }

  void Settle(const Batch& b) {
    const std::string_view batch(b.bytes);
    if (leaving_ && (b.whole == Reading::kClean || (readEnded_ && b.whole != Reading::kMalformed))) {
      LeaveOut(batch.size() + CutIn(b.cuts, 0, batch.size()));
      return;
    }
    for (size_t k = 0; k < b.ends.size(); ++k) {
      const auto [from, end] = b.ends[k];
      const size_t to = k + 1 < b.ends.size() ? b.ends[k + 1].first : batch.size();
      const Reading r = leaving_ ? ReadAlone(batch.substr(from, end - from)) : Reading::kMalformed;
      if (r == Reading::kMalformed) leaving_ = false;
      if (leaving_ && (r == Reading::kClean || (readEnded_ && r != Reading::kMalformed))) {
        LeaveOut(to - from + CutIn(b.cuts, from, to));
        continue;
      }
      if (r == Reading::kValueError) readEnded_ = true;
      // From the first member that is not well-formed on, the reader's
      // walk is not followed: only runs of neutral members are left out.
      KeepCut(batch, from, to, b.cuts, !leaving_);
    }
  }

  // Keeps [from, to) of a text with `cuts`, its cuts noted: as it is, or
  // with its runs of neutral members left out (those held committed at
  // each cut, so that the cut stands where the text then ends).
  void KeepCut(std::string_view bytes, size_t from, size_t to, const Cuts& cuts, bool runs) {
    for (const auto& [at, left] : cuts) {
      if (at < from || at >= to) continue;
      if (runs) {
        Runs(bytes.substr(from, at - from));
        EndRuns();
      } else {
        Keep(bytes.substr(from, at - from));
      }
      LeaveOut(left);
      from = at;
    }
    if (runs) {
      Runs(bytes.substr(from, to - from));
    } else {
      Keep(bytes.substr(from, to - from));
    }
  }

  // A member's name begins.
  void StartMember(char quote) {
    current_.assign(1, quote);
    currentCuts_.clear();
    nextCompact_ = batchBytes_;
    state_ = State::kName;
  }

  // The rest of the file is kept as it is, from the member being scanned
  // on.
  void GiveUpAt() {
    Flush();
    KeepCut(current_, 0, current_.size(), currentCuts_, true);
    current_.clear();
    currentCuts_.clear();
    phase_ = Phase::kKept;
  }

  // ---- A member larger than the batches: its storage's clean slots ----
  //
  // A member that grows past a batch while the reader's walk is followed is
  // an account with a large storage, as a rule. Its storage's slots are
  // left out of it as accounts are left out of the allocation, and for the
  // same reasons: a slot "<key>": "<value>" (no escapes) whose key and
  // value read as the storage's reader reads them, followed by a comma and
  // the next slot's name, all after a well-formed beginning of the
  // document, is read by that reader without error, or passed over by the
  // walk for a fault of the grammar after an error that ended the read; it
  // changes neither the grammar's first fault, nor the first stage's
  // strings. The member is then classified, with its slots left out, as
  // any other.

  void Compact() {
    nextCompact_ = current_.size() + std::max(batchBytes_, current_.size());
    // The members before settled: whether the reader's walk is followed.
    Flush();
    if (!leaving_) return;
    std::vector<std::pair<size_t, size_t>> spans = CleanSlots(current_);
    if (spans.empty()) return;
    // The member as it would stand; spans at or after its first fault of
    // the grammar are kept (the member then stands in a document open
    // where the allocation's members are, after a well-formed prefix).
    std::string kept = "{";
    kept.reserve(current_.size() + 1);
    std::vector<size_t> at;  // each span's place in `kept`
    size_t from = 0;
    for (const auto& [s, e] : spans) {
      kept.append(current_, from, s - from);
      at.push_back(kept.size());
      from = e;
    }
    kept.append(current_, from);
    if (const auto fault = json::CheckSyntax(kept)) {
      while (!at.empty() && at.back() >= fault->offset) {
        at.pop_back();
        spans.pop_back();
      }
    }
    if (spans.empty()) return;
    // The member with the spans left out, and where the file's bytes are
    // left out of it: the cuts inside a span (or at its end) join its own.
    std::string out;
    out.reserve(kept.size());
    Cuts cuts;
    size_t c = 0, removed = 0;
    from = 0;
    for (const auto& [s, e] : spans) {
      for (; c < currentCuts_.size() && currentCuts_[c].first <= s; ++c) {
        cuts.emplace_back(currentCuts_[c].first - removed, currentCuts_[c].second);
      }
      out.append(current_, from, s - from);
      size_t left = e - s;
      for (; c < currentCuts_.size() && currentCuts_[c].first <= e; ++c) left += currentCuts_[c].second;
      if (!cuts.empty() && cuts.back().first == s - removed) {
        cuts.back().second += left;
      } else {
        cuts.emplace_back(s - removed, left);
      }
      removed += e - s;
      from = e;
    }
    for (; c < currentCuts_.size(); ++c) cuts.emplace_back(currentCuts_[c].first - removed, currentCuts_[c].second);
    out.append(current_, from);
    current_ = std::move(out);
    currentCuts_ = std::move(cuts);
    nextCompact_ = current_.size() + std::max(batchBytes_, current_.size());
  }

  // The spans [start, end) of `m`, a member being scanned ("<name>": {...),
  // that are slots of its "storage" object reading cleanly, each with the
  // separator after it up to the next slot's name. Stops where the member
  // is not followed (a fault, or the end of what is held).
  static std::vector<std::pair<size_t, size_t>> CleanSlots(std::string_view m) {
    std::vector<std::pair<size_t, size_t>> spans;
    const size_t n = m.size();
    size_t i = 0;
    auto space = [&] {
      while (i < n && IsSpace(static_cast<uint8_t>(m[i]))) ++i;
      return i < n;
    };
    // A string from its quote: false where it does not end in `m`.
    auto string = [&] {
      for (++i; i < n; ++i) {
        if (m[i] == '\\') {
          ++i;
        } else if (m[i] == '"') {
          ++i;
          return true;
        }
      }
      return false;
    };
    // Any value, passed over by its brackets and strings.
    auto value = [&] {
      if (m[i] == '"') return string();
      if (m[i] != '{' && m[i] != '[') {
        while (i < n && m[i] != ',' && m[i] != '}' && m[i] != ']' && !IsSpace(static_cast<uint8_t>(m[i]))) ++i;
        return i < n;
      }
      size_t depth = 0;
      for (; i < n; ++i) {
        if (m[i] == '"') {
          if (!string()) return false;
          --i;
        } else if (m[i] == '{' || m[i] == '[') {
          ++depth;
        } else if ((m[i] == '}' || m[i] == ']') && --depth == 0) {
          ++i;
          return true;
        }
      }
      return false;
    };
    // A string without escapes from its quote: its text.
    auto plain = [&]() -> std::optional<std::string_view> {
      const size_t start = i + 1;
      const size_t end = m.find_first_of(R"("\)", start);
      if (end == std::string_view::npos || m[end] != '"') return std::nullopt;
      i = end + 1;
      return m.substr(start, end - start);
    };
    if (n == 0 || m[0] != '"' || !string() || !space() || m[i++] != ':' || !space() || m[i++] != '{') return spans;
    for (;;) {
      // A member of the account.
      if (!space() || m[i] != '"') return spans;
      const size_t name = i;
      if (!string()) return spans;
      const bool storage = m.substr(name, i - name) == R"("storage")";
      if (!space() || m[i++] != ':' || !space()) return spans;
      if (storage && m[i] == '{') {
        ++i;
        for (;;) {
          if (!space()) return spans;
          if (m[i] == '}') {
            ++i;
            break;
          }
          if (m[i] != '"') return spans;
          const size_t start = i;
          std::optional<std::string_view> key = plain(), slot;
          if (!key) {
            i = start;
            if (!string()) return spans;
          }
          if (!space() || m[i++] != ':' || !space()) return spans;
          if (key && m[i] == '"') {
            const size_t at = i;
            slot = plain();
            if (!slot) i = at;
          }
          if (!slot && !value()) return spans;
          if (!space()) return spans;
          if (m[i] == '}') continue;
          if (m[i++] != ',' || !space()) return spans;
          if (slot && m[i] == '"' && storageJSON{}.UnmarshalText(*key) && storageJSON{}.UnmarshalText(*slot)) {
            spans.emplace_back(start, i);
          }
        }
      } else if (!value()) {
        return spans;
      }
      if (!space() || m[i++] != ',') return spans;
    }
  }

  // ---- Past the allocation's scan: runs of neutral members ----
  //
  // A member here is neutral when it is preceded and followed by a comma
  // (not escaped for the first stage) and reads as
  //   "<40 hex digits, 0x optional, a letter among the first 24>": {
  //     "<name>": <string, token or object of such members>, ... }
  // with names of letters, digits and '_', strings of printable ASCII
  // without quotes, backslashes, brackets, colons and commas, tokens of
  // letters, digits and ".+-", objects one level deep, and only white space
  // between; and when it reads alone, as the allocation's reader reads it,
  // without any error. Of each run of such members the first kRunMargin
  // are kept, the others left out with the comma before each.

  static constexpr size_t kRunMargin = 2;

  enum class Match : uint8_t {
    kIdle,
    kLead,        // after the comma
    kName,        // in the member's name
    kNameColon,   // after it
    kOpen,        // after the colon
    kKeyOrClose,  // after an object's '{'
    kKey,         // after a comma between an object's members
    kKeyChars,
    kKeyColon,
    kValue,
    kString,
    kToken,
    kAfterValue,
    kAfterMember,  // after the member's '}', or a slot's value
    kSlotValue,    // in a slot's value
  };

  static bool Hex(uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool Plain(uint8_t c) noexcept {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '[' && c != ']' && c != '{' && c != '}' &&
           c != ':' && c != ',';
  }
  static bool Word(uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool TokenByte(uint8_t c) noexcept { return Word(c) || c == '.' || c == '+' || c == '-'; }

  // Takes bytes of the file past the point where the allocation's scan gave
  // up, all of them: false when the bytes held then outgrow the cap.
  bool Runs(std::string_view bytes) { return Runs(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  bool Runs(const uint8_t* p, size_t n) {
    if (!runsStarted_) {
      runsStarted_ = true;
      for (const char c : text_) Stage1(static_cast<uint8_t>(c), true);
    }
    for (size_t i = 0; i < n; ++i) {
      // Right after a comma, members whose bytes are all here are matched
      // at once. No backslash, and quotes in pairs: the first stage's state
      // after such a member is the one before it.
      while (match_ == Match::kLead && piece_.size() == 1) {
        bool control = false;
        const size_t len = WholeMember(p + i, n - i, s1String_, control);
        if (len == 0) break;
        piece_.append(reinterpret_cast<const char*>(p + i), len);
        pieceControl_ = control;
        i += len;
        EndPiece();
        StartPiece();
        if (++i == n) return Held() <= cap_;
      }
      const uint8_t c = p[i];
      if (match_ == Match::kIdle) {
        // Bytes up to a comma are kept as they are.
        size_t j = i;
        while (j < n && p[j] != ',') Stage1(p[j++], true);
        KeepQueued(std::string_view(reinterpret_cast<const char*>(p + i), j - i));
        if (j == n) break;
        i = j;
        StartPiece();
        continue;
      }
      if (!Step(c)) {
        // Not a neutral member: what was taken for one is kept, and the byte
        // looked at again from outside one.
        KeepPiece();
        run_ = 0;
        if (c == ',') {
          StartPiece();
        } else {
          Stage1(c, true);
          KeepQueued(std::string_view(reinterpret_cast<const char*>(p + i), 1));
        }
      }
    }
    return Held() <= cap_;
  }

  // The member after a comma, matched at once where all of it and the comma
  // after it lie in `p`: the length up to that comma, or 0 where it is not
  // a neutral member or runs past the bytes (the bytes are then matched one
  // at a time). The same grammar as Step's. `quoted`: whether the first
  // stage is inside a string at p; `control` tells whether white space
  // stands in one of its strings.
  static size_t WholeMember(const uint8_t* p, size_t n, bool quoted, bool& control) noexcept {
    size_t i = 0;
    control = false;
    auto space = [&] {
      while (i < n && IsSpace(p[i])) {
        if (quoted && p[i] < 0x20) control = true;
        ++i;
      }
      return i < n;
    };
    auto eat = [&](uint8_t c) {
      if (i == n || p[i] != c) return false;
      if (c == '"') quoted = !quoted;
      ++i;
      return true;
    };
    if (!space() || !eat('"')) return 0;
    if (i + 1 < n && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'X')) i += 2;
    bool letter = false;
    for (size_t k = 0; k < 40; ++k, ++i) {
      if (i == n || !Hex(p[i])) return 0;
      if (k < 24 && p[i] > '9') letter = true;
    }
    if (!letter || !eat('"') || !space() || !eat(':') || !space() || !eat('{')) return 0;
    int level = 1;
    // After a value, or an object closed: more members, or the end of the
    // object (and of its parent); false where neither follows.
    auto after = [&] {
      for (;;) {
        if (!space()) return false;
        if (p[i] == ',') {
          ++i;
          return true;
        }
        if (p[i] != '}') return false;
        ++i;
        if (--level == 0) return true;
      }
    };
    bool opened = true;  // an object just opened: it may close at once
    while (level > 0) {
      if (!space()) return 0;
      if (opened && p[i] == '}') {
        ++i;
        opened = false;
        if (--level > 0 && !after()) return 0;
        continue;
      }
      opened = false;
      if (!eat('"')) return 0;
      const size_t key = i;
      while (i < n && Word(p[i])) ++i;
      if (i == key || i - key > 128 || !eat('"') || !space() || !eat(':') || !space()) return 0;
      if (p[i] == '"') {
        eat('"');
        while (i < n && Plain(p[i])) ++i;
        if (!eat('"')) return 0;
      } else if (p[i] == '{' && level == 1) {
        ++i;
        ++level;
        opened = true;
        continue;
      } else if (TokenByte(p[i])) {
        while (i < n && TokenByte(p[i])) ++i;
      } else {
        return 0;
      }
      if (!after()) return 0;
    }
    if (!space() || p[i] != ',') return 0;
    return i;
  }

  // The comma at which a member may begin.
  void StartPiece() {
    const bool escaped = s1Escape_;
    Stage1(',', false);
    piece_.assign(1, ',');
    pieceControl_ = false;  // the comma is none
    pieceSlot_ = false;
    if (escaped) {
      // Escaped for the first stage: no member begins at it.
      KeepPiece();
      run_ = 0;
      return;
    }
    match_ = Match::kLead;
  }

  // One byte of a member being matched: false when it is not one.
  bool Step(uint8_t c) {
    const bool space = IsSpace(c);
    switch (match_) {
      case Match::kIdle:
        return false;
      case Match::kLead:
        if (space) break;
        if (c != '"') return false;
        match_ = Match::kName;
        nameLen_ = 0;
        hexLen_ = 0;
        letterEarly_ = prefixed_ = false;
        break;
      case Match::kName:
        if (c == '"') {
          memberName_ = hexLen_ == 40 && letterEarly_;
          slotName_ = faultKept_ && prefixed_ && hexLen_ > 0;
          if (!memberName_ && !slotName_) return false;
          match_ = Match::kNameColon;
          break;
        }
        if (nameLen_ == 1 && hexLen_ == 1 && (c == 'x' || c == 'X') && piece_.back() == '0') {
          // "0x": the prefix, not a digit.
          hexLen_ = 0;
          prefixed_ = true;
        } else if (Hex(c)) {
          if (hexLen_ < 24 && c > '9') letterEarly_ = true;
          ++hexLen_;
        } else {
          return false;
        }
        ++nameLen_;
        if (hexLen_ > (faultKept_ ? 64 : 40)) return false;
        break;
      case Match::kNameColon:
        if (space) break;
        if (c != ':') return false;
        match_ = Match::kOpen;
        break;
      case Match::kOpen:
        if (space) break;
        if (c == '"' && slotName_) {
          valueLen_ = 0;
          match_ = Match::kSlotValue;
          break;
        }
        if (c != '{' || !memberName_) return false;
        level_ = 1;
        match_ = Match::kKeyOrClose;
        break;
      case Match::kSlotValue:
        if (c == '"') {
          if (valueLen_ == 0) return false;
          pieceSlot_ = true;
          match_ = Match::kAfterMember;
          break;
        }
        if (!(Hex(c) || c == 'x' || c == 'X') || ++valueLen_ > 66) return false;
        break;
      case Match::kKeyOrClose:
      case Match::kKey:
        if (space) break;
        if (c == '}' && match_ == Match::kKeyOrClose) {
          Close();
          break;
        }
        if (c != '"') return false;
        keyLen_ = 0;
        match_ = Match::kKeyChars;
        break;
      case Match::kKeyChars:
        if (c == '"') {
          if (keyLen_ == 0) return false;
          match_ = Match::kKeyColon;
          break;
        }
        if (!Word(c) || ++keyLen_ > 128) return false;
        break;
      case Match::kKeyColon:
        if (space) break;
        if (c != ':') return false;
        match_ = Match::kValue;
        break;
      case Match::kValue:
        if (space) break;
        if (c == '"') {
          match_ = Match::kString;
        } else if (c == '{' && level_ == 1) {
          level_ = 2;
          match_ = Match::kKeyOrClose;
        } else if (TokenByte(c)) {
          match_ = Match::kToken;
        } else {
          return false;
        }
        break;
      case Match::kString:
        if (c == '"') {
          match_ = Match::kAfterValue;
        } else if (!Plain(c)) {
          return false;
        }
        break;
      case Match::kToken:
        if (TokenByte(c)) break;
        match_ = Match::kAfterValue;
        return Step(c);
      case Match::kAfterValue:
        if (space) break;
        if (c == ',') {
          match_ = Match::kKey;
        } else if (c == '}') {
          Close();
        } else {
          return false;
        }
        break;
      case Match::kAfterMember:
        if (space) break;
        if (c != ',') return false;
        EndPiece();
        StartPiece();
        return true;
    }
    Stage1(c, false);
    piece_.push_back(static_cast<char>(c));
    // A control character (white space here) inside one of the first
    // stage's strings.
    if (c < 0x20 && s1String_) pieceControl_ = true;
    return true;
  }

  void Close() noexcept {
    if (--level_ == 0) {
      match_ = Match::kAfterMember;
    } else {
      match_ = Match::kAfterValue;
    }
  }

  // The first stage's view of the text so far: its strings and whether a
  // control character stands in one that is kept.
  void Stage1(uint8_t c, bool kept) noexcept {
    if (s1Escape_) {
      s1Escape_ = false;
    } else if (c == '\\') {
      s1Escape_ = true;
    } else if (c == '"') {
      s1String_ = !s1String_;
      return;
    }
    if (c < 0x20 && s1String_ && kept) s1KeptControl_ = true;
  }

  // A member matched up to the comma after it.
  void EndPiece() {
    // A run is of members or of slots alone.
    if (pieceSlot_ != runOfSlots_) {
      run_ = 0;
      runOfSlots_ = pieceSlot_;
    }
    ++run_;
    // Left out, a control character in one of the first stage's strings
    // would change that stage's answer unless one is kept before it.
    if (run_ <= kRunMargin || (pieceControl_ && !s1KeptControl_)) {
      KeepPiece();
      return;
    }
    if (queue_.empty() || !queue_.back().pieces || queue_.back().slots != pieceSlot_ ||
        queue_.back().bytes.size() >= batchBytes_) {
      queue_.push_back({std::string(), {}, true, pieceSlot_, Reading::kMalformed});
      ++batches_;
    }
    Queued& q = queue_.back();
    q.starts.push_back(q.bytes.size());
    q.bytes += piece_;
    queued_ += piece_.size();
    piece_.clear();
    match_ = Match::kIdle;
    if (batches_ >= kPerRound) FlushRuns();
  }

  // The member being matched is kept.
  void KeepPiece() {
    if (pieceControl_) s1KeptControl_ = true;
    KeepQueued(piece_);
    piece_.clear();
    match_ = Match::kIdle;
  }

  void KeepQueued(std::string_view bytes) {
    if (bytes.empty()) return;
    if (queue_.empty()) {
      text_ += bytes;
      return;
    }
    if (queue_.back().pieces) queue_.push_back({std::string(), {}, false, false, Reading::kMalformed});
    queue_.back().bytes += bytes;
    queued_ += bytes.size();
  }

  // Reads the queued members, leaving out those without error and keeping
  // the rest, all in order.
  void FlushRuns() {
    workers::ParallelFor(queue_.size(), [&](size_t k) {
      Queued& q = queue_[k];
      if (q.pieces && !q.slots) q.whole = ReadAlone(std::string_view(q.bytes).substr(1));
    });
    for (Queued& q : queue_) {
      if (!q.pieces) {
        text_ += q.bytes;
        continue;
      }
      if (q.slots || q.whole == Reading::kClean) {
        LeaveOut(q.bytes.size());
        continue;
      }
      for (size_t k = 0; k < q.starts.size(); ++k) {
        const size_t from = q.starts[k];
        const size_t to = k + 1 < q.starts.size() ? q.starts[k + 1] : q.bytes.size();
        const std::string_view piece = std::string_view(q.bytes).substr(from, to - from);
        if (ReadAlone(piece.substr(1)) == Reading::kClean) {
          LeaveOut(piece.size());
        } else {
          text_ += piece;
        }
      }
    }
    queue_.clear();
    queued_ = 0;
    batches_ = 0;
  }

  // Everything held joins the text: the queue read, a member being matched
  // kept.
  void EndRuns() {
    FlushRuns();
    KeepPiece();
    run_ = 0;
  }

  struct Queued {
    std::string bytes;
    std::vector<size_t> starts;  // of the members, each with its comma, when `pieces`
    bool pieces;
    bool slots;  // pieces that are slots
    Reading whole;
  };
  std::vector<Queued> queue_;
  size_t queued_ = 0;   // bytes in queue_
  size_t batches_ = 0;  // of members, in queue_
  bool runsStarted_ = false;
  Match match_ = Match::kIdle;
  std::string piece_;  // the comma and the member being matched
  size_t run_ = 0;     // members matched one after another
  int level_ = 0;
  size_t nameLen_ = 0, hexLen_ = 0, keyLen_ = 0;
  bool letterEarly_ = false, prefixed_ = false, memberName_ = false, slotName_ = false;
  size_t valueLen_ = 0;
  bool pieceControl_ = false;
  bool pieceSlot_ = false;   // the piece being matched is a slot
  bool runOfSlots_ = false;  // the run is of slots
  // The text kept holds a fault of the grammar: past it, only the grammar's
  // first fault, the first stage and the walks that look for the
  // configuration's names decide the answer.
  bool faultKept_ = false;
  bool s1String_ = false, s1Escape_ = false, s1KeptControl_ = false;

  size_t cap_;
  size_t consumed_ = 0;
  size_t batchBytes_;
  std::vector<Batch> waiting_;
  size_t held_ = 0;   // bytes of the waiting batches
  std::string text_;  // the reduced text so far
  // (offset in the reduced text, bytes of the file left out before it)
  std::vector<std::pair<uint64_t, uint64_t>> shifts_;
  uint64_t left_ = 0;

  Phase phase_ = Phase::kBefore;
  State state_ = State::kNameOrEnd;
  // Before the allocation.
  int depth_ = 0;
  bool inString_ = false, escape_ = false;
  bool expectKey_ = false, inKey_ = false, keyEscaped_ = false;
  size_t keyStart_ = 0;
  int afterKey_ = 0;  // 1: after the name "alloc", 2: after its colon
  size_t nextBeforeLook_;  // the size of the text at which it is next looked at for a fault
  // In the allocation.
  int valueDepth_ = 0;
  size_t valueEnd_ = 0;  // in current_, after the member's account
  std::string current_;
  Cuts currentCuts_;    // where slots were left out of current_
  size_t nextCompact_;  // the size of current_ at which its slots are next looked at
  std::string batch_;
  Cuts batchCuts_;
  std::vector<std::pair<size_t, size_t>> ends_;  // each member's start and the end of its account, in batch_
  bool leaving_ = true;                          // false from the first member that is not well-formed
  bool readEnded_ = false;                       // a kept member ends the read with a value refused
  uint64_t members_ = 0;
};

// The message of `err`, a read of the reduced text, with the offset of a
// syntax error turned into the file's. Only a syntax error names an
// offset, once, before the part that may quote the text.
Error InFileOffsets(const Error& err, const Reducer& reduced) {
  if (!err.Is(json::ErrSyntax)) return err;
  constexpr std::string_view kAt = "json: malformed JSON at offset ";
  const std::string& message = err.Message();
  const size_t at = message.find(kAt);
  if (at == std::string::npos) return err;
  const size_t digits = at + kAt.size();
  size_t end = digits;
  uint64_t offset = 0;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') {
    offset = offset * 10 + static_cast<uint64_t>(message[end] - '0');
    ++end;
  }
  if (end == digits) return err;
  return Error::Wrap(
      err, message.substr(0, digits) + std::to_string(reduced.FileOffset(offset)) + message.substr(end));
}

// What the parser's first stage concludes of a document read through it in
// order: the strings by quotes not escaped (a backslash escapes the next
// byte, in a string or not), a control character inside a string, and
// whether the bytes are UTF-8.
class FirstStage {
 public:
  void Feed(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n; ++i) {
      if (need_ == 0 && !escape_) {
        // Outside strings a control character changes nothing.
        const auto& stops = inString_ ? kInString : kOutside;
        while (i < n && !stops[p[i]]) ++i;
        if (i == n) break;
      }
      Step(p[i]);
    }
  }

  [[nodiscard]] bool InString() const noexcept { return inString_; }
  [[nodiscard]] bool ControlInString() const noexcept { return control_; }
  // As of the end of the document.
  [[nodiscard]] bool NotUTF8() const noexcept { return bad_ || need_ > 0; }

 private:
  // The bytes that may change the state when no escape or UTF-8 sequence
  // is under way.
  static constexpr auto kInString = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return t;
  }();
  static constexpr auto kOutside = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c >= 0x80 || c == '"' || c == '\\';
    return t;
  }();

  void Step(uint8_t c) noexcept {
    if (!bad_) Sequence(c);
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      inString_ = !inString_;
      return;
    }
    if (c < 0x20 && inString_) control_ = true;
  }

  // UTF-8 in its shortest forms, without surrogates, up to U+10FFFF.
  void Sequence(uint8_t c) noexcept {
    if (need_ > 0) {
      if (c < lo_ || c > hi_) {
        bad_ = true;
        need_ = 0;
        return;
      }
      --need_;
      lo_ = 0x80;
      hi_ = 0xbf;
      return;
    }
    if (c < 0x80) return;
    lo_ = 0x80;
    hi_ = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need_ = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need_ = 2;
      if (c == 0xe0) lo_ = 0xa0;
      if (c == 0xed) hi_ = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need_ = 3;
      if (c == 0xf0) lo_ = 0x90;
      if (c == 0xf4) hi_ = 0x8f;
    } else {
      bad_ = true;
    }
  }

  bool inString_ = false, escape_ = false, control_ = false, bad_ = false;
  int need_ = 0;  // continuation bytes still wanted
  uint8_t lo_ = 0x80, hi_ = 0xbf;
};

// How the first stage ends a document.
enum class Stage { kPasses, kOpenString, kControl, kNotUTF8 };

Stage Conclusion(const FirstStage& s) noexcept {
  if (s.InString()) return Stage::kOpenString;
  if (s.ControlInString()) return Stage::kControl;
  if (s.NotUTF8()) return Stage::kNotUTF8;
  return Stage::kPasses;
}

// The message of reading `text` with its offset left out.
std::string MessageOf(std::string_view text) {
  auto read = json::Parse(text, [](json::Value& v) { return v.Skip(); });
  if (read) return std::string();
  std::string m = read.error().Message();
  constexpr std::string_view kAt = "at offset ";
  if (const size_t at = m.find(kAt); at != std::string::npos) {
    size_t end = at + kAt.size();
    while (end < m.size() && m[end] >= '0' && m[end] <= '9') ++end;
    m.erase(at, end - at);
  }
  return m;
}

// Whether the parser's first stage is the one FirstStage copies: small
// documents of each conclusion, and some that pass, must each give the one
// message of their conclusion, distinct from every other. (A build of the
// parser whose first stage works otherwise, such as its portable one,
// checks UTF-8 first.)
bool FirstStageAsCopied() {
  static const bool same = [] {
    const std::string_view docs[] = {
        "{\"a\":\"}",         "{\"a\":\"\x01\xff}",   "{\"a\":\xff \"}",
        "{\"a\":\"\x01\"}",   "{\"a\":\"\x01\xff\"}", "{\"a\":\"\\\x01\"}",
        "{\"a\":\"\xff\"}",   "{\"a\":\xff}",         "{\"a\":\"x\"}\xc3",
        "{\"a\":\\\"}",        "{\"a\":\x01}",
    };
    std::array<std::string, 4> messages;
    std::array<bool, 4> seen{};
    for (std::string_view doc : docs) {
      FirstStage s;
      s.Feed(doc);
      const auto k = static_cast<size_t>(Conclusion(s));
      std::string m = MessageOf(doc);
      if (m.empty()) return false;
      if (k == static_cast<size_t>(Stage::kPasses)) {
        for (size_t j = 1; j < messages.size(); ++j) {
          if (seen[j] && messages[j] == m) return false;
        }
        continue;
      }
      if (seen[k] && messages[k] != m) return false;
      for (size_t j = 1; j < messages.size(); ++j) {
        if (j != k && seen[j] && messages[j] == m) return false;
      }
      messages[k] = std::move(m);
      seen[k] = true;
    }
    return seen[1] && seen[2] && seen[3];
  }();
  return same;
}

// Watches a text for the names the lenient scan for the configuration
// looks for, and for a \u escape, by which a name may spell one.
class NameWatch {
 public:
  NameWatch() {
    for (auto list : {std::span<const std::string_view>(generic::selvaneSchemaSuffice),
                      std::span<const std::string_view>(generic::selvaneSchemaMustNot),
                      std::span<const std::string_view>(generic::torvaneSchemaSuffice),
                      std::span<const std::string_view>(generic::torvaneSchemaMustNot)}) {
      for (std::string_view path : list) {
        const size_t dot = path.find('.');
        Add(path.substr(0, dot));
        if (dot != std::string_view::npos) Add(path.substr(dot + 1));
      }
    }
    Add("\\u");
    for (std::string_view name : names_) {
      longest_ = std::max(longest_, name.size());
      pairs_[Pair(reinterpret_cast<const uint8_t*>(name.data()))] = true;
    }
  }

  // One pass: a name is compared only where its first two bytes stand.
  void Feed(std::string_view bytes) {
    if (found_) return;
    carry_ += bytes;
    const auto* p = reinterpret_cast<const uint8_t*>(carry_.data());
    const size_t n = carry_.size();
    for (size_t i = 0; i + 1 < n; ++i) {
      const size_t pair = Pair(p + i);
      if (!pairs_[pair]) continue;
      for (std::string_view name : names_) {
        if (Pair(reinterpret_cast<const uint8_t*>(name.data())) == pair && name.size() <= n - i &&
            std::memcmp(p + i, name.data(), name.size()) == 0) {
          found_ = true;
          return;
        }
      }
    }
    // A name cut by the end of these bytes is looked for again with the next.
    if (n >= longest_) carry_.erase(0, n - (longest_ - 1));
  }

  [[nodiscard]] bool Found() const noexcept { return found_; }

 private:
  void Add(std::string_view name) {
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  }

  static size_t Pair(const uint8_t* p) noexcept { return p[0] | size_t{p[1]} << 8; }

  std::vector<std::string_view> names_;
  std::bitset<65536> pairs_;  // the first two bytes of each name
  size_t longest_ = 0;
  std::string carry_;
  bool found_ = false;
};

// Whether the lenient name scan's pass over the root object's members
// (generic.cc's Scanner::Members from the text's start) ends as a whole
// object, after which it looks inside the members that hold names; a copy
// of its steps, read in order.
class RootScan {
 public:
  void Feed(std::string_view bytes) noexcept {
    const size_t n = bytes.size();
    for (size_t i = 0; i < n; ++i) {
      if (state_ == State::kDone) return;
      // Inside a value in brackets only quotes, backslashes and brackets
      // change the state: the bytes between are passed over at once.
      if (state_ == State::kInBrackets && !escape_) {
        const auto& stops = quoted_ ? kQuoted : kBracketed;
        while (i < n && !stops[static_cast<uint8_t>(bytes[i])]) ++i;
        if (i == n) return;
      }
      Step(bytes[i]);
    }
  }

  // The pass's answer if the text ended here.
  [[nodiscard]] bool Ended() const noexcept {
    switch (state_) {
      case State::kDone:
        return whole_;
      case State::kStart:
      case State::kName:
      case State::kInName:
      case State::kColon:
        return false;
      default:
        return true;  // ended inside a value, or after one
    }
  }

 private:
  enum class State { kStart, kName, kInName, kColon, kValue, kInString, kInBrackets, kScalar, kAfter, kDone };

  static constexpr auto kQuoted = [] {
    std::array<bool, 256> t{};
    t['"'] = t['\\'] = true;
    return t;
  }();
  static constexpr auto kBracketed = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\"{}[]")) t[c] = true;
    return t;
  }();

  static bool Space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void Done(bool whole) noexcept {
    state_ = State::kDone;
    whole_ = whole;
  }

  void Step(char c) noexcept {
    switch (state_) {
      case State::kStart:
        if (Space(c)) return;
        if (c == '{') {
          state_ = State::kName;
        } else {
          Done(false);
        }
        return;
      case State::kName:
        if (Space(c)) return;
        if (c == '}') {
          Done(true);
        } else if (c == '"') {
          state_ = State::kInName;
          escape_ = false;
        } else {
          Done(false);
        }
        return;
      case State::kInName:
        if (InString(c)) state_ = State::kColon;
        return;
      case State::kColon:
        if (Space(c)) return;
        if (c == ':') {
          state_ = State::kValue;
        } else {
          Done(false);
        }
        return;
      case State::kValue:
        if (Space(c)) return;
        if (c == '"') {
          state_ = State::kInString;
          escape_ = false;
        } else if (c == '{' || c == '[') {
          state_ = State::kInBrackets;
          depth_ = 1;
          quoted_ = false;
        } else {
          state_ = State::kScalar;
          Scalar(c);
        }
        return;
      case State::kInString:
        if (InString(c)) state_ = State::kAfter;
        return;
      case State::kInBrackets:
        if (quoted_) {
          if (InString(c)) quoted_ = false;
        } else if (c == '"') {
          quoted_ = true;
          escape_ = false;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::kAfter;
        }
        return;
      case State::kScalar:
        Scalar(c);
        return;
      case State::kAfter:
        if (Space(c)) return;
        if (c == ',') {
          state_ = State::kName;
        } else {
          Done(true);
        }
        return;
      case State::kDone:
        return;
    }
  }

  // A byte of a scalar value, which ends before a comma, a closing bracket
  // or white space.
  void Scalar(char c) noexcept {
    if (c == ',' || c == '}' || c == ']' || Space(c)) {
      state_ = State::kAfter;
      Step(c);
    }
  }

  // A byte inside a string: true for its closing quote (one not escaped by
  // an odd run of backslashes in the string).
  bool InString(char c) noexcept {
    if (escape_) {
      escape_ = false;
      return false;
    }
    if (c == '\\') {
      escape_ = true;
      return false;
    }
    return c == '"';
  }

  State state_ = State::kStart;
  bool whole_ = false;
  bool escape_ = false, quoted_ = false;
  uint64_t depth_ = 0;
};

// The rest of a file cut after its first fault: read through the first
// stage and watched for the configuration's names.
class Rest {
 public:
  // `kept` is the text before the cut.
  explicit Rest(std::string_view kept) {
    stage_.Feed(kept);
    atCut_ = stage_;
    scan_.Feed(kept);
    scanAtCut_ = scan_;
    // A name that ends past the cut begins at most this far before it.
    watch_.Feed(kept.substr(kept.size() - std::min<size_t>(kept.size(), kNameReach)));
  }

  void Feed(std::string_view bytes) {
    stage_.Feed(bytes);
    watch_.Feed(bytes);
    scan_.Feed(bytes);
  }

  // Whether the rest is not cut whatever follows.
  [[nodiscard]] bool NamesTheConfiguration() const noexcept { return watch_.Found(); }

  // A tail that, put after the cut, has the first stage end the document as
  // it ends the file; nullopt when that end settles nothing.
  [[nodiscard]] std::optional<std::string> Tail() const {
    auto tail = FirstStageTail();
    if (!tail || watch_.Found()) return std::nullopt;
    // The name scan looks inside the members that hold names only after a
    // pass over the root's members that ends as a whole object: the tail
    // must end that pass as the rest ends it.
    RootScan withTail = scanAtCut_;
    withTail.Feed(*tail);
    if (withTail.Ended() != scan_.Ended()) return std::nullopt;
    return tail;
  }

 private:
  [[nodiscard]] std::optional<std::string> FirstStageTail() const {
    // The space first: a backslash last before the cut escapes it alone.
    std::string tail = " ";
    const bool open = atCut_.InString();
    switch (Conclusion(stage_)) {
      case Stage::kPasses:
        return std::nullopt;
      case Stage::kOpenString:
        if (!open) tail += '"';
        return tail;
      case Stage::kControl:
        if (!atCut_.ControlInString()) tail += open ? "\x01" : "\"\x01";
        if (open || !atCut_.ControlInString()) tail += '"';
        return tail;
      case Stage::kNotUTF8:
        // No control character in a string before the cut, as none in the
        // file; the text before may end inside a sequence, which the
        // document's refusal takes as well.
        tail += "\xff";
        if (open) tail += '"';
        return tail;
    }
    return std::nullopt;
  }

  // Longer than any of the names, each written with escapes.
  static constexpr size_t kNameReach = 256;

  FirstStage stage_, atCut_;
  NameWatch watch_;
  RootScan scan_, scanAtCut_;
};

// The first byte of the file that is not white space (none when there is
// none); nullopt on a fault of the read.
std::optional<std::optional<char>> FirstByte(platform::File& file, uint64_t size, std::vector<uint8_t>& piece) {
  for (uint64_t offset = 0; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - offset));
    auto n = file.ReadSome(std::span(piece).first(want), offset);
    if (!n || *n == 0) return std::nullopt;
    for (size_t i = 0; i < *n; ++i) {
      if (!common::IsJSONSpace(static_cast<char>(piece[i]))) return std::optional<char>(static_cast<char>(piece[i]));
    }
    offset += *n;
  }
  return std::optional<char>();
}

// The answer for a file that is not one JSON document, by the rule every
// road follows: layout detection's where it has one, else the syntax
// check's fault; both take the file as it is read, in fixed memory. nullopt
// for a well-formed text, and for a file that cannot be read (the whole
// read answers that).
std::optional<Error> NotJSON(platform::File& file, uint64_t size, std::vector<uint8_t>& piece) {
  json::SyntaxCheck check;
  generic::LayoutScan layout;
  for (uint64_t offset = 0; offset < size && !(check.Fault() && layout.Done());) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - offset));
    auto n = file.ReadSome(std::span(piece).first(want), offset);
    if (!n || *n == 0) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), *n);
    check.Feed(bytes);
    if (!layout.Done()) layout.Feed(bytes);
    offset += *n;
  }
  const auto fault = check.End();
  if (!fault) return std::nullopt;
  if (auto answer = layout.End(); !answer) return answer.error();
  return fault->ToError();
}

}  // namespace

std::optional<Error> Genesis::FaultInOrder(const std::string& path, size_t budget, const BlockProgress& progress,
                                           bool* bounded) {
  if (bounded != nullptr) *bounded = true;
  if (!platform::IsRegularFile(path)) return std::nullopt;
  auto file = platform::File::Open(path, platform::File::Mode::ReadOnly);
  if (!file) return std::nullopt;
  auto size = file->Size();
  if (!size) return std::nullopt;
  std::vector<uint8_t> piece(size_t{64} << 10);
  // A file the whole read takes that is not JSON has its answer from the
  // check and layout detection alone; larger ones the whole read refuses
  // for their size.
  if (*size <= std::min<uint64_t>(platform::DefaultReadLimit().bytes, json::kMaxDocumentBytes)) {
    if (auto answer = NotJSON(*file, *size, piece)) return answer;
  }
  auto readText = [](std::string_view padded) -> std::optional<Error> {
    Genesis genesis;
    auto read = genesis.UnmarshalPaddedText(padded);
    if (read) return std::nullopt;
    return read.error();
  };
  // A text whose first byte begins no value is refused whatever follows:
  // no reading starts, and the configuration's layout is then looked for by
  // the lenient scan, which finds no root object to look in.
  const auto first = FirstByte(*file, *size, piece);
  if (!first) return std::nullopt;
  if (!first->has_value() || std::string_view(R"({["-0123456789tfn)").find(**first) == std::string_view::npos) {
    std::string text(first->has_value() ? 1 : 0, first->value_or(' '));
    text.append(platform::kFileTextPadding, '\0');
    return readText(std::string_view(text).substr(0, text.size() - platform::kFileTextPadding));
  }
  // The reduced text is read as a document: the parser's copy and index of
  // it take several times its size.
  const size_t cap = std::max<size_t>(budget / 8, 1);
  Reducer reducer(cap);
  // Where the reduced text must outgrow its share, it grows into the whole
  // text for a file the whole read takes, which then costs no more than
  // that read; a file beyond it is left to the whole read, which refuses it
  // for its size before reading it.
  const bool wholeReadable =
      *size <= std::min<uint64_t>(platform::DefaultReadLimit().bytes, json::kMaxDocumentBytes);
  auto uncap = [&](uint64_t rest) {
    if (!wholeReadable) return false;
    if (bounded != nullptr) *bounded = false;
    reducer.Uncap(rest);
    return true;
  };
  size_t nextLook = size_t{64} << 10;
  // A file larger than the reader takes is refused for its size when read
  // whole: it is not cut.
  const bool cuttable = *size <= json::kMaxDocumentBytes && FirstStageAsCopied();
  std::optional<Rest> rest;
  // The reducer as it stood when the text was cut, and the offset it had
  // read to: a rest that the first stage passes, or that names the
  // configuration, is read again from there with its neutral members left
  // out.
  std::optional<Reducer> beforeCut;
  uint64_t cutAt = 0;
  bool cut = false, unfitLooked = false;
  auto uncut = [&](uint64_t& offset) {
    if (!beforeCut) return false;
    reducer = std::move(*beforeCut);
    beforeCut.reset();
    rest.reset();
    offset = cutAt;
    return true;
  };
  for (uint64_t offset = 0;;) {
    if (offset == *size) {
      if (!rest) break;
      if (auto tail = rest->Tail()) {
        reducer.Append(*tail);
        break;
      }
      if (!uncut(offset)) return std::nullopt;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), *size - offset));
    auto n = file->ReadSome(std::span(piece).first(want), offset);
    if (!n || *n == 0) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), *n);
    offset += *n;
    if (rest) {
      rest->Feed(bytes);
      if (rest->NamesTheConfiguration() && !uncut(offset)) return std::nullopt;
    } else {
      const bool fed = reducer.Feed(piece.data(), *n);
      // Past a fault of the grammar, a rest that would not fit as it is may
      // be cut. A member that grows while the rest would not fit with it
      // (one string left open makes all the rest one member) is looked at
      // as it doubles, so that the text is cut soon after its fault.
      const bool fits = reducer.Fits(*size - offset);
      const bool grown = reducer.Held() >= nextLook && reducer.KeptWithCurrent() + (*size - offset) > cap;
      if (!fed || (!fits && !unfitLooked) || grown) {
        nextLook = std::max(nextLook, 2 * reducer.Held());
        if (!fits) unfitLooked = true;
        if (cuttable && !cut && reducer.FaultKept()) {
          cut = true;
          // The member that outgrew the cap, kept once its fault is seen,
          // may have been a run of neutral members: held beyond the cap,
          // it is kept for a read again only where the whole read would
          // hold the file.
          if (reducer.Held() <= cap || wholeReadable) {
            beforeCut = reducer;
            cutAt = offset - (*n - reducer.Consumed());
          }
          rest.emplace(reducer.Text());
          rest->Feed(bytes.substr(reducer.Consumed()));
        } else if (!fed) {
          // The bytes taken again from where the reducer stopped; where
          // they outgrow the cap once more, the text grows past it.
          const size_t taken = reducer.Consumed();
          const uint64_t rest = *size - offset + *n;
          if (!reducer.KeepRest() && !uncap(rest)) return std::nullopt;
          if (!reducer.Feed(piece.data() + taken, *n - taken)) {
            const size_t more = taken + reducer.Consumed();
            if (!uncap(rest) || !reducer.Feed(piece.data() + more, *n - more)) return std::nullopt;
          }
        }
      }
    }
    if (progress) progress(offset, *size, reducer.Members());
  }
  if (!rest && !reducer.Finish() && !uncap(0)) return std::nullopt;
  auto read = readText(reducer.Padded());
  if (!read) return std::nullopt;
  return InFileOffsets(*read, reducer);
}

}  // namespace quenbar::genesisT
