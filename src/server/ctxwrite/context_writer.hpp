#pragma once
// The context data writer: the contexts of a tenant's settled charges go, as newline-delimited JSON, into one
// object part per UTC calendar day in the tenant's context library on a content node; the chain gets only
// the 32-byte digest of each day's part. Without a content node (no URL) nothing is written and the digest is
// the SHA-256 of the day's bytes.
//
// A day whose write still fails after the retries fails the whole call, so the settlement of the group
// stops and its charges stay queued for the next flush: no charge is settled with context data that was
// never stored. Days already written in that call are written again then, as a further part of their day's
// object.
//
// Runs only inside a batch run (one at a time); the days of one call are written one after the other.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "src/auth/authorizer.hpp"
#include "src/channel/batch.hpp"
#include "src/client/api/http_client.hpp"
#include "src/errors/errors.hpp"
#include "src/ethutils/context_key.hpp"
#include "src/format/id/id.hpp"
#include "src/server/tenant/tenant_context.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::server::ctxwrite {

// Where a tenant's days are written: the content-node handler of the tenant's context library.
class ContextSink {
 public:
  virtual ~ContextSink() = default;
  // Stores the bytes as a part of the day's object named key; the part's 32-byte digest.
  virtual errors::Result<eth::Hash> WriteContextData(std::string_view key, const client::api::Reader& data) = 0;
  // The id of the library written to (for the log).
  virtual format::id::ID LibraryId() const = 0;
};
// Looks up (or creates) the tenant's context library and makes its sink.
using SinkMaker = std::function<errors::Result<std::shared_ptr<ContextSink>>(const format::id::ID& spaceId,
                                                                              const format::id::ID& tenantId)>;

struct WriterOptions {
  std::function<errors::Result<void>()> waitReady;  // none: ready
  std::string fabricUrl;                            // empty: hash only, nothing written
  SinkMaker makeSink;                               // used when fabricUrl is set
  const log::Log* lg = nullptr;
  int attempts = 5;
  // The pause after a failed attempt (a random 0 to 9 ms by default).
  std::function<void()> pauseAfterFailure;
};

// "_CXT_DATA_" + the UTC date of the millisecond time stamp (YYYY-MM-DD).
std::string ContextPartitionKey(uint64_t tsMillis);

// One record line: the context with "_cxt_key" set to the key's text, compact JSON with members in key
// order and HTML-safe escapes, and a line feed.
std::string ContextRecordLine(const ethutils::ContextKey& key, std::map<std::string, std::string> context);

// Writes the contexts, one partition per UTC day; one time stamp (the day's latest) and one digest per day,
// in matching order.
errors::Result<channel::ContextPartitions> WriteBatchContext(const WriterOptions& opts, const format::id::ID& spaceId,
                                                             const format::id::ID& tenantId,
                                                             const channel::BatchContexts& contexts);

// The sink maker of a node: the tenant's context library from the tenant context, written through the
// content-node adapter with the KMS account.
struct FabricSinkDeps {
  std::shared_ptr<tenant::TenantContext> tenants;
  trans::TransManPtr kmsTransMan;
  std::shared_ptr<const auth::SecpAuthorizer> authority;
  format::id::ID kmsId;
  std::string fabricUrl;
};
SinkMaker FabricSinkMaker(FabricSinkDeps deps);

}  // namespace vyn::server::ctxwrite
