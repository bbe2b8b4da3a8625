/*
 * Records which stored nodes a trie read, created and removed, and lets copies share the reads
 * instead of duplicating them. OnRead fills the private reads_ map; Copy freezes that map into an
 * immutable Layer that the source and the copy then both point to. WasRead and AccessList search
 * reads_ and the layers from newest to oldest. OnInsert and OnDelete cancel each other per path,
 * and DeletedNodes keeps only removed paths that some read saw.
 */
#include "trie/tracer.h"

#include <utility>

namespace quenbar::trie {

Tracer Tracer::Copy() const {
  if (!reads_.empty()) {
    auto layer = std::make_shared<Layer>();
    // Folding gives the new layer no parent and leaves its depth at 1, so the chain starts over.
    // For example, with kMaxLayers 8, a chain of depth 8 plus fresh reads collapses into one
    // layer.
    if (shared_ != nullptr && shared_->depth >= kMaxLayers) {
      // Fold the chain: older layers first, so newer reads of a path win.
      std::vector<const Layer*> chain;
      for (const Layer* l = shared_.get(); l != nullptr; l = l->parent.get()) chain.push_back(l);
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (const auto& [path, blob] : (*it)->reads) layer->reads.insert_or_assign(path, blob);
      }
      for (auto& [path, blob] : reads_) layer->reads.insert_or_assign(path, std::move(blob));
    } else {
      layer->reads = std::move(reads_);
      layer->parent = std::move(shared_);
      layer->depth = layer->parent != nullptr ? layer->parent->depth + 1 : 1;
    }
    // Needed on both branches: the fold moved the blobs out but left their keys, and a moved-from
    // map is valid but unspecified.
    reads_.clear();
    shared_ = std::move(layer);
  }
  // The copy starts with an empty reads_ of its own above the same shared chain, so later reads by
  // either side stay apart.
  Tracer out;
  out.inserts_ = inserts_;
  out.deletes_ = deletes_;
  out.shared_ = shared_;
  return out;
}

void Tracer::OnRead(std::string_view path, common::Bytes blob) {
  reads_.insert_or_assign(std::string(path), std::move(blob));
}

void Tracer::OnInsert(std::string_view path) {
  std::string p(path);
  // Creating a node at a path removed earlier cancels the removal; only a path with no pending
  // removal is added as a creation.
  if (deletes_.erase(p) == 0) inserts_.insert(std::move(p));
}

void Tracer::OnDelete(std::string_view path) {
  std::string p(path);
  if (inserts_.erase(p) == 0) deletes_.insert(std::move(p));
}

void Tracer::Reset() {
  inserts_.clear();
  deletes_.clear();
  reads_.clear();
  shared_.reset();
}

bool Tracer::WasRead(const std::string& path) const {
  if (reads_.contains(path)) return true;
  for (const Layer* l = shared_.get(); l != nullptr; l = l->parent.get()) {
    if (l->reads.contains(path)) return true;
  }
  return false;
}

std::vector<std::string> Tracer::DeletedNodes() const {
  std::vector<std::string> out;
  for (const std::string& path : deletes_) {
    // A removed path that was never loaded never reached the node database, so it is not reported.
    if (WasRead(path)) out.push_back(path);
  }
  return out;
}

std::unordered_map<std::string, common::Bytes> Tracer::AccessList() const {
  std::vector<const Layer*> chain;
  for (const Layer* l = shared_.get(); l != nullptr; l = l->parent.get()) chain.push_back(l);
  std::unordered_map<std::string, common::Bytes> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const auto& [path, blob] : (*it)->reads) out.insert_or_assign(path, blob);
  }
  for (const auto& [path, blob] : reads_) out.insert_or_assign(path, blob);
  return out;
}

}  // namespace quenbar::trie
