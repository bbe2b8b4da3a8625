#include "crypto/hash_registry.h"

#include <array>

#include "common/error.h"

namespace quenbar::crypto {

namespace {

// Constant-initialised (no constructor runs), so registrations from other
// translation units' static initialisers find it ready.
constinit std::array<HasherFactory, 3> factories{};

}  // namespace

void RegisterHash(HashAlgorithm algorithm, HasherFactory factory) noexcept {
  factories[static_cast<size_t>(algorithm)] = factory;
}

bool HashAvailable(HashAlgorithm algorithm) noexcept { return factories[static_cast<size_t>(algorithm)] != nullptr; }

std::unique_ptr<Hasher> NewHash(HashAlgorithm algorithm) {
  HasherFactory factory = factories[static_cast<size_t>(algorithm)];
  if (factory == nullptr) common::Fatalf("crypto: hash algorithm {} requested but not linked", static_cast<int>(algorithm));
  return factory();
}

}  // namespace quenbar::crypto
