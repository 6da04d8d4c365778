// list-account-balance and pending-commit (watcher, get, clear): what the chain's blocks and logs say about
// accounts and unconfirmed commits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "eth/common/hex.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"
#include "src/server/ethxplorer/acct_balance.hpp"
#include "src/server/ethxplorer/commit_watcher.hpp"
#include "src/server/ethxplorer/rfc3339.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/rpc_url.hpp"
#include "src/util/progress/progress.hpp"
#include "src/util/table/table.hpp"

namespace vyn::cmd {

namespace fs = std::filesystem;
namespace ex = server::ethxplorer;

namespace {

// The returned std::unexpected converts to a Result of whatever value type, so a single helper
// serves the error returns here.
std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

// Writes the whole text to the file (replacing what it held) with permissions 0666 less the umask.
errors::Result<void> writeFile(const std::string& path, const std::string& text) {
  // O_TRUNC drops the old content as soon as the file opens, so callers build the complete text
  // before they call.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  size_t at = 0;
  // write may accept fewer bytes than offered, so the loop continues from the offset reached. An
  // empty text skips it and leaves an empty file, which the watcher uses to create its output
  // early.
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too, since retrying without progress could loop forever.
    if (n <= 0) {
      // The message is taken before close, which may overwrite errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      return fail("write " + path + ": " + e);
    }
    at += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as written.
  if (::close(fd) != 0) return fail("close " + path + ": " + std::strerror(errno));
  return {};
}

// The summary file beside the output: "-from-addr-and-qinfo" before the extension of the last path element.
std::string qinfoPath(const std::string& out) {
  // "runs/pending.json" becomes "runs/pending-from-addr-and-qinfo.json". In "runs.d/pending" the
  // last dot lies before the last slash and belongs to the directory, so the suffix goes at the
  // end.
  size_t slash = out.find_last_of('/');
  size_t dot = out.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return out + "-from-addr-and-qinfo";
  return out.substr(0, dot) + "-from-addr-and-qinfo" + out.substr(dot);
}

}  // namespace

// ---- list-account-balance

errors::Result<void> runListAcctBalance(Tool& t, const Args& args) {
  auto& lg = log::Default();
  const std::string outFile = t.reg.getString("output_file");
  const std::string format = t.reg.getString("format");
  auto batchSize = t.reg.getInt("batch_size");
  if (!batchSize) return fail(batchSize.error());
  lg.Debug("batch size", "value", *batchSize);
  // The batch size is checked before the output file is created, so that a refused run leaves nothing behind.
  if (*batchSize < 1) return fail("batch size is invalid, needs to be > 0, batch-size = " + std::to_string(*batchSize));

  int fd = -1;
  if (!outFile.empty()) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as existing. Only
    // ENOENT lets the run go on; other lookup errors end it here as well.
    if (::lstat(outFile.c_str(), &st) == 0 || errno != ENOENT) return fail("file already exists, " + outFile);
    // O_EXCL makes creation fail if the path appeared after the lstat above, so a file made by
    // another process is neither overwritten nor later removed by the guard.
    fd = ::open(outFile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      if (errno == EEXIST) return fail("file already exists, " + outFile);
      return fail("open " + outFile + ": " + std::strerror(errno));
    }
  }
  // Closes the file, and removes it when the listing failed: an empty file left behind would make the
  // next run refuse to start.
  bool written = false;
  // Holds references, so the destructor sees the value that written has at the moment of return.
  // It must be declared after the three variables it refers to, to be destroyed before them. With
  // standard output fd stays -1 and nothing is done.
  struct Out {
    int& fd;
    const std::string& path;
    bool& written;
    ~Out() {
      if (fd < 0) return;
      ::close(fd);
      if (!written) ::unlink(path.c_str());
    }
  } guard{fd, outFile, written};

  ex::AccountBalanceSet lister(args.at(0), uint64_t(*batchSize));
  util::progress::Bar blocks("reading blocks", 0);
  std::unique_ptr<util::progress::Bar> balances;
  // Reports come in two stages. The block total is unknown at the start, so the first bar gets it
  // from the reports; the second bar is created on the first report of the next stage, when its
  // total is known.
  lister.SetProgress([&](std::string_view stage, uint64_t done, uint64_t total) {
    if (stage == "blocks") {
      blocks.SetTotal(total);
      blocks.Set(done);
      return;
    }
    blocks.Done();
    if (!balances) balances = std::make_unique<util::progress::Bar>("reading balances", total);
    balances->Set(done);
  });
  auto list = lister.ListAccountBalance();
  // Both bars are finished before the error check, so that a failed listing ends them too. Done
  // may already have been called by the callback and has to tolerate repetition.
  blocks.Done();
  if (balances) balances->Done();
  if (!list) return std::unexpected(list.error());

