// Gas prices of the precompiled contracts and of the dynamic gas rules
// (memory, calls, storage, self-destruct, copies), fixed in the program.
// Each comment names the proposal that set the value, where one did.
#pragma once

#include <array>
#include <cstdint>

namespace quenbar::vars {

// Precompiled contracts at addresses 1 to 4 (Yellow Paper, appendix E).
inline constexpr uint64_t EcrecoverGas = 3000;
inline constexpr uint64_t Sha256BaseGas = 60;
inline constexpr uint64_t Sha256PerWordGas = 12;
inline constexpr uint64_t Ripemd160BaseGas = 600;
inline constexpr uint64_t Ripemd160PerWordGas = 120;
inline constexpr uint64_t IdentityBaseGas = 15;
inline constexpr uint64_t IdentityPerWordGas = 3;

// BLS12-381 contracts at 0x0a to 0x12 (EIP-2537, 2020 revision).
inline constexpr uint64_t Bls12381G1AddGas = 600;
inline constexpr uint64_t Bls12381G1MulGas = 12000;
inline constexpr uint64_t Bls12381G2AddGas = 4500;
inline constexpr uint64_t Bls12381G2MulGas = 55000;
inline constexpr uint64_t Bls12381PairingBaseGas = 115000;
inline constexpr uint64_t Bls12381PairingPerPairGas = 23000;
inline constexpr uint64_t Bls12381MapG1Gas = 5500;
inline constexpr uint64_t Bls12381MapG2Gas = 110000;

// Discounts of the multi-exponentiations in thousandths, by number of pairs
// less one; 128 pairs and more take the last entry.
inline constexpr std::array<uint64_t, 128> Bls12381MultiExpDiscountTable = {
    1200, 888, 764, 641, 594, 547, 500, 453, 438, 423, 408, 394, 379, 364, 349, 334, 330, 326, 322,
    318,  314, 310, 306, 302, 298, 294, 289, 285, 281, 277, 273, 269, 268, 266, 265, 263, 262, 260,
    259,  257, 256, 254, 253, 251, 250, 248, 247, 245, 244, 242, 241, 239, 238, 236, 235, 233, 232,
    231,  229, 228, 226, 225, 223, 222, 221, 220, 219, 219, 218, 217, 216, 216, 215, 214, 213, 213,
    212,  211, 211, 210, 209, 208, 208, 207, 206, 205, 205, 204, 203, 202, 202, 201, 200, 199, 199,
    198,  197, 196, 196, 195, 194, 193, 193, 192, 191, 191, 190, 189, 188, 188, 187, 186, 185, 185,
    184,  183, 182, 182, 181, 180, 179, 179, 178, 177, 176, 176, 175, 174};

// Memory: 3 per word plus the square of the word count over 512.
inline constexpr uint64_t MemoryGas = 3;
inline constexpr uint64_t QuadCoeffDiv = 512;
// Per word of a copy opcode.
inline constexpr uint64_t CopyGas = 3;

// Calls.
inline constexpr uint64_t CallNewAccountGas = 25000;
inline constexpr uint64_t CallValueTransferGas = 9000;

// Storage writes (EIP-2200) and their clearing refunds (EIP-2200, EIP-3529).
inline constexpr uint64_t SstoreSentryGasEIP2200 = 2300;
inline constexpr uint64_t SstoreSetGasEIP2200 = 20000;
inline constexpr uint64_t SstoreResetGasEIP2200 = 5000;
inline constexpr uint64_t SstoreClearsScheduleRefundEIP2200 = 15000;
inline constexpr uint64_t SstoreClearsScheduleRefundEIP3529 = 4800;

// Access lists (EIP-2929).
inline constexpr uint64_t ColdAccountAccessCostEIP2929 = 2600;
inline constexpr uint64_t ColdSloadCostEIP2929 = 2100;
inline constexpr uint64_t WarmStorageReadCostEIP2929 = 100;

// Self-destruct (EIP-150 surcharge; the refund removed by EIP-3529).
inline constexpr uint64_t CreateBySelfdestructGas = 25000;
inline constexpr uint64_t SelfdestructRefundGas = 24000;

}  // namespace quenbar::vars
