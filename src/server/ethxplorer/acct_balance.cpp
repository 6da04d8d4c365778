/*
 * Lists the accounts that appear in a chain's transactions and reads their balances over batched
 * JSON-RPC. ListAccountBalance fixes the latest block number, then fetches the blocks from 0 up to
 * it in ranges cut by batchRanges. It collects each sender and recipient through addAccount, which
 * keeps the list and the duplicate check in step. A second pass asks for the balance of each
 * collected account, pairs answers with accounts by position and sorts the result. The block pass
 * has to finish first, since the balance ranges index the completed account list.
 */
#include "src/server/ethxplorer/acct_balance.hpp"

#include <algorithm>
#include <charconv>

#include "eth/common/hex.hpp"
#include "eth/ethclient/client.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/json_scan.hpp"
#include "eth/types/transaction.hpp"
#include "src/ethutils/units.hpp"
#include "src/log/log.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::ethxplorer {

namespace {

// Wraps plain text as an error that converts to whichever Result type the calling function
// returns.
std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

// Closes an RPC client on every way out.
struct RpcCloser {
  // Shares ownership with the caller's pointer; a null pointer is tolerated and nothing is closed
  // then.
  std::shared_ptr<eth::rpc::Client> c;
  ~RpcCloser() {
    if (c) c->close();
  }
};

// The raw text of a member of a JSON object, "" when absent.
std::string_view member(const std::vector<std::pair<std::string, std::string_view>>& obj, std::string_view key) {
  // Linear search in which the first of several equal keys wins. The view returned refers to the
  // same text as the object's own views, so that text must outlive it.
  for (const auto& [k, v] : obj)
    if (k == key) return v;
  return {};
}

// One batch call of the method with each parameter list; the raw results in order.
errors::Result<std::vector<std::string>> batch(eth::rpc::Client& c, const std::string& method,
                                               std::vector<std::vector<std::string>> params) {
  std::vector<eth::rpc::BatchElem> elems;
  elems.reserve(params.size());
  // The parameter lists are moved into the elements, so result i answers parameter list i.
  for (auto& p : params) elems.push_back(eth::rpc::BatchElem{method, std::move(p)});
  // A batch can fail in two ways: the call as a whole fails here, while a single refused request
  // is only seen in its own element below. Either one fails the whole batch, so a caller gets an
  // answer for each request or none.
  if (auto ok = c.batchCall(elems); !ok) return fail(ok.error().message);
  std::vector<std::string> out;
  out.reserve(elems.size());
  for (size_t i = 0; i < elems.size(); ++i) {
    if (!elems[i].result)
      return fail("error found at index " + std::to_string(i) + " for '" + method + "' batchcall, " +
                  elems[i].result.error().message);
    out.push_back(std::move(*elems[i].result));
  }
  return out;
}

}  // namespace

std::string AcctBalance::String() const { return Account + ": " + util::jsonutil::formatFloatV(Balance); }

std::string blockNumberArg(uint64_t n) {
  // A 64-bit number needs at most 16 hexadecimal digits, so the buffer suffices. to_chars writes
  // no terminator, hence the string ends at r.ptr. 0 gives "0x0" and 255 gives "0xff".
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  return "0x" + std::string(buf, r.ptr);
}

std::vector<std::pair<uint64_t, uint64_t>> batchRanges(uint64_t n, uint64_t batchSize) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // A step of 0 would never advance the loop below.
  if (batchSize == 0) return out;
  // Both ends are inclusive: n = 10 with batchSize 4 gives {0,3}, {4,7}, {8,9}. With n = 0 there
  // is no range, so the subtraction of 1 is not reached.
  for (uint64_t first = 0; first < n; first += batchSize) out.emplace_back(first, std::min(n, first + batchSize) - 1);
  return out;
}

errors::Result<uint64_t> AccountBalanceSet::getLatestBlock() {
  auto& lg = log::Default();
  lg.Info("connecting to " + ethurl_ + "...");
  auto c = eth::ethclient::Client::dial(ethurl_);
  if (!c) return fail(c.error().message);
  // No number asks for the latest block. The client is closed before the answer is checked, so the
  // failure path releases it too.
  auto head = (*c)->headerByNumber(std::nullopt);
  (*c)->close();
  if (!head) return fail(head.error().message);
  lg.Info("Retrieving accounts till LATEST block", "block number", head->number);
  return head->number;
}

void AccountBalanceSet::addAccount(const std::string& checksummed) {
  // The set decides whether the address is new and the vector keeps the order. Callers pass the
  // checksummed spelling, so one address cannot enter under two spellings.
  if (acctsExists_.insert(checksummed).second) accts_.push_back(checksummed);
}

