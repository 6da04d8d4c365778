/*
 * Moves queued charges through a batch and brings the queue into line with the outcome.
 * SettleCharges first runs RecoverSettlements, then reads the keys still held by the journal, and
 * only then builds a batch from what is left. QueueJournal writes entries while the batch is
 * processed, and SettleCharges deletes them once the statuses are in the queue. Recovery reaches
 * the same end from a receipt through applyEntry, and both paths share applyStatus. The journal
 * and queue in ChannelDB are the only state carried from one run to the next.
 */
#include "src/server/trans/settle.hpp"

#include <algorithm>

#include "eth/common/hex.hpp"
#include "src/log/log.hpp"

namespace vyn::server::trans {

using eth::Address;
using eth::Bytes;
using vyn_db::ChannelDB;
using vyn_db::ChannelRec;
using vyn_db::Settlement;

namespace {

// A settled record leaves the queue; any other is kept as a failed charge with its status first.
errors::Result<void> applyStatus(ChannelDB& db, const ChannelRec& rec, int64_t status) {
  if (status != BatchStatusSettled) {
    vyn_db::ChannelDetail d = rec.Details;
    d.Status = eth::BigInt(long(status));
    auto ok = db.PutFailed(rec.SpaceAddr, rec.TenantAddr, rec.UserAddr, rec.TsMillis, d);
    if (!ok) return std::unexpected(ok.error());
  }
  // Reached for failed charges too, after PutFailed has succeeded: an error in between leaves the
  // record queued instead of losing it.
  auto ok = db.DeleteRecord(rec);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

// Applies a mined receipt to the charges of a journal entry that are still queued, then drops the entry.
errors::Result<void> applyEntry(ChannelDB& db, const Settlement& s, const eth::Receipt& r, const log::Log& lg) {
  // recs and refs grow together, so settled[i] below belongs to recs[i]. Keys without a queued
  // record enter neither.
  std::vector<ChannelRec> recs;
  std::vector<ChargeRef> refs;
  for (const auto& key : s.keys) {
    auto rec = db.GetRecord(key, s.space);
    if (!rec) {
      lg.Error("queued access charge of a settlement unreadable - left queued", "key", eth::toHex0x(key), "error",
               rec.error());
      continue;
    }
    if (!*rec) continue;  // already settled or kept as failed
    // Must come before the move on the next line, which empties the record these fields are copied
    // from.
    refs.push_back({(*rec)->Details.OpCode, (*rec)->Details.To, (*rec)->UserAddr, eth::BigInt((*rec)->TsMillis)});
    recs.push_back(std::move(**rec));
  }
  auto settled = MatchSettledCharges(r, refs);
  for (size_t i = 0; i < recs.size(); ++i)
    if (auto ok = applyStatus(db, recs[i], settled[i] ? BatchStatusSettled : BatchStatusFailed); !ok) return ok;
  // Last on purpose: if a status cannot be applied, the entry survives, and a repeat skips the
  // charges whose records are already gone.
  return db.DeleteSettlement(s.txHash);
}

// Ties each transaction to the queue keys it carries. keys_ must be in the order of the batch,
// because a chunk is named only by its position and length. entries_ holds the hashes whose
// entries the current run may delete itself.
class QueueJournal final : public BatchJournal {
 public:
  QueueJournal(ChannelDB& db, const Address& space, std::vector<Bytes> keys)
      : db_(db), space_(space), keys_(std::move(keys)) {}
  errors::Result<void> Sending(size_t first, size_t count, const eth::Transaction& tx) override {
    // Copies the half-open range of the chunk: first 100 and count 100 give keys 100 to 199.
    Settlement s{tx.hash(), tx.encode(),
                 std::vector<Bytes>(keys_.begin() + first, keys_.begin() + first + count), space_};
    if (auto ok = db_.PutSettlement(s); !ok) return ok;
    entries_.push_back(s.txHash);
    return {};
  }
  // A failed delete is ignored; the entry then stays in the database and the next recovery deals
  // with it.
  void NotSent(const eth::Transaction& tx) override {
    (void)db_.DeleteSettlement(tx.hash());
    std::erase(entries_, tx.hash());
  }
  // Kept for recovery: the entry outlives this run.
  void InDoubt(const eth::Transaction& tx) override { std::erase(entries_, tx.hash()); }
  const std::vector<eth::Hash>& entries() const { return entries_; }

 private:
  ChannelDB& db_;
  Address space_;
  std::vector<Bytes> keys_;
  std::vector<eth::Hash> entries_;
};

}  // namespace

// Covers the entries of every space, as Settlements is not filtered.
errors::Result<std::set<std::string>> InFlightChargeKeys(ChannelDB& db) {
  auto all = db.Settlements();
  if (!all) return std::unexpected(all.error());
  std::set<std::string> keys;
  for (auto& s : *all)
    for (auto& k : s.keys) keys.emplace(k.begin(), k.end());
  return keys;
}

errors::Result<RecoveryReport> RecoverSettlements(TransactionManager& tm, ChannelDB& db) {
  RecoveryReport rep;
  auto entries = db.Settlements();
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return rep;
  const log::Log& lg = tm.lg();
  auto client = tm.MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  ChainClient& ec = **client;
  const auto& wait = tm.GetWaitOptions();

  // In nonce order, so that a transaction submitted again never waits behind a later one.
  struct Entry {
    // Points into entries, which must stay unchanged until the loop below ends.
    const Settlement* s;
    eth::Transaction tx;
    Address from;
  };
  std::vector<Entry> todo;
  for (const auto& s : *entries) {
    auto tx = eth::Transaction::decode(s.rawTx);
    std::optional<Address> from;
    if (tx) {
      if (auto f = eth::Signer::forTransaction(*tx).sender(*tx)) from = *f;
    }
    // The stored hash is used for lookups and the decoded transaction for submitting, so the two
    // must agree. The sender is needed for the sort and the nonce check.
    if (!tx || !from || tx->hash() != s.txHash) {
      lg.Error("settlement journal entry unreadable - its charges stay out of batches", "tx", s.txHash.hex());
      ++rep.unresolved;
      continue;
    }
    todo.push_back({&s, std::move(*tx), *from});
  }
  // Sorts by sender, then nonce: A/8, B/3, A/7 becomes A/7, A/8, B/3 when A sorts before B.
  std::sort(todo.begin(), todo.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.from, a.tx.nonce) < std::tie(b.from, b.tx.nonce); });

