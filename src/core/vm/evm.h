// The execution record as the gas rules see it: the block and transaction
// context, the world state, the chain configuration and the gas the next
// call forwards. No interpreter runs in this system; the records carry what
// the rules read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/vm/contract.h"
#include "core/vm/interface.h"
#include "params/types/ctypes/configurator.h"
#include "uint256/uint256.h"

namespace quenbar::vm {

struct BlockContext {
  // Whether the account can pay the amount; moving it; block hashes by number.
  std::function<bool(StateDB&, const common::Address&, const uint256::Int&)> CanTransfer;
  std::function<void(StateDB&, const common::Address&, const common::Address&, const uint256::Int&)> Transfer;
  std::function<common::Hash(uint64_t)> GetHash;

  common::Address Coinbase;
  uint64_t GasLimit = 0;
  big::Int BlockNumber;
  uint64_t Time = 0;
  big::Int Difficulty;
  big::Int BaseFee;
  big::Int BlobBaseFee;
  std::optional<common::Hash> Random;  // the beacon chain's randomness, after the merge
};

struct TxContext {
  common::Address Origin;
  big::Int GasPrice;
  std::vector<common::Hash> BlobHashes;
  big::Int BlobFeeCap;
};

struct Config {
  bool NoBaseFee = false;
  bool EnablePreimageRecording = false;
  std::vector<int> ExtraEips;
  std::string EVMInterpreter;
  std::string EWASMInterpreter;
};

class Interpreter {
 public:
  virtual ~Interpreter() = default;
  [[nodiscard]] virtual bool CanRun(common::BytesView code) const = 0;
  [[nodiscard]] virtual Result<common::Bytes> Run(Contract& contract, common::BytesView input, bool readOnly) = 0;
};

struct EVM {
  vm::BlockContext Context;
  vm::TxContext TxContext;
  vm::StateDB* StateDB = nullptr;  // must outlive the record
  int depth = 0;
  const ctypes::ChainConfigurator* chainConfig = nullptr;  // must outlive the record
  vm::Config Config;
  std::vector<std::unique_ptr<Interpreter>> interpreters;
  Interpreter* interpreter = nullptr;
  std::atomic<bool> abort{false};
  uint64_t CallGasTemp = 0;  // the gas the next call opcode forwards
  std::optional<Error> CallErrorTemp;

  [[nodiscard]] const ctypes::ChainConfigurator& ChainConfig() const { return *chainConfig; }
};

}  // namespace quenbar::vm
