// Precompiled contracts: fixed functions at small addresses, each pricing an
// input by its length and computing an output from it.
//
// Two address tables exist and nothing joins them or picks one by fork rule:
//   basePrecompiledContracts   1 ecrecover, 2 sha256hash, 3 ripemd160hash,
//                              4 dataCopy
//   PrecompiledContractsBLS    0x0a..0x12, the BLS12-381 operations (EIP-2537)
// Addresses 5 to 9 are in neither. An address n is 19 zero bytes and n.
//
// The tables are built on first use and only read afterwards; contracts hold
// no state, so any number of threads may use them at once.
#pragma once

#include <cstdint>
#include <map>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"

namespace quenbar::vm {

class PrecompiledContract {
 public:
  virtual ~PrecompiledContract() = default;
  // The price of running `input`; depends only on its length, never fails.
  [[nodiscard]] virtual uint64_t RequiredGas(common::BytesView input) const noexcept = 0;
  // The output for `input`; a failed run gives no output, only the error.
  [[nodiscard]] virtual Result<common::Bytes> Run(common::BytesView input) const = 0;
};

using PrecompiledContracts = std::map<common::Address, const PrecompiledContract*>;

// The address whose last byte is n and whose other bytes are zero.
[[nodiscard]] constexpr common::Address PrecompileAddress(uint8_t n) noexcept {
  common::Address a;
  a.b[common::AddressLength - 1] = n;
  return a;
}

[[nodiscard]] const PrecompiledContracts& basePrecompiledContracts();
[[nodiscard]] const PrecompiledContracts& PrecompiledContractsBLS();

// Signature recovery. The input (right-padded with zeros to 128 bytes, later
// bytes ignored) is a message hash, a word holding v (27 or 28), r and s.
// The output is the signer's address left-padded to 32 bytes; a malformed or
// unrecoverable signature gives an empty output, never an error. No low-s
// rule: that belongs to transaction signatures (EIP-2), not to this contract.
class ecrecover final : public PrecompiledContract {
 public:
  [[nodiscard]] uint64_t RequiredGas(common::BytesView input) const noexcept override;
  [[nodiscard]] Result<common::Bytes> Run(common::BytesView input) const override;
};

// SHA-256 of the input (32 bytes).
class sha256hash final : public PrecompiledContract {
 public:
  [[nodiscard]] uint64_t RequiredGas(common::BytesView input) const noexcept override;
  [[nodiscard]] Result<common::Bytes> Run(common::BytesView input) const override;
};

// RIPEMD-160 of the input, left-padded with 12 zero bytes to 32.
class ripemd160hash final : public PrecompiledContract {
 public:
  [[nodiscard]] uint64_t RequiredGas(common::BytesView input) const noexcept override;
  [[nodiscard]] Result<common::Bytes> Run(common::BytesView input) const override;
};

// The identity: a new copy of the input.
class dataCopy final : public PrecompiledContract {
 public:
  [[nodiscard]] uint64_t RequiredGas(common::BytesView input) const noexcept override;
  [[nodiscard]] Result<common::Bytes> Run(common::BytesView input) const override;
};

}  // namespace quenbar::vm
