// Genesis::UnmarshalJSONInBlocks: a genesis file read in blocks of bounded
// size, never whole.
//
// One thread reads the file into reused blocks and scans every byte once,
// knowing strings and escapes, for where the allocation's members begin and
// end. A block ends after its last whole member; the member it cut goes to
// the front of the next block. Each block's members, wrapped in braces,
// are one JSON object standing where the allocation stands, parsed in full
// on a worker while the reading thread fills the next batch of blocks. The
// bytes outside the allocation, with "alloc":{} in its place, are the rest
// of the document, read by the ordinary reader at the end.
//
// The scan only finds boundaries: everything between a member's first and
// last byte lies in one block, which the JSON reader checks in full; the
// scan checks what lies between blocks (white space and one comma). What
// it does not expect ends the read, and the caller reads the file in order.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/file.h"
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/workers/workers.h"
#include "json/json.h"
#include "params/types/genesisT/genesis.h"

namespace quenbar::genesisT {

namespace {

constexpr ErrorKind ErrReadInOrder{"genesisT: file to be read in order"};
Unexpected InOrder() { return Unexpected(Error(ErrReadInOrder)); }

bool IsSpace(uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr size_t kNone = SIZE_MAX;

// A block of the file. buf[start - 1] and buf[end] are made the braces
// around its members, and zero padding follows, for the JSON reader to read
// it where it lies.
struct Block {
  std::vector<uint8_t> buf;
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

// Where a byte of the document stands, kept from block to block.
class Scanner {
 public:
  enum class Phase { kBefore, kAlloc, kAfter };

  [[nodiscard]] Phase phase() const noexcept { return phase_; }
  // The member being read began here in the current block (kNone between
  // members).
  size_t memberStart = kNone;
  uint64_t members = 0;  // ended so far

  // Scans b.buf[from, to). Bytes outside the allocation are appended to
  // `rest`, the allocation's braces with nothing between them. False on
  // what it does not cut.
  bool Scan(Block& b, size_t from, size_t to, std::string& rest) {
    const uint8_t* p = b.buf.data();
    size_t i = from;
    winBase_ = kNone;  // a mask holds for one call's bytes
    while (i < to) {
      if (phase_ != Phase::kAlloc) {
        if (!Before(p[i], rest)) return false;
        ++i;
        continue;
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
      }
      const uint8_t c = p[i];
      switch (state_) {
        case State::kNameOrEnd:
        case State::kName0:
          if (IsSpace(c)) break;
          if (c == '"') {
            memberStart = i;
            if (b.start == 0) b.start = i;
            state_ = State::kName;
            break;
          }
          if (c == '}' && state_ == State::kNameOrEnd) {
            EndAlloc(rest);
            break;
          }
          return false;
        case State::kName:
          // Addresses need no escapes; a name with one is left to the
          // in-order read.
          if (c == '\\') return false;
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
            EndAlloc(rest);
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
    // The compiler's vectors, one register of sixteen bytes on x86-64;
    // each lane's compare is all ones or zero, and eight lanes' high bits
    // are gathered into a byte by one product.
    using Bytes = uint8_t __attribute__((vector_size(16)));
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      Bytes v;
      std::memcpy(&v, p + 16 * k, sizeof v);
      // '[' '\\' ']' and '{' '|' '}' differ by 0x20 only.
      const Bytes x = v | 0x20;
      const Bytes hit = (Bytes)((v == '"') | (x == '{') | (x == '|') | (x == '}'));
      uint64_t lanes[2];
      std::memcpy(lanes, &hit, sizeof lanes);
      for (int h = 0; h < 2; ++h) {
        m |= (((lanes[h] & 0x8080808080808080ULL) * 0x0002040810204081ULL) >> 56) << (16 * k + 8 * h);
      }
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
  // (true, i after it) or the bytes do (false).
  bool In(Block& b, const uint8_t* p, size_t& i, size_t to) noexcept {
    for (;;) {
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
        if (--valueDepth_ == 0) {
          ++members;
          b.end = i;
          memberStart = kNone;
          state_ = State::kAfterMember;
          return true;
        }
      }
    }
  }

  void EndAlloc(std::string& rest) {
    rest.push_back('}');
    phase_ = Phase::kAfter;
  }

 public:
  // Scans bytes after the allocation, which are the rest of the document.
  bool ScanRest(const uint8_t* p, size_t n, std::string& rest) {
    for (size_t i = 0; i < n; ++i) {
      if (!Before(p[i], rest)) return false;
    }
    return true;
  }

 private:

  // A byte outside the allocation: kept, and watched for the root object's
  // member named "alloc".
  bool Before(uint8_t c, std::string& rest) {
    rest.push_back(static_cast<char>(c));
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
          // An escaped name could spell "alloc": left to the in-order read.
          if (keyEscaped_) return false;
          if (std::string_view(rest).substr(keyStart_) == "\"alloc\"") {
            // A second allocation is left to the in-order read.
            if (phase_ == Phase::kAfter) return false;
            afterKey_ = 1;
          }
        }
      }
      return true;
    }
    if (afterKey_ != 0) {
      if (IsSpace(c)) return true;
      if (afterKey_ == 1 && c == ':') {
        afterKey_ = 2;
        return true;
      }
      // An allocation that is not an object is left to the in-order read.
      if (afterKey_ != 2 || c != '{') return false;
      afterKey_ = 0;
      phase_ = Phase::kAlloc;
      state_ = State::kNameOrEnd;
      return true;
    }
    switch (c) {
      case '"':
        inString_ = true;
        if (depth_ == 1 && expectKey_) {
          inKey_ = true;
          keyEscaped_ = false;
          keyStart_ = rest.size() - 1;
          expectKey_ = false;
        }
        return true;
      case '{':
        if (++depth_ == 1) expectKey_ = true;
        return true;
      case '[':
        return ++depth_ > 1;  // the root is an object
      case '}':
      case ']':
        // A document that ends before its allocation is left to the
        // in-order read.
        return --depth_ > 0 || (depth_ == 0 && phase_ == Phase::kAfter);
      case ',':
        if (depth_ == 1) expectKey_ = true;
        return true;
      default:
        return depth_ > 0 || IsSpace(c);
    }
  }

  Phase phase_ = Phase::kBefore;
  State state_ = State::kNameOrEnd;
  int depth_ = 0;       // outside the allocation
  int valueDepth_ = 0;  // in a member's account
  bool inString_ = false, escape_ = false;
  bool expectKey_ = false, inKey_ = false, keyEscaped_ = false;
  size_t keyStart_ = 0;
  size_t winBase_ = kNone;  // of the bytes winMask_ holds
  uint64_t winMask_ = 0;
  int afterKey_ = 0;  // 1: after the name "alloc", 2: after its colon
};

class BlockReader {
 public:
  BlockReader(platform::File& file, uint64_t size, size_t budget, const BlockProgress& progress)
      : file_(file), size_(size), progress_(progress) {
    const size_t workers = std::clamp<size_t>(platform::UsableProcessors(), 1, 16);
    perBatch_ = 2 * workers;
    // Two batches of blocks, and as much again for the parsers' work.
    blockCap_ = std::clamp<size_t>(budget / (8 * perBatch_), size_t{16} << 10, size_t{1} << 20);
    // One member may take more than a block: the block grows for it, up to
    // a quarter of the budget.
    maxBlock_ = std::max(blockCap_, budget / 4);
    restCap_ = std::max<size_t>(budget / 8, size_t{1} << 20);
    for (auto& batch : batches_) batch.resize(perBatch_);
  }

  std::vector<Block>& Batch(size_t which) { return batches_[which]; }

  // Fills the blocks of a batch with whole members; the number filled, or
  // an error when the file is not cut (or is not what it was).
  Result<size_t> Fill(std::vector<Block>& batch) {
    size_t count = 0;
    while (count < batch.size() && scanner_.phase() != Scanner::Phase::kAfter && offset_ < size_) {
      Block& b = batch[count];
      // A block grown for a large member is given back once parsed.
      if (b.cap > blockCap_) b = Block();
      if (b.cap == 0) b.Reserve(blockCap_);
      b.index = next_;
      b.start = b.end = 0;
      b.len = 1;
      scanner_.memberStart = kNone;
      if (!carry_.empty()) {
        if (carry_.size() + 1 > b.cap) b.Reserve(std::max(b.cap, carry_.size() * 2));
        std::memcpy(b.buf.data() + 1, carry_.data(), carry_.size());
        b.len += carry_.size();
        b.start = 1;
        scanner_.memberStart = 1;
        carry_.clear();
      }
      while (scanner_.phase() != Scanner::Phase::kAfter && offset_ < size_) {
        if (b.len == b.cap) {
          if (b.end != 0) break;
          if (scanner_.memberStart == kNone) {
            // Nothing in it to keep: what lay outside the allocation is in
            // rest_, and what lay between members was checked.
            b.len = 1;
            continue;
          }
          // No whole member yet: the block grows for the one it holds.
          if (b.cap >= maxBlock_) return InOrder();
          Block grown;
          grown.Reserve(std::min(maxBlock_, 2 * b.cap));
          std::memcpy(grown.buf.data(), b.buf.data(), b.len);
          grown.len = b.len;
          grown.start = b.start;
          grown.index = b.index;
          b = std::move(grown);
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(b.cap - b.len, size_ - offset_));
        ASSIGN_OR_RETURN(size_t n, file_.ReadSome(std::span(b.buf).subspan(b.len, want), offset_));
        if (n == 0) return InOrder();  // the file shrank
        if (!scanner_.Scan(b, b.len, b.len + n, rest_)) return InOrder();
        if (rest_.size() > restCap_) return InOrder();
        offset_ += n;
        b.len += n;
      }
      if (b.end == 0) {
        // No member ended in it: either it lies wholly outside the
        // allocation, or the file ended inside a member.
        if (scanner_.phase() == Scanner::Phase::kAlloc) return InOrder();
        continue;
      }
      if (scanner_.phase() == Scanner::Phase::kAlloc && scanner_.memberStart != kNone) {
        carry_.assign(b.buf.begin() + static_cast<ptrdiff_t>(scanner_.memberStart),
                      b.buf.begin() + static_cast<ptrdiff_t>(b.len));
      }
      if (progress_) progress_(offset_, size_, scanner_.members);
      b.buf[b.start - 1] = '{';
      b.buf[b.end] = '}';
      std::memset(b.buf.data() + b.end + 1, 0, platform::kFileTextPadding);
      ++next_;
      ++count;
      // A grown block ends its batch: with the batch being parsed, at most
      // two are held at a time, half the budget.
      if (b.cap > blockCap_) break;
    }
    // After the allocation the rest of the file belongs to the document
    // around it.
    if (scanner_.phase() == Scanner::Phase::kAfter) {
      std::vector<uint8_t> piece(size_t{64} << 10);
      while (offset_ < size_) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size_ - offset_));
        ASSIGN_OR_RETURN(size_t n, file_.ReadSome(std::span(piece).first(want), offset_));
        if (n == 0) return InOrder();
        if (!scanner_.ScanRest(piece.data(), n, rest_) || rest_.size() > restCap_) return InOrder();
        offset_ += n;
      }
    }
    return count;
  }

