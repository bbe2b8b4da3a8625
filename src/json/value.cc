// The document reader over simdjson's on-demand API.
//
// simdjson finds the structure (stage 1 checks UTF-8, unescaped control
// characters and quote balance for the whole text); values are then read in
// document order. Scalars are taken as their exact token and checked against
// the JSON grammar here, since the on-demand API does not look at a token it
// is not asked to parse. Nested reads (a value type that parses its own raw
// text) take the next parser of a per-thread pool, so an outer document stays
// intact while an inner one is read.
#include "json/value.h"

#include <simdjson.h>

#include <cstdlib>
#include <cstring>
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

namespace ond = simdjson::ondemand;

namespace detail {

struct Context {
  const char* begin = nullptr;  // first byte of the document (offsets in errors)
  const char* end = nullptr;    // one past its last byte (the padding follows)
  std::optional<Error> saved;   // first type error, reported if nothing graver ends the read
  std::vector<std::string_view> fields;
  std::string_view record;
  std::string scratch;  // unescaped top-level string
  bool check_skipped = true;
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

size_t OffsetOf(const Context* ctx, const char* p) noexcept {
  return p != nullptr && ctx->begin != nullptr && p >= ctx->begin ? static_cast<size_t>(p - ctx->begin) : 0;
}

Error Syntax(const Context* ctx, const char* at, std::string_view what) {
  return SyntaxError(OffsetOf(ctx, at), what);
}

Error Syntax(const Context* ctx, const char* at, simdjson::error_code code) {
  return SyntaxError(OffsetOf(ctx, at), simdjson::error_message(code));
}

// A fault the parser met in the structure while reading the object or array
// at `at` (a missing comma, colon or bracket, a truncation): placed where the
// text stops being JSON, which may lie far inside or after that value, or
// at the value itself when the grammar shows no fault.
Error Structural(const Context* ctx, const char* at, simdjson::error_code code) {
  if (auto fault = detail::FirstFault(std::string_view(ctx->begin, static_cast<size_t>(ctx->end - ctx->begin)))) {
    return SyntaxError(*fault, simdjson::error_message(code));
  }
  return Syntax(ctx, at, code);
}

// A fault the parser found in the document as a whole, before its root value
// is read: simdjson gives no position, so the text is searched for the byte
// the error is about. A fault the grammar does not show (a document larger
// than the parser takes) gets no offset.
Error DocumentError(std::string_view text, simdjson::error_code code) {
  std::optional<size_t> at;
  switch (code) {
    case simdjson::EMPTY:            // nothing but white space, to the end
    case simdjson::UNCLOSED_STRING:  // the text ends inside a string
      at = text.size();
      break;
    case simdjson::UTF8_ERROR:
      at = detail::FirstInvalidUTF8(text);
      break;
    case simdjson::UNESCAPED_CHARS:
      at = detail::FirstRawControlInString(text);
      break;
    default:
      at = detail::FirstFault(text);
      break;
  }
  const char* what = simdjson::error_message(code);
  return at ? SyntaxError(*at, what) : SyntaxErrorUnplaced(what);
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
               fmt::format("invalid {} literal {}", KindName(v->kind), common::Quote(v->token))));
  }
  return {};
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
    if (err) return Unexpected(Structural(v->ctx, v->token.data(), err));
    return TrimRight(raw);
  }
  RETURN_IF_ERROR(CheckScalar(v));
  return v->token;
}

Result<std::string_view> Value::String() {
  ValueImpl* v = impl_;
  if (v->kind != Kind::kString) return Unexpected(Syntax(v->ctx, v->token.data(), "not a string"));
  if (v->val == nullptr) {
    auto s = common::UnquoteJSONString(v->token);
    if (!s) return Unexpected(Syntax(v->ctx, v->token.data(), "invalid string literal"));
    v->ctx->scratch = std::move(*s);
    return std::string_view(v->ctx->scratch);
  }
  std::string_view s;
  if (v->token.size() >= 2 && v->token.back() == '"' && StringInPlace(v->ctx, v->token.data() + 1, s) &&
      s.size() == v->token.size() - 2) {
    return s;
  }
  if (auto err = v->val->get_string().get(s)) return Unexpected(Syntax(v->ctx, v->token.data(), err));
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
    return Unexpected(Syntax(ctx, v->token.data(), "not an object"));
  if (ctx->depth >= kMaxDepth) return Unexpected(Syntax(ctx, v->token.data(), "exceeded max depth"));
  DepthGuard level(ctx);
  if (auto err = v->val->get_object().get(obj)) return Unexpected(Structural(ctx, v->token.data(), err));
  for (auto field_result : obj) {
    ond::field field;
    if (auto err = std::move(field_result).get(field)) return Unexpected(Structural(ctx, v->token.data(), err));
    std::string_view key;
    if (!StringInPlace(ctx, field.key().raw(), key)) {
      if (auto err = field.unescaped_key().get(key)) return Unexpected(Syntax(ctx, v->token.data(), err));
    }
    ond::value& val = field.value();
    ValueImpl impl;
    RETURN_IF_ERROR(MakeImpl(val, ctx, impl));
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
    return Unexpected(Syntax(ctx, v->token.data(), "not an array"));
  if (ctx->depth >= kMaxDepth) return Unexpected(Syntax(ctx, v->token.data(), "exceeded max depth"));
  DepthGuard level(ctx);
  if (auto err = v->val->get_array().get(arr)) return Unexpected(Structural(ctx, v->token.data(), err));
  for (auto element_result : arr) {
    ond::value val;
    if (auto err = std::move(element_result).get(val)) return Unexpected(Structural(ctx, v->token.data(), err));
    ValueImpl impl;
    RETURN_IF_ERROR(MakeImpl(val, ctx, impl));
    Value element(&impl);
    RETURN_IF_ERROR(fn(element));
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
  if (impl_->kind == Kind::kNumber) value = fmt::format("number {}", impl_->token);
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
Result<void> ReadRoot(ond::document& doc, std::string_view text, const char* begin, const Reading& reading) {
  Context ctx;
  ctx.begin = begin;
  ctx.end = begin + text.size();
  ctx.check_skipped = reading.check_skipped;
  bool scalar = false;
  if (auto err = doc.is_scalar().get(scalar)) return Unexpected(DocumentError(text, err));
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
    if (auto err = doc.get_value().get(val)) return Unexpected(DocumentError(text, err));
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
  ond::document doc;
  if (auto err = slot.parser.iterate(begin, text.size(), cap).get(doc)) {
    if (err == simdjson::MEMALLOC) return Unexpected(ErrOutOfMemory);
    return Unexpected(DocumentError(text, err));
  }
  for (size_t i = 0; i < readings.size(); ++i) {
    if (i > 0) doc.rewind();
    RETURN_IF_ERROR(ReadRoot(doc, text, begin, readings[i]));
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
  const Reading reading{fn, options.check_skipped};
  return ParseEach(text, std::span(&reading, 1), options.in_file_text);
}

}  // namespace quenbar::json
