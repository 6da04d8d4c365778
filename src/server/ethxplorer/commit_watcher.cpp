/*
 * Compares commit events with confirm events over a block range and reports the commits left
 * without a confirmation. A watcher is built with its range already resolved, then GetPendingHash
 * runs three scans through processEvent in parallel and removes each hash that either confirm scan
 * saw. The remaining commits, together with those handed in from an earlier run, pass through the
 * contract check, the duration step and the sender step, which fill in the same map entries in
 * place. The scans share the range, the client maker, the journal and the progress callback, so
 * these have to be set before the scans start.
 */
#include "src/server/ethxplorer/commit_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "eth/abi/abi.hpp"
#include "eth/common/error.hpp"
#include "eth/common/hex.hpp"
#include "eth/types/transaction.hpp"
#include "src/contracts/build/20200206/Editable.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/contracts/build/Ownable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"
#include "src/server/ethxplorer/rfc3339.hpp"
#include "src/server/trans/block_logs.hpp"

namespace vyn::server::ethxplorer {

namespace cb = contracts::build;

namespace {

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

// VersionConfirm has the same name in both ABIs but different arguments, so it is kept once for
// each; CommitPending is taken from v3 alone.
struct Abis {
  eth::abi::ABI v3, v2;
  const eth::abi::Event* commitPending = nullptr;
  const eth::abi::Event* confirmV3 = nullptr;
  const eth::abi::Event* confirmV2 = nullptr;
};

// The two editable ABIs and the three watched events, parsed once.
errors::Result<const Abis*> abis() {
  // A function-local static is initialised once, even when several scan threads arrive together. A
  // failed parse is kept as well and returned on each later call.
  static const auto parsed = []() -> errors::Result<Abis> {
    auto v3 = eth::abi::parseJSON(cb::EditableABIJSON);
    if (!v3) return fail(v3.error().message);
    auto v2 = eth::abi::parseJSON(cb::v20200206::EditableABIJSON);
    if (!v2) return fail(v2.error().message);
    return Abis{std::move(*v3), std::move(*v2)};
  }();
  static const auto ready = [&]() -> errors::Result<Abis> {
    if (!parsed) return std::unexpected(parsed.error());
    Abis a = *parsed;
    a.commitPending = a.v3.event("CommitPending");
    a.confirmV3 = a.v3.event("VersionConfirm");
    a.confirmV2 = a.v2.event("VersionConfirm");
    // processEvent dereferences these pointers without a check, so all three must be found here.
    if (!a.commitPending || !a.confirmV3 || !a.confirmV2)
      return fail("should not happen - did not find event in ABI: CommitPending or VersionConfirm");
    return a;
  }();
  if (!ready) return std::unexpected(ready.error());
  return &*ready;
}

// Both tables are indexed by the value of Scan, so their order must follow that enum.
const char* const kUnpackWarn[] = {"error while unpacking commitPending event LOGS",
                                   "error while unpacking versionConfirm V2 event LOGS",
                                   "error while unpacking versionConfirm V3 event LOGS"};
const char* const kDecodeWarn[] = {"error while decoding commitPending event LOGS",
                                   "error while decoding versionConfirm V2 event LOGS",
                                   "error while decoding versionConfirm V3 event LOGSS"};

// The version text of a bytes32 version: the bytes with NUL bytes trimmed at both ends.
std::string versionText(const std::array<uint8_t, 32>& v) {
  // NUL bytes inside the text are kept. An array of zeros gives "", since the two ends meet.
  size_t b = 0, e = v.size();
  while (b < e && v[b] == 0) ++b;
  while (e > b && v[e - 1] == 0) --e;
  return std::string(v.begin() + b, v.begin() + e);
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values, which bytes above 127
  // may be.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The event's arguments by name; the decoded record's fields are read from them.
std::optional<EventInfo> decode(const eth::abi::Event& ev, const std::vector<eth::abi::Value>& vals, bool withParent) {
  EventInfo info;
  // parent starts out true when no parent address is expected, so the final check then asks only
  // for the space address and the hash.
  bool space = false, parent = !withParent, hash = false;
  for (size_t i = 0; i < ev.inputs.size() && i < vals.size(); ++i) {
    const auto& name = ev.inputs[i].name;
    const auto& v = vals[i].v;
    // Each argument needs both the right name and the right type; one with another type counts as
    // missing and the record is refused at the end.
    if (name == "spaceAddress" && std::holds_alternative<eth::Address>(v)) {
      info.SpaceAddress = eth::toChecksumHex(std::get<eth::Address>(v));
      space = true;
    } else if (withParent && name == "parentAddress" && std::holds_alternative<eth::Address>(v)) {
      info.ParentAddress = eth::toChecksumHex(std::get<eth::Address>(v));
      parent = true;
    } else if (name == "objectHash" && std::holds_alternative<std::string>(v)) {
      info.ObjHash = std::get<std::string>(v);
      hash = true;
    }
  }
  if (!space || !parent || !hash) return std::nullopt;
  return info;
}

// Hands out each entry by reference so that f can fill it in. There is no early stop: callers that
// fail keep their error and return at once for the remaining entries.
template <class F>
void forEachEntry(std::vector<EventMap>& maps, F&& f) {
  for (auto& m : maps)
    for (auto& [hash, info] : m) f(info);
}

}  // namespace

errors::Result<std::unique_ptr<CommitEventWatcher>> CommitEventWatcher::New(trans::ClientMaker makeClient,
                                                                            int64_t fromBlock, int64_t toBlock) {
  // The ends are resolved in turn, and a failure at the first skips the request for the second.
  return made(std::move(makeClient), [&](CommitEventWatcher& w) {
    if (auto e = w.SetFromBlock(fromBlock)) return e;
    return w.SetToBlock(toBlock);
  });
}

errors::Result<std::unique_ptr<CommitEventWatcher>> CommitEventWatcher::Resume(trans::ClientMaker makeClient,
                                                                               uint64_t from, uint64_t to) {
  return made(std::move(makeClient), [&](CommitEventWatcher& w) { return w.SetRange(from, to); });
}

errors::Result<std::unique_ptr<CommitEventWatcher>> CommitEventWatcher::made(
    trans::ClientMaker makeClient, const std::function<errors::Err(CommitEventWatcher&)>& range) {
  // Parsing the ABIs first reports a bad ABI before any request goes to the node.
  auto a = abis();
  if (!a) return std::unexpected(a.error());
  std::unique_ptr<CommitEventWatcher> w(new CommitEventWatcher(std::move(makeClient)));
  // An Err that tests true is a failure; a null one is success. On failure the half-built watcher
  // is destroyed with w.
  if (auto e = range(*w)) return std::unexpected(e);
  return w;
}

errors::Result<CommitEventWatcher::BlockInfo> CommitEventWatcher::findBlockNumber(std::optional<uint64_t> number) {
  auto c = makeClient_();
  if (!c) return std::unexpected(c.error());
  // Closes the client on each of the returns below.
  trans::ClientCloser closer(*c);
  // One request per end: a failure is told from what that request says. Block numbers have no gaps, so a
  // node that knows no block of a number is behind it.
  auto h = (*c)->headerByNumber(number);
  // Without a number the message names the latest block. With one it names the number, and adds
  // the note about the chain's end only for the NotFound kind.
  if (!h) {
    if (!number) return fail("read the latest block: " + h.error().message);
    return fail("block " + std::to_string(*number) + ": " + h.error().message +
                (h.error().is(eth::ErrorKind::NotFound) ? " (past the chain's latest block)" : ""));
  }
  return BlockInfo{h->number, int64_t(h->time)};
}

errors::Err CommitEventWatcher::SetFromBlock(int64_t n) {
  // Negative numbers are refused before a client is made; orLatest would otherwise turn them into
  // the latest block.
  if (n < 0) return errors::Str("invalid block number " + std::to_string(n));
  // 7 asks for block 7 and 0 for the latest. The number stored is the one the node answered, so
  // "latest" is settled here and does not move during the scans.
  auto b = findBlockNumber(orLatest(n));
  if (!b) return b.error();
  from_ = *b;
  return nullptr;
}

errors::Err CommitEventWatcher::SetToBlock(int64_t n) {
  if (n < 0) return errors::Str("invalid block number " + std::to_string(n));
  auto b = findBlockNumber(orLatest(n));
  if (!b) return b.error();
  to_ = *b;
  return nullptr;
}

errors::Err CommitEventWatcher::SetRange(uint64_t from, uint64_t to) {
  // Both ends are read before either is stored, so a failure leaves the previous range whole.
  // orLatest is bypassed, which keeps 0 as block 0.
  auto f = findBlockNumber(from);
  if (!f) return f.error();
  auto t = findBlockNumber(to);
  if (!t) return t.error();
  from_ = *f;
  to_ = *t;
  return nullptr;
}

// Scans the range for one event and returns the commits by object hash. With a journal it starts
// from what that scan already recorded and visits only the later blocks. It runs on three threads
// at once, so its working state is local and what it shares is read, apart from the journal and
// the progress callback.
errors::Result<EventMap> CommitEventWatcher::processEvent(Scan s) {
  auto a = abis();
  if (!a) return std::unexpected(a.error());
  const size_t k = size_t(s);
  const eth::abi::Event& ev = s == Scan::CommitPending ? *(*a)->commitPending
                              : s == Scan::VersionConfirmV2 ? *(*a)->confirmV2
                                                            : *(*a)->confirmV3;
  const eth::abi::ABI& abi = s == Scan::VersionConfirmV2 ? (*a)->v2 : (*a)->v3;
  // The earlier VersionConfirm has no parent address, so its absence must not make decode refuse
  // the record.
  const bool withParent = s != Scan::VersionConfirmV2;
  auto& lg = log::Default();

  EventMap found;
  uint64_t start = from_.Number;
  if (journal_) {
    found = journal_->Found(s);
    // Next answers 0 when nothing was finished, and max then keeps the start of the range.
    start = std::max(start, journal_->Next(s));
    // Blocks done by an earlier run are reported in one step: with a range from 5000 and Next at
    // 7000, progress gets 2000. A start of one past the end means the scan was already complete.
    if (start > from_.Number && start <= to_.Number + 1)
      if (progress_) progress_(s, start - from_.Number);
  }
  // Nothing is left to read, so the journal's findings are the full result.
  if (start > to_.Number) return found;

  trans::LogFilter filter;
  filter.fromBlock = int64_t(start);
  filter.toBlock = int64_t(to_.Number);
  // The first topic of a log is the event's id, so the node returns only logs of this event.
  filter.topics = {{ev.id}};
  // The handler receives logs without their block range and tracks the window itself. This relies
  // on one call per window, in ascending order, also for windows without logs.
  uint64_t windowStart = start;
  auto handled = trans::VisitBlockLogs(makeClient_, filter, [&](const std::vector<eth::Log>& logs) -> errors::Result<void> {
    std::vector<EventInfo> inWindow;
    for (const auto& log : logs) {
      auto vals = abi.unpackLog(ev.name, log.topics, log.data);
      // A log that does not unpack or decode is logged and skipped; it does not end the scan.
      if (!vals) {
        lg.Warn(kUnpackWarn[k], "ERROR", vals.error().message);
        continue;
      }
      auto info = decode(ev, *vals, withParent);
      if (!info) {
        lg.Warn(kDecodeWarn[k], "ERROR", "arguments do not match the event record");
        continue;
      }
      info->EventName = ev.rawName.empty() ? ev.name : ev.rawName;
      info->BlockNumber = log.blockNumber;
      info->TxHash = eth::toHex0x(log.txHash.view());
      info->TxIndex = log.txIndex;
      // A hash that does not parse as a content hash leaves ObjId empty, and the commit is still
      // kept.
      if (auto [h, err] = format::hash::Q.FromString(info->ObjHash); h && !err) info->ObjId = h->ID.String();
      // The copy for the journal has to be taken before the next line moves the record away.
      inWindow.push_back(*info);
      found.insert_or_assign(info->ObjHash, std::move(*info));
    }
    // The last window may be short: from 0 to 2500 with windows of 1000 gives 0-999, 1000-1999 and
    // 2000-2500, the last covering 501 blocks.
    uint64_t windowEnd = std::min<uint64_t>(windowStart + trans::BlockWindow - 1, to_.Number);
    // The window is recorded before progress is reported, so when the callback ends the scan with
    // an error this window is already in the journal and is not read again.
    if (journal_)
      if (auto e = journal_->Record(s, windowEnd + 1, inWindow)) return std::unexpected(e);
    uint64_t blocks = windowEnd - windowStart + 1;
    windowStart = windowEnd + 1;
    if (progress_)
      if (auto e = progress_(s, blocks)) return std::unexpected(e);
    return {};
  });
  // A failed scan returns none of its findings; only the journal, if there is one, keeps the
  // finished windows.
  if (!handled) return std::unexpected(handled.error());
  return found;
}

errors::Result<EventMap> CommitEventWatcher::FilterCommitPendingEvent() { return processEvent(Scan::CommitPending); }
errors::Result<EventMap> CommitEventWatcher::FilterVersionConfirmV2Event() { return processEvent(Scan::VersionConfirmV2); }
errors::Result<EventMap> CommitEventWatcher::FilterVersionConfirmV3Event() { return processEvent(Scan::VersionConfirmV3); }

errors::Result<CommitEventWatcher::Pending> CommitEventWatcher::GetPendingHash(std::vector<EventMap> existing) {
  // One slot per scan, so the threads write to separate objects and need no lock here.
  errors::Result<EventMap> results[3] = {EventMap{}, EventMap{}, EventMap{}};
  {
    // Each jthread joins when the enclosing block ends, so the results are read only after all
    // three scans have finished.
    std::jthread t0([&] { results[0] = FilterCommitPendingEvent(); });
    std::jthread t1([&] { results[1] = FilterVersionConfirmV2Event(); });
    std::jthread t2([&] { results[2] = FilterVersionConfirmV3Event(); });
  }
  // All scans have run by now; when several failed, the error of the first in slot order is
  // returned.
  for (auto& r : results)
    if (!r) return std::unexpected(r.error());
  EventMap& commits = *results[0];
  const EventMap& v2 = *results[1];
  const EventMap& v3 = *results[2];
  auto confirmed = [&](const std::string& h) { return v2.count(h) > 0 || v3.count(h) > 0; };

  Pending out;
  // Counted before the confirmed ones are removed: with 10 commits of which 7 are confirmed, the
  // total stays 10 and 3 go on.
  out.TotalCommits = int64_t(commits.size());
  std::erase_if(commits, [&](const auto& kv) { return confirmed(kv.first); });

  // A client is made only when new commits remain, since the earlier ones are expected to bring
  // their block time with them.
  if (!commits.empty()) {
    auto c = makeClient_();
    if (!c) return std::unexpected(c.error());
    trans::ClientCloser closer(*c);
    for (auto& [hash, info] : commits) {
      auto h = (*c)->headerByNumber(info.BlockNumber);
      if (!h) return fail(h.error().message);
      // SetPendingDuration parses this text back, so it must be filled in before that step.
      info.BlockTimestamp = FormatRFC3339Local(int64_t(h->time));
    }
  }
  // A commit of an earlier run may be confirmed in this range, so the same test is applied to the
  // earlier maps and the removals are counted.
  for (auto& m : existing)
    out.CompletedEarlier += int64_t(std::erase_if(m, [&](const auto& kv) { return confirmed(kv.first); }));

  // Must be read before the move below, which leaves commits without a dependable content.
  const bool hasNew = !commits.empty();
  if (hasNew) out.Maps.push_back(std::move(commits));
  for (auto& m : existing)
    if (!m.empty()) out.Maps.push_back(std::move(m));

  // The contract check goes first because it can remove entries, which then cost no transaction
  // lookup in the later steps.
  if (auto e = CheckPendingHashAndGetOwnerFromEditableContract(out.Maps)) return std::unexpected(e);
  if (auto e = SetPendingDuration(out.Maps)) return std::unexpected(e);
  if (auto e = SetFromAddress(out.Maps)) return std::unexpected(e);
  // The earlier maps follow the new one (when it is there); the owner step may have emptied any of them.
  for (size_t i = hasNew ? 1 : 0; i < out.Maps.size(); ++i) out.PendingEarlier += int64_t(out.Maps[i].size());
  return out;
}

errors::Err CommitEventWatcher::CheckPendingHashAndGetOwnerFromEditableContract(std::vector<EventMap>& maps) {
  auto& lg = log::Default();
  auto c = makeClient_();
  if (!c) return c.error();
  trans::ClientCloser closer(*c);
  for (auto& m : maps) {
    // The loop has no increment of its own because entries may be erased: each path either
    // advances the iterator or takes the one erase returns.
    for (auto it = m.begin(); it != m.end();) {
      EventInfo& info = it->second;
      auto addr = ethutils::IdStringToAddress(info.ObjId);
      if (!addr) {
        // An entry whose id gives no address, such as an empty one, stays in the list without
        // owner and version.
        lg.Warn("Error getting address from obj-id", "err", errors::NoTraceText(addr.error()));
        ++it;
        continue;
      }
      auto ed = cb::NewEditable(*addr, *c);
      if (!ed) {
        lg.Warn("Error while creating new editable instance", "err", ed.error().message);
        ++it;
        continue;
      }
      auto pending = ed->PendingHash(nullptr);
      if (!pending || pending->empty()) {
        lg.Warn("Pending Hash empty in editable contracts", "removing hash", it->first);
        it = m.erase(it);
        continue;
      }
      // Owner and version are optional: when a call fails the field keeps what it had and the
      // entry stays.
      if (auto owner = ed->Owner(nullptr)) info.ObjOwner = eth::toChecksumHex(*owner);
      if (auto v = ed->Version(nullptr)) {
        info.ObjVersion = versionText(*v);
        // Only versions that begin with "basecontent", in either case, have their library looked
        // up; "BaseContent-1" would match.
        if (lower(info.ObjVersion).starts_with("basecontent")) {
          auto content = cb::NewBaseContent(*addr, *c);
          if (!content) {
            lg.Warn("Error while creating new baseContent instance", "err", content.error().message);
          } else if (auto lib = content->LibraryAddress(nullptr)) {
            info.LibId = format::id::NewID(format::id::QLib, lib->view()).String();
            // Stays empty when the library's version cannot be read, which also replaces a value
            // from an earlier run.
            std::string libVersion;
            if (auto own = cb::NewOwnable(*lib, *c))
              if (auto lv = own->Version(nullptr)) libVersion = versionText(*lv);
            info.LibVersion = libVersion;
          }
        }
      }
      ++it;
    }
  }
  return nullptr;
}

errors::Err CommitEventWatcher::SetPendingDuration(std::vector<EventMap>& maps) {
  // Read once, so all entries are measured against the same moment. A clock that was set takes the
  // place of the system's.
  double now = now_ ? now_()
                    : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  errors::Err err;
  forEachEntry(maps, [&](EventInfo& info) {
    // The first error is kept and the remaining entries are left as they were.
    if (err) return;
    auto t = ParseRFC3339(info.BlockTimestamp);
    if (!t) {
      err = t.error();
      return;
    }
    char buf[64];
    // Seconds become hours with four decimals: a block 5400 seconds old gives "1.5000h".
    std::snprintf(buf, sizeof buf, "%.4fh", (now - double(*t)) / 3600.0);
    info.PendingDuration = buf;
  });
  return err;
}

errors::Err CommitEventWatcher::SetFromAddress(std::vector<EventMap>& maps) {
  auto c = makeClient_();
  if (!c) return c.error();
  trans::ClientCloser closer(*c);
  errors::Err err;
  forEachEntry(maps, [&](EventInfo& info) {
    if (err) return;
    // The hash was stored as text, and for earlier commits it comes from the caller's data, so it
    // is parsed and checked again.
    auto h = eth::parseHash(info.TxHash);
    if (!h) {
      err = errors::Str(h.error().message + ": " + info.TxHash);
      return;
    }
    auto tx = (*c)->transactionByHash(*h);
    // Two cases are told apart: the request failed, or it succeeded and the node knows no such
    // transaction.
    if (!tx) {
      err = errors::Str(tx.error().message);
      return;
    }
    if (!*tx) {
      err = errors::Str("not found: transaction " + info.TxHash);
      return;
    }
    // recoverSender applies the Homestead rule to V 27/28 and EIP-155 (chain id from V) otherwise.
    auto from = eth::recoverSender((*tx)->first);
    if (!from) {
      err = errors::Str(from.error().message);
      return;
    }
    // Reached only when the lookup and the recovery succeeded, so an error leaves this entry's
    // sender unchanged.
    info.FromAddress = eth::toChecksumHex(*from);
  });
  return err;
}

}  // namespace vyn::server::ethxplorer
