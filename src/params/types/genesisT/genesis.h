// The genesis specification: the chain configuration, the header fields of
// block 0 and the allocation (the accounts that exist at genesis), with its
// JSON form, the genesis file.
//
// JSON form of a specification, members in this order:
//   "config"        the configuration's object in its layout; null when absent
//   "nonce", "timestamp"                       hex-or-decimal numbers
//   "extraData"     "0x" hex bytes
//   "gasLimit"      hex-or-decimal number (required)
//   "difficulty"    hex-or-decimal big integer; null when absent (required)
//   "mixHash", "coinbase"                      "0x" hex
//   "alloc"         one member per account, named by its 40 lower-case hex
//                   digits (read with or without "0x"); null when absent (required)
//   "number", "gasUsed"                        hex-or-decimal numbers
//   "parentHash"    "0x" hex
//   "baseFeePerGas", "excessBlobGas", "blobGasUsed"   left out when absent
// Numbers are written "0x" hex. An account is {"code", "storage", "balance",
// "nonce", "secretKey"}: "balance" always (null when absent, required on
// reading), the others only when not empty or zero; storage slots and values
// are "0x" and 64 hex digits, read leniently (shorter text is right-aligned).
//
// Reading a specification first detects the layout of its configuration
// (params/confp/generic), then reads the document into a record whose
// fields are all absent and takes over what is present. A balance that is
// negative is refused: an account holds 0 to 2^256 - 1.
//
// A specification answers every chain-configuration query by forwarding it
// to its configuration (absent configuration: absent answers, refused
// setters).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/function_ref.h"
#include "common/platform/fs.h"
#include "common/types.h"
#include "params/types/ctypes/configurator.h"

namespace quenbar::genesisT {

using StorageMap = std::map<common::Hash, common::Hash>;

inline constexpr ErrorKind ErrMissingGasLimit{"missing required field 'gasLimit' for Genesis"};
inline constexpr ErrorKind ErrMissingDifficulty{"missing required field 'difficulty' for Genesis"};
inline constexpr ErrorKind ErrMissingAlloc{"missing required field 'alloc' for Genesis"};
inline constexpr ErrorKind ErrMissingBalance{"missing required field 'balance' for GenesisAccount"};
inline constexpr ErrorKind ErrStorageTooLong{"too many hex characters in storage key/value"};
inline constexpr ErrorKind ErrStorageInvalidHex{"invalid hex storage key/value"};
inline constexpr ErrorKind ErrNegativeBalance{"genesisT: negative balance"};
inline constexpr ErrorKind ErrNegativeHeaderValue{"genesisT: negative header value"};
// What Genesis::UnmarshalJSONInBlocks hands back: a file that has a fault
// (or is not a regular file), to be read in order for its message; or one
// the ordinary reader takes but the blocks cannot hold in their budget, to
// be read whole.
inline constexpr ErrorKind ErrReadInOrder{"genesisT: file to be read in order"};
inline constexpr ErrorKind ErrReadWhole{"genesisT: file to be read whole"};

// A storage slot or value as text: written "0x" and 64 lower-case digits;
// read from up to 64 hex digits after an optional "0x", right-aligned.
struct storageJSON {
  common::Hash value;

  [[nodiscard]] std::string MarshalText() const { return value.Hex(); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  static constexpr std::string_view kJsonTypeName = "genesisT.storageJSON";
};

// A member of an account's storage object, named by its slot: the slot and
// its value, the value read first as every reader of a storage does, so a
// fault in both is the value's.
[[nodiscard]] Result<std::pair<common::Hash, common::Hash>> ReadStorageSlot(std::string_view name, json::Value& m);

struct GenesisAccount {
  common::Bytes Code;
  std::optional<StorageMap> Storage;
  std::optional<big::Int> Balance;
  uint64_t Nonce = 0;
  common::Bytes PrivateKey;  // carried, never used to build the state

  bool operator==(const GenesisAccount&) const = default;

  [[nodiscard]] std::string MarshalJSON() const;
  void WriteJSON(json::Writer& w) const;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);
  [[nodiscard]] Result<void> ReadJSON(json::Value& v);
};

// The allocation. Written by itself, members are named by the "0x" address
// text; inside a specification by the 40 digits alone. Reading takes both.
class GenesisAlloc : public std::map<common::Address, GenesisAccount> {
 public:
  using std::map<common::Address, GenesisAccount>::map;

