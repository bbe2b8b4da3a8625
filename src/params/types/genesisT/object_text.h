// One JSON object of a genesis file read in pieces and made small as it is
// read: each member kept (its name and its value as written: a reader may
// quote a value whole in its message), dropped, or handed to the caller, by
// its name; whatever the length of what is dropped (a name or a value of
// hundreds of megabytes) and of the white space between the members, which
// is dropped too.
//
// The bytes are checked elsewhere, by json::SyntaxCheck: this knows a
// well-formed object's structure only, and what it makes of one that is
// not is never read. Of a well-formed object the text it makes is a
// well-formed object of the members kept and handed, in their order.
//
// The roles:
//  * the root object outside its allocations (RootRole): a member some
//    reader takes is kept, by a name that is a field of the genesis record
//    or of either configuration layout's record (the probe reading reads
//    the whole document as one), matched as the records match names
//    (unescaped, letter case folded), or that a layout detection path
//    begins with (matched exactly), so that the layout found, the values
//    read and the errors are the document's; an allocation (a name that
//    unescapes and folds to "alloc") whose value is an object is handed
//    over, to be read by the caller; every other member is dropped;
//  * an account too large for a batch or a block (AccountRole): its
//    storage object, and its code and secret key strings, are handed over;
//    its balance and nonce, and its members of those names whose values
//    are of another kind, are kept; every other member is dropped.
// A name whose text is longer than six bytes for each character of the
// longest such name (an escape takes six) names none of them, and is
// dropped as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenbar::genesisT {

// The keys of the genesis record's fields (genesis.cc).
[[nodiscard]] std::vector<std::string_view> GenesisFieldKeys();

class ObjectText {
 public:
  enum class Role : uint8_t {
    kDrop,
    kKeep,
    kHandObject,  // handed over when its value is an object, else kept
    kHandString,  // likewise for a string
  };
  // What a member's name (as written, `escaped` when it holds a backslash)
  // makes it, and a tag of the caller's for the names it asks after.
  struct Named {
    Role role = Role::kDrop;
    int tag = 0;
  };
  using Namer = Named (*)(std::string_view text, bool escaped);
  enum Tag : int { kNone = 0, kAlloc, kStorage, kCode, kSecretKey, kBalance, kNonce };
  // The roles of a root object's members outside its allocations, and of
  // an account's (as the file's header says), with the longest name text
  // that can name one of them.
  struct Roles {
    Namer namer;
    size_t longestText;
  };
  [[nodiscard]] static Roles Root();
  [[nodiscard]] static Roles Account();

  explicit ObjectText(Roles roles);

  // Reads p[0, n): up to its end or the object's (its closing brace, or
  // the value standing for one that is not an object), or up to and with
  // the first byte of a
  // value handed over (its opening brace or quote; Handed() is then set
  // until EndHand), or of a value whose member has a tag (TakeBegun); the
  // bytes read.
  size_t Feed(const uint8_t* p, size_t n);

  // The tag of the member whose value is handed over, or kNone.
  [[nodiscard]] int Handed() const noexcept { return at_ == At::kHanded ? tag_ : kNone; }
  // After the handed value's last byte: `standIn` stands for it in the
  // text, or, when none, the member is dropped.
  void EndHand(std::optional<std::string_view> standIn);
  // The tag and first byte of the value of the member with a tag whose
  // value began (kept or handed over) since the last call.
  struct Begun {
    int tag;
    uint8_t first;
  };
  [[nodiscard]] std::optional<Begun> TakeBegun() noexcept;

  // Whether the object (or the value standing for one that is not an
  // object) has ended, and whether it is an object.
  [[nodiscard]] bool Ended() const noexcept { return at_ == At::kEnd; }
  [[nodiscard]] bool IsObject() const noexcept { return object_; }

  [[nodiscard]] const std::string& Text() const noexcept { return text_; }
  [[nodiscard]] std::string& Text() noexcept { return text_; }

 private:
  enum class At { kStart, kName, kInName, kColon, kValue, kInValue, kAfterValue, kHanded, kEnd };
  enum class Kind { kString, kBrackets, kScalar };

  size_t InValue(const uint8_t* p, size_t i, size_t n);
  void NameEnded();
  void BeginMember();

  Roles roles_;
  At at_ = At::kStart;
  bool object_ = false;
  std::string text_;
  bool anyMember_ = false;  // a member was kept
  // The name being read, as written (up to the longest that can name a
  // member), and whether it went past that.
  std::string name_;
  bool nameLong_ = false, nameEscaped_ = false;
  bool escape_ = false;  // after a backslash in a string
  Role role_ = Role::kDrop;
  int tag_ = kNone;
  Kind kind_ = Kind::kScalar;
  bool inString_ = false;  // in a string inside brackets
  uint64_t depth_ = 0;     // of the brackets of the value
  std::optional<Begun> begun_;
};

}  // namespace quenbar::genesisT
