// Values of the chain package that block processing reads; a genesis
// computation reads none of them. The package's start-up file beside it
// also registers the chain metrics and makes the sender cache
// (sender_cacher.h) when the program starts.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "big/big.h"
#include "common/types.h"
#include "core/types/transaction.h"

namespace quenbar::core {

inline const big::Int big2{2};
inline const big::Int big3{3};

// The polynomial finality rule (ECBP-1100) and its curve.
inline constexpr int64_t ecbp1100PolynomialVCurveFunctionDenominator = 128;
inline constexpr int64_t ecbp1100PolynomialVXCap = 25132;
inline constexpr int64_t ecbp1100PolynomialVAmpl = 15;
inline constexpr int64_t ecbp1100PolynomialVHeight =
    ecbp1100PolynomialVCurveFunctionDenominator * ecbp1100PolynomialVAmpl * 2;

// Blocks known to be bad.
inline const std::unordered_set<common::Hash> BadHashes{
    common::HexToHash("0x05bef30ef572270f654746da22639a7a0c97dd97a7050b9e252391996aaeb689"),
    common::HexToHash("0x7d05d08cbc596a2e5e4f13b80a743e53e09221b5323c3a61946b20873e58583f"),
};

// The same error value as the transaction types'.
inline constexpr const ErrorKind& ErrTxTypeNotSupported = types::ErrTxTypeNotSupported;

}  // namespace quenbar::core