  void WriteJSON(json::Writer& w) const;
  // Replaces the allocation; on an error it is left as it was.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);
  [[nodiscard]] Result<void> ReadJSON(json::Value& v);
};

// An account of an allocation handed over as it is read instead of kept
// (Genesis::UnmarshalJSONTakingAlloc).
struct TakenAccount {
  // Made member by member rather than zero-filled whole first: a block
  // makes thousands, one by one.
  TakenAccount() noexcept {}  // NOLINT(modernize-use-equals-default)

  size_t member = 0;  // its position among the allocation's members
  common::Address address;
  GenesisAccount account;
};

// Receives an allocation's accounts as they are read: Begin once, on the
// reading thread, with the number of members; then Take with runs of
// members, concurrently on the process's workers, each member once. A Take
// that returns false ends the read as a fault.
class AllocReceiver {
 public:
  virtual ~AllocReceiver() = default;
  virtual void Begin(size_t members) = 0;
  [[nodiscard]] virtual bool Take(std::span<TakenAccount> run) = 0;
};

// Receives the accounts of an allocation read in blocks
// (Genesis::UnmarshalJSONInBlocks): Take with runs of members,
// concurrently on the process's workers, each member once. Within a run the
// members' `member` numbers are consecutive; they grow with the member's
// place in the file (not its count: numbers may be skipped between runs). A
// Take that returns false ends the read as a fault.
class AllocStreamReceiver {
 public:
  virtual ~AllocStreamReceiver() = default;
  [[nodiscard]] virtual bool Take(std::span<TakenAccount> run) = 0;
  // The allocation was given as null: every member numbered below `member`
  // (taken before this call or after it) is dropped, as the ordinary reader
  // empties its allocation; members numbered from it on (a later
  // allocation's) count. On the reading thread.
  virtual void DropBefore(uint64_t member) = 0;

  // The storage and code of one member too large for the blocks, handed
  // over as they are read, on the reading thread: Take with runs of its
  // slots (key and value as written, zero values included) in the order of
  // the file, of slots naming one key the later counting (the slots of
  // every "storage" member count; EmptyStorage where one is null drops
  // those before it); TakeCode with its code's bytes in order,
  // `first` set on an empty piece where each "code" member begins (the
  // later counts; one that is null empties the code); then End once with
  // the account read without them (its Storage and Code empty) and its
  // member number. False from any ends the read as a fault.
  class StorageStream {
   public:
    virtual ~StorageStream() = default;
    [[nodiscard]] virtual bool Take(std::span<const std::pair<common::Hash, common::Hash>> slots) = 0;
    [[nodiscard]] virtual bool EmptyStorage() = 0;
    [[nodiscard]] virtual bool TakeCode(common::BytesView piece, bool first) = 0;
    [[nodiscard]] virtual bool End(TakenAccount& account) = 0;
  };
  // A stream for the next such member; none (the default) has the file
  // read in order instead.
  [[nodiscard]] virtual std::unique_ptr<StorageStream> TakeLargeStorage() { return nullptr; }
};

// Told after each block of a file read in blocks, by the worker then
// reading (one at a time, each call ordered after the last): the bytes of
// the file read and the allocation's members found so far.
using BlockProgress = std::function<void(uint64_t bytesRead, uint64_t fileSize, uint64_t members)>;

// Told as a whole read passes over the allocation's members, on the reading
// thread: the members passed so far, and the most the allocation can hold
// in all (no member takes less than kLeastMemberBytes of the text after
// those passed). After the last member the two are equal. A document
// with a fault may end its counting early.
struct AllocCount {
  uint64_t members;
  uint64_t most;
};
using AllocCounter = common::FunctionRef<void(const AllocCount&)>;
// A member's name (40 hex digits, quoted), a colon and an object.
inline constexpr uint64_t kLeastMemberBytes = 45;

class Genesis final : public ctypes::ChainConfigurator {
 public:
  Genesis() = default;
  Genesis(const Genesis&) = default;
  Genesis& operator=(const Genesis&) = default;
  // Moves keep a large allocation where it is.
  Genesis(Genesis&&) noexcept = default;
  Genesis& operator=(Genesis&&) noexcept = default;