  for (auto& [sp, txv, fromv] : todo) {
    const Settlement& s = *sp;
    const eth::Transaction* tx = &txv;
    const std::optional<Address> from = fromv;
    // Each entry gets its own full timeout. It is checked at the end of a pass, so even a very
    // short one allows one lookup.
    const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
    bool resubmitted = false, done = false;
    while (!done) {
      auto receipt = ec.transactionReceipt(s.txHash);
      if (receipt && *receipt) {
        if (auto ok = applyEntry(db, s, **receipt, lg); !ok) return std::unexpected(ok.error());
        ++(resubmitted ? rep.resubmitted : rep.applied);
        lg.Info("settlement recovered", "tx", s.txHash.hex(), "charges", s.keys.size(), "resubmitted", resubmitted);
        break;
      }
      auto known = ec.transactionByHash(s.txHash);
      // The branches also require that the receipt lookup itself succeeded: a failed call says
      // nothing about whether the transaction exists, and only leads to another pass.
      if (receipt && known && *known) {
        // Pending: wait for it (bounded); whatever ends the wait, look again.
        (void)tm.WaitReceipt(*tx);
        if (tm.Stopped()) return std::unexpected(TransactionManager::StoppedError("recover settlements"));
      } else if (receipt && known) {
        auto mined = ec.nonceAt(*from, std::nullopt);
        // With a transaction nonce of 7, an account nonce of 8 means 7 is used up, while 7 means
        // it is still free.
        if (mined && *mined > tx->nonce) {
          // The transaction may have been mined between the first receipt lookup and the nonce
          // query, and would itself explain the used nonce.
          auto again = ec.transactionReceipt(s.txHash);
          if (again && *again) continue;
          // Another transaction took its nonce: it can never be mined. Its charges go out again.
          if (auto ok = db.DeleteSettlement(s.txHash); !ok) return std::unexpected(ok.error());
          lg.Warn("settlement transaction was replaced - its charges stay queued", "tx", s.txHash.hex());
          ++rep.abandoned;
          break;
        }
        // A successful submission happens at most once per entry; a refused one leaves the flag
        // false and is tried again on later passes until the deadline.
        if (mined && !resubmitted) {
          if (auto ok = tm.Resubmit(*tx); ok) {
            resubmitted = true;
            continue;
          } else {
            lg.Warn("settlement transaction could not be submitted again", "tx", s.txHash.hex(), "error",
                    errors::NoTraceText(ok.error()));
          }
        }
      }
      // Not an error for the caller: SettleCharges goes on and leaves out these charges through
      // InFlightChargeKeys.
      if (std::chrono::steady_clock::now() >= deadline) {
        lg.Warn("settlement still unresolved - its charges stay out of batches", "tx", s.txHash.hex());
        ++rep.unresolved;
        done = true;
        break;
      }
      if (!tm.Pause(wait.poll)) return std::unexpected(TransactionManager::StoppedError("recover settlements"));
    }
  }
  return rep;
}

