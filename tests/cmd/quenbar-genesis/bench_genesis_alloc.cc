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
//     and shapes with a fault the whole text's answer turns on:
//       sequential-comma <accounts>
//                                 accounts named 0x...0001, 0x...0002, ...
//                                 (no hex letter among their first 24
//                                 digits), a comma left out in the middle
//       alloc-<name>-<fault> <accounts>
//                                 the accounts above in an allocation named
//                                 "Alloc" (<name> upper), "\u0061lloc"
//                                 (escaped) or "\u0041LLOC" (escaped-upper),
//                                 with a comma left out in the middle
//                                 (<fault> comma) or a negative balance
//                                 there (value)
//       escaped-names <accounts>  a comma left out after the tenth account,
//                                 every other name after it escaped, and an
//                                 account with a member named "\u017ftorage"
//                                 (the long s, which folds to "S")
//       long-s-storage <slots>    one account whose storage of <slots> slots
//                                 is named "\u017ftorage", a comma missing
//                                 after it
//       large-code-comma <MiB>    an account whose code is <MiB> MiB, a comma
//                                 missing between the two accounts after it
//       slot-forms <slots>        one account of <slots> slots whose keys are
//                                 by turns "0x" and upper-case digits,
//                                 digits alone, escaped, and "0X" and
//                                 upper-case digits (a value fault), and
//                                 whose last slot has no comma before it
//       long-name-comma <MiB>     the long name above, then a comma missing
//                                 between the accounts
//       space-accounts <MiB>      <MiB> MiB of white space between two of
//                                 300 accounts, a comma missing after them
//       space-slots <MiB>         <MiB> MiB of white space between two of an
//                                 account's 3000 slots, a comma missing
//                                 before the last
//       account-name <MiB>        an account named by <MiB> MiB of letters
//                                 (its message names the name's length)
//     and shapes once read whole, without a fault:
//       space-after <MiB>         <MiB> MiB of white space after the document
//       member-before <MiB>       a member no reader takes, of <MiB> MiB of
//                                 text, before the allocation
//       account-member <MiB>      an account with a member no reader takes of
//                                 <MiB> MiB of text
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
#include <cctype>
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

// How PutAccounts writes its accounts: the names' form, and what it puts
// in the middle or at an account.
struct AccountsForm {
  bool escapeFirst = false;  // the first address's first character escaped
  bool sequential = false;   // addresses 1, 2, 3, ... in 40 digits
  uint64_t escapeFrom = UINT64_MAX;  // every other name from here escaped
  uint64_t noCommaAt = UINT64_MAX;   // the comma before this account left out
  uint64_t negativeAt = UINT64_MAX;  // this account's balance negative
  uint64_t longSAt = UINT64_MAX;     // this account's storage named "\u017ftorage"
};

