// Genesis::UnmarshalJSONInBlocks: a genesis file read in blocks of bounded
// size, never whole.
//
// One thread at a time reads the file into reused blocks and scans every
// byte once, knowing strings and escapes, for where the allocation's
// members begin and end. A block ends after its last whole member; the
// member it cut goes to the front of the next block. Each block's members,
// wrapped in braces, are one JSON object standing where the allocation
// stands, parsed in full on a worker while the reading goes on: by a
// reader of the plain accounts nearly every file holds, straight from the
// bytes, and when any of them is not of that shape by the JSON reader.
// A root member is the allocation when its name, unescaped, folds to
// "alloc", as the record reader matches it; each such member is read on
// into the same accounts (numbered by their place in the file, so the
// later counts; one given as null drops those before it), and a block
// holds the members of one.
//
// Every byte of the file passes the syntax check (json::SyntaxCheck), its
// state carried across the blocks: the reading thread feeds it what it
// scans itself (the bytes outside the allocations, those between blocks,
// a large member's), and for a block's members, which its worker checks
// from the state the check stood in before them, a stand-in member. The
// text outside the allocations is checked and dropped as it is read, but
// for what the ordinary reader takes there (ObjectText): with "alloc":{}
// for each allocation, it is the rest of the document, read by the
// ordinary reader at the end, and it stays small whatever the file, unless
// a value some reader takes (a "config", say) outgrows its bound (restCap_):
// the file is then to be read whole. Any fault ends the read, and the
// caller reads the file in order for its message. A member larger than the
// largest block is read on by itself, its storage and code streamed
// (large_member.h).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/hexutil/json.h"
#include "common/math/math.h"
#include "common/platform/file.h"
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/platform/thread.h"
#include "common/workers/workers.h"
#include "json/check.h"
#include "json/json.h"
#include "params/types/genesisT/genesis.h"
#include "params/types/genesisT/large_member.h"
#include "params/types/genesisT/object_text.h"
#include "params/types/genesisT/scan.h"

namespace quenbar::genesisT {

namespace {

Unexpected InOrder() { return Unexpected(Error(ErrReadInOrder)); }
Unexpected ReadWhole() { return Unexpected(Error(ErrReadWhole)); }

using scan::Bits;
using scan::IsSpace;
using scan::SkipSpace;

constexpr size_t kNone = SIZE_MAX;

// Bit k of each is set when byte k of a window of 64 is what it names.
struct WindowMasks {
  uint64_t quote, backslash, open, close, space;
  uint64_t quoted;  // bit k: the parity of the quotes among bytes 0 … k
};

// '[' '\\' ']' and '{' '|' '}' differ by 0x20 only: `open` and `close`
// take either bracket (and a bar, `open`'s backslash aside).
WindowMasks Masks16(const uint8_t* p) noexcept {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  WindowMasks m{};
  for (int k = 0; k < 4; ++k) {
    Bytes v;
    std::memcpy(&v, p + 16 * k, sizeof v);
    const Bytes x = v | 0x20;
    const int at = 16 * k;
    m.quote |= Bits(v == '"') << at;
    m.backslash |= Bits(v == '\\') << at;
    m.open |= Bits(x == '{') << at;
    m.close |= Bits(x == '}') << at;
    m.space |= Bits((v == ' ') | (v == '\n') | (v == '\t') | (v == '\r')) << at;
  }
  m.quoted = m.quote;
  for (int shift = 1; shift < 64; shift *= 2) m.quoted ^= m.quoted << shift;
  return m;
}

#if defined(__x86_64__)
// The same, 32 bytes to a register where the processor has them, and the
// quotes' parities by one carry-less product.
[[gnu::target("avx2,pclmul")]] WindowMasks MasksAvx2(const uint8_t* p) noexcept {
  using Bytes = uint8_t __attribute__((vector_size(32)));
  using Chars = char __attribute__((vector_size(32)));
  WindowMasks m{};
  for (int k = 0; k < 2; ++k) {
    Bytes v;
    std::memcpy(&v, p + 32 * k, sizeof v);
    const Bytes x = v | 0x20;
    const int at = 32 * k;
    const Chars hits[] = {reinterpret_cast<Chars>(v == '"'), reinterpret_cast<Chars>(v == '\\'),
                          reinterpret_cast<Chars>(x == '{'), reinterpret_cast<Chars>(x == '}'),
                          reinterpret_cast<Chars>((v == ' ') | (v == '\n') | (v == '\t') | (v == '\r'))};
    uint64_t* const into[] = {&m.quote, &m.backslash, &m.open, &m.close, &m.space};
    for (int h = 0; h < 5; ++h) *into[h] |= uint64_t{static_cast<uint32_t>(__builtin_ia32_pmovmskb256(hits[h]))} << at;
  }
  using Words = long long __attribute__((vector_size(16)));
  const Words quote = {static_cast<long long>(m.quote), 0};
  const Words ones = {-1, 0};
  m.quoted = static_cast<uint64_t>(__builtin_ia32_pclmulqdq128(quote, ones, 0)[0]);
  return m;
}
// Set before main, perhaps before libgcc's own look at the processor.
const bool kWideMasks = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
}();
#else
WindowMasks MasksAvx2(const uint8_t* p) noexcept { return Masks16(p); }
constexpr bool kWideMasks = false;
#endif

// A block of the file. buf[start - 1] and buf[end] are made the braces
// around its members, and zero padding follows, for the JSON reader to read
// it where it lies.
struct Block {
  std::vector<uint8_t> buf;
  // The syntax check as it stood before the block's first member.
  json::SyntaxCheck check;
  size_t cap = 0;    // bytes it reads into, before the braces' and padding's room
  size_t len = 0;    // bytes in it
  size_t start = 0;  // of its first member; 0 when none began
  size_t end = 0;    // after its last whole member; 0 when none ended
  uint64_t index = 0;

