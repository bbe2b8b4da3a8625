// The command through its real binary: arguments in, standard output,
// standard error and exit status out.
#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "cmd/quenbar-genesis/flags.h"
#include "cmd/quenbar-genesis/paths.h"
#include "common/bytes.h"
#include "common/sanitizers.h"
#include "consensus/tamber/tamber.h"
#include "crypto/digests.h"
#include "params/quenbar.h"
#include "testutil/testutil.h"

extern char** environ;

namespace quenbar::quenbar_genesis {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out, err;
  long maxRssKiB = 0;  // the run's peak resident memory (RunLimited)
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quenbar-genesis-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The program as configured, and the same program with a complete test
// launch registry embedded (the public networks need every weights hash).
constexpr const char* kRelease = QUENBAR_GENESIS_BINARY;
constexpr const char* kTestRegistry = QUENBAR_GENESIS_TEST_BINARY;

// Runs the program with `args`; its standard output goes to `stdoutPath`
// when given (e.g. /dev/full), is closed when that is "" and is captured
// otherwise. The program's name (argv[0]) is `name` when given, else its
// path.
RunResult RunBinary(const std::vector<std::string>& args, const char* binary = kRelease,
                    const char* stdoutPath = nullptr, const std::string* name = nullptr) {
  TempDir dir;
  std::string outPath = stdoutPath ? stdoutPath : dir.path() + "/out";
  std::string errPath = dir.path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutPath != nullptr && *stdoutPath == '\0') {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  std::string program = binary;
  std::string shown = name != nullptr ? *name : program;
  argv.push_back(shown.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  RunResult r;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (fs::exists(outPath) && stdoutPath == nullptr) r.out = testutil::ReadFile(outPath);
  r.err = testutil::ReadFile(errPath);
  return r;
}

// A resource limit set in the child before the program starts.
struct Limit {
  int resource;  // RLIMIT_AS, RLIMIT_STACK, RLIMIT_FSIZE
  rlim_t value;
};

// RunBinary with limits: standard output goes to `outPath` (read back), and
// the limits hold for the program and its restart.
RunResult RunLimited(const std::vector<std::string>& args, const std::vector<Limit>& limits,
                     const std::string& outPath, const std::string& tmpdir = "", const char* binary = kRelease) {
  TempDir dir;
  const std::string errPath = dir.path() + "/err";
  std::vector<std::string> copies = args;
  std::string program = binary;
  std::vector<char*> argv = {program.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult r;
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const Limit& l : limits) {
      struct rlimit rl = {l.value, l.value};
      if (::setrlimit(l.resource, &rl) != 0) ::_exit(126);
    }
    if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.maxRssKiB = usage.ru_maxrss;
  r.out = testutil::ReadFile(outPath);
  r.err = testutil::ReadFile(errPath);
  return r;
}

// A devnet genesis document with `n` accounts of balance 1.
std::string AccountsDocument(int n) {
  std::string doc = R"({"config":{"networkId":66372,"chainId":66372},"gasLimit":"0x1","difficulty":"0x1","alloc":{)";
  for (int i = 0; i < n; ++i) {
    doc += fmt::format(R"({}"{:040x}":{{"balance":"0x1"}})", i == 0 ? "" : ",", i + 1);
  }
  return doc + "}}";
}

// A file in `dir` with `content`; returns its path.
std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& content) {
  std::string path = dir.path() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

std::string Refusal(const std::string& message) { return "quenbar-genesis: " + message + "\n"; }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string HashLine(const RunResult& r) {
  // "genesis hash: 0x...\n" is the generate road's only line on stderr here.
  const std::string prefix = "genesis hash: ";
  if (r.err.rfind(prefix, 0) != 0 || r.err.size() != prefix.size() + 66 + 1) return "";
  return r.err.substr(prefix.size(), 66);
}

// Generates with `args`, writes the JSON to a file, checks it back on the
// same network, and returns both hashes.
std::pair<std::string, std::string> GenerateThenCheck(const std::string& network,
                                                      std::vector<std::string> args) {
  TempDir dir;
  args.insert(args.begin(), {"-network", network});
  RunResult gen = RunBinary(args, kTestRegistry);
  EXPECT_EQ(gen.status, 0) << gen.err;
  std::string file = WriteFile(dir, "genesis.json", gen.out);
  RunResult check = RunBinary({"-network", network, "-hash", file}, kTestRegistry);
  EXPECT_EQ(check.status, 0) << check.err;
  std::string checked = check.out.empty() ? "" : check.out.substr(0, check.out.size() - 1);
  return {HashLine(gen), checked};
}

TEST(Command, MainnetFixtureRelabelledAsDevnet) {
  RunResult r =
      RunBinary({"-network", "devnet", "-hash", testutil::TestData("fixtures/mainnet-as-devnet.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3\n");
  EXPECT_EQ(r.err, "");
}

TEST(Command, DevnetOutputIsPinned) {
  // Hash and digest computed outside this code base: any change to the
  // generated specification or to the block hash must be a deliberate one.
  RunResult r = RunBinary({"-network", "devnet", "-time", "1700000000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "genesis hash: 0xafb36d43b2cccdab8211678157d069a6d58e53f209191cd2f316ce8724294c0a\n");
  EXPECT_EQ(r.out.size(), 1992u);
  EXPECT_EQ(common::Bytes2Hex(crypto::Sha256(common::AsBytes(r.out))), "99973708d8f1633d3169191f581ce2e881e5c843a536b1f289587bd1961ee503");
}

TEST(Command, DevnetGenerateThenCheckAgree) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-time", "1700000000", "-extra", "btc 0000000000000000000243f1", "-alloc",
       "0x00000000000000000000000000000000000000aa=5", "-alloc",
       "0x00000000000000000000000000000000000000BB=+7"},
      {"-time=-5", "-economics-v2-block=0", "-difficulty-v2-block=10", "-plain-proof-block=3"},
      {"-model-registry", "-time", "1"},
      {"-model-registry", "-launch-registry", "-economics-v2-block", "5"},
  };
  for (const auto& args : cases) {
    auto [generated, checked] = GenerateThenCheck("devnet", args);
    EXPECT_EQ(generated.size(), 66u) << ::testing::PrintToString(args);
    EXPECT_EQ(generated, checked) << ::testing::PrintToString(args);
  }
  // With -write-models the model lines come before the hash line.
  TempDir dir;
  RunResult gen = RunBinary({"-model-registry", "-write-models", dir.path() + "/m", "-time", "1"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  RunResult plain = RunBinary({"-model-registry", "-time", "1"});
  EXPECT_EQ(gen.out, plain.out);
  EXPECT_TRUE(gen.err.ends_with(plain.err)) << gen.err;
}

TEST(Command, PublicGenerateThenCheckAgree) {
  const std::string now = std::to_string(Now());
  for (const char* network : {"mainnet", "testnet"}) {
    std::vector<std::string> args = {"-time", now};
    if (std::string(network) == "testnet") {
      args.insert(args.end(), {"-alloc", "0x00000000000000000000000000000000000000aa=1000"});
    }
    auto [generated, checked] = GenerateThenCheck(network, args);
    EXPECT_EQ(generated.size(), 66u) << network;
    EXPECT_EQ(generated, checked) << network;
  }
}

TEST(Command, RepositoryRegistryStopsPublicNetworks) {
  // Without the release's registry document the public networks cannot be
  // built: the program says so and stops, rather than using a wrong registry.
  RunResult r = RunBinary({"-network", "mainnet", "-time", std::to_string(Now())});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("params: embedded model registry: entry 5 has a bad hash \"\""), std::string::npos)
      << r.err;
}

TEST(Command, HelpAndMalformedCommandLines) {
  for (const char* help : {"-help", "--help", "-h", "--h"}) {
    RunResult r = RunBinary({"-network", "testnet", help, "-nope"});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, "") << help;
    EXPECT_EQ(r.err, Usage(QUENBAR_GENESIS_BINARY)) << help;
  }
  const std::pair<std::vector<std::string>, std::string> malformed[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-network", "testnet", "-time"}, "flag needs an argument: -time"},
      {{"-time=soon"}, "invalid value \"soon\" for flag -time: parse error"},
      {{"-plain-proof-block", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -plain-proof-block: value out of range"},
      {{"-allow-past=yes"}, "invalid boolean value \"yes\" for -allow-past: parse error"},
      {{"---network"}, "bad flag syntax: ---network"},
      // Arguments after the flags: a forgotten dash must not give a devnet.
      {{"-time", "1", "network", "testnet"}, "unexpected argument \"network\": the command takes only flags"},
      {{"-network", "testnet", "-", "-time", "1"}, "unexpected argument \"-\": the command takes only flags"},
      {{"-network", "testnet", "--", "-time", "1"},
       "unexpected argument \"-time\": the command takes only flags"},
      {{"-time", "1", "x\n\x1b[2J"}, "unexpected argument \"x\\n\\x1b[2J\": the command takes only flags"},
  };
  for (const auto& [args, message] : malformed) {
    RunResult r = RunBinary(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, message + "\n" + Usage(QUENBAR_GENESIS_BINARY));
  }
}

// The program's name, as whatever started the program gave it, heads the
// usage on one short line of printable text.
TEST(Command, UsageShowsTheProgramNameBounded) {
  const std::string huge(130000, 'q');
  const std::pair<std::string, std::string> names[] = {
      {"quen\nbar", "\"quen\\nbar\""},
      {"\x1b]0;owned\x07\x1b[2J", "\"\\x1b]0;owned\\a\\x1b[2J\""},
      {huge, huge.substr(0, 128) + "... (130000 bytes)"},
  };
  const std::string rest = Usage("x").substr(std::string("Usage of x:\n").size());
  for (const auto& [name, shown] : names) {
    const std::string usage = "Usage of " + shown + ":\n" + rest;
    RunResult help = RunBinary({"-h"}, kRelease, nullptr, &name);
    EXPECT_EQ(help.status, 0) << shown.substr(0, 20);
    EXPECT_EQ(help.err, usage) << shown.substr(0, 20);
    RunResult malformed = RunBinary({"-nope"}, kRelease, nullptr, &name);
    EXPECT_EQ(malformed.status, 2) << shown.substr(0, 20);
    EXPECT_EQ(malformed.out, "");
    EXPECT_EQ(malformed.err, "flag provided but not defined: -nope\n" + usage) << shown.substr(0, 20);
  }
}

TEST(Command, RefusalsInOrder) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.json";
  const std::string now = std::to_string(Now());
  const std::string old = std::to_string(Now() - 700);
  const std::string addr = "0x00000000000000000000000000000000000000aa";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"unknown network first, even with -hash",
       {"-network", "Mainnet", "-hash", missing},
       "unknown network \"Mainnet\""},
      {"unreadable file", {"-hash", missing}, "open " + missing + ": No such file or directory"},
      {"mainnet premine",
       {"-network", "mainnet", "-alloc", addr + "=1", "-extra", std::string(97, 'x')},
       "mainnet has no premine (fair launch)"},
      {"extra over 96 bytes",
       {"-extra", std::string(97, 'x'), "-time", old, "-network", "testnet"},
       "extra data longer than 96 bytes"},
      {"public time in the past",
       {"-network", "testnet", "-time", "1740830400", "-plain-proof-block", "1"},
       "genesis time 2025-03-01 12:00:00 +0000 UTC is more than 10 minutes in the past; use the launch "
       "instant (or -allow-past for a rehearsal)"},
      {"plain proof on public",
       {"-network", "testnet", "-time", now, "-plain-proof-block", "1", "-difficulty-v2-block", "1"},
       "-plain-proof-block is for devnets; public networks take their schedule from the release"},
      {"difficulty v2 on public",
       {"-network", "mainnet", "-time", now, "-difficulty-v2-block", "0", "-economics-v2-block", "0"},
       "-difficulty-v2-block is for devnets; public networks take their schedule from the release"},
      {"economics v2 on public",
       {"-network", "mainnet", "-time", now, "-economics-v2-block", "0", "-model-registry"},
       "-economics-v2-block is for devnets; public networks take their schedule from the release"},
      {"model registry on public",
       {"-network", "testnet", "-time", now, "-model-registry"},
       "-model-registry is for devnets; public networks take their registry from the release"},
      {"launch registry alone",
       {"-launch-registry", "-write-models", dir.path()},
       "-launch-registry needs -model-registry"},
      {"write models alone",
       {"-write-models", dir.path(), "-alloc", "bad"},
       "-write-models needs -model-registry"},
      {"write models of the launch registry",
       {"-model-registry", "-launch-registry", "-write-models", dir.path()},
       "-write-models writes the synthetic registry's files; the launch registry's files come from its "
       "release"},
      {"alloc without =", {"-alloc", addr}, "bad -alloc \"" + addr + "\" (want 0xADDRESS=QNBR)"},
      {"alloc with a bad address", {"-alloc", "0x12=5"}, "bad -alloc \"0x12=5\" (want 0xADDRESS=QNBR)"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary(c.args, kTestRegistry);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, Refusal(c.message)) << c.name;
  }
}

// Every value from the command line reaches a message line the way a value
// from a file does: a bounded prefix, in quotes with escapes where it would
// not print as itself, so a refusal stays one short line whatever the
// command line holds.
TEST(Command, CommandLineValuesShowOnOneBoundedLine) {
  TempDir dir;
  const std::string file = WriteFile(dir, "plain", "x");
  const std::string longValue(130000, 'a');
  const std::string controls = "a\nb\x1b[31mc";
  struct Case {
    const char* flag;  // the flag whose value the message shows, or "" for the flag name
    std::vector<std::string> (*args)(const std::string& file, const std::string& value);
    int status;
    std::string controlsShownAs;  // how `controls` reads on the line, "" where it is not shown
  };
  const Case cases[] = {
      {"network", [](auto&, auto& v) { return std::vector<std::string>{"-network", v}; }, 1,
       "unknown network \"a\\nb\\x1b[31mc\""},
      {"time", [](auto&, auto& v) { return std::vector<std::string>{"-time", v}; }, 2,
       "invalid value \"a\\nb\\x1b[31mc\" for flag -time: parse error"},
      {"extra", [](auto&, auto& v) { return std::vector<std::string>{"-extra", v + std::string(97, 'x')}; }, 1,
       ""},
      {"allow-past", [](auto&, auto& v) { return std::vector<std::string>{"-allow-past=" + v}; }, 2,
       "invalid boolean value \"a\\nb\\x1b[31mc\" for -allow-past: parse error"},
      {"hash", [](auto& f, auto& v) { return std::vector<std::string>{"-hash", f + "/" + v}; }, 1,
       "/plain/a\\nb\\x1b[31mc\": Not a directory"},
      {"alloc", [](auto&, auto& v) { return std::vector<std::string>{"-alloc", v}; }, 1,
       "bad -alloc \"a\\nb\\x1b[31mc\" (want 0xADDRESS=QNBR)"},
      {"model-registry", [](auto&, auto& v) { return std::vector<std::string>{"-model-registry=" + v}; }, 2,
       "invalid boolean value \"a\\nb\\x1b[31mc\" for -model-registry: parse error"},
      {"write-models",
       [](auto& f, auto& v) { return std::vector<std::string>{"-model-registry", "-write-models", f + "/" + v}; },
       1, "/plain/a\\nb\\x1b[31mc\": Not a directory"},
      {"launch-registry", [](auto&, auto& v) { return std::vector<std::string>{"-launch-registry=" + v}; }, 2,
       "invalid boolean value \"a\\nb\\x1b[31mc\" for -launch-registry: parse error"},
      {"economics-v2-block",
       [](auto&, auto& v) { return std::vector<std::string>{"-economics-v2-block", v}; }, 2,
       "invalid value \"a\\nb\\x1b[31mc\" for flag -economics-v2-block: parse error"},
      {"difficulty-v2-block",
       [](auto&, auto& v) { return std::vector<std::string>{"-difficulty-v2-block", v}; }, 2,
       "invalid value \"a\\nb\\x1b[31mc\" for flag -difficulty-v2-block: parse error"},
      {"plain-proof-block", [](auto&, auto& v) { return std::vector<std::string>{"-plain-proof-block", v}; },
       2, "invalid value \"a\\nb\\x1b[31mc\" for flag -plain-proof-block: parse error"},
      {"", [](auto&, auto& v) { return std::vector<std::string>{"-" + v}; }, 2,
       "flag provided but not defined: -\"a\\nb\\x1b[31mc\""},
      {"", [](auto&, auto& v) { return std::vector<std::string>{"---" + v}; }, 2,
       "bad flag syntax: \"---a\\nb\\x1b[31mc\""},
  };
  // The table holds every flag the usage lists.
  const std::string usage = Usage("quenbar-genesis");
  for (size_t at = usage.find("\n  -"); at != std::string::npos; at = usage.find("\n  -", at + 1)) {
    const std::string name = usage.substr(at + 4, usage.find_first_of(" \n", at + 4) - at - 4);
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.flag == name; }))
        << "no case for -" << name;
  }
  for (const Case& c : cases) {
    for (const std::string& value : {longValue, controls}) {
      const std::string name = std::string(c.flag) + (value == controls ? " with controls" : " long");
      RunResult r = RunBinary(c.args(file, value));
      EXPECT_EQ(r.status, c.status) << name;
      EXPECT_EQ(r.out, "") << name;
      // A malformed command line is its message line, then the usage text.
      const std::string line = r.err.substr(0, r.err.find('\n') + 1);
      EXPECT_EQ(line.size() == r.err.size(), c.status == 1) << name;
      EXPECT_LT(line.size(), 400u) << name << ": " << line;
      EXPECT_TRUE(std::none_of(line.begin(), line.end() - 1,
                               [](char b) { return static_cast<unsigned char>(b) < 0x20 || b == 0x7f; }))
          << name << ": " << line;
      if (value == controls && !c.controlsShownAs.empty()) {
        EXPECT_NE(line.find(c.controlsShownAs), std::string::npos) << name << ": " << line;
      }
      if (value == longValue && !c.controlsShownAs.empty()) {
        EXPECT_NE(line.find(" bytes)"), std::string::npos) << name << ": " << line;
      }
    }
  }

  // Paths that exist: a genesis file of another network 3,800 bytes deep,
  // and model files written into a folder whose name holds a newline.
  std::string deep = dir.path();
  while (deep.size() < 3600) deep += "/" + std::string(200, 'd');
  fs::create_directories(deep);
  const std::string other = deep + "/other.json";
  WriteFile(dir, other.substr(dir.path().size() + 1),
            R"({"config":{"networkId":1,"chainId":1},"gasLimit":"0x1","difficulty":"0x1","alloc":{}})");
  RunResult r = RunBinary({"-hash", other});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, Refusal(other.substr(0, 128) + "... (" + std::to_string(other.size()) +
                           " bytes) is not a devnet genesis (chain ID 1)"));
  const std::string models = dir.path() + "/" + controls;
  r = RunBinary({"-model-registry", "-write-models", models, "-alloc", "nope"});
  EXPECT_EQ(r.status, 1);
  std::string lines;
  for (const auto& entry : params::QuenbarDevnetModelRegistry()) {
    const std::string path = models + "/" + common::Bytes2Hex(entry.Hash.View()) + ".bin";
    EXPECT_TRUE(fs::exists(path)) << path;
    lines += fmt::format("wrote model {} ({} x {}) to \"{}/a\\nb\\x1b[31mc/{}.bin\"\n", entry.ID, entry.N, entry.K,
                         dir.path(), common::Bytes2Hex(entry.Hash.View()));
  }
  EXPECT_EQ(r.err, lines + Refusal("bad -alloc \"nope\" (want 0xADDRESS=QNBR)"));
}

