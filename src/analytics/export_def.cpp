/*
 * Turns JSON export definitions into ready-to-run exports, each a data sink joined to the handler
 * that feeds it. ProcessTenantExportDefs reads a comma-separated list of files and passes each
 * text to ProcessExportDef, which checks the required attributes, builds the sink and then builds
 * the handler for the export type. The factories, resolvers and readers come in through
 * ExportDeps, so a caller decides which export types are available. Results are sorted into
 * event-driven and metadata exports, and the first error ends the whole load.
 */
#include "src/analytics/export_def.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "src/analytics/bigquery_sink.hpp"
#include "src/analytics/file_sink.hpp"
#include "src/analytics/meta_export.hpp"
#include "src/analytics/nop_sink.hpp"
#include "src/log/log.hpp"

namespace vyn::analytics {
namespace {

using json = nlohmann::json;

errors::Err missing(std::string_view key) {
  return errors::E("process export def", errors::K::Invalid,
                   errors::Str("tenant export def missing required attribute '" + std::string(key) + "'"));
}

errors::Err failure(const std::string& text) { return errors::E("process export def", errors::K::Invalid, errors::Str(text)); }

// Answers null both for an absent member and for one that is not a string, so a numeric
// "projectid" is reported as missing. The pointer refers into obj and is valid while that value
// lives unchanged.
const std::string* stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // plain char can hold for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

errors::Result<std::shared_ptr<DataSink>> bigQuerySink(const json& def, const ExportDeps& deps) {
  auto it = def.find("bigquery_config");
  if (it == def.end() || !it->is_object())
    return std::unexpected(failure("'bigquery' sink type requires 'bigquery_config' configuration map"));
  const json& bq = *it;
  BigQuerySinkConfig conf;
  // The credentials file is handed to this sink's client only; the process environment stays as it is.
  if (const auto* c = stringMember(bq, "credentials")) {
    conf.credentialsFile = *c;
  } else {
    log::Get("/tamrin/analytics")
        .Info("no 'credentials' attribute provided in 'bigquery_config' - assuming 'GOOGLE_APPLICATION_CREDENTIALS' will be "
              "inherited from environment");
  }
  // These four attributes are required. Each key is paired with the field it fills, and the first
  // one that is absent or not a string ends the function with its name in the error.
  for (auto [key, field] : {std::pair{"projectid", &conf.projectId}, std::pair{"datasetid", &conf.dataSetId},
                            std::pair{"tableid", &conf.tableId}, std::pair{"schemapath", &conf.schemaPath}}) {
    const auto* v = stringMember(bq, key);
    if (v == nullptr) return std::unexpected(missing(key));
    *field = *v;
  }
  // The comparison ignores case, so "REPLACE" turns replacing on; another string turns it off, and
  // without the attribute the default of the config stays.
  if (const auto* m = stringMember(bq, "mode")) conf.replace = lower(*m) == "replace";
  // A value that is not a boolean is skipped without an error and leaves the default in place.
  if (auto r = bq.find("retry"); r != bq.end() && r->is_boolean()) conf.retry = r->get<bool>();
  if (const auto* e = stringMember(bq, "endpoint")) conf.endpoint = *e;
  // A factory from the caller takes precedence over the real sink. It is asked after the checks
  // above, so it receives a complete configuration.
  if (deps.makeBigQuerySink) return deps.makeBigQuerySink(conf);
  auto s = BigQuerySink::New(conf);
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<DataSink>(std::move(*s));
}

// Passes rows on and counts them.
class CountedSink final : public DataSink {
 public:
  CountedSink(std::shared_ptr<DataSink> inner, std::shared_ptr<std::atomic<uint64_t>> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  errors::Err OnDone() override { return inner_->OnDone(); }
  errors::Err PutData(int64_t tsMillis, Row row) override {
    auto e = inner_->PutData(tsMillis, std::move(row));
    // A row counts once the inner sink has accepted it. Relaxed order is enough because the
    // counter is a plain sum and no other data is published through it.
    if (!e) count_->fetch_add(1, std::memory_order_relaxed);
    return e;
  }

 private:
  std::shared_ptr<DataSink> inner_;
  // Shared with the caller and with the sinks of other definitions loaded with the same deps, so
  // it holds their combined total.
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

// Where the sink of a definition puts its rows, for the definition's key.
std::string destination(const std::string& type, const json& def) {
  // Absent members become empty text here instead of an error. ProcessExportDef calls this after
  // makeSink has succeeded, so for "bigquery" and "file" the members are known to exist.
  auto member = [&](const char* obj, const char* key) -> std::string {
    auto it = def.find(obj);
    if (it == def.end() || !it->is_object()) return "";
    const auto* v = stringMember(*it, key);
    return v ? *v : "";
  };
  if (type == "bigquery")
    return member("bigquery_config", "projectid") + "." + member("bigquery_config", "datasetid") + "." +
           member("bigquery_config", "tableid");
  if (type == "file") return member("file_config", "fileprefix");
  return "";
}

// Chooses the sink by its exact, case-sensitive type name. eventDriven affects file sinks alone:
// it decides whether they receive the journal from deps.
errors::Result<std::shared_ptr<DataSink>> makeSink(const std::string& type, const json& def, const ExportDeps& deps,
                                                   bool eventDriven) {
  if (type == "bigquery") return bigQuerySink(def, deps);
  if (type == "file") {
    auto it = def.find("file_config");
    if (it == def.end() || !it->is_object())
      return std::unexpected(failure("'file' sink type requires 'file_config' configuration map"));
    const auto* prefix = stringMember(*it, "fileprefix");
    if (prefix == nullptr) return std::unexpected(missing("fileprefix"));
    auto c = it->find("compress");
    // Compression needs a literal true; an absent value or one of another type means off.
    const bool compress = c != it->end() && c->is_boolean() && c->get<bool>();
    return std::make_shared<FileSink>(*prefix, compress, eventDriven ? deps.fileJournal : nullptr);
  }
  if (type == "nop") return std::make_shared<NopSink>();
  return std::unexpected(failure("unknown or unsupported data sink type '" + type + "'"));
}

}  // namespace

errors::Result<TenantExportDef> ProcessExportDef(std::string_view text, const ExportDeps& deps) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests
  // for.
  json def = json::parse(text, nullptr, false);
  if (def.is_discarded()) return std::unexpected(errors::E("process export def", errors::K::Invalid, "reason", "invalid JSON"));
  if (!def.is_object()) return std::unexpected(errors::E("process export def", errors::K::Invalid, "reason", "not a JSON object"));
  // space_id is required for every export type, although only the usage branch below parses it.
  for (const char* key : {"export_type", "space_id", "tenant_id", "sink_type"})
    if (stringMember(def, key) == nullptr) return std::unexpected(missing(key));
  TenantExportDef out;
  out.DefType = *stringMember(def, "export_type");
  out.SinkType = *stringMember(def, "sink_type");

