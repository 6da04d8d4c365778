#pragma once
// The tenant event data processor: the scanning core of the event and usage exports.
//
// A run (Exec) reads the latest block number once, then reads the events that the definitions' handlers
// want in windows of 1001 blocks (start..start+1000, the last window ending at the latest block), one
// window after the other. Each window with events becomes one task of a worker pool, so windows are
// handled in parallel while the events of one window are handled in block order. An event goes to every
// handler registered for the tenant of its library ("libraryAddress", else "parentAddress") and its event
// name whose FilterLibrary accepts the library. At the end every handler is finished (OnDone).
//
// Progress is kept per definition (DefProgress): a definition's events before its next block, and those it
// lists as exported, are not handed to it again. After the run its next block is the lowest block of an
// event it failed to export, so that event is retried by the next run; without failures it is one past the
// last block scanned. The events it did export at or after its next block are listed, so that the next run
// repeats none of them. Handler failures are collected (at most 1000 are kept) and the run goes on.
//
// A failing chain client, head read or window read ends the run at once with that error: windows not yet
// started are dropped and no handler is finished; the caller keeps its progress as it was.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "src/analytics/export_def.hpp"
#include "src/server/trans/block_logs.hpp"

namespace vyn::analytics {

inline constexpr uint64_t kEventWindowBlocks = 1001;

// One event of the chain: its block and its log's position in the block.
struct EventKey {
  uint64_t block = 0;
  uint64_t logIndex = 0;
  friend auto operator<=>(const EventKey&, const EventKey&) = default;
};

// Where a definition stands: the first block it has not fully exported, and the events at or after that
// block that it has exported already (sorted).
struct DefProgress {
  uint64_t next = 0;
  std::vector<EventKey> exported;
  friend bool operator==(const DefProgress&, const DefProgress&) = default;
};

// The errors collected during a run, at most kLimit; further ones are only logged ("at limit of error stack").
class ExecErrorStack {
 public:
  static constexpr size_t kLimit = 1000;
  void Push(errors::Err e);
  std::vector<errors::Err> GetErrors() const;

 private:
  mutable std::mutex mtx_;
  std::vector<errors::Err> errs_;
};

// Counters a progress display reads while a run goes on.
struct ScanCounters {
  std::atomic<uint64_t> firstBlock{0};     // set before ranged
  std::atomic<uint64_t> lastBlock{0};
  std::atomic<bool> ranged{false};         // the range is known
  std::atomic<uint64_t> blocksScanned{0};  // blocks whose events were read
  std::atomic<uint64_t> eventsRead{0};
  std::atomic<uint64_t> eventsHandled{0};  // handed to a handler (or found to need none)
};

struct ExecResult {
  uint64_t next = 0;                    // one past the last block scanned; the start when nothing was
  std::vector<DefProgress> progress;    // per definition, in the order given
  std::vector<errors::Err> errors;      // failures of single events
  uint64_t failedEvents = 0;            // all failures, also those beyond the error stack's limit
  // Handlers whose finishing failed: their sinks may be missing rows of this run.
  std::vector<errors::Err> finishErrors;
};

// (space, library) -> the library's tenant.
using LibraryTenantResolver =
    std::function<errors::Result<format::id::ID>(const format::id::ID& space, const format::id::ID& library)>;
using ProgressReporter = std::function<void(const std::string&)>;

// Splits "a,b.c" into event references: "name" or "contract.name"; more than one "." fails.
errors::Result<std::vector<EventRef>> ProcessEventRefList(std::string_view text);

// The event map a handler receives: "Data" (the event's arguments, typed by the declaring ABI: unsigned
// and signed integers of up to 64 bits as such, wider ones as big integers, bytes32 as 32-byte values,
// addresses, texts, booleans, other byte arrays and lists), "Address", "BlockNumber", "TxIndex", "TxHash",
// "EventName" and "ContractName".
Map MakeEventMap(const server::trans::EventRecord& rec);

// Block times of one run, shared by its tasks.
class BlockTimeMap final : public BlockTimeLookup {
 public:
  std::optional<uint64_t> get(uint64_t block) override;
  void put(uint64_t block, uint64_t millis) override;

 private:
  std::mutex mtx_;
  std::unordered_map<uint64_t, uint64_t> m_;
};

class TenantEventDataProcessor {
 public:
  // Registers each definition's handler under (its tenant, each event name it asks for).
  TenantEventDataProcessor(format::id::ID spaceId, std::vector<TenantExportDef> defs,
                           LibraryTenantResolver mapLibToTenantId);

  // Runs from each definition's progress (one entry per definition).
  errors::Result<ExecResult> Exec(const server::trans::ClientMaker& makeClient, const std::vector<DefProgress>& starts,
                                  const ProgressReporter& report = nullptr, ScanCounters* counters = nullptr);
  // Runs every definition from one start block.
  errors::Result<ExecResult> Exec(const server::trans::ClientMaker& makeClient, uint64_t start,
                                  const ProgressReporter& report = nullptr, ScanCounters* counters = nullptr);

  const std::vector<EventRef>& EventRefs() const { return eventRefs_; }

 private:
  struct Target {
    std::shared_ptr<ExportHandler> handler;
    size_t def;
  };

  format::id::ID spaceId_;
  std::vector<TenantExportDef> defs_;
  LibraryTenantResolver mapLibToTenantId_;
  std::vector<EventRef> eventRefs_;
  std::map<std::pair<std::string, std::string>, std::vector<Target>> handlerMap_;  // (tenant text, event name)
};

}  // namespace vyn::analytics
