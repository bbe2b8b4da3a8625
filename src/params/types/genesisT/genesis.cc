#include "params/types/genesisT/genesis.h"

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/hexutil/json.h"
#include "common/math/math.h"
#include "json/json.h"
#include "params/confp/generic/generic.h"
#include "params/types/genesisT/object_text.h"
#include "common/workers/workers.h"

namespace quenbar::genesisT {

Result<std::pair<common::Hash, common::Hash>> ReadStorageSlot(std::string_view name, json::Value& m) {
  storageJSON value;
  RETURN_IF_ERROR(json::ReadValue(m, value));
  storageJSON key;
  RETURN_IF_ERROR(key.UnmarshalText(name));
  return std::pair{key.value, value.value};
}

namespace {

Error Quoted(const ErrorKind& kind, std::string_view text) {
  return Error::Wrap(Error(kind), fmt::format("{} {}", kind.Message(), common::QuoteBounded(text)));
}

// ---- codecs of the fields ----

// A storage map, member names and values in the storage text form; written
// in ascending order of the slots (which is that of their texts).
struct StorageMapCodec : json::CodecDefaults {
  static Result<void> Read(json::Value& v, StorageMap& out) {
    if (v.kind() != json::Kind::kObject) return v.Mismatch(TypeName());
    return v.ForEachMember([&out](std::string_view name, json::Value& m) -> Result<void> {
      auto slot = ReadStorageSlot(name, m);
      if (!slot) return Unexpected(std::move(slot).error());
      out.insert_or_assign(slot->first, slot->second);
      return {};
    });
  }
  static void Write(json::Writer& w, const StorageMap& in) {
    w.BeginObject();
    for (const auto& [slot, value] : in) {
      w.Key(slot.Hex());
      w.String(value.Hex());
    }
    w.EndObject();
  }
  static bool IsEmpty(const StorageMap& in) { return in.empty(); }
  static std::string TypeName() { return "map[genesisT.storageJSON]genesisT.storageJSON"; }
};

// Left out when absent or empty.
struct StorageFieldCodec : json::OptionalOf<StorageMapCodec> {
  static bool IsEmpty(const std::optional<StorageMap>& in) { return !in || in->empty(); }
};

using Hex64 = json::Via<math::HexOrDecimal64>;
using HexBig = json::OptionalOf<json::Via<math::HexOrDecimal256>>;
using HexBytes = json::Via<hexutil::Bytes>;
template <class T>
using Own = json::Codec<T>;

using json::kOmitEmpty;
using json::kRequired;

// Account members: F(member, key, flags, error when missing, codec of the account, mirror type, codec of the
// mirror).
// clang-format off
#define QUENBAR_GENESIS_ACCOUNT_FIELDS(F)                                                                      \
  F(Code, "code", kOmitEmpty, nullptr, HexBytes, std::optional<hexutil::Bytes>, Own<std::optional<hexutil::Bytes>>) \
  F(Storage, "storage", kOmitEmpty, nullptr, StorageFieldCodec, std::optional<StorageMap>, StorageFieldCodec)  \
  F(Balance, "balance", kRequired, &ErrMissingBalance, HexBig, std::optional<math::HexOrDecimal256>,           \
    Own<std::optional<math::HexOrDecimal256>>)                                                                  \
  F(Nonce, "nonce", kOmitEmpty, nullptr, Hex64, std::optional<math::HexOrDecimal64>,                           \
    Own<std::optional<math::HexOrDecimal64>>)                                                                   \
  F(PrivateKey, "secretKey", kOmitEmpty, nullptr, HexBytes, std::optional<hexutil::Bytes>,                     \
    Own<std::optional<hexutil::Bytes>>)
// clang-format on

// What an account object read holds before it is taken over.
struct AccountJSON {
  using Target = GenesisAccount;
#define QUENBAR_MIRROR_DECLARE_(Member, Key, Flags, Missing, Codec, MirrorType, MirrorCodec) \
  MirrorType Member;
  QUENBAR_GENESIS_ACCOUNT_FIELDS(QUENBAR_MIRROR_DECLARE_)
#undef QUENBAR_MIRROR_DECLARE_

