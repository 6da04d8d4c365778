#pragma once
// Proof-of-authority consensus: a set of authorised signers seals blocks in turn, votes carried in block
// headers add and remove signers, snapshots of the voting state are cached and saved at checkpoints, and
// competing heads are decided by total difficulty, number, turn order and hash.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "eth/consensus/engine.hpp"
#include "eth/params/chain_config.hpp"
#include "eth/db/kv.hpp"
#include "src/consensus/clique/arc_cache.hpp"
#include "src/consensus/clique/seal.hpp"
#include "src/consensus/clique/snapshot.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::consensus::clique {

// Signs data (the RLP of a header's seal fields) for an account: the 65-byte signature of its Keccak-256 hash.
using SignerFn = std::function<Result<Bytes>(const eth::Address& account, std::string_view mimeType, BytesView data)>;

inline constexpr const char* kMimetypeClique = "application/x-clique-header";

// What the engine takes from its surroundings; tests replace these.
struct Options {
  // Wall clock (default: the system clock).
  std::function<std::chrono::system_clock::time_point()> now;
  // A uniform draw in [0, n) for n > 0 (default: the process-wide generator).
  std::function<uint64_t(uint64_t n)> randN;
  // Where messages go (default: the root logger).
  const vyn::log::Log* log = nullptr;
};

// The extra wait of a block sealed out of turn: 500 ms plus a random share below (signers / 2) × 500 ms.
// Returns the random share drawn and the total wait added.
struct Wiggle {
  std::chrono::nanoseconds rand{0};
  std::chrono::nanoseconds extra{0};
};
Wiggle outOfTurnWiggle(size_t signers, const std::function<uint64_t(uint64_t)>& randN);

// Difficulty of the next block for signer: in turn at snapshot number + 1 or not.
eth::uint256 CalcDifficulty(const Snapshot& snap, const eth::Address& signer);

// A 32-byte hash read as a 256-bit number, most significant byte first; the all-zero hash is refused.
Result<eth::uint256> hashToUint256(const eth::Hash& hash);

struct Status {
  double InturnPercent = 0;
  std::map<eth::Address, int> SigningStatus;
  uint64_t NumBlocks = 0;
};

class Clique final : public eth::consensus::Engine {
 public:
  Clique(const eth::params::CliqueConfig& config, eth::db::KeyValueStore& db, Options options = {});
  ~Clique() override;
  static std::shared_ptr<Clique> New(const eth::params::CliqueConfig& config, eth::db::KeyValueStore& db,
                                     Options options = {}) {
    return std::make_shared<Clique>(config, db, std::move(options));
  }
  const eth::params::CliqueConfig& Config() const { return config_; }

  // Sets the sealing account and its signing operation.
  void Authorize(const eth::Address& signer, SignerFn signFn);

  Result<eth::Address> author(const Header& header) override;
  // The authorised signer (nullopt before Authorize).
  std::optional<eth::Address> sealer() const override;
  Result<void> verifyHeader(eth::consensus::ChainHeaderReader& chain, const Header& header, bool seal) override;
  eth::consensus::VerifyHandle verifyHeaders(eth::consensus::ChainHeaderReader& chain, std::vector<Header> headers,
                                             std::vector<bool> seals) override;
  Result<void> verifyUncles(eth::consensus::ChainReader& chain, const eth::Block& block) override;
  Result<void> verifySeal(eth::consensus::ChainHeaderReader& chain, const Header& header) override;
  Result<void> prepare(eth::consensus::ChainHeaderReader& chain, Header& header) override;
  void finalize(eth::consensus::ChainHeaderReader& chain, Header& header, eth::state::StateDB& state,
                const std::vector<eth::Transaction>& txs, const std::vector<Header>& uncles) override;
  Result<eth::Block> finalizeAndAssemble(eth::consensus::ChainHeaderReader& chain, Header& header,
                                         eth::state::StateDB& state, const std::vector<eth::Transaction>& txs,
                                         const std::vector<Header>& uncles,
                                         const std::vector<eth::Receipt>& receipts) override;
  Result<void> seal(eth::consensus::ChainHeaderReader& chain, const eth::Block& block,
                    std::shared_ptr<eth::consensus::SealResults> results, std::stop_token stop) override;
  eth::Hash sealHash(const Header& header) override { return SealHash(header); }
  std::optional<eth::uint256> calcDifficulty(eth::consensus::ChainHeaderReader& chain, uint64_t time,
                                             const Header& parent) override;
  std::vector<eth::rpc::API> apis(eth::consensus::ChainHeaderReader& chain) override;
  Result<void> close() override;
  Result<bool> electCanonical(eth::consensus::ChainHeaderReader& chain, const eth::uint256& currentTD,
                              const eth::uint256& proposedTD, Header current, Header proposed) override;

  // Fork choice rules 3 and 4 and the rule-3 author preference (the zero address for a tie).
  Result<bool> Eip3436Rule3rule4(eth::consensus::ChainHeaderReader& chain, const Header& current,
                                 const Header& proposed);
  Result<eth::Address> Eip3436Rule3(eth::consensus::ChainHeaderReader& chain, const Header& current,
                                    const Header& proposed);
  Result<bool> Eip3436Rule4(const Header& current, const Header& proposed);

  // The voting snapshot at block (number, hash); parents are headers not yet in the chain, oldest first,
  // ending with the block's own parent chain.
  Result<std::shared_ptr<const Snapshot>> snapshot(eth::consensus::ChainHeaderReader& chain, uint64_t number,
                                                   const eth::Hash& hash, std::span<const Header> parents = {});

  // The engine's own votes to cast (address -> authorise).
  std::map<eth::Address, bool> Proposals() const;
  void Propose(const eth::Address& address, bool auth);
  void Discard(const eth::Address& address);
  Result<Status> GetStatus(eth::consensus::ChainHeaderReader& chain);

  // Drops the in-memory snapshots and signers (the database keeps its checkpoints).
  void clearCaches();

 private:
  Result<void> verifyHeaderWith(eth::consensus::ChainHeaderReader& chain, const Header& header,
                                std::span<const Header> parents);
  Result<void> verifyCascadingFields(eth::consensus::ChainHeaderReader& chain, const Header& header,
                                     std::span<const Header> parents);
  Result<void> verifySealWith(eth::consensus::ChainHeaderReader& chain, const Header& header,
                              std::span<const Header> parents);
  std::chrono::system_clock::time_point now() const;
  uint64_t randN(uint64_t n) const;
  const vyn::log::Log& logger() const;
  eth::Address currentSigner() const;
  void startTask(std::function<void(std::stop_token)> fn);

  eth::params::CliqueConfig config_;
  eth::db::KeyValueStore& db_;
  Options options_;
  std::shared_ptr<ArcCache<eth::Hash, std::shared_ptr<const Snapshot>>> recents_;
  std::shared_ptr<SignerCache> signatures_;

  mutable std::shared_mutex lock_;  // guards signer_, signFn_ and proposals_
  std::map<eth::Address, bool> proposals_;
  eth::Address signer_;
  SignerFn signFn_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu_;
  bool closed_ = false;
  std::vector<Task> tasks_;
};

}  // namespace vyn::consensus::clique