  std::shared_ptr<ctypes::ChainConfigurator> Config;
  uint64_t Nonce = 0;
  uint64_t Timestamp = 0;  // Unix seconds
  common::Bytes ExtraData;
  uint64_t GasLimit = 0;
  std::optional<big::Int> Difficulty;
  common::Hash Mixhash;
  common::Address Coinbase;
  std::optional<GenesisAlloc> Alloc;
  uint64_t Number = 0;
  uint64_t GasUsed = 0;
  common::Hash ParentHash;
  std::optional<big::Int> BaseFee;
  std::optional<uint64_t> ExcessBlobGas;
  std::optional<uint64_t> BlobGasUsed;

  // JSON of the specification (compact).
  [[nodiscard]] std::string MarshalJSON() const;
  void WriteJSON(json::Writer& w) const override;
  // Reads a whole genesis document into this specification. After an error
  // the specification may be partly filled: read into a fresh one.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view text);
  // The same for a file's whole text, read where it lies (not copied).
  [[nodiscard]] Result<void> UnmarshalJSON(const platform::FileText& file);
  // The same, the allocation's members counted to `counted` as they are
  // passed over.
  [[nodiscard]] Result<void> UnmarshalJSON(const platform::FileText& file, AllocCounter counted);
  // Reads a file as UnmarshalJSON does, but hands the accounts of the
  // allocation to `receiver` instead of keeping them: Alloc is left empty,
  // so a large allocation never exists as a map. Of members naming one
  // address the later counts; the receiver tells them apart by position.
  // A fast road only: it fails on anything short of a plain success (a
  // fault of the document, even one UnmarshalJSON would only note; a second
  // "alloc" member; a refused Take), and the caller then reads the file
  // with UnmarshalJSON, whose answer and errors are the ones that count.
  [[nodiscard]] Result<void> UnmarshalJSONTakingAlloc(const platform::FileText& file, AllocReceiver& receiver);
  // The same road for the file at `path`, which is never held whole: it is
  // read in blocks of bounded size (about `budget` bytes in all, read and
  // parsed), cut between the allocation's members by a scan that knows
  // strings and escapes, and the blocks are parsed on the process's
  // workers, handing their accounts to `receiver`. Every byte passes the
  // syntax check (json::SyntaxCheck), carried across the blocks. The rest
  // of the document (with the allocation left empty) is read as
  // UnmarshalJSON reads it, but of the text outside the accounts only what
  // some reader takes is kept (ObjectText): names and values no reader
  // takes and white space, of any length, are checked and dropped as they
  // are read. Every allocation UnmarshalJSON takes is taken, as it takes
  // it: names with escapes or in another case (a key that unescapes and
  // folds to "alloc" is the allocation, and of several the accounts of all
  // count, the later last; one given as null drops the accounts handed over
  // before it, through receiver.DropBefore), members in any order and named
  // again. A member larger than the blocks is read on by itself, its
  // storage and code handed over as they are read
  // (receiver.TakeLargeStorage()), its secret key and members no reader
  // takes checked and dropped. Fails with ErrReadInOrder (the caller then
  // reads the file in order for its fault's message) on a fault of the
  // document, even one UnmarshalJSON would only note, on a refused Take,
  // and on a text that is not a regular file. Fails with ErrReadWhole (the
  // caller then reads the file whole) only on what UnmarshalJSON takes but
  // this cannot take in the budget: what is kept of the text outside the
  // accounts (a "config", say), or of one account but its storage, code
  // and secret key, beyond an eighth of the budget (at least a megabyte),
  // where no fault was met before. A Verkle genesis reads as any other: the
  // caller asks IsVerkle().
  [[nodiscard]] Result<void> UnmarshalJSONInBlocks(const std::string& path, AllocStreamReceiver& receiver,
                                                   size_t budget, const BlockProgress& progress = nullptr);
  // The answer UnmarshalJSON gives for the whole text of the regular file
  // at `path` (its error; nullopt when it reads without one), found by
  // reading the file once more, in order, in about `budget` bytes: every
  // byte through the syntax check and layout detection's scan, which answer
  // a text that is not well-formed; a well-formed one is read the ordinary
  // way with what cannot change its answer left out (in_order.cc says
  // what). `bounded`, when given, is set false where what is kept outgrew
  // the budget's share (a value some reader takes, larger than it). nullopt
  // too where the file cannot be read, or where the reduced text is larger
  // than a whole read takes (platform::DefaultReadLimit,
  // json::kMaxDocumentBytes): the whole read then refuses it for its size
  // without reading it.
  // `progress` is told as BlockProgress tells, after each piece read.
  [[nodiscard]] static std::optional<Error> FaultInOrder(const std::string& path, size_t budget,
                                                         const BlockProgress& progress = nullptr,
                                                         bool* bounded = nullptr);
  // Whether the members before the allocation of the file at `path` make
  // it a Verkle genesis (read with an empty allocation); false when they do
  // not, when they are not all before it, or on any fault. Reads
  // only up to the allocation: a caller that would read such a file in
  // blocks only to learn that at the end reads it whole at once instead.
  // A hint only: what the whole read finds is what counts.
  [[nodiscard]] static bool VerkleByHead(const std::string& path);
  [[nodiscard]] Result<void> ReadJSON(json::Value& v) override;

