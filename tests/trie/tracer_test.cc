/*
 * Checks trie tracers and their copies against a plain model. A Model mirrors what a tracer should
 * record, and ExpectSame compares each of a tracer's accessors with it. The tests drive tracers
 * and their copies through random reads, inserts, deletes, resets and copies. Further tests check
 * that a newer read of a path shadows an older one after chains fold, and that copies made on one
 * thread can be read and extended on others.
 */
#include "trie/tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quenbar::trie {
namespace {

using common::Bytes;

// What a tracer records, kept whole in every copy.
struct Model {
  std::set<std::string> inserts, deletes;
  std::map<std::string, Bytes> reads;

  void Read(const std::string& p, const Bytes& b) { reads[p] = b; }
  // An insert cancels a pending delete of the same path instead of being recorded. Delete mirrors
  // this, so inserting then deleting a path leaves it in neither set.
  void Insert(const std::string& p) {
    if (deletes.erase(p) == 0) inserts.insert(p);
  }
  void Delete(const std::string& p) {
    if (inserts.erase(p) == 0) deletes.insert(p);
  }
  // Only deleted paths that were also read count as deleted nodes. A path deleted without a read
  // is in Deletes but not here.
  std::set<std::string> Deleted() const {
    std::set<std::string> out;
    for (const auto& p : deletes) {
      if (reads.contains(p)) out.insert(p);
    }
    return out;
  }
};

void ExpectSame(const Tracer& t, const Model& m, const std::vector<std::string>& paths, const std::string& where) {
  SCOPED_TRACE(where);
  // A tracer must report tracking exactly when it holds at least one read; inserts and deletes
  // alone do not count.
  EXPECT_EQ(t.Tracking(), !m.reads.empty());
  EXPECT_EQ(std::set<std::string>(t.Inserts().begin(), t.Inserts().end()), m.inserts);
  EXPECT_EQ(std::set<std::string>(t.Deletes().begin(), t.Deletes().end()), m.deletes);
  auto deleted = t.DeletedNodes();
  EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()), m.Deleted());
  // Sizes are compared too, since the set conversion above would hide a path reported twice.
  EXPECT_EQ(deleted.size(), m.Deleted().size());
  auto reads = t.AccessList();
  EXPECT_EQ((std::map<std::string, Bytes>(reads.begin(), reads.end())), m.reads);
  for (const auto& p : paths) EXPECT_EQ(t.WasRead(p), m.reads.contains(p)) << p;
}

// Tracers and their copies (copies of copies, chains deeper than the fold
// point) take reads, creations, removals and resets in random order; every
// one of them must keep exactly its own record, whatever its relatives do
// to the layers they share.
TEST(Tracer, CopiesAgainstAPlainModel) {
  std::vector<std::string> paths;
  // Lengths cycle 0 to 3, so i = 0, 4 and 8 all give the empty path and that path recurs; i = 6
  // gives two bytes of 6.
  for (int i = 0; i < 12; ++i) paths.push_back(std::string(static_cast<size_t>(i % 4), static_cast<char>(i)));
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Tracer> tracers(1);
    std::vector<Model> models(1);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int step = 0; step < 150; ++step) {
      const size_t i = pick(tracers.size());
      const std::string& p = paths[pick(paths.size())];
      switch (pick(10)) {
        case 0:
        case 1:
        case 2: {
          // The step byte makes successive reads of a path differ, so a stale value from an older
          // layer would show.
          Bytes blob{static_cast<uint8_t>(rng()), static_cast<uint8_t>(step)};
          tracers[i].OnRead(p, blob);
          models[i].Read(p, blob);
          break;
        }
        case 3:
          tracers[i].OnInsert(p);
          models[i].Insert(p);
          break;
        case 4:
          tracers[i].OnDelete(p);
          models[i].Delete(p);
          break;
        case 5:
          if (pick(4) == 0) {
            tracers[i].Reset();
            models[i] = Model{};
          }
          break;
        default:
          // Copies outnumber the rest, so chains grow past the fold point.
          if (tracers.size() < 24) {
            tracers.push_back(tracers[i].Copy());
            models.push_back(models[i]);
          } else {
            // Past 24 tracers, a copy overwrites a random slot, possibly i itself, so tracers are
            // dropped while relatives still share their layers.
            const size_t k = pick(tracers.size());
            tracers[k] = tracers[i].Copy();
            models[k] = models[i];
          }
          break;
      }
      for (size_t k = 0; k < tracers.size(); ++k) {
        // Checks the tracer just changed and about one in eight of the others.
        if (pick(8) != 0 && k != i) continue;
        ExpectSame(tracers[k], models[k], paths,
                   "seed " + std::to_string(seed) + " step " + std::to_string(step) + " tracer " + std::to_string(k));
      }
      // Stops the seed at the first failure so one fault does not flood the output.
      if (HasFailure()) return;
    }
  }
}

TEST(Tracer, NewestReadOfAPathWinsAcrossLayers) {
  Tracer t;
  t.OnRead("a", Bytes{1});
  Tracer c = t.Copy();
  c.OnRead("a", Bytes{2});
  for (size_t i = 0; i < Tracer::kMaxLayers + 2; ++i) {
    c.OnRead("b", Bytes{static_cast<uint8_t>(i)});
    c = c.Copy();  // every copy after the chain is full folds it
  }
  EXPECT_EQ(t.AccessList().at("a"), Bytes{1});
  EXPECT_EQ(c.AccessList().at("a"), Bytes{2});
  // The last of the kMaxLayers + 2 reads of b used i = kMaxLayers + 1.
  EXPECT_EQ(c.AccessList().at("b"), Bytes{static_cast<uint8_t>(Tracer::kMaxLayers + 1)});
}

// Copies made on one thread are used on others: the shared layers are only
// read there.
TEST(TracerCopies, OnThreads) {
  Tracer t;
  for (int i = 0; i < 100; ++i) t.OnRead(std::string(1, static_cast<char>(i)), Bytes{static_cast<uint8_t>(i)});
  std::vector<Tracer> copies;
  for (int i = 0; i < 4; ++i) copies.push_back(t.Copy());
  std::vector<std::thread> threads;
  std::vector<int> found(copies.size());
  for (size_t k = 0; k < copies.size(); ++k) {
    threads.emplace_back([&, k] {
      Tracer& c = copies[k];
      c.OnRead("new", Bytes{1});
      Tracer again = c.Copy();
      for (int i = 0; i < 100; ++i) found[k] += again.WasRead(std::string(1, static_cast<char>(i))) ? 1 : 0;
      found[k] += again.WasRead("new") ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  // Each copy sees the 100 inherited reads plus its own new one, 101 in all.
  for (int f : found) EXPECT_EQ(f, 101);
  // A copy's read never reaches the tracer it was copied from.
  EXPECT_FALSE(t.WasRead("new"));
}

}  // namespace
}  // namespace quenbar::trie
