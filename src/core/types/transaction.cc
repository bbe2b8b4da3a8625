/*
 * Implements the transaction envelope. Each encoding picks the legacy list or the typed form by
 * the first byte or the RLP item kind, and every successful decode installs its payload through
 * setDecoded. Hash, Size and Sender compute their value once and keep it in atomic caches;
 * WithoutBlobTxSidecar carries the hash and sender over, and WithSignature leaves all of them
 * empty. Blob accessors go through AsBlob and give 0 or nothing for the other types.
 */
#include "core/types/transaction.h"

#include "crypto/signature.h"
#include "rlp/decode.h"
#include "rlp/encode.h"
#include "rlp/raw.h"

namespace quenbar::types {

namespace {

// A payload's own list as an encodable value.
struct PayloadList {
  // Holds only a reference, so it must not outlive the payload; it lets rlp::EncodeToBytes and
  // rlp::Encode write the payload's own list.
  const TxData& d;
  Result<void> EncodeRLP(rlp::EncoderBuffer& w) const { return d.encodeList(w); }
};

// The difference of two booleans: 5 against 3 gives 1 - 0 = 1, and equal values give 0.
int Cmp(const big::Int& a, const big::Int& b) { return (a > b) - (a < b); }

const BlobTx* AsBlob(const TxData& d) {
  return d.txType() == BlobTxType ? static_cast<const BlobTx*>(&d) : nullptr;
}

}  // namespace

const TxData& Transaction::inner() const {
  if (!inner_) common::Fatal("types: use of a transaction that holds no payload");
  return *inner_;
}

void Transaction::setDecoded(std::shared_ptr<const TxData> inner, uint64_t size) {
  inner_ = std::move(inner);
  time_ = std::chrono::system_clock::now();
  if (size > 0) size_.store(size, std::memory_order_relaxed);
}

Result<void> Transaction::encodeTyped(rlp::EncoderBuffer& w) const {
  uint8_t t = Type();
  w.Write(common::BytesView(&t, 1));
  return inner().encode(w);
}

Result<void> Transaction::EncodeRLP(rlp::EncoderBuffer& w) const {
  if (Type() == LegacyTxType) return inner().encodeList(w);
  return writeTypedString(w, [this](rlp::EncoderBuffer& typed) { return encodeTyped(typed); });
}

Result<common::Bytes> Transaction::MarshalBinary() const {
  if (Type() == LegacyTxType) return rlp::EncodeToBytes(PayloadList{inner()});
  rlp::EncoderBuffer w;
  RETURN_IF_ERROR(encodeTyped(w));
  return w.ToBytes();
}

Result<std::unique_ptr<TxData>> decodeTyped(common::BytesView b) {
  // A type byte needs at least one payload byte after it, so a lone 0x02 fails here.
  if (b.size() <= 1) return Unexpected(errShortTypedTx);
  std::unique_ptr<TxData> p;
  switch (b[0]) {
    case AccessListTxType:
      p = std::make_unique<AccessListTx>();
      break;
    case DynamicFeeTxType:
      p = std::make_unique<DynamicFeeTx>();
      break;
    case BlobTxType:
      p = std::make_unique<BlobTx>();
      break;
    // Any other byte, the legacy type included, is refused, since a legacy payload never comes
    // with a type byte.
    default:
      return Unexpected(ErrTxTypeNotSupported);
  }
  RETURN_IF_ERROR(p->decode(b.subspan(1)));
  return p;
}

Result<void> Transaction::DecodeRLP(rlp::Stream& s) {
  ASSIGN_OR_RETURN(rlp::KindSize h, s.Kind());
  switch (h.kind) {
    case rlp::Kind::List: {
      auto p = std::make_shared<LegacyTx>();
      RETURN_IF_ERROR(s.Decode(*p));
      setDecoded(std::move(p), rlp::ListSize(h.size));
      return {};
    }
    case rlp::Kind::Byte:
      return Unexpected(errShortTypedTx);
    case rlp::Kind::String:
      break;
  }
  return readTypedBody(s, h.size, [&](common::BytesView b) -> Result<void> {
    ASSIGN_OR_RETURN(std::unique_ptr<TxData> p, decodeTyped(b));
    // h.size is the string's content length, so a typed transaction read from RLP caches the
    // length of its binary form, without the RLP string header.
    setDecoded(std::move(p), h.size);
    return {};
  });
}

Result<void> Transaction::UnmarshalBinary(common::BytesView b) {
  // A type byte is at most 0x7f, so any higher first byte goes to the legacy list decoder, which
  // refuses 0x80 to 0xbf. Empty input fails in decodeTyped as too short.
  if (!b.empty() && b[0] > 0x7f) {
    auto p = std::make_shared<LegacyTx>();
    RETURN_IF_ERROR(rlp::DecodeBytes(b, *p));
    setDecoded(std::move(p), b.size());
    return {};
  }
  ASSIGN_OR_RETURN(std::unique_ptr<TxData> p, decodeTyped(b));
  setDecoded(std::move(p), b.size());
  return {};
}

common::Hash Transaction::Hash() const {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the hash.
  if (auto cached = hash_.load(std::memory_order_acquire)) return *cached;
  detail::PooledEncoder w;
  (void)inner().encodeList(*w);
  // A typed hash covers the type byte ahead of the list, as in the binary form; a legacy hash
  // covers the list alone.
  common::Hash h = Type() == LegacyTxType ? w.Hash() : w.Hash(Type());
  hash_.store(std::make_shared<const common::Hash>(h), std::memory_order_release);
  return h;
}

uint64_t Transaction::Size() const {
  if (uint64_t n = size_.load(std::memory_order_relaxed)) return n;
  writeCounter c;
  (void)rlp::Encode(c, PayloadList{inner()});
  uint64_t n = c.n;
  if (const BlobTx* blob = AsBlob(inner()); blob && blob->Sidecar) {
    n += rlp::ListSize(blob->Sidecar->encodedSize());
  }
  // One byte for the type prefix: a typed payload list of 100 bytes gives 101.
  if (Type() != LegacyTxType) n += 1;
  size_.store(n, std::memory_order_relaxed);
  return n;
}

Result<std::shared_ptr<Transaction>> Transaction::WithSignature(const Signer& signer, common::BytesView sig) const {
  ASSIGN_OR_RETURN(SignatureValuesT v, signer.SignatureValues(*this, sig));
  if (!v.R || !v.S || !v.V) {
    auto text = [](const std::optional<big::Int>& x) { return x ? big::ToDecimal(*x) : std::string("<nil>"); };
    return Unexpected(common::Wrapf(ErrInvalidSig, "{}: r: {}, s: {}, v: {}", ErrInvalidSig.Message(), text(v.R),
                                    text(v.S), text(v.V)));
  }
  // The signature goes onto a copy, so this transaction is unchanged; a signer with no chain ID
  // passes 0.
  std::unique_ptr<TxData> c = inner().copy();
  const big::Int* chain = signer.ChainID();
  c->setSignatureValues(chain ? *chain : big::Int(0), *v.V, *v.R, *v.S);
  auto tx = std::make_shared<Transaction>();
  tx->inner_ = std::move(c);
  tx->time_ = time_;
  return tx;
}

std::shared_ptr<const Transaction> Transaction::WithoutBlobTxSidecar() const {
  const BlobTx* blob = AsBlob(inner());
  // shared_from_this needs this object to be owned by a std::shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  if (blob == nullptr) return shared_from_this();
  auto tx = std::make_shared<Transaction>();
  tx->inner_ = blob->withoutSidecar();
  tx->time_ = time_;
  // The size cache is not carried over, because the sidecar counts towards the size; the new
  // transaction recomputes it without the sidecar.
  tx->hash_.store(hash_.load());
  tx->from_.store(from_.load());
  return tx;
}

bool Transaction::Protected() const {
  if (Type() != LegacyTxType) return true;
  auto v = static_cast<const LegacyTx&>(inner()).V;
  // The cast above holds because every non-legacy type has already returned; an absent V counts as
  // unprotected.
  return v && isProtectedV(*v);
}

uint64_t Transaction::BlobGas() const {
  const BlobTx* blob = AsBlob(inner());
  return blob ? blob->blobGas() : 0;
}

std::optional<big::Int> Transaction::BlobGasFeeCap() const {
  const BlobTx* blob = AsBlob(inner());
  if (blob == nullptr || !blob->BlobFeeCap) return std::nullopt;
  return uint256::ToBig(*blob->BlobFeeCap);
}

const std::vector<common::Hash>* Transaction::BlobHashes() const {
  const BlobTx* blob = AsBlob(inner());
  return blob ? &blob->BlobHashes : nullptr;
}

const types::BlobTxSidecar* Transaction::BlobTxSidecar() const {
  const BlobTx* blob = AsBlob(inner());
  return blob ? blob->Sidecar.get() : nullptr;
}

big::Int Transaction::Cost() const {
  big::Int total = GasPrice() * Gas();
  // A blob transaction with no fee cap adds 0. For example, gas price 10, gas 21000 and value 5
  // give 210005.
  if (Type() == BlobTxType) total += BlobGasFeeCap().value_or(0) * BlobGas();
  return total + Value();
}

int Transaction::GasFeeCapCmp(const Transaction& o) const { return Cmp(GasFeeCap(), o.GasFeeCap()); }
int Transaction::GasFeeCapIntCmp(const big::Int& x) const { return Cmp(GasFeeCap(), x); }
int Transaction::GasTipCapCmp(const Transaction& o) const { return Cmp(GasTipCap(), o.GasTipCap()); }
int Transaction::GasTipCapIntCmp(const big::Int& x) const { return Cmp(GasTipCap(), x); }
int Transaction::BlobGasFeeCapCmp(const Transaction& o) const {
  return Cmp(BlobGasFeeCap().value_or(0), o.BlobGasFeeCap().value_or(0));
}
int Transaction::BlobGasFeeCapIntCmp(const big::Int& x) const { return Cmp(BlobGasFeeCap().value_or(0), x); }

Transaction::Tip Transaction::EffectiveGasTip(const big::Int* baseFee) const {
  if (baseFee == nullptr) return {GasTipCap(), std::nullopt};
  big::Int feeCap = GasFeeCap();
  std::optional<Error> err;
  if (feeCap < *baseFee) err = ErrGasFeeCapTooLow;
  // d can be negative: fee cap 100, base fee 120 and tip cap 2 give -20 with the error, while a
  // base fee of 90 and a tip cap of 20 give 10.
  big::Int d = feeCap - *baseFee;
  big::Int tip = GasTipCap();
  return {tip <= d ? std::move(tip) : std::move(d), std::move(err)};
}

big::Int Transaction::EffectiveGasTipValue(const big::Int* baseFee) const { return EffectiveGasTip(baseFee).value; }

int Transaction::EffectiveGasTipCmp(const Transaction& o, const big::Int* baseFee) const {
  if (baseFee == nullptr) return GasTipCapCmp(o);
  return Cmp(EffectiveGasTipValue(baseFee), o.EffectiveGasTipValue(baseFee));
}

int Transaction::EffectiveGasTipIntCmp(const big::Int& x, const big::Int* baseFee) const {
  if (baseFee == nullptr) return GasTipCapIntCmp(x);
  return Cmp(EffectiveGasTipValue(baseFee), x);
}

bool isProtectedV(const big::Int& v) {
  // Only a V that fits in 8 bits is tested by value: 37 is protected and 27 is not, while 300 is
  // protected by width alone.
  if (big::BitLen(v) <= 8) {
    uint64_t u = big::Uint64(v);
    return u != 27 && u != 28 && u != 1 && u != 0;
  }
  return true;
}

Result<void> sanityCheckSignature(const big::Int& v, const big::Int& r, const big::Int& s, bool maybeProtected) {
  bool isProtected = isProtectedV(v);
  if (isProtected && !maybeProtected) return Unexpected(ErrUnexpectedProtection);
  uint64_t low = big::Uint64(v);
  uint8_t plainV;
  if (isProtected) {
    // An EIP-155 V is chainId * 2 + 35 + recovery id, so chain 1 with V 38 gives 38 - 35 - 2 = 1.
    uint64_t chain = big::Uint64(deriveChainId(v));
    plainV = static_cast<uint8_t>(low - 35 - 2 * chain);
  } else if (maybeProtected) {
    // An unprotected legacy V of 27 or 28 becomes 0 or 1; a typed V is already 0 or 1 and is used
    // as it is.
    plainV = static_cast<uint8_t>(low - 27);
  } else {
    plainV = static_cast<uint8_t>(low);
  }
  if (!crypto::ValidateSignatureValues(plainV, r, s, false)) return Unexpected(ErrInvalidSig);
  return {};
}

void Transactions::EncodeIndex(int i, common::Bytes& out) const {
  const Transaction& tx = *(*this)[static_cast<size_t>(i)];
  detail::PooledEncoder w;
  if (tx.Type() == LegacyTxType) {
    (void)tx.inner().encodeList(*w);
  } else {
    (void)tx.encodeTyped(*w);
  }
  w->AppendToBytes(out);
}

Result<common::Address> Sender(const std::shared_ptr<const Signer>& signer, const Transaction& tx) {
  // The cached record answers only for a signer Equal to the given one; any other signer recovers
  // the sender again and replaces the record.
  if (auto cached = tx.from_.load(std::memory_order_acquire); cached && cached->signer->Equal(*signer)) {
    return cached->from;
  }
  ASSIGN_OR_RETURN(common::Address from, signer->Sender(tx));
  tx.from_.store(std::make_shared<const sigCache>(sigCache{signer, from}), std::memory_order_release);
  return from;
}

}  // namespace quenbar::types