// The accounts of the plain generator, each after a comma but the first,
// in the form given.
void PutAccounts(uint64_t accounts, const AccountsForm& form = {}) {
  uint64_t seed = 1;
  char buf[512];
  for (uint64_t i = 0; i < accounts; ++i) {
    uint64_t a = Next(seed), b = Next(seed), c = Next(seed);
    char address[48];
    if (form.sequential) {
      std::snprintf(address, sizeof address, "%040llx", (unsigned long long)(i + 1));
    } else {
      std::snprintf(address, sizeof address, "%016llx%016llx%08llx", (unsigned long long)a,
                    (unsigned long long)b, (unsigned long long)(c & 0xffffffff));
    }
    std::string name = address;
    if ((i == 0 && form.escapeFirst) || (i >= form.escapeFrom && (i - form.escapeFrom) % 2 == 0)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", name[0]);
      name = escape + name.substr(1);
    }
    const char* comma = i == 0 || i == form.noCommaAt ? "" : ",";
    std::snprintf(buf, sizeof buf, "%s\n    \"%s\": {\n      \"balance\": \"%s0x%llx\"", comma, name.c_str(),
                  i == form.negativeAt ? "-" : "", (unsigned long long)(Next(seed) >> 8));
    Put(buf);
    if (i == form.longSAt) Put(",\n      \"\\u017ftorage\": {\"0x01\": \"0x02\"}");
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

// A storage member of `slots` slots, named `name`; `fault` goes into the
// last one.
void PutStorage(uint64_t slots, uint64_t& seed, SlotFault fault, std::string_view name = "storage") {
  Put("\"");
  Put(name);
  Put("\": {");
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

// `mib` MiB of `c`, in pieces.
void PutRepeated(char c, uint64_t mib) {
  const std::string piece(1 << 20, c);
  for (uint64_t i = 0; i < mib; ++i) Put(piece);
}

// A code string's text of `mib` MiB of hex digits.
void PutCode(uint64_t mib, uint64_t& seed) {
  Put("\"code\": \"0x");
  for (uint64_t left = (mib << 20) - 2; left > 0;) {
    std::string word = Word(seed);
    const size_t n = std::min<uint64_t>(left, word.size());
    Put(std::string_view(word).substr(0, n));
    left -= n;
  }
  Put("\"");
}

// The head's text with its last comma replaced by `with` (the comma before
// the allocation).
std::string HeadWithLastComma(std::string_view head, std::string_view with) {
  std::string text(head);
  const size_t comma = text.find_last_of(',');
  if (comma != std::string::npos) text.replace(comma, 1, with);
  return text;
}

int Shape(std::string_view shape, uint64_t size, std::string_view head, std::string_view tail) {
  const std::string account = "\n    \"00000000000000000000000000000000000000aa\": {\n      ";
  const std::string bb = "\n    \"00000000000000000000000000000000000000bb\": {\"balance\": \"0x2\"}";
  uint64_t seed = 7;
  // Shapes of the plain generator's accounts, in an allocation of a name.
  struct Accounts {
    std::string_view shape, allocName;
    AccountsForm form;
  };
  const Accounts accounts[] = {
      {"escaped-name", "alloc", {.escapeFirst = true}},
      {"alloc-comma-zero", "alloc", {}},
      {"sequential-comma", "alloc", {.sequential = true, .noCommaAt = size / 2}},
      {"alloc-upper-comma", "Alloc", {.noCommaAt = size / 2}},
      {"alloc-upper-value", "Alloc", {.negativeAt = size / 2}},
      {"alloc-escaped-comma", "\\u0061lloc", {.noCommaAt = size / 2}},
      {"alloc-escaped-value", "\\u0061lloc", {.negativeAt = size / 2}},
      {"alloc-escaped-upper-comma", "\\u0041LLOC", {.noCommaAt = size / 2}},
      {"alloc-escaped-upper-value", "\\u0041LLOC", {.negativeAt = size / 2}},
      {"escaped-names", "alloc", {.escapeFrom = 11, .noCommaAt = 10, .longSAt = size / 2}},
  };
  for (const Accounts& a : accounts) {
    if (shape != a.shape) continue;
    Put(shape == "alloc-comma-zero" ? HeadWithLastComma(head, "0") : std::string(head));
    Put("\"");
    Put(a.allocName);
    Put("\": {");
    PutAccounts(size, a.form);
    Put("\n  }");
    Put(tail);
    return 0;
  }
  if (shape == "long-name" || shape == "long-name-comma" || shape == "member-before") {
    Put(head);
    if (shape == "member-before") {
      Put("\"note\": \"");
      PutRepeated('q', size);
      Put("\"");
    } else {
      Put("\"");
      PutRepeated('q', size);
      Put("\": 1");
    }
    Put(",\n  \"alloc\": {" + account + "\"balance\": \"0x1\"\n    }");
    if (shape == "long-name-comma") Put(bb + bb);
    Put("\n  }");
  } else if (shape == "space-accounts") {
    Put(head);
    Put("\"alloc\": {");
    PutAccounts(150);
    PutRepeated(' ', size);
    Put(",");
    PutAccounts(150, {.noCommaAt = 100});
    Put("\n  }");
  } else if (shape == "account-name") {
    Put(head);
    Put("\"alloc\": {\n    \"");
    PutRepeated('q', size);
    Put("\": {\"balance\": \"0x1\"}\n  }");
  } else if (shape == "space-after") {
    Put(head);
    Put("\"alloc\": {");
    PutAccounts(300);
    Put("\n  }");
    Put(tail);
    PutRepeated(' ', size);
    return 0;
  } else {
    Put(head);
    Put("\"alloc\": {" + account);
    if (shape == "large-code") {
      Put("\"balance\": \"0x1\",\n      ");
      PutCode(size, seed);
    } else if (shape == "large-code-comma") {
      Put("\"balance\": \"0x1\",\n      ");
      PutCode(size, seed);
      Put("\n    }," + bb + bb.substr(1) + ",\n    \"00000000000000000000000000000000000000cc\": {\"balance\": \"0x3\"");
    } else if (shape == "account-member") {
      Put("\"balance\": \"0x1\",\n      \"note\": \"");
      PutRepeated('q', size);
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
    } else if (shape == "long-s-storage") {
      Put("\"balance\": \"0x1\",\n      ");
      PutStorage(size, seed, SlotFault::kNone, "\\u017ftorage");
      Put("\n      \"nonce\": \"0x1\"");
    } else if (shape == "slot-forms" || shape == "space-slots") {
      const uint64_t slots = shape == "space-slots" ? 3000 : size;
      Put("\"balance\": \"0x1\",\n      \"storage\": {");
      for (uint64_t k = 0; k < slots; ++k) {
        std::string key = Word(seed);
        if (shape == "slot-forms") {
          for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        static constexpr std::string_view kForms[] = {"0x", "", "\\u0030x", "0X"};
        const std::string_view form = shape == "slot-forms" ? kForms[k % 4] : "0x";
        Put(k == 0 || k + 1 == slots ? "\n        \"" : ",\n        \"");
        Put(form);
        Put(key);
        Put("\": \"0x");
        Put(Word(seed));
        Put("\"");
        if (shape == "space-slots" && k == slots / 2) PutRepeated(' ', size);
      }
      Put("\n      }");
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
