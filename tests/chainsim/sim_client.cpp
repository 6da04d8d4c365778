/*
 * Answers chain-client calls from a simulated backend, with hooks that can replace an answer or
 * disturb a submission. The clients made for one SimChain share its backend, its hooks object and
 * its counter of open clients, so a hook set later also reaches clients that already exist. Most
 * of the staging happens in sendTransaction, where the place of a hook decides whether the chain
 * has the transaction when the sender sees an error.
 */
#include "tests/chainsim/sim_client.hpp"

#include "eth/engines/test_env.hpp"
#include "src/server/trans/submission.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::tests::chainsim {

using eth::Address;

SimClient::SimClient(std::shared_ptr<eth::sim::SimulatedBackend> sim, bool autoSeal, std::shared_ptr<SimHooks> hooks,
                     std::shared_ptr<std::atomic<int>> open)
    : sim_(std::move(sim)), autoSeal_(autoSeal), hooks_(std::move(hooks)), open_(std::move(open)) {
  ++*open_;
}

SimClient::~SimClient() { close(); }

void SimClient::close() {
  // The exchange lets the first close alone lower the counter; the destructor calls close again,
  // and a second decrement would make the count of open clients too low.
  if (!closed_.exchange(true)) --*open_;
}

// Where a method asks this, it does so before the hook and the backend, so a closed client fails
// without either being touched.
eth::Result<void> SimClient::usable() const {
  if (closed_) return eth::fail("client is closed");
  return {};
}

eth::Result<eth::Bytes> SimClient::codeAt(const Address& a, std::optional<uint64_t> block) {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  return sim_->codeAt(a, block);
}
eth::Result<eth::Bytes> SimClient::callContract(const eth::bind::CallMsg& msg, std::optional<uint64_t> block) {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  return sim_->callContract(msg, block);
}
eth::Result<eth::Bytes> SimClient::pendingCodeAt(const Address& a) { return sim_->pendingCodeAt(a); }
eth::Result<uint64_t> SimClient::pendingNonceAt(const Address& a) {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  // A set hook answers in place of the chain, which is not asked at all.
  if (hooks_->pendingNonce) return hooks_->pendingNonce(a);
  return sim_->pendingNonceAt(a);
}
eth::Result<eth::uint256> SimClient::suggestGasPrice() { return sim_->suggestGasPrice(); }
eth::Result<uint64_t> SimClient::estimateGas(const eth::bind::CallMsg& msg) { return sim_->estimateGas(msg); }
// The order matters. A beforeSend error or a swallowed transaction leaves the chain untouched,
// while loseAnswer and afterSend run once the chain has taken the transaction and, with autoSeal,
// sealed it. An error from these last two therefore does not mean that the transaction failed.
eth::Result<void> SimClient::sendTransaction(const eth::Transaction& tx) {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  // What the chain or a hook refuses (an error without a kind) comes back as a node's error answer does, with its
  // code, and is read as a chain client over the node's RPC reads it (a refusal in the node's words, else an
  // answer that is not the node's).
  const auto refused = [](eth::Error e) -> eth::Result<void> {
    // The code is filled in just for an error that says nothing about itself. A hook that sets a
    // kind, a code or a delivery keeps its own values.
    if (e.kind == eth::ErrorKind::None && e.code == 0 && e.delivery == eth::Delivery::Unknown) e.code = -32000;
    return std::unexpected(server::trans::SubmissionFailure(std::move(e)));
  };
  if (hooks_->beforeSend)
    if (auto ok = hooks_->beforeSend(tx); !ok) return refused(ok.error());
  // Reports success although nothing was sent, so a later look for the transaction on the chain
  // finds nothing.
  if (hooks_->swallow && hooks_->swallow(tx)) return {};
  if (auto ok = sim_->sendTransaction(tx); !ok) return refused(ok.error());
  if (autoSeal_)
    if (auto c = sim_->commit(); !c) return std::unexpected(c.error());
  // A lost answer returns here, so afterSend is not called for that transaction.
  if (hooks_->loseAnswer && hooks_->loseAnswer(tx)) {
    eth::Error lost("the connection closed before the answer");
    lost.delivery = eth::Delivery::Unanswered;
    return std::unexpected(std::move(lost));
  }
  if (hooks_->afterSend)
    if (auto ok = hooks_->afterSend(tx); !ok) return refused(ok.error());
  return {};
}
eth::Result<std::vector<eth::Log>> SimClient::filterLogs(const eth::bind::FilterQuery& q) {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  return sim_->filterLogs(q);
}
eth::Result<std::shared_ptr<eth::event::Subscription>> SimClient::subscribeFilterLogs(
    const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) {
  return sim_->subscribeFilterLogs(q, std::move(sink));
}
eth::Result<uint64_t> SimClient::networkID() {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  // The simulated chain has one number, which serves as network id and chain id alike.
  return sim_->chainId();
}
eth::Result<uint64_t> SimClient::chainID() { return sim_->chainId(); }
eth::Result<eth::Header> SimClient::headerByNumber(std::optional<uint64_t> number) {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  return sim_->headerByNumber(number);
}
eth::Result<eth::uint256> SimClient::balanceAt(const Address& a, std::optional<uint64_t> block) {
  return sim_->balanceAt(a, block);
}
eth::Result<uint64_t> SimClient::nonceAt(const Address& a, std::optional<uint64_t> block) {
  return sim_->nonceAt(a, block);
}
eth::Result<std::optional<eth::Receipt>> SimClient::transactionReceipt(const eth::Hash& tx) {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  if (hooks_->receipt) return hooks_->receipt(tx);
  auto r = sim_->transactionReceipt(tx);
  if (!r) {
    // Not found is an answer, not a failure: the result holds an empty optional, so a caller can
    // tell a transaction without a receipt from a read that went wrong. The backend reports it by
    // message text, hence the comparison.
    if (r.error().message == eth::sim::kErrNotFound) return std::optional<eth::Receipt>{};
    return std::unexpected(r.error());
  }
  return std::optional<eth::Receipt>(std::move(*r));
}
eth::Result<std::optional<std::pair<eth::Transaction, bool>>> SimClient::transactionByHash(const eth::Hash& tx) {
  if (hooks_->byHash) return hooks_->byHash(tx);
  auto r = sim_->transactionByHash(tx);
  if (!r) {
    // As with receipts, an unknown hash gives an empty optional and other errors are passed on.
    if (r.error().message == eth::sim::kErrNotFound) return std::optional<std::pair<eth::Transaction, bool>>{};
    return std::unexpected(r.error());
  }
  return std::optional<std::pair<eth::Transaction, bool>>(std::move(*r));
}

