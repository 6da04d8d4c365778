/*
 * Turns method names and values into calls, signed transactions and log queries, and turns the
 * answers back into values. A call packs its arguments, asks the caller and unpacks the output.
 * Transactions, deployments included, meet in transactData, which fills the options left open,
 * signs through signTx and submits. Both log streams build their query in makeQuery and return a
 * channel with the subscription that feeds it. The state shared between tasks here is the cache of
 * parsed ABIs behind staticABI.
 */
#include "eth/abi/bind/bound.hpp"

#include <shared_mutex>
#include <unordered_map>
#include "eth/types/contract_address.hpp"

namespace eth::bind {

namespace {

using TextPlace = std::pair<const char*, size_t>;

// Keys compare by pointer and length, not by characters, so equal texts at two places are two
// entries. The odd multiplier spreads a short length over the high bits and keeps views with one
// start but different lengths apart.
struct PlaceHash {
  size_t operator()(const TextPlace& k) const noexcept {
    return std::hash<const char*>{}(k.first) ^ (k.second * 0x9E3779B97F4A7C15ULL);
  }
};

// mu guards byPlace alone: the ABIs in it are const and are read after the lock is released.
struct ParsedTexts {
  std::shared_mutex mu;
  std::unordered_map<TextPlace, std::shared_ptr<const abi::ABI>, PlaceHash> byPlace;
};

ParsedTexts& parsedTexts() {
  static ParsedTexts p;
  return p;
}

}  // namespace

Result<std::shared_ptr<const abi::ABI>> staticABI(std::string_view json) {
  const TextPlace key{json.data(), json.size()};
  // Each task's own copy of the entries it used: no shared lock on the way of a request.
  thread_local std::unordered_map<TextPlace, std::shared_ptr<const abi::ABI>, PlaceHash> mine;
  if (auto it = mine.find(key); it != mine.end()) return it->second;
  auto& p = parsedTexts();
  std::shared_ptr<const abi::ABI> found;
  {
    std::shared_lock g(p.mu);
    if (auto it = p.byPlace.find(key); it != p.byPlace.end()) found = it->second;
  }
  if (!found) {
    // The parse runs without the lock, so two tasks may parse the same text at once; try_emplace
    // keeps the first result and gives it to both. A failed parse is not stored and is tried again
    // on the next call.
    auto parsed = abi::parseJSON(json);
    if (!parsed) return std::unexpected(parsed.error());
    std::unique_lock g(p.mu);
    found = p.byPlace.try_emplace(key, std::make_shared<const abi::ABI>(std::move(*parsed))).first->second;
  }
  mine.emplace(key, found);
  return found;
}

BoundContract::BoundContract(const Address& address, abi::ABI abi, std::shared_ptr<ContractCaller> caller,
                             std::shared_ptr<ContractTransactor> transactor, std::shared_ptr<ContractFilterer> filterer)
    : BoundContract(address, std::make_shared<const abi::ABI>(std::move(abi)), std::move(caller),
                    std::move(transactor), std::move(filterer)) {}

BoundContract::BoundContract(const Address& address, std::shared_ptr<const abi::ABI> abi,
                             std::shared_ptr<ContractCaller> caller, std::shared_ptr<ContractTransactor> transactor,
                             std::shared_ptr<ContractFilterer> filterer)
    : address_(address), abi_(std::move(abi)), caller_(std::move(caller)), transactor_(std::move(transactor)),
      filterer_(std::move(filterer)) {}

Result<std::vector<abi::Value>> BoundContract::call(const CallOpts* optsIn, std::string_view method,
                                                    const std::vector<abi::Value>& args) const {
  CallOpts none;
  const CallOpts& opts = optsIn ? *optsIn : none;
  auto input = abi_->pack(method, args);
  if (!input) return std::unexpected(input.error());
  CallMsg msg;
  msg.from = opts.from;
  msg.to = address_;
  msg.data = std::move(*input);
  Result<Bytes> output = Bytes{};
  if (opts.pending) {
    // The cast finds out at run time whether the caller also has the pending face. blockNumber
    // plays no part on this branch.
    auto pc = std::dynamic_pointer_cast<PendingContractCaller>(caller_);
    if (!pc) return fail(kErrNoPendingState);
    output = pc->pendingCallContract(msg);
    // A failed call skips this check and is returned further down. Empty output from an address
    // with code goes on to unpack.
    if (output && output->empty()) {
      auto code = pc->pendingCodeAt(address_);
      if (!code) return std::unexpected(code.error());
      if (code->empty()) return fail(kErrNoCode);
    }
  } else {
    output = caller_->callContract(msg, opts.blockNumber);
    if (output && output->empty()) {
      // An empty answer: tell a missing contract from a function without outputs or a bad selector.
      auto code = caller_->codeAt(address_, opts.blockNumber);
      if (!code) return std::unexpected(code.error());
      if (code->empty()) return fail(kErrNoCode);
    }
  }
  if (!output) return std::unexpected(output.error());
  return abi_->unpack(method, *output);
}

Result<Transaction> BoundContract::transact(const TransactOpts& opts, std::string_view method,
                                            const std::vector<abi::Value>& args) const {
  auto input = abi_->pack(method, args);
  if (!input) return std::unexpected(input.error());
  return transactData(opts, address_, *input);
}

Result<Transaction> BoundContract::rawTransact(const TransactOpts& opts, const Bytes& calldata) const {
  return transactData(opts, address_, calldata);
}

// Fills the open options in the order nonce, price, gas, since the estimate is given the price. No
// `to` means contract creation.
Result<Transaction> BoundContract::transactData(const TransactOpts& opts, const std::optional<Address>& to,
                                                const Bytes& data) const {
  uint256 value = opts.value.value_or(uint256());
  uint64_t nonce;
  // A given nonce of 0 is used as it stands, because the option is an optional; a gas limit of 0
  // means that none was given.
  if (opts.nonce) {
    nonce = *opts.nonce;
  } else {
    auto n = transactor_->pendingNonceAt(opts.from);
    if (!n) return fail("failed to retrieve account nonce: " + n.error().message);
    nonce = *n;
  }
  uint256 gasPrice;
  if (opts.gasPrice) {
    gasPrice = *opts.gasPrice;
  } else {
    auto p = transactor_->suggestGasPrice();
    if (!p) return fail("failed to suggest gas price: " + p.error().message);
    gasPrice = *p;
  }
  uint64_t gasLimit = opts.gasLimit;
  // A given gas limit skips both the code check and the estimate, so with gasLimit 30000 neither
  // is asked for. Creation has no address to check and goes straight to the estimate.
  if (gasLimit == 0) {
    if (to) {
      auto code = transactor_->pendingCodeAt(*to);
      if (!code) return std::unexpected(code.error());
      if (code->empty()) return fail(kErrNoCode);
    }
    CallMsg msg{opts.from, to, 0, gasPrice, value, data};
    auto g = transactor_->estimateGas(msg);
    if (!g) return fail("failed to estimate gas needed: " + g.error().message);
    gasLimit = *g;
  }
  Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = gasPrice;
  tx.gas = gasLimit;
  tx.to = to;
  tx.value = value;
  tx.data = data;
  auto signed_ = signTx(opts, tx);
  if (!signed_) return std::unexpected(signed_.error());
  if (opts.noSend) return *signed_;
  if (auto ok = transactor_->sendTransaction(*signed_); !ok) return std::unexpected(ok.error());
  return *signed_;
}

// Topic 0 is the event id, then comes one position per indexed input. For an event with the inputs
// who (indexed) and v (not indexed), the query {{a}} gives {{id}, {topic of a}}; an empty query
// gives {{id}, {}}, cut down to {{id}}.
Result<FilterQuery> BoundContract::makeQuery(std::string_view event, const std::vector<std::vector<abi::Value>>& query) const {
  auto ev = abi_->event(event);
  if (!ev) return fail("abi: could not locate named method or event");
  FilterQuery q;
  q.addresses = {address_};
  q.topics.push_back({ev->id});
  size_t qi = 0;
  for (auto& in : ev->inputs) {
    if (!in.indexed) continue;
    std::vector<Hash> alts;
    if (qi < query.size()) {
      for (auto& v : query[qi]) {
        auto t = abi::topicOf(in.type, v);
        if (!t) return std::unexpected(t.error());
        alts.push_back(*t);
      }
    }
    // Counts indexed inputs only, and moves on even where the query is shorter than the event: the
    // positions left out become empty lists.
    ++qi;
    q.topics.push_back(std::move(alts));
  }
  // Trailing wildcards add nothing.
  while (q.topics.size() > 1 && q.topics.back().empty()) q.topics.pop_back();
  return q;
}

Result<LogStream> BoundContract::filterLogs(const FilterOpts& opts, std::string_view event,
                                            const std::vector<std::vector<abi::Value>>& query) const {
  auto q = makeQuery(event, query);
  if (!q) return std::unexpected(q.error());
  // start defaults to 0, so default options search from block 0, not from the latest block as an
  // unset fromBlock would.
  q->fromBlock = opts.start;
  q->toBlock = opts.end;
  // The query runs now (a refusal is returned at once); a task then queues what it found.
  auto logs = filterer_->filterLogs(*q);
  if (!logs) return std::unexpected(logs.error());
  auto ch = std::make_shared<event::Chan<Log>>(128);
  // The task owns the logs found, which may be more than the 128 the channel holds. send is given
  // the stop token, so a reader that has gone away does not keep the task waiting once it is
  // stopped.
  auto sub = event::newSubscription([found = std::move(*logs), ch](std::stop_token st) -> Result<void> {
    for (auto& l : found)
      if (!ch->send(l, st)) break;
    // Tells the reader that no more logs follow; without it a recv loop would wait on after the
    // last one.
    ch->close();
    return {};
  });
  return LogStream{ch, sub};
}

Result<LogStream> BoundContract::watchLogs(const WatchOpts& opts, std::string_view event,
                                           const std::vector<std::vector<abi::Value>>& query) const {
  auto q = makeQuery(event, query);
  if (!q) return std::unexpected(q.error());
  if (opts.start) q->fromBlock = opts.start;
  auto ch = std::make_shared<event::Chan<Log>>(128);
  auto sub = filterer_->subscribeFilterLogs(*q, ch);
  if (!sub) return std::unexpected(sub.error());
  return LogStream{ch, *sub};
}

Result<std::vector<abi::Value>> BoundContract::unpackLog(std::string_view event, const Log& log) const {
  return abi_->unpackLog(event, log.topics, log.data);
}

// The values lie in the order of the inputs, so one index serves both. Inputs that share a name
// share a key, the last one winning.
Result<std::map<std::string, abi::Value>> BoundContract::unpackLogIntoMap(std::string_view event, const Log& log) const {
  auto vals = unpackLog(event, log);
  if (!vals) return std::unexpected(vals.error());
  auto ev = abi_->event(event);
  std::map<std::string, abi::Value> out;
  for (size_t i = 0; i < ev->inputs.size(); ++i) out[ev->inputs[i].name] = (*vals)[i];
  return out;
}

Result<Deployed> deployContract(const TransactOpts& opts, const abi::ABI& abi, BytesView bytecode,
                                std::shared_ptr<ContractBackend> backend, const std::vector<abi::Value>& args) {
  // The empty method name packs constructor arguments with no selector in front, so they can be
  // appended straight to the creation code.
  auto input = abi.pack("", args);
  if (!input) return std::unexpected(input.error());
  Bytes data(bytecode.begin(), bytecode.end());
  data.insert(data.end(), input->begin(), input->end());
  // The zero address only fills the place: transactData gets no `to` and does not read the bound
  // address.
  auto c = std::make_shared<BoundContract>(Address(), abi, backend, backend, backend);
  auto tx = c->transactData(opts, std::nullopt, data);
  if (!tx) return std::unexpected(tx.error());
  // Read from the signed transaction, since opts.nonce may have been unset and filled in by
  // transactData.
  Address addr = CreateAddress(opts.from, tx->nonce);
  return Deployed{addr, *tx, std::make_shared<BoundContract>(addr, abi, backend, backend, backend)};
}

Result<Transaction> signTx(const TransactOpts& opts, const Transaction& tx) {
  if (!opts.signer) return fail(kErrNoSigner);
  auto s = opts.signer(opts.from, tx);
  // A failed signing is not reported. A successful one is, even if noSend then holds the
  // transaction back or sending fails.
  if (s && opts.onSigned) opts.onSigned(*s);
  return s;
}

SignerFn keySigner(const PrivateKey& key, std::optional<uint64_t> chainId) {
  auto from = key.address();
  return [key, chainId, from](const Address& a, const Transaction& tx) -> Result<Transaction> {
    // A signature by this key recovers to its own address, so signing for another account would
    // give a transaction from a different sender.
    if (a != from) return fail("not authorized to sign this account");
    auto signer = chainId ? Signer::eip155(*chainId) : Signer::homestead();
    return signer.sign(tx, key);
  };
}

}  // namespace eth::bind