  std::string text;
  if (format == "csv") {
    for (const auto& e : *list) {
      // Written as a negated comparison so that a NaN balance is skipped along with zero and
      // negative ones.
      if (!(e.Balance > 0)) continue;
      char buf[64];
      // %f gives six decimals: 1.5 is written as 1.500000, and a positive balance too small for
      // six decimals still gets a row, as 0.000000.
      std::snprintf(buf, sizeof buf, "%f", e.Balance);
      text += e.Account + "," + buf + "\n";
    }
  } else {
    util::table::Table table({"ACCOUNT", "BALANCE(ethers)"});
    for (const auto& e : *list) {
      if (!(e.Balance > 0)) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%f", e.Balance);
      table.Append({e.Account, buf});
    }
    text = table.Render();
  }
  if (fd >= 0) {
    // Writes through the descriptor opened above instead of calling writeFile, which would open
    // the path anew. An error return in this loop lets the guard remove the partial file.
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write " + outFile + ": " + std::strerror(errno));
      at += size_t(n);
    }
  } else {
    *t.out << text;
    // Buffered output may fail only when flushed, so the stream state is checked after the flush.
    t.out->flush();
    if (!*t.out) return fail("write /dev/stdout: output error");
  }
  // Set only after the whole text is out; a return before this point makes the guard delete the
  // file.
  written = true;
  lg.Info("Account balance written to : " + (outFile.empty() ? std::string("/dev/stdout") : outFile));
  return {};
}

// ---- pending-commit

namespace {

std::string invertedRange(int64_t from, int64_t to) {
  return "invalid block range: from-block " + std::to_string(from) + " is after to-block " + std::to_string(to);
}

}  // namespace

