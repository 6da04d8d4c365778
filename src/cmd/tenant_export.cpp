#include "src/cmd/tenant_export.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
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
#include "src/cmd/eth_settings.hpp"
#include "src/cmd/tenant.hpp"
#include "src/cmd/tenant_state.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/rpc_url.hpp"
#include "src/util/jsonutil/govalue.hpp"
#include "src/util/progress/progress.hpp"

namespace vyn::cmd {
namespace {

namespace id = format::id;
using util::jsonutil::GoValue;

errors::Err fail(const std::string& text) { return errors::E("tenant export", errors::K::Invalid, errors::Str(text)); }

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// A member of a decoded result, its name matched without regard to case.
const GoValue* member(const GoValue& v, std::string_view name) {
  if (v.kind != GoValue::Kind::Map) return nullptr;
  if (const GoValue* exact = v.find(name)) return exact;
  const std::string l = lower(name);
  for (const auto& [k, m] : v.members)
    if (lower(k) == l) return &m;
  return nullptr;
}

std::optional<uint64_t> unsignedOf(const GoValue* v) {
  if (v == nullptr || v->kind != GoValue::Kind::Number) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec == std::errc() && end == v->text.data() + v->text.size()) return n;
  double d = 0;
  auto [dend, dec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), d);
  if (dec != std::errc() || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
  return uint64_t(d);
}

// The texts of a list member; none when it is not a list of texts.
std::optional<std::vector<std::string>> texts(const GoValue* v) {
  if (v == nullptr) return std::vector<std::string>{};  // absent: empty
  if (v->kind == GoValue::Kind::Null) return std::vector<std::string>{};
  if (v->kind != GoValue::Kind::List) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& i : v->items) {
    if (i.kind != GoValue::Kind::String) return std::nullopt;
    out.push_back(i.text);
  }
  return out;
}

errors::Result<id::ID> libraryResult(const std::string& ethurl, const char* method, const id::ID& spaceId,
                                     const id::ID& tenantId, const std::string& notText) {
  auto r = server::trans::CallRpcUrl(
      ethurl, method, {util::jsonutil::StringValue(spaceId.String()), util::jsonutil::StringValue(tenantId.String())});
  if (!r) return std::unexpected(r.error());
  if (!r->has_value() || (*r)->kind != GoValue::Kind::String) return std::unexpected(fail(notText));
  if ((*r)->text.empty()) return id::ID();
  return id::Parse((*r)->text);
}

// Library and tenant lookups of one run, shared by the engine's tasks.
struct Lookups {
  std::string ethurl;
  id::ID spaceId;
  std::map<std::string, id::ID> mapLibTenant;  // read-only once built
  std::mutex mtx;
  std::map<std::string, id::ID> contextLibs, usageLibs;  // "<space>:<tenant>"

  errors::Result<id::ID> tenantOfLibrary(const id::ID& lib) const {
    auto it = mapLibTenant.find(lib.String());
    if (it == mapLibTenant.end()) return std::unexpected(fail("invalid state - unmapped library to tenant: lib ID " + lib.String()));
    return it->second;
  }
  errors::Result<id::ID> tenantOfLibraryAddr(const eth::Address& addr) const {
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
    return cached(contextLibs, space, tenant, [&] { return getTenantContextLibrary(ethurl, space, tenant); });
  }
  errors::Result<id::ID> usageLibrary(const id::ID& space, const id::ID& tenant) {
    return cached(usageLibs, space, tenant, [&] { return getTenantUsageLibraryID(ethurl, space, tenant); });
  }
};

std::string rateText(uint64_t rows, std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "rows %llu  %.0f rows/s", (unsigned long long)rows, s > 0 ? double(rows) / s : 0.0);
  return buf;
}

}  // namespace

// ---- resolvers

errors::Result<id::ID> getTenantUsageLibraryID(const std::string& ethurl, const id::ID& spaceId, const id::ID& tenantId) {
  return libraryResult(ethurl, "vyn_getTenantUsageMapping", spaceId, tenantId, "invalid return data");
}

errors::Result<id::ID> getTenantContextLibrary(const std::string& ethurl, const id::ID& spaceId, const id::ID& tenantId) {
  return libraryResult(ethurl, "vyn_getTenantContextMapping", spaceId, tenantId,
                       "invalid getTenantContextMapping API result - expected string");
}

