/*
 * Turns typed chain calls into JSON-RPC requests and decodes the node's JSON answers into headers,
 * blocks, transactions, logs and receipts. Parameters are built as text that is already JSON and
 * go through call to the shared rpc client, whose errors are passed on unchanged. Single values
 * come back through asQty64, asQty or asBytes, while objects go through parseJson and then
 * headerOf, txOf or logOf. Subscriptions add a producer that carries parsed notifications from an
 * inbox to the caller's sink.
 */
#include "eth/ethclient/client.hpp"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/common/nesting.hpp"
#include "eth/rpc/params.hpp"

namespace eth::ethclient {

using json = nlohmann::json;

namespace {

// Parameters are raw JSON text, so the JSON quotes are part of the returned string: 26 gives
// "0x1a" with its quotes, and no number gives "latest" with its quotes.
std::string blockArg(std::optional<uint64_t> n) { return n ? "\"" + uint256(*n).toHex0x() + "\"" : "\"latest\""; }
std::string q(const std::string& s) { return rpc::quote(s); }

// The nesting depth is checked on the raw text first, so that too deeply nested input never
// reaches the parser.
Result<json> parseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return fail("invalid JSON in the node's answer: " + nestingError());
  // With exceptions turned off, malformed text yields a discarded value instead of a throw, which
  // is why is_discarded is tested next.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON in the node's answer");
  return j;
}

Result<uint256> qty(const json& j, const char* key) {
  // The contains test must come first: operator[] on a const json object requires the key to
  // exist. On null or any other non-object, contains is false, so such input ends as a missing
  // field.
  if (!j.contains(key) || !j[key].is_string()) return fail(std::string("missing required field '") + key + "'");
  auto v = rpc::parseQuantity(j[key].get<std::string>());
  if (!v) return fail(std::string("invalid field '") + key + "': " + v.error().message);
  return *v;
}
Result<uint64_t> qty64(const json& j, const char* key) {
  auto v = qty(j, key);
  if (!v) return std::unexpected(v.error());
  // Without this check a larger value would silently lose its upper words: 0x10000000000000000
  // needs 65 bits and would read as 0.
  if (v->bitLength() > 64) return fail(std::string("field '") + key + "' exceeds 64 bits");
  return v->w[0];
}
Result<Bytes> bytesField(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return fail(std::string("missing required field '") + key + "'");
  auto b = fromHex0x(j[key].get<std::string>());
  if (!b) return fail(std::string("invalid field '") + key + "'");
  return *b;
}
// A field of exactly N bytes, right-aligned into T (Hash or Address).
template <class T>
Result<T> fixedField(const json& j, const char* key) {
  auto b = bytesField(j, key);
  if (!b) return std::unexpected(b.error());
  // A shorter or longer value is refused rather than padded or cut, so the copy below writes
  // exactly kLength bytes.
  if (b->size() != T::kLength) return fail(std::string("invalid field '") + key + "'");
  T out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}
Result<Hash> hashField(const json& j, const char* key) { return fixedField<Hash>(j, key); }
Result<Address> addrField(const json& j, const char* key) { return fixedField<Address>(j, key); }

// Evaluates expr once, then either returns its error from the enclosing function or moves its
// value into lhs. It can only be used where the function returns a Result. The do/while wrapper
// makes it a single statement, which the unbraced ifs in logOf rely on.
#define GET(lhs, expr)                               \
  do {                                               \
    auto _v = (expr);                                \
    if (!_v) return std::unexpected(_v.error());     \
    lhs = std::move(*_v);                            \
  } while (0)

// Every field read here is required, and the first one that is missing or malformed ends the
// decoding with an error naming it. The node's own "hash" field is not read, so a hash taken from
// the result comes from the decoded fields.
Result<Header> headerOf(const json& j) {
  Header h;
  GET(h.parentHash, hashField(j, "parentHash"));
  GET(h.uncleHash, hashField(j, "sha3Uncles"));
  GET(h.coinbase, addrField(j, "miner"));
  GET(h.root, hashField(j, "stateRoot"));
  GET(h.txHash, hashField(j, "transactionsRoot"));
  GET(h.receiptHash, hashField(j, "receiptsRoot"));
  Bytes bloom;
  GET(bloom, bytesField(j, "logsBloom"));
  // The length has to be checked before the memcpy, which copies a fixed 256 bytes whatever the
  // node sent.
  if (bloom.size() != 256) return fail("invalid field 'logsBloom'");
  std::memcpy(h.bloom.data(), bloom.data(), 256);
  GET(h.difficulty, qty(j, "difficulty"));
  GET(h.number, qty64(j, "number"));
  GET(h.gasLimit, qty64(j, "gasLimit"));
  GET(h.gasUsed, qty64(j, "gasUsed"));
  GET(h.time, qty64(j, "timestamp"));
  GET(h.extra, bytesField(j, "extraData"));
  GET(h.mixDigest, hashField(j, "mixHash"));
  Bytes nonce;
  // A header's nonce is eight raw bytes, so it is read as bytes, unlike a transaction's nonce,
  // which is a quantity.
  GET(nonce, bytesField(j, "nonce"));
  if (nonce.size() != 8) return fail("invalid field 'nonce'");
  std::memcpy(h.nonce.data(), nonce.data(), 8);
  return h;
}

Result<Transaction> txOf(const json& j) {
  Transaction tx;
  GET(tx.nonce, qty64(j, "nonce"));
  GET(tx.gasPrice, qty(j, "gasPrice"));
  GET(tx.gas, qty64(j, "gas"));
  // An absent or null "to" marks a contract creation and leaves tx.to unset. A value that is
  // present but malformed is still an error.
  if (j.contains("to") && !j["to"].is_null()) {
    Address a;
    GET(a, addrField(j, "to"));
    tx.to = a;
  }
  GET(tx.value, qty(j, "value"));
  GET(tx.data, bytesField(j, "input"));
  GET(tx.v, qty(j, "v"));
  GET(tx.r, qty(j, "r"));
  GET(tx.s, qty(j, "s"));
  return tx;
}

Result<Log> logOf(const json& j) {
  Log l;
  GET(l.address, addrField(j, "address"));
  if (!j.contains("topics") || !j["topics"].is_array()) return fail("missing required field 'topics'");
  for (auto& t : j["topics"]) {
    // Both arms of the conditional need the same type, so a topic that is not a string becomes an
    // error value. Its text "x" never reaches the caller, because the next line replaces it with
    // the field error.
    auto b = t.is_string() ? fromHex0x(t.get<std::string>()) : std::expected<Bytes, std::string>(std::unexpected("x"));
    if (!b || b->size() != 32) return fail("invalid field 'topics'");
    l.topics.push_back(BytesToHash(*b));
  }
  GET(l.data, bytesField(j, "data"));
  // The fields that place a log in a block are optional: when one is absent or null, as for a log
  // not yet in a block, the member keeps its default. Once a string is present it must parse, or
  // the whole log is refused.
  if (j.contains("blockNumber") && j["blockNumber"].is_string()) GET(l.blockNumber, qty64(j, "blockNumber"));
  if (j.contains("transactionHash") && j["transactionHash"].is_string()) GET(l.txHash, hashField(j, "transactionHash"));
  if (j.contains("transactionIndex") && j["transactionIndex"].is_string()) {
    uint64_t i;
    GET(i, qty64(j, "transactionIndex"));
    l.txIndex = uint32_t(i);
  }
  if (j.contains("blockHash") && j["blockHash"].is_string()) GET(l.blockHash, hashField(j, "blockHash"));
  if (j.contains("logIndex") && j["logIndex"].is_string()) {
    uint64_t i;
    GET(i, qty64(j, "logIndex"));
    l.index = uint32_t(i);
  }
  l.removed = j.value("removed", false);
  return l;
}

}  // namespace

