#pragma once
// Settlement of queued access charges. A flush run reads up to a number of pending charges, files charges
// of the older layout (tenant = user) under the tenant of their content, and splits them into one batch per
// tenant (ContentBatch). Processing a batch writes the charges' context data through the context writer,
// checks every stored signature once more, and settles the charges on the space's content factory through
// the KMS account, exactly once (server/trans/settle.hpp): settled charges leave the queue, those a mined
// transaction did not record are kept as failed charges with their status, and those whose transaction
// could not be sent stay queued (the batch then fails, so the run reports it).
//
// Runs only inside the node's batch flush, one run at a time; request handlers keep adding charges
// meanwhile (a charge added during a run is in its batch or left for the next).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/ethutils/context_key.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/trans_man.hpp"
#include "src/server/vyn_db/channel_db.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::channel {

// The context maps of the charges, by {user, time stamp}.
using BatchContexts = std::unordered_map<ethutils::ContextKey, std::map<std::string, std::string>>;
// What the context writer wrote: one entry per partition (one calendar day each, disjoint and consecutive),
// the largest charge time stamp in it and the partition's content hash.
struct ContextPartitions {
  std::vector<uint64_t> maxTs;
  std::vector<eth::Bytes> hashes;
};
using WriteContextBatch = std::function<errors::Result<ContextPartitions>(
    const format::id::ID& spaceId, const format::id::ID& tenantId, const BatchContexts& contexts)>;
// The tenant of a content object (legacy charges).
using MapToTenantAddr = std::function<errors::Result<eth::Address>(const eth::Address& content)>;

class ContentBatch {
 public:
  ContentBatch(server::trans::TransManPtr kmsTransMan, std::shared_ptr<server::vyn_db::ChannelDB> channelDB,
               WriteContextBatch writeContextBatch, eth::Address spaceAddress, eth::Address tenantAddress,
               std::vector<server::vyn_db::ChannelRec> recs, const log::Log* lg = nullptr);

  size_t BatchSize() const { return recs_.size(); }
  const eth::Address& GetSpaceAddress() const { return spaceAddress_; }
  format::id::ID GetSpaceId() const;
  const eth::Address& GetTenant() const { return tenantAddress_; }
  format::id::ID GetTenantId() const;
  const std::vector<server::vyn_db::ChannelRec>& Records() const { return recs_; }

  // One 32-byte context hash per record, in record order: the hash of the partition holding the record's
  // context, zero for a record without context or without a partition that covers its time stamp.
  errors::Result<std::vector<eth::Hash>> storeBatchContext() const;

  // Settles the batch; one status per record (0 settled, 1000 and others failed and kept, -1 left alone
  // because an earlier settlement of it is still in flight). On an error the records not settled stay
  // queued; when only some chunks could not be sent, the others were settled all the same.
  errors::Result<std::vector<int64_t>> Process();

 private:
  const log::Log& lg() const { return *log_; }

  server::trans::TransManPtr kmsTransMan_;
  std::shared_ptr<server::vyn_db::ChannelDB> channelDB_;
  WriteContextBatch writeContextBatch_;
  eth::Address spaceAddress_;
  eth::Address tenantAddress_;
  std::vector<server::vyn_db::ChannelRec> recs_;
  const log::Log* log_;
};

// The records by tenant address, each list in input order. With a mapper, a legacy record (tenant = user)
// is filed under its content's tenant (TenantMapped set; its key stays the one it was read from); one that
// cannot be mapped stays under its user.
std::map<eth::Address, std::vector<server::vyn_db::ChannelRec>> groupByTenantAddress(
    std::vector<server::vyn_db::ChannelRec> recs, const MapToTenantAddr& mapToTenantAddr, const log::Log& lg);

// Reads the first batchSize pending charges over all spaces (legacy records in defaultSpaceAddress) and
// groups them by tenant; batches of every space are returned (the flush settles those of its space). Also
// drops the time-stamp reservations of the queue that are too old to matter.
errors::Result<std::vector<ContentBatch>> GetChannelTenantGroups(
    int batchSize, std::shared_ptr<server::vyn_db::ChannelDB> channelDB, server::trans::TransManPtr kmsTransMan,
    const eth::Address& defaultSpaceAddress, WriteContextBatch writeContextBatch, MapToTenantAddr mapToTenantAddr,
    const log::Log* lg = nullptr);

}  // namespace vyn::channel
