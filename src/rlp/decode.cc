/*
 * Builds RLP decoding errors that carry a DecodeError detail holding a message, the target type
 * name and a context path. The text is regenerated each time context is added as the error travels
 * outward through nested decoders. Stream errors of known kinds become such errors, and others
 * pass through unchanged. DecodeByteArray fills a fixed-size byte array and requires the input
 * length to match exactly.
 */
#include "rlp/decode.h"

#include <memory>

namespace quenbar::rlp {

std::string DecodeError::Message() const {
  std::string ctx;
  if (!Ctx.empty()) {
    ctx = ", decoding into ";
    // Context is appended innermost first and printed in reverse: pushing "[2]", ".Body" and
    // "(Block)" prints "(Block).Body[2]".
    for (auto it = Ctx.rbegin(); it != Ctx.rend(); ++it) ctx += *it;
  }
  return fmt::format("rlp: {} for {}{}", Msg, Type, ctx);
}

namespace internal {
namespace {

Error MakeError(std::shared_ptr<DecodeError> d, const std::optional<Error>& cause) {
  std::string message = d->Message();
  // The text is rebuilt from the detail every time, so it always shows the full context path.
  Error e = cause ? Error::Wrap(*cause, std::move(message)) : Error::New(std::move(message));
  return e.WithDetail(std::move(d));
}

std::optional<Error> CauseOf(const Error& e) {
  if (e.HasCause()) return e.Cause();
  return std::nullopt;
}

}  // namespace

Error NewDecodeError(std::string msg, NameFn type, std::optional<Error> cause) {
  auto d = std::make_shared<DecodeError>();
  d->Msg = std::move(msg);
  d->Type = type();
  return MakeError(std::move(d), cause);
}

Error WrapStreamError(Error err, NameFn type) {
  // Errors that already carry a DecodeError are left alone, so mapping never wraps twice.
  if (err.OwnDetail<DecodeError>() != nullptr) return err;
  struct Mapping {
    const ErrorKind* kind;
    const char* msg;
  };
  static constexpr Mapping kMappings[] = {
      {&ErrCanonInt, "non-canonical integer (leading zero bytes)"},
      {&ErrCanonSize, "non-canonical size information"},
      {&ErrExpectedList, "expected input list"},
      {&ErrExpectedString, "expected input string or byte"},
      {&ErrUintOverflow, "input string too long"},
      {&ErrNotAtEOL, "input list has too many elements"},
  };
  for (const Mapping& m : kMappings) {
    // The first matching kind wins, and the stream error becomes the cause; unmatched kinds fall
    // through unchanged.
    if (err.Is(*m.kind)) return NewDecodeError(m.msg, type, std::move(err));
  }
  return err;
}

Error AddErrorContext(Error err, std::string ctx) {
  const DecodeError* d = err.OwnDetail<DecodeError>();
  if (d == nullptr) return err;
  // The detail is copied rather than changed in place, then rewrapped around the same cause so the
  // message shows the new context.
  auto extended = std::make_shared<DecodeError>(*d);
  extended->Ctx.push_back(std::move(ctx));
  return MakeError(std::move(extended), CauseOf(err));
}

Error AddFieldContext(Error err, std::string_view field) {
  if (err.OwnDetail<DecodeError>() == nullptr) return err;
  return AddErrorContext(std::move(err), fmt::format(".{}", field));
}

Error AddIndexContext(Error err, size_t index) {
  if (err.OwnDetail<DecodeError>() == nullptr) return err;
  return AddErrorContext(std::move(err), fmt::format("[{}]", index));
}

Error AddTargetContext(Error err, NameFn type) {
  const DecodeError* d = err.OwnDetail<DecodeError>();
  // Only errors that already have context get the target type, so a top-level failure reads just
  // "for T".
  if (d == nullptr || d->Ctx.empty()) return err;
  return AddErrorContext(std::move(err), "(" + type() + ")");
}

Result<void> DecodeByteArray(Stream& s, std::span<uint8_t> a, NameFn type) {
  ASSIGN_OR_RETURN(KindSize h, s.Kind());
  switch (h.kind) {
    case Kind::Byte:
      // A single-byte item fits only a one-byte array: an empty array means the input is too long,
      // a larger one means it is too short.
      if (a.empty()) return Unexpected(NewDecodeError("input string too long", type));
      if (a.size() > 1) return Unexpected(NewDecodeError("input string too short", type));
      a[0] = StreamAccess::ByteVal(s);
      StreamAccess::ClearKind(s);
      return {};
    case Kind::String:
      // The string length must equal the array length exactly.
      if (h.size > a.size()) return Unexpected(NewDecodeError("input string too long", type));
      if (h.size < a.size()) return Unexpected(NewDecodeError("input string too short", type));
      RETURN_IF_ERROR(StreamAccess::ReadFull(s, a.data(), a.size()));
      // A single byte below 0x80 has a one-byte encoding of its own.
      if (a.size() == 1 && a[0] < 0x80) return Unexpected(WrapStreamError(ErrCanonSize, type));
      return {};
    default:
      // Lists and any other kind are reported as "expected input string or byte".
      return Unexpected(WrapStreamError(ErrExpectedString, type));
  }
}

}  // namespace internal
}  // namespace quenbar::rlp
