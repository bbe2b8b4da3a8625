// Genesis::FaultInOrder: the answer of a whole genesis file's ordinary read,
// found by reading the file once more, in order, in bounded memory.
//
// Every byte goes through the syntax check (json::SyntaxCheck) and layout
// detection's scan (generic::LayoutScan), as the ordinary reader's do. A
// text the check refuses is answered as that reader answers it: by
// detection's error where no layout is found, else by the check's. A
// well-formed text is answered by the ordinary reader over a reduced text,
// which leaves out what cannot change its answer:
//  * outside the accounts, what ObjectText drops (names and values no
//    reader takes, white space), which is the block reader's rest;
//  * of the accounts, each that reads alone without an error, every one
//    after the first that holds an error that ends the reading, and every
//    one but the first that holds a type error the reading notes and reads
//    on past;
//  * inside an account larger than a batch, by the same rule, its storage's
//    slots, and its code and secret key shortened to a text their reader
//    answers alike (HexText).
//
// Why a left-out account or slot cannot change the answer. The reader reads
// the text three times in order: detection's walk and the probe reading
// (the document read as a configuration) look at the root's members but
// pass over the allocations, and what they look at is kept as it is. The
// document reading then reads each account in order, and in a well-formed
// text its answer is the first error that ends the reading (a value its
// type refuses, a missing balance, ...), else the first type error it
// noted and read on past (a value of the wrong kind). An account that
// reads alone without an error ends nothing and notes nothing, and no
// account's value decides another member's error: left out, it changes
// neither. After the first account holding an error that ends the
// reading, nothing is read; of the type errors noted only the first
// counts. Inside an account the same holds of
// its members and of its storage's slots (each read as its reader reads it,
// value then key); a code or a secret key is refused for its prefix, then
// its length's parity, then a character that is not a hex digit, which a
// text of four characters keeps. The kept accounts stand where they stood,
// so their messages (the field paths of type errors) are the same; no value
// error names an offset of the text (only the check's syntax errors do,
// and the reduced text has none).
//
// Memory: the batches of accounts being classified (a quarter of the
// share, several at a time on the workers), the kept accounts (two at
// most, each a batch or an account reduced so) and what is kept outside the
// accounts, which outgrows its share only through a value some reader
// takes (a "config" larger than the budget; `bounded` then says so).
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/function_ref.h"
#include "common/platform/file.h"
#include "common/platform/fs.h"
#include "common/platform/memory.h"
#include "common/workers/workers.h"
#include "json/check.h"
#include "json/json.h"
#include "params/confp/generic/scan.h"
#include "params/types/genesisT/genesis.h"
#include "params/types/genesisT/member_runs.h"
#include "params/types/genesisT/object_text.h"
#include "params/types/genesisT/scan.h"

