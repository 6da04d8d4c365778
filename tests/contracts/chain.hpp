#pragma once
// A simulated chain for contract tests: a few funded accounts with known keys, transactions sent through the
// generated bindings and sealed one block each, and small helpers for receipts, words and signatures.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "eth/abi/bind/generated.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/sim/backend.hpp"
#include "src/server/precomp/precomp.hpp"

namespace vyn::tests::contracts {

using eth::Address;
using eth::BigInt;
using eth::Bytes;
using Word = std::array<uint8_t, 32>;

struct Account {
  eth::PrivateKey key;
  Address addr;
};

// The node's precompiled contracts (identifier texts at 0x..ff, the token reader at 0x..fe), registered in the
// process as a node registers them, on a network without the legacy identifier answer.
inline void registerNodePrecompiles() {
  struct Context final : server::precomp::IChainContext {
    int64_t CurrentBlock() const override { return 0; }
    uint64_t NetworkId() const override { return 955101; }
  };
  static std::once_flag once;
  std::call_once(once, [] { server::precomp::RegisterPrecompiles(std::make_shared<Context>()); });
}

class Chain {
 public:
  // Accounts 0..n-1 (test keys 1..n), each with 1000 ether, beside the given genesis accounts; a block gas
  // limit that fits large batches.
  explicit Chain(int accounts = 6, std::map<Address, eth::core::GenesisAccount> alloc = {}) {
    registerNodePrecompiles();
    for (int i = 0; i < accounts; ++i) {
      auto k = eth::engines::testing::testKey(uint8_t(i + 1));
      alloc[k.address()] = {.balance = eth::engines::testing::ether(1000)};
      acct.push_back({k, k.address()});
    }
    sim = eth::sim::SimulatedBackend::create(std::move(alloc), 30'000'000);
  }

  eth::bind::TransactOpts opts(const Account& a) const {
    eth::bind::TransactOpts o;
    o.from = a.addr;
    o.signer = eth::bind::keySigner(a.key, sim->chainId());
    return o;
  }
  eth::bind::CallOpts from(const Account& a) const {
    eth::bind::CallOpts o;
    o.from = a.addr;
    return o;
  }

  // Seals the block of a sent transaction and answers its receipt; a refused send is the error.
  eth::Result<eth::Receipt> mine(const eth::Result<eth::Transaction>& tx) {
    if (!tx) return std::unexpected(tx.error());
    if (auto c = sim->commit(); !c) return std::unexpected(c.error());
    return sim->transactionReceipt(tx->hash());
  }
  // Seals a deployment; its binding is ready to use afterwards. A refused or failed deployment ends the test.
  template <class B>
  eth::bind::Deployment<B> deployed(const eth::Result<eth::bind::Deployment<B>>& d) {
    if (!d) throw std::runtime_error("deployment refused: " + d.error().message);
    auto r = mine(d->tx);
    if (!r || r->status != eth::kReceiptStatusSuccessful) throw std::runtime_error("deployment failed");
    return *d;
  }

  // What a transaction would do on the pending state, without sending it: none when it would succeed,
  // otherwise its revert reason (or the failure's text when it has none).
  std::optional<std::string> wouldRevert(
      const Account& from, const std::function<eth::Result<eth::Transaction>(const eth::bind::TransactOpts&)>& send) {
    auto o = opts(from);
    o.gasLimit = 10'000'000;
    std::optional<eth::Transaction> captured;
    o.signer = [&](const Address&, const eth::Transaction& tx) -> eth::Result<eth::Transaction> {
      captured = tx;
      return eth::fail("not sent");
    };
    if (auto tx = send(o); tx || !captured) return "no transaction to try";
    eth::bind::CallMsg m;
    m.from = from.addr;
    m.to = captured->to;
    m.gas = o.gasLimit;
    m.value = captured->value;
    m.data = captured->data;
    auto r = sim->pendingCallContract(m);
    if (r) return std::nullopt;
    auto reason = eth::core::revertReason(r.error().data);
    return reason ? *reason : r.error().message;
  }

  std::shared_ptr<eth::sim::SimulatedBackend> sim;
  std::vector<Account> acct;
};

// The receipt of a transaction that must succeed.
#define MINED(chain, call)                                              \
  ([&] {                                                                \
    auto r_ = (chain).mine(call);                                       \
    EXPECT_TRUE(r_) << #call << ": " << (r_ ? "" : r_.error().message); \
    if (!r_) return eth::Receipt{.status = eth::kReceiptStatusFailed};  \
    EXPECT_EQ(r_->status, eth::kReceiptStatusSuccessful) << #call;      \
    return *r_;                                                         \
  }())

// Bytes32 key of a text: its bytes followed by zeros, cut after 32.
inline Word key32(std::string_view text) {
  Word w{};
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 32), w.begin());
  return w;
}
inline Word wordOf(const BigInt& v) {
  auto u = v.toUint256();
  return u ? u->toBytes32() : Word{};
}
inline Bytes bytesOf(std::string_view s) { return eth::toBytes(s); }
inline std::array<uint8_t, 4> selector4(std::string_view sig) {
  auto h = eth::keccak256(sig);
  return {h[0], h[1], h[2], h[3]};
}
inline eth::Hash topicOf(std::string_view sig) { return eth::keccak256(sig); }

// A raw signature of a 32-byte digest as the contracts' (v, r, s) with v 27 or 28.
struct Vrs {
  uint8_t v = 0;
  Word r{}, s{};
};
inline Vrs signDigest(const eth::PrivateKey& key, const eth::Hash& digest) {
  auto sig = *eth::Sign(eth::BytesView(digest.data(), digest.size()), key);
  Vrs out;
  std::copy_n(sig.begin(), 32, out.r.begin());
  std::copy_n(sig.begin() + 32, 32, out.s.begin());
  out.v = uint8_t(sig[64] + 27);
  return out;
}

// The logs of a receipt with the given first topic.
inline std::vector<eth::Log> logsOf(const eth::Receipt& r, const eth::Hash& topic0) {
  std::vector<eth::Log> out;
  for (auto& l : r.logs)
    if (!l.topics.empty() && l.topics[0] == topic0) out.push_back(l);
  return out;
}

}  // namespace vyn::tests::contracts
