// Helpers of the readers of a genesis file in pieces (large_member.cc,
// in_order.cc): the members of an object cut into runs, and the text of a
// hex byte string summed up as it is read.
//
// Like ObjectText, they know a well-formed text's structure only: the bytes
// are checked elsewhere (json::SyntaxCheck), and what they make of a text
// that is not well-formed is never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenbar::genesisT {

// The members of one JSON object, from the byte after its opening brace,
// cut between each other and gathered into runs: each run a JSON object
// ("{" the members as written, joined by commas, "}") of about `chunk`
// bytes or more, handed out as soon as it holds that much, and at the
// object's end. A member that grows past `largest` bytes while its value is
// an object is not gathered: its first bytes are handed out (Large), and
// the caller reads the rest of it itself.
class MemberRuns {
 public:
  MemberRuns(size_t chunk, size_t largest) noexcept : chunk_(chunk), largest_(largest) { Clear(); }

  // Reads p[0, n): up to its end, or up to where a run is ready, the
  // object has ended, or a member is large; the bytes read.
  size_t Feed(const uint8_t* p, size_t n);

  // A run is ready: its text, and where each member lies in it.
  [[nodiscard]] bool Ready() const noexcept { return ready_; }
  [[nodiscard]] std::string_view Run() const noexcept { return run_; }
  [[nodiscard]] const std::vector<std::pair<size_t, size_t>>& Members() const noexcept { return members_; }
  // The run was taken: gathering goes on.
  void Clear();
  // Moves the run's text out, and clears.
  [[nodiscard]] std::string TakeRun();

  // The object's closing brace was read (after the last run was handed
  // out).
  [[nodiscard]] bool Ended() const noexcept { return at_ == At::kEnd && !ready_; }

  // A member grew past `largest`: its bytes so far, from its name's
  // opening quote up to the opening brace of its value and some of what
  // follows; the caller reads on to the value's end, then calls EndLarge.
  [[nodiscard]] bool Large() const noexcept { return at_ == At::kLarge && !ready_; }
  [[nodiscard]] std::string_view LargeHead() const noexcept { return std::string_view(member_); }
  // Where the value's opening brace lies in LargeHead.
  [[nodiscard]] size_t LargeValueAt() const noexcept { return valueAt_; }
  void EndLarge();

 private:
  enum class At { kName, kInName, kColon, kValue, kInValue, kAfter, kLarge, kEnd };
  void MemberEnded();
  void ObjectEnded();

  size_t chunk_, largest_;
  At at_ = At::kName;
  bool ready_ = false;
  std::string run_;
  std::vector<std::pair<size_t, size_t>> members_;
  size_t memberAt_ = 0;  // where the member being read begins in run_
  size_t valueAt_ = 0;   // where its value begins, from there
  std::string member_;   // a large member's first bytes
  bool escape_ = false, inString_ = false, brackets_ = false, object_ = false;
  uint64_t depth_ = 0;
};

// The text of a hexutil::Bytes string (as written: its reader does not
// unescape it) fed in pieces, summed up in a few bytes that the reader
// takes or refuses alike: it refuses a non-empty text without the "0x"
// prefix, then one of an odd length, then one with a character that is not
// a hex digit.
class HexText {
 public:
  void Feed(std::string_view piece) noexcept;
  // Feeds the string's text from p[at] up to its closing quote (escapes as
  // written, a backslash and the byte it escapes): true with `at` after
  // the quote, false with `at` = n where the text goes on.
  bool FeedToQuote(const uint8_t* p, size_t& at, size_t n) noexcept;
  // A text of at most four characters, each a hex digit, an 'x' of the
  // prefix or a 'g', that the reader answers as it answers the whole.
  [[nodiscard]] std::string Standing() const;

 private:
  char first_[2] = {0, 0};
  uint64_t length_ = 0;
  bool bad_ = false;     // past the first two characters
  bool escape_ = false;  // the next byte is escaped
};

}  // namespace quenbar::genesisT
