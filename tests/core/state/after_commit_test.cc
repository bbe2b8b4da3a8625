// A state used after its successful commit, in every kind of node database
// with and without a snapshot tree: each use is refused with the error that
// names the commit and its root, reads give nothing of the committed block
// nor of what came before it, writes leave nothing to read back, and a later
// commit refuses and writes nothing. What stays readable (the block's logs
// and preimages) answers as before.
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/state/dump.h"
#include "core/state/statedb.h"
#include "statetest.h"
#include "triedb/triedb.h"

namespace quenbar::state {
namespace {

using statetest::Addr;
using statetest::Slot;

const common::Address A = Addr(1), B = Addr(2);
const common::Hash kTx = Slot(0x7e), kPreimage = Slot(0x99);
const common::Bytes kCode = {0x60, 0x00};

// One block on a state over a store that records its writes: an account
// with code, nonce, balance and a slot, a log, a preimage, an access list,
// a transient slot and a refund, and a revision taken before the commit.
struct Committed {
  explicit Committed(const statetest::Mode& mode)
      : store(std::make_shared<statetest::RecordingStore>()), chain(mode, store) {
    s = chain.Open(types::EmptyRootHash);
    StateDBTestPeer::setOnCommit(*s, [this](const auto&) { ++commits; });
    s->SetTxContext(kTx, 3);
    s->AddLog(statetest::NewLog(A));
    s->AddPreimage(kPreimage, common::Bytes{1, 2});
    s->AddBalance(A, 10);
    s->SetNonce(A, 1);
    s->SetCode(A, kCode);
    s->SetState(A, Slot(1), Slot(0x11));
    s->Prepare(true, false, A, B, nullptr, {}, {});
    s->AddSlotToAccessList(A, Slot(1));
    s->SetTransientState(A, Slot(1), Slot(0x22));
    s->AddRefund(5);
    rev = s->Snapshot();
    auto r = s->Commit(1, false);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    root = r.value_or(common::Hash{});
    refusal = fmt::format("state used after its commit of block 1 at root {}: open a new state at that root",
                          root.Hex());
  }

