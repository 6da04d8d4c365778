/*
 * Obtains content-key records, decrypts them with the KMS authority's ECDH, validates them against
 * the request and keeps them in sharded caches. A request enters at GetConk, which asks the shard
 * of its key and on a miss runs buildConk; that decrypts the caller's text, or the item fetched
 * from the content node, and then compares identifiers. GetReEncryptionKeys builds on GetConk,
 * while GetJWTVerifierConfig goes straight to getFromContentCrypt and uses no cache. The
 * constructor derives the KMS id that both metadata paths end in and fixes the number of shards,
 * which the choice of shard depends on.
 */
#include "src/server/key_man/key_manager.hpp"
#include "src/server/trans/call_abort.hpp"

#include <algorithm>

#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/fabric/bearer.hpp"
#include "src/fabric/fabric_reads.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/kid.hpp"
#include "src/log/log.hpp"

namespace vyn::server::key_man {
namespace {

namespace id = format::id;
using client::concrypt::PrimaryKey;

// The function-local static does the lookup once, on first use, and its initialization is
// thread-safe.
const log::Log& logger() {
  static const log::Log& lg = log::Get("/tamrin/server/key_man");
  return lg;
}

// Shards of the record cache: at most this many, and never more than records.
constexpr std::int64_t kMaxShards = 16;

// Callers get this text as the error message, alone or as the prefix of a longer one, and the
// tests compare it literally.
const char* kValidationFailed = "CONK FAILED content validation check";

// The cache key of a request: the three identifiers' bytes, each behind its length, then what the record is
// built from: the content node's metadata (one tag byte) or the caller's record text (another tag byte and the
// text's digest). A record given by one caller thus never answers a request that names another record, nor
// one that has the node's record read.
std::string cacheKey(const id::ID& space, const id::ID& lib, const id::ID& qid, std::string_view conk) {
  std::string k;
  // Room for three two-byte lengths (6) and a tag byte with a 32-byte digest (33): three 21-byte
  // identifiers need at most 63 + 6 + 33 = 102 bytes.
  k.reserve(space.raw().size() + lib.raw().size() + qid.raw().size() + 6 + 33);
  for (const id::ID* x : {&space, &lib, &qid}) {
    auto n = x->raw().size();
    // The length goes low byte first, so 21 becomes 0x15 0x00. Without it, identifiers that split
    // the same bytes differently would give one key.
    k.push_back(char(n & 0xFF));
    k.push_back(char((n >> 8) & 0xFF));
    k.append(reinterpret_cast<const char*>(x->raw().data()), n);
  }
  if (conk.empty()) {
    k.push_back('n');
  } else {
    k.push_back('t');
    // The digest keeps the key short however long the caller's text is.
    const auto digest = eth::keccak256(conk);
    k.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return k;
}

// The key material of two records is the same.
bool sameKeys(const PrimaryKey& a, const PrimaryKey& b) {
  // The identifiers are left out on purpose: buildConk uses this for legacy records, which have
  // none to compare.
  return a.ClearBlockSize == b.ClearBlockSize && a.SymmKey == b.SymmKey && a.SecretKey == b.SecretKey &&
         a.PublicKey == b.PublicKey;
}

}  // namespace

KeyManager::KeyManager(std::shared_ptr<const auth::SecpAuthorizer> authority,
                       std::shared_ptr<const config::VynSvcConfig> cfg)
    : authority_(std::move(authority)), cfg_(std::move(cfg)) {
  // Reads the member, not the parameter, which has been moved from by now.
  kmsAddr_ = eth::PubkeyToAddress(authority_->GetPublicKey());
  kmsId_ = id::NewID(id::KMS, kmsAddr_.view());
  const std::int64_t maxConk = cfg_->MaxConk;
  const auto maxAge = cfg_->ConkMaxAge.duration();
  if (maxConk > 0 && maxAge.count() > 0) {
    // The shards' sizes add up to MaxConk exactly: it bounds the decrypted records held in all.
    const std::int64_t n = std::min(kMaxShards, maxConk);
    for (std::int64_t i = 0; i < n; ++i) {
      // The first maxConk % n shards take one extra record. With MaxConk 100 there are 16 shards,
      // four of 7 and twelve of 6, 28 + 72 = 100; with MaxConk 5 there are five shards of one
      // record.
      const auto size = static_cast<int>(maxConk / n + (i < maxConk % n ? 1 : 0));
      auto c = Cache::NewExpiringCache(size, maxAge);
      c.WithMode(util::lru::Modes.Decoupled).WithName("conk");
      shards_.push_back(std::move(c));
    }
  }
}

std::shared_ptr<KeyManager> NewKeyManager(std::shared_ptr<const auth::SecpAuthorizer> authority,
                                          std::shared_ptr<const config::VynSvcConfig> cfg) {
  return std::make_shared<KeyManager>(std::move(authority), std::move(cfg));
}

std::string KeyManager::GetEncPublicKey() const {
  auto compressed = eth::CompressPubkey(authority_->GetPublicKey());
  return format::NewKID(format::EthPublicKey, eth::BytesView(compressed.data(), compressed.size())).String();
}

// Requires at least one shard, since the modulo would otherwise divide by zero; GetConk returns
// before this when caching is off. Equal keys land in the same shard, so concurrent misses of one
// record meet there.
KeyManager::Cache& KeyManager::shardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

// The format code receives only an ECDH callback, so the private key is not handed to it.
errors::Result<PrimaryKey> KeyManager::decryptKMSConk(std::string_view conk) const {
  auto rec = format::DecryptKMSConk(conk, [this](eth::BytesView p) { return authority_->ECDH(p); });
  if (!rec) logger().Warn("decryptKMSConk", "error", errors::NoTraceText(rec.error()));
  return rec;
}

errors::Result<eth::Bytes> KeyManager::getFromContentCrypt(std::string_view cryptPath, const id::ID& space,
                                                           const id::ID& lib, const id::ID& qid,
                                                           std::string_view versionHash) const {
  // The token names the object that the version hash belongs to, or qid when no hash is given. The
  // request itself is still addressed to qid.
  id::ID tokenQid = qid;
  if (!versionHash.empty()) {
    auto [h, err] = format::hash::Q.FromString(versionHash);
    if (err) return std::unexpected(err);
    tokenQid = h->ID;
  }
  fabric::TokenMaker token;
  if (cfg_->FabricAuth) {
    token = [this, space, lib, tokenQid]() {
      return fabric::CreateBearerToken(*this, "read-crypt", space, lib, tokenQid);
    };
  }
  if (cfg_->FabricUrl.empty())
    return std::unexpected(errors::Str("cannot get crypt item from fabric - fabric url is not configured"));
  // Outside a unit the fetch runs directly on the calling thread and asks the token maker itself.
  if (!eth::unitAbortFlag()) return fabric::GetFromContentCrypt(lib, qid, cfg_->FabricUrl, cryptPath, versionHash, token);
  // Within a unit the content node's answer is awaited only while the unit lasts: the request runs as its
  // nested work, which holds copies of all it uses (the token is made first, here).
  std::string bearer;
  // The maker captures this, which the nested read must not depend on because it can outlast the
  // call; only the finished string goes along.
  if (token) {
    auto t = token();
    if (!t) return std::unexpected(t.error());
    bearer = std::move(*t);
  }
  // The path and hash arrive as views into the caller's memory, so they are copied into strings
  // that live as long as the read.
  auto read = [lib, qid, url = cfg_->FabricUrl, path = std::string(cryptPath), hash = std::string(versionHash),
               bearer = std::move(bearer)]() -> eth::Result<errors::Result<eth::Bytes>> {
    fabric::TokenMaker given;
    if (!bearer.empty()) given = [bearer] { return errors::Result<std::string>(bearer); };
    // Two results are nested: the outer one tells whether the bounded run finished, the inner one
    // is the fetch's own answer. A refused fetch is therefore an outer success holding an inner
    // error.
    return eth::Result<errors::Result<eth::Bytes>>(std::in_place,
                                                   fabric::GetFromContentCrypt(lib, qid, url, path, hash, given));
  };
  auto r = contentReads_->run<errors::Result<eth::Bytes>>(kContentReadLimit, "content node read", read);
  if (!r) {
    // A stopped unit becomes the call-aborted error; any other failure of the run is reported as a
    // timeout with its message as the reason.
    if (r.error().is(eth::ErrorKind::Stopped)) return std::unexpected(trans::CallAbortedError("content node read"));
    return std::unexpected(errors::E("content node read", errors::K::Timeout, "reason", r.error().message));
  }
  // Removes the outer layer only, so an error from the fetch reaches the caller unchanged.
  return std::move(*r);
}

errors::Result<PrimaryKey> KeyManager::getConkFromFabric(const id::ID& space, const id::ID& lib,
                                                         const id::ID& qid) const {
  auto reply = getFromContentCrypt("tamr.caps." + kmsId_.String(), space, lib, qid, "");
  if (!reply) return std::unexpected(reply.error());
  std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  // Strips the quotes of a JSON string value. A lone quote character stays as it is, and a value
  // of two quotes becomes empty and is reported below as not found. The view points into reply,
  // which must outlive the decryption.
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  logger().Info("received kms meta obj", "metaObj", text);
  if (text.empty())
    return std::unexpected(errors::Str("kms '" + kmsId_.String() + "' conk string not found in content metadata: " +
                                       lib.String() + ", " + qid.String()));
  return decryptKMSConk(text);
}

errors::Result<ConkPtr> KeyManager::buildConk(const id::ID& space, const id::ID& lib, const id::ID& qid,
                                              std::string_view conk) const {
  auto rec = conk.empty() ? getConkFromFabric(space, lib, qid) : decryptKMSConk(conk);
  if (!rec) {
    logger().Warn("failed to get conk from fabric", "space_id", space, "lib_id", lib, "q_id", qid, "error",
                  errors::NoTraceText(rec.error()));
    return std::unexpected(rec.error());
  }
  // Identifiers are compared only when the record holds both; otherwise it takes the legacy
  // branch.
  if (!rec->SpaceId.IsNil() && !rec->Qid.IsNil()) {
    if (rec->SpaceId != space || rec->Qid != qid) {
      logger().Warn(kValidationFailed, "conk SID", rec->SpaceId, "conk QID", rec->Qid, "req SID", space, "req QID",
                    qid);
      return std::unexpected(errors::Str(kValidationFailed));
    }
    if (logger().IsDebug()) logger().Debug("successful CONK content ID validation", "req SID", space, "req QID", qid);
  } else {
    if (logger().IsDebug()) logger().Debug("got legacy CONK with no content ID's", "req SID", space, "req QID", qid);
    // With no caller text the record has just been read from the object itself, so a second read
    // would confirm nothing.
    if (!conk.empty()) {
      // A legacy record from the caller names no content: only the object's own record is accepted.
      auto stored = getConkFromFabric(space, lib, qid);
      if (!stored) {
        logger().Warn(kValidationFailed, "reason", "legacy record not confirmed by the content node", "req SID",
                      space, "req QID", qid, "error", errors::NoTraceText(stored.error()));
        return std::unexpected(errors::Str(std::string(kValidationFailed) +
                                           ": legacy record not confirmed by the content node: " +
                                           errors::NoTraceText(stored.error())));
      }
      // Compares decrypted keys, not texts, because encrypting the same record twice yields
      // different texts.
      if (!sameKeys(*stored, *rec)) {
        logger().Warn(kValidationFailed, "reason", "legacy record is not the content's own", "req SID", space,
                      "req QID", qid);
        return std::unexpected(errors::Str(kValidationFailed));
      }
    }
  }
  // Cache and requests share one immutable record, so eviction never pulls it from under a request
  // still using it.
  return std::make_shared<const PrimaryKey>(std::move(*rec));
}

errors::Result<ConkPtr> KeyManager::GetConk(const id::ID& space, const id::ID& lib, const id::ID& qid,
                                            std::string_view conk) {
  if (logger().IsDebug())
    logger().Debug("getConk", "space_id", space, "lib_id", lib, "q_id", qid, "conk", std::string(conk));
  // Without shards each request builds its record anew, and shardOf must not be reached.
  if (shards_.empty()) return buildConk(space, lib, qid, conk);
  const std::string key = cacheKey(space, lib, qid, conk);
  Cache& shard = shardOf(key);
  if (auto hit = shard.Get(key)) return std::move(*hit);
  // Concurrent misses of one key wait for a single build and share its pointer: eight threads
  // asking for the same object cause one ECDH step. An error is returned but not stored, so the
  // next request tries again.
  auto got = shard.GetOrCreate(key, [&]() { return buildConk(space, lib, qid, conk); });
  if (!got) return std::unexpected(got.error());
  return std::move(got->value);
}

errors::Result<format::JWTVerifierConfig> KeyManager::GetJWTVerifierConfig(const id::ID& space, const id::ID& group,
                                                                           std::string_view versionHash) {
  // Only the type code changes here: the library carries the space's address bytes, and the object
  // below carries the group's.
  const id::ID lib = id::NewID(id::QLib, space.Bytes());
  const id::ID obj = id::NewID(id::Q, group.Bytes());
  // Nothing is cached on this path, so a changed configuration is seen by the next call.
  auto reply = getFromContentCrypt("tamr.jwtv." + kmsId_.String(), space, lib, obj, versionHash);
  if (!reply) return std::unexpected(reply.error());
  std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  return format::DecryptJWTVerifierConfig(text, [this](eth::BytesView p) { return authority_->ECDH(p); });
}

errors::Result<format::ReEncryptionKeys> KeyManager::GetReEncryptionKeys(const id::ID& space, const id::ID& lib,
                                                                         const id::ID& qid,
                                                                         std::string_view targetText,
                                                                         std::string_view conk) {
  auto target = format::ParseTargetPublicKey(targetText);
  if (!target) return std::unexpected(target.error());
  auto rec = GetConk(space, lib, qid, conk);
  if (!rec) return std::unexpected(rec.error());
  // The local rec holds a reference to the record until the keys are made, even if the cache drops
  // its entry meanwhile.
  return format::MakeReEncryptionKeys(**rec, *target, targetText);
}

}  // namespace vyn::server::key_man
