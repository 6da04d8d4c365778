/*
 * Settles a batch of charges through the content factory of a space and reports a status for each
 * charge. The batch is cut into chunks, each sent as one transaction; receipts are awaited only
 * after all chunks have been tried. A charge counts as settled when the receipt holds a log with
 * its operation, content, user and time stamp, not merely because the transaction succeeded. With
 * a journal, each signed transaction is recorded before it is submitted, and a failed send then
 * decides whether that entry is dropped or kept in doubt.
 */
#include "src/server/trans/guarantor_batch.hpp"

#include <map>
#include <set>

#include "eth/common/keccak.hpp"
#include "src/contracts/build/20200206/BaseContentFactoryExt.hpp"
#include "src/contracts/build/BaseContentFactory.hpp"
#include "src/blockchain/ethmodel/views.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/log/log.hpp"

namespace vyn::server::trans {

using eth::Address;
using eth::BigInt;

namespace {

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }

// The logs that record one settled charge: from the content object (current factories) or from the factory
// (the legacy six-list form), with the positions of content, user and time stamp among the data words.
struct LogShape {
  eth::Hash topic;
  uint32_t opCode;
  int contentWord;  // -1: the log's address
  int userWord;
  int tsWord;
};

// Word positions count the event's parameters from 0. In AccessRequestV3 the user is the fourth,
// so word 3, and the time stamp word 4; the legacy AccessRequest names the content in word 2. The
// list is built once, on first use, so the hashes are not computed again for each log.
const std::vector<LogShape>& shapes() {
  static const std::vector<LogShape> s = {
      {eth::keccak256("AccessRequestV3(uint256,address,bytes32,address,uint256)"), 1, -1, 3, 4},
      {eth::keccak256("AccessCompleteV3(uint256,bool,address,bytes32,address,uint256)"), 2, -1, 4, 5},
      {eth::keccak256("AccessRequest(uint256,address,address,address,bytes32,uint64)"), 1, 2, 3, 5},
      {eth::keccak256("AccessComplete(uint256,address,address,address,bytes32,uint64)"), 2, 2, 3, 5},
  };
  return s;
}

// What identifies a settled charge. It is built both from a log and from a ChargeRef, so the two
// sides must fill it alike. The order serves only std::map.
struct Key {
  uint32_t op;
  Address content, user;
  BigInt ts;
  bool operator<(const Key& o) const {
    return std::tie(op, content, user, ts) < std::tie(o.op, o.content, o.user, o.ts);
  }
};

// Gives nothing for a log of another event or one whose data is too short, so such logs are passed
// over rather than failing the receipt.
std::optional<Key> keyOfLog(const eth::Log& l) {
  if (l.topics.empty()) return std::nullopt;
  for (const auto& s : shapes()) {
    if (l.topics[0] != s.topic) continue;
    auto word = [&](int i) -> std::optional<eth::BytesView> {
      // Word 5, for example, needs at least 192 bytes of data.
      if (l.data.size() < size_t(i + 1) * 32) return std::nullopt;
      return eth::BytesView(l.data).subspan(size_t(i) * 32, 32);
    };
    auto user = word(s.userWord), ts = word(s.tsWord);
    if (!user || !ts) return std::nullopt;
    Address content = l.address;
    if (s.contentWord >= 0) {
      auto c = word(s.contentWord);
      if (!c) return std::nullopt;
      content = eth::BytesToAddress(*c);
    }
    // Event data pads a uint64 to a full 32-byte word, so both time stamp types are read the same
    // way.
    return Key{s.opCode, content, eth::BytesToAddress(*user), BigInt::fromBigEndian(*ts)};
  }
  return std::nullopt;
}

}  // namespace

