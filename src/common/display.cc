/*
 * Text forms for byte sizes and durations. FormatSize picks the largest unit strictly below the
 * value. DurationString fills a stack buffer from its end backwards, so the unit, the fraction and
 * the integer parts are each written right to left. PrettyDuration then trims the first long
 * fraction of that text.
 */
#include "common/display.h"

#include <fmt/core.h>

namespace quenbar::common {

namespace {

std::string FormatSize(double s, const char* sep) {
  struct Unit {
    double size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1099511627776.0, "TiB"}, {1073741824.0, "GiB"}, {1048576.0, "MiB"}, {1024.0, "KiB"}};
  // Units go largest first and the test is strict, so exactly 1048576 falls through to KiB and
  // prints as "1024.00 KiB".
  for (const auto& u : kUnits) {
    if (s > u.size) return fmt::format("{:.2f}{}{}", s / u.size, sep, u.name);
  }
  return fmt::format("{:.2f}{}B", s, sep);
}

// Writes the fraction digits of v (prec of them, trailing zeros dropped, with
// the point when any is left) in front of *w; returns v without them.
uint64_t PutFraction(char* buf, int& w, uint64_t v, int prec) {
  // Digits arrive least significant first, so trailing zeros are skipped until a nonzero digit
  // appears; e.g. v=1500, prec=3 writes ".5" and returns 1, giving "1.5µs".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) buf[--w] = digit;
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void PutInt(char* buf, int& w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string StorageSize::String() const { return FormatSize(bytes, " "); }
std::string StorageSize::TerminalString() const { return FormatSize(bytes, ""); }

std::string DurationString(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  // 32 bytes is enough: the largest magnitude, about 2562047 hours, needs 25 characters with sign,
  // minutes, seconds and nine fraction digits.
  char buf[32];
  int w = sizeof buf;
  bool negative = nanoseconds < 0;
  // Negating as unsigned keeps the most negative int64 representable, since its magnitude 2^63
  // fits in uint64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The micro sign U+00B5 in UTF-8.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFraction(buf, w, u, prec);
    PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second up the fraction always has nine places, so 1500000000 ns gives "1.5s". After
    // that u holds whole seconds, which are split into s, m and h, with leading units written only
    // when nonzero.
    u = PutFraction(buf, w, u, 9);
    PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string PrettyDuration::String() const {
  std::string s = DurationString(nanoseconds);
  // Cut the first fraction of four or more digits to three.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '.') continue;
    size_t end = i + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // Only the first run of four or more digits after a point is cut to three: "1.23456s" becomes
    // "1.234s".
    if (end - (i + 1) >= 4) {
      s.erase(i + 4, end - (i + 4));
      break;
    }
  }
  return s;
}

}  // namespace quenbar::common
