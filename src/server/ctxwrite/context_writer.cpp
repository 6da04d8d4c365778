/*
 * Groups the contexts of settled charges by UTC day, turns each day into lines of JSON and yields
 * one digest and one latest time stamp per day. A call waits for readiness first, then builds all
 * days in memory, and only then either hashes them locally or sends them to a sink, one day after
 * the other with retries. The sink comes from a maker given in the options; the one built here
 * looks up the tenant's library and wraps a content-node handler. A day that cannot be stored ends
 * the call with an error.
 */
#include "src/server/ctxwrite/context_writer.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <unordered_map>

#include "src/crypto/digest.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/log/log.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::ctxwrite {

namespace {

// One day's share of a batch: bb is the exact text that is stored or hashed, and maxTs starts at 0
// and rises to the latest time stamp among its records.
struct batchInfo {
  std::vector<ethutils::ContextKey> keys;
  std::string bb;
  uint64_t maxTs = 0;
};

// The generator is per thread, so concurrent callers need no lock. Both bounds are included: 0 to
// 9 ms.
void randomPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 9)(rng)));
}

// A reader over its own copy of the bytes.
client::api::Reader bytesReader(const std::string& bytes) {
  auto data = std::make_shared<std::string>(bytes);
  // Copies of the returned reader share this position, so the data can be read through only once.
  // Ten bytes read through a 7-byte buffer come as 7, then 3, then 0, which marks the end.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<uint8_t> buf) -> errors::Result<size_t> {
    size_t n = std::min(buf.size(), data->size() - *pos);
    std::memcpy(buf.data(), data->data() + *pos, n);
    *pos += n;
    return n;
  };
}

class FabricSink final : public ContextSink {
 public:
  explicit FabricSink(fabric::FabricEthHandler::Ptr h) : h_(std::move(h)) {}
  errors::Result<eth::Hash> WriteContextData(std::string_view key, const client::api::Reader& data) override {
    return h_->WriteContextData(key, data);
  }
  format::id::ID LibraryId() const override { return h_->GetTargetLibraryID(); }

 private:
  fabric::FabricEthHandler::Ptr h_;
};

}  // namespace

std::string ContextPartitionKey(uint64_t tsMillis) { return fabric::makeTargetPartitionKey("_CXT_DATA_", tsMillis); }

std::string ContextRecordLine(const ethutils::ContextKey& key, std::map<std::string, std::string> context) {
  // The context was passed by value, so the caller's map stays as it was. A "_cxt_key" already
  // present is overwritten, and the map puts the member in its place in byte order.
  context["_cxt_key"] = key.ToString();
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : context) {
    if (!first) out += ',';
    first = false;
    util::jsonutil::appendQuoted(out, k, true);
    out += ':';
    util::jsonutil::appendQuoted(out, v, true);
  }
  out += "}\n";
  return out;
}

