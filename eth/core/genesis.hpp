#pragma once
// The genesis: the chain's first block with its configuration and initial accounts, its common JSON form
// (config, nonce, timestamp, extraData, gasLimit, difficulty, mixHash, coinbase, alloc, number, gasUsed,
// parentHash), and setting up a chain database from it.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "eth/common/address.hpp"
#include "eth/common/uint256.hpp"
#include "eth/params/chain_config.hpp"
#include "eth/db/kv.hpp"
#include "eth/types/block.hpp"

namespace eth::core {

inline constexpr uint64_t kGenesisGasLimit = 4712388;  // gas limit when the genesis gives none
inline constexpr uint64_t kGenesisDifficulty = 131072;  // difficulty when the genesis gives none

struct GenesisAccount {
  Bytes code;
  std::map<Hash, Hash> storage;
  uint256 balance;
  uint64_t nonce = 0;
  bool operator==(const GenesisAccount&) const = default;
};

struct Genesis {
  params::ChainConfig config;
  uint64_t nonce = 0;
  uint64_t timestamp = 0;
  Bytes extraData;
  uint64_t gasLimit = 0;
  std::optional<uint256> difficulty;
  Hash mixHash;
  Address coinbase;
  std::map<Address, GenesisAccount> alloc;
  uint64_t number = 0;
  uint64_t gasUsed = 0;
  Hash parentHash;

  // The genesis block; its state is written to store (a throw-away memory store when null).
  Result<Block> toBlock(db::KeyValueStore* store = nullptr) const;
  Result<Hash> hash() const;

  nlohmann::ordered_json toJson() const;
  static Result<Genesis> fromJson(const nlohmann::json& j);
  static Result<Genesis> parse(std::string_view text);
  bool operator==(const Genesis&) const = default;
};

inline constexpr const char* kErrNoGenesis = "genesis has no chain configuration";

struct SetupResult {
  params::ChainConfig config;
  Hash genesisHash;
};

// Sets up db for genesis: an empty database gets the genesis block, its state and its configuration; a
// database with another genesis block is refused ("database contains incompatible genesis (have X, want
// Y)"); one with the same block gets the given configuration unless it conflicts with blocks already
// written. Without a genesis, the stored configuration is returned.
Result<SetupResult> setupGenesisBlock(db::KeyValueStore& db, const Genesis* genesis);

}  // namespace eth::core
