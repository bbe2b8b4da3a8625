// Public example transactions the tests and benchmarks share.
#pragma once

#include <string_view>

namespace quenbar::types::examples {

// The EIP-155 example: a legacy transfer on chain 1 (V 37), with its
// signature parts; sender 0x9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f.
inline constexpr std::string_view kEIP155 =
    "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc"
    "2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a"
    "3b6d83";
inline constexpr std::string_view kEIP155R = "28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276";
inline constexpr std::string_view kEIP155S = "67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";

// The dynamic-fee transaction of the public block with one transaction of
// each type (chain 1).
inline constexpr std::string_view kDynamicFee =
    "02f8670102018203e885e8d4a5100094100000000000000000000000000000000000000a0580c080a0352a7be5002ce111bc5167f3"
    "addf97a75e2e0b810d826af71d2caae18aed284ea065d38f8a5c8948ce706842e8861fb21020b93a4d5e489162a0e6d419a457b735";

}  // namespace quenbar::types::examples