namespace quenbar::genesisT {

namespace {

// Accounts are classified in batches of about this many bytes, several at a
// time on the workers; a batch that reads cleanly as a whole is left out at
// once.
constexpr size_t kBatchBytes = size_t{256} << 10;
// The batches classified together. A count of its own, not the
// processors': the batches' size follows from it, so a file is read the
// same way on every machine.
constexpr size_t kPerRound = 16;

// How an account, a slot, or a run of them reads alone: without an error;
// with a type error the reader notes and reads on past (a value of the
// wrong kind); or with an error that ends the reading (a value its type
// refuses, which may be a type error too: a hex text's, say).
enum class Reading { kClean, kTypeError, kEnds };

// Reads `run` by `read`, in place inside `outerDepth` levels.
Reading Classify(std::string_view run, size_t outerDepth, common::FunctionRef<Result<void>(json::Value&)> read) {
  bool readOn = false;
  auto parsed = json::Parse(
      run,
      [&](json::Value& v) {
        auto r = read(v);
        readOn = r.has_value();
        return r;
      },
      json::ParseOptions{.outer_depth = outerDepth});
  if (parsed) return Reading::kClean;
  return readOn ? Reading::kTypeError : Reading::kEnds;
}

// `run`, an object of the allocation's members, read as the allocation's
// reader reads them in place (inside the document's root).
Reading ReadAccounts(std::string_view run) {
  return Classify(run, 1, [](json::Value& v) {
    GenesisAlloc alloc;
    return alloc.ReadJSON(v);
  });
}

// `run`, an object of a storage's slots, read as the storage's reader reads
// them in place (inside the root, the allocation and the account).
Reading ReadSlots(std::string_view run) {
  return Classify(run, 3, [](json::Value& v) {
    return v.ForEachMember([](std::string_view name, json::Value& m) -> Result<void> {
      auto slot = ReadStorageSlot(name, m);
      if (!slot) return Unexpected(std::move(slot).error());
      return {};
    });
  });
}

// Whether an allocation's member is named by a text longer than any
// address can be written in (42 characters, each an escape at most): its
// reading ends on its name, whatever its account holds. Such a name may be
// of any length, and is not parsed to tell (its message names its length,
// so it is kept as it is).
bool NamedByNoAddress(std::string_view member) {
  constexpr size_t kLongestAddress = 6 * 42;
  size_t at = 1;
  bool escape = false;
  const size_t n = std::min(member.size(), kLongestAddress + 2);
  return !scan::ToClosingQuote(reinterpret_cast<const uint8_t*>(member.data()), at, n, escape);
}

// Which members of a sequence can change the answer: the first that holds
// a type error, the first that holds another error, and none after that.
class Keep {
 public:
  // Whether a member read so is kept.
  bool Take(Reading r) noexcept {
    if (ended_ || r == Reading::kClean) return false;
    if (r == Reading::kEnds) {
      ended_ = true;
      return true;
    }
    return !std::exchange(typed_, true);
  }
  // Nothing after can change the answer.
  [[nodiscard]] bool Ended() const noexcept { return ended_; }

 private:
  bool typed_ = false, ended_ = false;
};

// The runs of members of one object (accounts, or a storage's slots), each
// member classified alone where the run does not read cleanly as a whole;
// the kept members joined by commas.
struct Runs {
  std::vector<std::string> pending;  // runs not yet classified
  std::vector<std::vector<std::pair<size_t, size_t>>> members;
  std::string kept;

  // Takes the run that is ready.
  void Add(MemberRuns& runs) {
    members.push_back(runs.Members());
    pending.push_back(runs.TakeRun());
  }

  // The kept members as an object, and none kept after.
  std::string TakeKept() {
    std::string object;
    object.reserve(kept.size() + 2);
    object += '{';
    object += kept;
    object += '}';
    std::string().swap(kept);
    return object;
  }

  // Classifies the pending runs (side by side), then keeps what `keep`
  // takes of them in order. A member `endsUnread` says ends the reading is
  // not parsed to tell.
  void Settle(Reading (*read)(std::string_view), Keep& keep, bool (*endsUnread)(std::string_view) = nullptr) {
    std::vector<std::vector<Reading>> readings(pending.size());
    workers::ParallelFor(pending.size(), [&](size_t k) {
      const std::string& run = pending[k];
      auto ends = [&](const std::pair<size_t, size_t>& m) {
        return endsUnread != nullptr && endsUnread(std::string_view(run).substr(m.first, m.second));
      };
      if (std::none_of(members[k].begin(), members[k].end(), ends) && read(run) == Reading::kClean) return;
      for (const auto& m : members[k]) {
        readings[k].push_back(ends(m) ? Reading::kEnds : read("{" + run.substr(m.first, m.second) + "}"));
      }
    });
    for (size_t k = 0; k < pending.size(); ++k) {
      for (size_t m = 0; m < readings[k].size(); ++m) {
        if (!keep.Take(readings[k][m])) continue;
        if (!kept.empty()) kept += ',';
        kept.append(pending[k], members[k][m].first, members[k][m].second);
      }
    }
    pending.clear();
    members.clear();
  }
};

// An account larger than a batch, read as it comes: its storage's slots
// classified in runs, its code and secret key summed up, and kept of it
// what ObjectText keeps of an account.
class LargeAccount {
 public:
  // `head`: the member's text from its name up to its value's opening
  // brace (at `valueAt`) and some of what follows.
  LargeAccount(std::string_view head, size_t valueAt, size_t batch)
      : name_(head.substr(0, valueAt)), batch_(batch), slots_(batch, SIZE_MAX) {
    (void)Feed(reinterpret_cast<const uint8_t*>(head.data() + valueAt), head.size() - valueAt);
  }

