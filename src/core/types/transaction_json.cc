// The transaction's JSON object: one flat record for every type, filled
// from the payload with the keys its type uses. Reading picks the payload by
// "type", takes the keys that type requires in a fixed order (the first one
// missing is reported), derives V from "yParity" and "v", checks the
// signature values and only then installs the new payload.
#include "common/hexutil/json.h"
#include "core/types/transaction.h"
#include "json/json.h"

namespace quenbar::types {

namespace {

using OptBig = std::optional<hexutil::Big>;
using OptU64 = std::optional<hexutil::Uint64>;

// Holds every key that any transaction type uses, each optional. Decoding leaves absent keys
// empty, and encoding fills only what the payload's type has, so one struct serves both
// directions.
struct txJSON {
  OptU64 Type;
  OptBig ChainID;
  OptU64 Nonce;
  std::optional<common::Address> To;
  OptU64 Gas;
  OptBig GasPrice;
  OptBig MaxPriorityFeePerGas;
  OptBig MaxFeePerGas;
  OptBig MaxFeePerBlobGas;
  OptBig Value;
  std::optional<hexutil::Bytes> Input;
  std::optional<types::AccessList> AccessList;
  std::optional<std::vector<common::Hash>> BlobVersionedHashes;
  OptBig V, R, S;
  OptU64 YParity;
  std::optional<std::vector<kzg4844::Blob>> Blobs;
  std::optional<std::vector<kzg4844::Commitment>> Commitments;
  std::optional<std::vector<kzg4844::Proof>> Proofs;
  std::optional<common::Hash> Hash;

  static const json::Record<txJSON>& JsonRecord() {
    // Built once, on first use. Only keys marked kOmitEmpty may be left out of the output when
    // they are empty.
    static const json::Record<txJSON> record(
        "types.txJSON", {
                            json::Field<&txJSON::Type>("type"),
                            json::Field<&txJSON::ChainID>("chainId", json::kOmitEmpty),
                            json::Field<&txJSON::Nonce>("nonce"),
                            json::Field<&txJSON::To>("to"),
                            json::Field<&txJSON::Gas>("gas"),
                            json::Field<&txJSON::GasPrice>("gasPrice"),
                            json::Field<&txJSON::MaxPriorityFeePerGas>("maxPriorityFeePerGas"),
                            json::Field<&txJSON::MaxFeePerGas>("maxFeePerGas"),
                            json::Field<&txJSON::MaxFeePerBlobGas>("maxFeePerBlobGas", json::kOmitEmpty),
                            json::Field<&txJSON::Value>("value"),
                            json::Field<&txJSON::Input>("input"),
                            json::Field<&txJSON::AccessList>("accessList", json::kOmitEmpty),
                            json::Field<&txJSON::BlobVersionedHashes>("blobVersionedHashes", json::kOmitEmpty),
                            json::Field<&txJSON::V>("v"),
                            json::Field<&txJSON::R>("r"),
                            json::Field<&txJSON::S>("s"),
                            json::Field<&txJSON::YParity>("yParity", json::kOmitEmpty),
                            json::Field<&txJSON::Blobs>("blobs", json::kOmitEmpty),
                            json::Field<&txJSON::Commitments>("commitments", json::kOmitEmpty),
                            json::Field<&txJSON::Proofs>("proofs", json::kOmitEmpty),
                            json::Field<&txJSON::Hash>("hash"),
                        });
    return record;
  }
};

// Mirror of AccessTuple for JSON. Target names the struct its fields are copied into and out of,
// and both keys are marked required.
struct AccessTupleJSON {
  using Target = AccessTuple;
  std::optional<common::Address> Address;
  std::optional<std::vector<common::Hash>> StorageKeys;

