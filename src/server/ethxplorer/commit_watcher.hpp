#pragma once
// The pending-commit watcher: finds the versions committed on editable contracts (event CommitPending) in a
// range of blocks that were never confirmed (event VersionConfirm, in its current form or the earlier one
// without the parent address), and completes each with its block time, how long it has been pending, the
// object's owner and version (and, for content objects, its library) and the account that committed it.
//
// The three scans run as parallel tasks over the node's standard JSON-RPC endpoint, each with its own chain
// client, in windows of 1000 blocks. With a ScanJournal every finished window is recorded, so that a run
// that is interrupted (a signal, a lost connection, a crash) continues with the first window not recorded
// instead of scanning the blocks again.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::server::ethxplorer {

// One commit (JSON keys in brackets, written in this order).
struct EventInfo {
  std::string EventName;        // "event-name"
  uint64_t BlockNumber = 0;     // "block-number"
  std::string BlockTimestamp;   // "block-timestamp": RFC 3339 in the local time zone
  std::string PendingDuration;  // "pending-duration": "%.4fh"
  std::string TxHash;           // "tx-hash"
  uint64_t TxIndex = 0;         // "tx-index"
  std::string ParentAddress;    // "parent-address", checksummed
  std::string SpaceAddress;     // "space-address", checksummed
  std::string FromAddress;      // "from-address", checksummed
  std::string ObjHash;          // "obj-hash"
  std::string ObjId;            // "obj-id": the content object the hash names, "" when not a content hash
  std::string ObjOwner;         // "obj-owner"
  std::string ObjVersion;       // "obj-version"
  std::string LibId;            // "lib-id", left out when empty
  std::string LibVersion;       // "lib-version", left out when empty
  friend bool operator==(const EventInfo&, const EventInfo&) = default;
};

// Object hash to its commit; a later log with the same hash replaces an earlier one.
using EventMap = std::map<std::string, EventInfo>;

// The watcher's output, and its input from an earlier run.
struct WatcherDataInOut {
  int64_t FromBlock = 0;
  int64_t ToBlock = 0;
  int64_t TotalCommit = 0;
  int64_t TotalPendingCommit = 0;
  int64_t PendingCommitFromPreviousRun = 0;
  int64_t PendingCommitFromPreviousRunCompleted = 0;
  int64_t PendingCommitFromCurrentRun = 0;
  std::vector<EventMap> PendingCommits;
};

// Per committing account: the content ids, each once, and each id's pending object hashes.
struct PendingCommitQInfo {
  std::vector<std::string> ObjIds;
  std::map<std::string, std::vector<std::string>> VersionHashes;
};

// Indented JSON (a blank before every line after the first, one blank per level).
std::string MarshalWatcherData(const WatcherDataInOut& d);
errors::Result<WatcherDataInOut> ParseWatcherData(std::string_view json);
// Keyed by "from-address".
std::map<std::string, PendingCommitQInfo> SummariseBySender(const std::vector<EventMap>& pending);
std::string MarshalQInfo(const std::map<std::string, PendingCommitQInfo>& q);

enum class Scan { CommitPending = 0, VersionConfirmV2 = 1, VersionConfirmV3 = 2 };

// The record of a run's finished windows: one JSON line per window and scan after a header line naming the
// run (its request and resolved range). A torn last line (the process died while writing it) is dropped.
// Record may be called from the three scans at once.
class ScanJournal {
 public:
  // Opens (or creates) the journal. When it holds a run of the same request, that run's range and windows
  // are loaded and Resumed() answers true; otherwise it is started afresh.
  static errors::Result<std::unique_ptr<ScanJournal>> Open(std::string path, std::string request);
  ~ScanJournal();

  bool Resumed() const { return resumed_; }
  // The resolved range of the run that is resumed.
  std::pair<uint64_t, uint64_t> Range() const { return {from_, to_}; }
  // Starts a new run over the range (nothing when resuming).
  errors::Err Begin(uint64_t from, uint64_t to);
  // The first block the scan has not finished (0: none finished) and what it found before it.
  uint64_t Next(Scan s) const { return next_[size_t(s)]; }
  const EventMap& Found(Scan s) const { return found_[size_t(s)]; }
  // A finished window of the scan: the block after it and the commits found in it.
  errors::Err Record(Scan s, uint64_t next, const std::vector<EventInfo>& found);
  // Deletes the journal (the run is complete).
  errors::Err Remove();
  const std::string& Path() const { return path_; }

