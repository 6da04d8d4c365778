/*
 * Stores charges under fixed-layout keys and carries them from recording to removal. Pending and
 * failed charges enter through putOnce, which probes and writes under a lock chosen by user.
 * GetBatch and GetRecord decode them and keep the original key in the record, so that DeleteRecord
 * can also remove legacy ones. The settlement journal lives beside the queue under its own prefix:
 * deleting charges leaves the journal alone and the reverse, so callers must order those calls
 * themselves.
 */
#include "src/server/vyn_db/channel_db.hpp"

#include "eth/common/hex.hpp"
#include "eth/rlp/rlp.hpp"
#include "src/log/log.hpp"

namespace vyn::server::vyn_db {

using eth::Address;
using eth::Bytes;
using eth::BytesView;

namespace {

// Most significant byte first, so that keys sort by time: 258 becomes six zero bytes, then 01 02.
// PruneNonces relies on this order to stop early.
void putTs(Bytes& k, uint64_t ts) {
  for (int i = 7; i >= 0; --i) k.push_back(uint8_t(ts >> (8 * i)));
}

// Needs at least 8 bytes and does not check; callers test the key's size first.
uint64_t readTs(BytesView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

Address addrAt(BytesView key, size_t pos) {
  Address a;
  std::copy_n(key.begin() + pos, 20, a.begin());
  return a;
}

}  // namespace

// The time stamp comes last, so one user's charges at one tenant share their first 64 bytes and
// lie together in time order. GetBalance scans exactly that range.
Bytes ChannelDB::makeChannelKey(std::string_view prefix, const Address& space, const Address& owner,
                                const Address& channel, uint64_t ts) {
  Bytes k = concat(prefix, space.view(), owner.view(), channel.view());
  putTs(k, ts);
  return k;
}

// Here the time stamp leads, so that old reservations of all users come first.
Bytes ChannelDB::makeNonceKey(const Address& channel, uint64_t ts) {
  Bytes k = concat(channelNoncePrefix);
  putTs(k, ts);
  k.insert(k.end(), channel.begin(), channel.end());
  return k;
}

// The length alone selects the layout, 72 or 52 bytes; the prefix is not examined. A legacy key
// holds no space, so its fields start 20 bytes earlier and the space is the caller's.
errors::Result<ChannelKeyParts> ChannelDB::crackChannelKey(BytesView key, const Address& defaultSpace) {
  ChannelKeyParts p;
  if (key.size() == ChannelKeyLength) {
    p.space = addrAt(key, 4);
    p.owner = addrAt(key, 24);
    p.channel = addrAt(key, 44);
    p.ts = readTs(key.subspan(64, 8));
    return p;
  }
  if (key.size() == LegacyChannelKeyLength) {
    p.space = defaultSpace;
    p.owner = addrAt(key, 4);
    p.channel = addrAt(key, 24);
    p.ts = readTs(key.subspan(44, 8));
    return p;
  }
  return failText("invalid channel key size: expected " + std::to_string(ChannelKeyLength) + ", actual " +
                  std::to_string(key.size()));
}

// An address ending in 0x12 0xC5 gives 4805, and 4805 % 64 picks lock 5. The choice depends on the
// user alone, so pending and failed recordings of one user share a lock.
std::mutex& ChannelDB::putLock(const Address& channel) {
  // Addresses are hashes: their last bytes are spread evenly.
  return putMu_[(size_t(channel[18]) << 8 | channel[19]) % putMu_.size()];
}

errors::Result<bool> ChannelDB::putOnce(std::string_view prefix, const Address& space, const Address& owner,
                                        const Address& channel, uint64_t ts, const ChannelDetail& detail,
                                        bool reserveNonce) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  // Encoded before the lock is taken: a charge that cannot be encoded touches nothing, and the
  // lock covers database calls only.
  auto value = detail.encode();
  if (!value) return std::unexpected(value.error());
  const Bytes key = makeChannelKey(prefix, space, owner, channel, ts);
  const Bytes nonceKey = reserveNonce ? makeNonceKey(channel, ts) : Bytes{};
  // LevelDB has no compare-and-set: the probes and the write are made one step here, so that of two
  // recordings of one key (or one user's time stamp) exactly one is told it is new.
  std::lock_guard g(putLock(channel));
  auto has = (*d)->has(key);
  if (!has) return failEth(has.error());
  if (*has) return true;
  // A failed charge ignores reservations. If it was pending before, PutDetail has already reserved
  // its time stamp, and testing that would refuse the record.
  if (!reserveNonce) {
    if (auto ok = (*d)->put(key, *value); !ok) return failEth(ok.error());
    return false;
  }
  auto used = (*d)->has(nonceKey);
  if (!used) return failEth(used.error());
  // Same answer as for an existing key; the caller cannot tell the two cases apart.
  if (*used) return true;
  // One batch, so both records appear or neither. A charge without its reservation could be
  // recorded again once removed, and a reservation without its charge would block a charge that
  // was never queued.
  eth::db::Batch b;
  b.put(key, *value);
  b.put(nonceKey, {});
  if (auto ok = (*d)->write(b); !ok) return failEth(ok.error());
  return false;
}

errors::Result<bool> ChannelDB::PutDetail(const Address& space, const Address& owner, const Address& channel,
                                          uint64_t ts, const ChannelDetail& detail) {
  return putOnce(channelPrefix, space, owner, channel, ts, detail, true);
}

errors::Result<bool> ChannelDB::PutFailed(const Address& space, const Address& owner, const Address& channel,
                                          uint64_t ts, const ChannelDetail& detail) {
  return putOnce(channelFailedPrefix, space, owner, channel, ts, detail, false);
}

// Fills in only the key, the one field DeleteRecord reads. The time stamp stays reserved.
errors::Result<bool> ChannelDB::DeleteChannel(const Address& space, const Address& owner, const Address& channel,
                                              uint64_t ts) {
  ChannelRec r;
  r.Key = makeChannelKey(channelPrefix, space, owner, channel, ts);
  return DeleteRecord(r);
}

errors::Result<bool> ChannelDB::DeleteRecord(const ChannelRec& rec) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  // Keeps failed charges, reservations and settlements from being deleted through this method. The
  // size test must come first, since the comparison reads the whole prefix.
  if (rec.Key.size() < kPrefixLength || !std::equal(channelPrefix.begin(), channelPrefix.end(), rec.Key.begin()))
    return failText("invalid channel key: not a pending charge");
  auto has = (*d)->has(rec.Key);
  if (!has) return failEth(has.error());
  if (!*has) return false;
  if (auto ok = (*d)->del(rec.Key); !ok) return failEth(ok.error());
  return true;
}