Result<Header> parseHeader(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  // The node answers null for a block it does not know. That gets its own error kind, so callers
  // can tell it from a malformed answer.
  if (j->is_null()) return fail(ErrorKind::NotFound, "not found");
  return headerOf(*j);
}

Result<Block> parseBlock(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return fail(ErrorKind::NotFound, "not found");
  Block b;
  GET(b.header, headerOf(*j));
  if (j->contains("transactions"))
    for (auto& t : (*j)["transactions"]) {
      // A block requested without full transactions lists plain hash strings here. They are
      // refused, since a Transaction cannot be built from a hash.
      if (!t.is_object()) return fail("block answer without full transactions");
      Transaction tx;
      GET(tx, txOf(t));
      b.transactions.push_back(std::move(tx));
    }
  return b;
}

// Unlike the other parsers, this one has no "not found" case: a null text fails in logOf as a
// missing "address" field.
Result<Log> parseLog(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  return logOf(*j);
}

Result<Receipt> parseReceipt(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return fail(ErrorKind::NotFound, "not found");
  Receipt r;
  GET(r.status, qty64(*j, "status"));
  GET(r.cumulativeGasUsed, qty64(*j, "cumulativeGasUsed"));
  Bytes bloom;
  GET(bloom, bytesField(*j, "logsBloom"));
  if (bloom.size() != 256) return fail("invalid field 'logsBloom'");
  std::memcpy(r.bloom.data(), bloom.data(), 256);
  // This json is not const, so operator[] adds a null for a missing "logs" key. Iterating over
  // null runs zero times, and the receipt simply has no logs.
  for (auto& l : (*j)["logs"]) {
    Log lg;
    GET(lg, logOf(l));
    r.logs.push_back(std::move(lg));
  }
  GET(r.txHash, hashField(*j, "transactionHash"));
  // The contract address is set only for a deployment. For other transactions the node sends null
  // and the member stays unset.
  if ((*j).contains("contractAddress") && !(*j)["contractAddress"].is_null()) {
    Address a;
    GET(a, addrField(*j, "contractAddress"));
    r.contractAddress = a;
  }
  GET(r.gasUsed, qty64(*j, "gasUsed"));
  GET(r.blockHash, hashField(*j, "blockHash"));
  GET(r.blockNumber, qty64(*j, "blockNumber"));
  uint64_t idx;
  GET(idx, qty64(*j, "transactionIndex"));
  r.txIndex = uint32_t(idx);
  return r;
}

