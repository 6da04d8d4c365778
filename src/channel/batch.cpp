/*
 * Drains the queue of pending access charges in two stages. GetChannelTenantGroups drops old
 * time-stamp reservations, reads up to batchSize charges, splits them by tenant and then by space,
 * and gives each group to a ContentBatch. Process then works in a fixed order: storeBatchContext
 * files the context maps and yields one hash per record, the stored signatures are checked, and
 * SettleCharges receives records and hashes matched by index. An error before SettleCharges means
 * nothing of that batch was settled, though its context may already be written.
 */
#include "src/channel/batch.hpp"

#include <algorithm>
#include <chrono>

#include "src/channel/content_request.hpp"
#include "src/channel/detail.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/guarantor_batch.hpp"
#include "src/server/trans/settle.hpp"

namespace vyn::channel {

namespace id = format::id;
using detail::fail;
using eth::Address;
using server::vyn_db::ChannelRec;

namespace {

std::string joined(const std::vector<std::string>& xs) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) out += (i ? "," : "") + xs[i];
  return out;
}

// Reservations of time stamps are kept this long beyond the window in which requests are accepted.
constexpr int64_t kNonceGraceMillis = 3'600'000;

}  // namespace

// A null lg selects the default logger. Only the pointer is kept, so a logger passed in must
// outlive the batch.
ContentBatch::ContentBatch(server::trans::TransManPtr kmsTransMan, std::shared_ptr<server::vyn_db::ChannelDB> channelDB,
                           WriteContextBatch writeContextBatch, Address spaceAddress, Address tenantAddress,
                           std::vector<ChannelRec> recs, const log::Log* lg)
    : kmsTransMan_(std::move(kmsTransMan)),
      channelDB_(std::move(channelDB)),
      writeContextBatch_(std::move(writeContextBatch)),
      spaceAddress_(spaceAddress),
      tenantAddress_(tenantAddress),
      recs_(std::move(recs)),
      log_(lg ? lg : &log::Default()) {}

id::ID ContentBatch::GetSpaceId() const { return id::NewID(id::QSpace, spaceAddress_.view()); }
id::ID ContentBatch::GetTenantId() const { return id::NewID(id::Tenant, tenantAddress_.view()); }

// Each record with context gets the hash of the earliest partition whose largest time stamp is not
// below its own. With partitions ending at 200 and 100, sorted to 100 and 200, a record at 150
// takes the hash of 200 and one at 250 keeps zero.
errors::Result<std::vector<eth::Hash>> ContentBatch::storeBatchContext() const {
  BatchContexts filed;
  for (const auto& r : recs_) {
    auto m = r.Details.ContextMap();
    // The key is user and time stamp alone, so if two records share both, the later map replaces
    // the earlier one.
    if (!m.empty()) filed[ethutils::ContextKey{r.UserAddr, r.TsMillis}] = std::move(m);
  }
  // A writer is required even when no record has context; it is then called with an empty map.
  if (!writeContextBatch_) return fail("no context writer for the batch");
  auto parts = writeContextBatch_(GetSpaceId(), GetTenantId(), filed);
  if (!parts) return std::unexpected(parts.error());
  if (parts->maxTs.size() != parts->hashes.size())
    return fail("invalid context partitions - " + std::to_string(parts->maxTs.size()) + " time stamps, " +
                std::to_string(parts->hashes.size()) + " hashes");
  // The pairs point into parts->hashes, which must stay unchanged until the copying below is done.
  std::vector<std::pair<uint64_t, const eth::Bytes*>> sorted;
  for (size_t i = 0; i < parts->maxTs.size(); ++i) sorted.emplace_back(parts->maxTs[i], &parts->hashes[i]);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });

  std::vector<eth::Hash> out(recs_.size());
  for (size_t i = 0; i < recs_.size(); ++i) {
    // A record without context may still lie in a partition's time range; this test keeps its hash
    // zero.
    if (!filed.contains(ethutils::ContextKey{recs_[i].UserAddr, recs_[i].TsMillis})) continue;
    // The key test alone would let through a record without context that shares user and time
    // stamp with one that has some.
    if (recs_[i].Details.CtxKeys.empty()) continue;
    auto it = std::find_if(sorted.begin(), sorted.end(), [&](auto& p) { return p.first >= recs_[i].TsMillis; });
    if (it == sorted.end()) continue;
    const eth::Bytes& h = *it->second;
    // Takes at most 32 bytes: a 40-byte hash loses its last 8, a 2-byte one is followed by 30
    // zeros.
    std::copy_n(h.begin(), std::min<size_t>(h.size(), 32), out[i].begin());
  }
  return out;
}