  static const json::Record<AccountJSON>& JsonRecord() {
#define QUENBAR_MIRROR_FIELD_(Member, Key, Flags, Missing, Codec, MirrorType, MirrorCodec) \
  json::Mirror<&AccountJSON::Member, &GenesisAccount::Member, MirrorCodec>(Key, Flags, Missing),
    static const json::Record<AccountJSON> record("genesisT.GenesisAccount",
                                                  {QUENBAR_GENESIS_ACCOUNT_FIELDS(QUENBAR_MIRROR_FIELD_)});
#undef QUENBAR_MIRROR_FIELD_
    return record;
  }
};

const json::Record<GenesisAccount>& AccountRecord() {
#define QUENBAR_ACCOUNT_FIELD_(Member, Key, Flags, Missing, Codec, MirrorType, MirrorCodec) \
  json::Field<&GenesisAccount::Member, Codec>(Key, Flags),
  static const json::Record<GenesisAccount> record("genesisT.GenesisAccount",
                                                   {QUENBAR_GENESIS_ACCOUNT_FIELDS(QUENBAR_ACCOUNT_FIELD_)});
#undef QUENBAR_ACCOUNT_FIELD_
  return record;
}

// Allocation members are read side by side while this is set: by a reader
// of a whole document, which reads the document again in order when the
// side-by-side read fails, so errors are those of an in-order read.
thread_local bool tReadAllocSideBySide = false;

// While set, the allocation of the document being read goes to this
// receiver instead of into the map (Genesis::UnmarshalJSONTakingAlloc);
// `taken` once it has been read, so that a second "alloc" member is a fault.
struct TakingAlloc {
  AllocReceiver* receiver = nullptr;
  bool taken = false;
  size_t textSize = 0;  // of the whole document
};
thread_local TakingAlloc tTakingAlloc;

// While set, the allocation's members are counted to it as the side-by-side
// read passes over them (Genesis::UnmarshalJSON with a counter); the read
// in order, which only finds a fault's error, counts none.
thread_local const AllocCounter* tAllocCounter = nullptr;

void Count(const AllocCount& count) {
  if (tAllocCounter != nullptr) (*tAllocCounter)(count);
}

// Returned by the side-by-side read on any fault, to have the document read
// again in order.
constexpr ErrorKind ErrReadAllocInOrder{"genesisT: allocation to be read in order"};

// Reads a whole document by `read`, first with the allocation's members read
// side by side, then, when that fails, in order.
Result<void> ReadDocument(common::FunctionRef<Result<void>()> read) {
  if (!tReadAllocSideBySide) {
    tReadAllocSideBySide = true;
    Result<void> r = read();
    tReadAllocSideBySide = false;
    if (r || !r.error().Is(ErrReadAllocInOrder)) return r;
  }
  return read();
}

using Node = GenesisAlloc::node_type;
struct AllocEntry {
  common::Address address;
  uint32_t index;    // into nodes: of equal addresses, the later member sorts last
  const void* node;  // the node's key, to fetch the node ahead
};

// The members one by one: each account read into a map node of its own.
Result<void> ReadMembersInOrder(json::Value& v, std::vector<Node>& nodes, std::vector<AllocEntry>& entries) {
  return v.ForEachMember([&](std::string_view name, json::Value& m) -> Result<void> {
    // An account given as null has no balance, which every account needs.
    if (m.IsNull()) return Unexpected(ErrMissingBalance);
    GenesisAlloc holder;
    auto it = holder.try_emplace(holder.end(), common::Address{});
    RETURN_IF_ERROR(it->second.ReadJSON(m));
    common::UnprefixedAddress address;
    RETURN_IF_ERROR(address.UnmarshalText(name));
    Node node = holder.extract(it);
    node.key() = address.ToAddress();
    entries.push_back({node.key(), static_cast<uint32_t>(nodes.size()), &node.key()});
    nodes.push_back(std::move(node));
    return {};
  });
}

// A member's name and the text of its account, which point into the
// document (or the parser's) and are valid until its read ends.
struct MemberText {
  std::string_view name;
  std::string_view text;
};

// The members side by side: one pass takes each member's name and the text
// of its account (passed over by its structure), then the accounts are read
// on the process's workers, in runs of members, each run as one JSON array
// of its accounts' texts (one parse per run, not per account) and handed to
// `take` (on its worker). Any fault, even one an in-order read would only
// note, ends the read with ErrReadAllocInOrder.
// `textSize`, when known, is the size of the whole document: no member takes
// less than kLeastMemberBytes of it, so room for that many is reserved up
// front, where only what is filled is ever touched, rather than copied from
// buffer to buffer as the list grows.
Result<void> ReadMembersSideBySide(json::Value& v, size_t textSize,
                                   common::FunctionRef<void(size_t members)> begin,
                                   common::FunctionRef<bool(std::span<TakenAccount> run)> take) {
  if (v.kind() != json::Kind::kObject) return Unexpected(ErrReadAllocInOrder);
  std::vector<MemberText> members;
  members.reserve(textSize / kLeastMemberBytes);
  // Each account is read inside the array of its run: the levels around the
  // allocation stand around that array, so the limit on nesting falls where
  // it does when the account is read in place.
  const size_t outerDepth = v.Depth();
  RETURN_IF_ERROR(v.ForEachMember([&](std::string_view name, json::Value& m) -> Result<void> {
    if (m.kind() != json::Kind::kObject) return Unexpected(ErrReadAllocInOrder);
    // Parsed in full on the workers below; on a fault the document is read
    // again in order, which checks every account.
    auto text = m.Raw();
    if (!text) return Unexpected(ErrReadAllocInOrder);
    members.push_back({name, *text});
    // The text after the member's object holds every member after it.
    Count({members.size(), members.size() + (m.BytesToEnd() - text->size()) / kLeastMemberBytes});
    return {};
  }));
  Count({members.size(), members.size()});
  begin(members.size());
  constexpr size_t kRun = 1024;
  std::atomic<bool> failed{false};
  workers::ParallelFor((members.size() + kRun - 1) / kRun, [&](size_t run) {
    if (failed.load(std::memory_order_relaxed)) return;
    const size_t lo = run * kRun, hi = std::min(members.size(), lo + kRun);
    std::vector<TakenAccount> accounts(hi - lo);
    size_t size = 2;
    for (size_t i = lo; i < hi; ++i) size += members[i].text.size() + 1;
    std::string texts;
    texts.reserve(size);
    texts += '[';
    for (size_t i = lo; i < hi; ++i) {
      common::UnprefixedAddress address;
      if (!address.UnmarshalText(members[i].name)) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      accounts[i - lo].member = i;
      accounts[i - lo].address = address.ToAddress();
      if (i > lo) texts += ',';
      texts += members[i].text;
    }
    texts += ']';
    size_t next = 0;
    auto read = json::Parse(
        texts,
        [&](json::Value& list) {
          return list.ForEachElement([&](json::Value& m) -> Result<void> {
            if (next == accounts.size()) return Unexpected(ErrReadAllocInOrder);
            return accounts[next++].account.ReadJSON(m);
          });
        },
        json::ParseOptions{.outer_depth = outerDepth});
    if (!read || next != accounts.size() || !take(accounts)) failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) return Unexpected(ErrReadAllocInOrder);
  return {};
}

// The members side by side, each account moved into a map node of its own.
Result<void> ReadMembersIntoNodes(json::Value& v, std::vector<Node>& nodes, std::vector<AllocEntry>& entries) {
  return ReadMembersSideBySide(
      v, 0,
      [&](size_t members) {
        nodes.resize(members);
        entries.resize(members);
      },
      [&](std::span<TakenAccount> run) {
        for (TakenAccount& a : run) {
          GenesisAlloc holder;
          auto it = holder.try_emplace(holder.end(), a.address, std::move(a.account));
          nodes[a.member] = holder.extract(it);
          entries[a.member] = {a.address, static_cast<uint32_t>(a.member), &nodes[a.member].key()};
        }
        return true;
      });
}

// Allocation members named by address text with or without "0x"; a later
// member naming the same address replaces an earlier one, and members are
// added to what `out` holds.
//
// Each account is read into a map node of its own; the nodes are put in
// address order once all are read, then linked into `out` in that order,
// each insertion constant-time. Inserting as they come would walk the tree
// from its root for every account of a file not in address order, a cache
// miss per level once the tree outgrows the caches.
Result<void> ReadAllocMembers(json::Value& v, GenesisAlloc& out) {
  if (v.kind() != json::Kind::kObject) return v.Mismatch("genesisT.GenesisAlloc");
  std::vector<Node> nodes;
  std::vector<AllocEntry> entries;
  if (tReadAllocSideBySide) {
    RETURN_IF_ERROR(ReadMembersIntoNodes(v, nodes, entries));
  } else {
    RETURN_IF_ERROR(ReadMembersInOrder(v, nodes, entries));
  }
  auto before = [](const AllocEntry& a, const AllocEntry& b) {
    auto c = a.address <=> b.address;
    return c != 0 ? c < 0 : a.index < b.index;
  };
  // Documents written by this system are in address order already.
  if (!std::is_sorted(entries.begin(), entries.end(), before)) {
    std::sort(entries.begin(), entries.end(), before);
  }
  // The nodes lie in reading order and are linked in address order: each
  // is fetched some steps ahead, or every link waits for a cache miss.
  constexpr size_t kAhead = 16;
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const auto* key = static_cast<const char*>(entries[i + kAhead].node);
      __builtin_prefetch(&nodes[entries[i + kAhead].index]);
      __builtin_prefetch(key - 32, 1);  // the tree links, in front of the key
      __builtin_prefetch(key, 1);
    }
    // Of a run of equal addresses only the last member counts.
    if (i + 1 < n && entries[i + 1].address == entries[i].address) continue;
    Node& node = nodes[entries[i].index];
    if (out.empty() || out.rbegin()->first < node.key()) {
      out.insert(out.end(), std::move(node));
    } else if (auto r = out.insert(std::move(node)); !r.inserted) {
      r.position->second = std::move(r.node.mapped());
    }
  }
  return {};
}

// Members in address order, which is the order of their hex names.
void WriteAllocMembers(json::Writer& w, const GenesisAlloc& in, bool prefixed) {
  // The allocation is most of the document: grow the output once (a name and
  // a balance take some 90 bytes).
  w.Out().reserve(w.Out().size() + in.size() * 96);
  w.BeginObject();
  std::string name;
  for (const auto& [address, account] : in) {
    name.clear();
    if (prefixed) name = "0x";
    common::AppendHex(name, address.View());
    w.Key(name);
    account.WriteJSON(w);
  }
  w.EndObject();
}

// "alloc" of a specification: unprefixed names, null when absent.
struct AllocCodec : json::CodecDefaults {
  static constexpr bool kNullable = true;
  static void SetNull(std::optional<GenesisAlloc>& out) { out.reset(); }
  static Result<void> Read(json::Value& v, std::optional<GenesisAlloc>& out) {
    if (!out) out.emplace();
    if (tTakingAlloc.receiver != nullptr) {
      if (std::exchange(tTakingAlloc.taken, true)) return Unexpected(ErrReadAllocInOrder);
      AllocReceiver& receiver = *tTakingAlloc.receiver;
      return ReadMembersSideBySide(
          v, tTakingAlloc.textSize, [&](size_t members) { receiver.Begin(members); },
          [&](std::span<TakenAccount> run) { return receiver.Take(run); });
    }
    return ReadAllocMembers(v, *out);
  }
  static void Write(json::Writer& w, const std::optional<GenesisAlloc>& in) {
    if (in) {
      WriteAllocMembers(w, *in, false);
    } else {
      w.Null();
    }
  }
  static bool IsEmpty(const std::optional<GenesisAlloc>& in) { return !in; }
  static std::string TypeName() { return "genesisT.GenesisAlloc"; }
};

using ConfigPtr = std::shared_ptr<ctypes::ChainConfigurator>;

// "config": the configuration's own object, null when absent. Read into the
// configuration prepared for the detected layout; null removes it.
struct ConfigCodec : json::CodecDefaults {
  static constexpr bool kNullable = true;
  static void SetNull(ConfigPtr& out) { out.reset(); }
  static Result<void> Read(json::Value& v, ConfigPtr& out) {
    if (!out) return v.Mismatch(TypeName());
    return out->ReadJSON(v);
  }
  static void Write(json::Writer& w, const ConfigPtr& in) {
    if (in) {
      in->WriteJSON(w);
    } else {
      w.Null();
    }
  }
  static bool IsEmpty(const ConfigPtr& in) { return !in; }
  static std::string TypeName() { return "ctypes.ChainConfigurator"; }
};

// Specification members: F(member, key, flags, error when missing, codec of the specification, mirror type,
// codec of the mirror).
// clang-format off
#define QUENBAR_GENESIS_FIELDS(F)                                                                                \
  F(Config, "config", 0, nullptr, ConfigCodec, ConfigPtr, ConfigCodec)                                           \
  F(Nonce, "nonce", 0, nullptr, Hex64, std::optional<math::HexOrDecimal64>, Own<std::optional<math::HexOrDecimal64>>) \
  F(Timestamp, "timestamp", 0, nullptr, Hex64, std::optional<math::HexOrDecimal64>,                              \
    Own<std::optional<math::HexOrDecimal64>>)                                                                     \
  F(ExtraData, "extraData", 0, nullptr, HexBytes, std::optional<hexutil::Bytes>,                                 \
    Own<std::optional<hexutil::Bytes>>)                                                                           \
  F(GasLimit, "gasLimit", kRequired, &ErrMissingGasLimit, Hex64, std::optional<math::HexOrDecimal64>,            \
    Own<std::optional<math::HexOrDecimal64>>)                                                                     \
  F(Difficulty, "difficulty", kRequired, &ErrMissingDifficulty, HexBig, std::optional<math::HexOrDecimal256>,    \
    Own<std::optional<math::HexOrDecimal256>>)                                                                    \
  F(Mixhash, "mixHash", 0, nullptr, Own<common::Hash>, std::optional<common::Hash>,                              \
    Own<std::optional<common::Hash>>)                                                                             \
  F(Coinbase, "coinbase", 0, nullptr, Own<common::Address>, std::optional<common::Address>,                      \
    Own<std::optional<common::Address>>)                                                                          \
  F(Alloc, "alloc", kRequired, &ErrMissingAlloc, AllocCodec, std::optional<GenesisAlloc>, AllocCodec)            \
  F(Number, "number", 0, nullptr, Hex64, std::optional<math::HexOrDecimal64>,                                    \
    Own<std::optional<math::HexOrDecimal64>>)                                                                     \
  F(GasUsed, "gasUsed", 0, nullptr, Hex64, std::optional<math::HexOrDecimal64>,                                  \
    Own<std::optional<math::HexOrDecimal64>>)                                                                     \
  F(ParentHash, "parentHash", 0, nullptr, Own<common::Hash>, std::optional<common::Hash>,                        \
    Own<std::optional<common::Hash>>)                                                                             \
  F(BaseFee, "baseFeePerGas", kOmitEmpty, nullptr, HexBig, std::optional<math::HexOrDecimal256>,                 \
    Own<std::optional<math::HexOrDecimal256>>)                                                                    \
  F(ExcessBlobGas, "excessBlobGas", kOmitEmpty, nullptr, json::OptionalOf<Hex64>,                                \
    std::optional<math::HexOrDecimal64>, Own<std::optional<math::HexOrDecimal64>>)                               \
  F(BlobGasUsed, "blobGasUsed", kOmitEmpty, nullptr, json::OptionalOf<Hex64>,                                    \
    std::optional<math::HexOrDecimal64>, Own<std::optional<math::HexOrDecimal64>>)
// clang-format on

// What a genesis document read holds before it is taken over: every field
// absent, except the configuration prepared for the detected layout.
struct GenesisJSON {
  using Target = Genesis;
#define QUENBAR_MIRROR_DECLARE_(Member, Key, Flags, Missing, Codec, MirrorType, MirrorCodec) \
  MirrorType Member;
  QUENBAR_GENESIS_FIELDS(QUENBAR_MIRROR_DECLARE_)
#undef QUENBAR_MIRROR_DECLARE_

