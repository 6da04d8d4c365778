#pragma once
// Typed chain operations over a JSON-RPC client (in-process, HTTP, WebSocket or IPC). Implements the
// contract backend faces, so bindings run over any node connection. Node errors keep their code, message and
// data verbatim. Safe for use by many threads.
#include <memory>
#include <optional>

#include "eth/abi/bind/backend.hpp"
#include "eth/rpc/client.hpp"

namespace eth::ethclient {

class Client final : public bind::ContractBackend, public bind::PendingContractCaller {
 public:
  explicit Client(std::shared_ptr<rpc::Client> rpc) : rpc_(std::move(rpc)) {}
  static Result<std::shared_ptr<Client>> dial(const std::string& url);
  rpc::Client& raw() { return *rpc_; }
  void close() { rpc_->close(); }

  Result<uint64_t> chainID();
  Result<uint64_t> networkID();
  Result<uint64_t> blockNumber();
  // none: the latest block.
  Result<Header> headerByNumber(std::optional<uint64_t> number);
  Result<Header> headerByHash(const Hash& h);
  Result<Block> blockByNumber(std::optional<uint64_t> number);
  Result<Block> blockByHash(const Hash& h);
  // The transaction and whether it is still pending. "not found" when the node does not know it.
  Result<std::pair<Transaction, bool>> transactionByHash(const Hash& h);
  Result<Receipt> transactionReceipt(const Hash& h);
  Result<uint256> balanceAt(const Address& a, std::optional<uint64_t> block);
  Result<uint64_t> nonceAt(const Address& a, std::optional<uint64_t> block);
  Result<Hash> storageAt(const Address& a, const Hash& key, std::optional<uint64_t> block);

  // Contract backend faces.
  Result<Bytes> codeAt(const Address& a, std::optional<uint64_t> block) override;
  Result<Bytes> callContract(const bind::CallMsg& msg, std::optional<uint64_t> block) override;
  Result<Bytes> pendingCodeAt(const Address& a) override;
  Result<Bytes> pendingCallContract(const bind::CallMsg& msg) override;
  Result<uint64_t> pendingNonceAt(const Address& a) override;
  Result<uint256> suggestGasPrice() override;
  Result<uint64_t> estimateGas(const bind::CallMsg& msg) override;
  Result<void> sendTransaction(const Transaction& tx) override;
  Result<std::vector<Log>> filterLogs(const bind::FilterQuery& q) override;
  Result<std::shared_ptr<event::Subscription>> subscribeFilterLogs(const bind::FilterQuery& q,
                                                                   std::shared_ptr<event::Chan<Log>> sink) override;
  Result<std::shared_ptr<event::Subscription>> subscribeNewHead(std::shared_ptr<event::Chan<Header>> sink);

 private:
  Result<std::string> call(const std::string& method, const std::vector<std::string>& params);
  std::shared_ptr<rpc::Client> rpc_;
};

// JSON forms of the node's answers.
Result<Header> parseHeader(std::string_view json);
Result<Block> parseBlock(std::string_view json);
Result<Log> parseLog(std::string_view json);
Result<Receipt> parseReceipt(std::string_view json);
std::string callMsgJson(const bind::CallMsg& msg);
std::string filterQueryJson(const bind::FilterQuery& q);

}  // namespace eth::ethclient