TEST(Command, BadAmounts) {
  const std::string addr = "0x00000000000000000000000000000000000000aa";
  for (const char* amount : {"0", "-5", "5.0", "1e3", "0x10", "", "+", "- 5"}) {
    std::string value = addr + "=" + amount;
    RunResult r = RunBinary({"-alloc", value});
    EXPECT_EQ(r.status, 1) << amount;
    EXPECT_EQ(r.err, Refusal("bad amount in -alloc \"" + value + "\"")) << amount;
  }
  // Above 2^256-1 base units: nothing on standard output, a refusal.
  RunResult big =
      RunBinary({"-alloc", addr + "=115792089237316195423570985008687907853269984665640564039458"});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, "");
}

TEST(Command, PublicTimeWindowAndAllowPast) {
  EXPECT_EQ(RunBinary({"-network", "testnet", "-time", std::to_string(Now() - 590)}, kTestRegistry).status,
            0);
  EXPECT_EQ(
      RunBinary({"-network", "testnet", "-time", std::to_string(Now() - 700), "-allow-past"}, kTestRegistry)
          .status,
      0);
  EXPECT_EQ(RunBinary({"-network", "testnet", "-time", std::to_string(Now() - 700)}, kTestRegistry).status,
            1);
  EXPECT_EQ(RunBinary({"-network", "devnet", "-time", "-100"}).status, 0);
  // The time in the message is the proleptic Gregorian UTC date of any
  // 64-bit time.
  const std::pair<const char*, const char*> times[] = {
      {"951782400", "2000-02-29 00:00:00"},
      {"-1", "1969-12-31 23:59:59"},
      {"-62135596801", "0000-12-31 23:59:59"},
      {"-9223372036854775808", "-292277022657-01-27 08:29:52"},
  };
  for (auto [time, text] : times) {
    RunResult r = RunBinary({"-network", "testnet", "-time", time}, kTestRegistry);
    EXPECT_EQ(r.status, 1) << time;
    EXPECT_EQ(r.err, Refusal(std::string("genesis time ") + text +
                             " +0000 UTC is more than 10 minutes in the past; use the launch instant (or "
                             "-allow-past for a rehearsal)"));
  }
}