  void Reserve(size_t bytes) {
    cap = bytes;
    buf.resize(cap + 1 + platform::kFileTextPadding);
  }
};

// The states of the syntax check where an allocation's member may begin
// (after its opening brace, after a comma) and where one has ended, and a
// member that stands for a block's members: from where one may begin, the
// members of any block leave the check as it leaves it.
struct CheckStates {
  json::SyntaxCheck afterOpen, afterComma, afterMember;
  CheckStates() {
    afterOpen.Feed(R"({"":{)");
    afterComma.Feed(R"({"":{"":{},)");
    afterMember.Feed(R"({"":{"":{})");
  }
};
const CheckStates& States() {
  static const CheckStates states;
  return states;
}
constexpr std::string_view kStandIn = R"("":{})";

// Where a byte of the document stands, kept from block to block.
class Scanner {
 public:
  // Told where the first member of a block begins; false ends the scan.
  using BlockBegins = std::function<bool(Block& b, size_t at)>;
  explicit Scanner(BlockBegins blockBegins) : blockBegins_(std::move(blockBegins)) {}

  // Whether the byte next scanned lies inside an allocation's object.
  [[nodiscard]] bool InAlloc() const noexcept { return outside_.Handed() == ObjectText::kAlloc; }
  // The text outside the allocations (ObjectText): the rest of the
  // document, each allocation's braces with nothing between them.
  [[nodiscard]] const ObjectText& Outside() const noexcept { return outside_; }
  // The member being read began here in the current block (kNone between
  // members).
  size_t memberStart = kNone;
  uint64_t members = 0;  // ended so far

  // Scans b.buf[from, to). False on what it does not cut. A block holds
  // the members of one allocation only: once one that holds members ends,
  // the scan stops, `stop` the byte after the allocation's closing brace.
  bool Scan(Block& b, size_t from, size_t to, size_t& stop) {
    const uint8_t* p = b.buf.data();
    size_t i = from;
    winBase_ = kNone;  // a mask holds for one call's bytes
    size_t slowTo = 0;
    while (i < to) {
      if (!InAlloc()) {
        if (b.end != 0) {
          stop = i;
          return true;
        }
        if (outside_.Ended()) {
          // A root that is not an object holds no allocation; after the
          // root, only white space may follow, which the check sees.
          if (!outside_.IsObject()) return false;
          i = to;
          continue;
        }
        i += outside_.Feed(p + i, to - i);
        if (const auto begun = outside_.TakeBegun(); begun && begun->first == 'n') nulled_ = true;
        if (InAlloc()) state_ = State::kNameOrEnd;
        continue;
      }
      // The byte after a backslash that ended the last bytes of a name.
      if (escape_ && state_ == State::kName) {
        escape_ = false;
        ++i;
        continue;
      }
      // Nearly every window of 64 bytes holds no backslash, and is read by
      // its masks alone; one that holds one is read a byte that may change
      // the state at a time, as is the tail of the bytes.
      if (!escape_ && i >= slowTo && i + 64 <= to) {
        const Step step = Window(b, p, i);
        if (step == Step::kFail) return false;
        if (step == Step::kDone) continue;
        slowTo = i + 64;
      }
      // In a name or an account only quotes, backslashes and brackets
      // change the state: the scan goes from one such byte to the next by
      // a mask of 64 bytes at a time, and in an account stays in this loop
      // until the member ends.
      if (state_ == State::kIn && !escape_) {
        if (!In(b, p, i, to)) break;
        continue;
      }
      if (state_ == State::kName) {
        i = Next(p, i, to);
        if (i == to) break;
      } else {
        // Between members the white space is passed over sixteen bytes at
        // a time.
        i = SkipSpace(p, i, to);
        if (i == to) break;
      }
      const uint8_t c = p[i];
      switch (state_) {
        case State::kNameOrEnd:
        case State::kName0:
          if (IsSpace(c)) break;
          if (c == '"') {
            if (!MemberBegins(b, i)) return false;
            state_ = State::kName;
            break;
          }
          if (c == '}' && state_ == State::kNameOrEnd) {
            EndAlloc();
            break;
          }
          return false;
        case State::kName:
          // An escaped byte is passed over: the name's reader unescapes it.
          if (c == '\\') {
            if (i + 1 == to) {
              escape_ = true;
            } else {
              ++i;
            }
            break;
          }
          if (c == '"') state_ = State::kColon;
          break;
        case State::kColon:
          if (IsSpace(c)) break;
          if (c != ':') return false;
          state_ = State::kValue;
          break;
        case State::kValue:
          if (IsSpace(c)) break;
          if (c != '{') return false;
          valueDepth_ = 1;
          inString_ = escape_ = false;
          state_ = State::kIn;
          break;
        case State::kIn:
          if (inString_) {
            if (escape_) {
              escape_ = false;
            } else if (c == '\\') {
              escape_ = true;
            } else if (c == '"') {
              inString_ = false;
            }
            break;
          }
          if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            ++valueDepth_;
          } else if (c == '}' || c == ']') {
            if (--valueDepth_ == 0) {
              ++members;
              b.end = i + 1;
              memberStart = kNone;
              state_ = State::kAfterMember;
            }
          }
          break;
        case State::kAfterMember:
          if (IsSpace(c)) break;
          if (c == ',') {
            state_ = State::kName0;
            break;
          }
          if (c == '}') {
            EndAlloc();
            break;
          }
          return false;
      }
      ++i;
    }
    return true;
  }

 private:
  enum class State { kNameOrEnd, kName, kColon, kValue, kIn, kAfterMember, kName0 };

