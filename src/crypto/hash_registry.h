// The process-wide registry of hash algorithms: a package that implements
// one registers a constructor at start-up, and users ask by identifier
// without naming the package. Registration happens during static
// initialisation only; lookups afterwards are read-only, so any thread may
// make hashers.
#pragma once

#include <cstddef>
#include <memory>

#include "common/bytes.h"

namespace quenbar::crypto {

enum class HashAlgorithm { BLAKE2b_256, BLAKE2b_384, BLAKE2b_512 };

// A streaming hash: absorb, then sum without disturbing the stream.
class Hasher {
 public:
  virtual ~Hasher() = default;
  // Absorbs p; returns its length and never fails.
  virtual size_t Write(common::BytesView p) noexcept = 0;
  // prefix followed by the digest of everything written so far.
  [[nodiscard]] virtual common::Bytes Sum(common::BytesView prefix) const = 0;
  virtual void Reset() noexcept = 0;
  [[nodiscard]] virtual int Size() const noexcept = 0;
  [[nodiscard]] virtual int BlockSize() const noexcept = 0;
};

using HasherFactory = std::unique_ptr<Hasher> (*)();

// Called from static initialisers; a later registration replaces an earlier.
void RegisterHash(HashAlgorithm algorithm, HasherFactory factory) noexcept;
// Whether a constructor is registered (the package is linked in).
[[nodiscard]] bool HashAvailable(HashAlgorithm algorithm) noexcept;
// A new hasher; stops the process when none is registered, since asking for
// an unlinked algorithm is a build fault.
[[nodiscard]] std::unique_ptr<Hasher> NewHash(HashAlgorithm algorithm);

}  // namespace quenbar::crypto
