#pragma once
// ChannelDB: the queue of access charges in "vyn-data".
//
//   "CHAN" space(20) owner(20) channel(20) ts(8, big-endian ms)   72 bytes   a pending charge (RLP detail)
//   "CHAN" owner(20) channel(20) ts(8)                             52 bytes   a legacy pending charge (read only)
//   "CHAX" space owner channel ts                                  72 bytes   a charge whose settlement failed
//   "CHAQ" <the damaged key without its prefix>                              a pending record that could not be
//                                                                             read, set aside for inspection
//   "CHNC" ts(8, big-endian ms) channel(20)                         32 bytes   a user's time stamp in use (empty value)
//   "CHTX" tx hash(32)                                             36 bytes   a settlement transaction in flight:
//                                                                             RLP [signed tx, [charge keys], space]
//
// The owner is the tenant, the channel the user. A charge is recorded once: PutDetail and PutFailed write
// only when the key is absent, the probe and the write made one step under a lock of the store. Every key
// they write holds the user's address, so the locks are striped by user: users do not wait for one another
// (and LevelDB can commit their writes together), while two recordings of one key or one time stamp always
// meet on the same lock.
//
// A request's time stamp is the user's nonce: PutDetail also reserves (time stamp, user) and refuses a charge
// whose pair is reserved, whatever its space and tenant. The reservation outlives the pending record, so a
// signed request cannot be recorded again after its charge was settled (and removed from the queue) or
// while its content's library moves to another tenant. Reservations older than the time window in which
// requests are accepted serve no purpose; PruneNonces drops them.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "eth/common/address.hpp"
#include "src/server/vyn_db/channel_detail.hpp"
#include "src/server/vyn_db/store.hpp"

namespace vyn::server::vyn_db {

inline constexpr std::string_view channelPrefix = "CHAN";
inline constexpr std::string_view channelFailedPrefix = "CHAX";
inline constexpr std::string_view channelAsidePrefix = "CHAQ";
inline constexpr std::string_view channelSentPrefix = "CHTX";
inline constexpr std::string_view channelNoncePrefix = "CHNC";
inline constexpr size_t ChannelKeyLength = 72;
inline constexpr size_t LegacyChannelKeyLength = 52;

struct ChannelRec {
  eth::Address SpaceAddr;
  eth::Address TenantAddr;  // the key's owner
  eth::Address UserAddr;    // the key's channel
  uint64_t TsMillis = 0;
  ChannelDetail Details;
  bool TenantMapped = false;  // set by callers that map a legacy record to its tenant
  eth::Bytes Key;             // the key the record was read from (72 bytes, or 52 for a legacy record)
};

struct ChannelKeyParts {
  eth::Address space, owner, channel;
  uint64_t ts = 0;
};

// A settlement transaction that was signed (and possibly sent) but whose outcome has not been applied to
// the queue yet.
struct Settlement {
  eth::Hash txHash;
  eth::Bytes rawTx;               // the signed transaction as sent
  std::vector<eth::Bytes> keys;   // the pending keys of its charges, in batch order
  eth::Address space;             // the content space (read for legacy keys, which lack it)
};

class ChannelDB : public Store {
 public:
  using Store::Store;

  // Stores the charge and reserves (ts, channel) unless the key exists or the pair is reserved; answers
  // whether either was so (then nothing is written).
  errors::Result<bool> PutDetail(const eth::Address& space, const eth::Address& owner, const eth::Address& channel,
                                 uint64_t ts, const ChannelDetail& detail);
  // The same under the failed prefix.
  errors::Result<bool> PutFailed(const eth::Address& space, const eth::Address& owner, const eth::Address& channel,
                                 uint64_t ts, const ChannelDetail& detail);
  // Removes one pending charge by its 72-byte key; false when it is absent.
  errors::Result<bool> DeleteChannel(const eth::Address& space, const eth::Address& owner,
                                     const eth::Address& channel, uint64_t ts);
  // Removes a pending charge by the key it was read from (legacy records included); false when absent.
  errors::Result<bool> DeleteRecord(const ChannelRec& rec);
  // Removes many pending charges (72-byte keys) in one write.
  errors::Result<void> DeleteBatch(const std::vector<eth::Address>& spaces, const std::vector<eth::Address>& owners,
                                   const std::vector<eth::Address>& channels, const std::vector<uint64_t>& ts);

  // Pending charges in key order, at most maxSize (but the first whenever one exists); legacy records read
  // with defaultSpace. A record that cannot be read is set aside under "CHAQ" and logged, so it does not
  // hold up the records behind it.
  errors::Result<std::vector<ChannelRec>> GetBatch(int maxSize, const eth::Address& defaultSpace);
  // One pending record by its key; none when absent.
  errors::Result<std::optional<ChannelRec>> GetRecord(eth::BytesView key, const eth::Address& defaultSpace);

  struct Balance {
    bool found = false;
    uint64_t maxTs = 0;
    eth::BigInt sum;
  };
  errors::Result<Balance> GetBalance(const eth::Address& space, const eth::Address& owner,
                                     const eth::Address& channel);

  // Whether (ts, channel) is reserved.
  errors::Result<bool> NonceUsed(const eth::Address& channel, uint64_t ts);
  // Drops the reservations of time stamps before beforeTs; answers how many.
  errors::Result<size_t> PruneNonces(uint64_t beforeTs);

  uint64_t CountAll();
  uint64_t countPrefix(std::string_view prefix);
  errors::Result<void> FlushAllChannel() { return flushAllPrefix(channelPrefix); }
  errors::Result<void> flushAllPrefix(std::string_view prefix);

  // Settlements in flight.
  errors::Result<void> PutSettlement(const Settlement& s);
  errors::Result<std::vector<Settlement>> Settlements();
  errors::Result<void> DeleteSettlement(const eth::Hash& txHash);

  // A settlement journal record: its key ("CHTX" tx hash) and its value. The reader takes exactly what the
  // writer writes: the key and the RLP list of three items, each charge key that of a pending charge
  // (72 bytes, or 52 for a legacy one, under "CHAN"), nothing after the list; a record it takes is
  // written again to the same bytes.
  static eth::Bytes settlementKey(const eth::Hash& txHash);
  static eth::Bytes encodeSettlement(const Settlement& s);
  static errors::Result<Settlement> decodeSettlement(eth::BytesView key, eth::BytesView value);

  static eth::Bytes makeChannelKey(std::string_view prefix, const eth::Address& space, const eth::Address& owner,
                                   const eth::Address& channel, uint64_t ts);
  static eth::Bytes makeNonceKey(const eth::Address& channel, uint64_t ts);
  static errors::Result<ChannelKeyParts> crackChannelKey(eth::BytesView key, const eth::Address& defaultSpace);

 private:
  errors::Result<bool> putOnce(std::string_view prefix, const eth::Address& space, const eth::Address& owner,
                               const eth::Address& channel, uint64_t ts, const ChannelDetail& detail,
                               bool reserveNonce);
  errors::Result<void> setAside(eth::BytesView key, eth::BytesView value, const errors::Err& why);

  std::mutex& putLock(const eth::Address& channel);

  // Make the probe and the write of putOnce one step, by the user's address.
  std::array<std::mutex, 64> putMu_;
};

}  // namespace vyn::server::vyn_db