  // Bit k is set when p[base + k] may change the state in a name or an
  // account: a quote, a backslash or a bracket ('|' too, which the loops
  // pass over).
  static uint64_t Mask(const uint8_t* p) noexcept {
    // The compiler's vectors, one register of sixteen bytes on x86-64.
    using Bytes = uint8_t __attribute__((vector_size(16)));
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      Bytes v;
      std::memcpy(&v, p + 16 * k, sizeof v);
      // '[' '\\' ']' and '{' '|' '}' differ by 0x20 only.
      const Bytes x = v | 0x20;
      m |= Bits((v == '"') | (x == '{') | (x == '|') | (x == '}')) << (16 * k);
    }
    return m;
  }

  // The first byte at or after i that may change the state, or `to`.
  size_t Next(const uint8_t* p, size_t i, size_t to) noexcept {
    for (;;) {
      if (i >= winBase_ && i - winBase_ < 64) {
        if (const uint64_t m = winMask_ >> (i - winBase_); m != 0) {
          return std::min(to, i + static_cast<size_t>(__builtin_ctzll(m)));
        }
        i = winBase_ + 64;
      }
      if (i >= to) return to;
      if (i + 64 > to) {
        // The block's tail, short of a whole mask.
        while (i < to && !MayChange(p[i])) ++i;
        return i;
      }
      winBase_ = i;
      winMask_ = Mask(p + i);
    }
  }

  static bool MayChange(uint8_t c) noexcept {
    const uint8_t x = c | 0x20;
    return c == '"' || x == '{' || x == '|' || x == '}';
  }

  // Scans an account from i, not after a backslash, until its member ends
  // (true, i after it) or the bytes do (false). Where 64 bytes hold no
  // backslash the strings in them are known from the quotes alone, and
  // only the brackets outside them are visited: most accounts end in the
  // first such window.
  bool In(Block& b, const uint8_t* p, size_t& i, size_t to) noexcept {
    for (;;) {
      if (i + 64 <= to) {
        const WindowMasks m = kWideMasks ? MasksAvx2(p + i) : Masks16(p + i);
        if (m.backslash == 0) {
          // Set from an opening quote up to its closing one.
          const uint64_t strings = m.quoted ^ (inString_ ? ~uint64_t{0} : 0);
          for (uint64_t brackets = (m.open | m.close) & ~strings; brackets != 0; brackets &= brackets - 1) {
            const int k = __builtin_ctzll(brackets);
            if ((m.open >> k & 1) != 0) {
              ++valueDepth_;
            } else if (--valueDepth_ == 0) {
              i += static_cast<size_t>(k) + 1;
              inString_ = false;
              return Ended(b, i);
            }
          }
          inString_ ^= (m.quoted >> 63) != 0;
          i += 64;
          continue;
        }
      }
      // A window with a backslash, or the bytes' tail: one byte that may
      // change the state at a time.
      i = Next(p, i, to);
      if (i == to) return false;
      const uint8_t c = p[i++];
      if (inString_) {
        if (c == '\\') {
          if (i == to) {
            escape_ = true;
            return false;
          }
          ++i;
        } else if (c == '"') {
          inString_ = false;
        }
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++valueDepth_;
      } else if (c == '}' || c == ']') {
        if (--valueDepth_ == 0) return Ended(b, i);
      }
    }
  }

  enum class Step { kDone, kSlow, kFail };

  // Bits from k up (none at 64).
  static uint64_t From(int k) noexcept { return k >= 64 ? 0 : ~uint64_t{0} << k; }

  // Reads p[i, i + 64) by its masks, i then after the bytes read (the
  // window, or the allocation's closing brace): kSlow, i unchanged, when a
  // backslash is among them, and kFail on what it does not cut. Without
  // escapes the strings are known from the quotes alone: in an account
  // only the brackets outside them are visited, and between accounts
  // every byte but white space and a name's text, each as the byte-wise
  // scan takes it.
  Step Window(Block& b, const uint8_t* p, size_t& i) {
    const WindowMasks w = kWideMasks ? MasksAvx2(p + i) : Masks16(p + i);
    if (w.backslash != 0) return Step::kSlow;
    const uint64_t quote = w.quote, open = w.open, close = w.close, space = w.space;
    // Set after every byte that leaves the scan in a string: from an
    // opening quote up to its closing one.
    const bool inString = state_ == State::kName || (state_ == State::kIn && inString_);
    const uint64_t strings = w.quoted ^ (inString ? ~uint64_t{0} : 0);
    const uint64_t brackets = (open | close) & ~strings;
    const uint64_t tokens = quote | (~strings & ~space);
    int k = 0;  // the next byte to visit
    for (;;) {
      if (state_ == State::kIn) {
        uint64_t m = brackets & From(k);
        for (; m != 0; m &= m - 1) {
          const int at = __builtin_ctzll(m);
          if ((open >> at & 1) != 0) {
            ++valueDepth_;
          } else if (--valueDepth_ == 0) {
            k = at + 1;
            break;
          }
        }
        if (m == 0) {
          inString_ = (strings >> 63) != 0;
          i += 64;
          return Step::kDone;
        }
        inString_ = false;
        Ended(b, i + static_cast<size_t>(k));
        continue;
      }
      if (state_ == State::kAfterMember) {
        // Nearly every gap between accounts is a comma, a name, a colon and
        // the next account's brace, the tokens the switch below would step
        // through one at a time, and fits in a window: one that holds only
        // its start is left for the next, which begins with it.
        const uint64_t opens = open & ~strings & From(k);
        if (opens == 0 && k > 0) {
          i += static_cast<size_t>(k);
          return Step::kDone;
        }
        if (opens != 0) {
          const int o = __builtin_ctzll(opens);
          uint64_t g = tokens & From(k) & ((uint64_t{1} << o) - 1);
          int at[4];
          int n = 0;
          for (; n < 4 && g != 0; ++n) {
            at[n] = __builtin_ctzll(g);
            g &= g - 1;
          }
          if (n == 4 && g == 0) {
            const uint8_t* q = p + i;
            if (q[at[0]] == ',' && q[at[1]] == '"' && q[at[2]] == '"' && q[at[3]] == ':') {
              if (!MemberBegins(b, i + static_cast<size_t>(at[1]))) return Step::kFail;
              valueDepth_ = 1;
              inString_ = escape_ = false;
              state_ = State::kIn;
              k = o + 1;
              continue;
            }
          }
        }
      }
      const uint64_t m = tokens & From(k);
      if (m == 0) {
        i += 64;
        return Step::kDone;
      }
      const int at = __builtin_ctzll(m);
      k = at + 1;
      const uint8_t c = p[i + static_cast<size_t>(at)];
      switch (state_) {
        case State::kNameOrEnd:
        case State::kName0:
          if (c == '"') {
            if (!MemberBegins(b, i + static_cast<size_t>(at))) return Step::kFail;
            state_ = State::kName;
            break;
          }
          if (c == '}' && state_ == State::kNameOrEnd) {
            EndAlloc();
            i += static_cast<size_t>(k);
            return Step::kDone;
          }
          return Step::kFail;
        case State::kName:
          // A name's text is in a string: its closing quote comes next.
          state_ = State::kColon;
          break;
        case State::kColon:
          if (c != ':') return Step::kFail;
          state_ = State::kValue;
          break;
        case State::kValue:
          if (c != '{') return Step::kFail;
          valueDepth_ = 1;
          inString_ = escape_ = false;
          state_ = State::kIn;
          break;
        case State::kAfterMember:
          if (c == ',') {
            state_ = State::kName0;
            break;
          }
          if (c == '}') {
            EndAlloc();
            i += static_cast<size_t>(k);
            return Step::kDone;
          }
          return Step::kFail;
        case State::kIn:
          break;
      }
    }
  }

  // The member ended before i.
  bool Ended(Block& b, size_t i) noexcept {
    ++members;
    b.end = i;
    memberStart = kNone;
    state_ = State::kAfterMember;
    return true;
  }

  // The allocation's closing brace: the text outside it goes on.
  void EndAlloc() { outside_.EndHand("{}"); }

  // A member begins at b.buf[at]: the first of its block told of.
  bool MemberBegins(Block& b, size_t at) {
    memberStart = at;
    if (b.start != 0) return true;
    b.start = at;
    return blockBegins_(b, at);
  }

 public:
  // The member being read ended where it was read on by itself
  // (BlockReader::ReadLarge).
  void EndLargeMember() noexcept {
    ++members;
    memberStart = kNone;
    state_ = State::kAfterMember;
    valueDepth_ = 0;
    inString_ = escape_ = false;
  }

  // Whether an allocation was given as null since the last call.
  bool TakeNulled() noexcept { return std::exchange(nulled_, false); }

 private:
  BlockBegins blockBegins_;
  ObjectText outside_{ObjectText::Root()};
  State state_ = State::kNameOrEnd;
  int valueDepth_ = 0;  // in a member's account
  bool inString_ = false, escape_ = false;
  bool nulled_ = false;  // an allocation was given as null
  size_t winBase_ = kNone;  // of the bytes winMask_ holds
  uint64_t winMask_ = 0;
};

