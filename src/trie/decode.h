// Decoding stored node blobs back into nodes (the grammar and the errors
// are in node_format.h).
//
// Decoded nodes own copies of their bytes, so the blob may be reused at once.
// The top node carries `hash` (when given) as its cached hash and is clean;
// embedded nodes have no hash. Errors name the decode path, innermost first:
// "<error> (decode path: [3]<-full<-val<-short)".
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "trie/node.h"
#include "trie/node_format.h"

namespace quenbar::trie {

// `hash` may be null.
[[nodiscard]] Result<NodeRef> DecodeNode(const common::Hash* hash, common::BytesView blob);
// For blobs the node database served under their hash: a decode error is
// "node <hash>: <error>", keeping the decode error's identity.
[[nodiscard]] Result<NodeRef> DecodeStoredNode(const common::Hash& hash, common::BytesView blob);
// The same, stopping the process on a decode error.
[[nodiscard]] NodeRef MustDecodeNode(const common::Hash* hash, common::BytesView blob);

}  // namespace quenbar::trie