  static const json::Record<AccessTupleJSON>& JsonRecord() {
    static const json::Record<AccessTupleJSON> record(
        "types.AccessTuple",
        {
            json::Mirror<&AccessTupleJSON::Address, &AccessTuple::Address>("address", json::kRequired),
            json::Mirror<&AccessTupleJSON::StorageKeys, &AccessTuple::StorageKeys>("storageKeys", json::kRequired),
        });
    return record;
  }
};

// Widens a payload's big or 256-bit value to the hex quantity the JSON writes. An absent value
// stays absent.
OptBig Opt(const std::optional<big::Int>& v) { return v ? OptBig(*v) : std::nullopt; }
OptBig Opt(const std::optional<uint256::Int>& v) { return v ? OptBig(uint256::ToBig(*v)) : std::nullopt; }

// An empty list becomes absent, so with kOmitEmpty a blob transaction without hashes or blobs
// writes no key rather than an empty array.
template <class T>
std::optional<std::vector<T>> NonEmpty(const std::vector<T>& v) {
  return v.empty() ? std::nullopt : std::optional<std::vector<T>>(v);
}

// The low 64 bits of V, for "yParity"; absent without V.
OptU64 YParity(const std::optional<big::Int>& v) { return v ? OptU64(big::Uint64(*v)) : std::nullopt; }
OptU64 YParity(const std::optional<uint256::Int>& v) { return v ? OptU64(uint256::Uint64(*v)) : std::nullopt; }

// The keys every typed payload writes alike.
template <class P>
void EncodeTyped(txJSON& enc, const P& p) {
  // ChainID is written whenever the payload has one; for legacy payloads it is instead derived
  // from V.
  enc.ChainID = Opt(p.ChainID);
  enc.To = p.To;
  enc.Value = Opt(p.Value);
  enc.AccessList = p.AccessList;
  enc.V = Opt(p.V), enc.R = Opt(p.R), enc.S = Opt(p.S);
  // Typed payloads store V as the bare recovery id, so "v" and "yParity" carry the same number; a
  // V of 1 writes both as 0x1.
  enc.YParity = YParity(p.V);
}

// The two fee caps of the dynamic-fee payloads.
template <class P>
void EncodeFeeCaps(txJSON& enc, const P& p) {
  enc.MaxPriorityFeePerGas = Opt(p.GasTipCap);
  enc.MaxFeePerGas = Opt(p.GasFeeCap);
}

// Contexts for the missing-key messages. The gas and fee keys of dynamic-fee and blob payloads use
// the second one.
constexpr std::string_view kInTx = "in transaction";
constexpr std::string_view kForTxdata = "for txdata";

// Which keys a transaction requires depends on its type, and the messages
// name two different objects, so the payloads are taken field by field
// rather than by a mirror's table.
template <class S, class D>
Result<void> Require(S& from, D& to, std::string_view key, std::string_view context) {
  // A false return from TakeValue counts as the key being absent. The first required key that is
  // missing ends the read and is named in the error.
  if (!json::TakeValue(from, to)) return Unexpected(json::MissingFieldError(key, context));
  return {};
}

// The yParity rule of typed transactions.
Result<big::Int> yParityValue(txJSON& dec) {
  // When both keys are given they must agree: yParity 1 with v 0x1 gives 1, and yParity 1 with v
  // 0x0 fails. yParity 2 fails before v is looked at.
  if (dec.YParity) {
    uint64_t y = *dec.YParity;
    if (y > 1) return Unexpected(Error::New("'yParity' field must be 0 or 1"));
    if (dec.V && dec.V->ToInt() != y) return Unexpected(Error::New("'v' and 'yParity' fields do not match"));
    return big::Int(y);
  }
  // Without yParity, v is taken as it stands, with no 0-or-1 check here. A v of 0x1c yields 28,
  // which is left to the signature check after decoding.
  if (dec.V) return dec.V->ToInt();
  return Unexpected(Error::New("missing 'yParity' or 'v' field in transaction"));
}

// FromBig fails for a value needing more than 256 bits; the key names the field in the error.
Result<uint256::Int> To256(const big::Int& v, std::string_view key) {
  auto u = uint256::FromBig(v);
  if (!u) return Unexpected(Error::New(fmt::format("'{}' value overflows uint256", key)));
  return *u;
}

// R and S of a typed payload, then V by the yParity rule.
template <class P>
Result<void> TypedSignature(txJSON& dec, P& p) {
  // R is read before S and S before V, so a payload missing both r and yParity reports r.
  RETURN_IF_ERROR(Require(dec.R, p.R, "r", kInTx));
  RETURN_IF_ERROR(Require(dec.S, p.S, "s", kInTx));
  ASSIGN_OR_RETURN(p.V, yParityValue(dec));
  return {};
}

// Legacy V is read straight from "v", with no yParity rule, because it carries the chain-dependent
// value. "to" may be absent.
Result<std::shared_ptr<TxData>> ReadLegacy(txJSON& dec) {
  auto p = std::make_shared<LegacyTx>();
  RETURN_IF_ERROR(Require(dec.Nonce, p->Nonce, "nonce", kInTx));
  json::TakeValue(dec.To, p->To);
  RETURN_IF_ERROR(Require(dec.Gas, p->Gas, "gas", kInTx));
  RETURN_IF_ERROR(Require(dec.GasPrice, p->GasPrice, "gasPrice", kInTx));
  RETURN_IF_ERROR(Require(dec.Value, p->Value, "value", kInTx));
  RETURN_IF_ERROR(Require(dec.Input, p->Data, "input", kInTx));
  RETURN_IF_ERROR(Require(dec.R, p->R, "r", kInTx));
  RETURN_IF_ERROR(Require(dec.S, p->S, "s", kInTx));
  RETURN_IF_ERROR(Require(dec.V, p->V, "v", kInTx));
  return p;
}

// The keys that open the access-list and dynamic-fee payloads.
template <class P>
Result<void> ReadTypedHead(txJSON& dec, P& p) {
  RETURN_IF_ERROR(Require(dec.ChainID, p.ChainID, "chainId", kInTx));
  RETURN_IF_ERROR(Require(dec.Nonce, p.Nonce, "nonce", kInTx));
  json::TakeValue(dec.To, p.To);
  return {};
}

// The keys that close them, the signature last.
template <class P>
Result<void> ReadTypedTail(txJSON& dec, P& p) {
  RETURN_IF_ERROR(Require(dec.Value, p.Value, "value", kInTx));
  RETURN_IF_ERROR(Require(dec.Input, p.Data, "input", kInTx));
  json::TakeValue(dec.AccessList, p.AccessList);
  return TypedSignature(dec, p);
}

// Keys are checked in this order: chainId, nonce, gas, gasPrice, value, input, r, s, then v or
// yParity.
Result<std::shared_ptr<TxData>> ReadAccessList(txJSON& dec) {
  auto p = std::make_shared<AccessListTx>();
  RETURN_IF_ERROR(ReadTypedHead(dec, *p));
  RETURN_IF_ERROR(Require(dec.Gas, p->Gas, "gas", kInTx));
  RETURN_IF_ERROR(Require(dec.GasPrice, p->GasPrice, "gasPrice", kInTx));
  RETURN_IF_ERROR(ReadTypedTail(dec, *p));
  return p;
}

Result<std::shared_ptr<TxData>> ReadDynamicFee(txJSON& dec) {
  auto p = std::make_shared<DynamicFeeTx>();
  RETURN_IF_ERROR(ReadTypedHead(dec, *p));
  // From here on, the missing-key messages say "for txdata" instead of "in transaction".
  RETURN_IF_ERROR(Require(dec.Gas, p->Gas, "gas", kForTxdata));
  RETURN_IF_ERROR(Require(dec.MaxPriorityFeePerGas, p->GasTipCap, "maxPriorityFeePerGas", kForTxdata));
  RETURN_IF_ERROR(Require(dec.MaxFeePerGas, p->GasFeeCap, "maxFeePerGas", kForTxdata));
  RETURN_IF_ERROR(ReadTypedTail(dec, *p));
  return p;
}

// Unlike the other typed payloads, "to" and "blobVersionedHashes" are required, and each quantity
// is narrowed to 256 bits as it is taken.
Result<std::shared_ptr<TxData>> ReadBlob(txJSON& dec) {
  auto p = std::make_shared<BlobTx>();
  // The hex readers bound every quantity to 256 bits already.
  auto u256 = [](OptBig& from, std::optional<uint256::Int>& to, std::string_view key,
                 std::string_view suffix) -> Result<void> {
    // A missing key is reported the way Require reports it. A present one goes through To256,
    // whose overflow error names the key.
    if (!from) return Unexpected(json::MissingFieldError(key, suffix));
    ASSIGN_OR_RETURN(to, To256(from->ToInt(), key));
    return {};
  };
  RETURN_IF_ERROR(u256(dec.ChainID, p->ChainID, "chainId", kInTx));
  RETURN_IF_ERROR(Require(dec.Nonce, p->Nonce, "nonce", kInTx));
  RETURN_IF_ERROR(Require(dec.To, p->To, "to", kInTx));
  RETURN_IF_ERROR(Require(dec.Gas, p->Gas, "gas", kForTxdata));
  RETURN_IF_ERROR(u256(dec.MaxPriorityFeePerGas, p->GasTipCap, "maxPriorityFeePerGas", kForTxdata));
  RETURN_IF_ERROR(u256(dec.MaxFeePerGas, p->GasFeeCap, "maxFeePerGas", kForTxdata));
  RETURN_IF_ERROR(u256(dec.MaxFeePerBlobGas, p->BlobFeeCap, "maxFeePerBlobGas", kForTxdata));
  RETURN_IF_ERROR(u256(dec.Value, p->Value, "value", kInTx));
  RETURN_IF_ERROR(Require(dec.Input, p->Data, "input", kInTx));
  json::TakeValue(dec.AccessList, p->AccessList);
  RETURN_IF_ERROR(Require(dec.BlobVersionedHashes, p->BlobHashes, "blobVersionedHashes", kInTx));
  RETURN_IF_ERROR(u256(dec.R, p->R, "r", kInTx));
  RETURN_IF_ERROR(u256(dec.S, p->S, "s", kInTx));
  // V follows the same yParity rule, then is narrowed like the other quantities.
  ASSIGN_OR_RETURN(big::Int v, yParityValue(dec));
  ASSIGN_OR_RETURN(p->V, To256(v, "v"));
  return p;
}

}  // namespace

std::string AccessTuple::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  AccessTupleJSON::JsonRecord().Write(w, AccessTupleJSON{Address, StorageKeys});
  return out;
}

