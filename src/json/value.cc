// The document reader over simdjson's on-demand API.
//
// simdjson finds the structure (stage 1 checks UTF-8, unescaped control
// characters and quote balance for the whole text); values are then read in
// document order. Scalars are taken as their exact token and checked against
// the JSON grammar here, since the on-demand API does not look at a token it
// is not asked to parse; the raw text of an object or array is walked like
// any value before it is handed out. Nested reads (a value type that parses
// its own raw text) take the next parser of a per-thread pool, so an outer
// document stays intact while an inner one is read; a nested text that lies
// in the outer one is placed in it, so its syntax errors count from the
// start of the outermost text.
#include "json/value.h"

#include <simdjson.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "common/bytes.h"
#include "common/format.h"
#include "common/freelist.h"
#include "common/json.h"
#include "common/platform/fs.h"
#include "common/platform/memory.h"
#include "common/text.h"
#include "json/errors.h"
#include "json/fault.h"

namespace quenbar::json {

static_assert(kMaxDocumentBytes == simdjson::SIMDJSON_MAXSIZE_BYTES);

namespace ond = simdjson::ondemand;

namespace detail {

// Where a document lies: its bytes as the parser reads them, and for a
// nested read of text inside another document, the outermost text and its
// own offset there (errors are placed in the outermost text).
struct Place {
  const char* begin = nullptr;  // first byte of the document
  const char* end = nullptr;    // one past its last byte (the padding follows)
  size_t base = 0;              // offset of `begin` in `root`
  std::string_view root;        // the outermost text being read on this thread
};

struct Context : Place {
  ond::document* doc = nullptr;
  std::optional<Error> saved;  // first type error, reported if nothing graver ends the read
  std::vector<std::string_view> fields;
  std::string_view record;
  std::string scratch;  // unescaped top-level string
  // Strings the parser will not unescape (a lone surrogate escape), decoded
  // here instead; each stays until the read ends.
  std::deque<std::string> decoded;
  bool check_skipped = true;
  size_t depth = 0;  // objects and arrays open around the value being read
};

struct ValueImpl {
  ond::value* val;         // nullptr for a scalar document
  std::string_view token;  // exact token of a scalar (white space trimmed)
  Kind kind;
  Context* ctx;
  // A string the parser has moved past. One left unread is moved past
  // before the next member: passed over by the parser, a string followed by
  // a colon would be taken for a member name ("a": "b": 1 accepted).
  bool taken = false;
};

}  // namespace detail

namespace {

using detail::Context;
using detail::Place;
using detail::ValueImpl;

std::string_view TrimRight(std::string_view s) noexcept {
  while (!s.empty() && common::IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Kind of a value by its first byte; nullopt for a byte no JSON value starts with.
std::optional<Kind> KindOf(std::string_view token) noexcept {
  if (token.empty()) return std::nullopt;
  switch (token.front()) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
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
      return Kind::kNumber;
    default:
      return std::nullopt;
  }
}

// The documents being read on this thread, innermost first: a nested read
// finds here the document its text lies in.
struct Frame {
  Place place;
  const Frame* outer;
};
thread_local const Frame* tInnermost = nullptr;

// The place of a document whose bytes are `begin`..`begin + size`, read from
// `text`: inside the document being read on this thread when `text` lies in
// its bytes (a value type's raw text), else a text of its own.
Place PlaceOf(std::string_view text, const char* begin) {
  Place p{begin, begin + text.size(), 0, std::string_view(begin, text.size())};
  if (const Frame* f = tInnermost; f != nullptr && text.data() >= f->place.begin &&
                                   text.data() + text.size() <= f->place.end) {
    p.base = f->place.base + static_cast<size_t>(text.data() - f->place.begin);
    p.root = f->place.root;
  }
  return p;
}

// Offset in the outermost text of a byte of the document.
size_t OffsetOf(const Place* at, const char* p) noexcept {
  size_t local = p != nullptr && at->begin != nullptr && p >= at->begin ? static_cast<size_t>(p - at->begin) : 0;
  return at->base + local;
}

// Where the text stops being JSON (see FirstFault): looked for in the
// outermost text, whatever the reader was doing when it met the fault;
// nullopt when the grammar shows none (a limit of the reader, or a nested
// text that is not a whole value of the outer one and holds no fault).
std::optional<size_t> FaultOffset(const Place* at) {
  if (auto f = detail::FirstFault(at->root)) return f;
  if (at->root.data() != at->begin) {
    if (auto f = detail::FirstFault(std::string_view(at->begin, static_cast<size_t>(at->end - at->begin)))) {
      return at->base + *f;
    }
  }
  return std::nullopt;
}

// A fault of the text, found by the reader at `at`: placed where the text
// stops being JSON, which may lie far inside or after the value being read,
// or at `at` when the grammar shows no fault.
Error Syntax(const Place* ctx, const char* at, std::string_view what) {
  auto fault = FaultOffset(ctx);
  return SyntaxError(fault ? *fault : OffsetOf(ctx, at), what);
}

Error Syntax(const Place* ctx, const char* at, simdjson::error_code code) {
  return Syntax(ctx, at, simdjson::error_message(code));
}

// An error about the value at `at` that is no fault of the grammar (a
// nesting limit, a value read as the wrong kind): placed at the value.
Error AtValue(const Place* ctx, const char* at, std::string_view what) {
  return SyntaxError(OffsetOf(ctx, at), what);
}

// A fault the parser found in the document as a whole, before its root value
// is read: simdjson gives no position, so the text is searched for the byte.
// A fault the grammar does not show (a document larger than the parser
// takes) gets no offset.
Error DocumentError(const Place* at, simdjson::error_code code) {
  const char* what = simdjson::error_message(code);
  auto fault = FaultOffset(at);
  return fault ? SyntaxError(*fault, what) : SyntaxErrorUnplaced(what);
}

// Checks a string token: quotes at both ends, valid escapes, no raw control
// character (stage 1 already refused those, a top-level scalar included).
bool IsStringToken(std::string_view t) noexcept {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  std::string_view s = t.substr(1, t.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i == s.size() || !detail::ScanEscape(s, i)) return false;
  }
  return true;
}

bool IsScalarToken(std::string_view t, Kind kind) noexcept {
  switch (kind) {
    case Kind::kNull:
      return t == "null";
    case Kind::kBool:
      return t == "true" || t == "false";
    case Kind::kNumber:
      return IsNumberToken(t);
    case Kind::kString:
      return IsStringToken(t);
    default:
      return false;
  }
}


struct FreeBuffer {
  void operator()(char* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<char[], FreeBuffer>;

// A buffer of at least `size` bytes; its capacity in `cap`. A large one is
// asked to be backed by huge pages: a genesis document of a hundred
// megabytes would otherwise take a page fault per 4 KiB when it is copied
// in, a cost that dominated the copy itself.
Buffer NewBuffer(size_t size, size_t& cap) {
  if (size >= platform::kHugePage) {
    if (platform::HugeBlock b = platform::AllocateHuge(size); b.data != nullptr) {
      cap = b.capacity;
      return Buffer(static_cast<char*>(b.data));
    }
  }
  void* p;
  while ((p = std::malloc(size)) == nullptr) platform::AllocationFailed();
  cap = size;
  return Buffer(static_cast<char*>(p));
}

// A parser with a padded copy of its document; each thread keeps its own
// (a nested read takes a second one), so the copy's capacity is reused.
struct Slot {
  ond::parser parser;
  Buffer buf;
  size_t cap = 0;
};

Result<void> CheckScalar(ValueImpl* v) {
  if (!IsScalarToken(v->token, v->kind)) {
    return Unexpected(
        Syntax(v->ctx, v->token.data(),
               fmt::format("invalid {} literal {}", KindName(v->kind), common::QuoteBounded(v->token))));
  }
  return {};
}

// Moves the parser past a string value that has not been read (its text is
// checked by CheckScalar or the parser's own reading).
void TakeString(ValueImpl* v) noexcept {
  if (v->kind != Kind::kString || v->val == nullptr || v->taken) return;
  ond::raw_json_string unused;
  (void)v->val->get_raw_json_string().get(unused);
  v->taken = true;
}

// A member or element value; a byte no value starts with is a syntax error.
Result<void> MakeImpl(ond::value& val, Context* ctx, ValueImpl& out) {
  std::string_view token = val.raw_json_token();
  auto kind = KindOf(token);
  if (!kind) {
    return Unexpected(
        Syntax(ctx, token.data(), fmt::format("unexpected character {}", common::Quote(token.substr(0, 1)))));
  }
  out = ValueImpl{&val, TrimRight(token), *kind, ctx};
  return {};
}

// The content of a string whose text holds no escape is that text itself:
// taken in place, the document's bytes are not copied into the parser's
// string buffer (for a large document, as much memory again as its keys and
// string values). `open` is the byte after the opening quote; stage 1 has
// checked that the string is closed. False when there is an escape.
bool StringInPlace(const Context* ctx, const char* open, std::string_view& out) noexcept {
  if (open == nullptr || open < ctx->begin || open >= ctx->end) return false;
  const void* close = std::memchr(open, '"', static_cast<size_t>(ctx->end - open));
  if (close == nullptr) return false;
  size_t n = static_cast<size_t>(static_cast<const char*>(close) - open);
  if (std::memchr(open, '\\', n) != nullptr) return false;
  out = std::string_view(open, n);
  return true;
}

// The quoted text of the string whose content starts at `open` (stage 1
// has checked that it is closed).
std::string_view QuotedAt(const Context* ctx, const char* open) noexcept {
  const char* p = open;
  while (p < ctx->end && *p != '"') p += *p == '\\' ? 2 : 1;
  return std::string_view(open - 1, static_cast<size_t>(std::min(p, ctx->end - 1) - open) + 2);
}

// A string the parser refused to unescape: RFC 8259 allows an escape of a
// lone surrogate ("\ud800"), which the parser refuses; it is decoded as
// U+FFFD, as everywhere else. Kept until the read ends; nullopt when the
// string is not well-formed.
std::optional<std::string_view> DecodeRefused(Context* ctx, std::string_view quoted) {
  auto s = common::UnquoteJSONString(quoted);
  if (!s) return std::nullopt;
  return std::string_view(ctx->decoded.emplace_back(std::move(*s)));
}

}  // namespace

std::string_view KindName(Kind k) noexcept {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
  }
  return "value";
}

Kind Value::kind() const noexcept { return impl_->kind; }

size_t Value::Depth() const noexcept { return impl_->ctx->depth; }

size_t Value::BytesToEnd() const noexcept {
  return static_cast<size_t>(impl_->ctx->end - impl_->token.data());
}

Result<std::string_view> Value::Raw() {
  ValueImpl* v = impl_;
  Context* ctx = v->ctx;
  if ((v->kind == Kind::kObject || v->kind == Kind::kArray) && ctx->check_skipped && v->val != nullptr) {
    // Walked as it would be read, so that it is well-formed JSON, then taken
    // from its first byte to the next token after it.
    const char* start = v->token.data();
    RETURN_IF_ERROR(Skip());
    const char* next = nullptr;
    if (ctx->doc->current_location().get(next) != simdjson::SUCCESS || next == nullptr) next = ctx->end;
    return TrimRight(std::string_view(start, static_cast<size_t>(next - start)));
  }
  return RawUnchecked();
}

Result<std::string_view> Value::RawUnchecked() {
  ValueImpl* v = impl_;
  if (v->kind == Kind::kObject || v->kind == Kind::kArray) {
    std::string_view raw;
    simdjson::error_code err;
    if (v->kind == Kind::kObject) {
      ond::object obj;
      err = v->val->get_object().get(obj);
      if (!err) err = obj.raw_json().get(raw);
    } else {
      ond::array arr;
      err = v->val->get_array().get(arr);
      if (!err) err = arr.raw_json().get(raw);
    }
    if (err) return Unexpected(Syntax(v->ctx, v->token.data(), err));
    return TrimRight(raw);
  }
  RETURN_IF_ERROR(CheckScalar(v));
  TakeString(v);
  return v->token;
}

Result<std::string_view> Value::String() {
  ValueImpl* v = impl_;
  if (v->kind != Kind::kString) return Unexpected(AtValue(v->ctx, v->token.data(), "not a string"));
  if (v->val == nullptr) {
    auto s = common::UnquoteJSONString(v->token);
    if (!s) return Unexpected(Syntax(v->ctx, v->token.data(), "invalid string literal"));
    v->ctx->scratch = std::move(*s);
    return std::string_view(v->ctx->scratch);
  }
  std::string_view s;
  if (v->token.size() >= 2 && v->token.back() == '"' && StringInPlace(v->ctx, v->token.data() + 1, s) &&
      s.size() == v->token.size() - 2) {
    TakeString(v);
    return s;
  }
  v->taken = true;
  if (auto err = v->val->get_string().get(s)) {
    if (err == simdjson::STRING_ERROR) {
      if (auto d = DecodeRefused(v->ctx, v->token)) return *d;
    }
    return Unexpected(Syntax(v->ctx, v->token.data(), err));
  }
  return s;
}

Result<bool> Value::Bool() {
  RETURN_IF_ERROR(CheckScalar(impl_));
  if (impl_->kind != Kind::kBool) return Unexpected(Syntax(impl_->ctx, impl_->token.data(), "not a boolean"));
  return impl_->token == "true";
}

// Readers, and Skip, recurse once per level of nesting: a document nested
// deeper than this is refused rather than allowed to exhaust the stack.
constexpr size_t kMaxDepth = 1024;

// Holds one level of nesting open while its members or elements are read.
class DepthGuard {
 public:
  explicit DepthGuard(Context* ctx) : ctx_(ctx) { ++ctx_->depth; }
  ~DepthGuard() { --ctx_->depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  Context* ctx_;
};

Result<void> Value::ForEachMember(MemberFn fn) {
  ValueImpl* v = impl_;
  Context* ctx = v->ctx;
  ond::object obj;
  if (v->kind != Kind::kObject || v->val == nullptr)
    return Unexpected(AtValue(ctx, v->token.data(), "not an object"));
  if (ctx->depth >= kMaxDepth) return Unexpected(AtValue(ctx, v->token.data(), "exceeded max depth"));
  DepthGuard level(ctx);
  if (auto err = v->val->get_object().get(obj)) return Unexpected(Syntax(ctx, v->token.data(), err));
  for (auto field_result : obj) {
    ond::field field;
    if (auto err = std::move(field_result).get(field)) return Unexpected(Syntax(ctx, v->token.data(), err));
    std::string_view key;
    const char* open = field.key().raw();
    if (!StringInPlace(ctx, open, key)) {
      if (auto err = field.unescaped_key().get(key)) {
        auto d = err == simdjson::STRING_ERROR ? DecodeRefused(ctx, QuotedAt(ctx, open)) : std::nullopt;
        if (!d) return Unexpected(Syntax(ctx, open, err));
        key = *d;
      }
    }
    ond::value& val = field.value();
    ValueImpl impl;
    RETURN_IF_ERROR(MakeImpl(val, ctx, impl));
    Value member(&impl);
    RETURN_IF_ERROR(fn(key, member));
    TakeString(&impl);
  }
  return {};
}

Result<void> Value::ForEachElement(ElementFn fn) {
  ValueImpl* v = impl_;
  Context* ctx = v->ctx;
  ond::array arr;
  if (v->kind != Kind::kArray || v->val == nullptr)
    return Unexpected(AtValue(ctx, v->token.data(), "not an array"));
  if (ctx->depth >= kMaxDepth) return Unexpected(AtValue(ctx, v->token.data(), "exceeded max depth"));
  DepthGuard level(ctx);
  if (auto err = v->val->get_array().get(arr)) return Unexpected(Syntax(ctx, v->token.data(), err));
  for (auto element_result : arr) {
    ond::value val;
    if (auto err = std::move(element_result).get(val)) return Unexpected(Syntax(ctx, v->token.data(), err));
    ValueImpl impl;
    RETURN_IF_ERROR(MakeImpl(val, ctx, impl));
    Value element(&impl);
    RETURN_IF_ERROR(fn(element));
    TakeString(&impl);
  }
  return {};
}

Result<void> Value::Skip() {
  // Left unread, a member or element is passed over structurally by the
  // loop that holds it.
  if (!impl_->ctx->check_skipped && impl_->val != nullptr) return {};
  switch (impl_->kind) {
    case Kind::kObject:
      return ForEachMember([](std::string_view, Value& member) { return member.Skip(); });
    case Kind::kArray:
      return ForEachElement([](Value& element) { return element.Skip(); });
    case Kind::kString:
      // The on-demand parser checks escapes when it unescapes.
      if (impl_->val != nullptr) {
        RETURN_IF_ERROR(String());
        return {};
      }
      return CheckScalar(impl_);
    default:
      return CheckScalar(impl_);
  }
}

Result<void> Value::Mismatch(std::string_view type) {
  std::string value(KindName(impl_->kind));
  if (impl_->kind == Kind::kNumber) value = "number " + common::Bounded(impl_->token);
  return MismatchAs(std::move(value), type);
}

Result<void> Value::MismatchAs(std::string value, std::string_view type) {
  RETURN_IF_ERROR(Skip());
  NoteTypeError(std::move(value), type);
  return {};
}

void Value::NoteTypeError(std::string value, std::string_view type) {
  Context* ctx = impl_->ctx;
  if (!ctx->saved) {
    ctx->saved = WithFieldContext(common::NewJSONTypeError(value, type), ctx->record, CurrentField());
  }
}

void Value::EnterField(std::string_view record, std::string_view key) noexcept {
  impl_->ctx->fields.push_back(key);
  impl_->ctx->record = record;
}

void Value::LeaveField(std::string_view record) noexcept {
  impl_->ctx->fields.pop_back();
  impl_->ctx->record = record;
}

std::string_view Value::CurrentRecord() const noexcept { return impl_->ctx->record; }

std::string Value::CurrentField() const {
  std::string out;
  for (std::string_view f : impl_->ctx->fields) {
    if (!out.empty()) out += '.';
    out += f;
  }
  return out;
}

static_assert(platform::kFileTextPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// A parser that read a document larger than this gives its memory back
// afterwards, rather than keep it in its thread's free list: a genesis
// file's copy and structure index would otherwise stay beside everything
// decoded from it for the rest of the run.
constexpr size_t kKeptCapacity = size_t{8} << 20;

// One reading of a parsed document, from its root.
Result<void> ReadRoot(ond::document& doc, std::string_view text, const Place& place, const Reading& reading) {
  Context ctx;
  static_cast<Place&>(ctx) = place;
  ctx.doc = &doc;
  ctx.check_skipped = reading.check_skipped;
  ctx.depth = reading.outer_depth;
  const char* begin = place.begin;
  bool scalar = false;
  if (auto err = doc.is_scalar().get(scalar)) return Unexpected(DocumentError(&ctx, err));
  if (scalar) {
    // The whole text must be the one token.
    std::string_view body = text;
    while (!body.empty() && common::IsJSONSpace(body.front())) body.remove_prefix(1);
    body = TrimRight(body);
    const char* start = begin + (body.data() - text.data());
    std::string_view token(start, body.size());
    auto kind = KindOf(token);
    if (!kind) return Unexpected(Syntax(&ctx, start, "unexpected character"));
    ValueImpl impl{nullptr, token, *kind, &ctx};
    Value root(&impl);
    RETURN_IF_ERROR(CheckScalar(&impl));
    RETURN_IF_ERROR(reading.fn(root));
  } else {
    ond::value val;
    if (auto err = doc.get_value().get(val)) return Unexpected(DocumentError(&ctx, err));
    ValueImpl impl;
    RETURN_IF_ERROR(MakeImpl(val, &ctx, impl));
    Value root(&impl);
    RETURN_IF_ERROR(reading.fn(root));
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS && rest != nullptr) {
      return Unexpected(Syntax(&ctx, rest, "text after the top-level value"));
    }
  }
  if (ctx.saved) return Unexpected(std::move(*ctx.saved));
  return {};
}

Result<void> ParseWith(Slot& slot, std::string_view text, std::span<const Reading> readings, bool inFileText) {
  const char* begin = text.data();
  size_t cap = text.size() + simdjson::SIMDJSON_PADDING;
  if (!inFileText || begin == nullptr) {
    if (slot.cap < cap) {
      slot.buf.reset();
      slot.buf = NewBuffer(cap, slot.cap);
    }
    if (!text.empty()) std::memcpy(slot.buf.get(), text.data(), text.size());
    std::memset(slot.buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    begin = slot.buf.get();
    cap = slot.cap;
  }
  // Nested reads while this one runs find it here.
  struct Enter {
    Frame frame;
    explicit Enter(const Place& p) : frame{p, tInnermost} { tInnermost = &frame; }
    ~Enter() { tInnermost = frame.outer; }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
  } enter(PlaceOf(text, begin));
  const Place& place = enter.frame.place;
  ond::document doc;
  if (auto err = slot.parser.iterate(begin, text.size(), cap).get(doc)) {
    if (err == simdjson::MEMALLOC) return Unexpected(ErrOutOfMemory);
    return Unexpected(DocumentError(&place, err));
  }
  for (size_t i = 0; i < readings.size(); ++i) {
    if (i > 0) doc.rewind();
    Result<void> read = ReadRoot(doc, text, place, readings[i]);
    if (read) continue;
    if (read.error().Is(ErrSyntax) || read.error().Is(ErrOutOfMemory)) return read;
    // A value refused (or a member missing) ends the reading before the
    // rest of the text is looked at; a fault of the text after it is graver
    // and is what the read reports. The text is walked again from a fresh
    // iteration, as the ended one may have stopped inside the value.
    ond::document fresh;
    if (slot.parser.iterate(begin, text.size(), cap).get(fresh) != simdjson::SUCCESS) return read;
    auto skip = [](Value& v) { return v.Skip(); };
    Result<void> walk = ReadRoot(fresh, text, place, Reading{skip, true, readings[i].outer_depth});
    if (!walk && walk.error().Is(ErrSyntax)) return walk;
    return read;
  }
  return {};
}

}  // namespace

Result<void> ParseEach(std::string_view text, std::span<const Reading> readings, bool inFileText) {
  common::Recycled<Slot> recycled;
  Slot& slot = *recycled;
  Result<void> r = ParseWith(slot, text, readings, inFileText);
  if (slot.cap > kKeptCapacity) {
    slot.buf.reset();
    slot.cap = 0;
  }
  if (slot.parser.capacity() > kKeptCapacity) slot.parser = ond::parser();
  return r;
}

Result<void> Parse(std::string_view text, common::FunctionRef<Result<void>(Value&)> fn,
                   ParseOptions options) {
  const Reading reading{fn, options.check_skipped, options.outer_depth};
  return ParseEach(text, std::span(&reading, 1), options.in_file_text);
}

}  // namespace quenbar::json
