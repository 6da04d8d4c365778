#pragma once
// Export definitions: what is exported for a tenant, and where to. A definition file holds one JSON object:
//
//   {"export_type": "usage_export", "space_id": "ispc...", "tenant_id": "iten...",
//    "sink_type": "file", "file_config": {"fileprefix": "/data/usage", "compress": true}}
//
// "export_type" is "event_export", "usage_export" or "meta_export"; "sink_type" is "bigquery" (with
// "bigquery_config": "projectid", "datasetid", "tableid", "schemapath", optional "credentials",
// "mode" ("replace"), "retry", "endpoint"), "file" (with "file_config") or "nop" (rows only counted).
// The rest of the object belongs to the handler of the export type.
//
// This header also holds the interfaces that join the engine's parts: event-driven handlers
// (ExportHandler), object-driven handlers (DataExportHandler) and the readers they are given.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "src/analytics/sink.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::server::trans {
class ChainClient;
}

namespace vyn::analytics {

struct BigQuerySinkConfig;
class FileJournal;

// An event to scan: its name and, when not empty, the contract that declares it.
struct EventRef {
  std::string Name;
  std::string ContractName;
  friend auto operator<=>(const EventRef&, const EventRef&) = default;
};

// Block times of one run, shared by its tasks.
class BlockTimeLookup {
 public:
  virtual ~BlockTimeLookup() = default;
  virtual std::optional<uint64_t> get(uint64_t block) = 0;
  virtual void put(uint64_t block, uint64_t millis) = 0;
};

// An event-driven export (event and usage exports).
class ExportHandler {
 public:
  virtual ~ExportHandler() = default;
  // Whether events of that library go to this handler.
  virtual bool FilterLibrary(const eth::Address& library) = 0;
  virtual std::vector<EventRef> GetEventRefs() = 0;
  // Turns one chain event (the scan's event map) into rows.
  virtual errors::Err HandleEvent(server::trans::ChainClient& client, const eth::Address& library, Map& event,
                                  BlockTimeLookup& blockTimes) = 0;
  virtual errors::Err OnDone() = 0;
};

// An object-driven export (metadata export).
class DataExportHandler {
 public:
  virtual ~DataExportHandler() = default;
  virtual errors::Result<std::vector<format::id::ID>> GetTargetIds() = 0;
  virtual errors::Err HandleObject(const format::id::ID& library, const format::id::ID& object) = 0;
  virtual errors::Err OnDone() = 0;
};

// The readers handed to the handlers (implemented over the chain and the content nodes).
class EventContextLookup {
 public:
  virtual ~EventContextLookup() = default;
  // The context record of a request, absent when the part holds none for that user and time.
  virtual errors::Result<std::optional<std::map<std::string, std::string>>> GetEventContext(
      const eth::Hash& contextHash, const eth::Address& parent, const eth::Address& user, uint64_t tsMillis) = 0;
};

class UsageDataLookup {
 public:
  virtual ~UsageDataLookup() = default;
  // Passes every usage record of one committed part, in order; the callback's failure ends the reading.
  virtual errors::Err GetUsageData(const eth::Address& library, const eth::Address& partition, const std::string& partHash,
                                   const std::function<errors::Err(Row)>& onRow) = 0;
};

struct MetaValues {
  std::vector<std::optional<std::string>> values;  // one per key: the value's JSON text, absent when it failed
  errors::Err err;                                  // the failure of the last key that failed
};

class MetaDataLookup {
 public:
  virtual ~MetaDataLookup() = default;
  // Metadata of an object's version (the latest when versionHash is empty), one value per key.
  virtual MetaValues ReadMetaData(const format::id::ID& library, const format::id::ID& object,
                                  const std::string& versionHash, const std::vector<std::string>& keys) = 0;
};

struct TenantExportDef {
  format::id::ID TenantId;
  std::string DefType;   // "event_export", "usage_export" or "meta_export"
  std::string SinkType;  // "bigquery", "file" or "nop"
  // What the definition exports and where to: "<export type> <tenant> <sink type> <destination>" (the
  // file prefix, or project.dataset.table). It names the definition's progress in the export's state.
  std::string Key;
  std::shared_ptr<ExportHandler> Handler;          // event and usage exports
  std::shared_ptr<DataExportHandler> DataHandler;  // metadata exports
};

// (space, tenant) -> the tenant's usage library, or an empty ID when it has none.
using UsageLibraryResolver = std::function<errors::Result<format::id::ID>(const format::id::ID& space, const format::id::ID& tenant)>;

// What definitions are read with: the readers, the usage-library resolver and the makers of the
// event-driven handlers (the metadata handler is this module's own). A missing maker refuses its export type.
struct ExportDeps {
  std::shared_ptr<MetaDataLookup> meta;
  std::shared_ptr<UsageDataLookup> usage;
  std::shared_ptr<EventContextLookup> context;
  UsageLibraryResolver usageLibrary;
  std::function<errors::Result<std::shared_ptr<ExportHandler>>(const nlohmann::json& def, std::shared_ptr<DataSink> sink,
                                                                std::shared_ptr<EventContextLookup> context)>
      makeEventHandler;
  std::function<errors::Result<std::shared_ptr<ExportHandler>>(const nlohmann::json& def, std::shared_ptr<DataSink> sink,
                                                                std::shared_ptr<UsageDataLookup> usage,
                                                                const format::id::ID& usageLibrary)>
      makeUsageHandler;
  // Makes the sinks of type "bigquery" (tests use a fake service).
  std::function<errors::Result<std::shared_ptr<DataSink>>(const BigQuerySinkConfig&)> makeBigQuerySink;
  // The journal of the file sinks of event and usage exports (none: not journaled).
  std::shared_ptr<FileJournal> fileJournal;
  // When set, counts the rows every sink takes (for progress displays).
  std::shared_ptr<std::atomic<uint64_t>> rowsSent;
};

struct ExportDefs {
  std::vector<TenantExportDef> events;  // event and usage exports, in file order
  std::vector<TenantExportDef> metas;   // metadata exports, in file order
};

// Reads the definition files of a ","-separated path list (empty pieces kept, so a trailing "," names an
// empty path that fails). The first failure ends the reading; sinks of definitions read before it exist.
errors::Result<ExportDefs> ProcessTenantExportDefs(const std::string& pathList, const ExportDeps& deps);

// One definition from its JSON text.
errors::Result<TenantExportDef> ProcessExportDef(std::string_view json, const ExportDeps& deps);

}  // namespace vyn::analytics