errors::Result<std::vector<id::ID>> getLibContentObjIds(const std::string& ethurl, const id::ID& spaceId, const id::ID& libId) {
  auto r = server::trans::CallRpcUrl(ethurl, "vyn_getContentObjectsFull",
                                     {util::jsonutil::StringValue(spaceId.String()), util::jsonutil::StringValue(libId.String()),
                                      util::jsonutil::StringValue(""), util::jsonutil::NumberValue("0"),
                                      util::jsonutil::NumberValue("10000")});
  if (!r) return std::unexpected(r.error());
  std::vector<id::ID> out;
  if (!r->has_value()) return out;
  if ((*r)->kind != GoValue::Kind::Map) return std::unexpected(fail("invalid getContentObjectsFull API result - expected object"));
  auto ids = texts(member(**r, "CobjIdStrs"));
  if (!ids) return std::unexpected(fail("invalid getContentObjectsFull API result - CobjIdStrs is not a list of strings"));
  for (const auto& s : *ids) {
    auto q = id::Parse(s);
    if (!q) return std::unexpected(q.error());
    out.push_back(*q);
  }
  return out;
}

errors::Result<std::map<std::string, id::ID>> getLibraryTenantMap(const std::string& ethurl, const id::ID& spaceId) {
  std::map<std::string, id::ID> out;
  uint64_t offset = 0, expected = 0;
  for (bool first = true;; first = false) {
    auto r = server::trans::CallRpcUrl(ethurl, "vyn_getTenantLibraryMappings",
                                       {util::jsonutil::StringValue(spaceId.String()),
                                        util::jsonutil::NumberValue(std::to_string(offset)), util::jsonutil::NumberValue("100000")});
    if (!r) return std::unexpected(r.error());
    std::string decodeErr = "<nil>";
    std::optional<std::vector<std::string>> libs = std::vector<std::string>{}, tenants = std::vector<std::string>{};
    std::optional<uint64_t> total = 0;
    if (r->has_value()) {
      const GoValue& v = **r;
      if (v.kind != GoValue::Kind::Map) {
        decodeErr = "result is not an object";
      } else {
        libs = texts(member(v, "LibIdStrs"));
        tenants = texts(member(v, "TenantIdStrs"));
        const GoValue* t = member(v, "TotalCnt");
        total = t == nullptr ? std::optional<uint64_t>(0) : unsignedOf(t);
        if (!libs || !tenants || !total) decodeErr = "member of the wrong type";
      }
    }
    if (decodeErr != "<nil>" || libs->size() != tenants->size() || (*total != 0 && libs->empty()))
      return std::unexpected(fail("invalid getTenantLibraryMappings API return structure: possible error " + decodeErr));
    for (size_t i = 0; i < libs->size(); ++i) {
      auto tenant = id::Parse((*tenants)[i]);
      if (!tenant) return std::unexpected(tenant.error());
      out[(*libs)[i]] = *tenant;
    }
    if (first) expected = *total;
    offset += libs->size();
    if (offset >= *total) {
      if (out.size() != expected)
        log::Default().Warn("should not happen - expected count does not match actual", "expected", expected, "actual",
                            uint64_t(out.size()));
      return out;
    }
  }
}

// ---- the run