  static const json::Record<GenesisJSON>& JsonRecord() {
#define QUENBAR_MIRROR_FIELD_(Member, Key, Flags, Missing, Codec, MirrorType, MirrorCodec) \
  json::Mirror<&GenesisJSON::Member, &Genesis::Member, MirrorCodec>(Key, Flags, Missing),
    static const json::Record<GenesisJSON> record("genesisT.Genesis",
                                                  {QUENBAR_GENESIS_FIELDS(QUENBAR_MIRROR_FIELD_)});
#undef QUENBAR_MIRROR_FIELD_
    return record;
  }
};

const json::Record<Genesis>& GenesisRecord() {
#define QUENBAR_GENESIS_FIELD_(Member, Key, Flags, Missing, Codec, MirrorType, MirrorCodec) \
  json::Field<&Genesis::Member, Codec>(Key, Flags),
  static const json::Record<Genesis> record("genesisT.Genesis",
                                            {QUENBAR_GENESIS_FIELDS(QUENBAR_GENESIS_FIELD_)});
#undef QUENBAR_GENESIS_FIELD_
  return record;
}

Result<void> NoConfig() { return Unexpected(ctypes::ErrUnsupportedConfigFatal); }

}  // namespace

std::vector<std::string_view> GenesisFieldKeys() {
  std::vector<std::string_view> keys;
  for (const auto& f : GenesisJSON::JsonRecord().Fields()) keys.push_back(f.key);
  return keys;
}