 private:
  [[nodiscard]] Result<void> ReadText(std::string_view text, bool inFileText);
  // UnmarshalJSON of a text followed by platform::kFileTextPadding zero
  // bytes, read where it lies (not copied).
  [[nodiscard]] Result<void> UnmarshalPaddedText(std::string_view text);

 public:
  // "Genesis: " and the JSON indented by four spaces; "Genesis: " alone when
  // there is nothing to write.
  [[nodiscard]] std::string String() const override;

  // Whether the genesis state is a Verkle tree (by time, then by block).
  [[nodiscard]] bool IsVerkle() const;

  // Visits each account once, in no defined order; the first error a visit
  // returns ends the walk and is returned.
  using AccountVisitor = common::FunctionRef<Result<void>(
      const common::Address& address, const big::Int* balance, uint64_t nonce, const common::Bytes& code,
      const std::optional<StorageMap>& storage)>;
  [[nodiscard]] Result<void> ForEachAccount(AccountVisitor visit) const;
  // Sets an account's balance, nonce, code and storage (keeping its secret
  // key), creating the allocation and the account as needed.
  void UpdateAccount(const common::Address& address, std::optional<big::Int> balance, uint64_t nonce,
                     common::Bytes code, std::optional<StorageMap> storage);

  // Header accessors.
  [[nodiscard]] ctypes::BlockSealingT GetSealingType() const { return ctypes::BlockSealing_Ethereum; }
  [[nodiscard]] Result<void> SetSealingType(ctypes::BlockSealingT t);
  [[nodiscard]] uint64_t GetGenesisSealerEthereumNonce() const { return Nonce; }
  void SetGenesisSealerEthereumNonce(uint64_t n) { Nonce = n; }
  [[nodiscard]] const common::Hash& GetGenesisSealerEthereumMixHash() const { return Mixhash; }
  void SetGenesisSealerEthereumMixHash(const common::Hash& h) { Mixhash = h; }
  [[nodiscard]] const big::Int* GetGenesisDifficulty() const { return Difficulty ? &*Difficulty : nullptr; }
  void SetGenesisDifficulty(std::optional<big::Int> d) { Difficulty = std::move(d); }
  [[nodiscard]] const common::Address& GetGenesisAuthor() const { return Coinbase; }
  void SetGenesisAuthor(const common::Address& a) { Coinbase = a; }
  [[nodiscard]] uint64_t GetGenesisTimestamp() const { return Timestamp; }
  void SetGenesisTimestamp(uint64_t t) { Timestamp = t; }
  [[nodiscard]] const common::Hash& GetGenesisParentHash() const { return ParentHash; }
  void SetGenesisParentHash(const common::Hash& h) { ParentHash = h; }
  [[nodiscard]] const common::Bytes& GetGenesisExtraData() const { return ExtraData; }
  void SetGenesisExtraData(common::Bytes b) { ExtraData = std::move(b); }
  [[nodiscard]] uint64_t GetGenesisGasLimit() const { return GasLimit; }
  void SetGenesisGasLimit(uint64_t g) { GasLimit = g; }

  // The chain-configuration queries, forwarded to Config.
  QUENBAR_CTYPES_OVERRIDE_OPERATIONS()
};

}  // namespace quenbar::genesisT