  [[nodiscard]] bool Whole() const noexcept { return scanner_.phase() == Scanner::Phase::kAfter && offset_ == size_; }
  [[nodiscard]] const std::string& Rest() const noexcept { return rest_; }

 private:
  platform::File& file_;
  uint64_t size_;
  const BlockProgress& progress_;
  uint64_t offset_ = 0;
  uint64_t next_ = 0;  // index of the next block
  size_t perBatch_, blockCap_, maxBlock_, restCap_;
  std::array<std::vector<Block>, 2> batches_;
  std::vector<uint8_t> carry_;
  std::string rest_;
  Scanner scanner_;
};

// Parses a block's members and hands them to `receiver`; false on any fault.
bool ParseBlock(const Block& b, AllocStreamReceiver& receiver) {
  const std::string_view text(reinterpret_cast<const char*>(b.buf.data() + b.start - 1), b.end - b.start + 2);
  std::vector<TakenAccount> run;
  const uint64_t base = b.index << 32;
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
      json::ParseOptions{.check_skipped = true, .in_file_text = true, .outer_depth = 1});
  return read && !run.empty() && receiver.Take(run);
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
  BlockReader reader(*file, *size, budget, progress);
  size_t which = 0;
  ASSIGN_OR_RETURN(size_t count, reader.Fill(reader.Batch(which)));
  std::atomic<bool> failed{false};
  while (count > 0) {
    std::optional<Result<size_t>> filled;
    std::vector<Block>& batch = reader.Batch(which);
    workers::ParallelFor(count + 1, [&](size_t i) {
      if (i == 0) {
        filled = reader.Fill(reader.Batch(1 - which));
        return;
      }
      if (failed.load(std::memory_order_relaxed)) return;
      if (!ParseBlock(batch[i - 1], receiver)) failed.store(true, std::memory_order_relaxed);
    });
    if (failed.load()) return InOrder();
    if (!*filled) return Unexpected(filled->error());
    count = **filled;
    which = 1 - which;
  }
  if (!reader.Whole()) return InOrder();
  Genesis rest;
  if (!rest.UnmarshalJSON(std::string_view(reader.Rest()))) return InOrder();
  // A second "alloc" after the first would be read into the map.
  if (rest.Alloc && !rest.Alloc->empty()) return InOrder();
  *this = std::move(rest);
  return {};
}

