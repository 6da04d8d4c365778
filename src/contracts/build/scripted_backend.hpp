#pragma once
// A contract backend for binding tests: answers as scripted and records what it was asked. Watches hand the
// test the sink that the contract layer gave, and a subscription whose end the test decides.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "eth/abi/bind/backend.hpp"

namespace vyn::contracts::build::testing {

struct ScriptedSub : eth::event::Subscription {
  eth::event::Chan<eth::Error> errs{1};
  void unsubscribe() override { errs.close(); }
  eth::event::Chan<eth::Error>& err() override { return errs; }
};

struct ScriptedBackend : eth::bind::ContractBackend {
  std::map<eth::Address, eth::Bytes> code;
  eth::Bytes answer;  // of every call
  uint64_t nonce = 0;
  std::optional<eth::Error> filterErr;
  std::vector<eth::Log> logs;  // what a log query finds

  // Recorded requests.
  std::vector<eth::bind::CallMsg> calls;
  std::vector<eth::Transaction> sent;
  std::vector<eth::bind::FilterQuery> queries;
  std::mutex mu;

  // The last watch: the contract layer's log queue and the subscription feeding it.
  std::shared_ptr<eth::event::Chan<eth::Log>> watchLogs;
  std::shared_ptr<ScriptedSub> watchSub;

  eth::Result<eth::Bytes> codeAt(const eth::Address& a, std::optional<uint64_t>) override {
    auto it = code.find(a);
    return it == code.end() ? eth::Bytes{} : it->second;
  }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& m, std::optional<uint64_t>) override {
    calls.push_back(m);
    return answer;
  }
  eth::Result<eth::Bytes> pendingCodeAt(const eth::Address& a) override { return codeAt(a, std::nullopt); }
  eth::Result<uint64_t> pendingNonceAt(const eth::Address&) override { return nonce; }
  eth::Result<eth::uint256> suggestGasPrice() override { return eth::uint256(1000000000); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg&) override { return 100000; }
  eth::Result<void> sendTransaction(const eth::Transaction& tx) override {
    sent.push_back(tx);
    return {};
  }
  // Log queries run on the contract layer's own task.
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override {
    std::lock_guard lk(mu);
    queries.push_back(q);
    if (filterErr) return std::unexpected(*filterErr);
    return logs;
  }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    std::lock_guard lk(mu);
    queries.push_back(q);
    watchLogs = std::move(sink);
    watchSub = std::make_shared<ScriptedSub>();
    return watchSub;
  }
};

// Transaction options that sign by passing the transaction through unchanged.
inline eth::bind::TransactOpts passThroughSigner(const eth::Address& from) {
  eth::bind::TransactOpts o;
  o.from = from;
  o.signer = [](const eth::Address&, const eth::Transaction& tx) -> eth::Result<eth::Transaction> { return tx; };
  return o;
}

}  // namespace vyn::contracts::build::testing