// ---- storage text ----

Result<void> storageJSON::UnmarshalText(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() > 2 * common::HashLength) return Unexpected(Quoted(ErrStorageTooLong, text));
  if (text.size() % 2 != 0) return Unexpected(Quoted(ErrStorageInvalidHex, text));
  common::Hash h;
  size_t offset = common::HashLength - text.size() / 2;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = common::HexDigitValue(text[i]), lo = common::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Unexpected(Quoted(ErrStorageInvalidHex, text));
    h[offset + i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  value = h;
  return {};
}

// ---- accounts ----

void GenesisAccount::WriteJSON(json::Writer& w) const { AccountRecord().Write(w, *this); }

std::string GenesisAccount::MarshalJSON() const { return json::Marshal(*this); }

Result<void> GenesisAccount::ReadJSON(json::Value& v) {
  AccountJSON m;
  RETURN_IF_ERROR(json::ReadValue(v, m));
  if (m.Balance && m.Balance->Value().sign() < 0) {
    // The state holds balances as 256-bit unsigned values: a negative one
    // would wrap around into a huge balance.
    return Unexpected(Error::Wrap(Error(ErrNegativeBalance),
                                  fmt::format("genesisT: negative balance {} (an account holds 0 to 2^256-1)",
                                              big::ToDecimal(m.Balance->Value()))));
  }
  return AccountJSON::JsonRecord().TakeOver(m, *this);
}

