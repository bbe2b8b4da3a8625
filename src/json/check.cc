// The syntax check as a byte automaton. Its state is a handful of small
// fields and one bit per open object or array, so a check is copied and
// compared as a value. Most of a genesis file is the plain bytes of strings
// (hex digits) and indentation: both are passed over sixteen bytes at a
// time; everything else moves the automaton one byte per step.
#include "json/check.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/format.h"
#include "json/errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenbar::json {

namespace {

// What was expected, where the text stopped being a document.
constexpr std::string_view kWantValue = "a value";
constexpr std::string_view kWantValueOrBracket = "a value or ']'";
constexpr std::string_view kWantName = "a member name";
constexpr std::string_view kWantNameOrBrace = "a member name or '}'";
constexpr std::string_view kWantColon = "':'";
constexpr std::string_view kWantCommaOrBrace = "',' or '}'";
constexpr std::string_view kWantCommaOrBracket = "',' or ']'";
constexpr std::string_view kWantEnd = "the end of the text";
constexpr std::string_view kWantClosingQuote =
    "a string's closing quote (a control character must be escaped)";
constexpr std::string_view kWantUtf8 = "valid UTF-8";
constexpr std::string_view kWantEscape = "an escape character";
constexpr std::string_view kWantHex = "four hex digits after \\u";
constexpr std::string_view kWantNesting = "at most 1024 nested objects and arrays";
constexpr std::string_view kWantNumber = "a well-formed number";
constexpr std::string_view kWantLiteral[] = {"the literal true", "the literal false", "the literal null"};

// What a text that ends early still needed.
constexpr std::string_view kEndsInValue = "a value before the end of the text";
constexpr std::string_view kEndsInValueOrBracket = "a value or ']' before the end of the text";
constexpr std::string_view kEndsInName = "a member name before the end of the text";
constexpr std::string_view kEndsInNameOrBrace = "a member name or '}' before the end of the text";
constexpr std::string_view kEndsInColon = "':' before the end of the text";
constexpr std::string_view kEndsInCommaOrBrace = "',' or '}' before the end of the text";
constexpr std::string_view kEndsInCommaOrBracket = "',' or ']' before the end of the text";
constexpr std::string_view kEndsInString = "a string's closing quote before the end of the text";
constexpr std::string_view kEndsInEscape = "an escape character before the end of the text";
constexpr std::string_view kEndsInHex = "the rest of a \\u escape before the end of the text";
constexpr std::string_view kEndsInUtf8 = "the rest of a UTF-8 sequence before the end of the text";
constexpr std::string_view kEndsInNumber = "a digit before the end of the text";
constexpr std::string_view kEndsInLiteral[] = {"the rest of the literal true before the end of the text",
                                               "the rest of the literal false before the end of the text",
                                               "the rest of the literal null before the end of the text"};

constexpr std::string_view kWords[] = {"true", "false", "null"};

constexpr bool IsSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that end a literal or number token: white space, the structural
// characters and the quote that opens a string. Any other byte belongs to
// the token (and makes it wrong).
constexpr auto kEndsToken = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \n\r\t{}[],:\"")) t[c] = true;
  return t;
}();

constexpr bool IsHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The grammar of a number, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?,
// as states: after the sign, after a leading zero, in the integer digits,
// after the point, in the fraction, after the 'e', after its sign, in the
// exponent.
enum NumberState : uint8_t { kMinus, kZero, kInt, kPoint, kFraction, kE, kExpSign, kExponent };
constexpr uint8_t kNoNumber = 0xff;
constexpr bool Complete(uint8_t n) noexcept {
  return n == kZero || n == kInt || n == kFraction || n == kExponent;
}

// The state after byte `c`, kNoNumber when `c` cannot continue the number.
constexpr uint8_t NextNumberState(uint8_t n, char c) noexcept {
  const bool digit = c >= '0' && c <= '9';
  const bool e = c == 'e' || c == 'E';
  switch (n) {
    case kMinus:
      if (c == '0') return kZero;
      return digit ? uint8_t{kInt} : kNoNumber;
    case kZero:
    case kInt:
      if (c == '.') return kPoint;
      if (e) return kE;
      return n == kInt && digit ? uint8_t{kInt} : kNoNumber;
    case kPoint:
    case kFraction:
      if (digit) return kFraction;
      return n == kFraction && e ? uint8_t{kE} : kNoNumber;
    case kE:
      if (c == '+' || c == '-') return kExpSign;
      return digit ? uint8_t{kExponent} : kNoNumber;
    default:
      return digit ? uint8_t{kExponent} : kNoNumber;
  }
}