// Parsing fills the mirror first. TakeOver then moves its values into this tuple under the
// record's rules, where both keys are marked required.
Result<void> AccessTuple::UnmarshalJSON(std::string_view raw) {
  AccessTupleJSON dec;
  RETURN_IF_ERROR(json::Unmarshal(raw, dec));
  return AccessTupleJSON::JsonRecord().TakeOver(dec, *this);
}

// Hash, type, nonce, gas and input are written for every type; the switch adds only what that
// payload carries.
std::string Transaction::MarshalJSON() const {
  txJSON enc;
  enc.Hash = Hash();
  enc.Type = Type();
  const TxData& d = inner();
  enc.Nonce = d.nonce();
  enc.Gas = d.gas();
  enc.Input = hexutil::Bytes(d.data());
  switch (d.txType()) {
    case LegacyTxType: {
      const auto& p = static_cast<const LegacyTx&>(d);
      // A legacy payload holds no chain ID, so one is derived from V and written only when the
      // signature is replay-protected.
      if (Protected()) enc.ChainID = deriveChainId(*p.V);
      enc.To = p.To;
      enc.GasPrice = Opt(p.GasPrice);
      enc.Value = Opt(p.Value);
      enc.V = Opt(p.V), enc.R = Opt(p.R), enc.S = Opt(p.S);
      break;
    }
    case AccessListTxType: {
      const auto& p = static_cast<const AccessListTx&>(d);
      EncodeTyped(enc, p);
      enc.GasPrice = Opt(p.GasPrice);
      break;
    }
    case DynamicFeeTxType: {
      const auto& p = static_cast<const DynamicFeeTx&>(d);
      EncodeTyped(enc, p);
      EncodeFeeCaps(enc, p);
      break;
    }
    case BlobTxType: {
      const auto& p = static_cast<const BlobTx&>(d);
      EncodeTyped(enc, p);
      EncodeFeeCaps(enc, p);
      enc.MaxFeePerBlobGas = Opt(p.BlobFeeCap);
      enc.BlobVersionedHashes = NonEmpty(p.BlobHashes);
      // Blobs, commitments and proofs come from the sidecar. They are written only when a sidecar
      // is attached and the list is non-empty.
      if (p.Sidecar) {
        enc.Blobs = NonEmpty(p.Sidecar->Blobs);
        enc.Commitments = NonEmpty(p.Sidecar->Commitments);
        enc.Proofs = NonEmpty(p.Sidecar->Proofs);
      }
      break;
    }
  }
  std::string out;
  json::Writer w(out);
  txJSON::JsonRecord().Write(w, enc);
  return out;
}