  // Reads p[0, n) up to the account's end; the bytes read.
  size_t Feed(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n && !account_.Ended()) {
      switch (account_.Handed()) {
        case ObjectText::kStorage:
          i += slots_.Feed(p + i, n - i);
          if (slots_.Ready()) {
            runs_.Add(slots_);
            // Slots are read one run at a time: their runs are few.
            runs_.Settle(ReadSlots, keep_);
          }
          if (slots_.Ended()) {
            account_.EndHand(runs_.TakeKept());
            slots_ = MemberRuns(batch_, SIZE_MAX);
          }
          break;
        case ObjectText::kCode:
        case ObjectText::kSecretKey:
          // Hex text is read as written: an escape is two characters of it.
          if (hex_.FeedToQuote(p, i, n)) {
            account_.EndHand("\"" + hex_.Standing() + "\"");
            hex_ = HexText();
          }
          break;
        default:
          i += account_.Feed(p + i, n - i);
          (void)account_.TakeBegun();
          break;
      }
    }
    return i;
  }

  [[nodiscard]] bool Ended() const noexcept { return account_.Ended(); }
  // The account's member as kept, taken.
  [[nodiscard]] std::string TakeText() {
    name_ += account_.Text();
    return std::move(name_);
  }

 private:
  std::string name_;
  size_t batch_;
  ObjectText account_{ObjectText::Account()};
  MemberRuns slots_;
  Runs runs_;
  Keep keep_;  // of the slots
  HexText hex_;
};

// The reduced text of a well-formed text, fed in order.
class Reducer {
 public:
  explicit Reducer(size_t cap) : cap_(cap), batch_(std::clamp<size_t>(cap / (4 * kPerRound), 1, kBatchBytes)) {}

  void Feed(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (large_) {
        i += large_->Feed(p + i, n - i);
        if (large_->Ended()) {
          if (!keep_.Ended()) KeepAccount(large_->TakeText());
          large_.reset();
          accounts_->EndLarge();
        }
        continue;
      }
      if (accounts_) {
        i += accounts_->Feed(p + i, n - i);
        if (accounts_->Ready()) {
          members_ += accounts_->Members().size();
          runs_.Add(*accounts_);
          if (runs_.pending.size() == kPerRound) runs_.Settle(ReadAccounts, keep_, NamedByNoAddress);
        } else if (accounts_->Large()) {
          // The accounts before it first.
          runs_.Settle(ReadAccounts, keep_, NamedByNoAddress);
          ++members_;
          large_.emplace(accounts_->LargeHead(), accounts_->LargeValueAt(), batch_);
        } else if (accounts_->Ended()) {
          runs_.Settle(ReadAccounts, keep_, NamedByNoAddress);
          outside_.EndHand(runs_.TakeKept());
          accounts_.reset();
        }
        continue;
      }
      if (outside_.Ended()) break;
      i += outside_.Feed(p + i, n - i);
      (void)outside_.TakeBegun();
      if (outside_.Handed() == ObjectText::kAlloc) accounts_.emplace(batch_, batch_);
    }
  }

  // The reduced text, at the end of a well-formed text.
  [[nodiscard]] const std::string& Text() const noexcept { return outside_.Text(); }
  // The same, taken.
  [[nodiscard]] std::string TakeText() noexcept { return std::move(outside_.Text()); }
  // Whether what is held stayed within the share.
  [[nodiscard]] bool Bounded() const noexcept { return bounded_ && outside_.Text().size() <= cap_; }
  [[nodiscard]] uint64_t Members() const noexcept { return members_; }

