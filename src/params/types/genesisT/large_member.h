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
#include "json/check.h"
#include "params/types/genesisT/genesis.h"

namespace quenbar::genesisT {

// Reads on the member whose first bytes, from its name's opening quote, are
// `head`, from `offset` in `file` (of `size` bytes) up to its account's
// closing brace, every byte fed to `check` as it is read. The account's own
// members are matched by name as its reader matches them (unescaped, in
// either case; ObjectText::Account). The members of each of its storage
// objects go, in runs of about `chunk` bytes of text, to a stream of
// receiver.TakeLargeStorage() (a storage given as null empties it); the
// text of each code string goes to it hex decoded as it is read (any other
// code value empties the code); a secret key, which the state never uses,
// is checked as its reader reads it and dropped, as is every member no
// reader takes. The rest of the account (at most `restCap` bytes), its
// storage left empty and its code "0x", ends the stream as member number
// `member`. Returns the offset after the member's last byte; nothing on any
// fault (the check's, a value's, or a refusal of the stream: the file is
// then to be read in order), and when the rest of the account is over
// `restCap`, which also sets `beyond` (the file is then to be read whole).
[[nodiscard]] std::optional<uint64_t> ReadLargeMember(const platform::File& file, uint64_t size, uint64_t offset,
                                                      common::BytesView head, uint64_t member,
                                                      AllocStreamReceiver& receiver, size_t chunk, size_t restCap,
                                                      json::SyntaxCheck& check, bool& beyond);

// Whether a member name, `text` as written (`escaped` when it holds a
// backslash), is the one a record's reader matches to the key `folded`
// (folded as json::detail::FoldName folds).
[[nodiscard]] bool NamesMember(std::string_view text, bool escaped, std::string_view folded);

}  // namespace quenbar::genesisT