errors::Result<void> RunTenantExport(const std::string& defPaths, const TenantExportOptions& o) {
  auto& lg = log::Default();
  analytics::MaxWorkerPool = o.maxWorkers;

  auto tm = makeETHTransMan(o.ethurl, o.privKey, o.keyFile, o.passphrase);
  if (!tm) return std::unexpected(tm.error());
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
  auto mapped = getLibraryTenantMap(o.ethurl, spaceId);
  if (!mapped) return std::unexpected(mapped.error());
  lookups->mapLibTenant = std::move(*mapped);

  analytics::DataHandlerSettings settings;
  settings.spaceId = spaceId;
  settings.kmsId = kmsId;
  settings.fabricUrl = o.fabricUrl;
  settings.kmsTransMan = tm->tm;
  settings.authorizer = ta;
  settings.resolveTenantId = [lookups](const id::ID&, const eth::Address& lib) { return lookups->tenantOfLibraryAddr(lib); };
  auto usageLibOf = [lookups](const id::ID& space, const id::ID& tenant) { return lookups->usageLibrary(space, tenant); };
  auto contextLibOf = [lookups](const id::ID& space, const id::ID& tenant) { return lookups->contextLibrary(space, tenant); };

  auto journal = std::make_shared<StateFileJournal>();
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
        defs->metas, [&](const id::ID& lib) { return getLibContentObjIds(o.ethurl, spaceId, lib); });
    if (err) return std::unexpected(err);
  }
  if (defs->events.empty()) return {};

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
  journal->Bind(o.statePath, runTenant, &*state);
  const TenantAnalyticsState before = *state;

  // Each definition's own progress, under its key (repeated keys numbered in file order).
  std::vector<std::string> keys;
  std::vector<analytics::DefProgress> starts;
  std::map<std::string, int> seen;
  for (const auto& d : defs->events) {
    const int n = ++seen[d.Key];
    keys.push_back(n == 1 ? d.Key : d.Key + " #" + std::to_string(n));
    starts.push_back(o.fromBlock != -1 ? analytics::DefProgress{uint64_t(o.fromBlock), {}} : state->progressOf(keys.back()));
  }

  // Progress on a terminal: blocks scanned of the run's range, rows sent and their rate.
  analytics::ScanCounters counters;
  util::progress::Bar bar("exporting blocks", 0, stderr, o.showProgress);
  const auto started = std::chrono::steady_clock::now();
  bar.SetDetail([&] { return rateText(rowsSent->load(), std::chrono::steady_clock::now() - started); });
  std::jthread ticker;
  if (bar.Enabled())
    ticker = std::jthread([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (counters.ranged) {
          bar.SetTotal(counters.lastBlock - counters.firstBlock + 1);
          bar.Set(counters.blocksScanned);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  const bool quietWindows = bar.Enabled();
  auto report = [&lg, quietWindows](const std::string& line) {
    if (quietWindows) lg.Debug(line);
    else lg.Info(line);
  };

  auto r = processor.Exec(makeClient, starts, report, &counters);
  if (ticker.joinable()) {
    ticker.request_stop();
    ticker.join();
    // A short run may end before the ticker saw the range.
    if (counters.ranged) bar.SetTotal(counters.lastBlock - counters.firstBlock + 1);
    bar.Set(counters.blocksScanned);
  }
  bar.Done();
  if (!r) {
    lg.Error("got exec error - exiting. block marker not updated.", "error", errors::NoTraceText(r.error()));
    return std::unexpected(r.error());
  }
  if (!r->finishErrors.empty()) {
    lg.Error("export sinks failed to finish - block marker not updated", "error", errors::NoTraceText(r->finishErrors.front()));
    return std::unexpected(errors::E("tenant export", errors::K::IO, errors::Str("export sinks failed to finish"),
                                     r->finishErrors.front()));
  }
  if (r->failedEvents > 0) {
    lg.Warn("got EXECUTION ERRORS", "count", r->failedEvents);
    for (const auto& e : r->errors) lg.Warn(errors::NoTraceText(e));
  }

  TenantAnalyticsState next = *state;
  next.Files.clear();
  uint64_t lowest = std::numeric_limits<uint64_t>::max(), lowestBefore = std::numeric_limits<uint64_t>::max();
  bool moved = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    next.Defs[keys[i]] = r->progress[i];
    lowest = std::min(lowest, r->progress[i].next);
    lowestBefore = std::min(lowestBefore, starts[i].next);
    moved = moved || r->progress[i] != starts[i];
  }
  next.NextBlockNum = lowest;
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
  o.maxWorkers = int(std::clamp<int64_t>(*workers, 0, 1 << 16));
  auto from = t.reg.getInt("tenant.from_block");
  if (!from) return std::unexpected(errors::Str(from.error()));
  if (*from < -1) return std::unexpected(errors::Str("from-block must be -1 (from the state file) or a block number"));
  o.fromBlock = *from;
  o.showProgress = util::progress::IsTerminal(2);
  return RunTenantExport(args.at(0), o);
}

void addTenantExportCommand(Tree& tree, Command& tenant) {
  tree.add(tenant, {"export", "export [definition files, comma-separated]", "export tenant data based on definition file", "",
                    "vynhubcli tenant export usage.json,events.json --ethurl http://localhost:8545 --keyfile <KEYSTORE-FILE> "
                    "--passphrase <PASSPHRASE> --space ispcXXX",
                    1, 1, runExport});
}

}  // namespace vyn::cmd
