#pragma once
// What the standard JSON-RPC namespaces need of a chain node: the canonical chain, the pending block being
// assembled, the transaction pool, the keystore and a few settings. The full node and the simulated backend
// both offer it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth/accounts/keystore.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/core/events.hpp"
#include "eth/core/tx_pool.hpp"
#include "eth/event/chan.hpp"
#include "eth/event/subscription.hpp"

namespace eth::api {

struct PoolContent {
  std::map<Address, std::vector<Transaction>> pending, queued;  // each sorted by nonce
};

// The pending block and its state. Both are shared by every reader and never change: a reader that runs
// anything on the state works on its own copy().
struct Pending {
  std::shared_ptr<const Block> block;
  std::shared_ptr<const state::StateDB> state;
  // The build's receipts, one per transaction of block, each naming its sender (none: not known).
  std::shared_ptr<const std::vector<Receipt>> receipts;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual core::BlockChain& chain() = 0;
  virtual uint64_t networkId() const = 0;
  // The pending block on top of the head and its state, as the node's current shared snapshot (taking it never
  // builds anything); none when the node assembles nothing (the head then stands for "pending").
  virtual std::optional<Pending> pending() = 0;
  virtual Result<void> sendTx(const Transaction& tx) = 0;
  // A transaction of the pool, with the sender the pool recovered when it took it in.
  virtual std::optional<core::PooledTx> poolTransaction(const Hash& h) = 0;
  // The next nonce of an account counting its pool transactions.
  virtual uint64_t poolNonce(const Address& a) = 0;
  virtual PoolContent poolContent() = 0;
  virtual uint256 suggestGasPrice() = 0;
  virtual std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) = 0;
  virtual std::optional<Address> coinbase() = 0;
  virtual bool mining() = 0;
  virtual std::shared_ptr<accounts::KeyStore> keyStore() = 0;
  virtual uint64_t gasCap() const { return 25000000; }
  // Signing with keystore accounts over HTTP and WebSocket only when this is on.
  virtual bool insecureUnlockAllowed() const { return false; }
  virtual std::string clientVersion() const { return "vynhubd"; }
  virtual uint64_t peerCount() const { return 0; }
  virtual bool listening() const { return true; }
};

}  // namespace eth::api
