#pragma once
// What the parts of the chain protocol service share: its configuration, the transaction pool it sees, the
// limits of what one reply carries, and its log.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/core/blockchain.hpp"
#include "eth/core/events.hpp"
#include "eth/event/chan.hpp"
#include "eth/event/subscription.hpp"

namespace eth::p2p::ethproto {

// What the service needs of the transaction pool.
class TxPool {
 public:
  virtual ~TxPool() = default;
  // Transactions from peers; the pool decides which to keep.
  virtual void addRemotes(const std::vector<Transaction>& txs) = 0;
  virtual std::optional<Transaction> get(const Hash& hash) const = 0;
  // Executable transactions, announced to peers that connect.
  virtual std::vector<Transaction> pending() const = 0;
  virtual std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) = 0;
};

struct HandlerConfig {
  uint64_t networkId = 1;
  core::BlockChain* chain = nullptr;      // required
  std::shared_ptr<TxPool> txPool;         // optional
  std::chrono::milliseconds requestTimeout{10000};
  // How often to look for a better peer without being told; a head that has not moved for as long makes
  // the node ask its peers for their chains' tips.
  std::chrono::milliseconds syncInterval{2000};
  core::LogFn log;
};

// Limits of what one reply carries.
inline constexpr uint64_t kMaxHeadersServe = 1024;
inline constexpr uint64_t kMaxBodiesServe = 1024;
inline constexpr size_t kSoftResponseLimit = 2 * 1024 * 1024;
// Hashes of one request looked up at most, found or not (a request of unknown hashes costs no more).
inline constexpr size_t kMaxServeLookups = 2 * 1024;
// Announced transactions asked for in one request.
inline constexpr size_t kMaxTxFetch = 256;
inline constexpr uint64_t kMaxHeaderFetch = 192;
inline constexpr uint64_t kMaxBodyFetch = 128;
// Headers of a competing branch held in memory while walking back to a known block.
inline constexpr uint64_t kMaxBranchFetch = 2048;
// Asking a peer for the tip of its chain: headers from this far below the local head, this many.
inline constexpr uint64_t kTipProbeBack = 16;
inline constexpr uint64_t kTipProbeAmount = 64;

inline void log(const HandlerConfig& cfg, std::string_view level, std::string_view msg,
                std::vector<std::pair<std::string, std::string>> fields = {}) {
  if (cfg.log) cfg.log(level, msg, fields);
}

}  // namespace eth::p2p::ethproto