 private:
  ScanJournal(std::string path, std::string request) : path_(std::move(path)), request_(std::move(request)) {}
  errors::Err append(const std::string& line);

  std::string path_, request_;
  bool resumed_ = false;
  uint64_t from_ = 0, to_ = 0;
  uint64_t next_[3] = {0, 0, 0};
  EventMap found_[3];
  std::mutex mu_;
  std::FILE* f_ = nullptr;
};

class CommitEventWatcher {
 public:
  struct BlockInfo {
    uint64_t Number = 0;
    int64_t Time = 0;  // Unix seconds
  };
  // Called after each window of each scan with the number of blocks it covered; an error ends that scan.
  using ScanProgress = std::function<errors::Err(Scan, uint64_t blocks)>;

  // Resolves both ends (0: the latest block) through a client of the maker; ethurl names it in messages.
  static errors::Result<std::unique_ptr<CommitEventWatcher>> New(trans::ClientMaker makeClient, int64_t fromBlock,
                                                                 int64_t toBlock);
  // A watcher over the range of a run that is resumed (both ends exactly as given, see SetRange).
  static errors::Result<std::unique_ptr<CommitEventWatcher>> Resume(trans::ClientMaker makeClient, uint64_t from,
                                                                    uint64_t to);

  // One end of the range: block n, or the latest block for 0.
  errors::Err SetFromBlock(int64_t n);
  errors::Err SetToBlock(int64_t n);
  // Both ends exactly as given (block 0 is block 0): the range of a run that is resumed.
  errors::Err SetRange(uint64_t from, uint64_t to);
  BlockInfo GetFromBlockInfo() const { return from_; }
  BlockInfo GetToBlockInfo() const { return to_; }
  void SetJournal(ScanJournal* j) { journal_ = j; }
  void SetProgress(ScanProgress p) { progress_ = std::move(p); }
  // Unix time in seconds (with a fraction) of "now" for the pending durations.
  void SetClock(std::function<double()> now) { now_ = std::move(now); }

  struct Pending {
    int64_t TotalCommits = 0;     // distinct object hashes committed in the range
    int64_t CompletedEarlier = 0; // commits of the earlier run confirmed in the range
    int64_t PendingEarlier = 0;   // commits of the earlier run still pending
    std::vector<EventMap> Maps;   // new pending commits first (when any), then the earlier maps still holding entries
  };
  errors::Result<Pending> GetPendingHash(std::vector<EventMap> existing);

  errors::Result<EventMap> FilterCommitPendingEvent();
  errors::Result<EventMap> FilterVersionConfirmV2Event();
  errors::Result<EventMap> FilterVersionConfirmV3Event();

  errors::Err CheckPendingHashAndGetOwnerFromEditableContract(std::vector<EventMap>& maps);
  errors::Err SetPendingDuration(std::vector<EventMap>& maps);
  errors::Err SetFromAddress(std::vector<EventMap>& maps);

 private:
  explicit CommitEventWatcher(trans::ClientMaker m) : makeClient_(std::move(m)) {}
  // A watcher whose range `range` sets.
  static errors::Result<std::unique_ptr<CommitEventWatcher>> made(
      trans::ClientMaker makeClient, const std::function<errors::Err(CommitEventWatcher&)>& range);
  errors::Result<BlockInfo> findBlockNumber(std::optional<uint64_t> n);
  static std::optional<uint64_t> orLatest(int64_t n) { return n > 0 ? std::optional<uint64_t>(uint64_t(n)) : std::nullopt; }
  errors::Result<EventMap> processEvent(Scan s);

  trans::ClientMaker makeClient_;
  BlockInfo from_, to_;
  ScanJournal* journal_ = nullptr;
  ScanProgress progress_;
  std::function<double()> now_;
};

}  // namespace vyn::server::ethxplorer
