/*
 * Writes a block header as an RLP list, hashes and decodes it, and answers size, sanity and
 * emptiness questions about it. BlockNonce converts between its eight bytes, a big-endian integer
 * and hex text. EncodeRLP writes the fifteen fixed fields in order, then writes the optional tail
 * only as far as its last present field. WriteBigInt handles the three integer fields that may be
 * absent. DecodeHeader reads through the RLPFields table, so that table and EncodeRLP must keep
 * the same field order for a decoded header to hash the same.
 */
#include "core/types/header.h"

#include <algorithm>

#include "common/hexutil/hexutil.h"
#include "core/types/hashes.h"
#include "rlp/decode.h"
#include "rlp/errors.h"

namespace quenbar::types {

namespace {
// A canonical integer, 0x80 when absent; negative values have no encoding.
Result<void> WriteBigInt(rlp::EncoderBuffer& w, const std::optional<big::Int>& v) {
  // An absent integer is written as the empty string, which is also the canonical RLP form of
  // zero.
  if (!v) {
    w.WriteBytes({});
    return {};
  }
  if (v->sign() < 0) return Unexpected(rlp::ErrNegativeBigInt);
  w.WriteBigInt(*v);
  return {};
}

// Bytes of the header record itself, apart from what it points to.
constexpr double kHeaderRecordSize = sizeof(Header);
}  // namespace

uint64_t BlockNonce::Uint64() const noexcept {
  uint64_t v = 0;
  // Reads the bytes as big-endian, so a nonce ending in 0x01 0x02 with zeros before gives 0x0102 =
  // 258.
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

BlockNonce EncodeNonce(uint64_t v) noexcept {
  BlockNonce n;
  // Fills from the last byte back, taking the low byte of v each round. For v = 258 this puts 0x02
  // in b[7] and 0x01 in b[6], the inverse of Uint64.
  for (int i = 7; i >= 0; --i, v >>= 8) n.b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return n;
}

std::string BlockNonce::MarshalText() const { return hexutil::Encode(View()); }

Result<void> BlockNonce::UnmarshalText(std::string_view text) {
  return hexutil::UnmarshalFixedText("BlockNonce", text, b);
}

Result<void> Header::EncodeRLP(rlp::EncoderBuffer& w) const {
  size_t l = w.List();
  w.WriteBytes(ParentHash.View());
  w.WriteBytes(UncleHash.View());
  w.WriteBytes(Coinbase.View());
  w.WriteBytes(Root.View());
  w.WriteBytes(TxHash.View());
  w.WriteBytes(ReceiptHash.View());
  w.WriteBytes(Bloom.View());
  // An error here returns before ListEnd, leaving an unfinished list in w.
  RETURN_IF_ERROR(WriteBigInt(w, Difficulty));
  RETURN_IF_ERROR(WriteBigInt(w, Number));
  w.WriteUint64(GasLimit);
  w.WriteUint64(GasUsed);
  w.WriteUint64(Time);
  w.WriteBytes(Extra);
  w.WriteBytes(MixDigest.View());
  w.WriteBytes(Nonce.View());

  // The tail goes up to its last present field; earlier absent ones are 0x80.
  const bool present[] = {BaseFee.has_value(), WithdrawalsHash.has_value(), BlobGasUsed.has_value(),
                          ExcessBlobGas.has_value(), ParentBeaconRoot.has_value()};
  // tail ends as one past the index of the last present field. With only WithdrawalsHash set, tail
  // is 2, so BaseFee is written as 0x80 and the three later fields are left out.
  size_t tail = 0;
  for (size_t i = 0; i < std::size(present); ++i) {
    if (present[i]) tail = i + 1;
  }
  auto empty = [&] { w.WriteBytes({}); };
  if (tail > 0) {
    if (BaseFee) {
      RETURN_IF_ERROR(WriteBigInt(w, BaseFee));
    } else {
      empty();
    }
  }
  if (tail > 1) WithdrawalsHash ? w.WriteBytes(WithdrawalsHash->View()) : empty();
  if (tail > 2) BlobGasUsed ? w.WriteUint64(*BlobGasUsed) : empty();
  if (tail > 3) ExcessBlobGas ? w.WriteUint64(*ExcessBlobGas) : empty();
  // tail above 4 can only mean ParentBeaconRoot is present, so this field needs no absence branch.
  if (tail > 4) w.WriteBytes(ParentBeaconRoot->View());
  w.ListEnd(l);
  return {};
}

common::Hash Header::Hash() const { return rlpHash(*this); }

Result<Header> DecodeHeader(common::BytesView enc) {
  Header h;
  RETURN_IF_ERROR(rlp::DecodeBytes(enc, h));
  return h;
}

common::StorageSize Header::Size() const {
  // An absent difficulty or number counts as zero rather than failing.
  size_t bits = 0;
  for (const auto* v : {&Difficulty, &Number, &BaseFee}) {
    if (*v) bits += big::BitLen(**v);
  }
  // bits / 8 rounds down: a 20-bit difficulty adds 2 bytes, and a 7-bit number adds none.
  return {kHeaderRecordSize + static_cast<double>(Extra.size()) + static_cast<double>(bits / 8)};
}

// The limits are a number that fits in 64 bits, a difficulty of at most 80 bits, extra data of at
// most 102400 bytes and a base fee of at most 256 bits. An absent field passes.
Result<void> Header::SanityCheck() const {
  if (Number && !big::IsUint64(*Number)) {
    return Unexpected(common::Errorf("too large block number: bitlen {}", big::BitLen(*Number)));
  }
  if (Difficulty && big::BitLen(*Difficulty) > 80) {
    return Unexpected(common::Errorf("too large block difficulty: bitlen {}", big::BitLen(*Difficulty)));
  }
  if (Extra.size() > 100 * 1024) {
    return Unexpected(common::Errorf("too large block extradata: size {}", Extra.size()));
  }
  if (BaseFee && big::BitLen(*BaseFee) > 256) {
    return Unexpected(common::Errorf("too large base fee: bitlen {}", big::BitLen(*BaseFee)));
  }
  return {};
}

bool Header::HasPUoWCertificate() const {
  // Compares only the first four nonce bytes with the magic; the remaining four are not examined.
  return std::equal(PUoWNonceMagic.begin(), PUoWNonceMagic.end(), Nonce.b.begin());
}

bool Header::EmptyBody() const {
  // A header carrying a certificate never counts as having an empty body, whatever its hashes say.
  if (HasPUoWCertificate()) return false;
  // Once a withdrawals hash is present, the uncle hash is not consulted. Instead, the transaction
  // and withdrawals roots must both equal the empty-list hashes.
  if (WithdrawalsHash) return TxHash == EmptyTxsHash && *WithdrawalsHash == EmptyWithdrawalsHash;
  return TxHash == EmptyTxsHash && UncleHash == EmptyUncleHash;
}

bool Header::EmptyReceipts() const { return ReceiptHash == EmptyReceiptsHash; }

Header CopyHeader(const Header& h) {
  Header c = h;  // every member is a value: the copy shares nothing
  // Filling the two integers lets later code dereference them without checks. The optional tail
  // fields are copied as they were, present or absent.
  if (!c.Difficulty) c.Difficulty = big::Int(0);
  if (!c.Number) c.Number = big::Int(0);
  return c;
}

}  // namespace quenbar::types