// Position i of the four vectors describes one charge. The single batch removes all of them or
// none, and an absent key is no error.
errors::Result<void> ChannelDB::DeleteBatch(const std::vector<Address>& spaces, const std::vector<Address>& owners,
                                            const std::vector<Address>& channels, const std::vector<uint64_t>& ts) {
  if (spaces.size() != owners.size() || owners.size() != channels.size() || channels.size() != ts.size())
    return failText("invalid key parameters - length must be equal");
  auto d = db();
  if (!d) return std::unexpected(d.error());
  eth::db::Batch b;
  for (size_t i = 0; i < spaces.size(); ++i) b.del(makeChannelKey(channelPrefix, spaces[i], owners[i], channels[i], ts[i]));
  if (auto ok = (*d)->write(b); !ok) return failEth(ok.error());
  return {};
}

errors::Result<void> ChannelDB::setAside(BytesView key, BytesView value, const errors::Err& why) {
  // The size test keeps subspan within a key that is shorter than the prefix.
  Bytes aside = concat(channelAsidePrefix, key.size() > kPrefixLength ? key.subspan(kPrefixLength) : BytesView{});
  lg().Error("unreadable access charge set aside", "key", eth::toHex0x(key), "error", why);
  // Copy first, delete second: a failure in between leaves the record in both places, and the next
  // GetBatch repeats the move onto the same key.
  if (auto ok = db_->put(aside, value); !ok) return failEth(ok.error());
  if (auto ok = db_->del(key); !ok) return failEth(ok.error());
  return {};
}