TEST(Command, ChecksChainOfFile) {
  TempDir dir;
  RunResult testnet = RunBinary({"-network", "testnet", "-time", std::to_string(Now())}, kTestRegistry);
  ASSERT_EQ(testnet.status, 0) << testnet.err;
  // A chain ID of any length is read; the message shows a bounded prefix of it.
  const std::string longID = "6637" + std::string(296, '1');
  const std::pair<std::string, std::string> cases[] = {
      {WriteFile(dir, "testnet.json", testnet.out), "66371"},
      {WriteFile(dir, "null.json", R"({"config":null,"gasLimit":"0x1","difficulty":"0x1","alloc":{}})"),
       "<nil>"},
      {WriteFile(dir, "nochain.json",
                 R"({"config":{"networkId":66372},"gasLimit":"0x1","difficulty":"0x1","alloc":{}})"),
       "<nil>"},
      {WriteFile(dir, "longchain.json",
                 R"({"config":{"networkId":66372,"chainId":)" + longID +
                     R"(},"gasLimit":"0x1","difficulty":"0x1","alloc":{}})"),
       longID.substr(0, 128) + "... (300 bytes)"},
  };
  for (const auto& [file, chainID] : cases) {
    RunResult r = RunBinary({"-hash", file});
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "") << file;
    EXPECT_EQ(r.err, Refusal(file + " is not a devnet genesis (chain ID " + chainID + ")"));
  }
}

