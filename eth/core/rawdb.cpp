/*
 * Maps chain data to keys and values of one key-value store: headers, bodies, receipts, senders,
 * total difficulties, transaction lookups, head markers and the chain configuration. Writers only
 * add to a batch, so nothing is visible to readers until the caller commits it, and related
 * entries can be committed together. Readers report absent and undecodable data alike, as an empty
 * result. A query by transaction hash starts at the lookup entry, checks that its block is
 * canonical, and takes the receipt from the entry itself or, for shorter entries, from the block's
 * stored data.
 */
#include "eth/core/rawdb.hpp"

#include <cstring>

#include "eth/rlp/rlp.hpp"
#include "eth/common/keccak.hpp"
#include "eth/core/state_processor.hpp"
#include "eth/types/contract_address.hpp"

namespace eth::rawdb {
namespace {

// Most significant byte first, so keys with the same prefix sort by block number in a store
// ordered by bytes: 258 ends in 01 02.
void putNum(Bytes& k, uint64_t n) {
  for (int i = 7; i >= 0; --i) k.push_back(uint8_t(n >> (8 * i)));
}
// The reverse of putNum. More than 8 bytes would shift the leading ones out, so callers check the
// length first.
uint64_t getNum(BytesView v) {
  uint64_t n = 0;
  for (uint8_t c : v) n = (n << 8) | c;
  return n;
}
// The number's fixed width keeps the key kinds under one prefix apart by length: 'h' with a number
// and "n" is 10 bytes (canonical hash), with a number and hash 41 (header), and with a further "t"
// 42 (total difficulty).
Bytes key(char prefix, uint64_t number, const Hash* hash = nullptr, const char* suffix = nullptr) {
  Bytes k{uint8_t(prefix)};
  putNum(k, number);
  if (hash) k.insert(k.end(), hash->begin(), hash->end());
  if (suffix) k.insert(k.end(), suffix, suffix + std::strlen(suffix));
  return k;
}
Bytes key(char prefix, const Hash& hash) {
  Bytes k{uint8_t(prefix)};
  k.insert(k.end(), hash.begin(), hash.end());
  return k;
}
Bytes key(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failed read and an absent entry look the same to callers: the data is not there.
std::optional<Bytes> get(const db::KeyValueStore& db, const Bytes& k) {
  auto r = db.get(k);
  if (!r) return std::nullopt;
  return std::move(*r);
}

const Bytes kHeadHeader = key("LastHeader");
const Bytes kHeadBlock = key("LastBlock");
const Bytes kHeadFast = key("LastFast");

// A value of any length other than 32 counts as absent, so a damaged entry never becomes a padded
// or cut hash.
std::optional<Hash> readHash(const db::KeyValueStore& db, const Bytes& k) {
  auto v = get(db, k);
  if (!v || v->size() != 32) return std::nullopt;
  return BytesToHash(*v);
}

}  // namespace

std::optional<Hash> readCanonicalHash(const db::KeyValueStore& db, uint64_t number) {
  return readHash(db, key('h', number, nullptr, "n"));
}
void writeCanonicalHash(db::Batch& b, const Hash& hash, uint64_t number) {
  b.put(key('h', number, nullptr, "n"), hash.view());
}
void deleteCanonicalHash(db::Batch& b, uint64_t number) { b.del(key('h', number, nullptr, "n")); }

std::optional<uint64_t> readHeaderNumber(const db::KeyValueStore& db, const Hash& hash) {
  auto v = get(db, key('H', hash));
  if (!v || v->size() != 8) return std::nullopt;
  return getNum(*v);
}

std::optional<Header> readHeader(const db::KeyValueStore& db, const Hash& hash, uint64_t number) {
  auto v = get(db, key('h', number, &hash));
  if (!v) return std::nullopt;
  auto h = Header::decode(*v);
  if (!h) return std::nullopt;
  return std::move(*h);
}

// Writes two entries: hash to number, and number with hash to header. Since readHeader needs both
// parts, a caller holding only the hash gets the number from readHeaderNumber first.
void writeHeader(db::Batch& b, const Header& h) {
  Hash hash = h.hash();
  Bytes num;
  putNum(num, h.number);
  b.put(key('H', hash), num);
  b.put(key('h', h.number, &hash), h.encode());
}

std::optional<Body> readBody(const db::KeyValueStore& db, const Hash& hash, uint64_t number) {
  auto v = get(db, key('b', number, &hash));
  if (!v) return std::nullopt;
  auto body = Body::decode(*v);
  if (!body) return std::nullopt;
  return std::move(*body);
}

void writeBody(db::Batch& b, const Hash& hash, uint64_t number, const Body& body) {
  b.put(key('b', number, &hash), body.encode());
}

// Needs both parts: a header stored without its body gives no block.
std::optional<Block> readBlock(const db::KeyValueStore& db, const Hash& hash, uint64_t number) {
  auto h = readHeader(db, hash, number);
  if (!h) return std::nullopt;
  auto body = readBody(db, hash, number);
  if (!body) return std::nullopt;
  return Block{std::move(*h), std::move(body->transactions), std::move(body->uncles)};
}

void writeBlock(db::Batch& b, const Block& block) {
  writeBody(b, block.hash(), block.number(), block.body());
  writeHeader(b, block.header);
}

// Looks only for the body, so a header alone doesn't count as a block. A failed read gives false
// as well.
bool hasBlock(const db::KeyValueStore& db, const Hash& hash, uint64_t number) {
  auto r = db.has(key('b', number, &hash));
  return r && *r;
}

std::optional<uint256> readTd(const db::KeyValueStore& db, const Hash& hash, uint64_t number) {
  auto v = get(db, key('h', number, &hash, "t"));
  if (!v) return std::nullopt;
  auto item = rlp::decode(*v);
  // The value is a single RLP integer, as writeTd stores it; a list here is not a total
  // difficulty.
  if (!item || item->isList()) return std::nullopt;
  auto td = rlp::payloadToUint256(item->payload);
  if (!td) return std::nullopt;
  return *td;
}

void writeTd(db::Batch& b, const Hash& hash, uint64_t number, const uint256& td) {
  b.put(key('h', number, &hash, "t"), rlp::encodeUint(td));
}

bool readStoredReceipts(const db::KeyValueStore& db, const Hash& hash, uint64_t number,
                        const std::function<void(BytesView)>& use) {
  auto r = db.read(key('r', number, &hash), use);
  return r && *r;
}

std::optional<std::vector<Receipt>> readRawReceipts(const db::KeyValueStore& db, const Hash& hash, uint64_t number) {
  // Set only after the whole list has decoded, so one bad receipt gives no result rather than a
  // shortened list whose positions would mislead.
  std::optional<std::vector<Receipt>> out;
  readStoredReceipts(db, hash, number, [&](BytesView v) {
    auto list = rlp::ListReader::open(v);
    if (!list) return;
    std::vector<Receipt> rs;
    while (!list->done()) {
      auto item = list->next();
      if (!item) return;
      auto r = Receipt::decodeStorage(item->raw);
      if (!r) return;
      rs.push_back(std::move(*r));
    }
    out = std::move(rs);
  });
  return out;
}

// Fills in what storage leaves out, from the block and each receipt's position. Receipts must be
// in transaction order, starting with the block's first, because gas and log indexes build on the
// ones before. readTxReceipt derives the same fields for a single receipt, so a change here
// belongs there too.
void deriveReceiptFields(std::vector<Receipt>& receipts, const Block& block, const std::vector<Address>* senders) {
  // A sender list of the wrong length can't be matched by position, so it is ignored as a whole.
  if (senders && senders->size() != block.transactions.size()) senders = nullptr;
  const Hash blockHash = block.hash();
  uint32_t logIndex = 0;
  for (size_t i = 0; i < receipts.size() && i < block.transactions.size(); ++i) {
    Receipt& r = receipts[i];
    const Transaction& tx = block.transactions[i];
    r.txHash = tx.hash();
    r.blockHash = blockHash;
    r.blockNumber = block.number();
    r.txIndex = uint32_t(i);
    // Stored gas is cumulative over the block: with totals 21000 and 50000, the second transaction
    // used 29000.
    r.gasUsed = i == 0 ? r.cumulativeGasUsed : r.cumulativeGasUsed - receipts[i - 1].cumulativeGasUsed;
    r.contractAddress.reset();
    if (senders) r.from = (*senders)[i];
    if (tx.isContractCreation()) {
      // Without stored senders the signature is recovered only for contract creations, whose
      // address depends on the sender; other receipts keep their from as it was.
      auto from = senders ? Result<Address>((*senders)[i]) : recoverSender(tx);
      if (from) r.contractAddress = CreateAddress(*from, tx.nonce);
    }
    for (auto& l : r.logs) {
      l.blockNumber = r.blockNumber;
      l.blockHash = blockHash;
      l.txHash = r.txHash;
      l.txIndex = r.txIndex;
      // Log indexes run through the whole block and don't restart at each transaction.
      l.index = logIndex++;
      l.removed = false;
    }
  }
}

std::optional<std::vector<Receipt>> readReceipts(const db::KeyValueStore& db, const Hash& hash, uint64_t number) {
  auto rs = readRawReceipts(db, hash, number);
  if (!rs) return std::nullopt;
  auto body = readBody(db, hash, number);
  auto header = readHeader(db, hash, number);
  if (!body || !header || body->transactions.size() != rs->size()) return std::nullopt;
  // The uncles are left out, as deriveReceiptFields needs only the block's hash, number and
  // transactions.
  Block blk{std::move(*header), std::move(body->transactions), {}};
  auto senders = readSenders(db, hash, number, blk.transactions.size());
  deriveReceiptFields(*rs, blk, senders ? &*senders : nullptr);
  return rs;
}

std::optional<std::vector<Address>> readSenders(const db::KeyValueStore& db, const Hash& hash, uint64_t number,
                                                size_t txCount) {
  auto v = get(db, key('s', number, &hash));
  // Addresses are packed without separators, 20 bytes each, so the length must fit the transaction
  // count exactly: 3 transactions need 60 bytes.
  if (!v || v->size() != txCount * 20) return std::nullopt;
  std::vector<Address> out(txCount);
  for (size_t i = 0; i < txCount; ++i) std::memcpy(out[i].data(), v->data() + 20 * i, 20);
  return out;
}

std::optional<Address> readSender(const db::KeyValueStore& db, const Hash& hash, uint64_t number, uint32_t index) {
  auto v = get(db, key('s', number, &hash));
  // The length must be a whole number of addresses and reach past index: index 2 needs at least 60
  // bytes and reads bytes 40 to 59.
  if (!v || v->size() % 20 != 0 || v->size() / 20 <= index) return std::nullopt;
  return BytesToAddress(BytesView(v->data() + 20 * size_t(index), 20));
}

// Writes all senders or none. An address's position is its transaction's index, so one missing
// sender would shift those after it.
void writeSenders(db::Batch& b, const Block& block, const std::vector<Receipt>& receipts) {
  if (receipts.size() != block.transactions.size()) return;
  Bytes v;
  v.reserve(20 * receipts.size());
  for (const auto& r : receipts) {
    if (!r.from) return;
    v.insert(v.end(), r.from->begin(), r.from->end());
  }
  const Hash hash = block.hash();
  b.put(key('s', block.number(), &hash), v);
}

void writeReceipts(db::Batch& b, const Hash& hash, uint64_t number, const std::vector<Receipt>& receipts) {
  std::vector<Bytes> items;
  items.reserve(receipts.size());
  for (const auto& r : receipts) items.push_back(r.encodeForStorage());
  b.put(key('r', number, &hash), rlp::encodeList(items));
}

// Gives each transaction an entry of its own: block number, block hash, index and sender, and,
// when the receipts match the transactions in number, also recipient, gas price, nonce, the gas
// and logs before it, and its receipt. The longer form lets readTxReceipt answer without reading
// the block's body or receipts. decodeLookup reads the fields in this same order, so both must
// change together.
void writeTxLookups(db::Batch& b, const Block& block, const std::vector<Receipt>& receipts) {
  const Hash blockHash = block.hash();
  const bool withReceipts = receipts.size() == block.transactions.size();
  uint64_t gasBefore = 0, logsBefore = 0;
  rlp::Encoder e;
  for (size_t i = 0; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    e.clear();
    const size_t m = e.beginList();
    e.uint(block.number()).hash(blockHash).uint(uint64_t(i));
    // The conditional yields a temporary optional, which the const reference keeps alive for the
    // rest of the iteration.
    const std::optional<Address>& from = withReceipts ? receipts[i].from : std::nullopt;
    // An empty string stands for an unknown sender; in the recipient field below it stands for a
    // contract creation.
    e.bytes(from ? from->view() : BytesView());
    if (withReceipts) {
      const Receipt& r = receipts[i];
      e.bytes(tx.to ? tx.to->view() : BytesView()).uint(tx.gasPrice).uint(tx.nonce).uint(gasBefore).uint(logsBefore);
      e.raw(r.encodeForStorage());
      // These are the totals for the next entry: after a first receipt with cumulative gas 21000
      // and 2 logs, the second entry holds 21000 and 2. Gas is replaced, being cumulative already,
      // while logs are summed.
      gasBefore = r.cumulativeGasUsed;
      logsBefore += r.logs.size();
    }
    e.endList(m);
    b.put(key('l', tx.hash()), e.out());
  }
}

void deleteTxLookup(db::Batch& b, const Hash& txHash) { b.del(key('l', txHash)); }

namespace {

// A lookup entry as stored; receipt is empty in entries that hold the place alone.
struct LookupEntry {
  TxLookup loc;
  std::optional<Address> to;
  uint256 gasPrice;
  uint64_t nonce = 0, gasBefore = 0, logsBefore = 0;
  // A view into the bytes the entry was decoded from, which must outlive the entry.
  BytesView receipt;
};

// Empty bytes mean no address and leave ok alone; any other length than 20 clears ok, which lets
// callers tell a missing address from a malformed one.
std::optional<Address> optionalAddress(BytesView v, bool& ok) {
  if (v.empty()) return std::nullopt;
  if (v.size() != 20) ok = false;
  return ok ? std::optional<Address>(BytesToAddress(v)) : std::nullopt;
}

std::optional<LookupEntry> decodeLookup(BytesView v) {
  auto r = rlp::ListReader::open(v);
  if (!r) return std::nullopt;
  LookupEntry out;
  auto number = r->uint64();
  auto hash = r->hash();
  auto index = r->uint64();
  auto sender = r->bytes();
  // The index is checked before it is narrowed to 32 bits, where a larger value would wrap to
  // another transaction.
  if (!number || !hash || !index || *index > UINT32_MAX || !sender) return std::nullopt;
  bool ok = true;
  out.loc = TxLookup{*hash, *number, uint32_t(*index), optionalAddress(*sender, ok)};
  if (!ok) return std::nullopt;
  // The short form ends here, leaving receipt empty, which is how readTxReceipt knows it must
  // complete the entry.
  if (r->done()) return out;
  auto to = r->bytes();
  auto price = r->uint256v();
  auto nonce = r->uint64();
  auto gasBefore = r->uint64();
  auto logsBefore = r->uint64();
  auto receipt = r->next();
  if (!to || !price || !nonce || !gasBefore || !logsBefore || !receipt || !receipt->isList() || !r->finish())
    return std::nullopt;
  out.to = optionalAddress(*to, ok);
  if (!ok) return std::nullopt;
  out.gasPrice = *price;
  out.nonce = *nonce;
  out.gasBefore = *gasBefore;
  out.logsBefore = *logsBefore;
  out.receipt = receipt->raw;
  return out;
}

// The lookup entry of txHash when it points at the canonical chain.
std::optional<LookupEntry> readLookupEntry(const db::KeyValueStore& db, const Hash& txHash, Bytes& value) {
  // The bytes move into the caller's value because the returned entry's receipt may point into
  // them; value has to stay alive and unchanged as long as the entry is used.
  auto v = get(db, key('l', txHash));
  if (!v) return std::nullopt;
  value = std::move(*v);
  // An RLP list starts with a byte of 0xc0 or more. The older 8-byte number starts with its
  // highest byte, which is zero for any block number below 2^56, so the two forms don't collide.
  if (!value.empty() && value[0] >= 0xc0) {
    auto e = decodeLookup(value);
    if (!e) return std::nullopt;
    // An entry can outlive its block's place in the chain after a reorganisation; comparing with
    // the canonical hash at that height hides such entries.
    auto canonical = readCanonicalHash(db, e->loc.blockNumber);
    if (!canonical || *canonical != e->loc.blockHash) return std::nullopt;
    return e;
  }
  // The older form: the block number alone; the index is found by hashing the block's transactions as they are
  // encoded in its body (none decoded).
  if (value.size() != 8) return std::nullopt;
  const uint64_t number = getNum(value);
  auto hash = readCanonicalHash(db, number);
  if (!hash) return std::nullopt;
  auto bodyBytes = get(db, key('b', number, &*hash));
  if (!bodyBytes) return std::nullopt;
  auto body = rlp::ListReader::open(*bodyBytes);
  if (!body) return std::nullopt;
  auto txs = body->list();
  if (!txs) return std::nullopt;
  for (uint32_t i = 0; !txs->done(); ++i) {
    auto item = txs->next();
    if (!item) return std::nullopt;
    // The hash is taken over the item exactly as encoded in the body. The entry built from it has
    // neither sender nor receipt, so those are found later.
    if (keccak256(item->raw) == txHash) {
      LookupEntry e;
      e.loc.blockHash = *hash;
      e.loc.blockNumber = number;
      e.loc.index = i;
      return e;
    }
  }
  return std::nullopt;
}

// Fills what an entry that holds the place alone lacks (the transaction's facts, its receipt and what the
// transactions before it in the block used) from the block's transaction and receipts; receipts keeps the
// bytes the entry's receipt points into.
bool completeFromBlock(const db::KeyValueStore& db, LookupEntry& e, Bytes& receipts) {
  auto tx = readTransaction(db, e.loc);
  auto v = get(db, key('r', e.loc.blockNumber, &e.loc.blockHash));
  if (!tx || !v) return false;
  receipts = std::move(*v);
  auto list = rlp::ListReader::open(receipts);
  if (!list) return false;
  e.gasBefore = e.logsBefore = 0;
  for (uint32_t i = 0;; ++i) {
    auto item = list->next();
    // The loop has no bound of its own: it ends at the wanted index, or here when the list runs
    // out before it.
    if (!item) return false;
    if (i == e.loc.index) {
      e.receipt = item->raw;
      break;
    }
    auto r = Receipt::decodeStorage(item->raw);
    if (!r) return false;
    // Ends up as the cumulative gas of the transaction just before the wanted one, or 0 for the
    // first.
    e.gasBefore = r->cumulativeGasUsed;
    e.logsBefore += r->logs.size();
  }
  e.to = tx->to;
  e.gasPrice = tx->gasPrice;
  e.nonce = tx->nonce;
  return true;
}

// The sender of the transaction a lookup points at: from its block's stored senders, else recovered.
std::optional<Address> senderOf(const db::KeyValueStore& db, const params::ChainConfig& config, const TxLookup& loc,
                                const Transaction& tx) {
  if (auto s = readSender(db, loc.blockHash, loc.blockNumber, loc.index)) return s;
  auto from = core::txSender(config, loc.blockNumber, tx);
  if (!from) return std::nullopt;
  return *from;
}

}  // namespace

std::optional<TxLookup> readTxLookup(const db::KeyValueStore& db, const Hash& txHash) {
  Bytes value;
  // value may go out of scope here, as only the location is returned and it holds no view into the
  // bytes.
  auto e = readLookupEntry(db, txHash, value);
  if (!e) return std::nullopt;
  return e->loc;
}

// Steps over the earlier transactions without decoding them and decodes only the one at the index.
// It takes the location as given and doesn't check that the block is canonical.
std::optional<Transaction> readTransaction(const db::KeyValueStore& db, const TxLookup& loc) {
  auto v = get(db, key('b', loc.blockNumber, &loc.blockHash));
  if (!v) return std::nullopt;
  auto body = rlp::ListReader::open(*v);
  if (!body) return std::nullopt;
  auto txs = body->list();
  if (!txs) return std::nullopt;
  for (uint32_t i = 0; i < loc.index; ++i)
    if (!txs->next()) return std::nullopt;
  auto item = txs->next();
  if (!item) return std::nullopt;
  auto tx = Transaction::decode(item->raw);
  if (!tx) return std::nullopt;
  return std::move(*tx);
}

std::optional<std::pair<TxLookup, Transaction>> readTransactionByHash(const db::KeyValueStore& db,
                                                                      const params::ChainConfig& config,
                                                                      const Hash& txHash) {
  auto loc = readTxLookup(db, txHash);
  if (!loc) return std::nullopt;
  auto tx = readTransaction(db, *loc);
  if (!tx) return std::nullopt;
  // The sender is looked up or recovered only if the entry lacks it; without one the whole read
  // fails, so a returned lookup always has its sender set.
  if (!loc->sender) loc->sender = senderOf(db, config, *loc, *tx);
  if (!loc->sender) return std::nullopt;
  return std::pair{std::move(*loc), std::move(*tx)};
}

// Builds one transaction's receipt with its derived fields, normally from the lookup entry alone.
// Entries without a receipt are first completed from the block, and the sender is sought in order
// of cost: the entry, the block's stored senders, then recovery from the signature.
std::optional<TxReceipt> readTxReceipt(const db::KeyValueStore& db, const params::ChainConfig& config,
                                       const Hash& txHash) {
  // The entry's receipt points into one of these two buffers, value for the full form and receipts
  // after completeFromBlock, so both live until the function returns.
  Bytes value, receipts;
  auto e = readLookupEntry(db, txHash, value);
  if (!e || (e->receipt.empty() && !completeFromBlock(db, *e, receipts))) return std::nullopt;
  auto r = Receipt::decodeStorage(e->receipt);
  if (!r) return std::nullopt;
  TxReceipt out;
  out.lookup = e->loc;
  out.receipt = std::move(*r);
  const uint64_t number = e->loc.blockNumber;
  Receipt& rc = out.receipt;
  rc.txHash = txHash;
  rc.blockHash = e->loc.blockHash;
  rc.blockNumber = number;
  rc.txIndex = e->loc.index;
  rc.gasUsed = rc.cumulativeGasUsed - e->gasBefore;
  for (size_t i = 0; i < rc.logs.size(); ++i) {
    Log& l = rc.logs[i];
    l.blockNumber = number;
    l.blockHash = e->loc.blockHash;
    l.txHash = txHash;
    l.txIndex = e->loc.index;
    // With 5 logs before this transaction in the block, its third log gets index 7.
    l.index = uint32_t(e->logsBefore + i);
    l.removed = false;
  }
  out.to = e->to;
  out.gasPrice = e->gasPrice;
  if (!out.lookup.sender) out.lookup.sender = readSender(db, e->loc.blockHash, number, e->loc.index);
  // Only this last resort has to read and decode the transaction itself.
  if (!out.lookup.sender) {
    auto tx = readTransaction(db, out.lookup);
    if (!tx) return std::nullopt;
    auto from = core::txSender(config, number, *tx);
    if (!from) return std::nullopt;
    out.lookup.sender = *from;
  }
  rc.from = out.lookup.sender;
  rc.contractAddress.reset();
  // No recipient means a contract creation, whose address follows from sender and nonce. The
  // sender is set by now, as each path that failed to find it has returned.
  if (!out.to) rc.contractAddress = CreateAddress(*out.lookup.sender, e->nonce);
  return out;
}

std::optional<Hash> readHeadHeaderHash(const db::KeyValueStore& db) { return readHash(db, kHeadHeader); }
std::optional<Hash> readHeadBlockHash(const db::KeyValueStore& db) { return readHash(db, kHeadBlock); }
std::optional<Hash> readHeadFastBlockHash(const db::KeyValueStore& db) { return readHash(db, kHeadFast); }
void writeHeadHeaderHash(db::Batch& b, const Hash& h) { b.put(kHeadHeader, h.view()); }
void writeHeadBlockHash(db::Batch& b, const Hash& h) { b.put(kHeadBlock, h.view()); }
void writeHeadFastBlockHash(db::Batch& b, const Hash& h) { b.put(kHeadFast, h.view()); }

std::optional<params::ChainConfig> readChainConfig(const db::KeyValueStore& db, const Hash& genesisHash) {
  Bytes k = key("ethereum-config-");
  k.insert(k.end(), genesisHash.begin(), genesisHash.end());
  auto v = get(db, k);
  if (!v) return std::nullopt;
  // The last argument turns exceptions off, so malformed JSON gives a discarded value that reads
  // as no configuration.
  auto j = nlohmann::json::parse(v->begin(), v->end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto c = params::ChainConfig::fromJson(j);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// The key includes the genesis hash, so a configuration is found only through the genesis it was
// stored for. Writing again under the same hash replaces it.
void writeChainConfig(db::Batch& b, const Hash& genesisHash, const params::ChainConfig& cfg) {
  Bytes k = key("ethereum-config-");
  k.insert(k.end(), genesisHash.begin(), genesisHash.end());
  std::string s = cfg.toJson().dump();
  b.put(k, asBytes(s));
}

}  // namespace eth::rawdb
