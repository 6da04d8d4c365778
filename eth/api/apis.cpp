/*
 * Builds the JSON-RPC method tables of an Ethereum node for the eth, net, web3, txpool and
 * personal namespaces. A request's block reference is first resolved to a block, a header or a
 * state; the handler then reads or executes against it and encodes the answer, often as ready JSON
 * text. Handlers share one context holding the backend, and the filter and subscription handlers
 * share one filter system. Transactions sent from a keystore account run through a single routine
 * that fills in missing fields, signs and submits. Failures travel back as error results, while
 * many lookups that find nothing answer JSON null.
 */
#include "eth/api/apis.hpp"

#include "eth/api/filters.hpp"
#include "eth/api/marshal.hpp"
#include "eth/common/hex.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/core/state_processor.hpp"
#include "eth/common/keccak.hpp"
#include "eth/consensus/header_at.hpp"
#include "eth/rpc/storage_slot.hpp"

namespace eth::api {

using rpc::CallContext;
using rpc::Quantity;
using rpc::Quantity64;
using rpc::RawJson;
using rpc::StorageSlot;

// A block that is not stored comes back as a null pointer inside a successful result, which
// callers turn into JSON null. Only a hash reference can give an error here.
Result<std::shared_ptr<const Block>> blockAt(Backend& b, const BlockRef& r) {
  auto stored = [](std::optional<Block> blk) {
    return blk ? std::make_shared<const Block>(std::move(*blk)) : std::shared_ptr<const Block>();
  };
  switch (r.kind) {
    case BlockRef::Kind::Pending:
      // With no pending block at hand, "pending" means the current head.
      if (auto p = b.pending()) return p->block;
      return b.chain().headBlock();
    case BlockRef::Kind::Latest: return b.chain().headBlock();
    case BlockRef::Kind::Earliest: return stored(b.chain().getBlockByNumber(0));
    case BlockRef::Kind::Number: return stored(b.chain().getBlockByNumber(r.number));
    case BlockRef::Kind::Hash: {
      // The header is resolved first because the reference may be refused there, and because
      // getBlock needs the number along with the hash.
      auto h = consensus::headerByHash(b.chain(), r);
      if (!h) return std::unexpected(h.error());
      return stored(b.chain().getBlock(r.hash, h->number));
    }
  }
  return nullptr;
}

// Three outcomes: an error, an empty optional for a header that was not found, or the header.
// Pending is settled here, with the current header as fallback, so storedHeader never sees that
// kind.
Result<std::optional<Header>> headerAt(Backend& b, const BlockRef& r) {
  if (r.kind == BlockRef::Kind::Pending) {
    if (auto p = b.pending()) return std::optional<Header>(p->block->header);
    return std::optional<Header>(b.chain().currentHeader());
  }
  return consensus::storedHeader(b.chain(), r);
}

// Unlike blockAt, a missing header is an error here, since there is no state to answer from. The
// pending state is handed out as a copy: callers execute calls on what they get, and that must not
// alter the state the pending view holds.
Result<std::pair<state::StateDB, Header>> stateAt(Backend& b, const BlockRef& r) {
  if (r.kind == BlockRef::Kind::Pending)
    if (auto p = b.pending()) return std::make_pair(p->state->copy(), p->block->header);
  // Also reached for a pending reference when there is no pending view; headerAt then supplies the
  // header whose root is opened.
  auto h = headerAt(b, r);
  if (!h) return std::unexpected(h.error());
  if (!*h) return fail("header not found");
  auto st = b.chain().stateAt((*h)->root);
  if (!st) return std::unexpected(st.error());
  return std::make_pair(std::move(*st), std::move(**h));
}

// Describes the block a call runs in, taken from header h so that a call at an old block uses the
// rules and block values of that block, not of the head.
core::CallEnv callEnv(Backend& b, const Header& h) {
  auto& cfg = b.chain().config();
  core::CallEnv env;
  env.rules = cfg.rules(h.number);
  auto author = b.chain().blockAuthor(h);
  // The author can differ from the header's coinbase field under some consensus rules, so the
  // chain is asked first and the field is the fallback.
  env.block.coinbase = author ? *author : h.coinbase;
  env.block.number = h.number;
  env.block.timestamp = h.time;
  env.block.gasLimit = h.gasLimit;
  env.block.difficulty = h.difficulty;
  env.block.chainId = uint256(cfg.chainId);
  auto hashes = b.chain().callHashes(h);
  env.blockHash = std::move(hashes.blockHash);
  env.ancestor = std::move(hashes.ancestor);
  env.gasCap = b.gasCap();
  // Needs the parent's timestamp, so it is left out when the parent is unknown, as for the genesis
  // block.
  if (auto parent = b.chain().getHeaderByHash(h.parentHash)) core::sealingSeconds(env, parent->time);
  return env;
}

namespace {

// Compact output. The replace handler matters: by default dump throws on text that is not valid
// UTF-8, while here the bad bytes become replacement characters.
RawJson raw(const ojson& j) { return RawJson{j.dump(-1, ' ', false, ojson::error_handler_t::replace)}; }

// A block asked for with its transactions: an answer that grows with the block (heavy work).
bool fullTransactions(const std::vector<std::string_view>& params) { return params.size() > 1 && rpc::trim(params[1]) == "true"; }

// The context the handlers capture by shared pointer. It holds the backend the same way, so both
// live as long as a registered handler does.
struct Ctx {
  std::shared_ptr<Backend> b;

