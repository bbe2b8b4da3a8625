// A small node database for the trie tests: nodes by hash, preimages, and a
// count of the nodes read.
#pragma once

#include <memory>
#include <unordered_map>

#include "common/error.h"
#include "trie/trienode/node.h"
#include "triedb/database/database.h"

namespace quenbar::trie::testing {

class MemNodes : public database::Database {
 public:
  // Whether InsertPreimage keeps what it is given.
  explicit MemNodes(bool keep_preimages = false) : keep_preimages_(keep_preimages) {}

  Result<std::shared_ptr<database::Reader>> Reader(const common::Hash& root) override {
    if (!nodes_->contains(root)) {
      return Unexpected(common::Errorf("state {} is not available", root.Hex()));
    }
    return std::shared_ptr<database::Reader>(std::make_shared<NodeReader>(nodes_, reads_));
  }
  std::optional<common::Bytes> Preimage(const common::Hash& hash) const override {
    if (auto it = preimages_.find(hash); it != preimages_.end()) return it->second;
    return std::nullopt;
  }
  [[nodiscard]] bool KeepsPreimages() const override { return keep_preimages_; }
  void InsertPreimage(const database::Preimages& preimages) override {
    ++preimage_calls_;
    if (!keep_preimages_) return;
    preimages.ForEach([&](const common::Hash& h, common::BytesView key) {
      preimages_.emplace(h, common::Bytes(key.begin(), key.end()));
    });
  }

  // Stores the set's nodes by hash (deletion markers remove nothing: other
  // states may still refer to the node).
  void Apply(const trienode::NodeSet* set) {
    if (set == nullptr) return;
    for (const auto& [path, node] : set->Nodes) {
      if (!node.IsDeleted()) (*nodes_)[node.Hash] = node.Blob;
    }
  }
  void Forget(const common::Hash& hash) { nodes_->erase(hash); }
  // Stores `blob` under `hash` as it is (a damaged store, or a node given back).
  void Put(const common::Hash& hash, common::Bytes blob) { (*nodes_)[hash] = std::move(blob); }
  [[nodiscard]] std::optional<common::Bytes> Blob(const common::Hash& hash) const {
    if (auto it = nodes_->find(hash); it != nodes_->end()) return it->second;
    return std::nullopt;
  }
  [[nodiscard]] size_t Size() const { return nodes_->size(); }
  [[nodiscard]] int Reads() const { return *reads_; }
  [[nodiscard]] int PreimageCalls() const { return preimage_calls_; }

 private:
  using Store = std::unordered_map<common::Hash, common::Bytes>;
  class NodeReader : public database::Reader {
   public:
    NodeReader(std::shared_ptr<Store> nodes, std::shared_ptr<int> reads)
        : nodes_(std::move(nodes)), reads_(std::move(reads)) {}
    Result<common::Bytes> Node(const common::Hash&, common::BytesView, const common::Hash& hash) const override {
      ++*reads_;
      if (auto it = nodes_->find(hash); it != nodes_->end()) return it->second;
      return common::Bytes{};  // unknown: an empty answer, no error
    }

   private:
    std::shared_ptr<Store> nodes_;
    std::shared_ptr<int> reads_;
  };

  std::shared_ptr<Store> nodes_ = std::make_shared<Store>();
  std::shared_ptr<int> reads_ = std::make_shared<int>(0);
  bool keep_preimages_;
  std::unordered_map<common::Hash, common::Bytes> preimages_;
  int preimage_calls_ = 0;
};

}  // namespace quenbar::trie::testing