errors::Result<std::vector<AcctBalance>> AccountBalanceSet::ListAccountBalance() {
  auto& lg = log::Default();
  // Checked before any connection is made; batchRanges would return no ranges for 0 and the
  // listing would come out empty.
  if (batchSize_ == 0) return fail("batch size is invalid, needs to be > 0, batch-size = 0");
  // The upper end is fixed here: blocks added while the scan runs are not visited.
  auto last = getLatestBlock();
  if (!last) return std::unexpected(last.error());
  auto rc = eth::rpc::dial(ethurl_);
  if (!rc) return fail(rc.error().message);
  RpcCloser closer{*rc};
  // A repeated call on the same object starts from an empty list.
  accts_.clear();
  acctsExists_.clear();

  // Blocks 0..N, batch by batch. Each batch's accounts are collected as soon as it arrives: the order of
  // first appearance is the same as when all blocks were collected at the end.
  const uint64_t blocks = *last + 1;
  uint64_t done = 0;
  for (auto [first, lastInBatch] : batchRanges(blocks, batchSize_)) {
    lg.Debug("starting batch request to get blocks", "start index", first, "end index", lastInBatch);
    std::vector<std::vector<std::string>> params;
    params.reserve(lastInBatch - first + 1);
    // Parameters are raw JSON texts, so strings carry their own quotes. The "true" asks for full
    // transaction objects instead of hashes only.
    for (uint64_t n = first; n <= lastInBatch; ++n) params.push_back({"\"" + blockNumberArg(n) + "\"", "true"});
    auto answers = batch(**rc, "eth_getBlockByNumber", std::move(params));
    if (!answers) return std::unexpected(answers.error());
    for (const auto& raw : *answers) {
      // The block as the chain library reads it (header and transactions), then its transactions' senders
      // as the node reports them.
      auto block = eth::ethclient::parseBlock(raw);
      if (!block) return fail(block.error().message);
      auto obj = eth::rpc::splitObject(raw);
      if (!obj) return fail(obj.error().message);
      std::vector<std::string_view> txs;
      if (auto t = member(*obj, "transactions"); !t.empty() && !eth::rpc::isNull(t)) {
        auto items = eth::rpc::splitArray(eth::rpc::trim(t));
        if (!items) return fail(items.error().message);
        txs = std::move(*items);
      }
      // The loop below pairs the raw and the decoded transactions by index, which needs equal
      // counts.
      if (txs.size() != block->transactions.size()) return fail("block " + std::to_string(block->header.number) +
                                                                 ": transactions do not decode");
      for (size_t i = 0; i < txs.size(); ++i) {
        const eth::Transaction& tx = block->transactions[i];
        // The node's "from" is preferred; when it is absent or null the sender is recovered from
        // the transaction's signature.
        std::optional<eth::Address> from;
        auto txObj = eth::rpc::splitObject(eth::rpc::trim(txs[i]));
        if (!txObj) return fail(txObj.error().message);
        if (auto f = member(*txObj, "from"); !f.empty() && !eth::rpc::isNull(f)) {
          auto text = eth::rpc::unquote(eth::rpc::trim(f));
          if (!text) return fail(text.error().message);
          auto a = eth::parseAddress(*text);
          if (!a) return fail(a.error().message + ": " + *text);
          from = *a;
        } else {
          auto s = eth::recoverSender(tx);
          if (!s) return fail(s.error().message);
          from = *s;
        }
        addAccount(eth::toChecksumHex(*from));
        // A contract creation has no recipient, so only its sender is added.
        if (tx.to) addAccount(eth::toChecksumHex(*tx.to));
      }
    }
    done += lastInBatch - first + 1;
    // The count is cumulative: 10 blocks in batches of 4 report 4, 8 and 10 of 10.
    if (progress_) progress_("blocks", done, blocks);
  }

  // Balances, in list order.
  std::vector<AcctBalance> out;
  out.reserve(accts_.size());
  for (auto [first, lastInBatch] : batchRanges(accts_.size(), batchSize_)) {
    lg.Debug("starting batch request to get balance", "start index", first, "end index", lastInBatch);
    std::vector<std::vector<std::string>> params;
    for (uint64_t i = first; i <= lastInBatch; ++i) params.push_back({"\"" + accts_[i] + "\"", "\"latest\""});
    auto answers = batch(**rc, "eth_getBalance", std::move(params));
    if (!answers) return std::unexpected(answers.error());
    for (size_t k = 0; k < answers->size(); ++k) {
      auto text = eth::rpc::unquote(eth::rpc::trim((*answers)[k]));
      if (!text) return fail(text.error().message);
      // The balance goes from hexadecimal wei through decimal ether text to a double:
      // "0x14d1120d7b160000" is 1500000000000000000 wei, which is 1.5 ether.
      auto wei = eth::uint256::fromHex(*text);
      if (!wei) return fail("invalid balance " + *text);
      auto ether = ethutils::FromWei(wei->toHex0x(), "ether");
      if (!ether) return std::unexpected(ether.error());
      double balance = 0;
      auto [p, ec] = std::from_chars(ether->data(), ether->data() + ether->size(), balance);
      // The whole text must be consumed, so a number followed by other characters is refused.
      if (ec != std::errc() || p != ether->data() + ether->size()) return fail("invalid balance " + *ether);
      // k counts within the batch and first shifts it to the list: in the range {4,7}, answer 1
      // belongs to account 5.
      out.push_back(AcctBalance{accts_[first + k], balance});
    }
    if (progress_) progress_("balances", lastInBatch + 1, accts_.size());
  }
  // The sort is stable, so accounts with equal balances stay in the order first seen.
  std::stable_sort(out.begin(), out.end(), [](const AcctBalance& a, const AcctBalance& b) { return a.Balance > b.Balance; });
  return out;
}

}  // namespace vyn::server::ethxplorer
