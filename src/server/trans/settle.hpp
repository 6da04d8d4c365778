#pragma once
// Settlement of queued access charges, exactly once across failures and restarts.
//
// Before a chunk's transaction is submitted, its signed form and the keys of its charges are written to the
// queue's journal ("CHTX"). Once the receipts are in, settled charges are removed from the queue, the others
// are kept as failed charges, and the journal entry goes. A settlement interrupted anywhere in between (a
// failed wait, a crash, kill -9) leaves the entry behind; recovery resolves it before the next batch:
//
//   - mined: the receipt is applied to the charges still queued (nothing is sent again);
//   - pending: waited for;
//   - unknown to the node and its nonce unused: the same signed transaction is submitted again (it can be
//     mined only once);
//   - unknown and its nonce used by another transaction: it can never be mined; the entry goes and its
//     charges stay queued for the next batch.
//
// The entry of a chunk whose submission failed goes at once only when the node refused its transaction and,
// asked for it by hash, does not know it; a chunk whose answer was lost (and that the node did not say it has)
// keeps its entry for recovery, which sends it again only as the same signed transaction, only while the node
// does not know it and its nonce is free.
//
// Charges of an entry that cannot be resolved yet are left out of new batches.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "src/server/trans/guarantor_batch.hpp"
#include "src/server/vyn_db/channel_db.hpp"

namespace vyn::server::trans {

// A status of SettleCharges for a record this run left alone: an earlier settlement of it is still in flight,
// or recovery has just completed it (the record is no longer queued).
inline constexpr int64_t BatchStatusSkipped = -1;

struct RecoveryReport {
  size_t applied = 0;      // entries whose receipt was applied
  size_t resubmitted = 0;  // entries whose transaction was submitted again (and then applied)
  size_t abandoned = 0;    // entries that can never be mined (their charges stay queued)
  size_t unresolved = 0;   // entries left for a later run
};

// Resolves the journal entries left by earlier settlements (see above).
errors::Result<RecoveryReport> RecoverSettlements(TransactionManager& tm, vyn_db::ChannelDB& db);

// The keys of the charges whose settlement is in flight (each key's bytes as a string).
errors::Result<std::set<std::string>> InFlightChargeKeys(vyn_db::ChannelDB& db);

// Recovers, then settles the records of one content space that are still queued and not in flight as a
// guarantor batch (ctxHashes: one per record) and applies the outcome to the queue: settled records are
// removed, those a mined transaction did not record are stored as failed charges with their status. Answers
// one status per record (BatchStatusSkipped for records left alone). When a chunk could not be sent, the
// outcome of the others is applied all the same, the unsent charges stay queued for a later run and the
// answer is an error carrying the send error; charges of a chunk in doubt stay queued and in the journal (their
// status BatchStatusSkipped) and the answer is an error as well. A stop of the manager ends recovery and waits with an error;
// what is in flight is resolved by the next run's recovery.
errors::Result<std::vector<int64_t>> SettleCharges(TransactionManager& tm, vyn_db::ChannelDB& db,
                                                   const eth::Address& space,
                                                   const std::vector<vyn_db::ChannelRec>& recs,
                                                   const std::vector<eth::Hash>& ctxHashes);

}  // namespace vyn::server::trans
