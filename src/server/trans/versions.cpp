// Version pruning: all but the newest versions of an editable object are deleted, in batches.
#include <algorithm>

#include "src/contracts/build/Editable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/server/trans/op_detail.hpp"
#include "src/server/trans/trans_man.hpp"
#include "src/server/trans/versions.hpp"

namespace vyn::server::trans {

namespace cb = contracts::build;
using detail::failText;
using detail::ok;
using eth::bind::TransactOpts;

// Sorts twice: by time to find which entries stay, then by index to order the rest. The parameter
// is a copy, so the caller's vector keeps its order. With 25 entries, 10 are dropped from the
// front and 15 returned.
std::vector<VersionEntry> VersionsToDelete(std::vector<VersionEntry> versions) {
  // Newest first by time stamp (equal stamps in no defined order); the newest stay.
  std::sort(versions.begin(), versions.end(),
            [](const VersionEntry& a, const VersionEntry& b) { return b.timestamp < a.timestamp; });
  // Guards the erase below: with fewer than KeepVersions entries, begin() + KeepVersions would
  // point past the end.
  if (versions.size() <= KeepVersions) return {};
  versions.erase(versions.begin(), versions.begin() + KeepVersions);
  std::sort(versions.begin(), versions.end(), [](const VersionEntry& a, const VersionEntry& b) { return a.ord < b.ord; });
  return versions;
}

// Reads the complete version list before the first deletion and then deletes by hash. Indexes
// would not do as keys, since the contract's list changes with each deletion.
errors::Result<void> TransactionManager::DeleteVersions(const eth::Address& /*spaceAddr*/, const format::id::ID& objId,
                                                        bool dryRun, int64_t batchDelay, const StatusFn& statusFunc) {
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  VYN_TRY(objAddr, ethutils::IdToAddress(objId));
  VYN_TRY(editable, ok(cb::NewEditable(objAddr, client)));
  eth::bind::CallOpts co;
  co.from = GetAddress();

  VYN_TRY(canCommit, ok(editable.CanCommit(&co)));
  if (!canCommit)
    return failText("user account specified cannot commit to target object - version delete will fail: " +
                    GetAddress().hex());
  VYN_TRY(count, ok(editable.CountVersionHashes(&co)));
  // Checked before the count is narrowed for the loop bound and the status text.
  if (!count.fitsUint64()) return failText("invalid version count: " + count.toDecimal());
  std::vector<VersionEntry> versions;
  for (uint64_t i = 0; i < count.toUint64(); ++i) {
    VYN_TRY(hash, ok(editable.VersionHashes(&co, eth::BigInt(i))));
    VYN_TRY(ts, ok(editable.VersionTimestamp(&co, eth::BigInt(i))));
    versions.push_back({std::move(hash), int64_t(ts.toUint64()), int64_t(i)});
  }

  const auto doomed = VersionsToDelete(std::move(versions));
  // Also covers an object with no versions; front() and back() below need at least one entry.
  if (doomed.empty()) {
    statusFunc("nothing to delete: " + std::to_string(count.toUint64()) + " versions, the newest " +
               std::to_string(KeepVersions) + " are kept");
    return {};
  }
  // The entries are in index order, so these are the time stamps at the lowest and highest index,
  // not necessarily the oldest and newest.
  statusFunc("will delete " + std::to_string(doomed.size()) + " versions; first, last timestamp: " +
             std::to_string(doomed.front().timestamp) + ", " + std::to_string(doomed.back().timestamp));
  // A dry run has made all the reads and reported the plan, but sent no transaction.
  if (dryRun) return {};

  size_t errorCount = 0;
  for (size_t x = 0; x < doomed.size(); x += VersionDeleteBatch) {
    // The last batch may be shorter: 110 deletions give batches of 100 and 10.
    const size_t batch = std::min(doomed.size() - x, VersionDeleteBatch);
    // Holds the last transaction sent in this batch, the one whose receipt is awaited. It stays
    // empty if every send failed, and logs and gas are then reported as 0.
    std::optional<eth::Transaction> last;
    for (size_t i = x; i < x + batch; ++i) {
      auto tx = ExecTrans([&](const TransactOpts& o) { return editable.DeleteVersion(o, doomed[i].hash); });
      if (!tx) {
        // A failed send is counted and the next version is still tried.
        ++errorCount;
        continue;
      }
      last = std::move(*tx);
    }
    size_t logs = 0;
    uint64_t gas = 0;
    if (last) {
      // A failed wait ends the run with its error, so later batches are not sent.
      VYN_TRY(receipt, WaitReceipt(*last));
      logs = receipt.logs.size();
      gas = receipt.gasUsed;
      // A deletion that failed on the chain is an error too, not a success.
      if (receipt.status != eth::kReceiptStatusSuccessful) ++errorCount;
    }
    statusFunc("successfully deleted " + std::to_string(batch) + " versions, " +
               std::to_string(doomed.size() - x - batch) + " remaining, error count " + std::to_string(errorCount) +
               ", last trans logs, gas: " + std::to_string(logs) + ", " + std::to_string(gas));
    // Pauses after each batch, the last one included; a delay of zero or less means no pause.
    if (batchDelay > 0) sleep_(std::chrono::seconds(batchDelay));
  }
  return {};
}

}  // namespace vyn::server::trans
