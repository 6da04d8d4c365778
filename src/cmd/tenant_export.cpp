/*
 * Runs one export from start to end: it wires the daemon lookups and content-node readers into the
 * definition loader, runs the metadata exports, then scans blocks for the event definitions and
 * saves their progress. runExport turns the settings into options and RunTenantExport does the
 * work. Two objects are shared along the way: Lookups, held by the resolver callbacks, and the
 * loaded tenant state, which the journal extends during the scan. The order counts: the library
 * map is filled before a resolver can run, day files are rolled back before the journal is bound,
 * and the journal is bound before the processor starts. Progress is saved only after the sinks
 * finish without error.
 */
#include "src/cmd/tenant_export.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "src/analytics/event_export.hpp"
#include "src/analytics/event_processor.hpp"
#include "src/analytics/export_def.hpp"
#include "src/analytics/fabric_readers.hpp"
#include "src/analytics/meta_export.hpp"
#include "src/analytics/usage_export.hpp"
#include "src/analytics/workpool.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/client/api/http_client.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/cmd/tenant.hpp"
#include "src/cmd/tenant_lookups.hpp"
#include "src/cmd/tenant_state.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"
#include "src/util/progress/progress.hpp"

namespace vyn::cmd {
namespace {

namespace id = format::id;

// Returns the bare error, so callers wrap it in std::unexpected themselves.
errors::Err fail(const std::string& text) { return errors::E("tenant export", errors::K::Invalid, errors::Str(text)); }

// Library and tenant lookups of one run, shared by the engine's tasks.
struct Lookups {
  std::string ethurl;
  id::ID spaceId;
  std::map<std::string, id::ID> mapLibTenant;  // read-only once built
  // Guards the two caches only. The library map is read without it, which holds as long as nothing
  // changes that map after the run has set it up.
  std::mutex mtx;
  // A default-constructed ID as a value means the daemon answered that the tenant has no such
  // library.
  std::map<std::string, id::ID> contextLibs, usageLibs;  // "<space>:<tenant>"

  // The match is on the exact id text, and an unknown library is an error rather than an empty ID.
  errors::Result<id::ID> tenantOfLibrary(const id::ID& lib) const {
    auto it = mapLibTenant.find(lib.String());
    if (it == mapLibTenant.end()) return std::unexpected(fail("invalid state - unmapped library to tenant: lib ID " + lib.String()));
    return it->second;
  }
  errors::Result<id::ID> tenantOfLibraryAddr(const eth::Address& addr) const {
    // The map is keyed by library id text, so the address is first wrapped as a library id and
    // printed in the same form.
    auto it = mapLibTenant.find(id::NewID(id::QLib, addr.view()).String());
    if (it == mapLibTenant.end())
      return std::unexpected(fail("invalid state - unmapped library addr to tenant: lib ADDR " + eth::toChecksumHex(addr)));
    return it->second;
  }
  // Answers from the cache, else asks the daemon and keeps the answer (empty ones too; failures not).
  errors::Result<id::ID> cached(std::map<std::string, id::ID>& cache, const id::ID& space, const id::ID& tenant,
                                const std::function<errors::Result<id::ID>()>& ask) {
    const std::string key = space.String() + ":" + tenant.String();
    {
      // The lock ends with this block, so a slow daemon call does not hold up tasks asking for
      // other tenants. Two tasks that miss on the same key may both ask; the later answer then
      // overwrites the earlier one.
      std::lock_guard lk(mtx);
      if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    auto got = ask();
    if (!got) return got;
    std::lock_guard lk(mtx);
    cache[key] = *got;
    return got;
  }
  errors::Result<id::ID> contextLibrary(const id::ID& space, const id::ID& tenant) {
    return cached(contextLibs, space, tenant, [&]() -> errors::Result<id::ID> {
      auto lib = daemonTenantContextLibrary(ethurl, space, tenant);
      if (!lib) return std::unexpected(lib.error());
      // "No library" becomes a default ID here, which lets it be cached like a found one.
      return lib->value_or(id::ID());
    });
  }
  errors::Result<id::ID> usageLibrary(const id::ID& space, const id::ID& tenant) {
    return cached(usageLibs, space, tenant, [&]() -> errors::Result<id::ID> {
      auto lib = daemonTenantUsageLibrary(ethurl, space, tenant);
      if (!lib) return std::unexpected(lib.error());
      return lib->value_or(id::ID());
    });
  }
};

std::string rateText(uint64_t rows, std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[64];
  // The test on s avoids a division by zero when no time has passed. For example, 1500 rows in 2
  // seconds give "rows 1500  750 rows/s".
  std::snprintf(buf, sizeof buf, "rows %llu  %.0f rows/s", (unsigned long long)rows, s > 0 ? double(rows) / s : 0.0);
  return buf;
}

}  // namespace

// ---- the run

errors::Result<void> RunTenantExport(const std::string& defPaths, const TenantExportOptions& o) {
  auto& lg = log::Default();
  analytics::MaxWorkerPool = o.maxWorkers;
  // Content-node requests: say what is waited on while it takes long, give up at the stall limit.
  auto& http = client::api::HttpClient::Default();
  http.SetStallTimeout(o.fabricStall);
  // The notice comes after half the stall limit, kept within 1 to 10 seconds: a limit of 120 gives
  // 60, cut to 10; a limit of 6 gives 3; a limit of 1 gives 0, raised to 1.
  http.SetSlowNotice(std::chrono::seconds(std::clamp<int64_t>(o.fabricStall.count() / 2, 1, 10)),
                     [](std::string_view method, std::string_view url, std::chrono::seconds waited) {
                       log::Default().Warn("waiting for an answer", "request", std::string(method) + " " + std::string(url),
                                           "waited", std::to_string(waited.count()) + " s");
                     });

  // The run sends no transaction: the reach is the node and the space alone.
  auto tm = makeETHTransMan(o.ethurl, o.privKey, o.keyFile, o.passphrase, NodeReach{o.ethurl, o.space.hex(), ""});
  if (!tm) return std::unexpected(tm.error());
  // Declared before the settings, readers and processor that use tm->tm, so it is destroyed after
  // them on every return path.
  TransManCloser closeTm(tm->tm);
  const auto makeClient = server::trans::DialMaker(o.ethurl);
  const id::ID spaceId = id::NewID(id::QSpace, o.space.view());
  const id::ID kmsId = id::NewID(id::KMS, tm->key.address().view());
  auto authConfig = std::make_shared<auth::AuthConfig>();
  authConfig->TokenRequestAllot = 60;
  authConfig->TokenExpiration = 86400;
  std::shared_ptr<const auth::SecpAuthorizer> ta = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(tm->key), authConfig);

