// One member of an allocation read in blocks (blocks.cc) whose account
// outgrew the largest block: read on by itself from where the blocks
// stopped, its storage and code handed over as they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/platform/file.h"
#include "params/types/genesisT/genesis.h"

namespace quenbar::genesisT {

// Reads on the member whose first bytes, from its name's opening quote, are
// `head`, from `offset` in `file` (of `size` bytes) up to its account's
// closing brace. The account's own members are matched by name as its
// reader matches them (unescaped, in either case). The members of each of
// its storage objects are cut as the blocks cut the allocation's and go,
// in runs of about `chunk` bytes of text, to a stream of
// receiver.TakeLargeStorage() (a storage given as null empties it); the
// text of each code string goes to it hex decoded as it is read (any other
// code value empties the code). The rest of the account (at most `restCap`
// bytes), its storage left empty and its code "0x", ends the stream as
// member number `member`. Returns the offset after the member's last byte;
// nothing on any fault and when the stream refuses (the file is then to be
// read in order), and when the rest of the account is over `restCap`, which
// also sets `beyond` (the file is then to be read whole).
[[nodiscard]] std::optional<uint64_t> ReadLargeMember(const platform::File& file, uint64_t size, uint64_t offset,
                                                      common::BytesView head, uint64_t member,
                                                      AllocStreamReceiver& receiver, size_t chunk, size_t restCap,
                                                      bool& beyond);

// Helpers of both readers for the text inside a JSON string's quotes, read
// in pieces:
// The length of the longest start of `text` that ends between two
// characters or escapes, not after the first half of an escaped surrogate
// pair: a piece the JSON reader reads as it reads it in place.
[[nodiscard]] size_t WholeCharacters(std::string_view text) noexcept;
// Whether the JSON reader takes `text` as a string's (escapes, control
// bytes, UTF-8).
[[nodiscard]] bool IsStringText(std::string_view text);
// Whether a member name, `text` as written (`escaped` when it holds a
// backslash), is the one a record's reader matches to the key `folded`
// (folded as json::detail::FoldName folds).
[[nodiscard]] bool NamesMember(std::string_view text, bool escaped, std::string_view folded);

}  // namespace quenbar::genesisT