// Works in a fixed order: settings, output file and journal, block range, earlier hashes, the
// scans, then the results. The journal is removed last, so a failure on the way leaves it for the
// next run to resume from.
errors::Result<void> runPendingCommitWatcher(Tool& t, const Args&) {
  auto& lg = log::Default();
  auto url = getEthUrl(t, "admin");
  if (!url) return std::unexpected(url.error());
  auto fromBlock = t.reg.getInt("pending_commit_watcher.from_block");
  if (!fromBlock) return fail(fromBlock.error());
  auto toBlock = t.reg.getInt("pending_commit_watcher.to_block");
  if (!toBlock) return fail(toBlock.error());
  const std::string inPath = t.reg.getString("pending_commit_watcher.in");
  const std::string outPath = t.reg.getString("pending_commit_watcher.out");
  const std::string fromTime = t.reg.getString("pending_commit_watcher.from_time");
  // A to-block of 0 is the latest block; a from-time gives the first block later, checked below.
  if (fromTime.empty() && *toBlock > 0 && *fromBlock > *toBlock)
    return fail(invertedRange(*fromBlock, *toBlock));

  // Creating a missing output file now reveals an unwritable path before the long scan. An
  // existing file keeps its content until the results are ready, which is what allows it to be the
  // input as well.
  if (!outPath.empty()) {
    std::error_code ec;
    if (!fs::exists(outPath, ec) && !ec) {
      if (auto ok = writeFile(outPath, ""); !ok) return ok;
    } else {
      lg.Warn("output file already exists", "out", outPath);
      lg.Warn("data will be truncated from output file before write");
    }
  }

  // A run with an output file keeps a journal of its scans beside it: a run that is interrupted and started
  // again with the same settings goes on where it stopped.
  std::unique_ptr<ex::ScanJournal> journal;
  if (!outPath.empty()) {
    // Holds the settings as given, not as resolved: a to-block of 0 stays 0 here, so repeating the
    // command gives the same text even though the chain has grown.
    std::string request = "ethurl=" + *url + "\nfrom_block=" + std::to_string(*fromBlock) + "\nfrom_time=" + fromTime +
                          "\nto_block=" + std::to_string(*toBlock);
    auto j = ex::ScanJournal::Open(outPath + ".progress", request);
    if (!j) return std::unexpected(j.error());
    journal = std::move(*j);
  }

  const auto maker = server::trans::DialMaker(*url);
  std::unique_ptr<ex::CommitEventWatcher> w;
  // A resumed run takes its range from the journal, so "latest" stays the block it was when the
  // run began, and from-time is not looked up again.
  if (journal && journal->Resumed()) {
    auto [from, to] = journal->Range();
    lg.Info("resuming an interrupted run", "journal", journal->Path(), "from-block", from, "to-block", to);
    auto made = ex::CommitEventWatcher::Resume(maker, from, to);
    if (!made) return std::unexpected(made.error());
    w = std::move(*made);
  } else {
    int64_t from = *fromBlock;
    if (!fromTime.empty()) {
      auto ts = ex::ParseRFC3339(fromTime);
      if (!ts) {
        // Fills in what a short form lacks: "2024-01-02" becomes "2024-01-02T00:00:00Z", and
        // "2024-01-02T03:04:05" gets a "Z", so both are read as UTC. If nothing was added, the
        // first result stands. The error returned is the one for the text the user typed, not for
        // the completed one.
        std::string retry = fromTime;
        if (retry.find('T') == std::string::npos) retry += "T00:00:00Z";
        else if (retry.find('Z') == std::string::npos) retry += "Z";
        auto again = retry == fromTime ? ts : ex::ParseRFC3339(retry);
        if (!again) return std::unexpected(ts.error());
        ts = again;
      }
      auto answer = server::trans::CallRpcUrl(*url, "vyn_whenBlock", {util::jsonutil::StringValue(std::to_string(*ts))});
      if (!answer) return std::unexpected(answer.error());
      if (!*answer || (*answer)->kind != util::jsonutil::GoValue::Kind::Number)
        return fail("invalid vyn_whenBlock answer: expected a block number");
      // The number arrives as text and may have a fraction or an exponent; the conversion below
      // cuts off the fraction. Infinite and negative values are refused first, as they are no
      // block numbers.
      double n = std::strtod((*answer)->text.c_str(), nullptr);
      if (!std::isfinite(n) || n < 0) return fail("invalid vyn_whenBlock answer: " + (*answer)->text);
      from = int64_t(n);
    }
    auto made = ex::CommitEventWatcher::New(maker, from, *toBlock);
    if (!made) return std::unexpected(made.error());
    w = std::move(*made);
    // Repeats the range check with resolved numbers, which covers the two cases the first check
    // skips: a start given by from-time and a to-block of 0. It comes before Begin, so an inverted
    // range is not recorded in the journal.
    if (w->GetFromBlockInfo().Number > w->GetToBlockInfo().Number)
      return fail(invertedRange(int64_t(w->GetFromBlockInfo().Number), int64_t(w->GetToBlockInfo().Number)));
    if (journal)
      if (auto e = journal->Begin(w->GetFromBlockInfo().Number, w->GetToBlockInfo().Number)) return std::unexpected(e);
  }
  auto fromInfo = w->GetFromBlockInfo(), toInfo = w->GetToBlockInfo();
  report().Info("block info", "from-block", fromInfo.Number, "date", ex::FormatRFC3339Local(fromInfo.Time));
  report().Info("block info", "to-block", toInfo.Number, "date", ex::FormatRFC3339Local(toInfo.Time));

  std::vector<ex::EventMap> existing;
  if (!inPath.empty()) {
    std::ifstream in(inPath, std::ios::binary);
    if (!in) return fail("open " + inPath + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    // An empty input is normal on a first run with the same path for --in and --out, because the
    // output file has just been created empty.
    if (ss.str().empty()) {
      lg.Warn("input file is empty, setting existingPendingHashes=nil", "path", inPath);
    } else {
      auto d = ex::ParseWatcherData(ss.str());
      if (!d) return std::unexpected(d.error());
      // The list is taken over only if the file's own total says there is at least one entry.
      if (d->TotalPendingCommit >= 1) existing = std::move(d->PendingCommits);
    }
  }

  // Three scans over the range (one per event kind), in parallel: the display counts the blocks that all
  // three have finished.
  uint64_t span = toInfo.Number >= fromInfo.Number ? toInfo.Number - fromInfo.Number + 1 : 0;
  util::progress::Bar bar("scanning blocks for commits", span);
  // Atomic because the scans run in parallel and report through the same callback.
  std::array<std::atomic<uint64_t>, 3> scanned{};
  // The watcher gets a plain pointer while this function keeps ownership, so the journal must live
  // until the scans are over. It is null when there is no output file.
  w->SetJournal(journal.get());
  w->SetProgress([&](ex::Scan s, uint64_t blocks) -> errors::Err {
    scanned[size_t(s) % scanned.size()] += blocks;
    // Takes the smallest of the three counts: with 500, 300 and 420 blocks scanned the bar shows
    // 300.
    uint64_t all = scanned[0].load();
    for (const auto& n : scanned) all = std::min(all, n.load());
    bar.Set(all);
    return nullptr;
  });
  auto pending = w->GetPendingHash(std::move(existing));
  bar.Done();
  if (!pending) return std::unexpected(pending.error());

  // Counts the entries across the maps, not the maps themselves.
  int64_t total = 0;
  for (const auto& m : pending->Maps) total += int64_t(m.size());
  const int64_t previous = pending->PendingEarlier;
  report().Info("summary stats", "pending commits", total, "total commits", pending->TotalCommits);
  report().Info("summary stats", "total pending commits completed from previous run", pending->CompletedEarlier);

  ex::WatcherDataInOut data;
  data.FromBlock = int64_t(fromInfo.Number);
  data.ToBlock = int64_t(toInfo.Number);
  data.TotalCommit = pending->TotalCommits;
  data.TotalPendingCommit = total;
  data.PendingCommitFromPreviousRun = previous;
  data.PendingCommitFromPreviousRunCompleted = pending->CompletedEarlier;
  // The total includes hashes still pending from the earlier run: with 12 in total and 5 of them
  // earlier, 7 are new.
  data.PendingCommitFromCurrentRun = total - previous;
  // Copied rather than moved, since the summary by sender reads the same maps two lines below.
  data.PendingCommits = pending->Maps;
  const std::string first = ex::MarshalWatcherData(data);
  const std::string second = ex::MarshalQInfo(ex::SummariseBySender(pending->Maps));

  if (!outPath.empty()) {
    // An error return from either write skips the journal's removal, so the finished scans are not
    // lost and the command can be repeated.
    if (auto ok = writeFile(outPath, first); !ok) return ok;
    report().Info("pending hash list at " + outPath);
    if (auto ok = writeFile(qinfoPath(outPath), second); !ok) return ok;
  } else {
    report().Info("PENDING HASHES...");
    report().Info(first);
    report().Info("================================");
    report().Info("================================");
    report().Info("Node/user addr with content info...");
    report().Info(second);
    report().Info("================================");
  }
  // Reached only once the results are delivered, so a failed removal is merely a warning.
  if (journal)
    if (auto e = journal->Remove()) lg.Warn("could not remove the scan journal", "error", errors::NoTraceText(e));
  return {};
}

// Turns the content ID into its contract address and asks that contract for the pending hash. It
// needs no key, and runPendingCommitClear calls it before and after its transaction.
errors::Result<void> runPendingCommitGet(Tool& t, const Args& args) {
  auto url = getEthUrl(t, "admin");
  if (!url) return std::unexpected(url.error());
  auto id = format::id::Parse(args.at(0));
  if (!id) return std::unexpected(id.error());
  auto addr = ethutils::IdToAddress(*id);
  if (!addr) return std::unexpected(addr.error());
  auto ec = server::trans::DialMaker(*url)();
  if (!ec) return std::unexpected(ec.error());
  // Closes the client on every return below; being declared after ec, it is destroyed first.
  server::trans::ClientCloser closer(*ec);
  auto ed = contracts::build::NewEditable(*addr, *ec);
  if (!ed) return fail(ed.error().message);
  auto pending = ed->PendingHash(nullptr);
  if (!pending) return fail(pending.err->message);
  if (pending->empty()) report().Info("pendingHash is EMPTY string...");
  else report().Info("pendingHash :" + *pending);
  return {};
}

errors::Result<void> runPendingCommitClear(Tool& t, const Args& args) {
  auto s = getETHDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "admin", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);
  auto id = format::id::Parse(args.at(0));
  if (!id) return std::unexpected(id.error());
  // Shows the hash before it is cleared. If it can't be read, the command stops here and no
  // transaction is sent.
  if (auto ok = runPendingCommitGet(t, args); !ok) return ok;
  auto hash = tm->tm->ClearPendingCommit(*id);
  if (!hash) return std::unexpected(hash.error());
  // An empty transaction hash without an error means that nothing was cleared; the command still
  // succeeds and skips the second reading.
  if (hash->empty()) {
    report().Info("clear pending NOT run...");
    return {};
  }
  report().Info("clear pending commit successful, txhash :" + *hash);
  return runPendingCommitGet(t, args);
}

}  // namespace vyn::cmd
