/*
 * Wraps the JSON-RPC client as a ChainClient and classifies the errors of submitted transactions.
 * Calls are forwarded to the wrapped client, with two adjustments: lookups by transaction hash
 * turn "not found" into an empty optional, and a failed send passes through SubmissionFailure.
 * That function relies on RefusalOf to tell a node's refusal from a failure that gives no verdict.
 * The makers at the end produce such clients on demand, by dialling a URL or by attaching to a
 * node in the same process.
 */
#include "src/server/trans/client.hpp"

#include "eth/core/state_transition.hpp"
#include "eth/core/tx_pool.hpp"
#include "eth/ethclient/client.hpp"
#include "src/server/trans/submission.hpp"

namespace vyn::server::trans {

namespace {

// Shares ownership of the wrapped client, which must not be null because the methods dereference
// it unchecked. close() closes that shared client, so it affects other holders of the same pointer
// too.
class RpcChainClient final : public ChainClient {
 public:
  explicit RpcChainClient(std::shared_ptr<eth::ethclient::Client> c) : c_(std::move(c)) {}

  eth::Result<eth::Bytes> codeAt(const eth::Address& a, std::optional<uint64_t> block) override { return c_->codeAt(a, block); }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& msg, std::optional<uint64_t> block) override {
    return c_->callContract(msg, block);
  }
  eth::Result<eth::Bytes> pendingCodeAt(const eth::Address& a) override { return c_->pendingCodeAt(a); }
  eth::Result<uint64_t> pendingNonceAt(const eth::Address& a) override { return c_->pendingNonceAt(a); }
  eth::Result<eth::uint256> suggestGasPrice() override { return c_->suggestGasPrice(); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg& msg) override { return c_->estimateGas(msg); }
  eth::Result<void> sendTransaction(const eth::Transaction& tx) override {
    auto sent = c_->sendTransaction(tx);
    // The error is adjusted here, at the single point where sends leave this class, so callers
    // receive a delivery state that already takes refusals into account.
    if (!sent) return std::unexpected(SubmissionFailure(std::move(sent.error())));
    return sent;
  }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override { return c_->filterLogs(q); }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    return c_->subscribeFilterLogs(q, std::move(sink));
  }

  eth::Result<uint64_t> networkID() override { return c_->networkID(); }
  eth::Result<uint64_t> chainID() override { return c_->chainID(); }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t> number) override { return c_->headerByNumber(number); }
  eth::Result<eth::uint256> balanceAt(const eth::Address& a, std::optional<uint64_t> block) override {
    return c_->balanceAt(a, block);
  }
  eth::Result<uint64_t> nonceAt(const eth::Address& a, std::optional<uint64_t> block) override {
    return c_->nonceAt(a, block);
  }
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash& tx) override {
    auto r = c_->transactionReceipt(tx);
    if (!r) {
      // Not found is an ordinary answer while a transaction is unmined, so it becomes a successful
      // empty optional. Other failures stay errors, which lets a caller that polls tell "not yet"
      // from "could not ask".
      if (r.error().is(eth::ErrorKind::NotFound)) return std::optional<eth::Receipt>{};
      return std::unexpected(r.error());
    }
    return std::optional<eth::Receipt>(std::move(*r));
  }
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash& tx) override {
    auto r = c_->transactionByHash(tx);
    if (!r) {
      // As with receipts, an unknown hash is a successful empty result. The bool in a found pair
      // says whether the transaction is still pending.
      if (r.error().is(eth::ErrorKind::NotFound)) return std::optional<std::pair<eth::Transaction, bool>>{};
      return std::unexpected(r.error());
    }
    return std::optional<std::pair<eth::Transaction, bool>>(std::move(*r));
  }
  void close() override { c_->close(); }

 private:
  std::shared_ptr<eth::ethclient::Client> c_;
};

}  // namespace

