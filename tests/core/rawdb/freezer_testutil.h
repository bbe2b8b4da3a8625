// Helpers of the ancient-store tests and benchmark: a temporary directory per test, whole
// files read and written as bytes, and items whose content follows from
// their number alone (so a reader can check any item without a record).
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/bytes.h"

namespace quenbar::rawdb::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "freezer_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline common::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return common::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, common::BytesView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline common::Bytes B(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// 1 to maxLen bytes determined by (seed, n), compressible in part.
inline common::Bytes ItemFor(uint64_t seed, uint64_t n, size_t maxLen = 300) {
  uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ull ^ (seed + 1) * 0xC2B2AE3D27D4EB4Full;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t len = 1 + next() % maxLen;
  common::Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = (i % 4 == 0) ? static_cast<uint8_t>(next()) : static_cast<uint8_t>(n);
  return out;
}

}  // namespace quenbar::rawdb::testing