 private:
  void KeepAccount(std::string text) {
    if (!keep_.Take(NamedByNoAddress(text) ? Reading::kEnds : ReadAccounts("{" + text + "}"))) return;
    if (runs_.kept.empty()) {
      runs_.kept = std::move(text);
    } else {
      runs_.kept += ',';
      runs_.kept += text;
    }
    if (outside_.Text().size() + runs_.kept.size() > cap_) bounded_ = false;
  }

  size_t cap_, batch_;
  ObjectText outside_{ObjectText::Root()};
  std::optional<MemberRuns> accounts_;  // of the allocation being read
  std::optional<LargeAccount> large_;
  Runs runs_;
  Keep keep_;  // of the accounts
  uint64_t members_ = 0;
  bool bounded_ = true;
};

// A text followed by the zero padding the JSON reader reads a text where
// it lies with; a large one in a mapping of its own. The parse takes
// several times the text, on top of it: the text's copies on the heap, and
// what the reading freed below them, are given back before it starts (a
// heap gives back only its top). Where there is no room for the mapping,
// the text stays where it is.
class PaddedText {
 public:
  explicit PaddedText(std::string text) : size_(text.size()) {
    mapped_ = (size_ + platform::kFileTextPadding + platform::kHugePage - 1) / platform::kHugePage *
              platform::kHugePage;
    if (size_ >= platform::kHugePage) data_ = static_cast<char*>(platform::MapHuge(mapped_));
    if (data_ == nullptr) {
      text_ = std::move(text);
      text_.append(platform::kFileTextPadding, '\0');
      return;
    }
    std::copy(text.begin(), text.end(), data_);  // the mapping reads as zeros past it
    std::string().swap(text);
    platform::ReleaseFreeHeap();
  }
  ~PaddedText() {
    if (data_ != nullptr) platform::UnmapHuge(data_, mapped_);
  }
  PaddedText(const PaddedText&) = delete;
  PaddedText& operator=(const PaddedText&) = delete;

  [[nodiscard]] std::string_view View() const noexcept {
    return {data_ != nullptr ? data_ : text_.data(), size_};
  }

 private:
  size_t size_, mapped_ = 0;
  char* data_ = nullptr;
  std::string text_;
};

}  // namespace

std::optional<Error> Genesis::FaultInOrder(const std::string& path, size_t budget, const BlockProgress& progress,
                                           bool* bounded) {
  if (bounded != nullptr) *bounded = true;
  if (!platform::IsRegularFile(path)) return std::nullopt;
  auto file = platform::File::Open(path, platform::File::Mode::ReadOnly);
  if (!file) return std::nullopt;
  auto size = file->Size();
  if (!size) return std::nullopt;
  json::SyntaxCheck check;
  generic::LayoutScan layout;
  // The reduced text is read as a document: the parser's copy and index of
  // it take several times its size.
  Reducer reducer(std::max<size_t>(budget / 8, 1));
  std::vector<uint8_t> piece(size_t{64} << 10);
  for (uint64_t offset = 0; offset < *size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), *size - offset));
    auto n = file->ReadSome(std::span(piece).first(want), offset);
    if (!n || *n == 0) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), *n);
    offset += *n;
    if (!layout.Done()) layout.Feed(bytes);
    if (!check.Fault()) {
      // Reduced only while well-formed: a text with a fault is answered
      // without it.
      if (check.Feed(bytes)) reducer.Feed(piece.data(), *n);
    } else if (layout.Done()) {
      break;
    }
    if (progress) progress(offset, *size, reducer.Members());
  }
  if (const auto fault = check.End()) {
    if (auto found = layout.End(); !found) return found.error();
    return fault->ToError();
  }
  if (bounded != nullptr) *bounded = reducer.Bounded();
  // A reduced text larger than the whole read takes is left to it, which
  // refuses it for its size.
  if (reducer.Text().size() > std::min<uint64_t>(platform::DefaultReadLimit().bytes, json::kMaxDocumentBytes)) {
    return std::nullopt;
  }
  Genesis genesis;
  auto read = genesis.UnmarshalPaddedText(PaddedText(reducer.TakeText()).View());
  if (read) return std::nullopt;
  return read.error();
}

}  // namespace quenbar::genesisT
