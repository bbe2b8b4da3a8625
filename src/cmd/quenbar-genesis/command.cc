#include "cmd/quenbar-genesis/command.h"

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "big/big.h"
#include "cmd/quenbar-genesis/flags.h"
#include "cmd/quenbar-genesis/paths.h"
#include "cmd/quenbar-genesis/progress.h"
#include "cmd/quenbar-genesis/timetext.h"
#include "common/format.h"
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/types.h"
#include "consensus/tamber/tamber.h"
#include "core/genesis.h"
#include "core/types/block.h"
#include "core/types/hashes.h"
#include "json/json.h"
#include "params/genesis_reader.h"
#include "params/quenbar.h"
#include "params/types/genesisT/genesis.h"
#include "params/types/selvane/selvane.h"

namespace quenbar::quenbar_genesis {

namespace {

constexpr size_t kMaxExtraData = 96;
constexpr int64_t kMaxPast = 600;  // seconds a public genesis time may lie behind the clock
constexpr uint64_t kReservePayoutBlocks = 43200;
constexpr uint64_t kModelRegistryBlock = 1;
constexpr uint64_t kGenesisGasLimit = 30000000;
constexpr uint64_t kGenesisBaseFee = 1000000000;

struct Network {
  std::string_view name;
  uint64_t chainID;
  bool isPublic;
};
constexpr Network kNetworks[] = {
    {"mainnet", params::QuenbarMainnetChainID, true},
    {"testnet", params::QuenbarTestnetChainID, true},
    {"devnet", params::QuenbarDevnetChainID, false},
};

Unexpected Fail(std::string message) { return Unexpected(Error::Wrap(ErrRefused, std::move(message))); }

// The main output, `text` and a newline, must arrive whole: a closed or full
// standard output, or one past the file-size limit, is a refusal, not a
// silent success. The newline is written on its own so that nothing is
// allocated between the text and the generate road's hash line.
Result<void> WriteOut(FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fputc('\n', out) == EOF ||
      std::fflush(out) != 0) {
    return Fail(fmt::format("write standard output: {}", std::strerror(errno)));
  }
  return {};
}

// A positive whole number of coins: optional sign, decimal digits only.
std::optional<big::Int> ParseAmount(std::string_view text) {
  auto amount = big::ParseDecimal(text);
  if (!amount || amount->sign() <= 0) return std::nullopt;
  return amount;
}

// The check road ends the process right after its genesis is hashed. Freeing
// a large allocation object by object takes a good part of the run (half a
// second for a million accounts); the operating system takes it back at once.
void KeepUntilExit(genesisT::Genesis genesis) {
  static auto* kept = new std::vector<genesisT::Genesis>;  // never freed, on purpose
  kept->push_back(std::move(genesis));
}

// The hash of a genesis block. A header that cannot be encoded (a negative
// number) is refused here, whatever let it through the reader.
Result<common::Hash> BlockHash(const types::Block& block) {
  auto hash = types::rlpHashChecked(block.header());
  if (!hash) return Unexpected(Error::Context("genesis header", hash.error()));
  return *hash;
}

Result<common::Hash> GenesisHash(const genesisT::Genesis& genesis) {
  return BlockHash(core::GenesisToBlock(genesis, nullptr));
}

// A progress line on standard error, shown there only on a terminal, its
// rate timed from now.
Progress ProgressFromNow(const Environment& env) {
  const auto start = std::chrono::steady_clock::now();
  return Progress(env.err, platform::IsTerminal(env.err), [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}

// The way the check road reads its file, chosen once, before a byte of the
// allocation is read.
enum class Road {
  // A public network's file: small and fixed, read whole and checked
  // against the release.
  kPublic,
  // A devnet file read whole: a Verkle genesis known by the members before
  // its allocation (its root needs the whole tree), or what is not a
  // regular file (a pipe, which cannot be read a second time for a fault's
  // message; a path that names nothing, whose read says so).
  kWhole,
  // Every other devnet file: read in blocks and hashed as it is read, in
  // bounded memory, whatever its size and shape; read whole after only
  // where a configuration (or another value some reader takes outside the
  // accounts) is larger than the budget holds.
  kBlocks,
};

// `verkle` is set (to no members counted yet) for a Verkle genesis known by
// its head.
Road ChooseRoad(const Network& net, const Options& o, std::optional<uint64_t>& verkle) {
  if (net.isPublic) return Road::kPublic;
  if (!platform::IsRegularFile(o.hash)) return Road::kWhole;
  // The block reader would read, parse and hash every member on the Merkle
  // road before learning at the end what the head already says. Its
  // members are counted as the whole read passes them.
  if (genesisT::Genesis::VerkleByHead(o.hash)) {
    verkle = 0;
    return Road::kWhole;
  }
  return Road::kBlocks;
}

// A devnet file read in blocks and hashed as it is read, in bounded memory
// (platform::DefaultMemoryBudget), leaves beyond it spilled to unnamed
// temporary files in TMPDIR. Its Merkle root; nothing when the block reader
// handed the file back, `fault` then set when for a fault (else it is to be
// read whole: a value some reader takes outside the accounts, a
// "config" say, larger than the blocks' budget holds; genesisT/genesis.h
// says what), or found a Verkle genesis, whose member count then goes to
// `verkle`. A temporary file that cannot be made or written is a refusal.
Result<std::optional<common::Hash>> ReadInBlocks(const Options& o, const Environment& env,
                                                 genesisT::Genesis& genesis, std::optional<uint64_t>& verkle,
                                                 bool& fault) {
  const size_t budget = platform::DefaultMemoryBudget();
  core::StreamedAllocRoot leaves(budget - budget / 4, platform::TempDir());
  // Erased when this returns, before the hash or a refusal is printed.
  Progress progress = ProgressFromNow(env);
  uint64_t found = 0;
  auto read = genesis.UnmarshalJSONInBlocks(
      o.hash, leaves, budget / 4,
      [&](uint64_t bytes, uint64_t size, uint64_t members) {
        found = members;
        progress.Update(bytes, size, members);
      });
  auto spillFailed = [](const Error& e) { return Fail(fmt::format("spilling the state trie: {}", e.Message())); };
  if (auto failure = leaves.Failure()) return spillFailed(*failure);
  if (!read || genesis.IsVerkle()) {
    if (read) verkle = found;
    fault = !read && !read.error().Is(genesisT::ErrReadWhole);
    genesis = genesisT::Genesis();
    return std::nullopt;
  }
  auto root = leaves.Root();
  if (!root) return spillFailed(root.error());
  return *root;
}

// The message of the fault of a file the block reader refused, found by a
// second read in order, in the same bounded memory (the file read twice in
// all); nothing when that read finds none, or when what it keeps of the
// file is larger than the whole read takes (which then refuses it for its
// size). It shows its own progress line, erased before the message.
std::optional<Error> FaultOf(const Options& o, const Environment& env) {
  Progress progress = ProgressFromNow(env);
  return genesisT::Genesis::FaultInOrder(
      o.hash, platform::DefaultMemoryBudget(),
      [&](uint64_t bytes, uint64_t size, uint64_t members) { progress.Update(bytes, size, members); });
}

// Reads the file whole into `genesis`: a public network's through the
// release's reader, a devnet file the ordinary way. A devnet allocation that
// is not a Verkle genesis is hashed as it is read, never kept as a map: its
// root is returned. The text may be up to the JSON reader's limit, and a
// regular file over it is refused by its size before a byte is read; what
// has no size (a pipe) is refused once read. The tables of a Verkle
// genesis's root (`verkle`: the members the block reader counted, or 0) are
// built on the workers while this thread reads, once the members counted
// call for them: at once for those the block reader counted, as the read
// passes them otherwise; after the size is accepted, so that a file refused
// for its size builds none.
Result<std::optional<common::Hash>> ReadWhole(const Network& net, const Options& o,
                                              const std::optional<uint64_t>& verkle, genesisT::Genesis& genesis) {
  auto tooLarge = [&](uint64_t size) {
    return Fail(fmt::format("{}: {} bytes; {} is read whole, up to {} bytes", common::Bounded(o.hash), size,
                            net.isPublic ? "a public network's genesis"
                                         : "a genesis the block reader does not take (a Verkle genesis, a "
                                           "pipe, or one whose configuration outgrows its budget)",
                            json::kMaxDocumentBytes));
  };
  core::VerkleTablesAhead tables;
  auto buildTables = [&] {
    if (verkle && *verkle > 0) tables.Counted({*verkle, *verkle});
  };
  auto countMembers = [&](const genesisT::AllocCount& count) { tables.Counted(count); };
  auto text = platform::ReadWholeFile(o.hash, platform::DefaultReadLimit(), [&](uint64_t size) -> Result<void> {
    if (size > json::kMaxDocumentBytes) return tooLarge(size);
    buildTables();
    return {};
  });
  if (!text) return Unexpected(text.error());
  if (text->View().size() > json::kMaxDocumentBytes) return tooLarge(text->View().size());
  buildTables();
  if (net.isPublic) {
    auto read = params::QuenbarGenesisFromJSON(net.chainID, text->View());
    if (!read) return Unexpected(read.error());
    genesis = std::move(*read);
    return std::nullopt;
  }
  // What the hashing read does not take (any fault, a Verkle genesis, a
  // balance beyond 256 bits) is read again the ordinary way, whose answer
  // and errors are the command's. A Verkle genesis goes that way at once.
  core::AllocRootBuilder builder;
  if (!verkle && genesis.UnmarshalJSONTakingAlloc(*text, builder) && !genesis.IsVerkle()) {
    text->Release();
    return builder.Root();
  }
  genesis = genesisT::Genesis();
  RETURN_IF_ERROR(verkle ? genesis.UnmarshalJSON(*text, countMembers) : genesis.UnmarshalJSON(*text));
  text->Release();
  return std::nullopt;
}

// The check road: the road is chosen once; a devnet file goes block to
// bucket to root, with the fault finder its one branch.
Result<std::string> CheckRoad(const Network& net, const Options& o, const Environment& env) {
  genesisT::Genesis genesis;
  std::optional<common::Hash> root;
  std::optional<uint64_t> verkle;
  if (ChooseRoad(net, o, verkle) == Road::kBlocks) {
    bool fault = false;
    ASSIGN_OR_RETURN(root, ReadInBlocks(o, env, genesis, verkle, fault));
    if (fault) {
      if (auto message = FaultOf(o, env)) return Unexpected(*message);
      // The block reader hands back for a fault only what the ordinary
      // reader refuses; should the two ever differ, the whole read below is
      // the answer.
    }
  }
  // A Verkle genesis found by the blocks, and a configuration (or another
  // value some reader takes outside the accounts) larger than their budget
  // holds, are read again, whole.
  if (!root) {
    ASSIGN_OR_RETURN(root, ReadWhole(net, o, verkle, genesis));
  }
  const big::Int* chainID = genesis.Config ? genesis.Config->GetChainID() : nullptr;
  if (chainID == nullptr || *chainID != big::Int(net.chainID)) {
    return Fail(fmt::format("{} is not a {} genesis (chain ID {})", common::Bounded(o.hash), net.name,
                            chainID ? common::Bounded(big::ToDecimal(*chainID)) : "<nil>"));
  }
  auto hash = root ? BlockHash(core::GenesisBlockWithRoot(genesis, *root)) : GenesisHash(genesis);
  if (!hash) return Unexpected(hash.error());
  KeepUntilExit(std::move(genesis));
  return hash->Hex();
}

// Applies the devnet-only settings and writes the model files.
Result<void> ApplyDevnetSettings(const Network& net, const Options& o, ctypes::TamberConfig& tamber,
                                  FILE* err) {
  struct Height {
    int64_t value;
    std::string_view flag;
    std::optional<uint64_t>* field;
  };
  const Height heights[] = {
      {o.plain_proof_block, "plain-proof-block", &tamber.PlainProofBlock},
      {o.difficulty_v2_block, "difficulty-v2-block", &tamber.DifficultyV2Block},
      {o.economics_v2_block, "economics-v2-block", &tamber.EconomicsV2Block},
  };
  for (const Height& h : heights) {
    if (h.value < 0) continue;
    if (net.isPublic) {
      return Fail(
          fmt::format("-{} is for devnets; public networks take their schedule from the release", h.flag));
    }
    *h.field = static_cast<uint64_t>(h.value);
    if (h.field == &tamber.EconomicsV2Block && tamber.ReservePayoutBlocks == 0) {
      tamber.ReservePayoutBlocks = kReservePayoutBlocks;
    }
  }
  if (o.model_registry) {
    if (net.isPublic) {
      return Fail("-model-registry is for devnets; public networks take their registry from the release");
    }
    tamber.ModelRegistry =
        o.launch_registry ? params::QuenbarLaunchModelRegistry() : params::QuenbarDevnetModelRegistry();
    tamber.ModelRegistryBlock = kModelRegistryBlock;
  } else if (o.launch_registry) {
    return Fail("-launch-registry needs -model-registry");
  }
  if (o.write_models.empty()) return {};
  if (!o.model_registry) return Fail("-write-models needs -model-registry");
  if (o.launch_registry) {
    return Fail(
        "-write-models writes the synthetic registry's files; the launch registry's files come from its "
        "release");
  }
  RETURN_IF_ERROR(platform::MakeDirs(o.write_models));
  for (const auto& entry : tamber.ModelRegistry) {
    std::string path = JoinPath(o.write_models, common::Bytes2Hex(entry.Hash.View()) + ".bin");
    common::Bytes weights = tamber::SyntheticModel(entry.ID, entry.N, entry.K);
    RETURN_IF_ERROR(platform::ReplaceFile(path, weights));
    // The path is shown whole (the system bounds the length of a path it
    // wrote), in quotes with escapes where its bytes would not print as
    // themselves on one line.
    std::fputs(fmt::format("wrote model {} ({} x {}) to {}\n", entry.ID, entry.N, entry.K,
                           common::PrintsAsItself(path) ? path : common::Quote(path))
                   .c_str(),
               err);
  }
  return {};
}

// The JSON of the genesis; `hashLine` gets the line that names its hash, to
// be printed once the JSON is out.
Result<std::string> GenerateRoad(const Network& net, const Options& o, const Environment& env,
                                 std::string& hashLine) {
  if (net.chainID == params::QuenbarMainnetChainID && !o.alloc.empty()) {
    return Fail("mainnet has no premine (fair launch)");
  }
  if (o.extra.size() > kMaxExtraData) return Fail("extra data longer than 96 bytes");
  int64_t genesisTime = o.time != 0 ? o.time : env.now();
  if (net.isPublic && !o.allow_past && genesisTime < env.now() - kMaxPast) {
    return Fail(
        fmt::format("genesis time {} is more than 10 minutes in the past; use the launch instant (or "
                    "-allow-past for a rehearsal)",
                    UTCText(genesisTime)));
  }

  auto config = params::QuenbarChainConfig(net.chainID);
  ctypes::TamberConfig& tamber = *config->Tamber;
  RETURN_IF_ERROR(ApplyDevnetSettings(net, o, tamber, env.err));

  genesisT::Genesis genesis;
  genesis.Timestamp = static_cast<uint64_t>(genesisTime);
  genesis.ExtraData = common::Bytes(o.extra.begin(), o.extra.end());
  genesis.GasLimit = kGenesisGasLimit;
  genesis.Difficulty = tamber::CalcWork(tamber.GenesisBits);
  const big::Int* chainID = config->GetChainID();
  genesis.Mixhash =
      tamber::ConfigCommitment(tamber, chainID ? std::optional<big::Int>(*chainID) : std::nullopt);
  genesis.BaseFee = big::Int(kGenesisBaseFee);
  genesis.Config = config;

  genesisT::GenesisAlloc alloc;
  static const big::Int kCoin = big::Int(1000000000000000000ULL);
  for (const std::string& value : o.alloc) {
    size_t eq = value.find('=');
    if (eq == std::string::npos || !common::IsHexAddress(std::string_view(value).substr(0, eq))) {
      return Fail(fmt::format("bad -alloc {} (want 0xADDRESS=QNBR)", common::QuoteBounded(value)));
    }
    auto amount = ParseAmount(std::string_view(value).substr(eq + 1));
    if (!amount) return Fail(fmt::format("bad amount in -alloc {}", common::QuoteBounded(value)));
    genesisT::GenesisAccount account;
    account.Balance = *amount * kCoin;
    alloc[common::HexToAddress(value.substr(0, eq))] = std::move(account);
  }
  genesis.Alloc = std::move(alloc);

  std::string text = json::MarshalIndent(genesis, "", "  ");
  if (net.isPublic) {
    auto read = params::QuenbarGenesisFromJSON(net.chainID, text);
    if (!read) return Unexpected(read.error());
    genesis = std::move(*read);
  } else {
    // The state holds 256-bit balances; on a public network the read-back
    // above refuses larger ones, here nothing else would.
    for (const auto& [address, account] : *genesis.Alloc) {
      if (big::BitLen(*account.Balance) > 256) {
        return Fail(fmt::format("balance of {} does not fit in 256 bits", address.Hex()));
      }
    }
  }
  auto hash = GenesisHash(genesis);
  if (!hash) return Unexpected(hash.error());
  // Formatted now, while the JSON is whole: printing it after the write
  // allocates nothing, so neither a failed write nor memory that runs out can
  // leave a hash line for a genesis that never reached standard output.
  hashLine = fmt::format("genesis hash: {}\n", hash->Hex());
  return text;
}

}  // namespace

int ExitStatus(const Error& err) noexcept {
  if (err.Is(ErrHelp)) return 0;
  if (err.Is(ErrUsage)) return 2;
  return 1;
}

int Run(std::string_view program, const std::vector<std::string_view>& args, const Environment& env) {
  Result<void> done = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(const Options o, ParseFlags(args));
    const Network* net = nullptr;
    for (const Network& n : kNetworks) {
      if (n.name == o.network) net = &n;
    }
    if (net == nullptr) return Fail(fmt::format("unknown network {}", common::QuoteBounded(o.network)));
    std::string hashLine;  // the generate road's, once its JSON is written
    ASSIGN_OR_RETURN(const std::string output,
                     o.hash.empty() ? GenerateRoad(*net, o, env, hashLine) : CheckRoad(*net, o, env));
    RETURN_IF_ERROR(WriteOut(env.out, output));
    std::fputs(hashLine.c_str(), env.err);
    return {};
  }();
  if (done) return 0;
  const Error& err = done.error();
  if (err.Is(ErrHelp)) {
    std::fputs(Usage(program).c_str(), env.err);
  } else if (err.Is(ErrUsage)) {
    std::fputs((err.Message() + "\n" + Usage(program)).c_str(), env.err);
  } else {
    std::fputs(fmt::format("quenbar-genesis: {}\n", err.Message()).c_str(), env.err);
  }
  return ExitStatus(err);
}

}  // namespace quenbar::quenbar_genesis
