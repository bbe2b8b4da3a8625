// The helper of scripts/bench-genesis.
//
//   bench_genesis_alloc <accounts> < template.json > genesis.json
//     The template is a genesis document (the command's own output) whose
//     allocation is empty ("alloc": {}); it is replaced by <accounts>
//     accounts with pseudo-random addresses and balances, one in ten of them
//     a contract with a little code and three storage slots.
//   bench_genesis_alloc time <program> [args...]
//     Runs the program and prints its wall-clock seconds, peak resident
//     memory and temporary disk ("<seconds> s, <MiB> MiB peak, <MiB> MiB
//     temporary disk") on standard error; exits with the program's status.
//     The temporary disk is the most the free space of $TMPDIR (or /tmp)
//     fell below where it stood at the start, sampled every millisecond:
//     the files have no name, so only their space shows (and so does what
//     other processes write there meanwhile).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace {

uint64_t Next(uint64_t& s) {  // splitmix64
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int Time(char** argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    std::perror(argv[0]);
    return 127;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  auto freeBytes = [&]() -> int64_t {
    struct statvfs st {};
    if (statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  };
  const int64_t freeAtStart = freeBytes();
  int64_t leastFree = freeAtStart;
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done < 0) {
      std::perror("wait4");
      return 127;
    }
    if (done == pid) break;
    leastFree = std::min(leastFree, freeBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%.2f s, %.0f MiB peak, %.0f MiB temporary disk\n", seconds,
               usage.ru_maxrss / 1024.0,  // ru_maxrss is in KiB
               static_cast<double>(freeAtStart - leastFree) / (1 << 20));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "time") return Time(argv + 2);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <accounts> < template.json > genesis.json\n", argv[0]);
    return 2;
  }
  const uint64_t accounts = std::strtoull(argv[1], nullptr, 10);
  std::string doc((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::string empty = "\"alloc\": {}";
  const size_t at = doc.find(empty);
  if (at == std::string::npos) {
    std::fprintf(stderr, "template has no empty allocation\n");
    return 1;
  }
  std::string out = doc.substr(0, at) + "\"alloc\": {";
  out.reserve(accounts * 200);
  uint64_t seed = 1;
  char buf[512];
  for (uint64_t i = 0; i < accounts; ++i) {
    uint64_t a = Next(seed), b = Next(seed), c = Next(seed);
    std::snprintf(buf, sizeof buf, "%s\n    \"%016llx%016llx%08llx\": {\n      \"balance\": \"0x%llx\"",
                  i ? "," : "", (unsigned long long)a, (unsigned long long)b,
                  (unsigned long long)(c & 0xffffffff), (unsigned long long)(Next(seed) >> 8));
    out += buf;
    if (i % 10 == 0) {
      out += ",\n      \"code\": \"0x6080604052600080fd\",\n      \"storage\": {";
      for (int s = 0; s < 3; ++s) {
        std::snprintf(buf, sizeof buf, "%s\n        \"0x%064llx\": \"0x%016llx\"", s ? "," : "",
                      (unsigned long long)(s + 1), (unsigned long long)Next(seed));
        out += buf;
      }
      out += "\n      }";
    }
    out += "\n    }";
  }
  out += "\n  }" + doc.substr(at + empty.size());
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
