// Library deletion: the versions of the given content objects, the objects, the library's versions and the
// library itself, then a clean-up of every access index that recorded rights on them; with a report.
//
// Sent transactions are awaited together once 100 or more are pending, and each stage is fully awaited
// before the next one starts. A version or content stage whose receipts lack events ends the run with an
// "(F) " line; errors of reads, sends and waits end it with the error (and no report).
#include <algorithm>
#include <functional>
#include <set>

#include "src/blockchain/ethmodel/views.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/server/trans/block_logs.hpp"
#include "src/server/trans/op_detail.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::server::trans {

namespace cb = contracts::build;
using detail::failText;
using detail::ok;
using eth::Address;
using eth::bind::TransactOpts;
using Report = std::vector<std::string>;

namespace {

// Set as a fixed limit through withGas on DeleteVersion and CleanUpAll; the content deletions and
// the library's removal use the options as ExecTrans hands them over.
constexpr uint64_t kCleanupGas = 4'000'000;  // version deletions and index clean-ups
constexpr size_t kPendingLimit = 100;
constexpr std::string_view kCleanUpAllSelector = "2fa5c842";

using ReceiptFn = std::function<void(const eth::Receipt&)>;

// The characters go through unsigned char because std::toupper is undefined for negative values,
// which a plain char can hold.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

std::string join(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += sep;
    out += xs[i];
  }
  return out;
}

// Works on a copy because the options arrive as a const reference from ExecTrans; everything but
// the gas limit is carried over.
TransactOpts withGas(const TransactOpts& o, uint64_t gas) {
  TransactOpts c = o;
  c.gasLimit = gas;
  return c;
}

// Awaits the pending transactions once there are 100 or more of them, or at once with flush; a receipt with
// logs counts as success, one without as failure.
errors::Result<void> checkPendingBatch(TransactionManager& tm, bool flush, std::vector<eth::Transaction>& pending,
                                       Report& report, const ReceiptFn& onReceipt, std::string_view batchName) {
  // With 99 pending and no flush nothing happens; the 100th triggers the wait. A flush with
  // nothing pending falls through the loop and adds no report line, which is why a dry run can
  // call this freely.
  if (!flush && pending.size() < kPendingLimit) return {};
  std::vector<std::string> good, bad;
  for (const auto& tx : pending) {
    // A failed wait returns at once, before pending is cleared and before any line for this batch
    // is written. The callers pass the error on, so the run ends there.
    VYN_TRY(r, tm.WaitReceipt(tx));
    if (onReceipt) onReceipt(r);
    (r.logs.empty() ? bad : good).push_back(r.txHash.hex());
  }
  pending.clear();
  if (!good.empty())
    report.push_back("(I) successfully processed " + upper(batchName) + " BATCH, " + std::to_string(good.size()) +
                     " transactions, hashes: " + join(good, ","));
  if (!bad.empty())
    report.push_back("(W) some or all transactions in " + upper(batchName) + " BATCH returned no events, " +
                     std::to_string(bad.size()) + " transactions, hashes: " + join(bad, ","));
  return {};
}

// What deleteEditableInternal hands back. The transactions in sent have been submitted but not
// awaited: on success the caller has to add them to its pending list and wait for them.
struct EditableResult {
  bool owned = false;
  std::string line;
  std::vector<eth::Transaction> sent;
};

