// The progress line of a long check: when standard error is a terminal and
// the check has run for a second, one line there (bytes read of the file's
// size, accounts, rate), rewritten in place at most ten times a second and
// erased before anything else is printed. Elsewhere nothing, so scripts see
// the same output as before.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

namespace quenbar::quenbar_genesis {

class Progress {
 public:
  // Seconds since some fixed start.
  using Clock = std::function<double()>;

  Progress(std::FILE* err, bool terminal, Clock clock);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { Erase(); }

  void Update(uint64_t bytesRead, uint64_t fileSize, uint64_t accounts);
  // Takes the line away, if one is shown.
  void Erase();

 private:
  std::FILE* err_;
  bool terminal_;
  Clock clock_;
  double start_;
  double last_ = -1;  // when the line was last written
  bool shown_ = false;
};

}  // namespace quenbar::quenbar_genesis