TEST(Command, WritesModelFiles) {
  TempDir dir;
  std::string models = dir.path() + "/a/./b/";
  RunResult r = RunBinary({"-model-registry", "-write-models", models, "-alloc", "nope"});
  // The files come before the allocation is checked, and stay.
  EXPECT_EQ(r.status, 1);
  std::string lines;
  for (const auto& entry : params::QuenbarDevnetModelRegistry()) {
    std::string path = dir.path() + "/a/b/" + common::Bytes2Hex(entry.Hash.View()) + ".bin";
    lines += "wrote model " + std::to_string(entry.ID) + " (" + std::to_string(entry.N) + " x " +
             std::to_string(entry.K) + ") to " + path + "\n";
    ASSERT_TRUE(fs::exists(path)) << path;
    std::string content = testutil::ReadFile(path);
    common::Bytes want = tamber::SyntheticModel(entry.ID, entry.N, entry.K);
    EXPECT_EQ(content, std::string(want.begin(), want.end()));
    EXPECT_EQ(
        fs::status(path).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  EXPECT_EQ(r.err, lines + Refusal("bad -alloc \"nope\" (want 0xADDRESS=QNBR)"));
}

TEST(Command, FailedMainOutputIsAnError) {
  // A full or closed standard output loses the JSON or the hash: that is a
  // refusal, never a silent success, and its one line. The generate road
  // names no hash for a JSON it did not write.
  TempDir dir;
  RunResult devnet = RunBinary({"-time", "1"});
  ASSERT_EQ(devnet.status, 0);
  const std::string fixture = WriteFile(dir, "devnet.json", devnet.out);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    std::string message;
  };
  const Case cases[] = {
      {"generate into a full output", {}, "/dev/full", "write standard output: No space left on device"},
      {"check into a full output",
       {"-hash", fixture},
       "/dev/full",
       "write standard output: No space left on device"},
      {"generate into a closed output", {}, "", "write standard output: Bad file descriptor"},
      {"check into a closed output", {"-hash", fixture}, "", "write standard output: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    RunResult r = RunBinary(c.args, kRelease, c.out);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, Refusal(c.message)) << c.name;
  }
}

TEST(Command, BadGenesisFilesAreRefused) {
  // Outside input never crashes the program: each file is refused with the
  // reader's message and status 1.
  TempDir dir;
  const std::string head =
      R"({"config":{"networkId":66372,"chainId":66372},"gasLimit":"0x1","difficulty":"0x1",)";
  const std::string aa = R"("00000000000000000000000000000000000000aa")";
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  // Nesting deep enough to exhaust the stack of a recursive reader.
  const std::string deep = head + R"("alloc":{},"x":)";
  // One level past the limit inside an account: the document, the
  // allocation and the account are three levels.
  const std::string inAccount = head + R"("alloc":{)" + aa + R"(:{"balance":"0x1","x":)";
  // A value refused before a fault of the text.
  const std::string refused = head + R"("alloc":{)" + aa + R"(:{"balance":"a")";
  const std::string refusedInStorage = head + R"("alloc":{)" + aa + R"(:{"balance":"0x1","storage":{"0x01":"zz")";
  const std::string colonFault = ": expected ',' or '}'";
  const std::string tooDeep = ": expected at most 1024 nested objects and arrays";
  const Case cases[] = {
      {"empty", "", "invalid configurator schema"},
      {"not JSON", "{not json", "invalid configurator schema"},
      {"truncated", head + R"("alloc":{)",
       "json: malformed JSON at offset " + std::to_string(head.size() + 9) +
           ": expected a member name or '}' before the end of the text"},
      {"gas limit of the wrong type",
       head.substr(0, head.find("\"gasLimit\"")) + R"("gasLimit":true,"difficulty":"0x1","alloc":{}})",
       "invalid hex or decimal integer \"true\""},
      {"balance of the wrong type", head + R"("alloc":{)" + aa + R"(:{"balance":[]}}})",
       "invalid hex or decimal integer \"[]\""},
      {"balance over 2^256-1",
       head + R"("alloc":{)" + aa +
           R"(:{"balance":"0x10000000000000000000000000000000000000000000000000000000000000000"}}})",
       "invalid hex or decimal integer "
       "\"0x10000000000000000000000000000000000000000000000000000000000000000\""},
      {"negative balance", head + R"("alloc":{)" + aa + R"(:{"balance":"-1"}}})",
       "genesisT: negative balance -1 (an account holds 0 to 2^256-1)"},
      {"negative difficulty",
       R"({"config":{"chainId":66372},"gasLimit":"0x1","difficulty":"-1","alloc":{}})",
       "genesisT: negative difficulty -1 (a block header holds no negative number)"},
      {"negative base fee", head + R"("baseFeePerGas":"-1","alloc":{}})",
       "genesisT: negative baseFeePerGas -1 (a block header holds no negative number)"},
      {"nested 100000 deep", deep + std::string(100000, '[') + std::string(100000, ']') + "}",
       "json: malformed JSON at offset " + std::to_string(deep.size() + 1023) + tooDeep},
      {"nested 1025 deep in an account", inAccount + std::string(1022, '[') + std::string(1022, ']') + "}}}",
       "json: malformed JSON at offset " + std::to_string(inAccount.size() + 1021) + tooDeep},
      {"balance refused before a colon", refused + R"(:"b"}}})",
       "json: malformed JSON at offset " + std::to_string(refused.size()) + colonFault},
      {"storage value refused before a colon", refusedInStorage + R"(:"b"}}}})",
       "json: malformed JSON at offset " + std::to_string(refusedInStorage.size()) + colonFault},
  };
  for (const Case& c : cases) {
    std::string path = WriteFile(dir, "genesis.json", c.content);
    RunResult r = RunBinary({"-hash", path});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, Refusal(c.message)) << c.name;
  }
  RunResult directory = RunBinary({"-hash", dir.path()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, Refusal("read " + dir.path() + ": Is a directory"));
}

TEST(Command, ReadsAGenesisFileFromAPipe) {
  // A pipe has no size to map: its bytes are read until it ends.
  TempDir dir;
  const std::string fifo = dir.path() + "/genesis.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A program that stops reading early makes the write fail, not this test.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string doc = testutil::ReadFile(testutil::TestData("fixtures/mainnet-as-devnet.json"));
  std::thread writer([&] {
    // Waits for the program to open the pipe, but not forever: a program
    // that never reads must fail the test, not hang it.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) ::usleep(10000);
    }
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    for (size_t done = 0; fd >= 0 && done < doc.size();) {
      ssize_t n = ::write(fd, doc.data() + done, doc.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });
  RunResult r = RunBinary({"-hash", fifo});
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3\n");
}

TEST(Command, PublicNetworkReaderRefusals) {
  TempDir dir;
  RunResult devnet = RunBinary({"-time", "1"});
  ASSERT_EQ(devnet.status, 0);
  std::string path = WriteFile(dir, "devnet.json", devnet.out);
  RunResult r = RunBinary({"-network", "testnet", "-hash", path}, kTestRegistry);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Refusal("genesis file is not for Quenbar chain 66371"));

  // The read-back of the generate road refuses a balance the state cannot hold.
  const std::string value =
      "0x00000000000000000000000000000000000000aa="
      "115792089237316195423570985008687907853269984665640564039458";
  RunResult big =
      RunBinary({"-network", "testnet", "-time", std::to_string(Now()), "-alloc", value}, kTestRegistry);
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, Refusal("Quenbar genesis for chain 66371: invalid hex or decimal integer "
                             "\"0x100000000000000000000000000000000000000000000000005c5e69957480000\""));
}

TEST(Command, VerkleGenesisHashes) {
  // Devnet files in the Verkle mode, with the hashes of an independent model
  // of the genesis computation.
  struct Case {
    const char* file;
    const char* hash;
  } cases[] = {
      {"vk-01-empty.json", "0x1b01c4881740d921bd397c65d335c7743d5bbf24ac45a8701a2083a7e316c041"},
      {"vk-02-balance.json", "0x23d30d3637a39ec27b8b14c6a2f2b9182367dd6d7e3483526a98a8dc7ff2ae4f"},
      {"vk-03-three.json", "0xd866e03d8ef8d5424bbdfabd25dba3e833037d7e7fec0ec8dbab794370e4ba8c"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary({"-network", "devnet", "-hash", testutil::TestData(std::string("verkle/") + c.file)});
    EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
    EXPECT_EQ(r.out, std::string(c.hash) + "\n") << c.file;
  }
}

TEST(Command, ModelDirectoryThatCannotBeMade) {
  TempDir dir;
  std::string file = WriteFile(dir, "plain", "x");
  RunResult r = RunBinary({"-model-registry", "-write-models", file + "/models"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Refusal("mkdir " + file + "/models: Not a directory"));
}

// The value of a top-level member of the indented genesis JSON, as text.
std::string Member(const std::string& json, const std::string& name) {
  std::string key = "\n  \"" + name + "\": ";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = json.find('\n', at);
  std::string v = json.substr(at, end - at);
  if (!v.empty() && v.back() == ',') v.pop_back();
  return v;
}

TEST(Command, GeneratedSpecification) {
  const std::string now = std::to_string(Now());
  // The genesis difficulty of each network, from its genesis target.
  const std::pair<const char*, const char*> difficulties[] = {
      {"mainnet", "\"0x1000100010001\""},  // 281479271743489
      {"testnet", "\"0xcc5d09eb60144\""},  // 3595199527125316
      {"devnet", "\"0xffffff\""},          // 16777215
  };
  for (auto [network, difficulty] : difficulties) {
    RunResult r = RunBinary({"-network", network, "-time", now}, kTestRegistry);
    ASSERT_EQ(r.status, 0) << network << r.err;
    EXPECT_EQ(Member(r.out, "difficulty"), difficulty) << network;
    EXPECT_EQ(Member(r.out, "gasLimit"), "\"0x1c9c380\"") << network;
    EXPECT_EQ(Member(r.out, "baseFeePerGas"), "\"0x3b9aca00\"") << network;
    // No allocation is still an allocation: an empty object.
    EXPECT_EQ(Member(r.out, "alloc"), "{}") << network;
  }

  // The later -alloc of an address wins, however the address is written;
  // amounts are whole coins.
  RunResult r = RunBinary({"-time", "1", "-alloc", "0x00000000000000000000000000000000000000aA=1", "-alloc",
                           "00000000000000000000000000000000000000AA=+2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("\"alloc\": {\n    \"00000000000000000000000000000000000000aa\": {\n      \"balance\": "
                 "\"0x1bc16d674ec80000\"\n    }\n  },"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(Member(r.out, "timestamp"), "\"0x1\"");

  // Extra data is counted in bytes: 48 two-byte characters are 96 bytes.
  std::string extra;
  for (int i = 0; i < 48; ++i) extra += "\xc3\xa9";
  RunResult utf8 = RunBinary({"-extra", extra});
  EXPECT_EQ(utf8.status, 0) << utf8.err;
  EXPECT_EQ(RunBinary({"-extra", extra + "x"}).err, Refusal("extra data longer than 96 bytes"));

  // An argument before the flags is a malformed command line: no genesis
  // at all, rather than a devnet one for a user who asked for mainnet.
  RunResult positional = RunBinary({"x", "-network", "mainnet"});
  EXPECT_EQ(positional.status, 2) << positional.err;
  EXPECT_EQ(positional.out, "");
}

// Address-space limits cannot be combined with AddressSanitizer, which
// reserves terabytes of shadow memory.
#if defined(QUENBAR_ASAN)
constexpr bool kAddressLimits = false;
#else
constexpr bool kAddressLimits = true;
#endif

constexpr rlim_t kMiB = 1 << 20;

// On a terminal, a check shows its progress line only while it runs and
// erases it: what reaches the terminal is nothing, or progress lines each
// rewritten in place and the last one erased, whatever the check's speed;
// the hash goes to standard output as ever. (Standard error that is a file
// gets nothing: every other test here holds runs to their exact output.)
TEST(Command, ProgressOnATerminalIsErased) {
  TempDir dir;
  const std::string valid = AccountsDocument(200000);
  // A fault at the end has the file read twice, each read with its line.
  std::string faulty = valid;
  faulty.replace(faulty.rfind("\"0x1\""), 5, "\"x\"");
  struct Run {
    const char* name;
    std::string content;
    int status;
  };
  const Run runs[] = {{"valid", valid, 0}, {"faulty", faulty, 1}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string file = WriteFile(dir, "many.json", run.content);
    RunResult plain = RunBinary({"-hash", file});
    EXPECT_EQ(plain.status, run.status) << plain.err;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string outPath = dir.path() + "/out";
    std::string program = kRelease;
    std::string hashFlag = "-hash", path = file;
    std::vector<char*> argv = {program.data(), hashFlag.data(), path.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(slave, 2);
      ::close(master);
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::close(slave);
    std::string terminal;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child's end is closed
      terminal.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), plain.status);
    std::ifstream in(outPath);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out, plain.out);
    // The refusal line last, its newline turned into "\r\n" by the
    // terminal.
    std::string refusal = plain.err;
    if (refusal.ends_with("\n")) refusal.insert(refusal.size() - 1, "\r");
    ASSERT_TRUE(terminal.ends_with(refusal)) << terminal;
    std::string lines = terminal.substr(0, terminal.size() - refusal.size());
    // Lines of the form "\rquenbar-genesis: ... accounts, ... MiB/s\033[K",
    // each shown line then erased by "\r\033[K".
    const std::string erase = "\r\033[K";
    size_t at = 0;
    while (at < lines.size()) {
      if (lines.compare(at, erase.size(), erase) == 0) {
        at += erase.size();
        continue;
      }
      ASSERT_TRUE(lines.compare(at, 18, "\rquenbar-genesis: ") == 0) << lines.substr(at);
      const size_t end = lines.find("\033[K", at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_NE(lines.substr(at, end - at).find(" MiB read, "), std::string::npos);
      at = end + 3;
    }
    EXPECT_TRUE(lines.empty() || lines.ends_with(erase)) << lines;
  }
}

// The budget is a quarter of the address space: under this limit the
// leaves of this many accounts spill to temporary files.
constexpr rlim_t kSpillingLimit = 192 << 20;
constexpr int kSpillingAccounts = 400000;

// A spilling check gives the hash of an unlimited run; a temporary file
// that cannot be made or written (a directory that does not exist, the
// file-size limit) is one refusal line, exit 1, with nothing left behind.
TEST(Command, TemporaryFilesSpillOrAreOneRefusal) {
  if (!kAddressLimits) GTEST_SKIP() << "address-space limits under AddressSanitizer";
  TempDir dir;
  const std::string out = dir.path() + "/out";
  const std::string spill = dir.path() + "/spill";
  fs::create_directory(spill);
  const std::string many = WriteFile(dir, "many.json", AccountsDocument(kSpillingAccounts));
  RunResult whole = RunBinary({"-hash", many});
  ASSERT_EQ(whole.status, 0) << whole.err;
  struct Case {
    const char* name;
    std::string tmpdir;
    std::vector<Limit> limits;
    std::string want;  // the refusal; the hash when empty
  };
  const Case cases[] = {
      {"spilled", spill, {{RLIMIT_AS, kSpillingLimit}}, ""},
      {"a directory that does not exist", dir.path() + "/missing", {{RLIMIT_AS, kSpillingLimit}},
       Refusal("spilling the state trie: create temporary file in " + dir.path() +
               "/missing: No such file or directory")},
      {"the file-size limit", spill, {{RLIMIT_AS, kSpillingLimit}, {RLIMIT_FSIZE, 4096}},
       Refusal("spilling the state trie: write " + spill + ": File too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunLimited({"-hash", many}, c.limits, out, c.tmpdir);
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, whole.out);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.want);
      EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(spill));
  }
}

// A TMPDIR on a file system that fills while the leaves spill: one refusal
// line that says the disk is full (ENOSPC, not another failure), exit 1,
// nothing on standard output, nothing left in the directory and all of its
// space given back. The file system is a small tmpfs mounted, in a user and
// mount namespace of the run's own, over a directory of this test; where
// the system refuses either, the test is skipped.
TEST(Command, AFullDiskIsOneRefusal) {
  if (!kAddressLimits) GTEST_SKIP() << "address-space limits under AddressSanitizer";
  TempDir dir;
  const std::string full = dir.path() + "/full";
  fs::create_directory(full);
  const std::string many = WriteFile(dir, "many.json", AccountsDocument(kSpillingAccounts));
  const std::string outPath = dir.path() + "/out", errPath = dir.path() + "/err";
  const std::string setupPath = dir.path() + "/setup";
  std::string program = kRelease, hashFlag = "-hash", path = many;
  std::vector<char*> argv = {program.data(), hashFlag.data(), path.data(), nullptr};
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Exit statuses of the run's parent in the namespace: the run's own when
  // nothing was left behind, or these.
  constexpr int kRefused = 125, kLeftBehind = 124;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int setup = ::open(setupPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto refused = [&](const char* what) {
      const std::string line = fmt::format("{}: {}", what, std::strerror(errno));
      (void)!::write(setup, line.data(), line.size());
      ::_exit(kRefused);
    };
    auto writeTo = [&](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) refused(file);
      ::close(fd);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) refused("unshare");
    writeTo("/proc/self/setgroups", "deny");
    writeTo("/proc/self/uid_map", fmt::format("0 {} 1", uid));
    writeTo("/proc/self/gid_map", fmt::format("0 {} 1", gid));
    // Nothing mounted here is seen outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refused("mount --make-rprivate /");
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k") != 0) refused("mount tmpfs");
    struct statvfs empty {};
    if (::statvfs(full.c_str(), &empty) != 0) refused("statvfs");
    const pid_t run = ::fork();
    if (run < 0) refused("fork");
    if (run == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(err, 2);
      struct rlimit rl = {kSpillingLimit, kSpillingLimit};
      ::setrlimit(RLIMIT_AS, &rl);
      ::setenv("TMPDIR", full.c_str(), 1);
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(run, &status, 0);
    struct statvfs after {};
    if (::statvfs(full.c_str(), &after) != 0) refused("statvfs");
    if (!fs::is_empty(full) || after.f_bfree != empty.f_bfree) ::_exit(kLeftBehind);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kRefused) {
    GTEST_SKIP() << "no file system of the test's own: " << testutil::ReadFile(setupPath);
  }
  EXPECT_NE(WEXITSTATUS(status), kLeftBehind) << "a file or its space was left in TMPDIR";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testutil::ReadFile(errPath),
            Refusal("spilling the state trie: write " + full + ": No space left on device"));
  EXPECT_EQ(testutil::ReadFile(outPath), "");
}

// One account whose storage alone is larger than half the address-space
// limit, which the whole-file reader refuses: its slots spill as they are
// read, and the check gives the hash of an unlimited run, leaving nothing
// in TMPDIR.
TEST(Command, OneAccountsLargeStorageSpills) {
  if (!kAddressLimits) GTEST_SKIP() << "address-space limits under AddressSanitizer";
  TempDir dir;
  const std::string spill = dir.path() + "/spill";
  fs::create_directory(spill);
  std::string doc = R"({"config":{"networkId":66372,"chainId":66372},"gasLimit":"0x1","difficulty":"0x1","alloc":{)"
                    R"("00000000000000000000000000000000000000aa":{"balance":"0x1","storage":{)";
  constexpr uint64_t kSlots = 1400000;  // some 106 MB
  for (uint64_t k = 0; k < kSlots; ++k) {
    doc += fmt::format(R"({}"0x{:064x}":"0x{:02x}")", k ? "," : "", k * 0x9e3779b97f4a7c15, k % 255 + 1);
  }
  doc += "}}}}";
  ASSERT_GT(doc.size(), kSpillingLimit / 2);
  const std::string file = WriteFile(dir, "storage.json", doc);
  doc.clear();
  doc.shrink_to_fit();
  RunResult whole = RunBinary({"-hash", file});
  ASSERT_EQ(whole.status, 0) << whole.err;
  RunResult r = RunLimited({"-hash", file}, {{RLIMIT_AS, kSpillingLimit}}, dir.path() + "/out", spill);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, whole.out);
  EXPECT_TRUE(fs::is_empty(spill));
}

// A fault in a file several times larger than memory allows to read it
// whole has the message of an unlimited run: the file is read again in
// order in bounded memory, its accounts without fault left out, or cut
// after an early fault that the parser's first stage settles, or past an
// early fault that it passes, with the accounts that run one after another
// left out.
TEST(Command, FaultsOfALargeFileAreFoundInBoundedMemory) {
  if (!kAddressLimits) GTEST_SKIP() << "address-space limits under AddressSanitizer";
  TempDir dir;
  const std::string out = dir.path() + "/out";
  constexpr int kAccounts = 1200000;
  const std::string valid = AccountsDocument(kAccounts);
  auto replacedIn = [](const std::string& doc, std::string_view name, std::string_view account) {
    const size_t at = doc.find("{\"balance\"", doc.find(name));
    return doc.substr(0, at) + std::string(account) + doc.substr(doc.find('}', at) + 1);
  };
  auto replaced = [&](int i, std::string_view account) {
    return replacedIn(valid, fmt::format(R"("{:040x}":)", i), account);
  };
  // The addresses with a letter first, which no reader takes for a number:
  // past a fault of the grammar that the first stage passes, the accounts
  // are left out where they run one after another.
  std::string lettered = valid;
  for (size_t at = lettered.find("\"0000"); at != std::string::npos; at = lettered.find("\"0000", at + 40)) {
    lettered[at + 1] = 'a';
  }
  auto early = [&](std::string_view account) {
    return replacedIn(lettered, fmt::format(R"("a{:039x}":)", 10), account);
  };
  // A type error a third of the way, the last account's balance refused.
  std::string typed = replaced(kAccounts / 3, R"({"balance":"0x1","storage":[]})");
  typed.resize(typed.find(fmt::format(R"("{:040x}":)", kAccounts)));
  typed += R"("00000000000000000000000000000000000000aa":{"balance":"x"}}})";
  const std::pair<const char*, std::string> cases[] = {
      {"negative balance in the middle", replaced(kAccounts / 2, R"({"balance":"-1"})")},
      {"balance over 2^256-1 near the end",
       replaced(kAccounts - 10, R"({"balance":"0x1)" + std::string(64, '0') + "\"}")},
      {"type error, then a value refused", typed},
      {"text cut short", valid.substr(0, valid.size() - 7)},
      {"bad literal in the last account", valid.substr(0, valid.size() - 6) + "tru}}}"},
      // Early faults of the grammar that the parser's first stage settles:
      // the file is cut after the fault.
      {"a string left open early", replaced(10, R"({"balance:"0x1"})")},
      {"a control character early", replaced(10, "{\"balance\":\"0x\x01" "1\"}")},
      {"bytes not UTF-8 early", replaced(10, "{\"balance\":\"0x\xc0\xaf\"}")},
      // Early faults that it passes: the reader's walk goes on past them.
      {"a stray bracket early", early(R"({"balance":"0x1"]})")},
      {"a comma left out early", early(R"({"balance":"0x1" "nonce":"0x1"})")},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string path = WriteFile(dir, "genesis.json", content);
    RunResult unlimited = RunBinary({"-hash", path});
    EXPECT_EQ(unlimited.status, 1);
    RunResult limited = RunLimited({"-hash", path}, {{RLIMIT_AS, kSpillingLimit}}, out);
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.err, unlimited.err);
    EXPECT_EQ(limited.out, "");
  }
}

