/*
 * Tests the VM's gas rules against a hand-built world state rather than a real one. FakeState
 * keeps only what the rules read: access lists, current and committed slot values, a signed refund
 * counter, and sets of existing, non-empty and self-destructed accounts. Frame wires that state, a
 * chain config with chosen EIP-150 and EIP-161 blocks, a contract and an empty stack and memory
 * into one EVM. Each test pushes operands top-first, runs a gasFunc through Frame::Run, and checks
 * four things: the returned gas or error, evm.CallGasTemp, the frame's remaining gas, and what the
 * rule wrote back to the state.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/vm/errors.h"
#include "core/vm/gas_table.h"
#include "core/vm/words.h"
#include "params/types/torvane/torvane.h"
#include "params/vars/gas.h"

namespace quenbar::vm {
namespace {

using uint256::Int;

// Accounts in these tests differ only in the byte at index 19, so Addr(0x77) is the call target
// and Addr(0xbe) the self-destruct beneficiary.
common::Address Addr(uint8_t last) {
  common::Address a;
  a.b[19] = last;
  return a;
}
// Slot keys and values are 256-bit integers stored big-endian in a Hash, so the SSTORE cases can
// state committed, current and new values as small numbers.
common::Hash Word(uint64_t v) {
  common::Hash h;
  h.b = uint256::Bytes32(Int(v));
  return h;
}

// The world state as the gas rules see it: access list, slots (current and
// as of the transaction's start), refund counter, and which accounts exist,
// are empty, hold a balance or have self-destructed.
class FakeState : public StateDB {
 public:
  // Frame adds its own contract address here; SSTORE's rule ends the process if that address is
  // absent.
  std::set<common::Address> warmAccounts;
  std::set<std::pair<common::Address, common::Hash>> warmSlots;
  // A key missing from either map reads as an all-default Hash through Get.
  std::map<std::pair<common::Address, common::Hash>, common::Hash> current, committed;
  // Empty is the inverse of nonEmpty, so an account is empty, missing and not self-destructed
  // until a test adds it to a set.
  std::set<common::Address> existing, nonEmpty, destructed;
  std::map<common::Address, Int> balances;
  int64_t refund = 0;  // signed, so a test sees a refund taken below zero

  void AddAddressToAccessList(const common::Address& a) override { warmAccounts.insert(a); }
  // Warming a slot also warms its account, matching the two flags SlotInAccessList reports.
  void AddSlotToAccessList(const common::Address& a, const common::Hash& s) override {
    warmAccounts.insert(a);
    warmSlots.insert({a, s});
  }
  bool AddressInAccessList(const common::Address& a) const override { return warmAccounts.contains(a); }
  // First element: the account is warm; second: the slot itself is warm.
  std::pair<bool, bool> SlotInAccessList(const common::Address& a, const common::Hash& s) const override {
    return {warmAccounts.contains(a), warmSlots.contains({a, s})};
  }
  void AddRefund(uint64_t gas) override { refund += static_cast<int64_t>(gas); }
  void SubRefund(uint64_t gas) override { refund -= static_cast<int64_t>(gas); }
  uint64_t GetRefund() const override { return static_cast<uint64_t>(refund); }
  bool Empty(const common::Address& a) override { return !nonEmpty.contains(a); }
  bool Exist(const common::Address& a) override { return existing.contains(a); }
  // Accounts without an entry hold a zero balance.
  Int GetBalance(const common::Address& a) override {
    auto it = balances.find(a);
    return it == balances.end() ? Int(0) : it->second;
  }
  common::Hash GetState(const common::Address& a, const common::Hash& k) override { return Get(current, a, k); }
  common::Hash GetCommittedState(const common::Address& a, const common::Hash& k) override {
    return Get(committed, a, k);
  }
  bool HasSelfDestructed(const common::Address& a) override { return destructed.contains(a); }

  // Not reached by the gas rules.
  void AddBalance(const common::Address&, const Int&) override {}
  void AddLog(std::shared_ptr<types::Log>) override {}
  void AddPreimage(const common::Hash&, common::BytesView) override {}
  void CreateAccount(const common::Address&) override {}
  common::Bytes GetCode(const common::Address&) override { return {}; }
  common::Hash GetCodeHash(const common::Address&) override { return {}; }
  int GetCodeSize(const common::Address&) override { return 0; }
  uint64_t GetNonce(const common::Address&) override { return 0; }
  common::Hash GetTransientState(const common::Address&, const common::Hash&) const override { return {}; }
  void Prepare(bool, bool, const common::Address&, const common::Address&, const common::Address*,
               std::span<const common::Address>, const types::AccessList&) override {}
  void RevertToSnapshot(int) override {}
  void SelfDestruct(const common::Address&) override {}
  void Selfdestruct6780(const common::Address&) override {}
  void SetCode(const common::Address&, common::BytesView) override {}
  void SetNonce(const common::Address&, uint64_t) override {}
  void SetState(const common::Address&, const common::Hash&, const common::Hash&) override {}
  void SetTransientState(const common::Address&, const common::Hash&, const common::Hash&) override {}
  int Snapshot() override { return 0; }
  void SubBalance(const common::Address&, const Int&) override {}

 private:
  static common::Hash Get(const std::map<std::pair<common::Address, common::Hash>, common::Hash>& m,
                          const common::Address& a, const common::Hash& k) {
    auto it = m.find({a, k});
    return it == m.end() ? common::Hash{} : it->second;
  }
};

// Fixed-address ContractRef used for both caller and callee of a Frame.
struct Ref : ContractRef {
  common::Address addr;
  explicit Ref(common::Address a) : addr(a) {}
  common::Address Address() const override { return addr; }
};

// One frame of contract Addr(0xcc), called by Addr(0xca), at block 10 of a
// chain where EIP-150 and EIP-161 start at the given blocks.
struct Frame {
  FakeState state;
  torvane::ChainConfig config;
  EVM evm;
  Ref caller{Addr(0xca)}, self{Addr(0xcc)};
  // Declared after caller and self, which are constructed first because members initialise in
  // declaration order and this constructor takes references to both.
  Contract contract;
  Stack stack;
  Memory mem;

  // A transition block of 0 makes the EIP active at the frame's block 10; nullopt leaves it unset,
  // and 11 puts it in the future.
  explicit Frame(uint64_t gas, std::optional<uint64_t> eip150 = 0, std::optional<uint64_t> eip161 = 0)
      : contract(caller, self, std::nullopt, gas) {
    EXPECT_TRUE(config.SetEIP150Transition(eip150));
    EXPECT_TRUE(config.SetEIP161abcTransition(eip161));
    evm.StateDB = &state;
    evm.chainConfig = &config;
    evm.Context.BlockNumber = 10;
    // The running contract must be warm, as it would be during a real call, for the SSTORE rules.
    state.warmAccounts.insert(self.addr);
  }
  // Operands listed from the top of the stack down.
  void Push(std::initializer_list<Int> fromTop) {
    // stack.data keeps the bottom first, so the list is reversed: Push({7, 1}) stores {1, 7}, with
    // 7 on top.
    stack.data.assign(std::rbegin(fromTop), std::rend(fromTop));
  }
  // memorySize is the memory size the operation needs; 0 means no growth is asked for.
  Result<uint64_t> Run(const gasFunc& f, uint64_t memorySize = 0) { return f(evm, contract, stack, mem, memorySize); }
};

// Each fee is the new total price minus lastGasCost: 5120 - 3 = 5117 at 1024 words, and 5127 -
// 5120 = 7 at 1025; sizes at or below the current length cost 0.
TEST(MemoryGasCost, ChargesOnlyTheIncrease) {
  Memory mem;
  struct Step {
    uint64_t size;
    uint64_t fee;
  };
  // 3 per word and words^2/512: 1 word 3, 1024 words 3072 + 2048 = 5120,
  // 1025 words 3075 + 2052 = 5127. The memory grows after each charge.
  const Step steps[] = {{0, 0}, {32, 3}, {32768, 5117}, {32768, 0}, {100, 0}, {32769, 7}};
  for (const Step& s : steps) {
    auto fee = memoryGasCost(mem, s.size);
    ASSERT_TRUE(fee.has_value()) << s.size;
    EXPECT_EQ(*fee, s.fee) << s.size;
    // Rounds the size up to whole words, as memory growth does, so the next step sees the new
    // length.
    if (s.size > mem.Len()) mem.store.resize(toWordSize(s.size) * 32);
  }
  // lastGasCost keeps the total price of the largest size charged, here 1025 words.
  EXPECT_EQ(mem.lastGasCost, 5127u);
}

TEST(MemoryGasCost, LargestPricedSize) {
  Memory mem;
  // 2^32 - 1 words, whose square over 512 still fits; one byte more is refused.
  auto fee = memoryGasCost(mem, 137438953440);  // 2^37 - 32
  ASSERT_TRUE(fee.has_value());
  const uint64_t words = 137438953440 / 32;
  EXPECT_EQ(*fee, 3 * words + words * words / 512);

  Memory fresh;
  auto over = memoryGasCost(fresh, 137438953441);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrGasUintOverflow));
  EXPECT_EQ(over.error().Message(), "gas uint64 overflow");
  // A refused charge leaves lastGasCost as it was.
  EXPECT_EQ(fresh.lastGasCost, 0u);
}

TEST(CallGas, AllButOneSixtyFourth) {
  const Int two64 = Int(1) << 64;
  struct Case {
    const char* name;
    bool eip150;
    uint64_t available, base;
    Int request;
    std::optional<uint64_t> want;  // nullopt: ErrGasUintOverflow
  };
  // The cap is the gas left after base, less a 64th of it: 64640 - 640 = 64000, less 1000 gives
  // 63000; when base reaches or passes the gas left, nothing is forwarded.
  const Case cases[] = {
      {"capped", true, 64000, 0, 100000, 63000},
      {"below the cap", true, 64000, 0, 1000, 1000},
      {"beyond 64 bits is capped", true, 64000, 0, two64, 63000},
      {"base taken first", true, 64000 + 640, 640, 100000, 63000},
      {"base above the gas left forwards nothing", true, 100, 101, 1000, 0},
      {"base equal to the gas left", true, 100, 100, 1000, 0},
      {"without EIP-150 the request stands", false, 64000, 0, 100000, 100000},
      {"without EIP-150 beyond 64 bits", false, 64000, 0, two64, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = callGas(c.eip150, c.available, c.base, c.request);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(ErrGasUintOverflow)) << c.name;
    }
  }
}

// Value transfer adds 9000 and a new account 25000.
TEST(GasCall, NewAccountAndValueSurcharges) {
  // Before the forwarded gas: the request (0) is below the cap, so the
  // result is the surcharges plus the memory fee (3 for one word).
  const common::Address target = Addr(0x77);
  struct Case {
    const char* name;
    std::optional<uint64_t> eip161;  // activation block; the frame runs at 10
    bool exists, empty;
    uint64_t value;
    uint64_t want;
  };
  // After EIP-161 the new-account charge needs both value and an empty target; before it, a
  // missing target pays it even with no value.
  const Case cases[] = {
      {"value to an empty account", 0, true, true, 1, 25000 + 9000 + 3},
      {"value to a non-empty account", 0, true, false, 1, 9000 + 3},
      {"no value to an empty account", 0, false, true, 0, 3},
      {"before EIP-161, no value to a missing account", 11, false, true, 0, 25000 + 3},
      {"before EIP-161, value to an existing empty account", std::nullopt, true, true, 1, 9000 + 3},
  };
  for (const Case& c : cases) {
    Frame f(100000, 0, c.eip161);
    if (c.exists) f.state.existing.insert(target);
    if (!c.empty) f.state.nonEmpty.insert(target);
    // Top down: requested gas 0, target address, value.
    f.Push({0, Int(0x77), c.value});
    auto gas = f.Run(gasCall, 32);
    ASSERT_TRUE(gas.has_value()) << c.name;
    EXPECT_EQ(*gas, c.want) << c.name;
    // CallGasTemp holds the gas to forward, the request of 0 here.
    EXPECT_EQ(f.evm.CallGasTemp, 0u) << c.name;
  }
}

TEST(GasCall, ForwardedGasJoinsTheCost) {
  // 73000 gas: the 9000 value surcharge leaves 64000, whose cap is 63000, far below the 2^100
  // request.
  Frame f(64000 + 9000);
  f.state.nonEmpty.insert(Addr(0x77));
  f.Push({Int(1) << 100, Int(0x77), 5});
  auto gas = f.Run(gasCall);
  ASSERT_TRUE(gas.has_value());
  EXPECT_EQ(f.evm.CallGasTemp, 63000u);  // the cap on 64000 left after 9000
  EXPECT_EQ(*gas, 9000u + 63000u);

  // Without EIP-150, a request of 2^64 cannot be forwarded whole and is refused; the stale
  // CallGasTemp of 55 is still cleared.
  Frame old(64000, std::nullopt);
  old.state.existing.insert(Addr(0x77));
  old.Push({Int(1) << 64, Int(0x77), 0});
  old.evm.CallGasTemp = 55;
  auto refused = old.Run(gasCall);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrGasUintOverflow));
  EXPECT_EQ(old.evm.CallGasTemp, 0u);
}

TEST(GasCall, VariantsChargeOnlyTheirSurcharges) {
  // CALLCODE: value but never a new account; DELEGATECALL and STATICCALL:
  // memory only. The target is missing and empty.
  struct Case {
    const char* name;
    gasFunc fn;
    uint64_t value;
    uint64_t want;
  };
  // The request of 1000 is below the cap, so it is forwarded as is and joins the cost along with
  // the 3 for one memory word.
  const Case cases[] = {
      {"CALLCODE with value", gasCallCode, 1, 9000 + 3 + 1000},
      {"CALLCODE without value", gasCallCode, 0, 3 + 1000},
      {"DELEGATECALL", gasDelegateCall, 1, 3 + 1000},
      {"STATICCALL", gasStaticCall, 1, 3 + 1000},
  };
  for (const Case& c : cases) {
    Frame f(100000);
    f.Push({1000, Int(0x77), c.value});
    auto gas = f.Run(c.fn, 32);
    ASSERT_TRUE(gas.has_value()) << c.name;
    EXPECT_EQ(*gas, c.want) << c.name;
    EXPECT_EQ(f.evm.CallGasTemp, 1000u) << c.name;
  }
}

TEST(GasCallEIP2929, ColdTargetPaysTheRestOfTheColdPrice) {
  // The request exceeds the cap, so the forwarded gas shows whether the
  // surcharge was taken before the cap was computed.
  struct Case {
    const char* name;
    bool warm;
    uint64_t frameGas;
    uint64_t forwarded, total;
  };
  // The 2500 extra gas pays the cold surcharge, so both cases have 64000 left when the cap is
  // taken and forward the same 63000.
  const uint64_t cold = 64000 + 2500;
  const Case cases[] = {
      {"warm", true, 64000, 63000, 63000},
      {"cold", false, cold, 63000, 63000 + 2500},
  };
  for (const Case& c : cases) {
    Frame f(c.frameGas);
    if (c.warm) f.state.warmAccounts.insert(Addr(0x77));
    f.state.nonEmpty.insert(Addr(0x77));
    f.Push({1000000, Int(0x77), 0});
    auto gas = f.Run(gasCallEIP2929);
    ASSERT_TRUE(gas.has_value()) << c.name;
    EXPECT_EQ(*gas, c.total) << c.name;
    EXPECT_EQ(f.evm.CallGasTemp, c.forwarded) << c.name;
    // The rule deducts the surcharge before computing the cap and restores it before returning;
    // only the returned total carries it.
    EXPECT_EQ(f.contract.Gas, c.frameGas) << c.name << ": the surcharge is given back to the frame";
    EXPECT_TRUE(f.state.warmAccounts.contains(Addr(0x77))) << c.name;
  }
}

TEST(GasCallEIP2929, FrameThatCannotPayTheSurcharge) {
  // One gas short of the 2500 cold surcharge.
  Frame f(2499);
  f.Push({0, Int(0x77), 0});
  for (const gasFunc* fn : {&gasCallEIP2929, &gasCallCodeEIP2929, &gasDelegateCallEIP2929, &gasStaticCallEIP2929}) {
    // Each failed attempt still warms the target, so it is made cold again before every variant.
    f.state.warmAccounts.erase(Addr(0x77));
    auto gas = f.Run(*fn);
    ASSERT_FALSE(gas.has_value());
    EXPECT_TRUE(gas.error().Is(ErrOutOfGas));
    EXPECT_EQ(gas.error().Message(), "out of gas");
    EXPECT_TRUE(f.state.warmAccounts.contains(Addr(0x77)));
    EXPECT_EQ(f.contract.Gas, 2499u);
  }
}

TEST(GasCallEIP2929, ErrorOfTheCallRuleKeepsTheSurchargeTaken) {
  Frame f(10000);
  f.Push({0, Int(0x77), 0});
  // A memory size of 2^37 - 31 overflows the memory fee inside the call rule, after the cold
  // surcharge was deducted, which stays taken.
  auto gas = f.Run(gasCallEIP2929, 137438953441);
  ASSERT_FALSE(gas.has_value());
  EXPECT_TRUE(gas.error().Is(ErrGasUintOverflow));
  EXPECT_EQ(f.contract.Gas, 10000u - 2500u);
}

// Restoring a slot refunds the set price minus the warm read: 2900 - 100 = 2800, 20000 - 100 =
// 19900; a cold slot adds 2100 to the gas.
TEST(GasSStore, CleanAndDirtySlots) {
  // EIP-2200 with the EIP-2929 prices: (committed, current, new) -> gas and
  // refund change, for both clearing refunds, warm and cold.
  struct Case {
    const char* name;
    uint64_t committed, current, value;
    uint64_t gas;
    int64_t refund2929, refund3529;
  };
  const Case cases[] = {
      {"clean 0 -> 1", 0, 0, 1, 20000, 0, 0},
      {"clean 1 -> 0", 1, 1, 0, 2900, 15000, 4800},
      {"clean 1 -> 2", 1, 1, 2, 2900, 0, 0},
      {"no-op 1 -> 1", 1, 1, 1, 100, 0, 0},
      {"no-op 0 -> 0", 0, 0, 0, 100, 0, 0},
      {"dirty (1, 2) back to 1", 1, 2, 1, 100, 2800, 2800},
      {"dirty (0, 1) back to 0", 0, 1, 0, 100, 19900, 19900},
      {"dirty (1, 0) to 2", 1, 0, 2, 100, -15000, -4800},
      {"dirty (1, 0) back to 1", 1, 0, 1, 100, -15000 + 2800, -4800 + 2800},
      {"dirty (1, 2) to 0", 1, 2, 0, 100, 15000, 4800},
      {"dirty (0, 1) to 2", 0, 1, 2, 100, 0, 0},
  };
  const common::Hash key = Word(7);
  for (const Case& c : cases) {
    for (bool warm : {true, false}) {
      for (auto [fn, refund] : {std::pair{&gasSStoreEIP2929, c.refund2929}, {&gasSStoreEIP3529, c.refund3529}}) {
        // 2301 is the least gas that passes the reentrancy sentry, which refuses 2300 or less.
        Frame f(2301);
        f.state.committed[{f.self.addr, key}] = Word(c.committed);
        f.state.current[{f.self.addr, key}] = Word(c.current);
        if (warm) f.state.warmSlots.insert({f.self.addr, key});
        // Slot key 7 on top, the new value below it.
        f.Push({7, c.value});
        auto gas = f.Run(*fn);
        const std::string name = std::string(c.name) + (warm ? " warm" : " cold");
        ASSERT_TRUE(gas.has_value()) << name;
        EXPECT_EQ(*gas, c.gas + (warm ? 0 : 2100)) << name;
        EXPECT_EQ(f.state.refund, refund) << name;
        EXPECT_TRUE(f.state.warmSlots.contains({f.self.addr, key})) << name;
      }
    }
  }
}

TEST(GasSStore, ReentrancySentry) {
  // The sentry check comes before the slot is warmed, so a refused SSTORE leaves the access list
  // unchanged.
  for (uint64_t gasLeft : {uint64_t{0}, uint64_t{2300}}) {
    Frame f(gasLeft);
    f.Push({7, 1});
    auto gas = f.Run(gasSStoreEIP2929);
    ASSERT_FALSE(gas.has_value()) << gasLeft;
    EXPECT_EQ(gas.error().Message(), "not enough gas for reentrancy sentry");
    EXPECT_FALSE(f.state.warmSlots.contains({f.self.addr, Word(7)})) << gasLeft;
  }
}

// With the contract itself cold, the rule ends the process with exit code 2 and the given message.
TEST(GasSStoreDeathTest, ContractAddressMissingFromTheAccessList) {
  Frame f(10000);
  f.state.warmAccounts.clear();
  f.Push({7, 1});
  EXPECT_EXIT((void)f.Run(gasSStoreEIP2929), testing::ExitedWithCode(2),
              "impossible case: address was not present in access list during sstore op");
}

TEST(GasSelfdestruct, ColdEmptyBeneficiaryAndRefunds) {
  struct Case {
    const char* name;
    bool warm, empty, hasBalance, destructed, refunds;
    uint64_t gas;
    int64_t refund;
  };
  // A cold beneficiary costs 2600, a new one 25000 only when the dying contract holds a balance;
  // the 24000 refund is given once per contract and never by the EIP-3529 rule.
  const Case cases[] = {
      {"cold, empty, with balance", false, true, true, false, true, 2600 + 25000, 24000},
      {"cold, empty, no balance", false, true, false, false, true, 2600, 24000},
      {"warm, non-empty", true, false, true, false, true, 0, 24000},
      {"already self-destructed", true, false, true, true, true, 0, 0},
      {"refunds disabled", false, true, true, false, false, 2600 + 25000, 0},
  };
  for (const Case& c : cases) {
    Frame f(100000);
    const common::Address beneficiary = Addr(0xbe);
    if (c.warm) f.state.warmAccounts.insert(beneficiary);
    if (!c.empty) f.state.nonEmpty.insert(beneficiary);
    if (c.hasBalance) f.state.balances[f.self.addr] = 1;
    if (c.destructed) f.state.destructed.insert(f.self.addr);
    // Bits above the low 160 are not part of the address.
    f.Push({(Int(1) << 200) | Int(0xbe)});
    // The refunds flag picks the EIP-2929 rule, which refunds, or the EIP-3529 rule, which does
    // not.
    auto gas = f.Run(c.refunds ? gasSelfdestructEIP2929 : gasSelfdestructEIP3529);
    ASSERT_TRUE(gas.has_value()) << c.name;
    EXPECT_EQ(*gas, c.gas) << c.name;
    EXPECT_EQ(f.state.refund, c.refund) << c.name;
    EXPECT_TRUE(f.state.warmAccounts.contains(beneficiary)) << c.name;
  }
}

TEST(MemoryCopierGas, WordsOfTheCountOperand) {
  struct Case {
    const char* name;
    const gasFunc* fn;
    size_t position;
    Int count;
    uint64_t memorySize;
    std::optional<uint64_t> want;
  };
  const Int two64 = Int(1) << 64;
  // Three gas per word of the count plus the memory fee: 33 bytes round to 2 words, giving 6; a
  // count of 2^64 does not fit and is refused.
  const Case cases[] = {
      {"33 bytes, no growth", &gasCallDataCopy, 2, 33, 0, 6},
      {"32 bytes and one word of memory", &gasCodeCopy, 2, 32, 32, 3 + 3},
      {"EXTCODECOPY reads one deeper", &gasExtCodeCopy, 3, 64, 0, 6},
      {"zero bytes", &gasMcopy, 2, 0, 0, 0},
      {"count of 2^64", &gasReturnDataCopy, 2, two64, 0, std::nullopt},
      // Rounding up would wrap to 0 words; the saturated count keeps it dear.
      {"count of 2^64 - 1", &gasCallDataCopy, 2, Int(UINT64_MAX), 0, 3 * (uint64_t{1} << 59)},
  };
  for (const Case& c : cases) {
    Frame f(100000);
    // Four operands so EXTCODECOPY's count, one deeper at Back(3), exists; Back(2) is the count
    // for the other copiers.
    f.Push({0, 0, 0, 0});
    f.stack.Back(c.position) = c.count;
    auto gas = f.Run(*c.fn, c.memorySize);
    if (c.want) {
      ASSERT_TRUE(gas.has_value()) << c.name;
      EXPECT_EQ(*gas, *c.want) << c.name;
    } else {
      ASSERT_FALSE(gas.has_value()) << c.name;
      EXPECT_TRUE(gas.error().Is(ErrGasUintOverflow)) << c.name;
    }
  }
}

TEST(StackDeathTest, OperandBelowTheBottom) {
  Frame f(100000);
  f.Push({0, 0});
  // gasCall reads the value at depth 2, which a two-item stack lacks, so the process exits with
  // code 2.
  EXPECT_EXIT((void)f.Run(gasCall), testing::ExitedWithCode(2), "stack operand 2 read from a stack of 2");
}

}  // namespace
}  // namespace quenbar::vm
