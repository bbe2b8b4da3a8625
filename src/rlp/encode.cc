#include "rlp/encode.h"

#include <memory>
#include <vector>

namespace quenbar::rlp {
namespace internal {
namespace {

// Buffers keep their capacity between encodings on one thread; an encoder
// method that encodes something else on the side takes a second buffer.
constexpr size_t kMaxPooledBuffers = 8;

std::vector<std::unique_ptr<EncoderBuffer>>& Pool() {
  thread_local std::vector<std::unique_ptr<EncoderBuffer>> pool;
  return pool;
}

}  // namespace

PooledBuffer::PooledBuffer() {
  auto& pool = Pool();
  if (pool.empty()) {
    buf_ = new EncoderBuffer();
  } else {
    buf_ = pool.back().release();
    pool.pop_back();
  }
}

PooledBuffer::~PooledBuffer() {
  buf_->Reset();
  auto& pool = Pool();
  if (pool.size() < kMaxPooledBuffers) {
    pool.emplace_back(buf_);
  } else {
    delete buf_;
  }
}

std::string CleanTypeName(std::string_view pretty) {
  std::string_view name = pretty;
  if (size_t at = pretty.find("T = "); at != std::string_view::npos) {
    name = pretty.substr(at + 4);
    size_t end = name.find(';');
    if (end == std::string_view::npos) end = name.rfind(']');
    name = name.substr(0, end);
  }
  std::string out(name);
  for (std::string_view noise : {"quenbar::", "{anonymous}::", "(anonymous namespace)::"}) {
    for (size_t at; (at = out.find(noise)) != std::string::npos;) out.erase(at, noise.size());
  }
  return out;
}

}  // namespace internal
}  // namespace quenbar::rlp