// The first byte from `p` on that a string cannot take as it is: a quote, a
// backslash, a control character or the first byte of a multi-byte UTF-8
// sequence; `end` when there is none.
const char* PlainStringBytes(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, those below 0x20 are the control characters
    // and those from 0x80 on: one comparison finds both.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmplt_epi8(x, space));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Set bits can be wrong only above a byte that is truly one to stop at.
    if ((hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | (((w - kOnes * 0x20) | w) & kHigh)) != 0)
      break;
    p += 8;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// The first byte from `p` on that is not white space; `end` when there is
// none. Runs of indentation are short; a long run goes sixteen at a time.
const char* SkipSpace(const char* p, const char* end) noexcept {
  for (int k = 0; k < 16; ++k, ++p) {
    if (p == end || !IsSpace(*p)) return p;
  }
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i space = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))));
    if (const int mask = _mm_movemask_epi8(space); mask != 0xffff) {
      return p + __builtin_ctz(~static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

}  // namespace

Error SyntaxFault::ToError() const { return SyntaxError(offset, fmt::format("expected {}", expected)); }

SyntaxCheck::SyntaxCheck(size_t outerDepth) noexcept
    : limit_(static_cast<uint16_t>(outerDepth >= kMaxNesting ? 0 : kMaxNesting - outerDepth)) {}

bool SyntaxCheck::Fail(uint64_t offset, std::string_view expected) noexcept {
  fault_ = SyntaxFault{offset, expected};
  state_ = kFaulted;
  return false;
}

bool SyntaxCheck::Feed(std::string_view bytes) noexcept {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const uint64_t base = offset_;
  offset_ += bytes.size();
  if (state_ == kFaulted) return false;
  auto at = [&](const char* q) { return base + static_cast<uint64_t>(q - begin); };
  // The state lives in a local while the bytes go by: the compiler cannot
  // keep a member in a register across the text's loads.
  State st = state_;
  auto afterValue = [&] { return depth_ == 0 ? kEnd : kNext; };
  const char* p = begin;
  while (p < end) {
    switch (st) {
      case kString: {
        p = PlainStringBytes(p, end);
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
          st = key_ ? kColon : afterValue();
        } else if (c == '\\') {
          st = kEscape;
        } else if (c < 0x20) {
          return Fail(at(p), kWantClosingQuote);
        } else {
          // The first byte of a multi-byte sequence, and the range of the
          // second: shorter forms are overlong, the range from U+D800 is
          // the surrogates', beyond U+10FFFF nothing is.
          lo_ = 0x80;
          hi_ = 0xbf;
          if (c >= 0xc2 && c <= 0xdf) {
            sub_ = 1;
          } else if (c >= 0xe0 && c <= 0xef) {
            sub_ = 2;
            if (c == 0xe0) lo_ = 0xa0;
            if (c == 0xed) hi_ = 0x9f;
          } else if (c >= 0xf0 && c <= 0xf4) {
            sub_ = 3;
            if (c == 0xf0) lo_ = 0x90;
            if (c == 0xf4) hi_ = 0x8f;
          } else {
            return Fail(at(p), kWantUtf8);
          }
          start_ = at(p);
          st = kUtf8;
        }
        ++p;
        break;
      }
      case kUtf8: {
        const auto c = static_cast<unsigned char>(*p);
        if (c < lo_ || c > hi_) return Fail(start_, kWantUtf8);
        lo_ = 0x80;
        hi_ = 0xbf;
        if (--sub_ == 0) st = kString;
        ++p;
        break;
      }
      case kEscape:
        switch (*p) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            st = kString;
            break;
          case 'u':
            st = kHex;
            sub_ = 4;
            break;
          default:
            return Fail(at(p), kWantEscape);
        }
        ++p;
        break;
      case kHex:
        if (!IsHex(*p)) return Fail(at(p), kWantHex);
        if (--sub_ == 0) st = kString;
        ++p;
        break;
      case kLiteral: {
        const std::string_view word = kWords[lit_];
        while (sub_ < word.size()) {
          if (*p != word[sub_]) return Fail(start_, kWantLiteral[lit_]);
          ++sub_;
          if (++p == end) break;
        }
        if (p == end) break;
        if (!kEndsToken[static_cast<unsigned char>(*p)]) return Fail(start_, kWantLiteral[lit_]);
        st = afterValue();  // the byte that ended the token is read in that state
        break;
      }
      case kNumber: {
        uint8_t n = sub_;
        for (; p < end; ++p) {
          const uint8_t next = NextNumberState(n, *p);
          if (next == kNoNumber) break;
          n = next;
        }
        sub_ = n;
        if (p == end) break;
        if (!Complete(n) || !kEndsToken[static_cast<unsigned char>(*p)]) return Fail(start_, kWantNumber);
        st = afterValue();
        break;
      }
      case kFaulted:
        return false;
      default: {
        if (IsSpace(*p)) {
          p = SkipSpace(p, end);
          if (p == end) break;
        }
        const char c = *p;
        switch (st) {
          case kValue:
          case kValueOrClose:
            switch (c) {
              case '"':
                key_ = false;
                st = kString;
                break;
              case '{':
              case '[': {
                if (depth_ == limit_) return Fail(at(p), kWantNesting);
                const uint64_t bit = uint64_t{1} << (depth_ % 64);
                if (c == '{') {
                  open_[depth_ / 64] |= bit;
                  st = kKeyOrClose;
                } else {
                  open_[depth_ / 64] &= ~bit;
                  st = kValueOrClose;
                }
                ++depth_;
                break;
              }
              case 't':
              case 'f':
              case 'n':
                lit_ = c == 't' ? 0 : c == 'f' ? 1 : 2;
                sub_ = 1;
                start_ = at(p);
                st = kLiteral;
                break;
              case '-':
              case '0':
              case '1':
              case '2':
              case '3':
              case '4':
              case '5':
              case '6':
              case '7':
              case '8':
              case '9':
                sub_ = c == '-' ? kMinus : c == '0' ? kZero : kInt;
                start_ = at(p);
                st = kNumber;
                break;
              case ']':
                if (st == kValueOrClose) {
                  --depth_;
                  st = afterValue();
                  break;
                }
                [[fallthrough]];
              default:
                return Fail(at(p), st == kValue ? kWantValue : kWantValueOrBracket);
            }
            break;
          case kKey:
          case kKeyOrClose:
            if (c == '"') {
              key_ = true;
              st = kString;
            } else if (c == '}' && st == kKeyOrClose) {
              --depth_;
              st = afterValue();
            } else {
              return Fail(at(p), st == kKey ? kWantName : kWantNameOrBrace);
            }
            break;
          case kColon:
            if (c != ':') return Fail(at(p), kWantColon);
            st = kValue;
            break;
          case kNext: {
            const bool object = TopIsObject();
            if (c == ',') {
              st = object ? kKey : kValue;
            } else if (c == (object ? '}' : ']')) {
              --depth_;
              st = afterValue();
            } else {
              return Fail(at(p), object ? kWantCommaOrBrace : kWantCommaOrBracket);
            }
            break;
          }
          default:  // kEnd
            return Fail(at(p), kWantEnd);
        }
        ++p;
        break;
      }
    }
  }
  state_ = st;
  return true;
}