// Logs are counted per key and each match uses one up. With two identical charges and a single
// log, the first is settled and the second is not.
std::vector<bool> MatchSettledCharges(const eth::Receipt& r, const std::vector<ChargeRef>& charges) {
  std::vector<bool> out(charges.size(), false);
  // A failed transaction settles nothing, so all charges stay false.
  if (r.status != eth::kReceiptStatusSuccessful) return out;
  std::map<Key, int> logged;
  for (const auto& l : r.logs)
    if (auto k = keyOfLog(l)) ++logged[*k];
  for (size_t i = 0; i < charges.size(); ++i) {
    auto it = logged.find(Key{charges[i].opCode, charges[i].content, charges[i].user, charges[i].ts});
    if (it != logged.end() && it->second > 0) {
      --it->second;
      out[i] = true;
    }
  }
  return out;
}

// A refused or doubtful send does not fail the call: it shows in the statuses, and the first such
// error goes to sendError if given. An error is returned for bad input, a factory that cannot be
// read or bound, or a receipt that cannot be had.
errors::Result<std::vector<int64_t>> ProcessGuarantorBatch(TransactionManager& tm, const GuarantorBatch& b,
                                                           BatchJournal* journal, errors::Err* sendError) {
  // Cleared first, so a caller's old value is not taken for an error of this batch.
  if (sendError) *sendError = nullptr;
  const size_t n = b.from.size();
  // The lists are parallel and are indexed together below, so a shorter one would be read past its
  // end.
  if (b.opCodes.size() != n || b.to.size() != n || b.reqNonces.size() != n || b.val.size() != n ||
      b.nonce.size() != n || b.ctxHashes.size() != n)
    return failText("invalid batch parameters - length must be equal");
  const log::Log& lg = tm.lg();

  auto client = tm.MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  auto space = contracts::build::NewBaseContentSpace(b.spaceAddr, *client);
  if (!space) return failText(space.error().message);
  auto factoryAddr = space->ContentFactory(nullptr);
  if (factoryAddr.err) {
    // An empty answer: the space has no content-factory query, so nothing can be settled.
    if (factoryAddr.err->message.find("abi: attempting to unmarshall an empty string") != std::string::npos) return std::vector<int64_t>(n, BatchStatusFailed);
    return failText(factoryAddr.err->message);
  }
  // Whether the deployed factory has the method with this selector decides which of the two
  // bindings is used.
  auto current = blockchain::ethmodel::DeployedContractHasMethod(*ViewClient(*client), factoryAddr.value, "4dcc1d29");
  if (!current) return std::unexpected(current.error());
  // Exactly one of these is filled, which lets the send below test factory alone.
  std::optional<contracts::build::BaseContentFactory> factory;
  std::optional<contracts::build::v20200206::BaseContentFactoryExt> legacy;
  if (*current) {
    auto f = contracts::build::NewBaseContentFactory(factoryAddr.value, *client);
    if (!f) return failText(f.error().message);
    factory.emplace(std::move(*f));
  } else {
    auto f = contracts::build::v20200206::NewBaseContentFactoryExt(factoryAddr.value, *client);
    if (!f) return failText(f.error().message);
    legacy.emplace(std::move(*f));
    lg.Warn("using legacy content object factory batch execution", "factory ADDR", factoryAddr.value.hex());
  }

  // Starts as settled and is only lowered: by chunk when a send fails, by charge when the receipt
  // lacks its log.
  std::vector<int64_t> statuses(n, BatchStatusSettled);
  struct Sent {
    size_t first, count;
    eth::Transaction tx;
  };
  std::vector<Sent> sent;
  for (size_t i = 0; i < n; i += BatchChunkSize) {
    // The last chunk takes what is left: with one charge more than BatchChunkSize, the second
    // chunk has size 1.
    const size_t size = std::min(n - i, BatchChunkSize);
    auto slice = [&](const auto& v) { return std::vector(v.begin() + i, v.begin() + i + size); };
    std::vector<std::array<uint8_t, 32>> ctx;
    for (size_t k = i; k < i + size; ++k) ctx.push_back(b.ctxHashes[k]);
    // Set only once the journal has accepted the signed transaction, so a value here also means
    // that journal is not null.
    std::optional<eth::Transaction> journaled;
    auto tx = tm.ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
      eth::bind::TransactOpts opts = o;
      if (journal) {
        // Signing is the last point before submission at which the final transaction is known. If
        // the journal cannot record it, the signer fails, and so the transaction is not submitted.
        opts.signer = [&, sign = o.signer](const Address& from, const eth::Transaction& t) -> eth::Result<eth::Transaction> {
          if (!sign) return eth::fail(eth::bind::kErrNoSigner);
          auto s = sign(from, t);
          if (!s) return s;
          if (auto ok = journal->Sending(i, size, *s); !ok) return eth::fail(errors::message(ok.error()));
          journaled = *s;
          return s;
        };
      }
      if (factory)
        return factory->ExecuteAccessBatch(opts, slice(b.opCodes), slice(b.to), slice(b.from), slice(b.reqNonces), ctx,
                                           slice(b.nonce), slice(b.val));
      // The legacy form has six lists: it takes no request nonces.
      return legacy->ExecuteAccessBatch(opts, slice(b.opCodes), slice(b.to), slice(b.from), ctx, slice(b.nonce),
                                        slice(b.val));
    });
    if (!tx) {
      lg.Warn("BATCH EXECUTE failed - continuing", "error", errors::NoTraceText(tx.error()));
      // The manager has asked the node for the transaction by hash: only a refusal of a transaction the node
      // does not know shows that nothing of the chunk reached the chain. After any other failure its journal
      // entry stays for recovery, which sends it again only as the same signed transaction.
      auto se = SendErrorOf(tx.error());
      const bool refused = se && se->state == SendState::Refused;
      int64_t status = se && se->state == SendState::InDoubt ? BatchStatusInDoubt : BatchStatusNotSent;
      if (journaled && refused) {
        journal->NotSent(*journaled);
      } else if (journaled) {
        journal->InDoubt(*journaled);
        // With a journal entry, anything short of a clear refusal is in doubt, even when the error
        // carries no send state. Calling it not sent could lead a caller to charge twice.
        status = BatchStatusInDoubt;
      }
      if (sendError && !*sendError) *sendError = tx.error();
      std::fill(statuses.begin() + i, statuses.begin() + i + size, status);
      // Later chunks are still tried; one failed send does not stop the batch.
      continue;
    }
    sent.push_back({i, size, *tx});
  }

  std::set<uint64_t> blocks;
  std::string sizes, counts;
  for (const auto& s : sent) {
    auto r = tm.WaitReceipt(s.tx);
    if (!r) return std::unexpected(r.error());
    // The counts serve only this warning; the statuses come from the matching below.
    if (r->status != eth::kReceiptStatusSuccessful || r->logs.size() < s.count)
      lg.Warn("some or all batch TRANSACTIONS FAILED", "expected", s.count, "got", r->logs.size());
    std::vector<ChargeRef> charges;
    // The order follows Key: the content is the charge's to, the user its from, and the time stamp
    // its nonce.
    for (size_t k = s.first; k < s.first + s.count; ++k) charges.push_back({b.opCodes[k], b.to[k], b.from[k], b.nonce[k]});
    auto settled = MatchSettledCharges(*r, charges);
    for (size_t k = 0; k < s.count; ++k)
      if (!settled[k]) statuses[s.first + k] = BatchStatusFailed;
    // The block number is taken from a log, so a receipt without logs adds none. The set drops
    // repeats when several chunks land in one block.
    if (!r->logs.empty()) blocks.insert(r->logs.back().blockNumber);
    sizes += (sizes.empty() ? "" : ",") + std::to_string(s.count);
    counts += (counts.empty() ? "" : ",") + std::to_string(r->logs.size());
  }
  std::string blockNums;
  for (auto bn : blocks) blockNums += (blockNums.empty() ? "" : ",") + std::to_string(bn);
  lg.Info("BATCH PROCESS BLOCKS", "block nums", blockNums);
  lg.Info("BATCH PROCESS counts", "batch sizes", sizes, "log counts", counts);
  return statuses;
}

}  // namespace vyn::server::trans