// One editable object: its report line and, unless a dry run and only when this account owns it, the
// deletion of every version, the current one last.
errors::Result<EditableResult> deleteEditableInternal(TransactionManager& tm, const format::id::ID& objId,
                                                      bool dryRun) {
  VYN_TRY(client, tm.MakeClient());
  ClientCloser closer(client);
  VYN_TRY(addr, ethutils::IdToAddress(objId));
  VYN_TRY(ed, ok(cb::NewEditable(addr, client)));
  EditableResult out;
  VYN_TRY(owner, ok(ed.Owner(nullptr)));
  out.owned = owner == tm.GetAddress();
  VYN_TRY(count, ok(ed.CountVersionHashes(nullptr)));
  VYN_TRY(current, ok(ed.ObjectHash(nullptr)));
  // Unlike the other reads, a failure here does not end the run; the pending hash is simply shown
  // as empty in the report line.
  auto pending = ed.PendingHash(nullptr);
  const std::string pendingHash = pending.err ? std::string() : pending.value;
  out.line = "(I)  editable object '" + addr.hex() + "' has " + count.toDecimal() + " version hashes, current hash is '" +
             current + "', pending hash is '" + pendingHash + "'";
  if (dryRun || !out.owned) return out;

  // Checked only once deletions are really due, so a dry run or an object of another owner still
  // gets its report line whatever the count is.
  if (!count.fitsUint64()) return failText("invalid version count: " + count.toDecimal());
  std::vector<std::string> hashes;
  // The current hash goes in first because the list is walked backwards below: with current C and
  // versions V0 and V1 it becomes C, V0, V1, and the deletions go out as V1, V0, C. An object
  // without a current hash just has its versions deleted.
  if (!current.empty()) hashes.push_back(current);
  for (uint64_t i = 0; i < count.toUint64(); ++i) {
    VYN_TRY(h, ok(ed.VersionHashes(nullptr, eth::BigInt(i))));
    hashes.push_back(std::move(h));
  }
  for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) {
    // Sent without waiting for the previous deletion; the receipts are collected later in batches
    // by checkPendingBatch.
    auto tx = tm.ExecTrans([&](const TransactOpts& o) { return ed.DeleteVersion(withGas(o, kCleanupGas), *it); });
    if (!tx) {
      // The object's deletions already sent are awaited (whatever their outcome) before the error goes back,
      // so that the run ends with none of them still in flight.
      for (const auto& sent : out.sent) (void)tm.WaitReceipt(sent);
      return std::unexpected(tx.error());
    }
    out.sent.push_back(std::move(*tx));
  }
  return out;
}

using CountCall = eth::bind::CallResult<eth::BigInt> (cb::BaseLibraryCaller::*)(const eth::bind::CallOpts*) const;
using GroupCall = eth::bind::CallResult<Address> (cb::BaseLibraryCaller::*)(const eth::bind::CallOpts*,
                                                                           const eth::BigInt&) const;

// Serves the three kinds of group through member pointers: count gives the length and group the
// address at an index. A kind with no groups adds no line, so a library with one reviewer group
// shows a reviewer line alone.
errors::Result<void> displayGroupInfo(const cb::BaseLibrary& lib, std::string_view kind, CountCall count,
                                      GroupCall group, Report& report) {
  VYN_TRY(n, ok((lib.*count)(nullptr)));
  if (n.sign() == 0) return {};
  if (!n.fitsUint64()) return failText("invalid group count: " + n.toDecimal());
  std::vector<std::string> addrs;
  for (uint64_t i = 0; i < n.toUint64(); ++i) {
    VYN_TRY(g, ok((lib.*group)(nullptr, eth::BigInt(i))));
    addrs.push_back(g.hex());
  }
  report.push_back("(I) GOT " + std::string(kind) + " GROUP(s): " + join(addrs, ","));
  return {};
}

// The type is tested as well as the name, because asAddress is meant for a value that holds an
// address. A missing or differently typed element becomes an error that ends the run.
errors::Result<Address> getDataAddress(const EventRecord& ev, const std::string& name) {
  auto it = ev.Data.find(name);
  if (it == ev.Data.end() || !std::holds_alternative<Address>(it->second.v))
    return failText("input is not a data map or element '" + name + "' does not exist");
  return it->second.asAddress();
}

}  // namespace