  auto lookups = std::make_shared<Lookups>();
  lookups->ethurl = o.ethurl;
  lookups->spaceId = spaceId;
  auto [mapped, mapErr] = daemonLibraryTenantMap(o.ethurl, spaceId);
  // The lookup hands back a partial map along with its error. The run stops here instead of using
  // it, since libraries absent from the map would later fail as unmapped.
  if (mapErr) return std::unexpected(mapErr);
  lookups->mapLibTenant = std::move(mapped);

  analytics::DataHandlerSettings settings;
  settings.spaceId = spaceId;
  settings.kmsId = kmsId;
  settings.fabricUrl = o.fabricUrl;
  settings.kmsTransMan = tm->tm;
  settings.authorizer = ta;
  // The space argument is ignored because the map was read for this one space. Capturing the
  // shared pointer by value keeps the lookups alive for as long as a callback exists.
  settings.resolveTenantId = [lookups](const id::ID&, const eth::Address& lib) { return lookups->tenantOfLibraryAddr(lib); };
  auto usageLibOf = [lookups](const id::ID& space, const id::ID& tenant) { return lookups->usageLibrary(space, tenant); };
  auto contextLibOf = [lookups](const id::ID& space, const id::ID& tenant) { return lookups->contextLibrary(space, tenant); };

  // Created unbound, because the definitions need it now while the tenant that names the state
  // file is known only after they are loaded. Bind completes it below.
  auto journal = std::make_shared<StateFileJournal>();
  // Handed to the engine through deps and read by the progress detail while the run is going,
  // hence atomic and shared.
  auto rowsSent = std::make_shared<std::atomic<uint64_t>>(0);
  analytics::ExportDeps deps;
  deps.meta = std::make_shared<analytics::FabricMetaReader>(settings);
  deps.usage = std::make_shared<analytics::UsageDataHandler>(settings, usageLibOf);
  deps.context = std::make_shared<analytics::ContextDataHandler>(settings, contextLibOf);
  deps.usageLibrary = usageLibOf;
  deps.makeEventHandler = analytics::MakeEventExportHandler;
  deps.makeUsageHandler = analytics::MakeUsageExportHandler;
  deps.fileJournal = journal;
  deps.rowsSent = rowsSent;
  auto defs = analytics::ProcessTenantExportDefs(defPaths, deps);
  if (!defs) return std::unexpected(defs.error());