errors::Result<std::vector<int64_t>> ContentBatch::Process() {
  // Comes first because settlement needs the hashes. A run that fails further down has already
  // filed the context, so the writer can be called again for the same records.
  auto hashes = storeBatchContext();
  if (!hashes) {
    lg().Warn("STORE BATCH CONTEXT failed", "space ID", GetSpaceId().String(), "tenant ID", GetTenantId().String(),
              "error", hashes.error());
    return std::unexpected(hashes.error());
  }
  for (const auto& r : recs_) {
    if (r.Details.Sig.empty()) continue;  // charges without a signed request (one-time codes, ID tokens)
    // Recomputed from the stored fields. One mismatch ends the whole batch, and since the loop
    // finishes before SettleCharges, no record ahead of the bad one is settled either.
    auto signer = getSignerAddressFromChit(r.UserAddr, r.Details.To, r.Details.Amount, int64_t(r.TsMillis),
                                           r.Details.Sig);
    if (!signer) return std::unexpected(signer.error());
    if (*signer != r.UserAddr)
      return fail("stored signature is not compatible with derived value: " + signer->hex() + ", " +
                  r.UserAddr.hex());
  }
  if (!kmsTransMan_) return fail("should not be in batch processing when instance is not a configured KMS: " +
                                 std::to_string(recs_.size()) + " batch size");
  auto statuses = server::trans::SettleCharges(*kmsTransMan_, *channelDB_, spaceAddress_, recs_, *hashes);
  if (!statuses) {
    lg().Warn("failed to PROCESS BATCH", "space ID", GetSpaceId().String(), "tenant ID", GetTenantId().String(),
              "error", statuses.error());
    return std::unexpected(statuses.error());
  }
  size_t failed = 0;
  // Each comparison adds 0 or 1: 100 settled and 50 with status 1000 give 50. Skipped records are
  // not failures, and failures do not turn the result into an error; callers must read the
  // statuses.
  for (int64_t s : *statuses) failed += s != server::trans::BatchStatusSettled && s != server::trans::BatchStatusSkipped;
  if (failed > 0)
    lg().Warn("partial failures in PROCESS BATCH - failed transactions saved", "count failed", failed,
              "cnt proc status", statuses->size());
  return statuses;
}

std::map<Address, std::vector<ChannelRec>> groupByTenantAddress(std::vector<ChannelRec> recs,
                                                                const MapToTenantAddr& mapToTenantAddr,
                                                                const log::Log& lg) {
  std::map<Address, std::vector<ChannelRec>> out;
  size_t mapped = 0, errs = 0;
  for (auto& r : recs) {
    // Without a mapper, legacy records stay grouped under their user.
    if (mapToTenantAddr && r.TenantAddr == r.UserAddr) {
      auto t = mapToTenantAddr(r.Details.To);
      if (t) {
        r.TenantAddr = *t;
        r.TenantMapped = true;
      } else {
        ++errs;
      }
      // Counts attempts, failed ones included: three legacy records with one unknown content log 3
      // mapped and 1 error.
      ++mapped;
    }
    out[r.TenantAddr].push_back(std::move(r));
  }
  if (mapped > 0) lg.Info("MAPPED legacy channel records to TENANT", "cnt mapped", mapped, "cnt errors", errs);
  return out;
}

errors::Result<std::vector<ContentBatch>> GetChannelTenantGroups(
    int batchSize, std::shared_ptr<server::vyn_db::ChannelDB> channelDB, server::trans::TransManPtr kmsTransMan,
    const Address& defaultSpaceAddress, WriteContextBatch writeContextBatch, MapToTenantAddr mapToTenantAddr,
    const log::Log* lgp) {
  const log::Log& lg = lgp ? *lgp : log::Default();
  if (!kmsTransMan)
    return fail("should not be in batch processing when instance is not a configured KMS: " +
                std::to_string(batchSize) + " batch size");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A reservation must outlast the time in which its request would still be accepted, or the
  // request could be charged twice. With a window of 3 days, the hour of grace makes the cut 73
  // hours ago.
  const int64_t cut = now - TimestampWindowMillis - kNonceGraceMillis;
  // A negative cut would become a huge number in the unsigned cast below.
  if (cut > 0) {
    auto pruned = channelDB->PruneNonces(uint64_t(cut));
    if (!pruned) return std::unexpected(pruned.error());
    if (*pruned > 0) lg.Debug("dropped expired access-request nonces", "count", *pruned);
  }
  auto recs = channelDB->GetBatch(batchSize, defaultSpaceAddress);
  if (!recs) return std::unexpected(recs.error());
  std::vector<ContentBatch> out;
  if (recs->empty()) return out;
  auto groups = groupByTenantAddress(std::move(*recs), mapToTenantAddr, lg);
  std::vector<std::string> spaceIds, tenantIds;
  for (auto& [tenant, list] : groups) {
    if (list.empty()) return fail("should not happen - empty tenant group");
    // A batch is settled on the content factory of one space: a tenant's records of another space (which
    // only a damaged or legacy record could give) form a batch of their own.
    std::vector<std::pair<Address, std::vector<ChannelRec>>> bySpace;
    for (auto& r : list) {
      auto it = std::find_if(bySpace.begin(), bySpace.end(), [&](auto& p) { return p.first == r.SpaceAddr; });
      // The insertion may move the vector's elements, so the iterator it returns must replace the
      // old one.
      if (it == bySpace.end()) it = bySpace.insert(bySpace.end(), {r.SpaceAddr, {}});
      it->second.push_back(std::move(r));
    }
    for (auto& [space, recs] : bySpace) {
      // Both ID lists grow together, so the nth tenant in the log line belongs to the nth space,
      // and a tenant with two spaces appears twice.
      tenantIds.push_back(id::NewID(id::Tenant, tenant.view()).String());
      spaceIds.push_back(id::NewID(id::QSpace, space.view()).String());
      out.emplace_back(kmsTransMan, channelDB, writeContextBatch, space, tenant, std::move(recs), lgp);
    }
  }
  lg.Info("found BATCH FLUSH group space", "space IDs", joined(spaceIds), "tenant IDs", joined(tenantIds));
  return out;
}

}  // namespace vyn::channel