bool SyntaxCheck::FeedAs(std::string_view standIn, uint64_t length) noexcept {
  if (state_ == kFaulted) {
    offset_ += length;
    return false;
  }
  // Wrapping arithmetic: the stand-in's bytes are counted back from the end
  // of the real ones, and Feed adds its size again.
  offset_ += length - standIn.size();
  if (!Feed(standIn))
    common::Fatal("json: a stand-in for checked bytes does not fit the grammar where it stands");
  return true;
}

std::optional<SyntaxFault> SyntaxCheck::End() noexcept {
  if (state_ == kFaulted) return fault_;
  // A token that the end of the text ends is complete or wants more.
  if ((state_ == kLiteral && sub_ == kWords[lit_].size()) || (state_ == kNumber && Complete(sub_))) {
    state_ = depth_ == 0 ? kEnd : kNext;
  }
  std::string_view need;
  switch (state_) {
    case kEnd:
      return std::nullopt;
    case kValue:
      need = kEndsInValue;
      break;
    case kValueOrClose:
      need = kEndsInValueOrBracket;
      break;
    case kKey:
      need = kEndsInName;
      break;
    case kKeyOrClose:
      need = kEndsInNameOrBrace;
      break;
    case kColon:
      need = kEndsInColon;
      break;
    case kNext:
      need = TopIsObject() ? kEndsInCommaOrBrace : kEndsInCommaOrBracket;
      break;
    case kString:
      need = kEndsInString;
      break;
    case kEscape:
      need = kEndsInEscape;
      break;
    case kHex:
      need = kEndsInHex;
      break;
    case kUtf8:
      need = kEndsInUtf8;
      break;
    case kLiteral:
      need = kEndsInLiteral[lit_];
      break;
    default:  // kNumber
      need = kEndsInNumber;
      break;
  }
  Fail(offset_, need);
  return fault_;
}

bool SyntaxCheck::SameState(const SyntaxCheck& o) const noexcept {
  if (state_ == kFaulted || o.state_ == kFaulted) {
    return state_ == o.state_ && fault_->expected == o.fault_->expected;
  }
  if (state_ != o.state_ || depth_ != o.depth_ || limit_ != o.limit_) return false;
  for (size_t w = 0; w * 64 < depth_; ++w) {
    const size_t bits = std::min<size_t>(64, depth_ - w * 64);
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    if (((open_[w] ^ o.open_[w]) & mask) != 0) return false;
  }
  switch (state_) {
    case kString:
    case kEscape:
      return key_ == o.key_;
    case kHex:
      return key_ == o.key_ && sub_ == o.sub_;
    case kUtf8:
      return key_ == o.key_ && sub_ == o.sub_ && lo_ == o.lo_ && hi_ == o.hi_;
    case kLiteral:
      return lit_ == o.lit_ && sub_ == o.sub_;
    case kNumber:
      return sub_ == o.sub_;
    default:
      return true;
  }
}

std::optional<SyntaxFault> CheckSyntax(std::string_view text, size_t outerDepth) noexcept {
  SyntaxCheck check(outerDepth);
  check.Feed(text);
  return check.End();
}

}  // namespace quenbar::json