std::optional<uint64_t> Genesis::VerkleByHead(const std::string& path) {
  // The members before the allocation of a file this system writes are a
  // few hundred bytes; a head longer than this is not worth the look.
  constexpr size_t kMaxHead = size_t{1} << 20;
  if (!platform::IsRegularFile(path)) return std::nullopt;
  auto file = platform::File::Open(path, platform::File::Mode::ReadOnly);
  if (!file) return std::nullopt;
  auto size = file->Size();
  if (!size) return std::nullopt;
  Scanner scanner;
  std::string head;
  std::vector<uint8_t> piece(size_t{4} << 10);
  uint64_t offset = 0;
  while (scanner.phase() == Scanner::Phase::kBefore) {
    if (offset >= *size || head.size() > kMaxHead) return std::nullopt;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), *size - offset));
    auto n = file->ReadSome(std::span(piece).first(want), offset);
    if (!n || *n == 0) return std::nullopt;
    // Byte by byte, to stop where the allocation opens.
    for (size_t i = 0; i < *n && scanner.phase() == Scanner::Phase::kBefore; ++i) {
      if (!scanner.ScanRest(&piece[i], 1, head)) return std::nullopt;
    }
    offset += *n;
  }
  // The head ends with the allocation's opening brace.
  head += "}}";
  Genesis g;
  if (!g.UnmarshalJSON(std::string_view(head)) || !g.IsVerkle()) return std::nullopt;
  return *size;
}

}  // namespace quenbar::genesisT