class BlockReader {
 public:
  BlockReader(platform::File& file, uint64_t size, size_t budget, AllocStreamReceiver& receiver,
              const BlockProgress& progress)
      : file_(file),
        size_(size),
        receiver_(receiver),
        progress_(progress),
        scanner_([this](Block& b, size_t at) { return BlockBegins(b, at); }) {
    const size_t workers = std::clamp<size_t>(platform::UsableProcessors(), 1, 16);
    // Four blocks a worker: as many again as are being parsed wait filled
    // or empty, so neither the reader nor a parser waits for the other.
    // The blocks take a quarter of the budget, the parsers' work as much.
    blocks_.resize(4 * workers);
    blockCap_ = std::clamp<size_t>(budget / (4 * blocks_.size()), size_t{16} << 10, size_t{1} << 20);
    // One member may take more than a block: the block grows for it, up to
    // a quarter of the budget, past which it is read on by itself.
    maxBlock_ = std::max(blockCap_, budget / 4);
    restCap_ = std::max<size_t>(budget / 8, size_t{1} << 20);
  }

  std::vector<Block>& Blocks() { return blocks_; }
  [[nodiscard]] bool Grown(const Block& b) const noexcept { return b.cap > blockCap_; }

  // Fills `b` with whole members: true when it holds some, false when the
  // file is read to its end, an error when the file is not cut (or is not
  // what it was). Called by one thread at a time.
  Result<bool> Fill(Block& b) {
    while (offset_ < size_) {
      if (b.cap == 0) b.Reserve(blockCap_);
      b.index = next_;
      b.start = b.end = 0;
      b.len = 1;
      fed_ = 1;
      scanner_.memberStart = kNone;
      if (!carry_.empty()) {
        if (carry_.size() + 1 > b.cap) b.Reserve(std::max(b.cap, carry_.size() * 2));
        std::memcpy(b.buf.data() + 1, carry_.data(), carry_.size());
        b.len += carry_.size();
        b.start = 1;
        scanner_.memberStart = 1;
        carry_.clear();
        if (!BlockBegins(b, 1)) return InOrder();
      }
      // After an allocation the bytes go on into the block: another may
      // follow.
      while (offset_ < size_) {
        if (b.len == b.cap) {
          if (b.end != 0) break;
          if (scanner_.memberStart == kNone) {
            // Nothing in it to keep: what lay outside the allocation is in
            // the scanner's text, once checked.
            if (!Check(b, b.len)) return InOrder();
            b.len = 1;
            fed_ = 1;
            continue;
          }
          // No whole member yet: the block grows for the one it holds, and
          // past the largest block the member is read on by itself.
          if (b.cap >= maxBlock_) {
            RETURN_IF_ERROR(ReadLarge(b));
            continue;
          }
          Block grown;
          grown.Reserve(std::min(maxBlock_, 2 * b.cap));
          std::memcpy(grown.buf.data(), b.buf.data(), b.len);
          grown.len = b.len;
          grown.start = b.start;
          grown.index = b.index;
          grown.check = b.check;
          b = std::move(grown);
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(b.cap - b.len, size_ - offset_));
        ASSIGN_OR_RETURN(size_t n, file_.ReadSome(std::span(b.buf).subspan(b.len, want), offset_));
        if (n == 0) return InOrder();  // the file shrank
        size_t stop = kNone;
        if (!scanner_.Scan(b, b.len, b.len + n, stop)) return InOrder();
        // What the text outside the accounts keeps (the values some reader
        // takes) outgrew its bound: read whole, unless a fault was met.
        if (scanner_.Outside().Text().size() > restCap_) return check_.Fault() ? InOrder() : ReadWhole();
        // The accounts handed over so far lie in earlier blocks: a null
        // allocation drops them, and those of a later one, numbered from
        // this block on, count.
        if (scanner_.TakeNulled()) receiver_.DropBefore(b.index << 32);
        // The bytes after an allocation that ended the block are read again
        // into the next.
        if (stop != kNone) n = stop - b.len;
        offset_ += n;
        b.len += n;
        if (stop != kNone) break;
      }
      if (b.end == 0) {
        // The file ended and no member ended in the block: it ended inside
        // an allocation, or the block lies wholly outside them.
        if (scanner_.InAlloc() || !Check(b, b.len)) return InOrder();
        continue;
      }
      // The block's members are checked by its worker; this check goes on
      // from the state they leave it in.
      check_.FeedAs(kStandIn, b.end - b.start);
      fed_ = b.end;
      const size_t carried = scanner_.InAlloc() && scanner_.memberStart != kNone ? scanner_.memberStart : b.len;
      if (!Check(b, carried)) return InOrder();
      carry_.assign(b.buf.begin() + static_cast<ptrdiff_t>(carried), b.buf.begin() + static_cast<ptrdiff_t>(b.len));
      if (progress_) progress_(offset_, size_, scanner_.members);
      b.buf[b.start - 1] = '{';
      b.buf[b.end] = '}';
      std::memset(b.buf.data() + b.end + 1, 0, platform::kFileTextPadding);
      ++next_;
      return true;
    }
    return false;
  }

