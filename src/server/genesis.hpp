#pragma once
// The genesis of a chain of vynhubd nodes: its parameters, the built-in base genesis, the Clique signer list
// in the extra-data, the initial balances, and the enc-block (Base64 of the gzip-compressed genesis JSON) in
// which one operator hands the genesis to the other nodes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "eth/core/genesis.hpp"
#include "eth/node/node.hpp"
#include "src/errors/errors.hpp"

namespace vyn::util::settings {
class Registry;
}

namespace vyn::server {

struct GenesisConfig {
  std::string EncBlock;                 // when set, the other fields are not used
  std::string Amount;                   // given to every keystore account that is not a validator; may be empty
  std::vector<std::string> Validators;  // Clique signers in order, hexadecimal addresses
  std::string ValidatorsAmount;         // given to every validator
  uint64_t Gaslimit = 0;
  uint64_t ChainId = 0;
  uint64_t BlockTime = 0;               // Clique period, seconds
  uint64_t Epoch = 0;                   // Clique epoch, blocks
};

// The development defaults of SetGenesisConfig.
inline constexpr std::string_view kDevAmount = "200ether";
inline constexpr std::string_view kDevValidatorsAmount = "400ether";

// The parameters from the keys genesis.* (dev: the development defaults where a value is empty).
// Errors: the number parser's, "validators are NOT provided", and for a negative chain id.
errors::Result<GenesisConfig> SetGenesisConfig(const util::settings::Registry& reg, bool dev);

// The base genesis: every rule set through Istanbul at block 0, chain id 955301, Clique period 0 and epoch
// 1000, gas limit 20000000, difficulty 1, no balances.
eth::core::Genesis loadDefaultGenesis();

// Extra-data of a Clique genesis: 32 zero bytes, the signers' addresses, 65 zero bytes.
eth::Bytes CliqueExtraData(const std::vector<eth::Address>& signers);
// The signers of a Clique genesis extra-data. Errors: "extra-data 32 byte vanity prefix missing",
// "extra-data 65 byte signature suffix missing", "invalid signer list in extra data".
errors::Result<std::vector<eth::Address>> ExtraDataSigners(eth::BytesView extra);

struct EncBlock {
  std::string text;
  eth::core::Genesis genesis;
};
// Builds the genesis from the parameters and the keystore of the node configuration, and its enc-block.
errors::Result<EncBlock> CreateEncBlock(const GenesisConfig& gc, const eth::node::Config& nc);
// The enc-block of a genesis.
errors::Result<std::string> EncodeGenesis(const eth::core::Genesis& g);
// The genesis of an enc-block. Errors: "enc_block is NOT provided", then the Base64, gzip and JSON readers'.
errors::Result<eth::core::Genesis> GetGenesis(std::string_view encBlock);

// The folder ".ethereum" in the user's home folder.
std::string DefaultDataDir();
// An empty text keeps the configuration's data directory; another must exist and becomes it unchanged
// ("'datadir' path does not exist: <path>").
errors::Result<void> CheckDataDirParam(const std::string& dataDir, eth::node::Config& cfg);
// The node configuration of the offline commands: the default one with the data directory checked (or the
// default data directory), the name "vynhubd" and "eth" and "vyn" added to the HTTP namespaces.
errors::Result<eth::node::Config> SetDefaultNodeConfig(const std::string& dataDir);

// Initialises "chaindata" and "lightchaindata" of the data directory from the enc-block of the parameters or
// from a genesis built from them. overwrite removes the node's instance folder first; it refuses while the
// node database "vyn-data" exists unless force is set too (it may hold access charges not yet settled).
errors::Result<void> InitNode(const GenesisConfig& gc, const eth::node::Config& nc, bool overwrite, bool force = false);
// Writes the genesis into new databases, or stores its chain configuration in databases holding the same
// genesis block.
errors::Result<void> InitNodeWithGenesis(const eth::core::Genesis& g, const eth::node::Config& nc);

struct StoredGenesis {
  eth::Header header;
  eth::Hash hash;
  eth::params::ChainConfig config;
};
errors::Result<StoredGenesis> ReadGenesisBlockDB(const eth::db::KeyValueStore& db);

}  // namespace vyn::server
