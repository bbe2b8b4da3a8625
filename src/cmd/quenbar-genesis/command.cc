#include "cmd/quenbar-genesis/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "big/big.h"
#include "cmd/quenbar-genesis/flags.h"
#include "cmd/quenbar-genesis/paths.h"
#include "common/format.h"
#include "common/types.h"
#include "consensus/tamber/tamber.h"
#include "core/genesis.h"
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

// A refusal: the message printed after the command's name, exit status 1.
struct Refusal {
  std::string message;
};

template <class T>
using Outcome = std::expected<T, Refusal>;
using Refuse = std::unexpected<Refusal>;

Refuse Fail(std::string message) { return Refuse(Refusal{std::move(message)}); }

// "2025-03-01 12:00:00 +0000 UTC": the proleptic Gregorian calendar for
// every 64-bit time (the C library's calendar gives up on years beyond int
// range). Years have at least four digits; a negative year is "-" and its
// magnitude in at least four digits.
std::string UTCText(int64_t unix) {
  // Days and seconds of the day, rounded towards minus infinity.
  int64_t days = unix / 86400, secs = unix % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01, in eras of 400 years (146097
  // days) starting on March 1st (H. Hinnant's algorithm).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string yearText = year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year);
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} +0000 UTC", yearText, month, day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

std::string Errno(std::string_view op, std::string_view path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

// The bytes of a genesis file: a private read-only mapping of a regular
// file (no copy: the decoder copies the text once into its own padded
// buffer, and a million-account file is over 100 MB), or the bytes read
// from anything else (a pipe, an empty or special file).
class FileText {
 public:
  FileText() = default;
  FileText(FileText&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), size_(std::exchange(o.size_, 0)), bytes_(std::move(o.bytes_)) {}
  FileText& operator=(FileText&&) = delete;
  ~FileText() { Release(); }

  [[nodiscard]] std::string_view View() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_)
                           : std::string_view(bytes_);
  }
  // Drops the bytes; a large file's would otherwise stay in memory beside
  // the whole state.
  void Release() {
    if (map_ != nullptr) ::munmap(map_, size_);
    map_ = nullptr;
    size_ = 0;
    std::string().swap(bytes_);
  }

 private:
  friend Outcome<FileText> ReadWholeFile(const std::string& path);
  void* map_ = nullptr;
  size_t size_ = 0;
  std::string bytes_;
};

// The whole file; a directory or a failed read is a refusal (an input
// stream would read a directory as an empty file).
Outcome<FileText> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  FileText text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* map =
        ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      ::close(fd);
      text.map_ = map;
      text.size_ = static_cast<size_t>(st.st_size);
      return text;
    }
  }
  std::string& bytes = text.bytes_;
  bytes.resize(1 << 16);
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = Errno("read", path);
      ::close(fd);
      return Fail(msg);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return text;
}

// Creates `dir` and missing parents with 0755 (an existing directory is fine).
Outcome<void> MakeDirs(const std::string& dir) {
  std::string partial;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      partial = dir.substr(0, i);
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Errno("mkdir", partial));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Errno("stat", dir));
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return Fail(Errno("mkdir", dir));
  }
  return {};
}

Outcome<void> WriteWholeFile(const std::string& path, common::BytesView data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errno("open", path));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = Errno("write", path);
      ::close(fd);
      return Fail(msg);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Errno("close", path));
  return {};
}

// The main output must arrive whole: a closed or full standard output is a
// refusal, not a silent success.
Outcome<void> WriteOut(FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Fail(fmt::format("write standard output: {}", std::strerror(errno)));
  }
  return {};
}

// A positive whole number of coins: optional sign, decimal digits only.
std::optional<big::Int> ParseAmount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto digits = big::ParseDigits(text, 10);
  if (!digits || digits->is_zero() || negative) return std::nullopt;
  return digits;
}

// The check road ends the process right after its genesis is hashed. Freeing
// a large allocation object by object takes a good part of the run (half a
// second for a million accounts); the operating system takes it back at once.
void KeepUntilExit(genesisT::Genesis genesis) {
  static auto* kept = new std::vector<genesisT::Genesis>;  // never freed, on purpose
  kept->push_back(std::move(genesis));
}

