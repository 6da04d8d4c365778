#pragma once
// The chain client of the transaction manager and the contract operations: the contract backend faces plus
// the reads they need beside them. Each operation opens its own client through a ClientMaker and closes it
// when done; the transaction manager keeps one for its waits.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "eth/abi/bind/backend.hpp"
#include "src/blockchain/ethmodel/chain_client.hpp"
#include "src/errors/errors.hpp"

namespace eth::ethclient {
class Client;
}
namespace eth::rpc {
class Client;
}

namespace vyn::server::trans {

class ChainClient : public eth::bind::ContractBackend {
 public:
  virtual eth::Result<uint64_t> networkID() = 0;
  virtual eth::Result<uint64_t> chainID() = 0;
  // none: the latest block.
  virtual eth::Result<eth::Header> headerByNumber(std::optional<uint64_t> number) = 0;
  virtual eth::Result<eth::uint256> balanceAt(const eth::Address& a, std::optional<uint64_t> block) = 0;
  virtual eth::Result<uint64_t> nonceAt(const eth::Address& a, std::optional<uint64_t> block) = 0;
  // None while the transaction is not mined (or unknown).
  virtual eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash& tx) = 0;
  // The transaction and whether it is still pending; none when the node does not know it.
  virtual eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash& tx) = 0;
  virtual void close() = 0;
};

// The node's refusals of a submission that a sender tells apart. Only the node's own error answer carries one;
// any other failure (a transport error, a status, an answer that cannot be read) is None. A refusal says what
// the node thought of the transaction when it answered, not where the transaction is: the sender still asks
// the node for it by hash (SendOutcome in trans_man.hpp), and AlreadyKnown means the node has it.
enum class Refusal {
  None,
  AlreadyKnown,       // the node holds a transaction of this hash
  NonceTooLow,        // the account's nonce has passed the transaction's
  NonceTooHigh,
  InsufficientFunds,
  Underpriced,        // below the node's price floor, or a replacement that does not pay enough more
  Oversized,          // the transaction's data is larger than the node takes
  GasLimit,           // more gas than a block holds, or less than the transaction needs
  PoolFull,
  InvalidSender,
};
// The refusal the error is: by its kind where the chain library gives one, else, for the node's error answer (one
// with a JSON-RPC code), by its text (the texts every node of this family answers with). The one place where a
// send's error is classified.
Refusal RefusalOf(const eth::Error& e);
std::string_view RefusalText(Refusal r);  // "none", "already known", "nonce too low", ...

using ClientPtr = std::shared_ptr<ChainClient>;
using ClientMaker = std::function<errors::Result<ClientPtr>()>;

// A chain client over the chain library's typed JSON-RPC client.
ClientPtr NewRpcClient(std::shared_ptr<eth::ethclient::Client> c);
// A maker that dials the URL (HTTP, WebSocket or IPC path) for every client.
ClientMaker DialMaker(std::string url);
// A maker of in-process clients (the daemon: its node's attach()).
ClientMaker InProcMaker(std::function<std::shared_ptr<eth::rpc::Client>()> attach);

// The client as the chain client of the shared views (tenant and group views, method probes).
inline std::shared_ptr<blockchain::ethmodel::ChainClient> ViewClient(ClientPtr c) {
  return blockchain::ethmodel::NewChainClient(std::move(c));
}

// Closes a client when it goes out of scope.
class ClientCloser {
 public:
  explicit ClientCloser(ClientPtr c) : c_(std::move(c)) {}
  ~ClientCloser() {
    if (c_) c_->close();
  }
  ClientCloser(const ClientCloser&) = delete;
  ClientCloser& operator=(const ClientCloser&) = delete;

 private:
  ClientPtr c_;
};

}  // namespace vyn::server::trans