// A check killed while it has leaves in temporary files leaves nothing in
// TMPDIR: the files never had a name there.
TEST(Command, KilledMidCheckLeavesNothingInTmpdir) {
  if (!kAddressLimits) GTEST_SKIP() << "address-space limits under AddressSanitizer";
  TempDir dir;
  const std::string spill = dir.path() + "/spill";
  fs::create_directory(spill);
  const std::string many = WriteFile(dir, "many.json", AccountsDocument(kSpillingAccounts));
  std::string program = kRelease;
  std::vector<char*> argv = {program.data()};
  std::string hashFlag = "-hash";
  std::string path = many;
  argv.push_back(hashFlag.data());
  argv.push_back(path.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    struct rlimit rl = {kSpillingLimit, kSpillingLimit};
    ::setrlimit(RLIMIT_AS, &rl);
    ::setenv("TMPDIR", spill.c_str(), 1);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // Watches the run's descriptors for a file in the directory, then kills
  // it there.
  const std::string fds = fmt::format("/proc/{}/fd", pid);
  bool seen = false;
  int status = 0;
  while (!seen && ::waitpid(pid, &status, WNOHANG) == 0) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      std::error_code link;
      if (fs::read_symlink(entry.path(), link).string().starts_with(spill)) seen = true;
    }
    if (seen) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  EXPECT_TRUE(seen) << "the run ended before it spilled";
  EXPECT_TRUE(fs::is_empty(spill));
}

