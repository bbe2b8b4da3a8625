/*
 * Cuts the members of one JSON object into runs of whole members, and sums up the text of a hex
 * string. MemberRuns::Feed steps through name, colon, value and after-value states, copying each
 * member as written into run_ and recording where it lies. A closed run sets ready_, which stops
 * Feed until the caller takes the run with Clear or TakeRun. HexText keeps only its first two
 * characters, its length and whether any later character is not a hex digit.
 */
#include "params/types/genesisT/member_runs.h"

#include <algorithm>
#include <utility>

#include "common/bytes.h"
#include "params/types/genesisT/scan.h"

namespace quenbar::genesisT {

// Every run starts with its opening brace. at_ is left as it is, so a pending kLarge or kEnd shows
// once the ready run is taken.
void MemberRuns::Clear() {
  run_.assign(1, '{');
  members_.clear();
  ready_ = false;
}

std::string MemberRuns::TakeRun() {
  std::string run = std::move(run_);
  Clear();
  return run;
}

// The pair is the member's offset in run_ and its length, from its name's quote to its value's
// last byte. The run closes only once it reaches chunk_: with chunk_ 4096 and members of 1000
// bytes, it closes at the fifth member, at 5005 bytes.
void MemberRuns::MemberEnded() {
  members_.emplace_back(memberAt_, run_.size() - memberAt_);
  at_ = At::kAfter;
  if (run_.size() >= chunk_) {
    run_ += '}';
    ready_ = true;
  }
}

// An empty object, or one whose members all went out in earlier runs, ends with no run ready, so
// Ended is true at once.
void MemberRuns::ObjectEnded() {
  at_ = At::kEnd;
  if (!members_.empty()) {
    run_ += '}';
    ready_ = true;
  }
}

void MemberRuns::EndLarge() {
  std::string().swap(member_);
  at_ = At::kAfter;
}

size_t MemberRuns::Feed(const uint8_t* p, size_t n) {
  auto append = [&](size_t from, size_t to) { run_.append(reinterpret_cast<const char*>(p + from), to - from); };
  auto string = [&](size_t& at) { return scan::ThroughClosingQuote(p, at, n, escape_, &run_); };
  size_t i = 0;
  while (i < n && !ready_) {
    switch (at_) {
      case At::kLarge:
      case At::kEnd:
        return i;
      case At::kName: {
        i = scan::SkipSpace(p, i, n);
        if (i == n) return n;
        const uint8_t c = p[i++];
        if (c == '"') {
          if (!members_.empty()) run_ += ',';
          memberAt_ = run_.size();
          run_ += '"';
          escape_ = false;
          at_ = At::kInName;
        } else if (c == '}') {
          ObjectEnded();
        }
        break;
      }
      case At::kInName:
        if (string(i)) at_ = At::kColon;
        break;
      case At::kColon:
      case At::kValue: {
        const uint8_t c = p[i++];
        run_.push_back(static_cast<char>(c));
        if (scan::IsSpace(c)) break;
        if (at_ == At::kColon) {
          if (c == ':') at_ = At::kValue;
          break;
        }
        // valueAt_ counts from the member's opening quote, so it points at the value's first byte
        // inside LargeHead.
        valueAt_ = run_.size() - 1 - memberAt_;
        escape_ = inString_ = false;
        brackets_ = c == '{' || c == '[';
        object_ = c == '{';
        depth_ = 1;
        at_ = At::kInValue;
        if (c == '"') {
          inString_ = true;
          brackets_ = true;
          depth_ = 0;
        }
        break;
      }
      case At::kInValue:
        if (!brackets_) {
          // A number or a literal ends before a comma, a bracket or white
          // space.
          size_t j = i;
          while (j < n && p[j] != ',' && p[j] != '}' && p[j] != ']' && !scan::IsSpace(p[j])) ++j;
          append(i, j);
          i = j;
          // The delimiter is not consumed; kAfter reads the comma or brace.
          if (j < n) MemberEnded();
          break;
        }
        if (inString_) {
          if (string(i)) {
            inString_ = false;
            if (depth_ == 0) {
              MemberEnded();
              break;
            }
          }
        } else {
          const size_t j = scan::NextStructural(p, i, n);
          append(i, std::min(n, j + 1));
          if (j == n) {
            i = n;
          } else {
            i = j + 1;
            if (scan::BracketStep(p[j], inString_, escape_, depth_)) {
              MemberEnded();
              break;
            }
          }
        }
        // Only object values are measured, after their latest bytes are copied. Cutting the run
        // back to memberAt_ - 1 drops the comma before the member as well; with no member before
        // it, only "{" remains.
        if (object_ && run_.size() - memberAt_ > largest_) {
          // Handed out as it stands; the members before it go first.
          member_.assign(run_, memberAt_);
          // The room the member took goes back with it.
          std::string(run_, 0, members_.empty() ? 1 : memberAt_ - 1).swap(run_);
          at_ = At::kLarge;
          // The members before the large one close their own run and go first; Large stays false
          // until that run is taken.
          if (!members_.empty()) {
            run_ += '}';
            ready_ = true;
          }
        }
        break;
      case At::kAfter: {
        i = scan::SkipSpace(p, i, n);
        if (i == n) return n;
        const uint8_t c = p[i++];
        if (c == ',') {
          at_ = At::kName;
        } else if (c == '}') {
          ObjectEnded();
        }
        break;
      }
    }
  }
  return i;
}

void HexText::Feed(std::string_view piece) noexcept {
  for (const char c : piece) {
    if (length_ < 2) {
      first_[length_] = c;
    } else if (!bad_ && common::HexDigitValue(c) < 0) {
      bad_ = true;
    }
    ++length_;
  }
}

bool HexText::FeedToQuote(const uint8_t* p, size_t& at, size_t n) noexcept {
  const size_t from = at;
  // The quote is not fed: `at` stops on it, or at n with escape_ kept for the next piece.
  const bool closed = scan::ToClosingQuote(p, at, n, escape_);
  Feed(std::string_view(reinterpret_cast<const char*>(p + from), at - from));
  if (closed) ++at;
  return closed;
}

std::string HexText::Standing() const {
  // A character that is neither a digit nor the prefix's stands as 'g'.
  auto stand = [](char c) { return c == 'x' || c == 'X' || common::HexDigitValue(c) >= 0 ? c : 'g'; };
  std::string text;
  for (uint64_t k = 0; k < length_ && k < 2; ++k) text += stand(first_[k]);
  if (length_ <= 2) return text;
  // The digits after the prefix: odd or even as the whole's, one not a
  // digit among them where the whole has one.
  if (bad_) text += 'g';
  // The result keeps the whole text's odd or even length. "0x123", five characters, gives "0x"
  // plus '0'; "0xzz", four characters, gives "0xg" plus '0'.
  if ((length_ - text.size()) % 2 != 0) text += '0';
  return text;
}

}  // namespace quenbar::genesisT