  if (!defs->metas.empty()) {
    auto err = analytics::ExecuteMetadataExportDefs(
        defs->metas, [&](const id::ID& lib) { return daemonLibraryObjectIds(o.ethurl, spaceId, lib); });
    if (err) return std::unexpected(err);
  }
  // A run with metadata definitions alone ends here and neither reads nor writes a state file.
  if (defs->events.empty()) return {};

  // The first event definition decides whose state file the whole run uses.
  const id::ID runTenant = defs->events.front().TenantId;
  std::string libs;
  for (const auto& [lib, tenant] : lookups->mapLibTenant)
    if (tenant == runTenant) libs += (libs.empty() ? "" : ",") + lib;
  lg.Info("found tenant libraries", "tenant ID", runTenant.String(), "lib IDs", libs);

  analytics::TenantEventDataProcessor processor(
      spaceId, defs->events, [lookups](const id::ID&, const id::ID& lib) { return lookups->tenantOfLibrary(lib); });

  auto state = readTenantState(o.statePath, runTenant, o.fromBlock);
  if (!state) return std::unexpected(state.error());
  // Rows an unfinished run appended after the recorded progress are taken back before they are exported again.
  if (!state->Files.empty())
    if (auto e = RollBackDayFiles(*state)) return std::unexpected(e);
  // The journal keeps a pointer into this state and adds day files to it during Exec, so the
  // object must stay in place until the run is over.
  journal->Bind(o.statePath, runTenant, &*state);
  const TenantAnalyticsState before = *state;

  // Each definition's own progress, under its key (repeated keys numbered in file order).
  std::vector<std::string> keys;
  std::vector<analytics::DefProgress> starts;
  std::map<std::string, int> seen;
  for (const auto& d : defs->events) {
    const int n = ++seen[d.Key];
    // The first use of a key keeps it plain and later ones get a number: "a", "a", "a" become "a",
    // "a #2", "a #3". Swapping definitions that share a key therefore swaps their recorded
    // progress. keys and starts stay index-aligned with defs->events.
    keys.push_back(n == 1 ? d.Key : d.Key + " #" + std::to_string(n));
    starts.push_back(StartOf(*state, keys.back(), o.fromBlock));
  }