// Reads first and moves damaged records afterwards, once the iterator is gone. Damaged records do
// not count towards maxSize. If moving one fails, the error is returned in place of the charges
// already read.
errors::Result<std::vector<ChannelRec>> ChannelDB::GetBatch(int maxSize, const Address& defaultSpace) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  std::vector<ChannelRec> out;
  std::vector<std::tuple<Bytes, Bytes, errors::Err>> damaged;
  {
    auto it = (*d)->newIterator(bytesOf(channelPrefix));
    while (it->next()) {
      auto parts = crackChannelKey(it->key(), defaultSpace);
      // A bad key hands its error on as the detail's error, so both kinds of damage take the same
      // path.
      errors::Result<ChannelDetail> detail =
          parts ? decodeDetailsCompat(it->value()) : errors::Result<ChannelDetail>(std::unexpected(parts.error()));
      if (!detail) {
        // Copied, because the iterator's key and value are replaced by the next step.
        damaged.emplace_back(Bytes(it->key().begin(), it->key().end()), Bytes(it->value().begin(), it->value().end()),
                             detail.error());
        continue;
      }
      ChannelRec r;
      r.SpaceAddr = parts->space;
      r.TenantAddr = parts->owner;
      r.UserAddr = parts->channel;
      r.TsMillis = parts->ts;
      r.Details = std::move(*detail);
      r.Key.assign(it->key().begin(), it->key().end());
      out.push_back(std::move(r));
      // Tested after the append, so a maxSize of zero or less still yields one charge.
      if (out.size() >= size_t(std::max(maxSize, 0))) break;
    }
  }
  for (auto& [k, v, why] : damaged)
    if (auto ok = setAside(k, v, why); !ok) return std::unexpected(ok.error());
  return out;
}

// Unlike GetBatch, an unreadable record is an error here and stays where it is. A key of the wrong
// size fails even when nothing is stored under it.
errors::Result<std::optional<ChannelRec>> ChannelDB::GetRecord(BytesView key, const Address& defaultSpace) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  auto parts = crackChannelKey(key, defaultSpace);
  if (!parts) return std::unexpected(parts.error());
  auto v = (*d)->get(key);
  if (!v) return failEth(v.error());
  if (!*v) return std::optional<ChannelRec>{};
  auto detail = decodeDetailsCompat(**v);
  if (!detail) return std::unexpected(detail.error());
  ChannelRec r;
  r.SpaceAddr = parts->space;
  r.TenantAddr = parts->owner;
  r.UserAddr = parts->channel;
  r.TsMillis = parts->ts;
  r.Details = std::move(*detail);
  r.Key.assign(key.begin(), key.end());
  return std::optional<ChannelRec>(std::move(r));
}

errors::Result<ChannelDB::Balance> ChannelDB::GetBalance(const Address& space, const Address& owner,
                                                         const Address& channel) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  Balance b;
  // These 64 bytes are longer than a whole legacy key, so legacy charges never enter the balance.
  auto it = (*d)->newIterator(concat(channelPrefix, space.view(), owner.view(), channel.view()));
  while (it->next()) {
    auto parts = crackChannelKey(it->key(), space);
    if (!parts) return std::unexpected(parts.error());
    auto detail = decodeDetailsCompat(it->value());
    // One unreadable charge fails the whole call, as leaving it out would understate the sum.
    if (!detail) return std::unexpected(detail.error());
    // Charges of 5 at time 100 and 7 at time 200 give sum 12 and maxTs 200.
    b.sum += detail->Amount;
    b.maxTs = std::max(b.maxTs, parts->ts);
    b.found = true;
  }
  return b;
}

errors::Result<bool> ChannelDB::NonceUsed(const Address& channel, uint64_t ts) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  auto has = (*d)->has(makeNonceKey(channel, ts));
  if (!has) return failEth(has.error());
  return *has;
}

errors::Result<size_t> ChannelDB::PruneNonces(uint64_t beforeTs) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  eth::db::Batch b;
  {
    // Keys run in time-stamp order: stop at the first one to keep.
    auto it = (*d)->newIterator(bytesOf(channelNoncePrefix));
    while (it->next()) {
      // Passes over keys of another size, which may be too short to hold a time stamp.
      if (it->key().size() != kPrefixLength + 8 + 20) continue;
      // The bound itself is kept: with beforeTs 200, a reservation at 100 goes and one at 200
      // stays.
      if (readTs(it->key().subspan(kPrefixLength, 8)) >= beforeTs) break;
      b.del(it->key());
    }
  }
  if (b.count() == 0) return size_t(0);
  if (auto ok = (*d)->write(b); !ok) return failEth(ok.error());
  return b.count();
}

