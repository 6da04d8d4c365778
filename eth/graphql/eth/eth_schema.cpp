#include "eth/graphql/eth/eth_schema.hpp"

#include <mutex>

#include "eth/api/apis.hpp"
#include "eth/api/filters.hpp"
#include "eth/api/marshal.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/storage_slot.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/core/state_processor.hpp"

namespace eth::graphql {

namespace {

using Parent = std::shared_ptr<const void>;
using api::BlockRef;

template <class T>
const T& as(const Parent& p) {
  return *static_cast<const T*>(p.get());
}

// ---- scalar inputs ----

Result<uint64_t> toLong(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  if (v.is_string()) {
    auto s = v.get<std::string>();
    auto n = s.starts_with("0x") || s.starts_with("0X") ? uint256::fromHex(s) : uint256::fromDecimal(s);
    if (n && n->bitLength() <= 64) return n->w[0];
  }
  return fail("invalid Long: " + v.dump());
}

Result<std::optional<uint64_t>> longArg(const json& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) return std::optional<uint64_t>();
  auto v = toLong(args[key]);
  if (!v) return std::unexpected(v.error());
  return std::optional<uint64_t>(*v);
}

Result<uint256> toBigInt(const json& v) {
  if (v.is_number_unsigned()) return uint256(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint256(uint64_t(v.get<int64_t>()));
  if (v.is_string()) {
    auto s = v.get<std::string>();
    auto n = s.starts_with("0x") || s.starts_with("0X") ? uint256::fromHex(s) : uint256::fromDecimal(s);
    if (n) return *n;
  }
  return fail("invalid BigInt: " + v.dump());
}

Result<Bytes> toBytes(const json& v, size_t size, const char* type) {
  if (v.is_string()) {
    auto b = fromHex0x(v.get<std::string>());
    if (b && (size == 0 || b->size() == size)) return std::move(*b);
  }
  return fail(std::string("invalid ") + type + ": " + v.dump());
}

Result<Address> toAddress(const json& v) {
  auto b = toBytes(v, 20, "Address");
  if (!b) return std::unexpected(b.error());
  return BytesToAddress(*b);
}

Result<Hash> toBytes32(const json& v) {
  auto b = toBytes(v, 32, "Bytes32");
  if (!b) return std::unexpected(b.error());
  return BytesToHash(*b);
}

// A storage slot as JSON-RPC reads it: up to 32 bytes, leading zeros kept ("0x0", a key padded to 32 bytes).
Result<Hash> toSlot(const json& v) {
  if (!v.is_string()) return fail("invalid Bytes32: " + v.dump());
  auto key = parseStorageSlot(v.get_ref<const std::string&>());
  if (!key) return fail("invalid Bytes32: " + key.error().message);
  return *key;
}

Result<core::CallArgs> callData(const json& args) {
  if (!args.contains("data") || !args["data"].is_object()) return fail("invalid CallData");
  const json& d = args["data"];
  core::CallArgs a;
  auto present = [&](const char* k) { return d.contains(k) && !d[k].is_null(); };
  if (present("from")) {
    auto v = toAddress(d["from"]);
    if (!v) return std::unexpected(v.error());
    a.from = *v;
  }
  if (present("to")) {
    auto v = toAddress(d["to"]);
    if (!v) return std::unexpected(v.error());
    a.to = *v;
  }
  if (present("gas")) {
    auto v = toLong(d["gas"]);
    if (!v) return std::unexpected(v.error());
    a.gas = *v;
  }
  for (auto [key, out] : {std::pair{"gasPrice", &a.gasPrice}, std::pair{"value", &a.value}}) {
    if (!present(key)) continue;
    auto v = toBigInt(d[key]);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  if (present("data")) {
    auto v = toBytes(d["data"], 0, "Bytes");
    if (!v) return std::unexpected(v.error());
    a.data = std::move(*v);
  }
  return a;
}

// Address and topic criteria in the JSON-RPC filter form, so that log queries read them one way.
json rpcCriteria(const json& filter) {
  json j = json::object();
  if (filter.contains("addresses") && !filter["addresses"].is_null()) j["address"] = filter["addresses"];
  if (filter.contains("topics") && !filter["topics"].is_null()) j["topics"] = filter["topics"];
  return j;
}

// ---- objects ----

// A stored block. What its transactions' fields read of the chain (their senders, the block's receipts) is read
// once for all of them, when a field first asks for it.
struct BlockObj {
  explicit BlockObj(Block b) : block(std::move(b)), hash(block.hash()) {}
  Block block;
  Hash hash;

  const Address& sender(const core::BlockChain& chain, uint64_t index) const {
    std::call_once(sendersRead_, [&] { senders_ = chain.senders(block); });
    return (*senders_)[index];
  }
  const std::optional<std::vector<Receipt>>& receipts(const core::BlockChain& chain) const {
    std::call_once(receiptsRead_, [&] { receipts_ = chain.getReceiptsByHash(hash); });
    return receipts_;
  }

 private:
  mutable std::once_flag sendersRead_, receiptsRead_;
  mutable std::shared_ptr<const std::vector<Address>> senders_;
  mutable std::optional<std::vector<Receipt>> receipts_;
};
// A transaction of a block shares the block (whose fields it can answer without reading it again); one of the
// pool holds its own copy.
struct TxObj {
  std::shared_ptr<const BlockObj> in;  // none: in the pool
  uint64_t index = 0;
  Transaction pooled;
  std::optional<Address> pooledFrom;  // the sender the pool or the pending block's build recovered
  const Transaction& tx() const { return in ? in->block.transactions[index] : pooled; }
};
struct LogObj {
  Log log;
};
// Where a field reads state: a block of the answer reads its own state, from its own header (a side block is read
// as itself, as JSON-RPC reads a block named by its hash); otherwise the block a selector names (pending, the
// head, or a number given as a "block" argument).
struct StateAt {
  std::shared_ptr<const BlockObj> block;
  BlockRef ref;
};
struct AccountObj {
  Address address;
  StateAt at;
};
struct CallResultObj {
  Bytes data;
  uint64_t gasUsed = 0;
  uint64_t status = 0;
};
struct PendingObj {};

std::shared_ptr<const BlockObj> blockObj(Block b) { return std::make_shared<const BlockObj>(std::move(b)); }
Resolved blockOf(Block b) { return Resolved::obj("Block", blockObj(std::move(b))); }
Resolved accountOf(const Address& a, StateAt at) {
  return Resolved::obj("Account", std::make_shared<AccountObj>(AccountObj{a, std::move(at)}));
}
StateAt ownState(std::shared_ptr<const BlockObj> b) { return StateAt{std::move(b), {}}; }
StateAt selected(BlockRef r) { return StateAt{nullptr, r}; }
BlockRef numberRef(uint64_t n) { return BlockRef{BlockRef::Kind::Number, n}; }
BlockRef hashRef(const Hash& h) {
  BlockRef r{BlockRef::Kind::Hash};
  r.hash = h;
  return r;
}

Resolved hex(const Hash& h) { return Resolved::of(h.hex()); }
Resolved hex(const Address& a) { return Resolved::of(a.lowerHex()); }
Resolved hex(BytesView b) { return Resolved::of(api::hexB(b)); }
Resolved big(const uint256& v) { return Resolved::of(api::hexQ(v)); }

class Builder {
 public:
  Builder(std::shared_ptr<api::Backend> b, EthSchemaOptions opts) : b_(std::move(b)), opts_(std::move(opts)) {}

  Schema build() {
    query();
    mutation();
    block();
    transaction();
    log();
    account();
    callResult();
    pending();
    return std::move(s_);
  }

 private:
  using Fn = std::function<Result<Resolved>(const Parent&, const json&)>;
  void field(const char* type, const char* name, bool nonNull, Fn fn) {
    s_.types[type].fields[name] = {[fn = std::move(fn)](const Parent& p, const json& a, const Request&) { return fn(p, a); },
                                   nonNull};
  }
  // A field that runs the EVM: it stops when the request is told to.
  void runs(const char* type, const char* name, bool nonNull, Resolver fn) {
    s_.types[type].fields[name] = {std::move(fn), nonNull};
  }
  template <class T>
  void plain(const char* type, const char* name, bool nonNull, std::function<Resolved(const T&)> fn) {
    field(type, name, nonNull, [fn](const Parent& p, const json&) -> Result<Resolved> { return fn(as<T>(p)); });
  }

  core::BlockChain& chain() const { return b_->chain(); }

  // The state after the block at names, with that block's header.
  Result<std::pair<state::StateDB, Header>> stateOf(const StateAt& at) const {
    if (!at.block) return api::stateAt(*b_, at.ref);
    const Header& h = at.block->block.header;
    auto st = chain().stateAt(h.root);
    if (!st) return std::unexpected(st.error());
    return std::make_pair(std::move(*st), h);
  }

  // The transaction at index of a block, with its location.
  static Resolved txIn(std::shared_ptr<const BlockObj> b, uint64_t i) {
    return Resolved::obj("Transaction", std::make_shared<const TxObj>(TxObj{std::move(b), i, {}, {}}));
  }
  static Resolved pooledTx(Transaction tx, std::optional<Address> from) {
    return Resolved::obj("Transaction", std::make_shared<const TxObj>(TxObj{nullptr, 0, std::move(tx), from}));
  }

  std::optional<Receipt> receiptOf(const TxObj& t) const {
    if (!t.in) return std::nullopt;
    const auto& rs = t.in->receipts(chain());
    if (!rs || t.index >= rs->size()) return std::nullopt;
    return (*rs)[t.index];
  }

  // Runs fn with the call data of args, the state at a block and the environment of calls on it (the gas cap of
  // the node's calls), in the request's unit: its abort (the request's time limit, the node's stop) stops them.
  template <class Fn>
  Result<Resolved> withCall(const StateAt& at, const json& args, Fn fn) const {
    auto a = callData(args);
    if (!a) return std::unexpected(a.error());
    auto st = stateOf(at);
    if (!st) return std::unexpected(st.error());
    return fn(st->first, api::callEnv(*b_, st->second), *a);
  }

  Result<Resolved> call(const StateAt& at, const json& args) const {
    return withCall(at, args, [](const state::StateDB& st, const core::CallEnv& env, const core::CallArgs& a) -> Result<Resolved> {
      auto r = core::doCall(st, env, a);
      if (!r) return std::unexpected(r.error());
      return Resolved::obj("CallResult",
                           std::make_shared<CallResultObj>(CallResultObj{r->returnData, r->usedGas, r->failed() ? 0u : 1u}));
    });
  }

  Result<Resolved> estimate(const StateAt& at, const json& args) const {
    return withCall(at, args, [](const state::StateDB& st, const core::CallEnv& env, const core::CallArgs& a) -> Result<Resolved> {
      auto g = core::estimateGas(st, env, a);
      if (!g) return std::unexpected(g.error());
      return Resolved::of(*g);
    });
  }

  // The logs of a query, found one at a time as the answer is built: the blocks of its range are read only as
  // far as the answer goes, and the list ends at the answer bound or at the unit's abort (between blocks too).
  // The answer bound is the bound of their bytes and the request's cost that of their number, so the bounds of a
  // JSON-RPC log query (its whole answer held at once) do not apply.
  Result<Resolved> logs(const json& rpcFilter, const Request& req) const {
    auto q = api::parseLogQuery(nlohmann::json(rpcFilter));
    if (!q) return std::unexpected(q.error());
    api::LogLimits limits;
    limits.maxResults = limits.maxBytes = SIZE_MAX;
    auto cursor = api::LogCursor::open(*b_, *q, limits);
    if (!cursor) return std::unexpected(cursor.error());
    return Resolved::stream([c = std::make_shared<api::LogCursor>(std::move(*cursor))]() -> Result<std::optional<Resolved>> {
      auto l = c->next();
      if (!l) return std::unexpected(l.error());
      if (!*l) return std::nullopt;
      return Resolved::obj("Log", std::make_shared<LogObj>(LogObj{std::move(**l)}));
    });
  }

  // An account argument: the address given, at the block given by a "block" argument or else at def.
  static Result<Resolved> accountArg(const Address& a, const json& args, StateAt def) {
    auto n = longArg(args, "block");
    if (!n) return std::unexpected(n.error());
    return accountOf(a, *n ? selected(numberRef(**n)) : std::move(def));
  }

  void query() {
    auto b = b_;
    field("Query", "block", false, [this](const Parent&, const json& args) -> Result<Resolved> {
      auto n = longArg(args, "number");
      if (!n) return std::unexpected(n.error());
      bool byHash = args.contains("hash") && !args["hash"].is_null();
      if (*n && byHash) return fail("only one of number or hash must be specified");
      std::optional<Block> blk;
      if (byHash) {
        auto h = toBytes32(args["hash"]);
        if (!h) return std::unexpected(h.error());
        blk = chain().getBlockByHash(*h);
      } else {
        blk = *n ? chain().getBlockByNumber(**n) : chain().currentBlock();
      }
      return blk ? blockOf(std::move(*blk)) : Resolved::null();
    });
    field("Query", "blocks", true, [this](const Parent&, const json& args) -> Result<Resolved> {
      auto from = longArg(args, "from");
      if (!from) return std::unexpected(from.error());
      if (!*from) return fail("argument \"from\" of type \"Long!\" is required");
      auto to = longArg(args, "to");
      if (!to) return std::unexpected(to.error());
      uint64_t head = chain().currentHeader().number;
      uint64_t last = std::min(to->value_or(head), head);
      if (**from > last) return Resolved::listOf({});
      // Every block of the list resolves at least one field, so a longer range can never be answered.
      if (last - **from >= opts_.limits.maxResolved)
        return fail("query too costly: more than " + std::to_string(opts_.limits.maxResolved) + " blocks");
      // Read one block at a time as the answer is built: a range is held one block at a time, and it ends at the
      // answer bound or at the request's abort.
      return Resolved::stream([this, n = **from, last]() mutable -> Result<std::optional<Resolved>> {
        for (; n <= last; ++n)
          if (auto blk = chain().getBlockByNumber(n)) {
            ++n;
            return blockOf(std::move(*blk));
          }
        return std::nullopt;
      });
    });
    field("Query", "pending", true, [](const Parent&, const json&) -> Result<Resolved> {
      return Resolved::obj("Pending", std::make_shared<PendingObj>());
    });
    field("Query", "transaction", false, [this](const Parent&, const json& args) -> Result<Resolved> {
      auto h = toBytes32(args.value("hash", json()));
      if (!h) return std::unexpected(h.error());
      if (auto loc = chain().getTransactionLookup(*h)) {
        auto blk = chain().getBlock(loc->blockHash, loc->blockNumber);
        if (blk && loc->index < blk->transactions.size()) return txIn(blockObj(std::move(*blk)), loc->index);
      }
      if (auto p = b_->poolTransaction(*h)) return pooledTx(std::move(p->tx), p->from);
      return Resolved::null();
    });
    runs("Query", "logs", true, [this](const Parent&, const json& args, const Request& req) -> Result<Resolved> {
      if (!args.contains("filter") || !args["filter"].is_object()) return fail("invalid FilterCriteria");
      json f = rpcCriteria(args["filter"]);
      for (const char* k : {"fromBlock", "toBlock"}) {
        auto n = longArg(args["filter"], k);
        if (!n) return std::unexpected(n.error());
        if (*n) f[k] = api::hexQ(**n);
      }
      return logs(f, req);
    });
    field("Query", "gasPrice", true, [b](const Parent&, const json&) -> Result<Resolved> { return big(b->suggestGasPrice()); });
    field("Query", "protocolVersion", true, [v = opts_.protocolVersion](const Parent&, const json&) -> Result<Resolved> {
      return Resolved::of(v);
    });
    // The backend reports no synchronisation in progress.
    field("Query", "syncing", false, [](const Parent&, const json&) -> Result<Resolved> { return Resolved::null(); });
  }

  void mutation() {
    auto b = b_;
    field("Mutation", "sendRawTransaction", true, [b](const Parent&, const json& args) -> Result<Resolved> {
      auto data = toBytes(args.value("data", json()), 0, "Bytes");
      if (!data) return std::unexpected(data.error());
      auto tx = Transaction::decode(*data);
      if (!tx) return std::unexpected(tx.error());
      if (auto ok = b->sendTx(*tx); !ok) return std::unexpected(ok.error());
      return hex(tx->hash());
    });
  }

  void block() {
    using B = BlockObj;
    const char* T = "Block";
    plain<B>(T, "number", true, [](const B& o) { return Resolved::of(o.block.number()); });
    plain<B>(T, "hash", true, [](const B& o) { return hex(o.hash); });
    field(T, "parent", false, [this](const Parent& p, const json&) -> Result<Resolved> {
      auto& h = as<B>(p).block.header;
      if (h.number == 0) return Resolved::null();
      auto parent = chain().getBlock(h.parentHash, h.number - 1);
      return parent ? blockOf(std::move(*parent)) : Resolved::null();
    });
    plain<B>(T, "nonce", true, [](const B& o) { return hex(BytesView(o.block.header.nonce.data(), 8)); });
    plain<B>(T, "transactionsRoot", true, [](const B& o) { return hex(o.block.header.txHash); });
    plain<B>(T, "transactionCount", false, [](const B& o) { return Resolved::of(o.block.transactions.size()); });
    plain<B>(T, "stateRoot", true, [](const B& o) { return hex(o.block.header.root); });
    plain<B>(T, "receiptsRoot", true, [](const B& o) { return hex(o.block.header.receiptHash); });
    field(T, "miner", true, [](const Parent& p, const json& args) -> Result<Resolved> {
      auto blk = std::static_pointer_cast<const B>(p);
      return accountArg(blk->block.header.coinbase, args, ownState(blk));
    });
    plain<B>(T, "extraData", true, [](const B& o) { return hex(o.block.header.extra); });
    plain<B>(T, "gasLimit", true, [](const B& o) { return Resolved::of(o.block.header.gasLimit); });
    plain<B>(T, "gasUsed", true, [](const B& o) { return Resolved::of(o.block.header.gasUsed); });
    plain<B>(T, "timestamp", true, [](const B& o) { return big(uint256(o.block.header.time)); });
    plain<B>(T, "logsBloom", true, [](const B& o) { return hex(BytesView(o.block.header.bloom.data(), o.block.header.bloom.size())); });
    plain<B>(T, "mixHash", true, [](const B& o) { return hex(o.block.header.mixDigest); });
    plain<B>(T, "difficulty", true, [](const B& o) { return big(o.block.header.difficulty); });
    field(T, "totalDifficulty", true, [this](const Parent& p, const json&) -> Result<Resolved> {
      auto& o = as<B>(p);
      auto td = chain().getTd(o.hash, o.block.number());
      if (!td) return fail("total difficulty not found");
      return big(*td);
    });
    plain<B>(T, "ommerCount", false, [](const B& o) { return Resolved::of(o.block.uncles.size()); });
    auto ommer = [](const Header& h) {
      Block b;
      b.header = h;
      return blockOf(std::move(b));
    };
    plain<B>(T, "ommers", false, [ommer](const B& o) {
      std::vector<Resolved> out;
      for (auto& u : o.block.uncles) out.push_back(ommer(u));
      return Resolved::listOf(std::move(out));
    });
    field(T, "ommerAt", false, [ommer](const Parent& p, const json& args) -> Result<Resolved> {
      auto& blk = as<B>(p).block;
      auto i = toLong(args.value("index", json()));
      if (!i) return std::unexpected(i.error());
      return *i < blk.uncles.size() ? ommer(blk.uncles[*i]) : Resolved::null();
    });
    plain<B>(T, "ommerHash", true, [](const B& o) { return hex(o.block.header.uncleHash); });
    // Each transaction shares the block rather than a copy of its data.
    field(T, "transactions", false, [](const Parent& p, const json&) -> Result<Resolved> {
      auto blk = std::static_pointer_cast<const B>(p);
      return Resolved::stream([blk, i = uint64_t(0)]() mutable -> Result<std::optional<Resolved>> {
        if (i >= blk->block.transactions.size()) return std::nullopt;
        return txIn(blk, i++);
      });
    });
    field(T, "transactionAt", false, [](const Parent& p, const json& args) -> Result<Resolved> {
      auto& blk = as<B>(p).block;
      auto i = toLong(args.value("index", json()));
      if (!i) return std::unexpected(i.error());
      return *i < blk.transactions.size() ? txIn(std::static_pointer_cast<const B>(p), *i) : Resolved::null();
    });
    runs(T, "logs", true, [this](const Parent& p, const json& args, const Request& req) -> Result<Resolved> {
      if (!args.contains("filter") || !args["filter"].is_object()) return fail("invalid BlockFilterCriteria");
      json f = rpcCriteria(args["filter"]);
      f["blockHash"] = as<B>(p).hash.hex();
      return logs(f, req);
    });
    field(T, "account", false, [](const Parent& p, const json& args) -> Result<Resolved> {
      auto a = toAddress(args.value("address", json()));
      if (!a) return std::unexpected(a.error());
      return accountOf(*a, ownState(std::static_pointer_cast<const B>(p)));
    });
    runs(T, "call", false, [this](const Parent& p, const json& args, const Request&) {
      return call(ownState(std::static_pointer_cast<const B>(p)), args);
    });
    runs(T, "estimateGas", true, [this](const Parent& p, const json& args, const Request&) {
      return estimate(ownState(std::static_pointer_cast<const B>(p)), args);
    });
  }

  void transaction() {
    using X = TxObj;
    const char* T = "Transaction";
    plain<X>(T, "hash", true, [](const X& o) { return hex(o.tx().hash()); });
    plain<X>(T, "nonce", true, [](const X& o) { return Resolved::of(o.tx().nonce); });
    plain<X>(T, "index", false, [](const X& o) { return o.in ? Resolved::of(o.index) : Resolved::null(); });
    // Accounts of a transaction are read in its block's own state, those of a pending one at the head.
    auto at = [](const X& o) { return o.in ? ownState(o.in) : selected(BlockRef{}); };
    field(T, "from", true, [this, at](const Parent& p, const json& args) -> Result<Resolved> {
      auto& o = as<X>(p);
      if (o.in) return accountArg(o.in->sender(chain(), o.index), args, at(o));
      if (o.pooledFrom) return accountArg(*o.pooledFrom, args, at(o));
      auto from = core::txSender(chain().config(), chain().currentHeader().number + 1, o.tx());
      if (!from) return std::unexpected(from.error());
      return accountArg(*from, args, at(o));
    });
    field(T, "to", false, [at](const Parent& p, const json& args) -> Result<Resolved> {
      auto& o = as<X>(p);
      if (!o.tx().to) return Resolved::null();
      return accountArg(*o.tx().to, args, at(o));
    });
    plain<X>(T, "value", true, [](const X& o) { return big(o.tx().value); });
    plain<X>(T, "gasPrice", true, [](const X& o) { return big(o.tx().gasPrice); });
    plain<X>(T, "gas", true, [](const X& o) { return Resolved::of(o.tx().gas); });
    plain<X>(T, "inputData", true, [](const X& o) { return hex(o.tx().data); });
    plain<X>(T, "block", false, [](const X& o) { return o.in ? Resolved::obj("Block", o.in) : Resolved::null(); });
    auto fromReceipt = [this](const char* name, std::function<Resolved(const Receipt&, const X&)> fn) {
      field("Transaction", name, false, [this, fn](const Parent& p, const json& args) -> Result<Resolved> {
        auto& o = as<X>(p);
        auto r = receiptOf(o);
        if (!r) return Resolved::null();
        auto v = fn(*r, o);
        // createdContract(block) reads the account at the block given.
        if (v.kind == Resolved::Kind::Object && v.type == "Account") {
          auto n = longArg(args, "block");
          if (!n) return std::unexpected(n.error());
          if (*n) v = accountOf(static_cast<const AccountObj*>(v.object.get())->address, selected(numberRef(**n)));
        }
        return v;
      });
    };
    fromReceipt("status", [](const Receipt& r, const X&) { return Resolved::of(r.status); });
    fromReceipt("gasUsed", [](const Receipt& r, const X&) { return Resolved::of(r.gasUsed); });
    fromReceipt("cumulativeGasUsed", [](const Receipt& r, const X&) { return Resolved::of(r.cumulativeGasUsed); });
    fromReceipt("createdContract", [](const Receipt& r, const X& o) {
      return r.contractAddress ? accountOf(*r.contractAddress, ownState(o.in)) : Resolved::null();
    });
    fromReceipt("logs", [](const Receipt& r, const X&) {
      std::vector<Resolved> out;
      for (auto& l : r.logs) out.push_back(Resolved::obj("Log", std::make_shared<LogObj>(LogObj{l})));
      return Resolved::listOf(std::move(out));
    });
  }

  void log() {
    using L = LogObj;
    const char* T = "Log";
    plain<L>(T, "index", true, [](const L& o) { return Resolved::of(o.log.index); });
    field(T, "account", true, [](const Parent& p, const json& args) -> Result<Resolved> {
      // The state of the block the log was found in, named by its hash (a log of a side block reads that block).
      auto& l = as<L>(p).log;
      return accountArg(l.address, args, selected(hashRef(l.blockHash)));
    });
    plain<L>(T, "topics", true, [](const L& o) {
      std::vector<Resolved> out;
      for (auto& t : o.log.topics) out.push_back(hex(t));
      return Resolved::listOf(std::move(out));
    });
    plain<L>(T, "data", true, [](const L& o) { return hex(o.log.data); });
    field(T, "transaction", true, [this](const Parent& p, const json&) -> Result<Resolved> {
      auto& l = as<L>(p).log;
      auto blk = chain().getBlock(l.blockHash, l.blockNumber);
      if (!blk || l.txIndex >= blk->transactions.size()) return fail("transaction of log not found");
      return txIn(blockObj(std::move(*blk)), l.txIndex);
    });
  }

  void account() {
    using A = AccountObj;
    const char* T = "Account";
    plain<A>(T, "address", true, [](const A& o) { return hex(o.address); });
    // Each field reads the state at the account's block.
    auto read = [this](const char* name, std::function<Result<Resolved>(state::StateDB&, const A&, const json&)> fn) {
      field("Account", name, true, [this, fn](const Parent& p, const json& args) -> Result<Resolved> {
        auto& o = as<A>(p);
        auto st = stateOf(o.at);
        if (!st) return std::unexpected(st.error());
        return fn(st->first, o, args);
      });
    };
    read("balance", [](state::StateDB& s, const A& o, const json&) -> Result<Resolved> { return big(s.getBalance(o.address)); });
    read("transactionCount", [](state::StateDB& s, const A& o, const json&) -> Result<Resolved> {
      return Resolved::of(s.getNonce(o.address));
    });
    read("code", [](state::StateDB& s, const A& o, const json&) -> Result<Resolved> { return hex(s.getCode(o.address)); });
    read("storage", [](state::StateDB& s, const A& o, const json& args) -> Result<Resolved> {
      auto slot = toSlot(args.value("slot", json()));
      if (!slot) return std::unexpected(slot.error());
      auto key = uint256::load32(slot->data());
      return hex(Hash(s.getState(o.address, key).toBytes32()));
    });
  }

  void callResult() {
    using C = CallResultObj;
    plain<C>("CallResult", "data", true, [](const C& o) { return hex(o.data); });
    plain<C>("CallResult", "gasUsed", true, [](const C& o) { return Resolved::of(o.gasUsed); });
    plain<C>("CallResult", "status", true, [](const C& o) { return Resolved::of(o.status); });
  }

  // The pending block's transactions, or the pool's executable ones when no block is being assembled, each with
  // its sender where the build or the pool recovered it.
  struct PendingTx {
    Transaction tx;
    std::optional<Address> from;
  };
  std::vector<PendingTx> pendingTxs() const {
    std::vector<PendingTx> out;
    if (auto p = b_->pending()) {
      const auto& txs = p->block->transactions;
      const bool known = p->receipts && p->receipts->size() == txs.size();
      for (size_t i = 0; i < txs.size(); ++i) out.push_back({txs[i], known ? (*p->receipts)[i].from : std::nullopt});
      return out;
    }
    for (auto& [from, txs] : b_->poolContent().pending)
      for (auto& tx : txs) out.push_back({tx, from});
    return out;
  }

  void pending() {
    const char* T = "Pending";
    const StateAt at = selected(BlockRef{BlockRef::Kind::Pending});
    field(T, "transactionCount", true, [this](const Parent&, const json&) -> Result<Resolved> {
      return Resolved::of(pendingTxs().size());
    });
    // Each transaction is handed on (and let go once answered) as the answer is built.
    field(T, "transactions", false, [this](const Parent&, const json&) -> Result<Resolved> {
      auto txs = std::make_shared<std::vector<PendingTx>>(pendingTxs());
      return Resolved::stream([txs, i = size_t(0)]() mutable -> Result<std::optional<Resolved>> {
        if (i >= txs->size()) return std::nullopt;
        auto& p = (*txs)[i++];
        return pooledTx(std::move(p.tx), p.from);
      });
    });
    field(T, "account", false, [at](const Parent&, const json& args) -> Result<Resolved> {
      auto a = toAddress(args.value("address", json()));
      if (!a) return std::unexpected(a.error());
      return accountOf(*a, at);
    });
    runs(T, "call", false, [this, at](const Parent&, const json& args, const Request&) { return call(at, args); });
    runs(T, "estimateGas", true, [this, at](const Parent&, const json& args, const Request&) {
      return estimate(at, args);
    });
  }

  std::shared_ptr<api::Backend> b_;
  EthSchemaOptions opts_;
  Schema s_;
};

}  // namespace

Schema ethSchema(std::shared_ptr<api::Backend> backend, EthSchemaOptions opts) {
  // The resolvers keep the builder's state (backend, options) alive through a shared owner.
  auto builder = std::make_shared<Builder>(std::move(backend), std::move(opts));
  Schema s = builder->build();
  // The lists whose length the request does not bound: a range of blocks, a block's or the pending block's
  // transactions, logs of a range, of a block or of a transaction.
  s.largeFields = {"blocks", "transactions", "logs"};
  for (auto& [name, type] : s.types)
    for (auto& [fname, f] : type.fields)
      f.resolve = [builder, r = std::move(f.resolve)](const Parent& p, const json& a, const Request& q) { return r(p, a, q); };
  return s;
}

}  // namespace eth::graphql