  core::BlockChain& chain() { return b->chain(); }
  const params::ChainConfig& cfg() { return b->chain().config(); }

  Result<std::shared_ptr<const Block>> blockAt(const BlockRef& r) { return api::blockAt(*b, r); }
  // The senders of a block's transactions: the pending block's as its build found them, a stored block's as the
  // chain keeps them (none recovered for an answer).
  std::shared_ptr<const std::vector<Address>> senders(const Block& blk, const std::optional<Pending>& pend) {
    // Receipts are used only when there is one for each transaction, since the result is matched
    // to transactions by index. Otherwise the chain is asked. A receipt without a sender yields
    // the zero address, keeping the positions aligned.
    if (pend && pend->receipts && pend->receipts->size() == blk.transactions.size()) {
      std::vector<Address> out;
      out.reserve(blk.transactions.size());
      for (const auto& r : *pend->receipts) out.push_back(r.from.value_or(Address()));
      return std::make_shared<const std::vector<Address>>(std::move(out));
    }
    return chain().senders(blk);
  }
  // The block a block number names, with the pending view it was taken from (none unless it names "pending"):
  // the block shown and whether it is a pending one agree.
  Result<std::pair<std::shared_ptr<const Block>, std::optional<Pending>>> blockAndView(const BlockRef& r) {
    // The pending view is fetched once and passed along. Fetching it again for the senders could
    // return a newer view whose receipts belong to other transactions.
    std::optional<Pending> pend = r.kind == BlockRef::Kind::Pending ? b->pending() : std::nullopt;
    // The pair fills its first member before its second, so the block pointer is copied out before
    // pend is moved from.
    if (pend) return std::make_pair(pend->block, std::move(pend));
    auto blk = blockAt(r);
    if (!blk) return std::unexpected(blk.error());
    // pend is empty here, even for a "pending" request that fell back to the head, so such an
    // answer is shown as an ordinary block.
    return std::make_pair(std::move(*blk), std::move(pend));
  }
  // The transaction at index i of a block, as a transaction of that block.
  RawJson txAt(const std::shared_ptr<const Block>& blk, const std::optional<Pending>& pend, uint64_t i);
  Result<std::pair<state::StateDB, Header>> stateAt(const BlockRef& r) { return api::stateAt(*b, r); }
  core::CallEnv envFor(const Header& h) { return callEnv(*b, h); }
};

RawJson Ctx::txAt(const std::shared_ptr<const Block>& blk, const std::optional<Pending>& pend, uint64_t i) {
  // A missing block and an index past the end get the same answer: with 3 transactions, index 3
  // gives null.
  if (!blk || i >= blk->transactions.size()) return RawJson{"null"};
  const Address from = senders(*blk, pend)->at(i);
  return raw(txJson(blk->transactions[i], from, blk->hash(), blk->number(), i));
}

// Turns a JSON call object into call arguments. A field that is absent or null keeps its default,
// a field of the wrong type or form is an error naming it, and unknown fields are ignored.
Result<core::CallArgs> callArgs(const nlohmann::json& j) {
  if (!j.is_object()) return fail("invalid call arguments");
  core::CallArgs a;
  auto addr = [&](const char* k, std::optional<Address>& out) -> Result<void> {
    // The contains check has to come first: j is const, and reading a missing key through [] on a
    // const object is undefined behaviour.
    if (!j.contains(k) || j[k].is_null()) return {};
    if (!j[k].is_string()) return fail(std::string("invalid ") + k);
    auto bts = fromHex0x(j[k].get<std::string>());
    // Exactly 20 bytes are required, so a shortened address such as "0x0a" is refused rather than
    // padded.
    if (!bts || bts->size() != 20) return fail(std::string("invalid ") + k);
    out = BytesToAddress(*bts);
    return {};
  };
  // Keeps "not given" (an empty optional) apart from "given as zero" and from an error.
  auto qty = [&](const char* k) -> Result<std::optional<uint256>> {
    if (!j.contains(k) || j[k].is_null()) return std::optional<uint256>();
    if (!j[k].is_string()) return fail(std::string("invalid ") + k);
    auto v = rpc::parseQuantity(j[k].get<std::string>());
    if (!v) return fail(std::string("invalid ") + k + ": " + v.error().message);
    return std::optional<uint256>(*v);
  };
  if (auto ok = addr("from", a.from); !ok) return std::unexpected(ok.error());
  if (auto ok = addr("to", a.to); !ok) return std::unexpected(ok.error());
  auto gas = qty("gas");
  if (!gas) return std::unexpected(gas.error());
  if (*gas) {
    // Gas is a 64-bit number in the arguments. Checking the width first means taking the low word
    // drops nothing: 2^64 needs 65 bits and is refused instead of becoming 0.
    if ((*gas)->bitLength() > 64) return fail("invalid gas");
    a.gas = (*gas)->w[0];
  }
  auto price = qty("gasPrice");
  if (!price) return std::unexpected(price.error());
  if (*price) a.gasPrice = **price;
  auto value = qty("value");
  if (!value) return std::unexpected(value.error());
  if (*value) a.value = **value;
  // "input" wins over "data" when both are given, and the other is not looked at. A null "input"
  // counts as absent, so {"input": null, "data": "0x01"} uses 0x01.
  const char* dataKey = j.contains("input") && !j["input"].is_null() ? "input" : "data";
  if (j.contains(dataKey) && !j[dataKey].is_null()) {
    if (!j[dataKey].is_string()) return fail("invalid data");
    auto d = fromHex0x(j[dataKey].get<std::string>());
    if (!d) return fail("invalid data");
    a.data = std::move(*d);
  }
  return a;
}

// The refusals of keystore methods over HTTP and WebSocket (the server gives them; see rpc::API::keystore).
inline constexpr const char* kErrInsecure =
    "signing with keystore accounts over HTTP or WebSocket is disabled (allow insecure unlock to enable it)";
// Used for unlocking alone; the other methods here marked as keystore methods answer with
// kErrInsecure.
inline constexpr const char* kErrUnlockForbidden = "account unlock with HTTP access is forbidden";

// Signs and sends a transaction from a keystore account (unlocked, or with a passphrase).
Result<Hash> signAndSend(const std::shared_ptr<Ctx>& c, const nlohmann::json& j,
                         const std::optional<std::string>& pass) {
  // The steps build on each other: the price is settled before gas is estimated with it, and the
  // transaction is complete before it is signed, since the signature covers those fields.
  auto a = callArgs(j);
  if (!a) return std::unexpected(a.error());
  if (!a->from) return fail("from address is required");
  Transaction tx;
  tx.to = a->to;
  tx.value = a->value;
  tx.data = a->data;
  if (j.contains("nonce") && j["nonce"].is_string()) {
    auto n = rpc::parseQuantity(j["nonce"].get<std::string>());
    if (!n || n->bitLength() > 64) return fail("invalid nonce");
    tx.nonce = n->w[0];
  } else {
    // The pool's nonce, unlike the one in the head state, can take account of transactions still
    // waiting to be mined.
    tx.nonce = c->b->poolNonce(*a->from);
  }
  // Presence is read from the request itself, so an explicit "0x0" price is kept and not replaced
  // by the suggestion.
  tx.gasPrice = j.contains("gasPrice") && !j["gasPrice"].is_null() ? a->gasPrice : c->b->suggestGasPrice();
  if (a->gas) {
    tx.gas = *a->gas;
  } else {
    // Without a gas limit, gas is estimated on the pending state, which is closer to what the
    // transaction will meet than the last block.
    auto st = c->stateAt(BlockRef{BlockRef::Kind::Pending});
    if (!st) return std::unexpected(st.error());
    auto args = *a;
    // The estimate runs at the price that will be signed, including a suggested one the caller
    // never sent.
    args.gasPrice = tx.gasPrice;
    auto env = c->envFor(st->second);
    auto g = core::estimateGas(st->first, env, args);
    if (!g) return std::unexpected(g.error());
    tx.gas = *g;
  }
  auto ks = c->b->keyStore();
  // Looks up by address only. This fails when the address is unknown, and also when several key
  // files hold it, because no path is given to choose between them.
  auto acct = ks->Find(accounts::Account{*a->from, {}});
  if (!acct) return std::unexpected(acct.error());
  // Stays empty until EIP-155 is active at the current head, and the keystore then signs under the
  // Homestead rule, without a chain id.
  std::optional<uint64_t> chainId;
  if (c->cfg().isEIP155(c->chain().currentHeader().number)) chainId = c->cfg().chainId;
  // With a passphrase the key is decrypted for this one signature; without one the account must
  // already be unlocked.
  auto signed_ = pass ? ks->SignTxWithPassphrase(*acct, *pass, tx, chainId) : ks->SignTx(*acct, tx, chainId);
  if (!signed_) return std::unexpected(signed_.error());
  // The hash is returned only once sendTx has accepted the transaction; a refusal reaches the
  // caller as the error.
  if (auto ok = c->b->sendTx(*signed_); !ok) return std::unexpected(ok.error());
  return signed_->hash();
}

// The answer of a call ends with its room or with the unit it runs in.
AnswerRoom budgetOf(CallContext& ctx) { return AnswerRoom{&ctx}; }

// Each handler captures c or filters by value, so the table can outlive this function. The
// keystore and largeAnswer calls qualify the method registered just before them, so they must move
// together with it.
rpc::API ethAPI(const std::shared_ptr<Ctx>& c, const std::shared_ptr<FilterSystem>& filters) {
  rpc::API eth("eth");
  eth.method("chainId", [c](CallContext&) { return Quantity64{c->cfg().chainId}; })
      .method("blockNumber", [c](CallContext&) { return Quantity64{c->chain().currentHeader().number}; })
      .method("syncing", [](CallContext&) { return false; })
      .method("mining", [c](CallContext&) { return c->b->mining(); })
      .method("coinbase", [c](CallContext&) -> Result<Address> {
        auto cb = c->b->coinbase();
        if (!cb) return fail("etherbase must be explicitly specified");
        return *cb;
      })
      .method("gasPrice", [c](CallContext&) { return Quantity{c->b->suggestGasPrice()}; })
      .reads("accounts", [c](CallContext&) {
        std::vector<Address> out;
        for (auto& a : c->b->keyStore()->Accounts()) out.push_back(a.address);
        return out;
      })
      .reads("getBalance", [c](CallContext&, Address a, std::optional<BlockRef> r) -> Result<Quantity> {
        auto st = c->stateAt(r.value_or(BlockRef{}));
        if (!st) return std::unexpected(st.error());
        return Quantity{st->first.getBalance(a)};
      })
      .reads("getTransactionCount", [c](CallContext&, Address a, std::optional<BlockRef> r) -> Result<Quantity64> {
        auto ref = r.value_or(BlockRef{});
        // The pending count comes from the pool, the same source signAndSend uses for a missing
        // nonce, and needs no state.
        if (ref.kind == BlockRef::Kind::Pending) return Quantity64{c->b->poolNonce(a)};
        auto st = c->stateAt(ref);
        if (!st) return std::unexpected(st.error());
        return Quantity64{st->first.getNonce(a)};
      })
      .reads("getCode", [c](CallContext&, Address a, std::optional<BlockRef> r) -> Result<Bytes> {
        auto st = c->stateAt(r.value_or(BlockRef{}));
        if (!st) return std::unexpected(st.error());
        return st->first.getCode(a);
      })
      .reads("getStorageAt", [c](CallContext&, Address a, StorageSlot slot, std::optional<BlockRef> r) -> Result<Hash> {
        auto st = c->stateAt(r.value_or(BlockRef{}));
        if (!st) return std::unexpected(st.error());
        // The value is returned as a full 32-byte word with its leading zeros, not as a shortened
        // quantity.
        return Hash(st->first.getState(a, uint256::load32(slot.key.data())).toBytes32());
      })
      .reads("call", [c](CallContext&, nlohmann::json args, std::optional<BlockRef> r) -> Result<Bytes> {
        auto a = callArgs(args);
        // The message is kept, but the error is rewrapped with the invalid-parameters code, so a
        // client can tell a malformed request from a call that failed while running.
        if (!a) return std::unexpected(Error(a.error().message, rpc::kInvalidParams));
        auto st = c->stateAt(r.value_or(BlockRef{}));
        if (!st) return std::unexpected(st.error());
        auto env = c->envFor(st->second);
        // Execution may change st->first. That state belongs to this request alone and is dropped
        // with it.
        auto res = core::doCall(st->first, env, *a);
        if (!res) return std::unexpected(res.error());
        return core::callOutput(*res);
      })
      .reads("estimateGas", [c](CallContext&, nlohmann::json args, std::optional<BlockRef> r) -> Result<Quantity64> {
        auto a = callArgs(args);
        if (!a) return std::unexpected(Error(a.error().message, rpc::kInvalidParams));
        // An omitted block means pending here, whereas call falls back to a default BlockRef.
        auto st = c->stateAt(r.value_or(BlockRef{BlockRef::Kind::Pending}));
        if (!st) return std::unexpected(st.error());
        auto env = c->envFor(st->second);
        auto g = core::estimateGas(st->first, env, *a);
        if (!g) return std::unexpected(g.error());
        return Quantity64{*g};
      })
      .acts("sendRawTransaction", [c](CallContext&, Bytes data) -> Result<Hash> {
        // The bytes are already signed, so the keystore is not involved; bytes that do not decode
        // never reach the pool.
        auto tx = Transaction::decode(data);
        if (!tx) return std::unexpected(tx.error());
        if (auto ok = c->b->sendTx(*tx); !ok) return std::unexpected(ok.error());
        return tx->hash();
      })
      .acts("sendTransaction", [c](CallContext&, nlohmann::json args) -> Result<Hash> {
        return signAndSend(c, args, std::nullopt);
      })
      .keystore(kErrInsecure)
      .acts("sign", [c](CallContext&, Address a, Bytes data) -> Result<Bytes> {
        auto ks = c->b->keyStore();
        auto acct = ks->Find(accounts::Account{a, {}});
        if (!acct) return std::unexpected(acct.error());
        // EIP-191 personal message: "\x19Ethereum Signed Message:\n" + len + data.
        std::string prefix = "\x19" "Ethereum Signed Message:\n" + std::to_string(data.size());
        // In the prefix "\x19" stands as a literal of its own because a hex escape would otherwise
        // also take in the E that follows. The length is decimal text counting bytes: for 5 bytes
        // of data the prefix ends in "5".
        Bytes msg(prefix.begin(), prefix.end());
        msg.insert(msg.end(), data.begin(), data.end());
        auto h = keccak256(msg);
        auto sig = ks->SignHash(*acct, h);
        if (!sig) return std::unexpected(sig.error());
        Bytes out(sig->begin(), sig->end());
        // The last of the 65 bytes is the recovery id. Wallets expect it as 27 or 28, so 0 becomes
        // 27 and 1 becomes 28.
        out[64] += 27;
        return out;
      })
      .keystore(kErrInsecure)
      // Whole blocks and their transactions are read and encoded on the workers: their cost grows with the
      // block (a full block of large transactions takes a good part of a second).
      .reads("getBlockByNumber", [c](CallContext& ctx, BlockRef r, bool full) -> Result<RawJson> {
        auto view = c->blockAndView(r);
        if (!view) return std::unexpected(view.error());
        // These names refer into view, which therefore has to stay alive to the end of the
        // handler.
        auto& [blk, pend] = *view;
        if (!blk) return RawJson{"null"};
        auto td = c->chain().getTd(blk->hash(), blk->number());
        // Senders are needed only when whole transactions are shown. from also keeps the vector
        // alive while blockJson reads it through a span.
        auto from = full ? c->senders(*blk, pend) : nullptr;
        auto j = blockJson(*blk, from ? std::span<const Address>(*from) : std::span<const Address>(), full, td,
                           budgetOf(ctx));
        if (!j) return std::unexpected(j.error());
        // A pending block is not sealed yet, so its hash, nonce and miner are not final and are
        // overwritten with null. When the head stands in for a missing pending block, pend is
        // empty and the real values stay.
        if (pend) {
          (*j)["hash"] = nullptr;
          (*j)["nonce"] = nullptr;
          (*j)["miner"] = nullptr;
        }
        return raw(*j);
      })
      .largeAnswer(fullTransactions)
      .reads("getBlockByHash", [c](CallContext& ctx, Hash h, bool full) -> Result<RawJson> {
        auto blk = c->chain().getBlockByHash(h);
        if (!blk) return RawJson{"null"};
        auto from = full ? c->senders(*blk, std::nullopt) : nullptr;
        auto j = blockJson(*blk, from ? std::span<const Address>(*from) : std::span<const Address>(), full,
                           c->chain().getTd(h, blk->number()), budgetOf(ctx));
        if (!j) return std::unexpected(j.error());
        return raw(*j);
      })
      .largeAnswer(fullTransactions)
      .reads("getBlockTransactionCountByNumber", [c](CallContext&, BlockRef r) -> Result<RawJson> {
        auto blk = c->blockAt(r);
        if (!blk) return std::unexpected(blk.error());
        if (!*blk) return RawJson{"null"};
        // RawJson carries finished JSON text, so the quotes around the hex string have to be added
        // by hand.
        return RawJson{"\"" + hexQ(uint64_t((*blk)->transactions.size())) + "\""};
      })
      .reads("getBlockTransactionCountByHash", [c](CallContext&, Hash h) -> Result<RawJson> {
        auto blk = c->chain().getBlockByHash(h);
        if (!blk) return RawJson{"null"};
        return RawJson{"\"" + hexQ(uint64_t(blk->transactions.size())) + "\""};
      })
      .reads("getUncleCountByBlockNumber", [c](CallContext&, BlockRef r) -> Result<RawJson> {
        auto blk = c->blockAt(r);
        if (!blk) return std::unexpected(blk.error());
        if (!*blk) return RawJson{"null"};
        return RawJson{"\"" + hexQ(uint64_t((*blk)->uncles.size())) + "\""};
      })
      .reads("getTransactionByHash", [c](CallContext&, Hash h) -> Result<RawJson> {
        // The chain is asked before the pool, so a transaction known to both is reported with its
        // block.
        if (auto t = c->chain().getTransaction(h)) {
          const auto& [loc, tx] = *t;
          return raw(txJson(tx, *loc.sender, loc.blockHash, loc.blockNumber, loc.index));
        }
        // A pool transaction belongs to no block yet, so block hash, number and index are passed
        // as absent.
        if (auto p = c->b->poolTransaction(h)) return raw(txJson(p->tx, p->from, std::nullopt, std::nullopt, std::nullopt));
        return RawJson{"null"};
      })
      .reads("getTransactionByBlockNumberAndIndex", [c](CallContext&, BlockRef r, Quantity64 i) -> Result<RawJson> {
        auto view = c->blockAndView(r);
        if (!view) return std::unexpected(view.error());
        return c->txAt(view->first, view->second, i.value);
      })
      .reads("getTransactionByBlockHashAndIndex", [c](CallContext&, Hash h, Quantity64 i) -> Result<RawJson> {
        auto blk = c->chain().getBlockByHash(h);
        // An unknown hash is passed on as a null pointer, which txAt answers with null.
        return c->txAt(blk ? std::make_shared<const Block>(std::move(*blk)) : nullptr, std::nullopt, i.value);
      })
      // A receipt is answered from its lookup (two reads, no recovery; an unknown hash is one read): light. A
      // lookup of the older form (the block number alone) reads its block's body and receipts.
      .method("getTransactionReceipt", [c](CallContext&, Hash h) -> Result<RawJson> {
        auto r = c->chain().getTransactionReceipt(h);
        // A transaction still waiting in the pool has no receipt, so it gets null as well; callers
        // poll until it is mined.
        if (!r) return RawJson{"null"};
        return raw(receiptJson(r->receipt, r->to, r->gasPrice, *r->lookup.sender));
      })
      .reads("getLogs", [c, filters](CallContext& ctx, nlohmann::json filter) -> Result<RawJson> {
        auto q = parseLogQuery(filter, filters->limits().criteria);
        if (!q) return std::unexpected(Error(q.error().message, rpc::kInvalidParams));
        // A copy of the shared limits, because the next line ties it to this call. The pointer to
        // ctx must not end up in the limits other calls use.
        LogLimits lim = filters->limits().logs;
        lim.call = &ctx;
        auto logs = findLogsJson(*c->b, *q, lim);
        if (!logs) return std::unexpected(logs.error());
        return RawJson{std::move(*logs)};
      })
      .method("newFilter", [filters](CallContext& ctx, nlohmann::json filter) -> Result<std::string> {
        auto q = parseLogQuery(filter, filters->limits().criteria);
        if (!q) return std::unexpected(Error(q.error().message, rpc::kInvalidParams));
        // The query is checked before a filter is created, so a malformed one leaves nothing
        // installed. The connection is handed over along with it.
        return filters->newLogFilter(*q, ctx.connection);
      })
      .method("newBlockFilter", [filters](CallContext& ctx) { return filters->newBlockFilter(ctx.connection); })
      .method("newPendingTransactionFilter", [filters](CallContext& ctx) { return filters->newPendingTxFilter(ctx.connection); })
      .method("uninstallFilter", [filters](CallContext&, std::string id) { return filters->uninstall(id); })
      // A poll takes the changes it answers: it acts on the filter.
      .acts("getFilterChanges", [filters](CallContext&, std::string id) -> Result<RawJson> {
        // Because a poll consumes what it returns, asking twice in a row does not give the same
        // answer twice.
        auto r = filters->changes(id);
        if (!r) return std::unexpected(r.error());
        return RawJson{std::move(*r)};
      })
      .largeAnswer()
      .reads("getFilterLogs", [filters](CallContext&, std::string id) -> Result<RawJson> {
        auto r = filters->logs(id);
        if (!r) return std::unexpected(r.error());
        return RawJson{std::move(*r)};
      });
  return eth;
}

// Subscriptions of the eth namespace: served by the filter system's event task (no thread of their own). A
// subscriber that cannot keep up is dropped and never holds up the chain.
void addEthSubscriptions(rpc::API& eth, const std::shared_ptr<FilterSystem>& filters) {
  eth.subscription("newHeads", [filters](CallContext&, std::shared_ptr<rpc::Subscription> sub) -> Result<void> {
    return filters->subscribeHeads(std::move(sub));
  });
  eth.subscription("logs", [filters](CallContext&, std::shared_ptr<rpc::Subscription> sub,
                                     std::optional<nlohmann::json> filter) -> Result<void> {
    // Without a filter argument the default query is used. A malformed filter fails before the
    // subscription is passed on.
    LogQuery q;
    if (filter) {
      auto pq = parseLogQuery(*filter, filters->limits().criteria);
      if (!pq) return std::unexpected(Error(pq.error().message, rpc::kInvalidParams));
      q = *pq;
    }
    return filters->subscribeLogs(std::move(sub), std::move(q));
  });
  eth.subscription("newPendingTransactions", [filters](CallContext&, std::shared_ptr<rpc::Subscription> sub) -> Result<void> {
    return filters->subscribePendingTxs(std::move(sub));
  });
}

rpc::API netAPI(const std::shared_ptr<Ctx>& c) {
  rpc::API net("net");
  // The network id is answered as decimal text, unlike eth's chainId, which is a quantity.
  net.method("version", [c](CallContext&) { return std::to_string(c->b->networkId()); })
      .method("listening", [c](CallContext&) { return c->b->listening(); })
      .method("peerCount", [c](CallContext&) { return Quantity64{c->b->peerCount()}; });
  return net;
}

rpc::API web3API(const std::shared_ptr<Ctx>& c) {
  rpc::API web3("web3");
  web3.method("clientVersion", [c](CallContext&) { return c->b->clientVersion(); })
      .method("sha3", [](CallContext&, Bytes data) {
        // Despite the method's name this is Keccak-256, whose padding differs from standard
        // SHA3-256, so the two give different digests for the same data.
        auto h = keccak256(data);
        return Bytes(h.begin(), h.end());
      });
  return web3;
}

rpc::API txpoolAPI(const std::shared_ptr<Ctx>& c) {
  rpc::API txpool("txpool");
  txpool
      .reads("content", [c](CallContext&) {
        // Both sections come from this one reading of the pool, so they are not mixed from two
        // separate calls.
        auto pc = c->b->poolContent();
        auto section = [&](const std::map<Address, std::vector<Transaction>>& m) {
          ojson out = ojson::object();
          for (auto& [addr, txs] : m) {
            ojson byNonce = ojson::object();
            // Keyed by the nonce in decimal, so nonce 7 sits under "7". Within one sender and
            // section, a second transaction with the same nonce would replace the first.
            for (auto& tx : txs) byNonce[std::to_string(tx.nonce)] = txJson(tx, addr, std::nullopt, std::nullopt, std::nullopt);
            out[addr.lowerHex()] = std::move(byNonce);
          }
          return out;
        };
        ojson j;
        j["pending"] = section(pc.pending);
        j["queued"] = section(pc.queued);
        return raw(j);
      })
      .largeAnswer()
      .reads("status", [c](CallContext&) {
        auto pc = c->b->poolContent();
        // The maps are grouped by sender, so the list sizes are added up: senders with 2 and 3
        // transactions count as 5, not 2.
        uint64_t p = 0, q = 0;
        for (auto& [a, t] : pc.pending) p += t.size();
        for (auto& [a, t] : pc.queued) q += t.size();
        ojson j;
        j["pending"] = hexQ(p);
        j["queued"] = hexQ(q);
        return raw(j);
      });
  return txpool;
}

rpc::API personalAPI(const std::shared_ptr<Ctx>& c) {
  rpc::API personal("personal", "1.0", false);
  personal
      .reads("listAccounts", [c](CallContext&) {
        std::vector<Address> out;
        for (auto& a : c->b->keyStore()->Accounts()) out.push_back(a.address);
        return out;
      })
      .acts("newAccount", [c](CallContext&, std::string pass) -> Result<Address> {
        auto a = c->b->keyStore()->NewAccount(pass);
        if (!a) return std::unexpected(a.error());
        return a->address;
      })
      .keystore(kErrInsecure)
      .acts("unlockAccount", [c](CallContext&, Address a, std::string pass, std::optional<uint64_t> secs) -> Result<bool> {
        auto ks = c->b->keyStore();
        auto acct = ks->Find(accounts::Account{a, {}});
        if (!acct) return std::unexpected(acct.error());
        // Five minutes when no duration is given. An explicit 0 is passed through, and the
        // keystore takes it as "until locked".
        uint64_t d = secs.value_or(300);
        // The keystore counts in nanoseconds in 64 bits. The largest duration accepted, 2147483647
        // seconds, is about 2.1e18 ns and fits below the limit of about 9.2e18; unbounded seconds
        // could overflow in the conversion.
        if (d > uint64_t(INT32_MAX)) return fail("unlock duration too large");
        if (auto ok = ks->TimedUnlock(*acct, pass, std::chrono::seconds(d)); !ok) return std::unexpected(ok.error());
        return true;
      })
      .keystore(kErrUnlockForbidden)
      .method("lockAccount", [c](CallContext&, Address a) { return bool(c->b->keyStore()->Lock(a)); })
      .acts("sendTransaction", [c](CallContext&, nlohmann::json args, std::string pass) {
        // The passphrase serves this one transaction, so the account is not left unlocked
        // afterwards.
        return signAndSend(c, args, pass);
      })
      .keystore(kErrInsecure);
  return personal;
}

}  // namespace

// The filter system is built from b_, not from the parameter, which has been moved from by then.
// This relies on b_ being declared before filters_ in the class, since members are initialised in
// declaration order.
StandardAPIs::StandardAPIs(std::shared_ptr<Backend> backend, FilterLimits limits)
    : b_(std::move(backend)), filters_(std::make_shared<FilterSystem>(b_, limits)) {}

StandardAPIs::~StandardAPIs() = default;

// Each call makes a new context but hands out the same filter system, so filters installed through
// one set of tables can be reached through another.
std::vector<rpc::API> StandardAPIs::apis() {
  auto c = std::make_shared<Ctx>(Ctx{b_});
  auto eth = ethAPI(c, filters_);
  // Subscriptions have to be added before the return below, which copies eth into the vector;
  // anything added to eth later would not be in that copy.
  addEthSubscriptions(eth, filters_);
  return {eth, netAPI(c), web3API(c), txpoolAPI(c), personalAPI(c)};
}

}  // namespace eth::api
