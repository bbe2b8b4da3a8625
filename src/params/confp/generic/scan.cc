/*
 * Finds which of a set of key paths a JSON text holds without parsing it, reading the text in
 * pieces of any size. MemberScan is a resumable state machine over one object's members. Its
 * state, the name being read, the escape flag and the bracket depth all survive between Feed
 * calls, so a piece may end anywhere, even inside an escape. PathScan keeps one MemberScan for the
 * first names of all paths and one for each parent. When the root scan stops just after a parent's
 * ':', that parent's scan is started and fed the same piece from there, alongside the root's.
 */
#include "params/confp/generic/scan.h"

#include <algorithm>
#include <cstring>

#include "common/json.h"
#include "common/text.h"

namespace quenbar::generic {

namespace {

// The bytes that end a token value besides the end of the text.
constexpr bool EndsToken(char c) noexcept {
  return c == ',' || c == '}' || c == ']' || common::IsJSONSpace(c);
}

// Where white space ends in bytes[i..].
size_t SkipSpace(std::string_view bytes, size_t i) noexcept {
  while (i < bytes.size() && common::IsJSONSpace(bytes[i])) ++i;
  return i;
}

// The next quote or backslash in bytes[i..], or bytes.size().
size_t NextQuoteOrBackslash(std::string_view bytes, size_t i) noexcept {
  for (; i < bytes.size(); ++i) {
    if (bytes[i] == '"' || bytes[i] == '\\') return i;
  }
  return i;
}

}  // namespace

// The bound follows the longest name. For example, with "supportedProtocolVersions" (25 bytes) as
// the longest, hold_ is 150. With no names at all, hold_ is 0, every name is long_ and nothing
// matches. found_ starts all false, with one flag per name.
MemberScan::MemberScan(std::vector<std::string_view> names)
    : names_(std::move(names)), found_(names_.size()) {
  size_t longest = 0;
  for (std::string_view n : names_) longest = std::max(longest, n.size());
  // An escape stands for at least one byte in at most six ("\u0041"), so a
  // name's text longer than six times the longest name looked for is none
  // of them, escaped or not.
  hold_ = 6 * longest;
  name_.reserve(hold_);
}

int MemberScan::Match() const {
  if (long_) return -1;
  std::string_view name = name_;
  std::string unescaped;
  if (name.find('\\') != std::string_view::npos) {
    // Resolved as the reader resolves a member name; a name it refuses
    // counts as its text.
    if (auto u = common::UnquoteJSONString("\"" + name_ + "\"")) {
      unescaped = std::move(*u);
      name = unescaped;
    }
  }
  for (size_t k = 0; k < names_.size(); ++k) {
    if (names_[k] == name) return static_cast<int>(k);
  }
  return -1;
}

// The text ending at any point after a name's ':' counts as whole, even inside an unclosed value.
// Ending before the '{', before or inside a name, before its ':' or after a broken byte does not.
bool MemberScan::EndsWhole() const noexcept {
  switch (state_) {
    case kValue:
    case kString:
    case kBrackets:
    case kBracketString:
    case kToken:
    case kNext:
    case kEndedWhole:
      return true;
    default:
      return false;
  }
}

size_t MemberScan::Feed(std::string_view bytes, size_t i, bool stopAtNew) {
  newly_ = -1;
  while (i < bytes.size()) {
    switch (state_) {
      case kIdle:
      case kEndedWhole:
      case kEndedBroken:
        return bytes.size();
      case kStart:
        i = SkipSpace(bytes, i);
        if (i == bytes.size()) break;
        state_ = bytes[i++] == '{' ? kNameOrClose : kEndedBroken;
        break;
      case kNameOrClose:
        i = SkipSpace(bytes, i);
        if (i == bytes.size()) break;
        if (bytes[i] == '}') {
          state_ = kEndedWhole;
        } else if (bytes[i] == '"') {
          name_.clear();
          long_ = escaped_ = false;
          state_ = kName;
        } else {
          state_ = kEndedBroken;
        }
        ++i;
        break;
      case kName: {
        // Held up to hold_ bytes; a backslash escapes the byte after it,
        // whatever it is.
        for (; i < bytes.size(); ++i) {
          const char c = bytes[i];
          if (!escaped_ && c == '"') break;
          // A backslash sets escaped_ only when it is not itself escaped. So for the text a\\" the
          // first backslash sets it, the second clears it, and the quote closes the name. Bytes
          // past hold_ are dropped, but long_ records them.
          escaped_ = !escaped_ && c == '\\';
          if (name_.size() < hold_) {
            name_ += c;
          } else {
            long_ = true;
          }
        }
        if (i == bytes.size()) break;
        ++i;
        current_ = Match();
        state_ = kColon;
        break;
      }
      case kColon:
        i = SkipSpace(bytes, i);
        if (i == bytes.size()) break;
        if (bytes[i++] != ':') {
          state_ = kEndedBroken;
          break;
        }
        state_ = kValue;
        // Only the first member with a given name counts. A repeated name neither sets found_
        // again nor stops the scan, so a parent's scan starts at its first member only. The
        // returned index is the byte after ':', where the value begins.
        if (current_ >= 0 && !found_[current_]) {
          found_[current_] = true;
          if (stopAtNew) {
            newly_ = current_;
            return i;
          }
        }
        break;
      case kValue:
        i = SkipSpace(bytes, i);
        if (i == bytes.size()) break;
        if (bytes[i] == '"') {
          escaped_ = false;
          state_ = kString;
          ++i;
        } else if (bytes[i] == '{' || bytes[i] == '[') {
          depth_ = 1;
          state_ = kBrackets;
          ++i;
        } else {
          state_ = kToken;
        }
        break;
      case kString:
      case kBracketString:
        for (;;) {
          // A backslash that ended the previous piece leaves escaped_ set, so the first byte of
          // this piece is skipped.
          if (escaped_) {
            escaped_ = false;
            ++i;
          }
          i = NextQuoteOrBackslash(bytes, i);
          if (i == bytes.size()) break;
          if (bytes[i++] == '"') {
            state_ = state_ == kString ? kNext : kBrackets;
            break;
          }
          escaped_ = true;
          if (i == bytes.size()) break;
        }
        break;
      case kBrackets:
        // Every closing bracket closes whatever is open, and strings are skipped whole. In
        // [{"x":"]"}] the depth goes 1, then 2, stays 2 past both strings, then drops to 1 and 0,
        // and the value ends.
        for (; i < bytes.size(); ++i) {
          const char c = bytes[i];
          if (c == '"') {
            escaped_ = false;
            state_ = kBracketString;
            ++i;
            break;
          }
          if (c == '{' || c == '[') {
            ++depth_;
          } else if ((c == '}' || c == ']') && --depth_ == 0) {
            state_ = kNext;
            ++i;
            break;
          }
        }
        break;
      case kToken:
        while (i < bytes.size() && !EndsToken(bytes[i])) ++i;
        if (i < bytes.size()) state_ = kNext;
        break;
      case kNext:
        i = SkipSpace(bytes, i);
        if (i == bytes.size()) break;
        state_ = bytes[i++] == ',' ? kNameOrClose : kEndedWhole;
        break;
    }
  }
  return bytes.size();
}

// Paths are split at their first dot, and each root name is kept once. So config.networkId and
// config.chainId share the root name config, whose own scan looks for networkId and chainId.
// parentOf_ maps config's index among the root names to its Parent.
PathScan::PathScan(std::span<const std::string_view> paths) : root_({}) {
  std::vector<std::string_view> rootNames;
  std::vector<std::vector<std::string_view>> parentNames;
  std::vector<std::string_view> parentName;
  auto rootIndex = [&](std::string_view name) {
    auto it = std::find(rootNames.begin(), rootNames.end(), name);
    if (it != rootNames.end()) return static_cast<size_t>(it - rootNames.begin());
    rootNames.push_back(name);
    return rootNames.size() - 1;
  };
  for (std::string_view path : paths) {
    const size_t dot = path.find('.');
    rootIndex(path.substr(0, dot));
    if (dot == std::string_view::npos) continue;
    auto it = std::find(parentName.begin(), parentName.end(), path.substr(0, dot));
    if (it == parentName.end()) {
      parentName.push_back(path.substr(0, dot));
      parentNames.emplace_back();
      it = parentName.end() - 1;
    }
    parentNames[static_cast<size_t>(it - parentName.begin())].push_back(path.substr(dot + 1));
  }
  parentOf_.assign(rootNames.size(), -1);
  for (size_t p = 0; p < parentName.size(); ++p) {
    parentOf_[rootIndex(parentName[p])] = static_cast<int>(p);
    parents_.push_back(Parent{MemberScan(std::move(parentNames[p]))});
  }
  root_ = MemberScan(std::move(rootNames));
  // Only the root starts now; a parent's scan stays idle until its member's ':' is met.
  root_.Start();
}

void PathScan::Feed(std::string_view bytes) {
  if (Done()) return;
  // The root's scan stops where a parent's value begins, which its own scan
  // takes from there.
  for (size_t i = 0; (i = root_.Feed(bytes, i, true)) < bytes.size() || root_.NewlyFound() >= 0;) {
    const int p = parentOf_[static_cast<size_t>(root_.NewlyFound())];
    if (p < 0) continue;
    parents_[static_cast<size_t>(p)].scan.Start();
    parents_[static_cast<size_t>(p)].from = i;
  }
  for (Parent& parent : parents_) {
    if (parent.scan.Started()) parent.scan.Feed(bytes, parent.from, false);
    // A parent started in an earlier piece reads each later piece from its start.
    parent.from = 0;
  }
}

bool PathScan::Done() const noexcept {
  if (!root_.Ended()) return false;
  // A broken root settles every answer: names under it no longer count, and its own found_ flags
  // can no longer change. A parent that was never started can no longer start.
  if (!root_.EndsWhole()) return true;
  return std::all_of(parents_.begin(), parents_.end(),
                     [](const Parent& p) { return !p.scan.Started() || p.scan.Ended(); });
}

bool PathScan::Present(std::string_view path) const noexcept {
  const size_t dot = path.find('.');
  const auto& rootNames = root_.Names();
  const size_t r = static_cast<size_t>(std::find(rootNames.begin(), rootNames.end(), path.substr(0, dot)) -
                                       rootNames.begin());
  if (r == rootNames.size() || !root_.Found(r)) return false;
  if (dot == std::string_view::npos) return true;
  // Names under a parent count only where the root's members end well.
  if (!root_.EndsWhole() || parentOf_[r] < 0) return false;
  const MemberScan& scan = parents_[static_cast<size_t>(parentOf_[r])].scan;
  const auto& names = scan.Names();
  const size_t n =
      static_cast<size_t>(std::find(names.begin(), names.end(), path.substr(dot + 1)) - names.begin());
  return n < names.size() && scan.Found(n);
}

}  // namespace quenbar::generic