// Ownership is settled first, from reads alone, then the stages follow: object versions, objects,
// library versions with the library, access indexes. A dry run takes the same path and makes the
// same reads but sends nothing. A run that stops early still returns a report, so a caller must
// look at its last line and not just at the absence of an error.
errors::Result<Report> TransactionManager::DeleteLibraryFull(const Address& /*spaceAddr*/,
                                                             const format::id::ID& libId,
                                                             const std::vector<format::id::ID>& cobjIds,
                                                             bool dryRun) {
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  Report report;
  // Shared by all stages but emptied by a flush at the end of each, so a batch line never mixes
  // transactions of two stages.
  std::vector<eth::Transaction> pending;
  // Cleared by a receipt without logs and not set again. With no transactions at all, as in a dry
  // run, they stay true and the run continues.
  bool allEditableSucceeded = true, allObjSucceeded = true;
  const ReceiptFn checkEditableReceipt = [&](const eth::Receipt& r) {
    if (r.logs.empty()) allEditableSucceeded = false;
  };
  const ReceiptFn checkObjReceipt = [&](const eth::Receipt& r) {
    if (r.logs.empty()) allObjSucceeded = false;
  };
  // A clean-up without events is reported as a warning by checkPendingBatch and does not stop the
  // run; by then the deletions are done.
  const ReceiptFn judgeNothing = [](const eth::Receipt&) {};
  const std::string me = GetAddress().hex();

  VYN_TRY(libAddr, ethutils::IdToAddress(libId));
  VYN_TRY(lib, ok(cb::NewBaseLibrary(libAddr, client)));
  VYN_TRY(libOwner, ok(lib.Owner(nullptr)));
  const bool canDeleteLib = libOwner == GetAddress();
  if (canDeleteLib)
    report.push_back("(I) CAN DELETE library '" + libId.String() + "', owner is '" + me + "'");
  else
    report.push_back("(W) CANNOT DELETE library '" + libId.String() + "', owner is '" + libOwner.hex() +
                     "' but I am '" + me + "'");
  VYN_CHECK(displayGroupInfo(lib, "contributor", &cb::BaseLibraryCaller::ContributorGroupsLength,
                             &cb::BaseLibraryCaller::ContributorGroups, report));
  VYN_CHECK(displayGroupInfo(lib, "reviewer", &cb::BaseLibraryCaller::ReviewerGroupsLength,
                             &cb::BaseLibraryCaller::ReviewerGroups, report));
  VYN_CHECK(displayGroupInfo(lib, "accessor", &cb::BaseLibraryCaller::AccessorGroupsLength,
                             &cb::BaseLibraryCaller::AccessorGroups, report));

  // Holds addresses as hex text, to be compared with the entity of the rights events. The library
  // is in from the start, even when another account owns it, so indexes with rights on it are
  // cleaned up in that case too.
  std::set<std::string> deleted{libAddr.hex()};
  bool canDeleteAllContent = true;
  std::vector<format::id::ID> delObjIds;
  for (const auto& id : cobjIds) {
    VYN_TRY(addr, ethutils::IdToAddress(id));
    VYN_TRY(ed, ok(cb::NewEditable(addr, client)));
    VYN_TRY(owner, ok(ed.Owner(nullptr)));
    if (owner != GetAddress()) {
      report.push_back("(W) CANNOT DELETE content object '" + addr.hex() + "', owner is '" + owner.hex() +
                       "' but I am '" + me + "'");
      canDeleteAllContent = false;
    } else {
      report.push_back("(I) WILL DELETE content object '" + addr.hex() + "'");
      delObjIds.push_back(id);
    }
  }
  // An own library with a foreign object stops here, before anything is sent. With a foreign
  // library the run goes on and deletes just the objects this account owns.
  if (canDeleteLib && !canDeleteAllContent) {
    report.push_back("(W) CANNOT DO ANYTHING - can delete library but not all content");
    return report;
  }

  // Versions of the content objects.
  for (const auto& id : delObjIds) {
    VYN_TRY(ed, deleteEditableInternal(*this, id, dryRun));
    // An object's deletions are added as a whole, so a batch can exceed the limit: 99 pending plus
    // an object with 30 deletions gives 129 transactions awaited together.
    pending.insert(pending.end(), ed.sent.begin(), ed.sent.end());
    VYN_CHECK(checkPendingBatch(*this, false, pending, report, checkEditableReceipt, "delete versions"));
    report.push_back(ed.line);
  }
  // The flag is complete only once the last receipts are in, so the flush has to come before the
  // test below; otherwise objects could be deleted while some of their version deletions were
  // still undecided.
  VYN_CHECK(checkPendingBatch(*this, true, pending, report, checkEditableReceipt, "delete versions"));
  if (!allEditableSucceeded) {
    report.push_back("(F) some or all EDITABLE transactions failed - ABORTING");
    return report;
  }

  // The content objects.
  for (const auto& id : delObjIds) {
    VYN_TRY(addr, ethutils::IdToAddress(id));
    if (!dryRun) {
      // The call goes to the library contract with the object's address, not to the object itself.
      // It is made for a library of another owner as well.
      VYN_TRY(tx, ExecTrans([&](const TransactOpts& o) { return lib.DeleteContent(o, addr); }));
      pending.push_back(std::move(tx));
      VYN_CHECK(checkPendingBatch(*this, false, pending, report, checkObjReceipt, "delete content"));
    }
    // Recorded in a dry run too, so that the count of affected indexes matches what a real run
    // would clean up.
    deleted.insert(addr.hex());
  }
  VYN_CHECK(checkPendingBatch(*this, true, pending, report, checkObjReceipt, "delete content"));
  if (!allObjSucceeded) {
    report.push_back("(F) some or all CONTENT transactions failed - ABORTING");
    return report;
  }

  // The library's versions and the library.
  {
    // Called for a foreign library as well: it then yields the report line and no transactions.
    VYN_TRY(ed, deleteEditableInternal(*this, libId, dryRun));
    pending.insert(pending.end(), ed.sent.begin(), ed.sent.end());
    report.push_back(ed.line);
  }
  if (!dryRun && canDeleteLib) {
    // Sent after the library's version deletions without awaiting them. They come from the same
    // account, and the chain applies an account's transactions in nonce order, so the versions go
    // first.
    VYN_TRY(tx, ExecTrans([&](const TransactOpts& o) { return lib.Kill(o); }));
    pending.push_back(std::move(tx));
  }
  // No receipt function is passed, so a missing event in this stage gives a warning line and the
  // run continues with the access indexes.
  VYN_CHECK(checkPendingBatch(*this, true, pending, report, nullptr, "delete library"));

  // The access indexes that recorded rights on anything deleted.
  VYN_TRY(events, FindBlockEvents(Maker(), {EventRef{"RightsChanged", ""}}, std::nullopt, std::nullopt, {}));
  // A set, because one index may have recorded many rights: an index with rights on both an object
  // and the library is counted and cleaned once.
  std::set<std::string> affected;
  for (const auto& ev : events) {
    VYN_TRY(entity, getDataAddress(ev, "entity"));
    VYN_TRY(principal, getDataAddress(ev, "principal"));
    if (deleted.contains(entity.hex())) affected.insert(principal.hex());
  }
  report.push_back("(I) total of '" + std::to_string(affected.size()) + "' ACCESS INDEXES affected");
  auto views = ViewClient(client);
  for (const auto& index : affected) {
    // This adds a warning and nothing more; the index stays in the affected set.
    VYN_TRY(has, blockchain::ethmodel::DeployedContractHasMethod(*views, eth::HexToAddress(index), kCleanUpAllSelector));
    if (!has) report.push_back("(W) access index instance '" + index + "' does not have 'cleanUpAll()' method");
  }
  if (!dryRun && !affected.empty()) {
    for (const auto& index : affected) {
      VYN_TRY(ai, ok(cb::NewAccessIndexor(eth::HexToAddress(index), client)));
      VYN_TRY(tx, ExecTrans([&](const TransactOpts& o) { return ai.CleanUpAll(withGas(o, kCleanupGas)); }));
      pending.push_back(std::move(tx));
      VYN_CHECK(checkPendingBatch(*this, false, pending, report, judgeNothing, "update wallet"));
    }
    VYN_CHECK(checkPendingBatch(*this, true, pending, report, judgeNothing, "update wallet"));
  }
  return report;
}

}  // namespace vyn::server::trans