  std::shared_ptr<statetest::RecordingStore> store;
  statetest::Chain chain;
  std::unique_ptr<StateDB> s;
  int commits = 0;  // calls of the commit hook
  int rev = 0;
  common::Hash root;
  std::string refusal;
};

void ExpectRefused(const StateDB& s, const std::string& refusal) {
  ASSERT_TRUE(s.Error().has_value()) << "no error recorded";
  EXPECT_TRUE(s.Error()->Is(ErrUsedAfterCommit)) << s.Error()->Message();
  EXPECT_EQ(s.Error()->Message(), refusal);
}

// Every read answers as after a read error: nothing of A, whose account,
// slot, code, access list entry and transient slot the block held, and no
// refund.
void ExpectNothingRead(StateDB& s) {
  EXPECT_FALSE(s.Exist(A));
  EXPECT_TRUE(s.Empty(A));
  EXPECT_EQ(s.GetBalance(A), 0);
  EXPECT_EQ(s.GetNonce(A), 0u);
  EXPECT_EQ(s.GetStorageRoot(A), common::Hash{});
  EXPECT_TRUE(s.GetCode(A).empty());
  EXPECT_EQ(s.GetCodeSize(A), 0);
  EXPECT_EQ(s.GetCodeHash(A), common::Hash{});
  EXPECT_EQ(s.GetState(A, Slot(1)), common::Hash{});
  EXPECT_EQ(s.GetCommittedState(A, Slot(1)), common::Hash{});
  EXPECT_FALSE(s.HasSelfDestructed(A));
  EXPECT_EQ(s.GetRefund(), 0u);
  EXPECT_EQ(s.GetTransientState(A, Slot(1)), common::Hash{});
  EXPECT_FALSE(s.AddressInAccessList(A));
  EXPECT_EQ(s.SlotInAccessList(A, Slot(1)), std::make_pair(false, false));
  EXPECT_EQ(s.IntermediateRoot(false), common::Hash{});
}

struct Use {
  const char* name;
  std::function<void(Committed&)> call;
};

// Each call below is a use. Writes put values on A that a read would show.
const std::vector<Use>& Uses() {
  static const std::vector<Use> uses = {
      {"SetTxContext", [](Committed& c) { c.s->SetTxContext(Slot(1), 4); }},
      {"AddLog", [](Committed& c) { c.s->AddLog(statetest::NewLog(B)); }},
      {"AddPreimage", [](Committed& c) { c.s->AddPreimage(Slot(0x98), common::Bytes{3}); }},
      {"AddRefund", [](Committed& c) { c.s->AddRefund(7); }},
      {"SubRefund below zero", [](Committed& c) { c.s->SubRefund(7); }},
      {"GetRefund", [](Committed& c) { EXPECT_EQ(c.s->GetRefund(), 0u); }},
      {"Exist", [](Committed& c) { EXPECT_FALSE(c.s->Exist(A)); }},
      {"Empty", [](Committed& c) { EXPECT_TRUE(c.s->Empty(A)); }},
      {"GetBalance", [](Committed& c) { EXPECT_EQ(c.s->GetBalance(A), 0); }},
      {"GetNonce", [](Committed& c) { EXPECT_EQ(c.s->GetNonce(A), 0u); }},
      {"GetStorageRoot", [](Committed& c) { EXPECT_EQ(c.s->GetStorageRoot(A), common::Hash{}); }},
      {"GetCode", [](Committed& c) { EXPECT_TRUE(c.s->GetCode(A).empty()); }},
      {"GetCodeSize", [](Committed& c) { EXPECT_EQ(c.s->GetCodeSize(A), 0); }},
      {"GetCodeHash", [](Committed& c) { EXPECT_EQ(c.s->GetCodeHash(A), common::Hash{}); }},
      {"GetState", [](Committed& c) { EXPECT_EQ(c.s->GetState(A, Slot(1)), common::Hash{}); }},
      {"GetCommittedState", [](Committed& c) { EXPECT_EQ(c.s->GetCommittedState(A, Slot(1)), common::Hash{}); }},
      {"HasSelfDestructed", [](Committed& c) { EXPECT_FALSE(c.s->HasSelfDestructed(A)); }},
      {"Reserve", [](Committed& c) { c.s->Reserve(10); }},
      {"AddBalance", [](Committed& c) { c.s->AddBalance(A, 5); }},
      {"SubBalance", [](Committed& c) { c.s->SubBalance(A, 5); }},
      {"SetBalance", [](Committed& c) { c.s->SetBalance(A, 99); }},
      {"SetNonce", [](Committed& c) { c.s->SetNonce(A, 9); }},
      {"SetCode", [](Committed& c) { c.s->SetCode(A, common::Bytes{0x61}); }},
      {"SetState", [](Committed& c) { c.s->SetState(A, Slot(1), Slot(0x33)); }},
      {"SetStorage", [](Committed& c) { c.s->SetStorage(A, {{Slot(1), Slot(0x44)}}); }},
      {"SelfDestruct", [](Committed& c) { c.s->SelfDestruct(A); }},
      {"Selfdestruct6780", [](Committed& c) { c.s->Selfdestruct6780(A); }},
      {"CreateAccount", [](Committed& c) { c.s->CreateAccount(A); }},
      {"SetTransientState", [](Committed& c) { c.s->SetTransientState(A, Slot(1), Slot(0x55)); }},
      {"GetTransientState",
       [](Committed& c) { EXPECT_EQ(c.s->GetTransientState(A, Slot(1)), common::Hash{}); }},
      {"Prepare", [](Committed& c) { c.s->Prepare(true, true, A, B, &A, {}, {}); }},
      {"AddAddressToAccessList", [](Committed& c) { c.s->AddAddressToAccessList(A); }},
      {"AddSlotToAccessList", [](Committed& c) { c.s->AddSlotToAccessList(A, Slot(1)); }},
      {"AddressInAccessList", [](Committed& c) { EXPECT_FALSE(c.s->AddressInAccessList(A)); }},
      {"SlotInAccessList",
       [](Committed& c) { EXPECT_EQ(c.s->SlotInAccessList(A, Slot(1)), std::make_pair(false, false)); }},
      {"Copy",
       [](Committed& c) {
         // The copy is past the same commit: refused alike.
         auto copy = c.s->Copy();
         ASSERT_NE(copy, nullptr);
         EXPECT_EQ(copy->GetBalance(A), 0);
         ExpectRefused(*copy, c.refusal);
         auto r = copy->Commit(2, false);
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().Message(), "commit aborted due to earlier error: " + c.refusal);
       }},
      {"Snapshot", [](Committed& c) { (void)c.s->Snapshot(); }},
      // A revision of the committed block is gone: refused, not a stop.
      {"RevertToSnapshot of the block's revision", [](Committed& c) { c.s->RevertToSnapshot(c.rev); }},
      {"RevertToSnapshot of a revision taken after",
       [](Committed& c) {
         const int rev = c.s->Snapshot();
         c.s->SetBalance(A, 99);
         c.s->RevertToSnapshot(rev);
       }},
      {"an unknown revision", [](Committed& c) { c.s->RevertToSnapshot(1000); }},
      {"DumpToCollector",
       [](Committed& c) {
         state::Dump d;
         EXPECT_TRUE(c.s->DumpToCollector(d).empty());
         EXPECT_TRUE(d.Accounts.empty());
       }},
      {"RawDump", [](Committed& c) { EXPECT_TRUE(c.s->RawDump().Accounts.empty()); }},
      {"Dump", [](Committed& c) { EXPECT_EQ(c.s->Dump().find(A.LowerHex().substr(2)), std::string::npos); }},
      {"IterativeDump",
       [](Committed& c) {
         std::ostringstream out;
         JSONStreamWriter w(out);
         c.s->IterativeDump(nullptr, w);
         EXPECT_EQ(out.str(), "");
       }},
      {"Finalise", [](Committed& c) { c.s->Finalise(true); }},
      {"IntermediateRoot", [](Committed& c) { EXPECT_EQ(c.s->IntermediateRoot(true), common::Hash{}); }},
      {"Commit",
       [](Committed& c) {
         auto r = c.s->Commit(2, false);
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().Message(), "commit aborted due to earlier error: " + c.refusal);
       }},
      {"StartPrefetcher", [](Committed& c) { c.s->StartPrefetcher("after"); }},
  };
  return uses;
}

