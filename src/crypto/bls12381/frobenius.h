// The Frobenius coefficients of the tower: entry i of frobeniusCoeffs61 is
// ξ^((p^i - 1)/3) (the factor of the v coefficient), of frobeniusCoeffs62
// ξ^(2(p^i - 1)/3) (the v² coefficient) and of frobeniusCoeffs12
// ξ^((p^i - 1)/6) (the w coefficient), with ξ = u + 1. Values computed with
// PARI/GP from those definitions, written as plain integers (c0, c1).
#pragma once

#include "crypto/bls12381/fp2.h"

namespace quenbar::bls12381 {

// Read at power mod 6 by Fp6's frobeniusMap, which multiplies the already mapped v coefficient by
// this entry. Index 0 holds one and is not read there, because k = 0 returns early. Each
// fe2FromHex call takes c0 first and then c1, so swapping an entry's two strings gives a different
// element.
inline constexpr fe2 frobeniusCoeffs61[6] = {
    fe2FromHex("1",
               "0"),
    fe2FromHex("0",
               "1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaac"),
    fe2FromHex("5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffefffe",
               "0"),
    fe2FromHex("0",
               "1"),
    fe2FromHex("1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaac",
               "0"),
    fe2FromHex("0",
               "5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffefffe"),
};
// The v² counterpart, read at the same index as frobeniusCoeffs61 in the same function. Both
// tables must therefore keep the same row order, with row i belonging to a ↦ a^(p^i).
inline constexpr fe2 frobeniusCoeffs62[6] = {
    fe2FromHex("1",
               "0"),
    fe2FromHex("1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaad",
               "0"),
    fe2FromHex("1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaac",
               "0"),
    fe2FromHex("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa",
               "0"),
    fe2FromHex("5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffefffe",
               "0"),
    fe2FromHex("5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffeffff",
               "0"),
};
// Read by Fp12's frobeniusMap at power mod 12, which multiplies all three Fp2 coefficients of the
// w half by the same entry after both Fp6 halves are mapped. Twelve rows cover every power because
// the map has order 12, and indices 0 and 6 are handled in that function without a table product.
inline constexpr fe2 frobeniusCoeffs12[12] = {
    fe2FromHex("1",
               "0"),
    fe2FromHex("1904d3bf02bb0667c231beb4202c0d1f0fd603fd3cbd5f4f7b2443d784bab9c4f67ea53d63e7813d8d0775ed92235fb8",
               "fc3e2b36c4e03288e9e902231f9fb854a14787b6c7b36fec0c8ec971f63c5f282d5ac14d6c7ec22cf78a126ddc4af3"),
    fe2FromHex("5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffeffff",
               "0"),
    fe2FromHex("135203e60180a68ee2e9c448d77a2cd91c3dedd930b1cf60ef396489f61eb45e304466cf3e67fa0af1ee7b04121bdea2",
               "6af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c81084fbede3cc09"),
    fe2FromHex("5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffefffe",
               "0"),
    fe2FromHex("144e4211384586c16bd3ad4afa99cc9170df3560e77982d0db45f3536814f0bd5871c1908bd478cd1ee605167ff82995",
               "5b2cfd9013a5fd8df47fa6b48b1e045f39816240c0b8fee8beadf4d8e9c0566c63a3e6e257f87329b18fae980078116"),
    fe2FromHex("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa",
               "0"),
    fe2FromHex("fc3e2b36c4e03288e9e902231f9fb854a14787b6c7b36fec0c8ec971f63c5f282d5ac14d6c7ec22cf78a126ddc4af3",
               "1904d3bf02bb0667c231beb4202c0d1f0fd603fd3cbd5f4f7b2443d784bab9c4f67ea53d63e7813d8d0775ed92235fb8"),
    fe2FromHex("1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaac",
               "0"),
    fe2FromHex("6af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c81084fbede3cc09",
               "135203e60180a68ee2e9c448d77a2cd91c3dedd930b1cf60ef396489f61eb45e304466cf3e67fa0af1ee7b04121bdea2"),
    fe2FromHex("1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaad",
               "0"),
    fe2FromHex("5b2cfd9013a5fd8df47fa6b48b1e045f39816240c0b8fee8beadf4d8e9c0566c63a3e6e257f87329b18fae980078116",
               "144e4211384586c16bd3ad4afa99cc9170df3560e77982d0db45f3536814f0bd5871c1908bd478cd1ee605167ff82995"),
};

}  // namespace quenbar::bls12381