  // The sink comes first: a BigQuery dataset or table may be made for a definition that fails afterwards.
  const bool eventDriven = out.DefType == "event_export" || out.DefType == "usage_export";
  auto sink = makeSink(out.SinkType, def, deps, eventDriven);
  if (!sink) return std::unexpected(sink.error());
  // The sink is wrapped before a handler receives it, so that the rows of all export types pass
  // through the counter.
  if (deps.rowsSent) *sink = std::make_shared<CountedSink>(std::move(*sink), deps.rowsSent);
  // The key joins type, tenant, sink and destination, for example "event_export T file out/access"
  // for tenant T. A nop sink has no destination, and the loop below removes the space this leaves
  // at the end. The tenant id goes in as written in the file, not in its parsed form.
  out.Key = out.DefType + " " + *stringMember(def, "tenant_id") + " " + out.SinkType + " " + destination(out.SinkType, def);
  while (!out.Key.empty() && out.Key.back() == ' ') out.Key.pop_back();
  auto tenant = format::id::Parse(*stringMember(def, "tenant_id"));
  if (!tenant) return std::unexpected(tenant.error());
  out.TenantId = *tenant;

  if (out.DefType == "event_export") {
    if (!deps.makeEventHandler) return std::unexpected(failure("export type 'event_export' is not available"));
    auto h = deps.makeEventHandler(def, *sink, deps.context);
    if (!h) return std::unexpected(h.error());
    out.Handler = std::move(*h);
  } else if (out.DefType == "usage_export") {
    auto space = format::id::Parse(*stringMember(def, "space_id"));
    if (!space) return std::unexpected(space.error());
    if (!deps.usageLibrary) return std::unexpected(failure("usage export needs a usage library resolver"));
    // The library is looked up once, while the definition is loaded, and handed to the handler as
    // a fixed id.
    auto lib = deps.usageLibrary(*space, *tenant);
    if (!lib) return std::unexpected(lib.error());
    // An empty id is a successful answer meaning that the tenant has no usage library, so it needs
    // its own check next to the error above.
    if (lib->IsNil())
      return std::unexpected(failure("usage export is specified but tenant has no current usage library: " + space->String() +
                                     ", " + tenant->String()));
    if (!deps.makeUsageHandler) return std::unexpected(failure("export type 'usage_export' is not available"));
    auto h = deps.makeUsageHandler(def, *sink, deps.usage, *lib);
    if (!h) return std::unexpected(h.error());
    out.Handler = std::move(*h);
  } else if (out.DefType == "meta_export") {
    auto h = MakeMetaExportHandler(def, *sink, deps.meta);
    if (!h) return std::unexpected(h.error());
    // Metadata exports fill DataHandler and leave Handler empty; ProcessTenantExportDefs sorts the
    // definitions by that difference.
    out.DataHandler = std::move(*h);
  } else {
    return std::unexpected(failure("unknown or unsupported export type '" + out.DefType + "'"));
  }
  return out;
}

// The order of the files is kept within each of the two result lists. An error in one file
// discards the definitions built before it.
errors::Result<ExportDefs> ProcessTenantExportDefs(const std::string& pathList, const ExportDeps& deps) {
  ExportDefs out;
  size_t start = 0;
  for (;;) {
    const size_t comma = pathList.find(',', start);
    // Pieces are not trimmed. For "a.json,b.json" the comma is at 6, so the first path is the six
    // characters before it and the next search starts at 7. A trailing comma gives an empty last
    // path, which fails to open.
    const std::string path = pathList.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errors::E("read export def", errors::K::IO, "file", path, "reason", "cannot open"));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(errors::E("read export def", errors::K::IO, "file", path, "reason", "cannot read"));
    // An empty file reaches this point as empty text and is rejected as invalid JSON.
    auto def = ProcessExportDef(ss.str(), deps);
    if (!def) return std::unexpected(errors::E("read export def", def.error(), "file", path));
    if (def->DataHandler) out.metas.push_back(std::move(*def));
    else if (def->Handler) out.events.push_back(std::move(*def));
    else return std::unexpected(failure("should not happen - output needs to be either metadata or event handler"));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace vyn::analytics