TEST(StateAfterCommit, EveryUseIsRefusedAndNothingIsRead) {
  for (const statetest::Mode& mode : statetest::Modes()) {
    for (const Use& use : Uses()) {
      SCOPED_TRACE(fmt::format("{}: {}", mode.name, use.name));
      Committed c(mode);
      ASSERT_FALSE(c.s->Error().has_value()) << c.s->Error()->Message();
      use.call(c);
      ExpectRefused(*c.s, c.refusal);
      ExpectNothingRead(*c.s);
      ExpectRefused(*c.s, c.refusal);  // still the first error

      // A later commit refuses and writes nothing: no code, no nodes, no
      // snapshot layer, no call of the hook.
      const size_t writes = c.store->log.size();
      auto nodeBytes = [&c] {
        auto [diffs, dirty, preimages] = c.chain.db->TrieDB().Size();
        return std::vector<double>{diffs.bytes, dirty.bytes, preimages.bytes};
      };
      const auto nodes = nodeBytes();
      const auto layers = c.chain.tree ? c.chain.tree->Size() : std::pair<double, double>{};
      auto r = c.s->Commit(2, false);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "commit aborted due to earlier error: " + c.refusal);
      EXPECT_EQ(c.store->log.size(), writes);
      EXPECT_EQ(nodeBytes(), nodes);
      if (c.chain.tree) {
        EXPECT_EQ(c.chain.tree->Size(), layers);
      }
      EXPECT_EQ(c.commits, 1);

      // The committed block itself stands.
      auto next = c.chain.Open(c.root);
      EXPECT_EQ(next->GetBalance(A), 10);
      EXPECT_EQ(next->GetState(A, Slot(1)), Slot(0x11));
      EXPECT_EQ(next->GetCode(A), kCode);
    }
  }
}

// The block's logs and preimages, the transaction index, the database and
// the error stay readable after the commit, and reading them (or stopping a
// prefetcher, none running) is no use.
TEST(StateAfterCommit, TheBlocksLogsAndPreimagesStayReadable) {
  for (const statetest::Mode& mode : statetest::Modes()) {
    SCOPED_TRACE(mode.name);
    Committed c(mode);
    auto& s = *c.s;
    s.StopPrefetcher();
    EXPECT_EQ(s.Logs().size(), 1u);
    auto logs = s.GetLogs(kTx, 1, Slot(0xb1));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]->Address, A);
    EXPECT_EQ(logs[0]->BlockNumber, 1u);
    EXPECT_EQ(s.Preimages().at(kPreimage), (common::Bytes{1, 2}));
    EXPECT_EQ(s.TxIndex(), 3);
    EXPECT_EQ(s.Database(), c.chain.db);
    EXPECT_FALSE(s.Error().has_value()) << s.Error()->Message();
  }
}

}  // namespace
}  // namespace quenbar::state
