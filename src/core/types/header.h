// The block header: the consensus record whose RLP encoding the block hash is
// taken over.
//
// RLP: one list, in field order:
//   parentHash uncleHash coinbase root txHash receiptHash bloom
//   difficulty number gasLimit gasUsed time extra mixDigest nonce
//   [baseFee [withdrawalsHash [blobGasUsed [excessBlobGas [parentBeaconRoot]]]]]
// Hashes are 32-byte strings, the coinbase 20, the bloom 256, the nonce 8;
// integers are canonical (an absent difficulty or number is 0x80). The tail
// is written up to its last present field; an absent field before a present
// one is the empty string 0x80.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "big/big.h"
#include "common/bytes.h"
#include "common/display.h"
#include "common/error.h"
#include "common/types.h"
#include "core/types/bloom9.h"
#include "rlp/encbuffer.h"
#include "rlp/typeinfo.h"

namespace quenbar::types {

// The 8-byte proof-of-work nonce; text form "0x" and 16 hex digits.
struct BlockNonce : common::FixedBytes<8> {
  [[nodiscard]] uint64_t Uint64() const noexcept;
  [[nodiscard]] std::string MarshalText() const;
  // Exactly "0x" or "0X" and 16 hex digits; unchanged on failure.
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  static constexpr std::string_view kJsonTypeName = "types.BlockNonce";

  constexpr auto operator<=>(const BlockNonce&) const = default;
};

// The nonce holding v big-endian.
[[nodiscard]] BlockNonce EncodeNonce(uint64_t v) noexcept;

// A nonce that begins with these bytes marks a header carrying a PUoW
// certificate.
inline constexpr std::array<uint8_t, 4> PUoWNonceMagic = {'Q', 'N', 'B', 'R'};

struct Header {
  common::Hash ParentHash;
  common::Hash UncleHash;
  common::Address Coinbase;
  common::Hash Root;
  common::Hash TxHash;
  common::Hash ReceiptHash;
  types::Bloom Bloom;
  std::optional<big::Int> Difficulty;
  std::optional<big::Int> Number;
  uint64_t GasLimit = 0;
  uint64_t GasUsed = 0;
  uint64_t Time = 0;
  common::Bytes Extra;
  common::Hash MixDigest;
  BlockNonce Nonce;
  // The optional tail, in encoding order (EIP-1559, EIP-4895, EIP-4844, EIP-4788).
  std::optional<big::Int> BaseFee;
  std::optional<common::Hash> WithdrawalsHash;
  std::optional<uint64_t> BlobGasUsed;
  std::optional<uint64_t> ExcessBlobGas;
  std::optional<common::Hash> ParentBeaconRoot;

  // Keccak-256 of the RLP encoding; not cached. A negative integer field
  // stops the process (see rlpHash); a header built from outside input is
  // hashed with rlpHashChecked, which returns the encoder's error.
  [[nodiscard]] common::Hash Hash() const;
  // Fails only on a negative integer (rlp::ErrNegativeBigInt).
  [[nodiscard]] Result<void> EncodeRLP(rlp::EncoderBuffer& w) const;

  // The JSON object: the twenty fields in order and "hash"; absent values
  // are null.
  [[nodiscard]] std::string MarshalJSON() const;
  // Takes the fields in order; the first missing or null required field
  // stops the reading ("missing required field 'stateRoot' for Header") with
  // the fields before it set. A malformed document changes nothing.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  // A memory estimate (not an encoding size): the record, the extra data and
  // the integers' bytes.
  [[nodiscard]] common::StorageSize Size() const;
  // Refuses oversized number, difficulty, extra data and base fee.
  [[nodiscard]] Result<void> SanityCheck() const;
  [[nodiscard]] bool EmptyBody() const;
  [[nodiscard]] bool EmptyReceipts() const;
  [[nodiscard]] bool HasPUoWCertificate() const;

  bool operator==(const Header&) const = default;

  // The decoder's view: the tail fields may be missing at the end of the
  // list. A 0x80 placeholder reads as zero for the integers (which encodes
  // the same) and fails for the withdrawals hash, whose 32 bytes it lacks.
  static constexpr auto RLPFields() {
    return rlp::Fields(
        rlp::Field("ParentHash", &Header::ParentHash), rlp::Field("UncleHash", &Header::UncleHash),
        rlp::Field("Coinbase", &Header::Coinbase), rlp::Field("Root", &Header::Root),
        rlp::Field("TxHash", &Header::TxHash), rlp::Field("ReceiptHash", &Header::ReceiptHash),
        rlp::Field("Bloom", &Header::Bloom), rlp::Field("Difficulty", &Header::Difficulty),
        rlp::Field("Number", &Header::Number), rlp::Field("GasLimit", &Header::GasLimit),
        rlp::Field("GasUsed", &Header::GasUsed), rlp::Field("Time", &Header::Time),
        rlp::Field("Extra", &Header::Extra), rlp::Field("MixDigest", &Header::MixDigest),
        rlp::Field("Nonce", &Header::Nonce), rlp::Field("BaseFee", &Header::BaseFee, "optional"),
        rlp::Field("WithdrawalsHash", &Header::WithdrawalsHash, "optional"),
        rlp::Field("BlobGasUsed", &Header::BlobGasUsed, "optional"),
        rlp::Field("ExcessBlobGas", &Header::ExcessBlobGas, "optional"),
        rlp::Field("ParentBeaconRoot", &Header::ParentBeaconRoot, "optional"));
  }
};

// Decodes one header encoding (nothing may follow it).
[[nodiscard]] Result<Header> DecodeHeader(common::BytesView enc);

// An independent copy; an absent difficulty or number becomes a present zero.
[[nodiscard]] Header CopyHeader(const Header& h);

}  // namespace quenbar::types