SimChain::SimChain(int accounts, bool autoSeal_) : autoSeal(autoSeal_) {
  std::map<Address, eth::core::GenesisAccount> alloc;
  for (int i = 0; i < accounts; ++i) {
    // Account 0 gets test key 1, account 1 gets key 2, and so on; keys[i] and its funded address
    // belong together. At i = 255 the cast would wrap to 0.
    auto k = eth::engines::testing::testKey(uint8_t(i + 1));
    alloc[k.address()] = {.balance = eth::engines::testing::ether(1000)};
    keys.push_back(k);
  }
  sim = eth::sim::SimulatedBackend::create(std::move(alloc), 30'000'000);
}

server::trans::ClientMaker SimChain::Maker() {
  // Captures copies rather than this, so the maker and its clients may outlive the SimChain. The
  // autoSeal value is fixed when Maker is called; the hooks object is shared, so its members can
  // still be changed afterwards, but a new object put into SimChain::hooks would not reach this
  // maker.
  return [sim = sim, autoSeal = autoSeal, hooks = hooks, open = open_]() -> errors::Result<server::trans::ClientPtr> {
    return std::make_shared<SimClient>(sim, autoSeal, hooks, open);
  };
}

// Throws instead of returning an error: at() for an account that does not exist (a negative i
// becomes a huge index), runtime_error when the manager cannot be made.
server::trans::TransManPtr SimChain::Manager(int i, const log::Log* lg) {
  auto tm = server::trans::TransactionManager::MakeTransMan(
      Maker(), server::trans::NewKeyedTransactor(keys.at(size_t(i)), sim->chainId()), lg);
  if (!tm) throw std::runtime_error(errors::message(tm.error()));
  server::trans::WaitOptions w;
  // These times are short because blocks come at once with autoSeal, or when the test commits,
  // rather than at a real chain's pace.
  w.poll = std::chrono::milliseconds(5);
  w.timeout = std::chrono::seconds(20);
  w.dropGrace = std::chrono::milliseconds(200);
  (*tm)->SetWaitOptions(w);
  return *tm;
}

}  // namespace vyn::tests::chainsim
