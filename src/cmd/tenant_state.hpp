#pragma once
// The state file of a tenant's export: where each event or usage definition of the run stands, and the
// day files a run in progress is appending to. One JSON object:
//
//   {"NextBlockNum": 2501,
//    "Defs": {"usage_export iten... file /data/usage": {"NextBlockNum": 2501, "Exported": [[2600, 3]]}},
//    "Files": {"/data/usage-2024-03-05.ndjson": 81234, "/data/usage-2024-03-06.ndjson": null}}
//
// "NextBlockNum" is the lowest next block of the definitions (a file holding only this member, as earlier
// versions wrote it, starts every definition there). "Defs" holds each definition's own next block and the
// events at or after it that it exported already ([block, log index]). "Files" is the journal of a run
// in progress: each day file it appended to, with its length before the run (null: the run made it).
//
// Crash contract: before a run appends to a day file, the file and its length are written to "Files"
// (the state file is replaced atomically: written beside, synced, renamed). A run that finishes writes the
// new progress and an empty "Files" in one such replacement, after every sink has been synced. A run that
// does not finish leaves "Files" behind and its progress unchanged; the next run first cuts those files
// back to the recorded lengths, so the rows of the unfinished run are neither kept twice nor lost.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/analytics/event_processor.hpp"
#include "src/analytics/file_sink.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::cmd {

struct TenantAnalyticsState {
  uint64_t NextBlockNum = 0;
  std::map<std::string, analytics::DefProgress> Defs;
  std::map<std::string, std::optional<uint64_t>> Files;

  // The progress of a definition: its own entry, else one starting at NextBlockNum.
  analytics::DefProgress progressOf(const std::string& defKey) const;
};

// <home>/.tamrin/<folder>/state-<tenant id>.json
std::string makeDefaultStatePath(const format::id::ID& tenantId, std::string_view folder);

// The state of the file (statePath, or the default path of the tenant when empty). A missing file gives
// the state at block 0 after the warning "state file does not exist and from-block not specified - start
// export from block 0". With a fromBlock other than -1 a missing file gives the state at that block, and an
// existing one is read as it is (an unreadable one is then only warned about): where from-block puts the
// definitions of a run is the caller's to decide (StartOf), and the other definitions keep their progress.
errors::Result<TenantAnalyticsState> readTenantState(const std::string& statePath, const format::id::ID& tenantId,
                                                     int64_t fromBlock);
// Replaces the file atomically; its folder is made (owner only) when missing.
errors::Err writeTenantState(const std::string& statePath, const format::id::ID& tenantId,
                             const TenantAnalyticsState& state);

// Where a definition of a run starts. Without from-block (-1): its recorded progress. With it: there, forward
// or back (back exports those blocks again, as asked); only the run's definitions move.
analytics::DefProgress StartOf(const TenantAnalyticsState& state, const std::string& defKey, int64_t fromBlock);

// The state after a run: the progress of the run's definitions replaced, every other definition's kept,
// NextBlockNum the lowest of them all, and no journal of day files.
TenantAnalyticsState AfterRun(const TenantAnalyticsState& state, const std::vector<std::string>& keys,
                              const std::vector<analytics::DefProgress>& progress);

// The state's JSON text, and back (decoding fails on anything but an object, and on a "NextBlockNum" that
// is not a non-negative integer; unknown members are ignored).
std::string EncodeTenantState(const TenantAnalyticsState& state);
errors::Result<TenantAnalyticsState> DecodeTenantState(std::string_view text);

// Cuts each journaled day file back to its recorded length (a file the unfinished run made is emptied).
// Files already shorter are left alone.
errors::Err RollBackDayFiles(const TenantAnalyticsState& state);

// The journal of the file sinks, kept in the state file. Bind before the first row is written.
class StateFileJournal final : public analytics::FileJournal {
 public:
  void Bind(std::string statePath, format::id::ID tenantId, TenantAnalyticsState* state);
  // Records the file unless it is recorded already, and writes the state file.
  errors::Err Opening(const std::string& path, std::optional<uint64_t> length) override;

 private:
  std::mutex mtx_;
  std::string statePath_;
  format::id::ID tenantId_;
  TenantAnalyticsState* state_ = nullptr;
};

}  // namespace vyn::cmd
