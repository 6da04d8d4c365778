/*
 * Turns headers, bodies, blocks, logs and receipts into RLP and back, and derives the hashes and
 * log blooms that depend on them. Writers append to a shared rlp::Encoder, closing each nested
 * list with the mark its beginList returned; readers pull items from a rlp::ListReader in the same
 * order. RLP items carry no field names, so a reader and its writer have to change together. The
 * first failed read ends a decode and its error goes up as a Result. Stored receipts leave out the
 * bloom, which is rebuilt from the logs on load.
 */
#include "eth/types/block.hpp"

#include <cstring>
#include <utility>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth {

// Root of a trie with no entries, the same value as trie::kEmptyRoot.
const Hash kEmptyRootHash = BytesToHash(*fromHex("56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"));
// Keccak-256 of an empty RLP list, which is what unclesHash gives for a block without uncles.
const Hash kEmptyUncleHash = BytesToHash(*fromHex("1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347"));

namespace {

// Unwraps a Result into lhs or returns its error from the enclosing function, so it works only
// where that function itself returns a Result. On an error lhs is left as it was. The do/while
// makes it one statement, usable under an unbraced if.
#define TRY_ASSIGN(lhs, expr)                              \
  do {                                                     \
    auto _r = (expr);                                      \
    if (!_r) return std::unexpected(_r.error());           \
    lhs = std::move(*_r);                                  \
  } while (0)

// Reads fields in the order writeHeader emits them. Bloom and nonce go into fixed arrays, so their
// lengths are checked before memcpy copies 256 and 8 bytes.
Result<Header> readHeader(rlp::ListReader& r) {
  Header h;
  TRY_ASSIGN(h.parentHash, r.hash());
  TRY_ASSIGN(h.uncleHash, r.hash());
  TRY_ASSIGN(h.coinbase, r.address());
  TRY_ASSIGN(h.root, r.hash());
  TRY_ASSIGN(h.txHash, r.hash());
  TRY_ASSIGN(h.receiptHash, r.hash());
  BytesView bloom;
  TRY_ASSIGN(bloom, r.bytes());
  if (bloom.size() != 256) return fail("rlp: invalid bloom length");
  std::memcpy(h.bloom.data(), bloom.data(), 256);
  TRY_ASSIGN(h.difficulty, r.uint256v());
  TRY_ASSIGN(h.number, r.uint64());
  TRY_ASSIGN(h.gasLimit, r.uint64());
  TRY_ASSIGN(h.gasUsed, r.uint64());
  TRY_ASSIGN(h.time, r.uint64());
  BytesView extra;
  TRY_ASSIGN(extra, r.bytes());
  // Copied because extra is only a view, while the header has to own its bytes.
  h.extra.assign(extra.begin(), extra.end());
  TRY_ASSIGN(h.mixDigest, r.hash());
  BytesView nonce;
  TRY_ASSIGN(nonce, r.bytes());
  if (nonce.size() != 8) return fail("rlp: invalid nonce length");
  std::memcpy(h.nonce.data(), nonce.data(), 8);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return h;
}

void writeHeader(rlp::Encoder& e, const Header& h) {
  size_t m = e.beginList();
  e.hash(h.parentHash).hash(h.uncleHash).address(h.coinbase).hash(h.root).hash(h.txHash).hash(h.receiptHash);
  e.bytes(BytesView(h.bloom.data(), h.bloom.size()));
  e.uint(h.difficulty).uint(h.number).uint(h.gasLimit).uint(h.gasUsed).uint(h.time);
  e.bytes(h.extra).hash(h.mixDigest).bytes(BytesView(h.nonce.data(), 8));
  e.endList(m);
}

Result<std::vector<Transaction>> readTxs(rlp::ListReader r) {
  std::vector<Transaction> out;
  while (!r.done()) {
    auto item = r.next();
    if (!item) return std::unexpected(item.error());
    // Only transactions encoded as lists are accepted; an item that is an RLP string, the form
    // typed transactions take inside a block, fails the whole decode.
    if (!item->isList()) return fail(kErrTxTypeNotSupported);
    auto tx = Transaction::decode(item->raw);
    if (!tx) return std::unexpected(tx.error());
    out.push_back(std::move(*tx));
  }
  return out;
}

Result<std::vector<Header>> readHeaders(rlp::ListReader r) {
  std::vector<Header> out;
  while (!r.done()) {
    auto l = r.list();
    if (!l) return std::unexpected(l.error());
    auto h = readHeader(*l);
    if (!h) return std::unexpected(h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

void writeLog(rlp::Encoder& e, const Log& l) {
  size_t m = e.beginList();
  e.address(l.address);
  size_t t = e.beginList();
  for (auto& topic : l.topics) e.hash(topic);
  e.endList(t);
  e.bytes(l.data);
  e.endList(m);
}

// Reads each log of a list in place, handing `each` the log with its data a view into the list's bytes; ends
// early (with false) when `each` returns false.
template <class Each>
Result<bool> walkLogs(rlp::ListReader r, Each&& each) {
  // One StoredLog is reused for the whole walk, so a callback must copy whatever it wants to keep;
  // topics are cleared for each log or they would pile up.
  StoredLog v;
  while (!r.done()) {
    auto lr = r.list();
    if (!lr) return std::unexpected(lr.error());
    TRY_ASSIGN(v.address, lr->address());
    auto topics = lr->list();
    if (!topics) return std::unexpected(topics.error());
    v.topics.clear();
    while (!topics->done()) {
      Hash h;
      TRY_ASSIGN(h, topics->hash());
      v.topics.push_back(h);
    }
    TRY_ASSIGN(v.data, lr->bytes());
    // Checked before the callback runs, so it sees a log only once the log's whole list has been
    // read without error.
    if (auto ok = lr->finish(); !ok) return std::unexpected(ok.error());
    if (!each(std::as_const(v))) return false;
  }
  return true;
}

Result<std::vector<Log>> readLogs(rlp::ListReader r) {
  std::vector<Log> out;
  auto ok = walkLogs(r, [&](const StoredLog& v) {
    // The data is copied out of the view here, which lets the returned logs outlive the input
    // bytes.
    out.push_back(Log{v.address, v.topics, Bytes(v.data.begin(), v.data.end())});
    return true;
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Receipt status: 1 as the byte 0x01, 0 as the empty string.
void writeStatus(rlp::Encoder& e, uint64_t status) {
  // Any status other than kReceiptStatusSuccessful takes the empty form.
  if (status == kReceiptStatusSuccessful) {
    uint8_t one = 1;
    e.bytes(BytesView(&one, 1));
  } else {
    e.bytes({});
  }
}

Result<uint64_t> readStatus(rlp::ListReader& r) {
  auto b = r.bytes();
  if (!b) return std::unexpected(b.error());
  if (b->empty()) return kReceiptStatusFailed;
  // Only the single byte 1 means success. Other non-empty values are errors, among them the
  // 32-byte state root that receipts carried in this place before Byzantium.
  if (b->size() == 1 && (*b)[0] == 1) return kReceiptStatusSuccessful;
  return fail("rlp: invalid receipt status");
}

}  // namespace

// Sets up to three of the 2048 bits, one for each of the first three byte pairs of the data's
// Keccak-256, taken big-endian and cut to 11 bits. Pairs may land on the same bit.
void bloomAdd(Bloom& b, BytesView data) {
  auto h = keccak256(data);
  for (int i = 0; i < 6; i += 2) {
    unsigned bit = ((unsigned(h[i]) << 8) | h[i + 1]) & 2047;
    // Bit 0 is the lowest bit of the last byte. For the pair 0x12 0x34, 0x1234 & 2047 is 564; 564
    // / 8 is 70 with remainder 4, so byte 185 gets 0x10.
    b[256 - 1 - bit / 8] |= uint8_t(1u << (bit % 8));
  }
}

// Builds the bloom of data alone and requires all its bits in b. False proves data was not added
// to b; true may be a coincidence of bits set by other entries.
bool bloomMayContain(const Bloom& b, BytesView data) {
  Bloom one{};
  bloomAdd(one, data);
  for (size_t i = 0; i < 256; ++i)
    if ((one[i] & b[i]) != one[i]) return false;
  return true;
}

Bytes Header::encode() const {
  rlp::Encoder e(600);
  writeHeader(e, *this);
  return e.take();
}

// Encodes afresh on each call, covering every header field, mixDigest and nonce included; callers
// needing it repeatedly may want to keep the result.
Hash Header::hash() const { return keccak256(encode()); }

Result<Header> Header::decode(BytesView in) {
  auto r = rlp::ListReader::open(in);
  if (!r) return std::unexpected(r.error());
  return readHeader(*r);
}

Result<Header> Header::decodeItem(BytesView raw) { return decode(raw); }

// The transaction and uncle lists shared by bodies and blocks.
static void writeTxsAndUncles(rlp::Encoder& e, const std::vector<Transaction>& txs, const std::vector<Header>& uncles) {
  size_t t = e.beginList();
  // Each transaction's encoding goes in as it is, without a string wrapper, which is why readTxs
  // expects lists.
  for (auto& tx : txs) e.raw(tx.encode());
  e.endList(t);
  size_t u = e.beginList();
  for (auto& h : uncles) writeHeader(e, h);
  e.endList(u);
}

// Carries on from wherever r stands: the start of a body, or just past the header in a block. The
// uncles are the last item, so r is finished here and callers need not do it.
static Result<void> readTxsAndUncles(rlp::ListReader& r, std::vector<Transaction>& txs, std::vector<Header>& uncles) {
  auto tl = r.list();
  if (!tl) return std::unexpected(tl.error());
  TRY_ASSIGN(txs, readTxs(*tl));
  auto ul = r.list();
  if (!ul) return std::unexpected(ul.error());
  TRY_ASSIGN(uncles, readHeaders(*ul));
  return r.finish();
}

Bytes Body::encode() const {
  rlp::Encoder e;
  size_t m = e.beginList();
  writeTxsAndUncles(e, transactions, uncles);
  e.endList(m);
  return e.take();
}

Result<Body> Body::decode(BytesView in) {
  auto r = rlp::ListReader::open(in);
  if (!r) return std::unexpected(r.error());
  Body b;
  if (auto ok = readTxsAndUncles(*r, b.transactions, b.uncles); !ok) return std::unexpected(ok.error());
  return b;
}

Bytes Block::encode() const {
  rlp::Encoder e;
  size_t m = e.beginList();
  writeHeader(e, header);
  writeTxsAndUncles(e, transactions, uncles);
  e.endList(m);
  return e.take();
}

Result<Block> Block::decode(BytesView in) {
  auto r = rlp::ListReader::open(in);
  if (!r) return std::unexpected(r.error());
  Block b;
  auto hr = r->list();
  if (!hr) return std::unexpected(hr.error());
  // The header has its own reader, so finishing it leaves r at the transaction list.
  TRY_ASSIGN(b.header, readHeader(*hr));
  if (auto ok = readTxsAndUncles(*r, b.transactions, b.uncles); !ok) return std::unexpected(ok.error());
  return b;
}

// The order of the uncles matters, since the hash is taken over their encoded list.
Hash unclesHash(const std::vector<Header>& uncles) {
  rlp::Encoder e;
  size_t m = e.beginList();
  for (auto& h : uncles) writeHeader(e, h);
  e.endList(m);
  return keccak256(e.out());
}

Bytes encodeLog(const Log& l) {
  rlp::Encoder e;
  writeLog(e, l);
  return e.take();
}

// The full form, with the bloom between gas and logs; encodeForStorage differs only in omitting
// it.
Bytes Receipt::encode() const {
  rlp::Encoder e;
  size_t m = e.beginList();
  writeStatus(e, status);
  e.uint(cumulativeGasUsed);
  e.bytes(BytesView(bloom.data(), bloom.size()));
  size_t l = e.beginList();
  for (auto& log : logs) writeLog(e, log);
  e.endList(l);
  e.endList(m);
  return e.take();
}

// Takes the bloom as encoded, without recomputing it from the logs.
Result<Receipt> Receipt::decode(BytesView in) {
  auto r = rlp::ListReader::open(in);
  if (!r) return std::unexpected(r.error());
  Receipt rc;
  TRY_ASSIGN(rc.status, readStatus(*r));
  TRY_ASSIGN(rc.cumulativeGasUsed, r->uint64());
  BytesView bloom;
  TRY_ASSIGN(bloom, r->bytes());
  if (bloom.size() != 256) return fail("rlp: invalid bloom length");
  std::memcpy(rc.bloom.data(), bloom.data(), 256);
  auto logs = r->list();
  if (!logs) return std::unexpected(logs.error());
  TRY_ASSIGN(rc.logs, readLogs(*logs));
  if (auto ok = r->finish(); !ok) return std::unexpected(ok.error());
  return rc;
}

Bytes Receipt::encodeForStorage() const {
  rlp::Encoder e;
  size_t m = e.beginList();
  writeStatus(e, status);
  e.uint(cumulativeGasUsed);
  size_t l = e.beginList();
  for (auto& log : logs) writeLog(e, log);
  e.endList(l);
  e.endList(m);
  return e.take();
}

namespace {

// Reads a stored receipt's status and gas, leaving `r` at its logs' list.
Result<rlp::ListReader> readStoredHead(BytesView in, Receipt& rc) {
  auto r = rlp::ListReader::open(in);
  if (!r) return std::unexpected(r.error());
  TRY_ASSIGN(rc.status, readStatus(*r));
  TRY_ASSIGN(rc.cumulativeGasUsed, r->uint64());
  return r;
}

}  // namespace

Result<Receipt> Receipt::decodeStorage(BytesView in) {
  Receipt rc;
  auto r = readStoredHead(in, rc);
  if (!r) return std::unexpected(r.error());
  auto logs = r->list();
  if (!logs) return std::unexpected(logs.error());
  TRY_ASSIGN(rc.logs, readLogs(*logs));
  if (auto ok = r->finish(); !ok) return std::unexpected(ok.error());
  // Needs rc.logs filled first, as the stored form has no bloom to read.
  rc.bloom = logsBloom(rc.logs);
  return rc;
}

// Returns how many receipts were visited, counting the one where each stopped: a stop in receipt
// index 2 returns 3, a full walk of five returns 5. Receipts without logs are counted though each
// is not called for them. After a stop, the remaining bytes are not checked.
Result<size_t> walkStoredLogs(BytesView receipts, const std::function<bool(size_t, const StoredLog&)>& each) {
  auto list = rlp::ListReader::open(receipts);
  if (!list) return std::unexpected(list.error());
  size_t n = 0;
  for (; !list->done(); ++n) {
    auto item = list->next();
    if (!item) return std::unexpected(item.error());
    Receipt head;
    // Status and gas are discarded; reading them is what brings the reader to the logs.
    auto r = readStoredHead(item->raw, head);
    if (!r) return std::unexpected(r.error());
    auto logs = r->list();
    if (!logs) return std::unexpected(logs.error());
    auto whole = walkLogs(*logs, [&](const StoredLog& l) { return each(n, l); });
    if (!whole) return std::unexpected(whole.error());
    if (!*whole) return n + 1;
    if (auto ok = r->finish(); !ok) return std::unexpected(ok.error());
  }
  return n;
}

// Adds each log's address and topics but not its data, so data cannot be searched for through the
// bloom.
Bloom logsBloom(const std::vector<Log>& logs) {
  Bloom b{};
  for (auto& l : logs) {
    bloomAdd(b, l.address.view());
    for (auto& t : l.topics) bloomAdd(b, t.view());
  }
  return b;
}

// Merges the blooms already held in the receipts and does not look at their logs, so each
// receipt's bloom must be set beforehand. No receipts give an all-zero bloom.
Bloom createBloom(const std::vector<Receipt>& receipts) {
  Bloom b{};
  for (auto& r : receipts)
    for (size_t i = 0; i < 256; ++i) b[i] |= r.bloom[i];
  return b;
}

}  // namespace eth