TEST(Command, ExhaustedMemoryAndThreadsAreRefusalsOrFallbacks) {
  if (!kAddressLimits) GTEST_SKIP() << "address-space limits under AddressSanitizer";
  TempDir dir;
  const std::string out = dir.path() + "/out";
  // A device without end is refused once the text outgrows its share of
  // memory (or memory runs out first): never a crash.
  RunResult zero = RunLimited({"-hash", "/dev/zero"}, {{RLIMIT_AS, 1024 * kMiB}}, out);
  EXPECT_EQ(zero.status, 1);
  EXPECT_TRUE(zero.err.starts_with("quenbar-genesis: read /dev/zero: ")) << zero.err;

  // A well-formed file is read in blocks and hashed in memory bounded by a
  // quarter of the address space, leaves beyond it spilled to temporary
  // files: under a small limit the run ends with the hash of an unlimited
  // run, or, where memory runs out all the same (on whichever thread), with
  // exactly one line that says so, never blamed on the file.
  const std::string many = WriteFile(dir, "many.json", AccountsDocument(200000));
  RunResult whole = RunBinary({"-hash", many});
  ASSERT_EQ(whole.status, 0) << whole.err;
  for (rlim_t mib : {rlim_t{64}, rlim_t{96}}) {
    SCOPED_TRACE(mib);
    RunResult oom = RunLimited({"-hash", many}, {{RLIMIT_AS, mib * kMiB}}, out);
    if (oom.status == 0) {
      EXPECT_EQ(oom.out, whole.out);
      EXPECT_EQ(oom.err, "");
      continue;
    }
    EXPECT_EQ(oom.status, 1);
    EXPECT_TRUE(oom.err == Refusal("out of memory") ||
                oom.err == Refusal("read " + many + ": Cannot allocate memory"))
        << oom.err;
    EXPECT_EQ(oom.out, "");
  }

  // Stacks of 1 GiB under a 768 MiB address space: no thread can start, and
  // the hashing workers' batches run on the calling thread.
  const std::string some = WriteFile(dir, "some.json", AccountsDocument(5000));
  RunResult free = RunBinary({"-hash", some});
  ASSERT_EQ(free.status, 0) << free.err;
  RunResult noThreads = RunLimited({"-hash", some}, {{RLIMIT_STACK, 1024 * kMiB}, {RLIMIT_AS, 768 * kMiB}}, out);
  EXPECT_EQ(noThreads.status, 0) << noThreads.err;
  EXPECT_EQ(noThreads.out, free.out);
}