Result<void> GenesisAccount::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, *this); }

// ---- allocation ----

void GenesisAlloc::WriteJSON(json::Writer& w) const { WriteAllocMembers(w, *this, true); }

Result<void> GenesisAlloc::ReadJSON(json::Value& v) {
  GenesisAlloc fresh;
  RETURN_IF_ERROR(ReadAllocMembers(v, fresh));
  swap(fresh);
  return {};
}

Result<void> GenesisAlloc::UnmarshalJSON(std::string_view raw) {
  return ReadDocument([&] { return json::Unmarshal(raw, *this); });
}

// ---- specification ----

void Genesis::WriteJSON(json::Writer& w) const { GenesisRecord().Write(w, *this); }

std::string Genesis::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  WriteJSON(w);
  return out;
}

Result<void> Genesis::ReadJSON(json::Value& v) {
  ASSIGN_OR_RETURN(std::string_view raw, v.Raw());
  return UnmarshalJSON(raw);
}

Result<void> Genesis::UnmarshalJSON(std::string_view text) {
  // Nothing is taken over before the whole text is read, so a second read
  // starts from the same specification.
  return ReadDocument([&] { return ReadText(text, false); });
}

Result<void> Genesis::UnmarshalJSON(const platform::FileText& file) {
  return ReadDocument([&] { return ReadText(file.View(), true); });
}