errors::Result<channel::ContextPartitions> WriteBatchContext(const WriterOptions& opts, const format::id::ID& spaceId,
                                                             const format::id::ID& tenantId,
                                                             const channel::BatchContexts& contexts) {
  const log::Log& lg = opts.lg ? *opts.lg : log::Default();
  if (opts.waitReady) {
    if (auto r = opts.waitReady(); !r) return std::unexpected(r.error());
  }

  // Partitions in key order, so that days are written oldest first.
  std::map<std::string, batchInfo> parts;
  for (const auto& [key, cxt] : contexts) {
    // The first record of a day creates its entry. Records are appended in the iteration order of
    // contexts, and the digest covers the text in that order.
    auto& p = parts[ContextPartitionKey(key.Timestamp)];
    p.maxTs = std::max(p.maxTs, key.Timestamp);
    p.keys.push_back(key);
    p.bb += ContextRecordLine(key, cxt);
  }

  channel::ContextPartitions out;
  // Hash-only mode needs no sink maker and returns before one is asked for.
  if (opts.fabricUrl.empty()) {
    for (const auto& [k, p] : parts) {
      auto d = crypto::sha256Parts({util::encoding::asBytes(p.bb)});
      out.maxTs.push_back(p.maxTs);
      out.hashes.emplace_back(d.begin(), d.end());
    }
    return out;
  }

  if (!opts.makeSink) return std::unexpected(errors::Str("no content-node handler for context data"));
  // The sink is made even when there are no days to write, so a failing library lookup fails an
  // empty batch as well.
  auto sink = opts.makeSink(spaceId, tenantId);
  if (!sink) return std::unexpected(sink.error());
  const std::string libId = (*sink)->LibraryId().String();
  // At least one attempt is made, so whenever no digest results, lastErr holds a real error.
  const int attempts = std::max(1, opts.attempts);

  for (const auto& [key, p] : parts) {
    errors::Err lastErr;
    std::optional<eth::Hash> digest;
    for (int attempt = 0; attempt < attempts && !digest; ++attempt) {
      if (attempt > 0) {
        // The number logged is the count of failures so far: with 5 attempts the warnings carry 1
        // to 4, and the fifth failure is reported by the error below.
        lg.Warn("writing BATCH CONTEXT failed. RETRYING", "attempt", attempt, "error", errors::NoTraceText(lastErr),
                "space", spaceId.String(), "tenant ID", tenantId.String(), "library ID", libId, "key", key, "size",
                p.bb.size());
      }
      // Each attempt gets a new reader, because a failed one may have consumed part of the data.
      auto h = (*sink)->WriteContextData(key, bytesReader(p.bb));
      if (h) {
        digest = *h;
        break;
      }
      lastErr = h.error();
      if (opts.pauseAfterFailure) opts.pauseAfterFailure();
      else randomPause();
    }
    if (!digest) {
      // The group's settlement stops here; its charges and their contexts stay queued for the next flush.
      lg.Error("writing BATCH CONTEXT failed - charges kept for the next flush", "error", errors::NoTraceText(lastErr),
               "space", spaceId.String(), "tenant ID", tenantId.String(), "library ID", libId, "key", key, "size",
               p.bb.size());
      // The results gathered in out are dropped here, so the caller never gets a partial list of
      // days.
      return std::unexpected(errors::Str("writing BATCH CONTEXT failed after " + std::to_string(attempts) +
                                         " attempts: key " + key + ": " + errors::NoTraceText(lastErr)));
    }
    lg.Info("successfully wrote BATCH CONTEXT data", "space ID", spaceId.String(), "tenant ID", tenantId.String(),
            "library ID", libId, "key", key, "size", p.bb.size(), "context hash",
            util::encoding::Base64Encode(digest->view()));
    // Both lists grow together, which keeps index i of one matching index i of the other.
    out.maxTs.push_back(p.maxTs);
    out.hashes.emplace_back(digest->begin(), digest->end());
  }
  return out;
}

SinkMaker FabricSinkMaker(FabricSinkDeps deps) {
  // The maker owns deps, so the shared objects live as long as it or a copy does. The library is
  // looked up anew at each call.
  return [deps = std::move(deps)](const format::id::ID& spaceId,
                                  const format::id::ID& tenantId) -> errors::Result<std::shared_ptr<ContextSink>> {
    if (!deps.tenants) return std::unexpected(errors::Str("no tenant context"));
    auto lib = deps.tenants->MapTenantIdToContextLibId(spaceId, tenantId);
    if (!lib) return std::unexpected(lib.error());
    auto h = fabric::FabricEthHandler::MakeFabricContextHandler(deps.kmsTransMan, spaceId, tenantId, *lib, deps.kmsId,
                                                                deps.authority, deps.fabricUrl);
    if (!h) return std::unexpected(h.error());
    return std::make_shared<FabricSink>(*h);
  };
}

}  // namespace vyn::server::ctxwrite
