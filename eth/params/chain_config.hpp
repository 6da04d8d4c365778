#pragma once
// The chain configuration: chain id, the blocks at which each rule set starts, and the Clique settings.
// Its JSON form is the common genesis-file "config" object.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "eth/common/address.hpp"
#include "eth/common/error.hpp"
#include "eth/vm/rules.hpp"

namespace eth::params {

struct CliqueConfig {
  uint64_t period = 0;  // seconds between blocks
  uint64_t epoch = 0;   // blocks between checkpoints
  bool disableEIP3436 = false;
  bool operator==(const CliqueConfig&) const = default;
};

struct ChainConfig {
  uint64_t chainId = 0;
  std::optional<uint64_t> homesteadBlock;
  std::optional<uint64_t> daoForkBlock;
  bool daoForkSupport = false;
  std::optional<uint64_t> eip150Block;
  Hash eip150Hash;
  std::optional<uint64_t> eip155Block;
  std::optional<uint64_t> eip158Block;
  std::optional<uint64_t> byzantiumBlock;
  std::optional<uint64_t> constantinopleBlock;
  std::optional<uint64_t> petersburgBlock;
  std::optional<uint64_t> istanbulBlock;
  std::optional<CliqueConfig> clique;

  // Every rule set through Istanbul active from block 0.
  static ChainConfig allAtGenesis(uint64_t chainId);

  static bool active(const std::optional<uint64_t>& fork, uint64_t number) { return fork && *fork <= number; }
  bool isHomestead(uint64_t n) const { return active(homesteadBlock, n); }
  bool isEIP150(uint64_t n) const { return active(eip150Block, n); }
  bool isEIP155(uint64_t n) const { return active(eip155Block, n); }
  bool isEIP158(uint64_t n) const { return active(eip158Block, n); }
  bool isByzantium(uint64_t n) const { return active(byzantiumBlock, n); }
  bool isIstanbul(uint64_t n) const { return active(istanbulBlock, n); }
  // The machine's rule set at block n (Homestead is the oldest one the machine runs).
  vm::Rules rules(uint64_t n) const;

  // Whether a chain written under this configuration up to block head may continue under next. The error
  // names the first fork whose block changed within the written part of the chain.
  Result<void> checkCompatible(const ChainConfig& next, uint64_t head) const;

  nlohmann::ordered_json toJson() const;
  static Result<ChainConfig> fromJson(const nlohmann::json& j);
  std::string str() const { return toJson().dump(); }
  bool operator==(const ChainConfig&) const = default;
};

}  // namespace eth::params
