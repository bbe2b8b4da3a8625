// Layout detection: which chain-configuration layout a JSON document is in,
// decided by which members it has, and the document decoded in that layout.
//
// The document may be a bare configuration or a whole genesis document with
// the configuration under "config"; every path is looked for at both places.
// The Selvane layout wins whenever one of its sufficient paths is present and
// none of its excluding ones; otherwise the Torvane layout under the same
// rule; otherwise the document is refused with "invalid configurator schema".
// Presence is tested on the raw text without validating it (scan.h, which
// also takes a text in pieces): a path is present when each name along it
// exists (letter case exact; the first member of a name counts) and the last
// has any value, null included.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "params/types/ctypes/configurator.h"

namespace quenbar::json {
class Value;
}

namespace quenbar::generic {

inline constexpr ErrorKind ErrInvalidConfiguratorSchema{"invalid configurator schema"};

enum class Layout { kSelvane, kTorvane };

// The key paths of each case.
inline constexpr std::string_view selvaneSchemaSuffice[] = {
    "networkId",  "config.networkId",  "requireBlockHashes",        "config.requireBlockHashes",
    "eip2FBlock", "config.eip2FBlock", "supportedProtocolVersions", "config.supportedProtocolVersions",
    "tamber",     "config.tamber"};
inline constexpr std::string_view selvaneSchemaMustNot[] = {"EIP1108FBlock",  "config.EIP1108FBlock",
                                                            "eip158Block",    "config.eip158Block",
                                                            "daoForkSupport", "config.daoForkSupport"};
inline constexpr std::string_view torvaneSchemaSuffice[] = {
    "difficulty",     "byzantiumBlock", "config.byzantiumBlock", "chainId",
    "config.chainId", "homesteadBlock", "config.homesteadBlock"};
inline constexpr std::string_view torvaneSchemaMustNot[] = {
    "engine", "genesis.seal", "networkId", "config.networkId", "tamber", "config.tamber"};

// Whether any of the key paths is present in the text (never an error).
[[nodiscard]] bool AsMapHasAnyKey(std::string_view json, std::span<const std::string_view> paths);

// The layout the document's members select, or ErrInvalidConfiguratorSchema.
[[nodiscard]] Result<Layout> DetectLayout(std::string_view json);

// The layout the members of the document `root` is the root of select, read
// by the JSON layer as part of a reading of the document (values the paths
// do not name are passed over), so that the text needs no scan of its own;
// nullopt when no case wins. The JSON layer reads only a well-formed
// document, and for every one the answer is DetectLayout's; a caller whose
// text the reader refuses asks DetectLayout.
[[nodiscard]] Result<std::optional<Layout>> LayoutOf(json::Value& root);

// A fresh, empty configuration of the layout.
[[nodiscard]] std::unique_ptr<ctypes::ChainConfigurator> NewConfigurator(Layout layout);

// Detects the layout and decodes the whole text into a fresh configuration of
// it; the JSON reader's error when the text does not decode.
[[nodiscard]] Result<std::unique_ptr<ctypes::ChainConfigurator>> UnmarshalChainConfigurator(
    std::string_view json);

}  // namespace quenbar::generic