// Empty data and a zero value, gas or gas price are left out, so the node applies its own defaults
// instead of taking, for example, a gas limit of 0. The sender is written in every case.
std::string callMsgJson(const bind::CallMsg& m) {
  json j;
  j["from"] = m.from.lowerHex();
  if (m.to) j["to"] = m.to->lowerHex();
  if (!m.data.empty()) j["data"] = "0x" + toHex(m.data);
  if (m.value) j["value"] = m.value.toHex0x();
  if (m.gas) j["gas"] = uint256(m.gas).toHex0x();
  if (m.gasPrice) j["gasPrice"] = m.gasPrice.toHex0x();
  return j.dump();
}

std::string filterQueryJson(const bind::FilterQuery& fq) {
  json j = json::object();
  // A block hash and a block range exclude each other in a log filter, so the range is written
  // only without a hash. A missing bound becomes "latest", and a query with neither bound
  // therefore covers just the latest block.
  if (fq.blockHash) {
    j["blockHash"] = fq.blockHash->hex();
  } else {
    j["fromBlock"] = fq.fromBlock ? uint256(*fq.fromBlock).toHex0x() : "latest";
    j["toBlock"] = fq.toBlock ? uint256(*fq.toBlock).toHex0x() : "latest";
  }
  if (!fq.addresses.empty()) {
    json a = json::array();
    for (auto& x : fq.addresses) a.push_back(x.lowerHex());
    j["address"] = a;
  }
  json topics = json::array();
  // Each position holds a list of alternatives, and an empty list becomes null, which matches any
  // topic there. For example {{A}, {}, {B, C}} becomes [[A], null, [B, C]]. The null must be kept,
  // or later positions would shift.
  for (auto& alts : fq.topics) {
    if (alts.empty()) {
      topics.push_back(nullptr);
      continue;
    }
    json t = json::array();
    for (auto& h : alts) t.push_back(h.hex());
    topics.push_back(t);
  }
  j["topics"] = topics;
  return j.dump();
}

Result<std::shared_ptr<Client>> Client::dial(const std::string& url) {
  auto c = rpc::dial(url);
  if (!c) return std::unexpected(c.error());
  return std::make_shared<Client>(*c);
}

Result<std::string> Client::call(const std::string& method, const std::vector<std::string>& params) {
  return rpc_->call(method, params);
}

namespace {
Result<uint64_t> asQty64(const Result<std::string>& r) {
  // A failed call is handed on as it is, so a node error keeps its code and data; only an
  // unreadable answer gets the local message.
  if (!r) return std::unexpected(r.error());
  auto s = rpc::unquote(*r);
  if (!s) return fail("invalid quantity in the node's answer");
  auto v = rpc::parseQuantity(*s);
  if (!v || v->bitLength() > 64) return fail("invalid quantity in the node's answer");
  return v->w[0];
}
Result<uint256> asQty(const Result<std::string>& r) {
  if (!r) return std::unexpected(r.error());
  auto s = rpc::unquote(*r);
  if (!s) return fail("invalid quantity in the node's answer");
  auto v = rpc::parseQuantity(*s);
  if (!v) return std::unexpected(v.error());
  return *v;
}
Result<Bytes> asBytes(const Result<std::string>& r) {
  if (!r) return std::unexpected(r.error());
  auto s = rpc::unquote(*r);
  if (!s) return fail("invalid data in the node's answer");
  auto b = fromHex0x(*s);
  if (!b) return fail("invalid data in the node's answer");
  return *b;
}
}  // namespace

