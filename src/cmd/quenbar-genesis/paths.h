// Lexical path cleaning for the names of the model files the command
// writes: the printed path is the one a reader of the output expects, and no
// file-system call is needed to form it.
#pragma once

#include <string>
#include <string_view>

namespace quenbar::quenbar_genesis {

// The shortest path equal to `path` by lexical processing: no doubled
// separators, no "." elements, ".." resolved against the element before it
// (kept at the start of a relative path, dropped at the root). Empty is ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// `dir` and `name` joined by "/" and cleaned.
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace quenbar::quenbar_genesis
