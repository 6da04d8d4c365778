/*
 * Builds the ordered JSON of headers, blocks, transactions, logs and receipts, whose members come
 * out in the order they are assigned. blockJson extends the object of headerJson and runs txJson
 * for each transaction when full ones are asked for; receiptJson runs logJson on its logs. Only
 * blockJson returns a Result: it can stop midway when its unit is aborted or the answer outgrows
 * its room.
 */
#include "eth/api/marshal.hpp"

#include "eth/common/hex.hpp"
#include "eth/rpc/server.hpp"

namespace eth::api {

// Widening to uint256 gives both overloads the same text for the same value.
std::string hexQ(uint64_t v) { return uint256(v).toHex0x(); }
std::string hexQ(const uint256& v) { return v.toHex0x(); }
std::string hexB(BytesView b) { return "0x" + toHex(b); }

ojson headerJson(const Header& h, std::optional<uint256> td, std::optional<uint64_t> size) {
  ojson j;
  j["difficulty"] = hexQ(h.difficulty);
  j["extraData"] = hexB(h.extra);
  j["gasLimit"] = hexQ(h.gasLimit);
  j["gasUsed"] = hexQ(h.gasUsed);
  j["hash"] = h.hash().hex();
  j["logsBloom"] = hexB(BytesView(h.bloom.data(), h.bloom.size()));
  j["miner"] = h.coinbase.lowerHex();
  j["mixHash"] = h.mixDigest.hex();
  // Written as eight bytes, so leading zeros stay, unlike the nonce of a transaction, which is
  // written as a number.
  j["nonce"] = hexB(BytesView(h.nonce.data(), 8));
  j["number"] = hexQ(h.number);
  j["parentHash"] = h.parentHash.hex();
  j["receiptsRoot"] = h.receiptHash.hex();
  j["sha3Uncles"] = h.uncleHash.hex();
  // Without a value, size and totalDifficulty are left out altogether rather than set to null.
  if (size) j["size"] = hexQ(*size);
  j["stateRoot"] = h.root.hex();
  j["timestamp"] = hexQ(h.time);
  if (td) j["totalDifficulty"] = hexQ(*td);
  j["transactionsRoot"] = h.txHash.hex();
  return j;
}

ojson txJson(const Transaction& tx, const Address& from, std::optional<Hash> blockHash, std::optional<uint64_t> number,
             std::optional<uint64_t> index) {
  ojson j;
  // Both branches are wrapped in ojson because the conditional needs one type for text and null.
  j["blockHash"] = blockHash ? ojson(blockHash->hex()) : ojson(nullptr);
  j["blockNumber"] = number ? ojson(hexQ(*number)) : ojson(nullptr);
  j["from"] = from.lowerHex();
  j["gas"] = hexQ(tx.gas);
  j["gasPrice"] = hexQ(tx.gasPrice);
  j["hash"] = tx.hash().hex();
  j["input"] = hexB(tx.data);
  j["nonce"] = hexQ(tx.nonce);
  j["to"] = tx.to ? ojson(tx.to->lowerHex()) : ojson(nullptr);
  j["transactionIndex"] = index ? ojson(hexQ(*index)) : ojson(nullptr);
  j["value"] = hexQ(tx.value);
  j["type"] = "0x0";
  j["v"] = hexQ(tx.v);
  j["r"] = hexQ(tx.r);
  j["s"] = hexQ(tx.s);
  return j;
}

Result<ojson> blockJson(const Block& b, std::span<const Address> senders, bool fullTx, std::optional<uint256> td,
                        const AnswerRoom& budget) {
  // The JSON text of a transaction is about this long beside its data.
  constexpr size_t kTxJsonOverhead = 700;
  ojson j = headerJson(b.header, td, b.size());
  ojson txs = ojson::array();
  Hash bh = b.hash();
  size_t estimate = 1500;
  for (size_t i = 0; i < b.transactions.size(); ++i) {
    auto& tx = b.transactions[i];
    if (eth::unitAborted()) return fail("execution aborted");
    if (fullTx) {
      // Each data byte becomes two hex digits: a first transaction with 1000 bytes of data takes
      // the estimate from 1500 to 4200. The check comes before txJson, so a transaction that does
      // not fit is never built.
      estimate += kTxJsonOverhead + 2 * tx.data.size();
      // fits is given the running total, not the increment. Without a call, the same total is held
      // against the room of the current unit.
      if (budget.call ? !budget.call->fits(estimate) : estimate > eth::unitAnswerRoom())
        return std::unexpected(rpc::responseTooLarge());
      // A senders span shorter than the transactions gives the zero address for the rest instead
      // of reading past its end.
      txs.push_back(txJson(tx, i < senders.size() ? senders[i] : Address(), bh, b.header.number, i));
    } else {
      txs.push_back(tx.hash().hex());
    }
  }
  j["transactions"] = std::move(txs);
  ojson uncles = ojson::array();
  for (auto& u : b.uncles) uncles.push_back(u.hash().hex());
  j["uncles"] = std::move(uncles);
  return j;
}

// Block and transaction location are read from the log itself, so they must be set in it
// beforehand.
ojson logJson(const Log& l) {
  ojson j;
  j["address"] = l.address.lowerHex();
  ojson topics = ojson::array();
  for (auto& t : l.topics) topics.push_back(t.hex());
  j["topics"] = std::move(topics);
  j["data"] = hexB(l.data);
  j["blockNumber"] = hexQ(l.blockNumber);
  j["transactionHash"] = l.txHash.hex();
  j["transactionIndex"] = hexQ(uint64_t(l.txIndex));
  j["blockHash"] = l.blockHash.hex();
  j["logIndex"] = hexQ(uint64_t(l.index));
  j["removed"] = l.removed;
  return j;
}

ojson receiptJson(const Receipt& r, const std::optional<Address>& to, const uint256& gasPrice, const Address& from) {
  ojson j;
  j["blockHash"] = r.blockHash.hex();
  j["blockNumber"] = hexQ(r.blockNumber);
  j["contractAddress"] = r.contractAddress ? ojson(r.contractAddress->lowerHex()) : ojson(nullptr);
  j["cumulativeGasUsed"] = hexQ(r.cumulativeGasUsed);
  j["effectiveGasPrice"] = hexQ(gasPrice);
  j["from"] = from.lowerHex();
  j["gasUsed"] = hexQ(r.gasUsed);
  ojson logs = ojson::array();
  for (auto& l : r.logs) logs.push_back(logJson(l));
  j["logs"] = std::move(logs);
  j["logsBloom"] = hexB(BytesView(r.bloom.data(), r.bloom.size()));
  j["status"] = hexQ(r.status);
  j["to"] = to ? ojson(to->lowerHex()) : ojson(nullptr);
  j["transactionHash"] = r.txHash.hex();
  j["transactionIndex"] = hexQ(uint64_t(r.txIndex));
  j["type"] = "0x0";
  return j;
}

}  // namespace eth::api