// A regular file over the JSON reader's limit, on a road that reads its
// file whole (a public network's, or a devnet file that begins as a Verkle
// genesis), is refused for its size as soon as it is opened: one line,
// exit 1, in a small part of the 4 GiB that reading it would take, and
// before the whole-file reader's memory limit would call it too large for
// memory. A devnet file with a fault is read in order, in bounded memory,
// whatever its size: its answer is its fault's. The files are sparse.
TEST(Command, FilesTooLargeToReadWholeAreRefusedUnread) {
  TempDir dir;
  const std::string out = dir.path() + "/out";
  constexpr uint64_t kWholeReadLimit = 0xFFFFFFFF;  // the JSON reader's
  const std::string vk = testutil::ReadFile(testutil::TestData("verkle/vk-01-empty.json"));
  struct Case {
    const char* name;
    const char* network;
    const char* binary;
    std::string head;  // the file's first bytes; zeros follow
    const char* road;  // read whole; nullptr when read in order
  };
  const Case cases[] = {
      {"a public network's genesis", "testnet", kTestRegistry,
       R"({"config":{"chainId":66371},"difficulty":"0x1",)", "a public network's genesis"},
      {"a devnet file with a fault", "devnet", kRelease, "not json", nullptr},
      {"a devnet file that begins as a Verkle genesis", "devnet", kRelease, vk.substr(0, vk.rfind('}')),
       "a genesis the block reader does not take (a Verkle genesis, a pipe, or one whose configuration outgrows its "
       "budget)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(dir, "large.json", c.head);
    for (const uint64_t size : {kWholeReadLimit + 1, uint64_t{5} << 30}) {
      fs::resize_file(path, size);
      const std::string want = c.road == nullptr ? Refusal("invalid configurator schema")
                                                 : Refusal(fmt::format("{}: {} bytes; {} is read whole, up to {} bytes",
                                                                       path, size, c.road, kWholeReadLimit));
      std::vector<std::vector<Limit>> limits = {{}};
      // Under a limit whose half is far below the file's size.
      if (kAddressLimits) limits.push_back({{RLIMIT_AS, 1024 * kMiB}});
      for (const auto& l : limits) {
        RunResult r = RunLimited({"-network", c.network, "-hash", path}, l, out, "", c.binary);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want);
        EXPECT_LT(r.maxRssKiB, 512 * 1024) << "the file was read";
      }
    }
  }
}

