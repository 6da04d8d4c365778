#pragma once
// The readers the event and usage exports are given, over the chain and the content nodes: the context
// reader (the access context the daemon recorded for a request) and the usage reader (the usage records
// content nodes logged for a tenant). Both act as the run's KMS towards the content nodes and only read:
// a tenant without a context or usage library is reported, never given one.
//
// Both are used by several worker tasks at once.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "src/analytics/export_def.hpp"
#include "src/auth/authorizer.hpp"
#include "src/ethutils/context_key.hpp"
#include "src/server/trans/trans_man.hpp"
#include "src/util/lru/cache.hpp"

namespace vyn::fabric {
class FabricEthHandler;
}

namespace vyn::analytics {

// (space, library address) -> the library's tenant.
using TenantOfLibrary = std::function<errors::Result<format::id::ID>(const format::id::ID& space, const eth::Address& library)>;
// (space, tenant) -> one of the tenant's libraries (empty: none).
using LibraryOfTenant = std::function<errors::Result<format::id::ID>(const format::id::ID& space, const format::id::ID& tenant)>;

// What both readers share, set by the export command.
struct DataHandlerSettings {
  format::id::ID spaceId;
  format::id::ID kmsId;       // the run's account as KMS
  std::string fabricUrl;      // content node
  TenantOfLibrary resolveTenantId;
  server::trans::TransManPtr kmsTransMan;
  std::shared_ptr<const auth::SecpAuthorizer> authorizer;
};

// The records of one context part: by (user, request time), each a map of texts whose "_cxt_key" member
// is kept with an empty value.
using ContextRecordSet = std::unordered_map<ethutils::ContextKey, std::map<std::string, std::string>>;

// Decodes a context part (lines of JSON objects of texts, each with its key under "_cxt_key"); a later
// line with the same key replaces an earlier one. Fails on a line that is not such an object, or without
// "_cxt_key" ("read context data without key: <line>"), or whose key does not read.
errors::Result<ContextRecordSet> UnmarshalContextData(std::string_view text);

class ContextDataHandler final : public EventContextLookup {
 public:
  static constexpr int kCacheParts = 1000;

  ContextDataHandler(DataHandlerSettings settings, LibraryOfTenant mapTenantIdToContextLibId);

  // Finds the part with the digest in the day's context object of the parent library's tenant (the day
  // of tsMillis) and answers the record of (user, tsMillis). Parts are read once per digest and run (at
  // most kCacheParts kept); a part that cannot be read is logged once ("could not load CONTEXT DATA -
  // returning null value") and answers no record. A tenant, library or decoding failure is returned.
  errors::Result<std::optional<std::map<std::string, std::string>>> GetEventContext(const eth::Hash& contextHash,
                                                                                   const eth::Address& parent,
                                                                                   const eth::Address& user,
                                                                                   uint64_t tsMillis) override;

  // The number of part reads so far (for tests).
  uint64_t PartReads() const { return reads_.load(); }

 private:
  DataHandlerSettings s_;
  LibraryOfTenant mapTenantIdToContextLibId_;
  util::lru::Cache<std::string, std::shared_ptr<const ContextRecordSet>> cache_;
  std::atomic<uint64_t> reads_{0};
};

class UsageDataHandler final : public UsageDataLookup {
 public:
  UsageDataHandler(DataHandlerSettings settings, LibraryOfTenant mapTenantIdToUsageLibId);

  // Reads every part of the partition object's version in the usage library of the library's tenant and
  // passes each record, as a row, to onRow; the first failure (also onRow's) ends the reading.
  errors::Err GetUsageData(const eth::Address& library, const eth::Address& partition, const std::string& partHash,
                           const std::function<errors::Err(Row)>& onRow) override;

 private:
  DataHandlerSettings s_;
  LibraryOfTenant mapTenantIdToUsageLibId_;
};

// Metadata of content objects read from the content nodes as the run's KMS.
class FabricMetaReader final : public MetaDataLookup {
 public:
  explicit FabricMetaReader(const DataHandlerSettings& settings);
  MetaValues ReadMetaData(const format::id::ID& library, const format::id::ID& object, const std::string& versionHash,
                          const std::vector<std::string>& keys) override;

 private:
  std::shared_ptr<fabric::FabricEthHandler> adapter_;
};

// A usage record (the content-node adapter's row) as an export row: texts, numbers, booleans, lists and
// maps as they are, byte strings as byte arrays, other values by their text.
Row RowFromRecord(const errors::Map& rec);

}  // namespace vyn::analytics