Result<void> Genesis::UnmarshalJSON(const platform::FileText& file, AllocCounter counted) {
  tAllocCounter = &counted;
  Result<void> r = UnmarshalJSON(file);
  tAllocCounter = nullptr;
  return r;
}

Result<void> Genesis::UnmarshalPaddedText(std::string_view text) {
  return ReadDocument([&] { return ReadText(text, true); });
}

Result<void> Genesis::UnmarshalJSONTakingAlloc(const platform::FileText& file, AllocReceiver& receiver) {
  tTakingAlloc = {&receiver, false, file.View().size()};
  tReadAllocSideBySide = true;
  Result<void> r = ReadText(file.View(), true);
  tReadAllocSideBySide = false;
  tTakingAlloc = {};
  return r;
}

Result<void> Genesis::ReadText(std::string_view text, bool inFileText) {
  // The layout is decided, and the whole text decoded in it, before anything
  // else. That decoding only reports errors: the last reading goes through
  // all of the text again and reads every value. The three readings share
  // one check of the text and one pass that finds its structure; only a text
  // the check refuses is scanned for its layout apart.
  std::unique_ptr<ctypes::ChainConfigurator> probe;
  GenesisJSON m;
  bool walked = false;
  auto prepare = [&](generic::Layout layout) {
    probe = generic::NewConfigurator(layout);
    m.Config = generic::NewConfigurator(layout);
  };
  auto detect = [&](json::Value& v) -> Result<void> {
    ASSIGN_OR_RETURN(std::optional<generic::Layout> layout, generic::LayoutOf(v));
    walked = true;
    if (!layout) return Unexpected(generic::ErrInvalidConfiguratorSchema);
    prepare(*layout);
    return {};
  };
  auto readProbe = [&](json::Value& v) { return json::ReadValue(v, *probe); };
  auto readDocument = [&](json::Value& v) { return json::ReadValue(v, m); };
  const json::Reading readings[] = {{detect}, {readProbe}, {readDocument}};
  Result<void> read = json::ParseEach(text, readings, inFileText);
  if (!walked) {
    // The text was refused before the walk (a syntax error, or no memory
    // for its index): layout detection's answer comes first, where it has
    // one.
    RETURN_IF_ERROR(generic::DetectLayout(text));
    return read;
  }
  RETURN_IF_ERROR(read);
  probe.reset();
  // The number format admits a sign, but these go into the block header,
  // whose encoding has no negative numbers: refused here, with the field's
  // name, rather than failing when the block is hashed.
  const std::pair<const char*, const math::HexOrDecimal256*> headerValues[] = {
      {"difficulty", m.Difficulty ? &*m.Difficulty : nullptr},
      {"baseFeePerGas", m.BaseFee ? &*m.BaseFee : nullptr},
  };
  for (const auto& [name, value] : headerValues) {
    if (value != nullptr && value->Value().sign() < 0) {
      return Unexpected(
          Error::Wrap(Error(ErrNegativeHeaderValue),
                      fmt::format("genesisT: negative {} {} (a block header holds no negative number)", name,
                                  big::ToDecimal(value->Value()))));
    }
  }

  return GenesisJSON::JsonRecord().TakeOver(m, *this);
}

