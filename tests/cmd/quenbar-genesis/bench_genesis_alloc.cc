// The helper of scripts/bench-genesis, and the maker of the shapes of devnet
// file that the memory-limit tests check.
//
//   bench_genesis_alloc <accounts> < template.json > genesis.json
//     The template is a genesis document (the command's own output) whose
//     allocation is empty ("alloc": {}); it is replaced by <accounts>
//     accounts with pseudo-random addresses and balances, one in ten of them
//     a contract with a little code and three storage slots.
//   bench_genesis_alloc shape <shape> <size> < template.json > genesis.json
//     The same template, its allocation made one of these shapes (sizes in
//     accounts, slots or MiB; slots are 32-byte keys and values, some 148
//     bytes each):
//       escaped-name <accounts>   the accounts above, the first character of
//                                 the first address written as \u00XX
//       alloc-comma-zero <accounts>
//                                 the accounts above, the comma before
//                                 "alloc" a 0 (malformed JSON)
//       large-code <MiB>          one account whose code is <MiB> MiB of text
//       storage-twice <slots>     one account whose storage of <slots> slots
//                                 is followed by a second "storage" of one
//       no-balance <slots>        one account of <slots> slots and no balance
//       balance-257 <slots>       one account of <slots> slots, then a last
//                                 account whose balance is 2^256
//       bad-slot-hex <slots>      one account of <slots> slots, the last
//                                 slot's value with a "g" for a digit
//       slot-comma <slots>        one account of <slots> slots, the comma
//                                 before the last slot left out
//       long-name <MiB>           a member of <MiB> MiB of letters in its
//                                 name before the allocation, and one account
//   bench_genesis_alloc time <program> [args...]
//     Runs the program and prints its wall-clock seconds, peak resident
//     memory and temporary disk ("<seconds> s, <MiB> MiB peak, <MiB> MiB
//     temporary disk") on standard error; exits with the program's status.
//     The temporary disk is the most the free space of $TMPDIR (or /tmp)
//     fell below where it stood at the start, sampled every millisecond:
//     the files have no name, so only their space shows (and so does what
//     other processes write there meanwhile).
// What is generated goes to standard output as it is made, so a file of
// several GB takes little memory; the same arguments always give the same
// bytes.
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
#include <string_view>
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

void Put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The accounts of the plain generator, each after a comma but the first;
// with `escapeFirst`, the first character of the first address is written
// as a JSON escape (\u00XX) of itself.
void PutAccounts(uint64_t accounts, bool escapeFirst = false) {
  uint64_t seed = 1;
  char buf[512];
  for (uint64_t i = 0; i < accounts; ++i) {
    uint64_t a = Next(seed), b = Next(seed), c = Next(seed);
    char address[48];
    std::snprintf(address, sizeof address, "%016llx%016llx%08llx", (unsigned long long)a,
                  (unsigned long long)b, (unsigned long long)(c & 0xffffffff));
    std::string name = address;
    if (i == 0 && escapeFirst) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", name[0]);
      name = escape + name.substr(1);
    }
    std::snprintf(buf, sizeof buf, "%s\n    \"%s\": {\n      \"balance\": \"0x%llx\"", i ? "," : "",
                  name.c_str(), (unsigned long long)(Next(seed) >> 8));
    Put(buf);
    if (i % 10 == 0) {
      Put(",\n      \"code\": \"0x6080604052600080fd\",\n      \"storage\": {");
      for (int s = 0; s < 3; ++s) {
        std::snprintf(buf, sizeof buf, "%s\n        \"0x%064llx\": \"0x%016llx\"", s ? "," : "",
                      (unsigned long long)(s + 1), (unsigned long long)Next(seed));
        Put(buf);
      }
      Put("\n      }");
    }
    Put("\n    }");
  }
}

// 32 pseudo-random bytes in hex.
std::string Word(uint64_t& seed) {
  std::string word;
  for (int i = 0; i < 4; ++i) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)Next(seed));
    word += buf;
  }
  return word;
}

enum class SlotFault { kNone, kBadHex, kNoComma };