// Counts keys without decoding them, so legacy and unreadable records are included. Zero can also
// mean that there is no open store.
uint64_t ChannelDB::countPrefix(std::string_view prefix) {
  if (!db_) return 0;
  uint64_t n = 0;
  auto it = db_->newIterator(bytesOf(prefix));
  while (it->next()) ++n;
  return n;
}

uint64_t ChannelDB::CountAll() { return countPrefix(channelPrefix); }

// Collects the keys, then deletes them one by one. A failure leaves the remaining records in
// place, and a repeated call carries on with them.
errors::Result<void> ChannelDB::flushAllPrefix(std::string_view prefix) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  std::vector<Bytes> keys;
  {
    auto it = (*d)->newIterator(bytesOf(prefix));
    while (it->next()) keys.emplace_back(it->key().begin(), it->key().end());
  }
  for (auto& k : keys)
    if (auto ok = (*d)->del(k); !ok) return failEth(ok.error());
  return {};
}

Bytes ChannelDB::settlementKey(const eth::Hash& txHash) { return concat(channelSentPrefix, txHash.view()); }

// decodeSettlement reads the items in this same order, so the two must change together.
Bytes ChannelDB::encodeSettlement(const Settlement& s) {
  eth::rlp::Encoder e;
  auto m = e.beginList();
  e.bytes(s.rawTx);
  auto k = e.beginList();
  for (auto& key : s.keys) e.bytes(key);
  e.endList(k);
  e.address(s.space);
  e.endList(m);
  return e.take();
}

errors::Result<Settlement> ChannelDB::decodeSettlement(BytesView key, BytesView value) {
  // Puts the record's key into each error, so that the damaged entry can be found.
  auto bad = [&](const std::string& why) {
    return failText("invalid settlement record " + eth::toHex0x(key) + ": " + why);
  };
  if (key.size() != kPrefixLength + 32 || !std::equal(channelSentPrefix.begin(), channelSentPrefix.end(), key.begin()))
    return bad("key size");
  Settlement s;
  std::copy_n(key.begin() + kPrefixLength, 32, s.txHash.begin());
  auto r = eth::rlp::ListReader::open(value);
  if (!r) return bad(r.error().message);
  auto raw = r->bytes();
  if (!raw) return bad(raw.error().message);
  s.rawTx.assign(raw->begin(), raw->end());
  auto keys = r->list();
  if (!keys) return bad(keys.error().message);
  while (!keys->done()) {
    auto k = keys->bytes();
    if (!k) return bad(k.error().message);
    // The length is tested before the prefix, which also keeps the comparison inside the key.
    const bool pending = (k->size() == ChannelKeyLength || k->size() == LegacyChannelKeyLength) &&
                         std::equal(channelPrefix.begin(), channelPrefix.end(), k->begin());
    if (!pending) return bad("not the key of a pending charge: " + eth::toHex0x(*k));
    s.keys.emplace_back(k->begin(), k->end());
  }
  auto space = r->address();
  if (!space) return bad(space.error().message);
  s.space = *space;
  // Rejects extra items or bytes behind the space.
  if (auto end = r->finish(); !end) return bad(end.error().message);
  return s;
}

errors::Result<void> ChannelDB::PutSettlement(const Settlement& s) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  if (auto ok = (*d)->put(settlementKey(s.txHash), encodeSettlement(s)); !ok) return failEth(ok.error());
  return {};
}

// Results come in order of transaction hash, not of sending. One unreadable record fails the call;
// nothing is set aside as in GetBatch.
errors::Result<std::vector<Settlement>> ChannelDB::Settlements() {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  std::vector<Settlement> out;
  auto it = (*d)->newIterator(bytesOf(channelSentPrefix));
  while (it->next()) {
    auto s = decodeSettlement(it->key(), it->value());
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// No probe first, so deleting an absent settlement succeeds too. The charges it lists stay in the
// queue.
errors::Result<void> ChannelDB::DeleteSettlement(const eth::Hash& txHash) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  if (auto ok = (*d)->del(settlementKey(txHash)); !ok) return failEth(ok.error());
  return {};
}

}  // namespace vyn::server::vyn_db