TEST(Command, FileSizeLimitIsAWriteError) {
  TempDir dir;
  // The signal of the limit would end the process without a word; the
  // write fails instead, and nothing is left under the model's name.
  const std::string models = dir.path() + "/models";
  RunResult model = RunLimited({"-model-registry", "-write-models", models, "-time", "1"},
                               {{RLIMIT_FSIZE, 100 * 1024}}, dir.path() + "/out");
  EXPECT_EQ(model.status, 1);
  const auto first = params::QuenbarDevnetModelRegistry().front();
  const std::string path = models + "/" + common::Bytes2Hex(first.Hash.View()) + ".bin";
  EXPECT_EQ(model.err, Refusal("write " + path + ": File too large"));
  EXPECT_TRUE(fs::is_empty(models)) << "no partial or temporary file";

  // Standard output meets the limit part way through the JSON: the one
  // refusal line, and no hash line for the genesis cut short.
  RunResult out = RunLimited({"-time", "1"}, {{RLIMIT_FSIZE, 1024}}, dir.path() + "/out");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, Refusal("write standard output: File too large"));
  EXPECT_EQ(out.out.size(), 1024u);
}

TEST(Command, ModelFilesReplaceWhatStandsInTheirPlace) {
  TempDir dir;
  const std::string models = dir.path() + "/models";
  ASSERT_TRUE(fs::create_directory(models));
  const auto& registry = params::QuenbarDevnetModelRegistry();
  ASSERT_GE(registry.size(), 2u);
  auto pathOf = [&](size_t i) { return models + "/" + common::Bytes2Hex(registry[i].Hash.View()) + ".bin"; };
  // A file of another mode, and a link that would lead the write elsewhere.
  const std::string old = WriteFile(dir, "old", "old weights");
  fs::copy_file(old, pathOf(0));
  fs::permissions(pathOf(0), fs::perms::owner_read | fs::perms::owner_write);
  const std::string elsewhere = WriteFile(dir, "elsewhere", "not a model");
  fs::create_symlink(elsewhere, pathOf(1));

  RunResult r = RunBinary({"-model-registry", "-write-models", models, "-time", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(elsewhere), "not a model");
  EXPECT_FALSE(fs::is_symlink(pathOf(1)));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (size_t i = 0; i < 2; ++i) {
    common::Bytes want = tamber::SyntheticModel(registry[i].ID, registry[i].N, registry[i].K);
    EXPECT_EQ(testutil::ReadFile(pathOf(i)), std::string(want.begin(), want.end())) << i;
    struct stat st {};
    ASSERT_EQ(::stat(pathOf(i).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << i;
  }
}

TEST(Paths, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {"a//b", "a/b"}, {"./a/./b/", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"}, {"/../a", "/a"}, {"/", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("models/", "x.bin"), "models/x.bin");
}

}  // namespace
}  // namespace quenbar::quenbar_genesis