std::string Genesis::String() const { return "Genesis: " + json::Indent(MarshalJSON(), "", "    "); }

bool Genesis::IsVerkle() const {
  if (!Config) return false;
  if (Config->IsEnabledByTime(&ChainConfigurator::GetVerkleTransitionTime, Timestamp)) return true;
  return Config->IsEnabled(&ChainConfigurator::GetVerkleTransition, Number);
}

Result<void> Genesis::ForEachAccount(AccountVisitor visit) const {
  if (!Alloc) return {};
  for (const auto& [address, account] : *Alloc) {
    RETURN_IF_ERROR(visit(address, account.Balance ? &*account.Balance : nullptr, account.Nonce, account.Code,
                          account.Storage));
  }
  return {};
}

void Genesis::UpdateAccount(const common::Address& address, std::optional<big::Int> balance, uint64_t nonce,
                            common::Bytes code, std::optional<StorageMap> storage) {
  if (!Alloc) Alloc.emplace();
  GenesisAccount& account = (*Alloc)[address];
  account.Nonce = nonce;
  account.Balance = std::move(balance);
  account.Code = std::move(code);
  account.Storage = std::move(storage);
}

Result<void> Genesis::SetSealingType(ctypes::BlockSealingT t) {
  if (t != ctypes::BlockSealing_Ethereum) return Unexpected(ctypes::ErrUnsupportedConfigFatal);
  return {};
}