Outcome<std::string> CheckRoad(const Network& net, const Options& o) {
  auto text = ReadWholeFile(o.hash);
  if (!text) return Refuse(text.error());
  genesisT::Genesis genesis;
  if (net.isPublic) {
    auto read = params::QuenbarGenesisFromJSON(net.chainID, text->View());
    if (!read) return Fail(read.error().Message());
    genesis = std::move(*read);
  } else if (auto r = genesis.UnmarshalJSON(text->View()); !r) {
    return Fail(r.error().Message());
  }
  text->Release();
  const big::Int* chainID = genesis.Config ? genesis.Config->GetChainID() : nullptr;
  if (chainID == nullptr || *chainID != big::Int(net.chainID)) {
    return Fail(fmt::format("{} is not a {} genesis (chain ID {})", o.hash, net.name,
                            chainID ? big::ToDecimal(*chainID) : "<nil>"));
  }
  std::string hash = core::GenesisToBlock(genesis, nullptr).Hash().Hex() + "\n";
  KeepUntilExit(std::move(genesis));
  return hash;
}

// Applies the devnet-only settings of steps 8 to 11 and writes model files.
Outcome<void> ApplyDevnetSettings(const Network& net, const Options& o, ctypes::TamberConfig& tamber,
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
  if (auto r = MakeDirs(o.write_models); !r) return r;
  for (const auto& entry : tamber.ModelRegistry) {
    std::string path = JoinPath(o.write_models, common::Bytes2Hex(entry.Hash.View()) + ".bin");
    common::Bytes weights = tamber::SyntheticModel(entry.ID, entry.N, entry.K);
    if (auto r = WriteWholeFile(path, weights); !r) return r;
    std::fputs(fmt::format("wrote model {} ({} x {}) to {}\n", entry.ID, entry.N, entry.K, path).c_str(),
               err);
  }
  return {};
}

Outcome<std::string> GenerateRoad(const Network& net, const Options& o, const Environment& env) {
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
  if (auto r = ApplyDevnetSettings(net, o, tamber, env.err); !r) return Refuse(r.error());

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
      return Fail(fmt::format("bad -alloc {} (want 0xADDRESS=QNBR)", common::Quote(value)));
    }
    auto amount = ParseAmount(std::string_view(value).substr(eq + 1));
    if (!amount) return Fail(fmt::format("bad amount in -alloc {}", common::Quote(value)));
    genesisT::GenesisAccount account;
    account.Balance = *amount * kCoin;
    alloc[common::HexToAddress(value.substr(0, eq))] = std::move(account);
  }
  genesis.Alloc = std::move(alloc);

  std::string text = json::MarshalIndent(genesis, "", "  ");
  if (net.isPublic) {
    auto read = params::QuenbarGenesisFromJSON(net.chainID, text);
    if (!read) return Fail(read.error().Message());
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
  common::Hash hash = core::GenesisToBlock(genesis, nullptr).Hash();
  std::fputs(fmt::format("genesis hash: {}\n", hash.Hex()).c_str(), env.err);
  return text + "\n";
}

}  // namespace

int Run(std::string_view program, const std::vector<std::string_view>& args, const Environment& env) {
  ParseOutcome parsed = ParseFlags(args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::kHelp:
      std::fputs(Usage(program).c_str(), env.err);
      return 0;
    case ParseOutcome::Kind::kMalformed:
      std::fputs((parsed.message + "\n" + Usage(program)).c_str(), env.err);
      return 2;
    case ParseOutcome::Kind::kOk:
      break;
  }
  const Options& o = parsed.options;
  const Network* net = nullptr;
  for (const Network& n : kNetworks) {
    if (n.name == o.network) net = &n;
  }
  Outcome<std::string> output = net == nullptr
                                    ? Fail(fmt::format("unknown network {}", common::Quote(o.network)))
                                    : (o.hash.empty() ? GenerateRoad(*net, o, env) : CheckRoad(*net, o));
  Outcome<void> written = output ? WriteOut(env.out, *output) : Refuse(output.error());
  if (!written) {
    std::fputs(fmt::format("quenbar-genesis: {}\n", written.error().message).c_str(), env.err);
    return 1;
  }
  return 0;
}

}  // namespace quenbar::quenbar_genesis