errors::Result<std::vector<int64_t>> SettleCharges(TransactionManager& tm, ChannelDB& db, const Address& space,
                                                   const std::vector<ChannelRec>& recs,
                                                   const std::vector<eth::Hash>& ctxHashes) {
  if (ctxHashes.size() != recs.size())
    return std::unexpected(errors::Str("invalid batch parameters - length must be equal"));
  if (auto r = RecoverSettlements(tm, db); !r) return std::unexpected(r.error());
  // Read after recovery, so that keys of entries just resolved no longer block their charges.
  auto inFlight = InFlightChargeKeys(db);
  if (!inFlight) return std::unexpected(inFlight.error());

  std::vector<int64_t> statuses(recs.size(), BatchStatusSkipped);
  // Maps batch positions back to recs. If record 1 of 3 is left out, picked is {0, 2} and the
  // batch's status 1 goes to statuses[2].
  std::vector<size_t> picked;
  GuarantorBatch b;
  b.spaceAddr = space;
  std::vector<Bytes> keys;
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    if (inFlight->contains(std::string(r.Key.begin(), r.Key.end()))) continue;
    // Recovery may have settled it a moment ago.
    auto queued = db.GetRecord(r.Key, space);
    if (!queued) return std::unexpected(queued.error());
    if (!*queued) continue;
    // From here on every list gets one element per charge; a skip placed between these lines would
    // shift them against each other.
    picked.push_back(i);
    keys.push_back(r.Key);
    b.opCodes.push_back(r.Details.OpCode);
    b.from.push_back(r.UserAddr);
    b.to.push_back(r.Details.To);
    b.reqNonces.emplace_back(0);
    b.val.push_back(r.Details.Amount);
    // The time stamp serves as the charge's nonce; applyEntry builds its ChargeRef from the same
    // field, so the two must change together.
    b.nonce.emplace_back(r.TsMillis);
    b.ctxHashes.push_back(ctxHashes[i]);
  }
  QueueJournal journal(db, space, std::move(keys));
  errors::Err sendError;
  auto st = ProcessGuarantorBatch(tm, b, &journal, &sendError);
  // Returning here touches neither queue nor journal, so entries already written wait for the next
  // recovery.
  if (!st) return std::unexpected(st.error());
  size_t notSent = 0, inDoubt = 0;
  for (size_t k = 0; k < picked.size(); ++k) {
    // Nothing of a refused chunk reached the chain: its charges stay queued for the next run.
    if ((*st)[k] == BatchStatusNotSent) {
      ++notSent;
      continue;
    }
    // A chunk in doubt stays queued and in the journal: the next run's recovery settles it by what the node says.
    if ((*st)[k] == BatchStatusInDoubt) {
      ++inDoubt;
      continue;
    }
    statuses[picked[k]] = (*st)[k];
    if (auto ok = applyStatus(db, recs[picked[k]], (*st)[k]); !ok) return std::unexpected(ok.error());
  }
  // Only after all statuses are applied: a run cut short before this still has its entries, and
  // recovery finishes the rest.
  for (const auto& h : journal.entries())
    if (auto ok = db.DeleteSettlement(h); !ok) return std::unexpected(ok.error());
  // Checked first, since its error also reports the unsent count. The statuses are not returned in
  // either case, though they are already applied.
  if (inDoubt > 0)
    return std::unexpected(errors::E("settle access charges", errors::K::Unavailable, "charges in doubt", inDoubt,
                                     "charges not sent", notSent, "reason",
                                     "the answer to a settlement was lost - kept in the journal for the next run",
                                     sendError));
  if (notSent > 0)
    return std::unexpected(errors::E("settle access charges", errors::K::Unavailable, "charges not sent", notSent,
                                     "reason", "kept queued for the next run", sendError));
  return statuses;
}

}  // namespace vyn::server::trans