// ---- forwarding to the configuration ----

#define QUENBAR_FORWARD_BLOCK_(Name)                                       \
  std::optional<uint64_t> Genesis::Get##Name##Transition() const {         \
    return Config ? Config->Get##Name##Transition() : std::nullopt;        \
  }                                                                        \
  Result<void> Genesis::Set##Name##Transition(std::optional<uint64_t> n) { \
    return Config ? Config->Set##Name##Transition(n) : NoConfig();         \
  }
#define QUENBAR_FORWARD_ETHASH_(Name)                                            \
  std::optional<uint64_t> Genesis::GetEthash##Name##Transition() const {         \
    return Config ? Config->GetEthash##Name##Transition() : std::nullopt;        \
  }                                                                              \
  Result<void> Genesis::SetEthash##Name##Transition(std::optional<uint64_t> n) { \
    return Config ? Config->SetEthash##Name##Transition(n) : NoConfig();         \
  }
#define QUENBAR_FORWARD_TIME_(Name)                                            \
  std::optional<uint64_t> Genesis::Get##Name##TransitionTime() const {         \
    return Config ? Config->Get##Name##TransitionTime() : std::nullopt;        \
  }                                                                            \
  Result<void> Genesis::Set##Name##TransitionTime(std::optional<uint64_t> t) { \
    return Config ? Config->Set##Name##TransitionTime(t) : NoConfig();         \
  }
#define QUENBAR_FORWARD_VALUE_(Getter, Setter, Result_, Arg)                                              \
  Result_ Genesis::Getter() const { return Config ? Config->Getter() : std::type_identity_t<Result_>{}; } \
  Result<void> Genesis::Setter(Arg v) { return Config ? Config->Setter(std::move(v)) : NoConfig(); }

QUENBAR_CTYPES_BLOCK_ACTIVATIONS(QUENBAR_FORWARD_BLOCK_)
QUENBAR_CTYPES_ETHASH_ACTIVATIONS(QUENBAR_FORWARD_ETHASH_)
QUENBAR_CTYPES_TIME_ACTIVATIONS(QUENBAR_FORWARD_TIME_)
QUENBAR_CTYPES_VALUE_OPERATIONS(QUENBAR_FORWARD_VALUE_)

common::Hash Genesis::GetForkCanonHash(uint64_t n) const {
  return Config ? Config->GetForkCanonHash(n) : common::Hash{};
}
Result<void> Genesis::SetForkCanonHash(uint64_t n, const common::Hash& h) {
  return Config ? Config->SetForkCanonHash(n, h) : NoConfig();
}
std::optional<std::map<uint64_t, common::Hash>> Genesis::GetForkCanonHashes() const {
  return Config ? Config->GetForkCanonHashes() : std::nullopt;
}

}  // namespace quenbar::genesisT
