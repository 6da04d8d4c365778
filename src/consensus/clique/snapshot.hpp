#pragma once
// The voting state at one block: who may sign, who signed recently and the open votes to add or remove
// signers. Snapshots are values: apply returns a new snapshot and leaves the one it started from alone.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/params/chain_config.hpp"
#include "eth/db/kv.hpp"
#include "src/consensus/clique/seal.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::consensus::clique {

// A vote cast by a signer in one of its blocks.
struct Vote {
  eth::Address Signer;  // who voted
  uint64_t Block = 0;  // the block that carried the vote
  eth::Address Address;  // the account voted on
  bool Authorize = false;
  bool operator==(const Vote&) const = default;
};

// The running count of votes on one account.
struct Tally {
  bool Authorize = false;  // direction of the counted votes
  int Votes = 0;
  bool operator==(const Tally&) const = default;
};

class Snapshot {
 public:
  eth::params::CliqueConfig config;        // not stored; Epoch is what matters here
  std::shared_ptr<SignerCache> sigcache;  // not stored
  const vyn::log::Log* log = nullptr;     // not stored; the root logger when null

  uint64_t Number = 0;
  eth::Hash Hash;
  std::set<eth::Address> Signers;
  std::map<uint64_t, eth::Address> Recents;
  std::optional<std::vector<Vote>> Votes;  // absent (JSON null) in a new snapshot and after a checkpoint
  std::map<eth::Address, clique::Tally> Tally;

  static Snapshot newSnapshot(const eth::params::CliqueConfig& config, std::shared_ptr<SignerCache> sigcache,
                              uint64_t number, const eth::Hash& hash, const std::vector<eth::Address>& signers);
  static Result<Snapshot> loadSnapshot(const eth::params::CliqueConfig& config, std::shared_ptr<SignerCache> sigcache,
                                       const eth::db::KeyValueStore& db, const eth::Hash& hash);
  Result<void> store(eth::db::KeyValueStore& db) const;

  Snapshot copy() const;
  Result<Snapshot> apply(const std::vector<Header>& headers) const;

  // Signers in ascending byte order: the order of turns.
  std::vector<eth::Address> signers() const;
  // Whether signer is in turn at block number (never when there are no signers or it is not one).
  bool inturn(uint64_t number, const eth::Address& signer) const;

  nlohmann::ordered_json toJson() const;
  static Result<Snapshot> fromJson(const nlohmann::json& j);

  // Content equality (configuration and caches aside).
  bool sameState(const Snapshot& o) const {
    return Number == o.Number && Hash == o.Hash && Signers == o.Signers && Recents == o.Recents && Votes == o.Votes &&
           Tally == o.Tally;
  }

 private:
  bool cast(const eth::Address& address, bool authorize);
  bool uncast(const eth::Address& address, bool authorize);
  const vyn::log::Log& logger() const;
};

// Database key of the snapshot of a block: "clique-" followed by the 32 hash bytes.
Bytes snapshotKey(const eth::Hash& hash);

}  // namespace vyn::consensus::clique
