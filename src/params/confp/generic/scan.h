// Layout detection's lenient scan, fed a text in pieces of any size in
// memory fixed by the key paths it looks for, whatever the text: so a
// genesis file too large to hold, or one that is not well-formed JSON, is
// answered as it is read.
//
// The scan finds member names and passes over values by their brackets and
// quotes, checking nothing else:
//   * the root's members: from the first '{' (after white space), each name
//     (a string, its escapes resolved), ':' and a value, ',' between them.
//     A value is a string, a bracketed run (its strings skipped, any closing
//     bracket closing any opening one) or a token that runs to white space,
//     ',', '}' or ']'. The members end at anything else where ',' belongs,
//     at a '}' where a name belongs, or with the text; no '{', a name that
//     is not a string or not closed, or no ':' after it ends them too, and
//     then no name under the root's members counts.
//   * for each parent the paths go through ("config", "genesis"): its first
//     member's value, scanned as the root is, side by side with the root's
//     scan from the byte after that member's ':'.
// A path is present when its name is among the root's (or the parent's)
// member names, letter case exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "params/confp/generic/generic.h"

namespace quenbar::generic {

// The member names of one object, as the scan takes them (see above).
class MemberScan {
 public:
  // `names`: the names looked for, which must outlive the scan.
  explicit MemberScan(std::vector<std::string_view> names);

  // From here the bytes fed are the object's (after white space).
  void Start() noexcept { state_ = kStart; }
  [[nodiscard]] bool Started() const noexcept { return state_ != kIdle; }
  // Scans bytes[from..]; returns where it stopped: bytes.size(), or with
  // `stopAtNew`, just after the ':' of a name looked for that is found for
  // the first time (NewlyFound() tells which).
  size_t Feed(std::string_view bytes, size_t from, bool stopAtNew);
  [[nodiscard]] int NewlyFound() const noexcept { return newly_; }
  // The scan has ended; bytes after change nothing.
  [[nodiscard]] bool Ended() const noexcept { return state_ == kEndedWhole || state_ == kEndedBroken; }
  // Whether the members end well (see above) if the text ends here.
  [[nodiscard]] bool EndsWhole() const noexcept;
  [[nodiscard]] bool Found(size_t name) const noexcept { return found_[name]; }
  [[nodiscard]] const std::vector<std::string_view>& Names() const noexcept { return names_; }

 private:
  enum State : uint8_t {
    kIdle,
    kStart,          // before the '{'
    kNameOrClose,    // a name, or '}' ending the members
    kName,           // inside a name
    kColon,          // after a name
    kValue,          // before a value
    kString,         // inside a string value
    kBrackets,       // inside a bracketed value
    kBracketString,  // inside a string in a bracketed value
    kToken,          // inside a token value
    kNext,           // after a value: ',' or the end of the members
    kEndedWhole,
    kEndedBroken,
  };
  // The name just closed: the index of the name looked for it is, or -1.
  [[nodiscard]] int Match() const;

  std::vector<std::string_view> names_;
  std::vector<bool> found_;
  size_t hold_;  // the longest name's text that can still be one looked for
  std::string name_;
  bool long_ = false;     // the name's text outgrew hold_
  bool escaped_ = false;  // inside a string, after a backslash
  State state_ = kIdle;
  int current_ = -1;  // the name before the ':'
  int newly_ = -1;
  uint64_t depth_ = 0;  // brackets open in a bracketed value
};

// Which of a list of key paths (a name, or a parent and a name joined by the
// first ".") a text holds.
class PathScan {
 public:
  // `paths` must outlive the scan.
  explicit PathScan(std::span<const std::string_view> paths);
  void Feed(std::string_view bytes);
  // No byte after can change any answer.
  [[nodiscard]] bool Done() const noexcept;
  // Whether `path`, one of those given, is present in the text fed so far,
  // as if it ended there.
  [[nodiscard]] bool Present(std::string_view path) const noexcept;

 private:
  struct Parent {
    MemberScan scan;
    size_t from = 0;  // where it starts in the bytes being fed
  };
  MemberScan root_;
  std::vector<int> parentOf_;  // for each root name, its Parent, or -1
  std::vector<Parent> parents_;
};

// Layout detection over a text fed in pieces.
class LayoutScan {
 public:
  LayoutScan();
  void Feed(std::string_view bytes) { scan_.Feed(bytes); }
  // The answer is settled: the rest of the text need not be fed.
  [[nodiscard]] bool Done() const noexcept { return scan_.Done(); }
  // The layout the text fed so far selects, or ErrInvalidConfiguratorSchema.
  [[nodiscard]] Result<Layout> End() const;

 private:
  PathScan scan_;
};

}  // namespace quenbar::generic
