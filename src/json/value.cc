// The document reader over simdjson's on-demand API.
//
// The whole text is checked first (json/check.h): a text that is not one
// well-formed document is refused with the check's error, so simdjson only
// ever sees well-formed text, and the reader needs no check of its own of
// tokens, of values it passes over, or of the text after the root. simdjson
// finds the structure; values are then read in document order, and an
// unread one is passed over by its brackets. Nested reads (a value type that
// parses its own raw text) take the next parser of a per-thread pool, so an
// outer document stays intact while an inner one is read; a nested text
// that lies in the outer one is placed in it, so its errors count from the
// start of the outermost text.
#include "json/value.h"

#include <simdjson.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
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
#include "json/check.h"
#include "json/errors.h"

namespace quenbar::json {

static_assert(kMaxDocumentBytes == simdjson::SIMDJSON_MAXSIZE_BYTES);

namespace ond = simdjson::ondemand;

namespace detail {

// Where a document lies: its bytes as the parser reads them, and for a
// nested read of text inside another document, its own offset in the
// outermost text (errors are placed in the outermost text).
struct Place {
  const char* begin = nullptr;  // first byte of the document
  const char* end = nullptr;    // one past its last byte (the padding follows)
  size_t base = 0;              // offset of `begin` in the outermost text read on this thread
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
  size_t depth = 0;  // objects and arrays open around the value being read
};

struct ValueImpl {
  ond::value* val;         // nullptr for a scalar document
  std::string_view token;  // exact token of a scalar (white space trimmed)
  Kind kind;
  Context* ctx;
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

// Where `text` begins in the outermost text read on this thread: inside the
// document being read when `text` lies in its bytes (a value type's raw
// text), else it is a text of its own.
size_t BaseOf(std::string_view text) {
  if (const Frame* f = tInnermost; f != nullptr && text.data() >= f->place.begin &&
                                   text.data() + text.size() <= f->place.end) {
    return f->place.base + static_cast<size_t>(text.data() - f->place.begin);
  }
  return 0;
}

// Offset in the outermost text of a byte of the document.
size_t OffsetOf(const Place* at, const char* p) noexcept {
  size_t local = p != nullptr && at->begin != nullptr && p >= at->begin ? static_cast<size_t>(p - at->begin) : 0;
  return at->base + local;
}

// A value read as what it is not (a string as an object, ...): the
// caller's fault, placed at the value.
Error AtValue(const Place* ctx, const char* at, std::string_view what) {
  return SyntaxError(OffsetOf(ctx, at), what);
}

// What simdjson refuses in a text the check has passed: not a fault of the
// grammar (a document larger than the parser takes), so it has no offset.
Error ParserError(simdjson::error_code code) { return SyntaxErrorUnplaced(simdjson::error_message(code)); }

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

// A member or element value. The check has passed the text, so every
// value begins with a byte that begins one.
ValueImpl MakeImpl(ond::value& val, Context* ctx) {
  std::string_view token = val.raw_json_token();
  auto kind = KindOf(token);
  if (!kind) common::Fatal("json: a value of a checked text begins with no value's byte");
  return ValueImpl{&val, TrimRight(token), *kind, ctx};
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
    if (err) return Unexpected(AtValue(v->ctx, v->token.data(), simdjson::error_message(err)));
    return TrimRight(raw);
  }
  return v->token;
}

Result<std::string_view> Value::String() {
  ValueImpl* v = impl_;
  if (v->kind != Kind::kString) return Unexpected(AtValue(v->ctx, v->token.data(), "not a string"));
  if (v->val == nullptr) {
    auto s = common::UnquoteJSONString(v->token);
    if (!s) return Unexpected(AtValue(v->ctx, v->token.data(), "invalid string literal"));
    v->ctx->scratch = std::move(*s);
    return std::string_view(v->ctx->scratch);
  }
  std::string_view s;
  if (v->token.size() >= 2 && v->token.back() == '"' && StringInPlace(v->ctx, v->token.data() + 1, s) &&
      s.size() == v->token.size() - 2) {
    return s;
  }
  if (auto err = v->val->get_string().get(s)) {
    if (err == simdjson::STRING_ERROR) {
      if (auto d = DecodeRefused(v->ctx, v->token)) return *d;
    }
    return Unexpected(AtValue(v->ctx, v->token.data(), simdjson::error_message(err)));
  }
  return s;
}

Result<bool> Value::Bool() {
  if (impl_->kind != Kind::kBool) return Unexpected(AtValue(impl_->ctx, impl_->token.data(), "not a boolean"));
  return impl_->token == "true";
}

// Holds one level of nesting open while its members or elements are read.
// Readers recurse once per level; the check has refused a text nested
// deeper than kMaxNesting (counting the levels around a part read apart),
// so the stack holds every level a reader can meet.
class DepthGuard {
 public:
  explicit DepthGuard(Context* ctx) : ctx_(ctx) {
    if (ctx_->depth >= kMaxNesting) common::Fatal("json: a checked text is nested deeper than its limit");
    ++ctx_->depth;
  }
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
  DepthGuard level(ctx);
  if (auto err = v->val->get_object().get(obj)) {
    return Unexpected(AtValue(ctx, v->token.data(), simdjson::error_message(err)));
  }
  for (auto field_result : obj) {
    ond::field field;
    if (auto err = std::move(field_result).get(field)) {
      return Unexpected(AtValue(ctx, v->token.data(), simdjson::error_message(err)));
    }
    std::string_view key;
    const char* open = field.key().raw();
    if (!StringInPlace(ctx, open, key)) {
      if (auto err = field.unescaped_key().get(key)) {
        auto d = err == simdjson::STRING_ERROR ? DecodeRefused(ctx, QuotedAt(ctx, open)) : std::nullopt;
        if (!d) return Unexpected(AtValue(ctx, open, simdjson::error_message(err)));
        key = *d;
      }
    }
    ValueImpl impl = MakeImpl(field.value(), ctx);
    Value member(&impl);
    RETURN_IF_ERROR(fn(key, member));
  }
  return {};
}

Result<void> Value::ForEachElement(ElementFn fn) {
  ValueImpl* v = impl_;
  Context* ctx = v->ctx;
  ond::array arr;
  if (v->kind != Kind::kArray || v->val == nullptr)
    return Unexpected(AtValue(ctx, v->token.data(), "not an array"));
  DepthGuard level(ctx);
  if (auto err = v->val->get_array().get(arr)) {
    return Unexpected(AtValue(ctx, v->token.data(), simdjson::error_message(err)));
  }
  for (auto element_result : arr) {
    ond::value val;
    if (auto err = std::move(element_result).get(val)) {
      return Unexpected(AtValue(ctx, v->token.data(), simdjson::error_message(err)));
    }
    ValueImpl impl = MakeImpl(val, ctx);
    Value element(&impl);
    RETURN_IF_ERROR(fn(element));
  }
  return {};
}

// The check has passed every value: one left unread is passed over by the
// loop that holds it, or not at all at the root.
Result<void> Value::Skip() { return {}; }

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
  ctx.depth = reading.outer_depth;
  bool scalar = false;
  if (auto err = doc.is_scalar().get(scalar)) return Unexpected(ParserError(err));
  if (scalar) {
    // The whole text is the one token, white space around it.
    std::string_view body = text;
    while (!body.empty() && common::IsJSONSpace(body.front())) body.remove_prefix(1);
    body = TrimRight(body);
    std::string_view token(place.begin + (body.data() - text.data()), body.size());
    ValueImpl impl{nullptr, token, *KindOf(token), &ctx};
    Value root(&impl);
    RETURN_IF_ERROR(reading.fn(root));
  } else {
    ond::value val;
    if (auto err = doc.get_value().get(val)) return Unexpected(ParserError(err));
    ValueImpl impl = MakeImpl(val, &ctx);
    Value root(&impl);
    RETURN_IF_ERROR(reading.fn(root));
  }
  if (ctx.saved) return Unexpected(std::move(*ctx.saved));
  return {};
}

Result<void> ParseWith(Slot& slot, std::string_view text, std::span<const Reading> readings, bool inFileText) {
  const char* begin = text.data();
  size_t cap = text.size() + simdjson::SIMDJSON_PADDING;
  // The check's offsets count from the outermost text being read, where a
  // nested text lies in it; the readings' levels around the text count
  // toward its limit on nesting.
  const size_t base = BaseOf(text);
  size_t outerDepth = 0;
  for (const Reading& r : readings) outerDepth = std::max(outerDepth, r.outer_depth);
  if (auto fault = CheckSyntax(text, outerDepth)) {
    fault->offset += base;
    return Unexpected(fault->ToError());
  }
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
  } enter(Place{begin, begin + text.size(), base});
  const Place& place = enter.frame.place;
  ond::document doc;
  if (auto err = slot.parser.iterate(begin, text.size(), cap).get(doc)) {
    if (err == simdjson::MEMALLOC) return Unexpected(ErrOutOfMemory);
    return Unexpected(ParserError(err));
  }
  for (size_t i = 0; i < readings.size(); ++i) {
    if (i > 0) doc.rewind();
    RETURN_IF_ERROR(ReadRoot(doc, text, place, readings[i]));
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
  const Reading reading{fn, options.outer_depth};
  return ParseEach(text, std::span(&reading, 1), options.in_file_text);
}

}  // namespace quenbar::json
