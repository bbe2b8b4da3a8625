/*
 * Builds the error for a node the reader could not supply. The message names the node hash, the
 * owner only when it is non-zero, the hex path and the cause's message. It attaches a
 * MissingNodeError detail so callers can read these fields back.
 */
#include "trie/errors.h"

#include <memory>

#include <fmt/core.h>

namespace quenbar::trie {

Error MissingNode(const common::Hash& owner, const common::Hash& hash, std::optional<common::Bytes> path,
                  std::optional<Error> cause) {
  std::string path_hex = path ? common::Bytes2Hex(*path) : "";
  std::string cause_text = cause ? cause->Message() : "<nil>";
  std::string msg;
  if (owner.IsZero()) {
    msg = fmt::format("missing trie node {} (path {}) {}", common::Bytes2Hex(hash.View()), path_hex, cause_text);
  } else {
    msg = fmt::format("missing trie node {} (owner {}) (path {}) {}", common::Bytes2Hex(hash.View()),
                      common::Bytes2Hex(owner.View()), path_hex, cause_text);
  }
  auto detail = std::make_shared<MissingNodeError>();
  detail->Owner = owner;
  detail->NodeHash = hash;
  detail->Path = std::move(path);
  // With a cause, the new message wraps it so the cause stays reachable. The path is moved into
  // the detail only after it was formatted above.
  Error err = cause ? Error::Wrap(*std::move(cause), std::move(msg)) : Error::New(std::move(msg));
  return err.WithDetail(std::move(detail));
}

}  // namespace quenbar::trie