// A storage member of `slots` slots; `fault` goes into the last one.
void PutStorage(uint64_t slots, uint64_t& seed, SlotFault fault) {
  Put("\"storage\": {");
  for (uint64_t k = 0; k < slots; ++k) {
    const bool last = k + 1 == slots;
    std::string value = Word(seed);
    if (last && fault == SlotFault::kBadHex) value[40] = 'g';
    Put(k == 0 || (last && fault == SlotFault::kNoComma) ? "\n        \"0x" : ",\n        \"0x");
    Put(Word(seed));
    Put("\": \"0x");
    Put(value);
    Put("\"");
  }
  Put("\n      }");
}

int Shape(std::string_view shape, uint64_t size, std::string_view head, std::string_view tail) {
  const std::string account = "\n    \"00000000000000000000000000000000000000aa\": {\n      ";
  uint64_t seed = 7;
  if (shape == "escaped-name" || shape == "alloc-comma-zero") {
    std::string text(head);
    if (shape == "alloc-comma-zero") {
      const size_t comma = text.find_last_of(',');
      if (comma == std::string::npos) return 1;
      text[comma] = '0';
    }
    Put(text);
    Put("\"alloc\": {");
    PutAccounts(size, shape == "escaped-name");
    Put("\n  }");
  } else if (shape == "long-name") {
    Put(head);
    Put("\"");
    const std::string letters(1 << 20, 'q');
    for (uint64_t i = 0; i < size; ++i) Put(letters);
    Put("\": 1,\n  \"alloc\": {" + account + "\"balance\": \"0x1\"\n    }\n  }");
  } else {
    Put(head);
    Put("\"alloc\": {" + account);
    if (shape == "large-code") {
      Put("\"balance\": \"0x1\",\n      \"code\": \"0x");
      for (uint64_t left = (size << 20) - 2; left > 0;) {
        std::string word = Word(seed);
        const size_t n = std::min<uint64_t>(left, word.size());
        Put(std::string_view(word).substr(0, n));
        left -= n;
      }
      Put("\"");
    } else if (shape == "storage-twice") {
      Put("\"balance\": \"0x1\",\n      ");
      PutStorage(size, seed, SlotFault::kNone);
      Put(",\n      ");
      PutStorage(1, seed, SlotFault::kNone);
    } else if (shape == "no-balance") {
      Put("\"nonce\": \"0x1\",\n      ");
      PutStorage(size, seed, SlotFault::kNone);
    } else if (shape == "balance-257" || shape == "bad-slot-hex" || shape == "slot-comma") {
      Put("\"balance\": \"0x1\",\n      ");
      PutStorage(size, seed,
                 shape == "bad-slot-hex" ? SlotFault::kBadHex
                 : shape == "slot-comma" ? SlotFault::kNoComma
                                         : SlotFault::kNone);
      if (shape == "balance-257") {
        Put("\n    },\n    \"00000000000000000000000000000000000000bb\": {\n      \"balance\": \"0x1" +
            std::string(64, '0') + "\"");
      }
    } else {
      std::fprintf(stderr, "unknown shape %.*s\n", static_cast<int>(shape.size()), shape.data());
      return 2;
    }
    Put("\n    }\n  }");
  }
  Put(tail);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "time") return Time(argv + 2);
  const bool shape = argc == 4 && std::string(argv[1]) == "shape";
  if (argc != 2 && !shape) {
    std::fprintf(stderr,
                 "usage: %s <accounts> < template.json > genesis.json\n"
                 "       %s shape <shape> <size> < template.json > genesis.json\n",
                 argv[0], argv[0]);
    return 2;
  }
  const uint64_t size = std::strtoull(argv[argc - 1], nullptr, 10);
  std::string doc((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::string empty = "\"alloc\": {}";
  const size_t at = doc.find(empty);
  if (at == std::string::npos) {
    std::fprintf(stderr, "template has no empty allocation\n");
    return 1;
  }
  const std::string_view head = std::string_view(doc).substr(0, at),
                         tail = std::string_view(doc).substr(at + empty.size());
  if (shape) {
    if (const int status = Shape(argv[2], size, head, tail); status != 0) return status;
  } else {
    Put(head);
    Put("\"alloc\": {");
    PutAccounts(size);
    Put("\n  }");
    Put(tail);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
