/*
 * Tests the transaction envelope and payload types together with their fee, signing and JSON
 * behaviour. Malformed binary and RLP inputs are matched against specific error kinds, including
 * headers that declare sizes far beyond the input. Payload copies, sidecar encodings and chain-ID
 * derivation are checked with worked values, and fee tests trace effective gas price and tip
 * across base fees. Signature tests cover V handling per signer kind, WithSignature and the
 * per-transaction sender cache, which answers equal signers without recovering again. The JSON
 * checks run over the same EIP-155 example.
 */
#include "core/types/transaction.h"

#include <gtest/gtest.h>

#include "core/types/transaction_signing.h"
#include "examples.h"
#include "rlp/decode.h"
#include "rlp/encode.h"
#include "txtest.h"

namespace quenbar::types {
namespace {

using txtest::Addr;
using txtest::H;

constexpr std::string_view kEIP155Example = examples::kEIP155;
constexpr std::string_view kExampleR = examples::kEIP155R;
constexpr std::string_view kExampleS = examples::kEIP155S;
// The address recovered from the example by a chain 1 signer; later tests compare against it.
const common::Address kExampleSender = Addr("9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f");

// Reads a hex string as big-endian bytes into a big integer, for R, S and n below.
big::Int B(std::string_view hex) { return big::FromBytes(testutil::Hex(hex)); }

// The example's payload with another V (the signature stays).
LegacyTx ExampleWithV(const big::Int& v) {
  // Decoding the example and copying out its legacy payload keeps nonce, recipient, R and S, so
  // only V differs between callers.
  auto tx = txtest::FromBinary(kEIP155Example);
  LegacyTx p = static_cast<const LegacyTx&>(tx->inner());
  p.V = v;
  return p;
}

TEST(TransactionEnvelope, MalformedBinaryAndRLPForms) {
  // Each case names the input, chooses the decoding path and gives the error kind expected.
  struct Case {
    const char* name;
    std::string_view hex;
    bool rlpForm;  // through DecodeRLP rather than UnmarshalBinary
    const ErrorKind& want;
  } cases[] = {
      {"empty", "", false, errShortTypedTx},
      {"type byte alone", "02", false, errShortTypedTx},
      {"type 0 is not typed", "00c0", false, ErrTxTypeNotSupported},
      {"type 4", "04c0", false, ErrTxTypeNotSupported},
      {"type 0x7f", "7fc0", false, ErrTxTypeNotSupported},
      {"rlp single byte", "02", true, errShortTypedTx},
      {"rlp empty string", "80", true, errShortTypedTx},
      {"rlp non-canonical size", "8102", true, rlp::ErrCanonSize},
      {"blob payload empty list", "03c0", false, rlp::ErrUnexpectedEOF},
      {"blob payload not a list", "0380", false, rlp::ErrExpectedList},
      {"trailing bytes after legacy", "c90180808080808080800000", false, rlp::ErrMoreThanOneValue},
      // A declared size beyond the input is refused before a buffer is taken.
      {"typed string longer than input", "b9ffff02c0", true, rlp::ErrValueTooLarge},
      {"typed string of 2^62 bytes", "bf400000000000000002", true, rlp::ErrValueTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Bytes in = testutil::Hex(c.hex);
    Transaction tx;
    // UnmarshalBinary sees raw envelope bytes, while DecodeBytes first reads an RLP header. "80"
    // is an empty string, and "8102" wraps the single byte 02, which RLP requires to be written as
    // itself, hence ErrCanonSize. "b9ffff02c0" declares 65535 bytes and gives five.
    auto r = c.rlpForm ? rlp::DecodeBytes(in, tx) : tx.UnmarshalBinary(in);
    ASSERT_FALSE(r);
    // Only the kind is checked; the message is printed on failure.
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
  }
}

// A reader that delivers a little at a time and then ends: a header that
// declares a huge typed string must not make the decoder allocate it.
class ShortReader final : public rlp::Reader {
 public:
  // The reader owns its bytes and hands them out from pos_.
  explicit ShortReader(common::Bytes b) : b_(std::move(b)) {}
  // Copies as much as fits in out and advances. Once every byte is delivered it reports
  // rlp::ErrEOF, so a decoder asking for more meets the end of data.
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ == b_.size()) return Unexpected(rlp::ErrEOF);
    size_t n = std::min(out.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  common::Bytes b_;
  // Starts at 0 and never passes b_.size(), since each read is capped by what remains.
  size_t pos_ = 0;
};

TEST(TransactionEnvelope, HugeDeclaredSizeFromUnlimitedReader) {
  // bb takes a 4-byte length, here 7fffffff, for a string that has only two bytes behind it.
  ShortReader r(testutil::Hex("bb7fffffff02c0"));  // 2 GiB declared, 2 bytes given
  rlp::Stream s(r, 0);
  Transaction tx;
  // Only failure is checked; the decoder must reach it from the short data without taking a buffer
  // of the declared size.
  EXPECT_FALSE(s.Decode(tx));
}

TEST(TransactionEnvelope, SizeIsTheLengthOfTheDecodedForm) {
  common::Bytes legacy = testutil::Hex(kEIP155Example);
  Transaction a, b;
  ASSERT_TRUE(a.UnmarshalBinary(legacy));
  ASSERT_TRUE(rlp::DecodeBytes(legacy, b));
  // Size is the length of the bytes the transaction was decoded from, by either path.
  EXPECT_EQ(a.Size(), legacy.size());
  EXPECT_EQ(b.Size(), legacy.size());

  // A typed transaction read from its RLP form counts the binary form only.
  auto typed = txtest::Wrap(txtest::Make<DynamicFeeTx>([&](auto& p) { p.ChainID = 1; p.Nonce = 3; p.GasTipCap = 1; p.GasFeeCap = 2; p.Gas = 21000; p.V = 0; p.R = 1; p.S = 1; }));
  common::Bytes binary = typed->MarshalBinary().value();
  EXPECT_EQ(typed->Size(), binary.size());
  common::Bytes rlpForm = rlp::EncodeToBytes(*typed).value();
  Transaction c;
  ASSERT_TRUE(rlp::DecodeBytes(rlpForm, c));
  EXPECT_EQ(c.Size(), binary.size());
  // A binary form this short takes a one-byte string header in RLP, hence exactly one more byte.
  EXPECT_EQ(rlpForm.size(), binary.size() + 1);
  // The hash is taken over the binary form, not over the RLP string around it.
  EXPECT_EQ(c.Hash(), HashEncoded(binary));

  // The list element form has the type byte first and no string header.
  Transactions list{typed};
  common::Bytes element;
  list.EncodeIndex(0, element);
  // EncodeIndex writes the element as the bare binary form.
  EXPECT_EQ(element, binary);
}

TEST(TransactionPayload, ContractCreationAndAbsentRecipient) {
  auto p = txtest::Make<LegacyTx>([](auto& p) { p.Nonce = 1; p.GasPrice = 1; p.Gas = 1; p.V = 27; p.R = 1; p.S = 1; });
  // List header c9 covers 9 bytes: nonce, gas price and gas of 1, an absent recipient as the empty
  // string 80, value and data as 80 each, then V 27 as 1b and R, S of 1.
  common::Bytes enc = rlp::EncodeToBytes(p).value();
  EXPECT_EQ(common::Bytes2Hex(enc), "c9010101808080" "1b0101");
  LegacyTx back;
  ASSERT_TRUE(rlp::DecodeBytes(enc, back));
  // The empty string decodes back to an absent To.
  EXPECT_FALSE(back.To);

  // A blob payload's recipient is never absent.
  auto blob = txtest::Make<BlobTx>([](auto& p) { p.To = Addr("0100000000000000000000000000000000000000"); });
  common::Bytes blobEnc = rlp::EncodeToBytes(blob).value();
  // Searches the encoding for the 20 address bytes; the byte before them is their 0x94 string
  // header.
  auto pos = std::search(blobEnc.begin(), blobEnc.end(), blob.To.b.begin(), blob.To.b.end());
  ASSERT_NE(pos, blobEnc.end());
  const auto at = pos - blobEnc.begin() - 1;  // the 0x94 header
  // Removes header and address (21 bytes) and puts an empty string 80 in their place, so the
  // payload shrinks by 20.
  blobEnc.erase(blobEnc.begin() + at, blobEnc.begin() + at + 21);
  blobEnc.insert(blobEnc.begin() + at, 0x80);
  // Lowers the list header's length by those 20 bytes, so the list stays well formed and only the
  // empty recipient is wrong.
  blobEnc[0] -= 20;
  BlobTx refused;
  EXPECT_FALSE(refused.decode(blobEnc));
}

TEST(TransactionPayload, BlobSidecarForms) {
  // An empty sidecar is three empty lists of one byte each.
  EXPECT_EQ(BlobTxSidecar{}.encodedSize(), 3u);
  BlobTxSidecar one;
  one.Blobs.resize(1);
  one.Commitments.resize(1);
  one.Proofs.resize(1);
  // A blob is 131072 bytes with a 4-byte string header (1 plus 3 length bytes), and its list adds
  // another 1 plus 3; a commitment or proof is 48 bytes plus a 1-byte header, and its list adds 1.
  EXPECT_EQ(one.encodedSize(), (131072u + 4 + 1 + 3) + (49 + 1) + (49 + 1));

  // A network form with empty sidecar lists decodes to an empty sidecar and
  // encodes back; an empty payload list is refused.
  auto blob = txtest::Make<BlobTx>([](auto& p) { p.To = Addr("01"); });
  rlp::EncoderBuffer w;
  // Builds the network form by hand: an outer list holding the payload list, then three empty
  // lists for blobs, commitments and proofs.
  size_t l = w.List();
  ASSERT_TRUE(blob.encodeList(w));
  for (int i = 0; i < 3; ++i) w.ListEnd(w.List());
  w.ListEnd(l);
  common::Bytes network = w.ToBytes();
  BlobTx back;
  ASSERT_TRUE(back.decode(network));
  ASSERT_TRUE(back.Sidecar);
  EXPECT_TRUE(back.Sidecar->Blobs.empty());
  rlp::EncoderBuffer again;
  ASSERT_TRUE(back.encode(again));
  // Encoding again gives the same bytes, so an empty sidecar still writes its three lists.
  EXPECT_EQ(again.ToBytes(), network);

  // Only a blob transaction has a sidecar to drop.
  auto legacy = txtest::FromBinary(kEIP155Example);
  // A non-blob transaction returns the same object rather than a copy.
  EXPECT_EQ(legacy->WithoutBlobTxSidecar().get(), legacy.get());
}

TEST(TransactionPayload, DeriveChainId) {
  struct {
    big::Int v;
    big::Int want;
  } cases[] = {{27, 0}, {28, 0}, {37, 1}, {38, 1}, {45, 5}, {(big::Int(1) << 70) + 35, big::Int(1) << 69}};
  for (const auto& c : cases) EXPECT_EQ(deriveChainId(c.v), c.want) << c.v;
  // Below 35 the 64-bit rule wraps.
  EXPECT_EQ(deriveChainId(1), big::Int((uint64_t{1} - 35) / 2));
  // A legacy payload without V answers without stopping the process.
  EXPECT_EQ(txtest::Wrap(LegacyTx{})->ChainId(), big::Int((uint64_t{0} - 35) / 2));
}

TEST(TransactionPayload, CopyFillsAbsentNumbersAndKeepsTheRest) {
  auto p = txtest::Make<AccessListTx>([](auto& p) { p.Nonce = 2; p.To = Addr("aa"); p.Data = {1, 2}; });
  // copy returns the payload through a base pointer, hence the cast.
  auto c = p.copy();
  auto& copy = static_cast<AccessListTx&>(*c);
  // Absent V and ChainID come back as 0, while Nonce, To and Data are copied.
  EXPECT_EQ(copy.V, big::Int(0));
  EXPECT_EQ(copy.ChainID, big::Int(0));
  EXPECT_EQ(copy.Data, p.Data);
  EXPECT_EQ(copy.To, p.To);
  // The copy's encoding must equal that of a payload with every absent number spelled out as 0.
  EXPECT_EQ(rlp::EncodeToBytes(copy).value(), rlp::EncodeToBytes(txtest::Make<AccessListTx>([&](auto& p) { p.ChainID = 0; p.Nonce = 2; p.GasPrice = 0; p.To = Addr("aa"); p.Value = 0; p.Data = {1, 2}; p.V = 0; p.R = 0; p.S = 0; }))
                                                  .value());
  // StorageKeys counts keys across all tuples: 2 plus 0.
  EXPECT_EQ(StorageKeys({{Addr("01"), {H("01"), H("02")}}, {Addr("02"), {}}}), 2u);
}

// Every payload type's copy: no number left absent, the rest kept, and a
// blob sidecar of its own.
TEST(TransactionPayload, EveryTypeCopiesWithoutAbsentNumbers) {
  // Folds has_value over every argument, so one absent number makes the result false.
  auto present = [](const auto&... n) { return (n.has_value() && ...); };
  LegacyTx legacy;
  legacy.Data = {7};
  auto l = legacy.copy();
  const auto& lc = static_cast<const LegacyTx&>(*l);
  EXPECT_TRUE(present(lc.GasPrice, lc.Value, lc.V, lc.R, lc.S));
  // Unlike the numbers, an absent To stays absent in the copy.
  EXPECT_FALSE(lc.To);
  EXPECT_EQ(lc.Data, legacy.Data);

  DynamicFeeTx dynamic;
  dynamic.Nonce = 3;
  auto d = dynamic.copy();
  const auto& dc = static_cast<const DynamicFeeTx&>(*d);
  EXPECT_TRUE(present(dc.ChainID, dc.GasTipCap, dc.GasFeeCap, dc.Value, dc.V, dc.R, dc.S));
  EXPECT_EQ(dc.Nonce, 3u);

  BlobTx blob;
  blob.To = Addr("01");
  blob.BlobHashes = {H("02")};
  blob.Sidecar = std::make_shared<const BlobTxSidecar>(BlobTxSidecar{{}, {kzg4844::Commitment{}}, {}});
  auto b = blob.copy();
  const auto& bc = static_cast<const BlobTx&>(*b);
  EXPECT_TRUE(present(bc.ChainID, bc.GasTipCap, bc.GasFeeCap, bc.Value, bc.BlobFeeCap, bc.V, bc.R, bc.S));
  EXPECT_EQ(bc.To, blob.To);
  EXPECT_EQ(bc.BlobHashes, blob.BlobHashes);
  ASSERT_TRUE(bc.Sidecar);
  // The copy holds a sidecar of its own with the same contents.
  EXPECT_NE(bc.Sidecar.get(), blob.Sidecar.get());
  EXPECT_EQ(bc.Sidecar->Commitments.size(), 1u);
}

TEST(TransactionPayload, LegacyHasNoTypedEncodingDeathTest) {
  // Calling encode on a legacy payload ends the process with exit code 2 and a message matching
  // "encode called on LegacyTx".
  EXPECT_EXIT({ rlp::EncoderBuffer w; (void)LegacyTx{}.encode(w); }, ::testing::ExitedWithCode(2),
              "encode called on LegacyTx");
}

TEST(TransactionFees, EffectiveGasPriceAndTip) {
  auto dyn = txtest::Wrap(txtest::Make<DynamicFeeTx>([&](auto& p) { p.GasTipCap = 10; p.GasFeeCap = 100; }));
  auto legacy = txtest::Wrap(txtest::Make<LegacyTx>([&](auto& p) { p.GasPrice = 7; }));
  struct {
    std::optional<big::Int> baseFee;
    big::Int price, tip;
    bool tooLow;
  } cases[] = {{std::nullopt, 100, 10, false}, {95, 100, 5, false}, {80, 90, 10, false}, {110, 100, -10, true}};
  for (const auto& c : cases) {
    // A null pointer stands for no base fee.
    const big::Int* b = c.baseFee ? &*c.baseFee : nullptr;
    EXPECT_EQ(dyn->inner().effectiveGasPrice(b), c.price);
    auto tip = dyn->EffectiveGasTip(b);
    // The tip value is filled in even when err is set, so the negative amount stays visible.
    EXPECT_EQ(tip.value, c.tip);
    EXPECT_EQ(tip.err.has_value(), c.tooLow);
    if (tip.err) {
      EXPECT_TRUE(tip.err->Is(ErrGasFeeCapTooLow));
    }
    // A legacy price of 7 holds whatever the base fee.
    EXPECT_EQ(legacy->inner().effectiveGasPrice(b), 7);
  }
  EXPECT_EQ(dyn->GasPrice(), 100);
  // Legacy tip cap and fee cap both report the gas price.
  EXPECT_EQ(legacy->GasTipCap(), 7);
  EXPECT_EQ(legacy->GasFeeCap(), 7);
  big::Int base = 5;
  // Legacy tip at base 5 is 7 − 5 = 2; the dynamic tip is min(10, 100 − 5) = 10, hence the
  // comparison gives 1.
  EXPECT_EQ(legacy->EffectiveGasTipValue(&base), 2);
  EXPECT_EQ(dyn->EffectiveGasTipCmp(*legacy, &base), 1);
  EXPECT_EQ(dyn->GasFeeCapIntCmp(100), 0);
}

TEST(TransactionFees, BlobCostAndAbsentBlobFields) {
  auto blob = txtest::Wrap(txtest::Make<BlobTx>([&](auto& p) { p.GasFeeCap = 3; p.Gas = 1000; p.Value = 9; p.BlobFeeCap = 2; p.BlobHashes = {H("01"), H("02")}; }));
  // Two hashes at 131072 blob gas each.
  EXPECT_EQ(blob->BlobGas(), 262144u);
  // Fee cap times gas, plus blob fee cap times blob gas, plus value: 3000 + 524288 + 9.
  EXPECT_EQ(blob->Cost(), big::Int(3 * 1000 + 2 * 262144 + 9));
  // An absent blob fee cap counts as 0, and a non-blob transaction has none.
  auto noCap = txtest::Wrap(txtest::Make<BlobTx>([&](auto& p) { p.GasFeeCap = 3; p.Gas = 1000; p.BlobHashes = {H("01")}; }));
  // Only 3 × 1000 remains with value and blob fee cap absent.
  EXPECT_EQ(noCap->Cost(), 3000);
  auto legacy = txtest::Wrap(txtest::Make<LegacyTx>([&](auto& p) { p.GasPrice = 1; }));
  // A blob fee cap of 2 is above the legacy transaction's 0; an absent cap ties with it.
  EXPECT_EQ(blob->BlobGasFeeCapCmp(*legacy), 1);
  EXPECT_EQ(noCap->BlobGasFeeCapCmp(*legacy), 0);
  EXPECT_EQ(legacy->BlobGasFeeCapIntCmp(0), 0);
  EXPECT_EQ(legacy->BlobGas(), 0u);
  EXPECT_EQ(legacy->BlobHashes(), nullptr);
}

TEST(TransactionSignature, ProtectionAndSanityCheck) {
  // In a legacy payload only V of 35 and above counts as protected; 27, 28, 0, 1 and an absent V
  // do not.
  struct {
    std::optional<big::Int> v;
    bool want;
  } protectedCases[] = {{27, false}, {28, false}, {0, false}, {1, false}, {std::nullopt, false}, {37, true},
                        {300, true}};
  for (const auto& c : protectedCases) {
    EXPECT_EQ(txtest::Wrap(txtest::Make<LegacyTx>([&](auto& p) { p.V = c.v; }))->Protected(), c.want);
  }
  // A typed payload counts as protected whatever its V.
  EXPECT_TRUE(txtest::Wrap(DynamicFeeTx{})->Protected());

  // The example's own R and S keep those values valid, so only V and the legacy flag decide each
  // case.
  const big::Int r = B(kExampleR), s = B(kExampleS);
  // Legacy V may be 27, 28 or a protected value, typed V only 0 or 1; a protected V on a typed
  // payload gets its own error kind.
  struct {
    big::Int v;
    bool legacy;
    const ErrorKind* want;
  } cases[] = {{27, true, nullptr},
               {37, true, nullptr},
               {0, true, &ErrInvalidSig},
               {1, false, nullptr},
               {37, false, &ErrUnexpectedProtection},
               {27, false, &ErrInvalidSig}};
  for (const auto& c : cases) {
    auto res = sanityCheckSignature(c.v, r, s, c.legacy);
    // nullptr marks a case that must pass.
    if (c.want == nullptr) {
      EXPECT_TRUE(res) << c.v;
    } else {
      ASSERT_FALSE(res) << c.v;
      EXPECT_TRUE(res.error().Is(*c.want)) << res.error().Message();
    }
  }
}

TEST(TransactionSignature, EIP155SignerRoutesByV) {
  const big::Int one = 1;
  auto signer = NewEIP155Signer(&one);
  // V 37 is chain 1 and recovers; V 27 goes through the Homestead rules
  // without chain check (a different signing hash, so another sender); V 45
  // names chain 5.
  EXPECT_EQ(Sender(signer, *txtest::Wrap(ExampleWithV(37))).value(), kExampleSender);
  // V 27 is accepted by the EIP-155 signer and gives the same sender as the Homestead signer.
  auto homestead = Sender(signer, *txtest::Wrap(ExampleWithV(27)));
  ASSERT_TRUE(homestead);
  EXPECT_EQ(*homestead, HomesteadSigner{}.Sender(*txtest::Wrap(ExampleWithV(27))).value());
  auto wrongChain = Sender(signer, *txtest::Wrap(ExampleWithV(45)));
  ASSERT_FALSE(wrongChain);
  EXPECT_TRUE(wrongChain.error().Is(ErrInvalidChainId));
  // V 45 = 35 + 2 × 5 names chain 5, set against the signer's chain 1 in the message.
  EXPECT_EQ(wrongChain.error().Message(), "invalid chain id for signer: have 5 want 1");
}

TEST(TransactionSignature, RefusedTypesAndValues) {
  const big::Int one = 1;
  auto eip155 = NewEIP155Signer(&one);
  auto london = NewEIP1559Signer(&one);
  auto cancun = NewCancunSigner(&one);
  auto access = txtest::Wrap(txtest::Make<AccessListTx>([&](auto& p) { p.ChainID = 1; p.V = 0; p.R = 1; p.S = 1; }));
  auto blob = txtest::Wrap(txtest::Make<BlobTx>([&](auto& p) { p.ChainID = 1; p.V = 0; p.R = 1; p.S = 1; }));
  // An EIP-155 signer refuses access-list payloads, and an EIP-1559 signer refuses blob payloads.
  EXPECT_TRUE(Sender(eip155, *access).error().Is(ErrTxTypeNotSupported));
  EXPECT_TRUE(Sender(london, *blob).error().Is(ErrTxTypeNotSupported));
  // Hashing an unsupported type gives a default common::Hash rather than an error.
  EXPECT_EQ(NewEIP2930Signer(&one)->Hash(*blob), common::Hash{});

  // A typed V of 2, or one wider than 8 bits after the adjustment.
  auto badV = txtest::Wrap(txtest::Make<DynamicFeeTx>([&](auto& p) { p.ChainID = 1; p.V = 2; p.R = B(kExampleR); p.S = B(kExampleS); }));
  // A typed V must be 0 or 1, so 2 is refused.
  EXPECT_TRUE(Sender(cancun, *badV).error().Is(ErrInvalidSig));
  auto wideV = txtest::Wrap(txtest::Make<DynamicFeeTx>([&](auto& p) { p.ChainID = 1; p.V = 300; p.R = B(kExampleR); p.S = B(kExampleS); }));
  EXPECT_TRUE(Sender(cancun, *wideV).error().Is(ErrInvalidSig));
  // An unsigned transaction has no sender.
  EXPECT_TRUE(Sender(cancun, *txtest::Wrap(txtest::Make<DynamicFeeTx>([&](auto& p) { p.ChainID = 1; }))).error().Is(ErrInvalidSig));
  EXPECT_TRUE(Sender(eip155, *txtest::Wrap(LegacyTx{})).error().Is(ErrInvalidSig));

  // R or S of 0 is refused by every signer; a high S only by the signers
  // with the low-s rule.
  const big::Int n = B("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  LegacyTx highS = ExampleWithV(27);
  // S becomes n minus S, paired with V moving from 27 to 28.
  highS.S = n - *highS.S;
  highS.V = 28;
  auto high = txtest::Wrap(highS);
  EXPECT_TRUE(FrontierSigner{}.Sender(*high));
  // Frontier accepts the high S; Homestead applies the low-s rule and refuses it.
  EXPECT_TRUE(HomesteadSigner{}.Sender(*high).error().Is(ErrInvalidSig));
  LegacyTx zeroR = ExampleWithV(27);
  zeroR.R = 0;
  // R of 0 is refused even by Frontier.
  EXPECT_TRUE(FrontierSigner{}.Sender(*txtest::Wrap(zeroR)).error().Is(ErrInvalidSig));
}

TEST(TransactionSignature, SignatureValuesAndWithSignature) {
  // An unsigned copy of the example, signed again, is the example.
  LegacyTx unsigned_ = ExampleWithV(0);
  // Clearing V, R and S leaves the payload unsigned.
  unsigned_.V.reset();
  unsigned_.R.reset();
  unsigned_.S.reset();
  auto tx = txtest::Wrap(unsigned_);
  // R, then S, then a recovery byte of 00 make the 65 bytes.
  common::Bytes sig = testutil::Hex(std::string(kExampleR) + std::string(kExampleS) + "00");
  const big::Int one = 1;
  // Under chain 1 the recovery byte 0 becomes V = 0 + 35 + 2 × 1 = 37, the example's V, so the
  // signed encoding matches the example.
  auto signed_ = tx->WithSignature(*NewEIP155Signer(&one), sig);
  ASSERT_TRUE(signed_);
  EXPECT_EQ(common::Bytes2Hex((*signed_)->MarshalBinary().value()), kEIP155Example);
  EXPECT_FALSE(tx->RawSignatureValues().V);  // the original is unchanged
  EXPECT_EQ((*signed_)->Time(), tx->Time());   // the decode time carries over
  // The wrapped transaction has a time set, so the carry-over check is not between two empty
  // times.
  EXPECT_NE(tx->Time(), Transaction::TimePoint{});

  // A signature of another length is an error, not a process stop.
  auto shortSig = tx->WithSignature(*NewEIP155Signer(&one), common::BytesView(sig).subspan(0, 64));
  ASSERT_FALSE(shortSig);
  EXPECT_EQ(shortSig.error().Message(), "wrong size for signature: got 64, want 65");

  // Chain 0 under EIP-155 gives V 27 or 28; a dynamic-fee payload of chain 0
  // is accepted by any EIP-1559 signer; another chain is refused.
  const big::Int zero = 0, five = 5;
  // Chain 0 gives V = 0 + 27.
  EXPECT_EQ(*NewEIP155Signer(&zero)->SignatureValues(*tx, sig).value().V, 27);
  auto dyn0 = txtest::Wrap(txtest::Make<DynamicFeeTx>([&](auto& p) { p.ChainID = 0; }));
  // A typed V is the recovery byte itself, 0, and a chain 0 payload passes a chain 5 signer.
  EXPECT_EQ(*NewEIP1559Signer(&five)->SignatureValues(*dyn0, sig).value().V, 0);
  auto dyn1 = txtest::Wrap(txtest::Make<DynamicFeeTx>([&](auto& p) { p.ChainID = 1; }));
  EXPECT_TRUE(NewEIP1559Signer(&five)->SignatureValues(*dyn1, sig).error().Is(ErrInvalidChainId));

  // A signer that yields no R is refused with ErrInvalidSig.
  class NoR final : public EIP155Signer {
   public:
    NoR() : EIP155Signer(nullptr) {}
    // Returns S 1 and V 27 with no R, so WithSignature itself must check the values it receives.
    Result<SignatureValuesT> SignatureValues(const Transaction&, common::BytesView) const override {
      return SignatureValuesT{std::nullopt, 1, 27};
    }
  };
  auto noR = tx->WithSignature(NoR{}, sig);
  ASSERT_FALSE(noR);
  EXPECT_TRUE(noR.error().Is(ErrInvalidSig));
  // An absent R is printed as <nil>.
  EXPECT_EQ(noR.error().Message(), "invalid transaction v, r, s values: r: <nil>, s: 1, v: 27");
}

TEST(TransactionSignature, SenderCacheByKindAndChain) {
  const big::Int one = 1;
  auto tx = txtest::FromBinary(kEIP155Example);
  auto berlin = NewEIP2930Signer(&one);
  // The first recovery stores the sender on the transaction together with the signer that produced
  // it.
  EXPECT_EQ(Sender(berlin, *tx).value(), kExampleSender);
  // Equal signers are served from the cache, so even a signer that would
  // fail answers; other kinds recover again.
  EXPECT_TRUE(NewEIP2930Signer(&one)->Equal(*berlin));
  // EIP-155 and EIP-2930 signers on the same chain are not equal, nor are Homestead and Frontier.
  EXPECT_FALSE(NewEIP155Signer(&one)->Equal(*berlin));
  EXPECT_FALSE(HomesteadSigner{}.Equal(FrontierSigner{}));
  // A fresh but equal EIP-2930 signer is answered from the stored record.
  EXPECT_EQ(Sender(NewEIP2930Signer(&one), *tx).value(), kExampleSender);
  const big::Int two = 2;
  // Chain 2 is not equal to the stored signer, so recovery runs and fails the chain check.
  auto failed = Sender(NewEIP2930Signer(&two), *tx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrInvalidChainId));
  // The failure kept the earlier record.
  EXPECT_EQ(Sender(NewEIP2930Signer(&one), *tx).value(), kExampleSender);
}

// R and S with a 0x prefix, ready to be placed in JSON strings by Typed.
const std::string kR = "0x" + std::string(examples::kEIP155R);
const std::string kS = "0x" + std::string(examples::kEIP155S);

TEST(TransactionJSON, EveryTypeRoundTrips) {
  // Dotted keys such as "generated.transactions.3.raw" are read by index until one is absent.
  txtest::Flat flat = txtest::FlattenFile(testutil::TestData("transactions/typed-transactions.json"));
  std::vector<std::string> raws{std::string(kEIP155Example)};
  for (const std::string group : {"published", "generated"}) {
    for (size_t i = 0; flat.contains(group + ".transactions." + std::to_string(i) + ".raw"); ++i) {
      raws.push_back(flat[group + ".transactions." + std::to_string(i) + ".raw"]);
    }
  }
  for (const std::string& raw : raws) {
    SCOPED_TRACE(raw.substr(0, 20));
    auto tx = txtest::FromBinary(raw);
    std::string text = tx->MarshalJSON();
    Transaction back;
    auto r = back.UnmarshalJSON(text);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << text;
    // The binary read back and the text written again must both match exactly.
    EXPECT_EQ(back.MarshalBinary().value(), testutil::Hex(raw));
    EXPECT_EQ(back.MarshalJSON(), text);
    // The hash key holds the original's hash as 0x plus hex.
    EXPECT_NE(text.find("\"hash\":\"0x" + common::Bytes2Hex(tx->Hash().View()) + "\""), std::string::npos);
  }
}

TEST(TransactionJSON, KeysWrittenPerType) {
  std::string legacy = txtest::FromBinary(kEIP155Example)->MarshalJSON();
  // Legacy output opens with type 0x0 and a chainId derived from V.
  EXPECT_TRUE(legacy.starts_with(R"({"type":"0x0","chainId":"0x1","nonce":"0x9","to":"0x3535)")) << legacy;
  // Fee-cap keys of typed transactions appear in the legacy object as null.
  EXPECT_NE(legacy.find(R"("maxPriorityFeePerGas":null,"maxFeePerGas":null,"value")"), std::string::npos);
  EXPECT_EQ(legacy.find("yParity"), std::string::npos);
  EXPECT_EQ(legacy.find("accessList"), std::string::npos);

  auto dyn = txtest::Wrap(txtest::Make<DynamicFeeTx>([](auto& p) { p.ChainID = 1; p.GasTipCap = 1; p.GasFeeCap = 2; }));
  std::string text = dyn->MarshalJSON();
  // A dynamic-fee object writes gasPrice as null but leaves out the blob fee key.
  EXPECT_NE(text.find(R"("gasPrice":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("maxFeePerBlobGas"), std::string::npos);
  // An unsigned typed transaction has no V: "yParity" is left out.
  EXPECT_EQ(text.find("yParity"), std::string::npos);
  EXPECT_NE(text.find(R"("v":null)"), std::string::npos);

  // A legacy V of 27 carries no chain ID.
  auto unprotected = txtest::Wrap(txtest::Make<LegacyTx>([](auto& p) { p.V = 27; p.R = 1; p.S = 1; }));
  EXPECT_EQ(unprotected->MarshalJSON().find("chainId"), std::string::npos);

  // A blob transaction without blob hashes leaves the key out; reading that
  // back misses it.
  auto blob = txtest::Wrap(txtest::Make<BlobTx>([](auto& p) {
    // Every required number is set to 1, so only the absent hash list can fail the read.
    p.ChainID = p.GasTipCap = p.GasFeeCap = p.BlobFeeCap = p.Value = 1;
    p.V = p.R = p.S = 0;
  }));
  std::string blobText = blob->MarshalJSON();
  EXPECT_EQ(blobText.find("blobVersionedHashes"), std::string::npos);
  Transaction back;
  EXPECT_EQ(back.UnmarshalJSON(blobText).error().Message(),
            "missing required field 'blobVersionedHashes' in transaction");
}

// A typed object with every required key, and what to change in it.
std::string Typed(std::string_view type, std::string_view extra) {
  // Doubled braces become literal braces; extra goes after "s", so it must start with a comma.
  return fmt::format(
      R"({{"type":"{}","chainId":"0x1","nonce":"0x0","to":"0x0000000000000000000000000000000000000001","gas":"0x5208",)"
      R"("gasPrice":"0x1","maxPriorityFeePerGas":"0x1","maxFeePerGas":"0x1","maxFeePerBlobGas":"0x1",)"
      R"("value":"0x0","input":"0x","blobVersionedHashes":[],"r":"{}","s":"{}"{}}})",
      type, kR, kS, extra);
}

TEST(TransactionJSON, ReadingErrors) {
  struct {
    const char* name;
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {"no type is legacy", R"({"nonce":"0x0","gas":"0x0","gasPrice":"0x0","value":"0x0","input":"0x","v":"0x0","r":"0x0","s":"0x0"})", ""},
      {"type 4", R"({"type":"0x4"})", "transaction type not supported"},
      {"legacy without gas and value", R"({"nonce":"0x0"})", "missing required field 'gas' in transaction"},
      {"dynamic fee without gas", R"({"type":"0x2","chainId":"0x1","nonce":"0x0"})",
       "missing required field 'gas' for txdata"},
      {"blob without to", R"({"type":"0x3","chainId":"0x1","nonce":"0x0"})",
       "missing required field 'to' in transaction"},
      {"dynamic fee without to creates", Typed("0x2", R"(,"yParity":"0x0")"), ""},
      {"yParity 2", Typed("0x2", R"(,"yParity":"0x2")"), "'yParity' field must be 0 or 1"},
      {"v and yParity differ", Typed("0x2", R"(,"yParity":"0x1","v":"0x0")"), "'v' and 'yParity' fields do not match"},
      {"neither v nor yParity", Typed("0x1", ""), "missing 'yParity' or 'v' field in transaction"},
      {"protected v on a typed transaction", Typed("0x2", R"(,"v":"0x25")"),
       "transaction type does not supported EIP-155 protected signatures"},
      {"blob with empty hash list", Typed("0x3", R"(,"yParity":"0x1")"), ""},
      {"access tuple without storage keys",
       Typed("0x1", R"(,"yParity":"0x0","accessList":[{"address":"0x0000000000000000000000000000000000000001","storageKeys":null}])"),
       "missing required field 'storageKeys' for AccessTuple"},
      {"access tuple with empty keys",
       Typed("0x1", R"(,"yParity":"0x0","accessList":[{"address":"0x0000000000000000000000000000000000000001","storageKeys":[]}])"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx;
    auto r = tx.UnmarshalJSON(c.text);
    // An empty want means the object must be accepted; otherwise the message must match exactly.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }

  // A typed object without "r" reports "r" before the V rule.
  Transaction tx;
  std::string noR = Typed("0x2", "");
  // Erases ,"r" (4), the colon and opening quote (2), the value and its closing quote (kR.size() +
  // 1).
  noR.erase(noR.find(",\"r\""), 4 + 2 + kR.size() + 1);
  EXPECT_EQ(tx.UnmarshalJSON(noR).error().Message(), "missing required field 'r' in transaction");

  // The access tuple is written with both keys, an empty list as [].
  Transaction withTuple;
  // cases[12] is the access tuple with "storageKeys":[], accepted above.
  ASSERT_TRUE(withTuple.UnmarshalJSON(cases[12].text));
  EXPECT_NE(withTuple.MarshalJSON().find(R"("storageKeys":[])"), std::string::npos);
}

TEST(TransactionJSON, FailedReadLeavesTheTransaction) {
  auto tx = txtest::FromBinary(kEIP155Example);
  common::Hash before = tx->Hash();
  // A read missing required fields fails and must not change the transaction.
  EXPECT_FALSE(tx->UnmarshalJSON(R"({"type":"0x2","chainId":"0x1"})"));
  // Encoding and hash are both compared with the state before the failed read.
  EXPECT_EQ(tx->MarshalBinary().value(), testutil::Hex(kEIP155Example));
  EXPECT_EQ(tx->Hash(), before);
}

TEST(TransactionJSON, BlobSidecarIsWrittenNotRead) {
  kzg4844::Commitment c;
  // The first byte makes the commitment's hex begin c0, which the search below finds.
  c.b[0] = 0xc0;
  auto blob = txtest::Wrap(txtest::Make<BlobTx>([&](auto& p) {
    p.ChainID = p.GasTipCap = p.GasFeeCap = p.BlobFeeCap = p.Value = 1;
    p.V = 0, p.R = 1, p.S = 1;
    p.BlobHashes = {txtest::H("01")};
    BlobTxSidecar sc;
    sc.Blobs.resize(1);
    sc.Commitments = {c};
    sc.Proofs = {kzg4844::Proof{c}};
    p.Sidecar = std::make_shared<const BlobTxSidecar>(std::move(sc));
  }));
  std::string text = blob->MarshalJSON();
  // A blob is 131072 zero bytes, or 262144 hex zeros.
  EXPECT_NE(text.find("\"blobs\":[\"0x" + std::string(262144, '0') + "\"]"), std::string::npos);
  EXPECT_NE(text.find("\"commitments\":[\"0xc0" + std::string(94, '0') + "\"]"), std::string::npos);
  Transaction back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  // No sidecar comes back, yet the hash matches the written transaction's.
  EXPECT_EQ(back.BlobTxSidecar(), nullptr);
  EXPECT_EQ(back.Hash(), blob->Hash());
}

TEST(Kzg4844, TextForms) {
  kzg4844::Commitment zero;
  // 48 zero bytes give 96 hex zeros after 0x.
  EXPECT_EQ(zero.MarshalText(), "0x" + std::string(96, '0'));
  kzg4844::Commitment c;
  c.b[0] = 7;
  ASSERT_TRUE(c.UnmarshalJSON("\"" + zero.MarshalText() + "\""));
  EXPECT_EQ(c, zero);
  c.b[0] = 7;
  // Too short, too long, no 0x prefix, and not a quoted string: each is refused.
  for (std::string bad : {"\"0x" + std::string(94, '0') + "\"", "\"0x" + std::string(98, '0') + "\"",
                          "\"" + std::string(96, '0') + "\"", std::string("12")}) {
    EXPECT_FALSE(c.UnmarshalJSON(bad)) << bad;
    // A refused input leaves the commitment's bytes as they were.
    EXPECT_EQ(c.b[0], 7);
  }
  // The 0x prefix plus 262144 hex digits gives 262146 characters.
  EXPECT_EQ(kzg4844::Blob{}.MarshalText().size(), 262146u);
}

}  // namespace
}  // namespace quenbar::types
