#include "trie/tracer.h"

namespace quenbar::trie {

void Tracer::OnRead(std::string_view path, common::Bytes blob) {
  access_list_.insert_or_assign(std::string(path), std::move(blob));
}

void Tracer::OnInsert(std::string_view path) {
  std::string p(path);
  if (deletes_.erase(p) == 0) inserts_.insert(std::move(p));
}

void Tracer::OnDelete(std::string_view path) {
  std::string p(path);
  if (inserts_.erase(p) == 0) deletes_.insert(std::move(p));
}

void Tracer::Reset() {
  inserts_.clear();
  deletes_.clear();
  access_list_.clear();
}

std::vector<std::string> Tracer::DeletedNodes() const {
  std::vector<std::string> out;
  for (const std::string& path : deletes_) {
    if (access_list_.contains(path)) out.push_back(path);
  }
  return out;
}

}  // namespace quenbar::trie