// The order of the checks matters. The two kinds that stand for refusals are tested first, because
// the general test on kind that follows would turn them into None; only errors with no kind but
// with a code get as far as the text comparison.
Refusal RefusalOf(const eth::Error& e) {
  if (e.is(eth::ErrorKind::NonceTooHigh)) return Refusal::NonceTooHigh;
  if (e.is(eth::ErrorKind::GasLimitReached)) return Refusal::GasLimit;
  // A kind of its own is a failure of the way to the node, not the node's verdict.
  if (e.kind != eth::ErrorKind::None) return Refusal::None;
  // The node answers its refusals as JSON-RPC errors with a code; an error object behind a server error status
  // comes without one (eth/rpc's HTTP client drops it): it may be a gateway's, whatever its words.
  if (e.code == 0) return Refusal::None;
  // The node's own texts start its message; some nodes add details after them ("nonce too low: next nonce 7").
  static const std::pair<std::string_view, Refusal> texts[] = {
      {eth::core::kErrAlreadyKnown, Refusal::AlreadyKnown},
      {"known transaction", Refusal::AlreadyKnown},  // the same, in the words of older nodes of the family
      {eth::core::kErrNonceTooLow, Refusal::NonceTooLow},
      {eth::core::kErrNonceTooHigh, Refusal::NonceTooHigh},
      {eth::core::kErrInsufficientFunds, Refusal::InsufficientFunds},
      {eth::core::kErrUnderpriced, Refusal::Underpriced},
      {eth::core::kErrReplaceUnderpriced, Refusal::Underpriced},
      {eth::core::kErrOversizedData, Refusal::Oversized},
      {eth::core::kErrTxGasLimit, Refusal::GasLimit},
      {eth::core::kErrIntrinsicGas, Refusal::GasLimit},
      {eth::core::kErrTxPoolOverflow, Refusal::PoolFull},
      {eth::core::kErrInvalidSender, Refusal::InvalidSender},
  };
  // Rows are tried in order and must match at the start of the message. "known transaction: ab"
  // fits the AlreadyKnown row, while "unknown transaction" does not fit it although it contains
  // the same words.
  for (const auto& [text, r] : texts)
    if (e.message.starts_with(text)) return r;
  // The node did answer with a coded error, but in words not listed above, so the sender learns no
  // specific reason.
  return Refusal::None;
}

// Changes only errors whose delivery is still Unknown and that carry no recognised refusal; those
// become Unanswered. A recognised refusal, or a delivery state that was already set, passes
// through untouched.
eth::Error SubmissionFailure(eth::Error e) {
  if (e.delivery == eth::Delivery::Unknown && RefusalOf(e) == Refusal::None) e.delivery = eth::Delivery::Unanswered;
  return e;
}

std::string_view RefusalText(Refusal r) {
  // There is no default case, so compilers can warn when a new Refusal lacks a text. The return
  // after the switch covers values outside the enumeration.
  switch (r) {
    case Refusal::None: return "none";
    case Refusal::AlreadyKnown: return "already known";
    case Refusal::NonceTooLow: return "nonce too low";
    case Refusal::NonceTooHigh: return "nonce too high";
    case Refusal::InsufficientFunds: return "insufficient funds";
    case Refusal::Underpriced: return "underpriced";
    case Refusal::Oversized: return "oversized";
    case Refusal::GasLimit: return "gas limit";
    case Refusal::PoolFull: return "pool full";
    case Refusal::InvalidSender: return "invalid sender";
  }
  return "none";
}

ClientPtr NewRpcClient(std::shared_ptr<eth::ethclient::Client> c) { return std::make_shared<RpcChainClient>(std::move(c)); }

// Nothing is dialled until the maker is called, and each call opens a new connection. The lambda
// owns its copy of the URL, so the maker can outlive the caller's string.
ClientMaker DialMaker(std::string url) {
  return [url = std::move(url)]() -> errors::Result<ClientPtr> {
    auto c = eth::ethclient::Client::dial(url);
    if (!c) return std::unexpected(errors::Str(c.error().message));
    return NewRpcClient(*c);
  };
}

ClientMaker InProcMaker(std::function<std::shared_ptr<eth::rpc::Client>()> attach) {
  return [attach = std::move(attach)]() -> errors::Result<ClientPtr> {
    // attach runs on each call rather than once, so the maker follows the node's current state: a
    // null result gives an error now, and a later call can still succeed.
    auto rpc = attach();
    if (!rpc) return std::unexpected(errors::Str("no in-process client: the node is not running"));
    return NewRpcClient(std::make_shared<eth::ethclient::Client>(std::move(rpc)));
  };
}

}  // namespace vyn::server::trans