  // Progress on a terminal: blocks scanned of the run's range, rows sent and their rate.
  analytics::ScanCounters counters;
  util::progress::Bar bar("exporting blocks", 0, stderr, o.showProgress);
  const auto started = std::chrono::steady_clock::now();
  bar.SetDetail([&] {
    return "events " + std::to_string(counters.eventsHandled.load()) + "/" + std::to_string(counters.eventsRead.load()) +
           "  " + rateText(rowsSent->load(), std::chrono::steady_clock::now() - started);
  });
  // Declared after the counters and the bar that its thread uses. Should an exception leave this
  // function, the jthread stops and joins before those are destroyed.
  std::jthread ticker;
  if (bar.Enabled())
    ticker = std::jthread([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The block range is read only once the scan has flagged it as known.
        if (counters.ranged) {
          // Both ends count: blocks 100 to 149 make 50.
          const uint64_t total = counters.lastBlock - counters.firstBlock + 1;
          bar.SetTotal(total);
          // Blocks are read ahead of their rows: the last block counts once its events are handled.
          uint64_t done = counters.blocksScanned;
          // With all 50 blocks read but events still waiting, the bar is held at 49.
          if (counters.eventsHandled < counters.eventsRead && done >= total) done = total - 1;
          bar.Set(done);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  // While the bar is drawn, the processor's report lines drop to debug level; without a bar they
  // are the visible progress.
  const bool quietWindows = bar.Enabled();
  auto report = [&lg, quietWindows](const std::string& line) {
    if (quietWindows) lg.Debug(line);
    else lg.Info(line);
  };

  auto r = processor.Exec(makeClient, starts, report, &counters);
  if (ticker.joinable()) {
    // Stopped and joined before the final values are set, so a late tick cannot overwrite them
    // with older ones.
    ticker.request_stop();
    ticker.join();
    // A short run may end before the ticker saw the range.
    if (counters.ranged) bar.SetTotal(counters.lastBlock - counters.firstBlock + 1);
    bar.Set(counters.blocksScanned);
  }
  bar.Done();
  // The state file on disk still lists the day files journaled during this run, so the next run
  // can cut them back before exporting the same rows again.
  if (!r) {
    lg.Error("got exec error - exiting. block marker not updated.", "error", errors::NoTraceText(r.error()));
    return std::unexpected(r.error());
  }
  if (!r->finishErrors.empty()) {
    lg.Error("export sinks failed to finish - block marker not updated", "error", errors::NoTraceText(r->finishErrors.front()));
    return std::unexpected(errors::E("tenant export", errors::K::IO, "reason", "export sinks failed to finish",
                                     r->finishErrors.front()));
  }
  // Failed events do not stop the run here: progress is recorded first and the error is returned
  // at the end.
  if (r->failedEvents > 0) {
    lg.Warn("got EXECUTION ERRORS", "count", r->failedEvents);
    for (const auto& e : r->errors) lg.Warn(errors::NoTraceText(e));
  }

  const TenantAnalyticsState next = AfterRun(*state, keys, r->progress);
  uint64_t lowest = std::numeric_limits<uint64_t>::max(), lowestBefore = std::numeric_limits<uint64_t>::max();
  bool moved = false;
  // r->progress is indexed by definition like keys and starts. With definitions now at 120 and
  // 100, lowest becomes 100, the block named in the retry message.
  for (size_t i = 0; i < keys.size(); ++i) {
    lowest = std::min(lowest, r->progress[i].next);
    lowestBefore = std::min(lowestBefore, starts[i].next);
    moved = moved || r->progress[i] != starts[i];
  }
  // Nothing to record when no block was scanned, no day file opened and no definition moved (a start past
  // the chain's head, from the file or from-block, leaves the file as it is).
  const bool changed = r->next != lowestBefore || !state->Files.empty() || moved;
  if (!changed) {
    lg.Info("did nothing - no new blocks to process", "current block", lowestBefore);
  } else {
    if (auto e = writeTenantState(o.statePath, runTenant, next)) return std::unexpected(e);
    lg.Info("SUCCESSFULLY updated tenant blockchain marker", "prev marker", before.NextBlockNum, "new marker", next.NextBlockNum);
  }
  if (r->failedEvents > 0)
    return std::unexpected(fail(std::to_string(r->failedEvents) + " events could not be exported; the next run retries them from block " +
                                std::to_string(lowest)));
  return {};
}

errors::Result<void> runExport(Tool& t, const std::vector<std::string>& args) {
  auto s = getETHSpaceDefaults(t, "tenant");
  if (!s) return std::unexpected(s.error());
  TenantExportOptions o;
  o.ethurl = s->url;
  o.space = s->space;
  o.privKey = s->privKey;
  o.keyFile = s->keyFile;
  o.passphrase = s->passphrase;
  o.fabricUrl = t.reg.getString("tenant.fabric_url");
  auto workers = t.reg.getInt("tenant.max_workers");
  if (!workers) return std::unexpected(errors::Str(workers.error()));
  // Negative values become 0 and anything above 65536 is cut to that.
  o.maxWorkers = int(std::clamp<int64_t>(*workers, 0, 1 << 16));
  auto from = t.reg.getInt("tenant.from_block");
  if (!from) return std::unexpected(errors::Str(from.error()));
  if (*from < -1) return std::unexpected(errors::Str("from-block must be -1 (from the state file) or a block number"));
  o.fromBlock = *from;
  auto stall = t.reg.getInt("tenant.fabric_timeout");
  if (!stall) return std::unexpected(errors::Str(stall.error()));
  if (*stall < 1) return std::unexpected(errors::Str("fabric-timeout must be at least 1 second"));
  o.fabricStall = std::chrono::seconds(*stall);
  // Descriptor 2 is standard error, the stream the bar draws on.
  o.showProgress = util::progress::IsTerminal(2);
  // o.statePath stays empty, which selects the default path of the tenant.
  return RunTenantExport(args.at(0), o);
}

// The unavailable variant defines this same function, so a build can link only one of the two.
void addTenantExportCommand(Tree& tree, Command& tenant) {
  tree.add(tenant, {"export", "export <definition files, comma-separated>", "export tenant data based on definition file", "",
                    "vynhubcli tenant export usage.json,events.json --ethurl http://localhost:8545 --keyfile <KEYSTORE-FILE> "
                    "--passphrase <PASSPHRASE> --space ispcXXX",
                    1, 1, runExport});
}

}  // namespace vyn::cmd
