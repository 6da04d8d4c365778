#pragma once
// The chain client of the views: a contract backend for the bindings' view calls, and the chain queries
// beside them (balance and code at the latest block). Any client of the chain library that offers these
// (the JSON-RPC client, the simulated chain) fits through ChainClientOf.
#include <memory>
#include <optional>

#include "eth/abi/bind/backend.hpp"
#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"

namespace vyn::blockchain::ethmodel {

class ChainClient {
 public:
  virtual ~ChainClient() = default;
  virtual std::shared_ptr<eth::bind::ContractBackend> Backend() = 0;
  virtual eth::Result<eth::uint256> BalanceAt(const eth::Address& a) = 0;
  virtual eth::Result<eth::Bytes> CodeAt(const eth::Address& a) = 0;
};

template <class T>
class ChainClientOf final : public ChainClient {
 public:
  explicit ChainClientOf(std::shared_ptr<T> c) : c_(std::move(c)) {}
  std::shared_ptr<eth::bind::ContractBackend> Backend() override { return c_; }
  eth::Result<eth::uint256> BalanceAt(const eth::Address& a) override { return c_->balanceAt(a, std::nullopt); }
  eth::Result<eth::Bytes> CodeAt(const eth::Address& a) override { return c_->codeAt(a, std::nullopt); }

 private:
  std::shared_ptr<T> c_;
};

template <class T>
std::shared_ptr<ChainClient> NewChainClient(std::shared_ptr<T> c) {
  return std::make_shared<ChainClientOf<T>>(std::move(c));
}

}  // namespace vyn::blockchain::ethmodel