Result<void> Transaction::UnmarshalJSON(std::string_view text) {
  txJSON dec;
  RETURN_IF_ERROR(json::Unmarshal(text, dec));
  // A missing "type" means legacy, so JSON without the key is still read.
  uint64_t type = dec.Type ? uint64_t{*dec.Type} : LegacyTxType;
  std::shared_ptr<TxData> p;
  switch (type) {
    case LegacyTxType: {
      ASSIGN_OR_RETURN(p, ReadLegacy(dec));
      break;
    }
    case AccessListTxType: {
      ASSIGN_OR_RETURN(p, ReadAccessList(dec));
      break;
    }
    case DynamicFeeTxType: {
      ASSIGN_OR_RETURN(p, ReadDynamicFee(dec));
      break;
    }
    case BlobTxType: {
      ASSIGN_OR_RETURN(p, ReadBlob(dec));
      break;
    }
    default:
      return Unexpected(ErrTxTypeNotSupported);
  }
  // The check runs on the built payload, so every type goes through the same check; the last
  // argument tells it whether the payload is legacy.
  RawSignature sig = p->rawSignatureValues();
  // An unsigned transaction (all three zero) has nothing to check.
  if (*sig.V != 0 || *sig.R != 0 || *sig.S != 0) {
    RETURN_IF_ERROR(sanityCheckSignature(*sig.V, *sig.R, *sig.S, type == LegacyTxType));
  }
  setDecoded(std::move(p), 0);
  return {};
}

}  // namespace quenbar::types