  // Whether the file was read to its end and is well-formed, its root an
  // object. At the end of the reading.
  [[nodiscard]] bool Whole() {
    return offset_ == size_ && scanner_.Outside().Ended() && scanner_.Outside().IsObject() && !check_.End();
  }
  // The document with its allocations empty.
  [[nodiscard]] const std::string& Rest() const noexcept { return scanner_.Outside().Text(); }

 private:
  // Reads the member that outgrew the largest block, whose first bytes b
  // holds, on by itself to its end, its storage handed over as it is read
  // (large_member.h), as the member numbered by b's index; b then starts
  // afresh from the bytes after it, under the next index.
  Result<void> ReadLarge(Block& b) {
    const size_t from = scanner_.memberStart;
    if (!Check(b, from)) return InOrder();
    bool beyond = false;
    const auto end = ReadLargeMember(file_, size_, offset_, common::BytesView(b.buf.data() + from, b.len - from),
                                     b.index << 32, receiver_, blockCap_, restCap_, check_, beyond);
    if (!end) return beyond && !check_.Fault() ? ReadWhole() : InOrder();
    offset_ = *end;
    scanner_.EndLargeMember();
    b = Block();
    b.Reserve(blockCap_);
    b.index = ++next_;
    b.len = 1;
    fed_ = 1;
    if (progress_) progress_(offset_, size_, scanner_.members);
    return {};
  }

  // Feeds the check the bytes of b up to `to` that it has not seen; false
  // once the text has a fault.
  bool Check(const Block& b, size_t to) {
    if (to > fed_) {
      check_.Feed(std::string_view(reinterpret_cast<const char*>(b.buf.data() + fed_), to - fed_));
      fed_ = to;
    }
    return !check_.Fault();
  }

  // The first member of b begins at b.buf[at]: the check, fed up to it,
  // must stand where an allocation's member may begin, and goes to b's
  // worker as it stands.
  bool BlockBegins(Block& b, size_t at) {
    if (!Check(b, at) || !(check_.SameState(States().afterOpen) || check_.SameState(States().afterComma))) {
      return false;
    }
    b.check = check_;
    return true;
  }

  platform::File& file_;
  uint64_t size_;
  AllocStreamReceiver& receiver_;
  const BlockProgress& progress_;
  uint64_t offset_ = 0;
  uint64_t next_ = 0;  // index of the next block
  size_t blockCap_, maxBlock_, restCap_;
  std::vector<Block> blocks_;
  std::vector<uint8_t> carry_;
  // Every byte of the file is fed to it, in order, but the members of the
  // blocks: their workers check those, and it is fed a stand-in for them.
  json::SyntaxCheck check_;
  size_t fed_ = 1;  // the bytes of the block being filled that it has seen
  Scanner scanner_;
};

