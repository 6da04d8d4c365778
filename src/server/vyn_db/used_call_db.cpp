/*
 * Writes and reads time-stamped call records through batches that delete expired ones along the
 * way. Put and Load share scan, which walks the prefix in key order and fills a batch. Put bounds
 * the deletions and adds its own record, while Load visits the live records and writes only when
 * something has to go.
 */
#include "src/server/vyn_db/used_call_db.hpp"

#include <algorithm>

namespace vyn::server::vyn_db {

namespace {

constexpr size_t kKeySize = 4 + 8 + 32;

// Flipping the sign bit makes unsigned byte order follow signed order: -1 becomes 0x7FFF...FF and
// 0 becomes 0x8000...00, so -1 sorts first.
uint64_t orderedStamp(int64_t ms) { return uint64_t(ms) ^ (uint64_t(1) << 63); }
int64_t stampOf(eth::BytesView key) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | key[4 + i];
  return int64_t(v ^ (uint64_t(1) << 63));
}

// Adds to the batch the deletion of the records stamped before dropBefore (at most limit of them, when
// given), and visits the others.
void scan(const eth::db::KeyValueStore& db, int64_t dropBefore, eth::db::Batch& batch, size_t limit,
          const UsedCallDB::Visitor* visit) {
  auto it = db.newIterator(bytesOf(usedCallPrefix));
  while (it->next()) {
    const eth::BytesView key = it->key();
    // Checked first, since stampOf and the copy below read fixed offsets up to byte 43.
    if (key.size() != kKeySize) {
      batch.del(key);
    } else if (stampOf(key) < dropBefore) {
      batch.del(key);
    } else if (!visit) {
      break;  // records sort by stamp: no expired one follows
    } else {
      UsedCallDB::CallKey call;
      std::copy_n(key.begin() + 12, 32, call.begin());
      (*visit)(call, stampOf(key));
    }
    // A limit of 0 means no bound, as Load passes.
    if (limit && batch.count() >= limit) break;
  }
}

}  // namespace

eth::Bytes UsedCallDB::makeKey(const CallKey& call, int64_t stampMillis) {
  uint8_t stamp[8];
  const uint64_t v = orderedStamp(stampMillis);
  for (size_t i = 0; i < 8; ++i) stamp[i] = uint8_t(v >> (56 - 8 * i));
  return concat(usedCallPrefix, eth::BytesView(stamp, 8), eth::BytesView(call.data(), call.size()));
}

errors::Result<void> UsedCallDB::Put(const CallKey& call, int64_t stampMillis, int64_t dropBefore) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  eth::db::Batch batch;
  scan(**d, dropBefore, batch, kDropPerWrite, nullptr);
  batch.put(makeKey(call, stampMillis), {});
  if (auto ok = (*d)->write(batch); !ok) return failEth(ok.error());
  return {};
}

errors::Result<void> UsedCallDB::Load(int64_t dropBefore, const Visitor& visit) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  eth::db::Batch batch;
  scan(**d, dropBefore, batch, 0, &visit);
  if (batch.count() == 0) return {};
  if (auto ok = (*d)->write(batch); !ok) return failEth(ok.error());
  return {};
}

}  // namespace vyn::server::vyn_db