Result<uint64_t> Client::chainID() { return asQty64(call("eth_chainId", {})); }
Result<uint64_t> Client::networkID() {
  auto r = call("net_version", {});
  if (!r) return std::unexpected(r.error());
  // net_version answers with a decimal string, not a 0x quantity, so it can't go through asQty64.
  auto s = rpc::unquote(*r);
  if (!s) return fail("invalid net_version answer");
  uint64_t id = 0;
  const char* end = s->data() + s->size();
  auto [at, ec] = std::from_chars(s->data(), end, id);
  // The whole string has to be digits: "12a" stops at the letter with at short of end and fails,
  // and a number beyond 64 bits is reported through ec.
  if (s->empty() || ec != std::errc() || at != end) return fail("invalid net_version answer");
  return id;
}
Result<uint64_t> Client::blockNumber() { return asQty64(call("eth_blockNumber", {})); }

Result<Header> Client::headerByNumber(std::optional<uint64_t> n) {
  // The "false" asks for transaction hashes only, which is enough for a header; blockByNumber and
  // blockByHash pass "true" because parseBlock needs full objects.
  auto r = call("eth_getBlockByNumber", {blockArg(n), "false"});
  if (!r) return std::unexpected(r.error());
  return parseHeader(*r);
}
Result<Header> Client::headerByHash(const Hash& h) {
  auto r = call("eth_getBlockByHash", {q(h.hex()), "false"});
  if (!r) return std::unexpected(r.error());
  return parseHeader(*r);
}
Result<Block> Client::blockByNumber(std::optional<uint64_t> n) {
  auto r = call("eth_getBlockByNumber", {blockArg(n), "true"});
  if (!r) return std::unexpected(r.error());
  return parseBlock(*r);
}
Result<Block> Client::blockByHash(const Hash& h) {
  auto r = call("eth_getBlockByHash", {q(h.hex()), "true"});
  if (!r) return std::unexpected(r.error());
  return parseBlock(*r);
}
Result<std::pair<Transaction, bool>> Client::transactionByHash(const Hash& h) {
  auto r = call("eth_getTransactionByHash", {q(h.hex())});
  if (!r) return std::unexpected(r.error());
  auto j = parseJson(*r);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return fail(ErrorKind::NotFound, "not found");
  auto tx = txOf(*j);
  if (!tx) return std::unexpected(tx.error());
  // A transaction without a block number is still pending. The non-const operator[] turns a
  // missing key into null, so an absent field counts as pending too.
  return std::make_pair(*tx, (*j)["blockNumber"].is_null());
}
Result<Receipt> Client::transactionReceipt(const Hash& h) {
  auto r = call("eth_getTransactionReceipt", {q(h.hex())});
  if (!r) return std::unexpected(r.error());
  return parseReceipt(*r);
}
Result<uint256> Client::balanceAt(const Address& a, std::optional<uint64_t> b) {
  return asQty(call("eth_getBalance", {q(a.lowerHex()), blockArg(b)}));
}
Result<uint64_t> Client::nonceAt(const Address& a, std::optional<uint64_t> b) {
  return asQty64(call("eth_getTransactionCount", {q(a.lowerHex()), blockArg(b)}));
}
Result<Hash> Client::storageAt(const Address& a, const Hash& key, std::optional<uint64_t> b) {
  // The slot key is sent as a number, so its leading zero bytes are dropped, while the answer is
  // read as bytes.
  auto r = asBytes(call("eth_getStorageAt", {q(a.lowerHex()), q(uint256::fromBigEndian(key.view()).toHex0x()), blockArg(b)}));
  if (!r) return std::unexpected(r.error());
  return BytesToHash(*r);
}
Result<Bytes> Client::codeAt(const Address& a, std::optional<uint64_t> b) {
  return asBytes(call("eth_getCode", {q(a.lowerHex()), blockArg(b)}));
}
Result<Bytes> Client::callContract(const bind::CallMsg& m, std::optional<uint64_t> b) {
  return asBytes(call("eth_call", {callMsgJson(m), blockArg(b)}));
}
// The "pending" tag asks for the state including the node's pending transactions, which no block
// number can express.
Result<Bytes> Client::pendingCodeAt(const Address& a) { return asBytes(call("eth_getCode", {q(a.lowerHex()), "\"pending\""})); }
Result<Bytes> Client::pendingCallContract(const bind::CallMsg& m) { return asBytes(call("eth_call", {callMsgJson(m), "\"pending\""})); }
Result<uint64_t> Client::pendingNonceAt(const Address& a) {
  return asQty64(call("eth_getTransactionCount", {q(a.lowerHex()), "\"pending\""}));
}
Result<uint256> Client::suggestGasPrice() { return asQty(call("eth_gasPrice", {})); }
Result<uint64_t> Client::estimateGas(const bind::CallMsg& m) { return asQty64(call("eth_estimateGas", {callMsgJson(m)})); }
Result<void> Client::sendTransaction(const Transaction& tx) {
  // The node answers with the transaction hash, which is dropped here. Success means that the node
  // accepted the transaction, not that it is in a block; transactionReceipt tells that.
  auto r = call("eth_sendRawTransaction", {q("0x" + toHex(tx.encode()))});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<Log>> Client::filterLogs(const bind::FilterQuery& fq) {
  auto r = call("eth_getLogs", {filterQueryJson(fq)});
  if (!r) return std::unexpected(r.error());
  auto items = rpc::splitArray(*r);
  if (!items) return fail("invalid eth_getLogs answer");
  std::vector<Log> out;
  // One unreadable log fails the whole call, so the caller never takes a partial list for a
  // complete one.
  for (auto item : *items) {
    auto l = parseLog(item);
    if (!l) return std::unexpected(l.error());
    out.push_back(std::move(*l));
  }
  return out;
}

namespace {

// A node subscription delivered into a sink: the producer ends when the caller unsubscribes (the node's
// subscription is cancelled) or when the node's subscription fails (its error is reported).
template <class T>
Result<std::shared_ptr<event::Subscription>> subscribeInto(rpc::Client& rpc, std::vector<std::string> params,
                                                           std::shared_ptr<event::Chan<T>> sink,
                                                           std::function<Result<T>(std::string_view)> parse) {
  // Parse results, errors included, wait here between the node's callback and the producer, so a
  // bad notification surfaces in its turn. The callbacks hold the channels by shared pointer,
  // because they outlive this function.
  auto inbox = std::make_shared<event::Chan<Result<T>>>(1024);
  // Room for one error is enough: the first one ends the producer, and trySend drops a further one
  // instead of blocking.
  auto failed = std::make_shared<event::Chan<Error>>(1);
  auto sub = rpc.subscribe(
      "eth", params, [inbox, parse](const std::string& r) { inbox->send(parse(r)); },
      [failed](const Error& e) { failed->trySend(e); });
  if (!sub) return std::unexpected(sub.error());
  auto nodeSub = *sub;
  return event::newSubscription([nodeSub, inbox, failed, sink](std::stop_token st) -> Result<void> {
    // Cancels the node's subscription on every way out of the producer: a stop, a node failure or
    // an unreadable notification.
    struct Guard {
      std::shared_ptr<rpc::ClientSubscription> s;
      ~Guard() { s->unsubscribe(); }
    } guard{nodeSub};
    while (!st.stop_requested()) {
      if (auto e = failed->tryRecv()) return std::unexpected(*e);
      // The short wait bounds how long a stop request or a node failure goes unnoticed while no
      // notification arrives.
      auto item = inbox->recvFor(std::chrono::milliseconds(20));
      if (!item) continue;
      if (!*item) return std::unexpected(item->error());
      T v = std::move(**item);
      // sendFor moves v only when it succeeds, so the same value can be offered again after a
      // timeout. Waiting in 20 ms slices keeps a slow sink from holding up a stop or a failure.
      while (!st.stop_requested()) {
        if (auto e = failed->tryRecv()) return std::unexpected(*e);
        if (sink->sendFor(v, std::chrono::milliseconds(20))) break;
      }
    }
    return {};
  });
}

}  // namespace

Result<std::shared_ptr<event::Subscription>> Client::subscribeFilterLogs(const bind::FilterQuery& fq,
                                                                         std::shared_ptr<event::Chan<Log>> sink) {
  // A live subscription takes the address and topic conditions but no block range, so the bounds
  // that filterQueryJson writes are removed. Erasing an absent key does nothing.
  auto filter = json::parse(filterQueryJson(fq));
  filter.erase("fromBlock");
  filter.erase("toBlock");
  return subscribeInto<Log>(*rpc_, {"\"logs\"", filter.dump()}, sink, [](std::string_view r) { return parseLog(r); });
}

Result<std::shared_ptr<event::Subscription>> Client::subscribeNewHead(std::shared_ptr<event::Chan<Header>> sink) {
  return subscribeInto<Header>(*rpc_, {"\"newHeads\""}, sink, [](std::string_view r) { return parseHeader(r); });
}

}  // namespace eth::ethclient