// The accounts of a block in the shape nearly every file gives them, read
// straight from its bytes: names of 40 hex digits, and accounts of
// "balance", "nonce", "code" and "storage" each at most once, every value
// a string without escapes and the storage's slots too. Each value goes
// through the same conversion as the JSON reader's record hands it to, so
// what this takes it reads as that does; anything else (escapes, other or
// repeated names, numbers, null, a value a conversion refuses, a missing
// balance) makes it give up, and the block is read by the JSON reader,
// which also gives every fault its message. Every byte it takes is one of
// the few this grammar allows, so a block it reads is well-formed JSON.
class PlainAccounts {
 public:
  // `text` is followed by the block's zero padding.
  explicit PlainAccounts(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {}

  // Reads the block's accounts into the first of `run`'s, which it adds
  // to as needed; how many, or none when it gives up.
  size_t Read(std::vector<TakenAccount>& run, uint64_t base) {
    n_ = 0;
    return ReadAll(run, base) ? n_ : 0;
  }

 private:
  // The next account, in the room of one of an earlier block's, which
  // keeps its code's buffer.
  TakenAccount& Next(std::vector<TakenAccount>& run) {
    if (n_ == run.size()) {
      ++n_;
      return run.emplace_back();
    }
    TakenAccount& a = run[n_++];
    GenesisAccount& account = a.account;
    account.Code.clear();
    account.Storage.reset();
    account.Balance.reset();
    account.Nonce = 0;
    account.PrivateKey.clear();
    return a;
  }

  bool ReadAll(std::vector<TakenAccount>& run, uint64_t base) {
    if (!Eat('{')) return false;
    for (;;) {
      std::string_view name;
      if (!String(name) || !Eat(':')) return false;
      TakenAccount& a = Next(run);
      a.member = base + n_ - 1;
      if (!Address(name, a.address) || !Account(a.account)) return false;
      Space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') break;
      if (c != ',') return false;
    }
    // The block's text ends with the brace around its members.
    return p_ == end_;
  }

  // Between the tokens of a file written with indents lie runs of white
  // space, passed over sixteen bytes at a time.
  void Space() noexcept {
    if (p_ == end_ || !IsSpace(static_cast<uint8_t>(*p_))) return;
    p_ += SkipSpace(reinterpret_cast<const uint8_t*>(p_), 0, static_cast<size_t>(end_ - p_));
  }

  bool Eat(char c) noexcept {
    Space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string's text, which must hold no backslash: without escapes it is
  // the string's content. Its closing quote is looked for sixteen bytes at
  // a time, into the block's padding past the text's end.
  bool String(std::string_view& out) noexcept {
    if (!Eat('"')) return false;
    const char* from = p_;
    using Bytes = char __attribute__((vector_size(16)));
    for (;;) {
      if (p_ >= end_) return false;
      Bytes v;
      std::memcpy(&v, p_, sizeof v);
      if (const uint64_t hit = Bits((v == '"') | (v == '\\')); hit != 0) {
        p_ += __builtin_ctzll(hit);
        break;
      }
      p_ += 16;
    }
    if (p_ >= end_ || *p_ == '\\') return false;
    out = std::string_view(from, static_cast<size_t>(p_ - from));
    ++p_;
    return true;
  }

  // Sixteen hex digits of either case into eight bytes at once; false when
  // any is not a hex digit. With `n` below 16, only the first n bytes are
  // digits, and the lanes after them count as zeros (the sixteen bytes
  // are read all the same: the block's padding follows its text).
  static bool Decode16(const char* digits, uint8_t* out, size_t n = 16) noexcept {
    using U8 = uint8_t __attribute__((vector_size(16)));
    using U16 = uint16_t __attribute__((vector_size(16)));
    using Packed = uint8_t __attribute__((vector_size(8)));
    U8 v;
    std::memcpy(&v, digits, sizeof v);
    const U8 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const U8 live = reinterpret_cast<U8>(lane < static_cast<uint8_t>(n));
    const U8 digit = v - '0';
    const U8 letter = (v | 0x20) - 'a';  // 'A' … 'F' and 'a' … 'f' alike
    const U8 isDigit = reinterpret_cast<U8>(digit < 10) & live, isLetter = reinterpret_cast<U8>(letter < 6) & live;
    if (Bits(isDigit | isLetter | ~live) != 0xffff) return false;
    const U8 value = (digit & isDigit) | ((letter + 10) & isLetter);
    // A pair's first digit is the low byte of its 16-bit lane.
    U16 pairs;
    std::memcpy(&pairs, &value, sizeof pairs);
    const Packed bytes = __builtin_convertvector(((pairs & 0xff) << 4) | (pairs >> 8), Packed);
    std::memcpy(out, &bytes, sizeof bytes);
    return true;
  }

  // Two hex digits a byte, n bytes; false on any other character.
  static bool Decode(const char* digits, uint8_t* out, size_t n) noexcept {
    for (; n >= 8; n -= 8, digits += 16, out += 8) {
      if (!Decode16(digits, out)) return false;
    }
    int bad = 0;
    for (size_t i = 0; i < n; ++i) {
      const int hi = common::HexDigitValue(digits[2 * i]), lo = common::HexDigitValue(digits[2 * i + 1]);
      bad |= hi | lo;
      out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return bad >= 0;
  }

  static bool Address(std::string_view name, common::Address& out) {
    if (name.size() == 2 * common::AddressLength) return Decode(name.data(), out.b.data(), out.b.size());
    common::UnprefixedAddress address;
    if (!address.UnmarshalText(name)) return false;
    out = address.ToAddress();
    return true;
  }

  // "0x" and one to sixteen hex digits, the form numbers are written in.
  static bool HexWord(std::string_view s, uint64_t& out) noexcept {
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
    const size_t n = s.size() - 2;
    uint8_t bytes[8];
    if (!Decode16(s.data() + 2, bytes, n)) return false;
    // The digits stand first, zeros after them.
    uint64_t v = 0;
    for (uint8_t b : bytes) v = v << 8 | b;
    out = v >> (4 * (16 - n));
    return true;
  }

  static constexpr unsigned kBalance = 1, kNonce = 2, kCode = 4, kStorage = 8;

  // The member a name stands for, 0 for none; told apart by length and
  // first letter before the rest is compared.
  static unsigned MemberOf(std::string_view key) noexcept {
    auto is = [&](std::string_view name) { return std::memcmp(key.data(), name.data(), name.size()) == 0; };
    switch (key.size()) {
      case 4:
        return is("code") ? kCode : 0;
      case 5:
        return is("nonce") ? kNonce : 0;
      case 7:
        if (key[0] == 'b') return is("balance") ? kBalance : 0;
        return is("storage") ? kStorage : 0;
      default:
        return 0;
    }
  }

  bool Account(GenesisAccount& a) {
    if (!Eat('{')) return false;
    unsigned seen = 0;
    for (;;) {
      std::string_view key;
      if (!String(key) || !Eat(':')) return false;
      const unsigned member = MemberOf(key);
      if (member == 0 || (seen & member) != 0) return false;
      seen |= member;
      if (member == kStorage) {
        if (!Storage(a.Storage.emplace())) return false;
      } else {
        std::string_view value;
        if (!String(value)) return false;
        switch (member) {
          case kBalance:
            if (!Balance(value, a.Balance)) return false;
            break;
          case kNonce:
            if (!Nonce(value, a.Nonce)) return false;
            break;
          default:
            if (!Code(value, a.Code)) return false;
            break;
        }
      }
      Space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') break;
      if (c != ',') return false;
    }
    return (seen & kBalance) != 0;
  }

  static bool Balance(std::string_view s, std::optional<big::Int>& out) {
    if (uint64_t word = 0; HexWord(s, word)) {
      out.emplace(word);
      return true;
    }
    math::HexOrDecimal256 v;
    // A negative balance is the JSON reader's to refuse.
    if (!v.UnmarshalText(s) || v.Value().sign() < 0) return false;
    out.emplace(v.Value());
    return true;
  }

  static bool Nonce(std::string_view s, uint64_t& out) {
    if (HexWord(s, out)) return true;
    math::HexOrDecimal64 v;
    if (!v.UnmarshalText(s)) return false;
    out = v;
    return true;
  }

  static bool Code(std::string_view s, common::Bytes& out) {
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x' && s.size() % 2 == 0) {
      out.resize(s.size() / 2 - 1);
      return Decode(s.data() + 2, out.data(), out.size());
    }
    hexutil::Bytes code;
    if (!code.UnmarshalText(s)) return false;
    out = std::move(static_cast<common::Bytes&>(code));
    return true;
  }

  // A slot or its value as storageJSON reads it: an optional "0x", then
  // an even number of hex digits, at most 64, right-aligned.
  static bool Word(std::string_view s, common::Hash& out) noexcept {
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') s.remove_prefix(2);
    if (s.size() > 2 * common::HashLength || s.size() % 2 != 0) return false;
    const size_t n = s.size() / 2;
    std::memset(out.b.data(), 0, common::HashLength - n);
    return Decode(s.data(), out.b.data() + common::HashLength - n, n);
  }

  bool Storage(StorageMap& out) {
    if (!Eat('{')) return false;
    Space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key, value;
      if (!String(key) || !Eat(':') || !String(value)) return false;
      common::Hash slot, word;
      if (!Word(key, slot) || !Word(value, word)) return false;
      out.insert_or_assign(slot, word);
      Space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  const char* p_;
  const char* end_;
  size_t n_ = 0;
};

// Parses a block's members and hands them to `receiver`; false on any fault.
bool ParseBlock(const Block& b, AllocStreamReceiver& receiver) {
  const std::string_view text(reinterpret_cast<const char*>(b.buf.data() + b.start - 1), b.end - b.start + 2);
  // A worker parses one block after another: the accounts of each go into
  // the room of the last (thousands of them, which a fresh array moved at
  // every doubling), owned through the platform's hook, which registers no
  // destructor with the C++ library.
  constinit thread_local platform::ThreadOwned<std::vector<TakenAccount>> owned;
  std::vector<TakenAccount>& run = owned.Get();
  const uint64_t base = b.index << 32;
  if (const size_t n = PlainAccounts(text).Read(run, base); n != 0) {
    const bool taken = receiver.Take(std::span(run).first(n));
    // The next block's accounts reuse these, codes' buffers and all, but
    // the storage goes back at once, and everything after a block grown
    // for a large member.
    if (text.size() > (size_t{1} << 20)) {
      run.clear();
    } else {
      for (TakenAccount& a : std::span(run).first(n)) a.account.Storage.reset();
    }
    return taken;
  }
  // Not all of the plain shape: the JSON reader reads the block from its
  // start, which also gives any fault in it. Its members are held to the
  // syntax check as it stood before them, and must leave it as a member
  // leaves it. (A block the plain reader takes needs no check: every byte
  // it takes is one that its grammar allows, a comma-separated list of
  // members of names and values in strings of hex digits and signs, which
  // from where a member may begin leaves the check as a member does.)
  run.clear();
  if (json::SyntaxCheck check = b.check;
      !check.Feed(text.substr(1, text.size() - 2)) || !check.SameState(States().afterMember)) {
    return false;
  }
  // The block stands where the allocation stands, inside the document's
  // root: accounts are held to the nesting limit as when read in place.
  auto read = json::Parse(
      text,
      [&](json::Value& v) {
        return v.ForEachMember([&](std::string_view name, json::Value& m) -> Result<void> {
          common::UnprefixedAddress address;
          if (!address.UnmarshalText(name)) return InOrder();
          TakenAccount& a = run.emplace_back();
          a.member = base + run.size() - 1;
          a.address = address.ToAddress();
          return a.account.ReadJSON(m);
        });
      },
      json::ParseOptions{.in_file_text = true, .outer_depth = 1});
  const bool taken = read && !run.empty() && receiver.Take(run);
  // The accounts' own memory (codes, storage) goes back at once.
  run.clear();
  return taken;
}

}  // namespace

Result<void> Genesis::UnmarshalJSONInBlocks(const std::string& path, AllocStreamReceiver& receiver,
                                            size_t budget, const BlockProgress& progress) {
  // Pipes and devices are read in order, and not opened here: a FIFO's
  // writer would hand its data to this open.
  if (!platform::IsRegularFile(path)) return InOrder();
  auto file = platform::File::Open(path, platform::File::Mode::ReadOnly);
  if (!file) return InOrder();
  auto size = file->Size();
  if (!size || *size == 0) return InOrder();
  BlockReader reader(*file, *size, budget, receiver, progress);
  // Every worker takes whichever work there is, the reading first: the
  // reading is one thread's at a time and bounds the whole, so it never
  // waits for a batch of parses to end, nor they for it. A block goes from
  // empty to filled to parsed and back; a worker waits only while the
  // reading is another's and nothing filled is left (or every block is
  // being parsed), so whatever the number of threads the pool gives, even
  // one, the work goes on.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Block*> empty;
  std::deque<Block*> filled;
  for (Block& b : reader.Blocks()) empty.push_back(&b);
  bool reading = false, ended = false, failed = false;
  // Whether the reading ended on what is to be read whole, and whether a
  // block had a fault.
  bool readWhole = false, parseFailed = false;
  // Grown blocks filled and not yet parsed: no block is begun while one
  // is, so at most two, half the budget, are held at a time.
  size_t grown = 0;
  const size_t tasks = std::clamp<size_t>(platform::UsableProcessors(), 1, 16);
  workers::ParallelFor(tasks, [&](size_t) {
    std::unique_lock lock(mu);
    for (;;) {
      // A reading that ended on what is to be read whole still has its
      // blocks parsed: one of them may hold the fault that led the scan
      // astray (a stray bracket that closed the allocation early), whose
      // message the in-order read gives in bounded memory. With one worker
      // the reading runs ahead of every parse.
      if (parseFailed || (failed && !readWhole)) return;
      if (!ended && !reading && !empty.empty() && grown == 0) {
        Block* b = empty.back();
        empty.pop_back();
        reading = true;
        lock.unlock();
        Result<bool> more = reader.Fill(*b);
        lock.lock();
        reading = false;
        if (!more || !*more) {
          empty.push_back(b);
          ended = true;
          if (!more) {
            failed = true;
            readWhole = more.error().Is(ErrReadWhole);
          }
        } else {
          if (reader.Grown(*b)) ++grown;
          filled.push_back(b);
        }
        changed.notify_all();
        continue;
      }
      if (!filled.empty()) {
        Block* b = filled.front();
        filled.pop_front();
        lock.unlock();
        const bool ok = ParseBlock(*b, receiver);
        const bool wasGrown = reader.Grown(*b);
        // A block grown for a large member is given back once parsed.
        if (wasGrown) *b = Block();
        lock.lock();
        if (wasGrown) --grown;
        empty.push_back(b);
        if (!ok) failed = parseFailed = true;
        changed.notify_all();
        continue;
      }
      if (ended) return;
      changed.wait(lock);
    }
  });
  if (failed) return readWhole && !parseFailed ? ReadWhole() : InOrder();
  if (!reader.Whole()) return InOrder();
  Genesis rest;
  if (!rest.UnmarshalJSON(std::string_view(reader.Rest()))) return InOrder();
  // A second "alloc" after the first would be read into the map.
  if (rest.Alloc && !rest.Alloc->empty()) return InOrder();
  *this = std::move(rest);
  return {};
}

bool Genesis::VerkleByHead(const std::string& path) {
  // The members before the allocation of a file this system writes are a
  // few hundred bytes; a head longer than this is not worth the look.
  constexpr size_t kMaxHead = size_t{1} << 20;
  if (!platform::IsRegularFile(path)) return false;
  auto file = platform::File::Open(path, platform::File::Mode::ReadOnly);
  if (!file) return false;
  auto size = file->Size();
  if (!size) return false;
  ObjectText head(ObjectText::Root());
  json::SyntaxCheck check;
  std::vector<uint8_t> piece(size_t{4} << 10);
  uint64_t offset = 0;
  while (head.Handed() != ObjectText::kAlloc) {
    if (head.Ended() || offset >= *size || offset > kMaxHead) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), *size - offset));
    auto n = file->ReadSome(std::span(piece).first(want), offset);
    if (!n || *n == 0) return false;
    // Up to where the allocation opens, or the text ends.
    size_t used = 0;
    while (used < *n && head.Handed() != ObjectText::kAlloc && !head.Ended()) {
      used += head.Feed(piece.data() + used, *n - used);
      (void)head.TakeBegun();
    }
    if (!check.Feed(std::string_view(reinterpret_cast<const char*>(piece.data()), used))) return false;
    offset += *n;
  }
  // The head with the allocation left empty, the document closed after it.
  head.EndHand("{}");
  (void)head.Feed(reinterpret_cast<const uint8_t*>("}"), 1);
  Genesis g;
  return g.UnmarshalJSON(std::string_view(head.Text())) && g.IsVerkle();
}

}  // namespace quenbar::genesisT
