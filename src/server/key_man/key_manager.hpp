#pragma once
// The KMS of a node as its callers see it: the node's KMS authority (every authority operation is forwarded,
// so a KeyManager stands wherever a SecpAuthorizer is expected) plus what needs the content nodes: the
// content-key record of a content object, given by the caller or read from the object's crypt metadata
// ("tamr.caps.<kms id>"), decrypted with the KMS key, checked against the request and cached; a group's
// JWT-verifier configuration ("tamr.jwtv.<kms id>"); and the KMS identity.
//
// Which records are accepted for a requested content object:
//   - a record that names a space and a content object must name the requested ones;
//   - a record that names neither (a legacy record) carries nothing to check, so it is accepted only as the
//     object's own: read from the object's metadata on the content node, or, when the caller passes it,
//     equal in its keys to the one stored there. Otherwise any caller with rights on one object could have
//     the key of another object's legacy record released by passing that record.
// The library is never compared.
//
// Cache: records by (space, library, content, source), each kept ConkMaxAge (10 minutes) from its creation, at most
// MaxConk (100) of them in all, least recently used first out; none when either setting is 0 or less. The
// cache is split into shards by key, each a least-recently-used cache with its own lock, whose sizes add up
// to MaxConk. A miss takes a lock of its own key only: concurrent misses of one object build its record once
// (when that succeeds), others build in parallel; a failed build is not cached. The source names what an
// entry was built from: "read from the content node" (no record text in the request) or the digest of the
// caller's record text. A request is answered only from an entry of its own source: a record text that differs
// from a cached one is decrypted and validated for itself, so a record planted by one caller never answers
// another caller who passes the real record or none. The cache is the only holder of decrypted records beside
// the requests using them: no copy outlives its entry.
//
// Fixed after construction apart from the cache; safe for use by any number of tasks.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/address.hpp"
#include "src/auth/authorizer.hpp"
#include "src/client/concrypt/concrypt.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/format/kms_item.hpp"
#include "src/format/reencryption.hpp"
#include "src/server/config/config.hpp"
#include "src/server/trans/bounded_call.hpp"
#include "src/utc/utc.hpp"
#include "src/util/lru/expiring.hpp"

namespace vyn::server::key_man {

using ConkPtr = std::shared_ptr<const client::concrypt::PrimaryKey>;

class KeyManager final : public auth::SecpAuthorizer {
 public:
  KeyManager(std::shared_ptr<const auth::SecpAuthorizer> authority, std::shared_ptr<const config::VynSvcConfig> cfg);

  // "kepk" key-id text of the 33-byte compressed KMS public key.
  std::string GetEncPublicKey() const;
  // Code 11 ("ikms") followed by the KMS address.
  const format::id::ID& GetKMSId() const { return kmsId_; }
  const eth::Address& GetKMSAddr() const { return kmsAddr_; }
  const eth::Address& GetAddress() const { return kmsAddr_; }

  // The content-key record of the content object: from the cache, or decrypted from the record text when
  // one is given, else from the record in the object's crypt metadata, then validated for the request.
  errors::Result<ConkPtr> GetConk(const format::id::ID& space, const format::id::ID& lib, const format::id::ID& qid,
                                  std::string_view conk);

  // The JWT-verifier configuration of a group, read from the group's own content object in the library of
  // the space's address, optionally of one version.
  errors::Result<format::JWTVerifierConfig> GetJWTVerifierConfig(const format::id::ID& space,
                                                                 const format::id::ID& group,
                                                                 std::string_view versionHash);

  // The re-encryption key for the reader's target public key and the content's symmetric key, as key-id
  // texts. The target is checked before the record is looked up.
  errors::Result<format::ReEncryptionKeys> GetReEncryptionKeys(const format::id::ID& space, const format::id::ID& lib,
                                                               const format::id::ID& qid, std::string_view targetText,
                                                               std::string_view conk);

  // ---- the authority's operations ----
  errors::Result<format::authtoken::TokenPtr> AuthorizeDirect(const format::id::ID& sid, const format::id::ID& lid,
                                                             const format::id::ID& qid, std::string_view userId,
                                                             std::string_view grant, std::int64_t issuedAtMillis,
                                                             const errors::MapPtr& ctx) const override {
    return authority_->AuthorizeDirect(sid, lid, qid, userId, grant, issuedAtMillis, ctx);
  }
  errors::Result<format::authtoken::TokenPtr> AuthorizePlainToken(const format::id::ID& sid, const format::id::ID& lid,
                                                                 const format::id::ID& qid, std::string_view userId,
                                                                 std::int64_t issuedAtMillis,
                                                                 const errors::MapPtr& ctx) const override {
    return authority_->AuthorizePlainToken(sid, lid, qid, userId, issuedAtMillis, ctx);
  }
  bool ValidateTrustAddress(const eth::Address& a) const override { return authority_->ValidateTrustAddress(a); }
  errors::Result<eth::Bytes> ECDH(eth::BytesView point) const override { return authority_->ECDH(point); }
  errors::Result<eth::PublicKey> ExternalUserPublicKey(eth::BytesView issuer, eth::BytesView identity) const override {
    return authority_->ExternalUserPublicKey(issuer, identity);
  }
  errors::Result<eth::Bytes> ExternalUserSign(eth::BytesView issuer, eth::BytesView identity,
                                              eth::BytesView digest) const override {
    return authority_->ExternalUserSign(issuer, identity, digest);
  }
  errors::Result<eth::PrivateKey> ExtractExternalUserKey(eth::BytesView issuer, eth::BytesView identity) const override {
    return authority_->ExtractExternalUserKey(issuer, identity);
  }
  errors::Result<eth::Address> GetIssuerAddress(eth::BytesView issuer) const override {
    return authority_->GetIssuerAddress(issuer);
  }
  eth::PublicKey GetPublicKey() const override { return authority_->GetPublicKey(); }
  errors::Result<eth::Bytes> Sign(eth::BytesView digest) const override { return authority_->Sign(digest); }

  const auth::SecpAuthorizer& Authority() const { return *authority_; }
  const config::VynSvcConfig& Config() const { return *cfg_; }
  // Whether records are cached (MaxConk and ConkMaxAge both positive).
  bool Caching() const { return !shards_.empty(); }

 private:
  using Cache = util::lru::ExpiringCache<std::string, ConkPtr>;

  errors::Result<client::concrypt::PrimaryKey> decryptKMSConk(std::string_view conk) const;
  errors::Result<eth::Bytes> getFromContentCrypt(std::string_view cryptPath, const format::id::ID& space,
                                                 const format::id::ID& lib, const format::id::ID& qid,
                                                 std::string_view versionHash) const;
  errors::Result<client::concrypt::PrimaryKey> getConkFromFabric(const format::id::ID& space, const format::id::ID& lib,
                                                                 const format::id::ID& qid) const;
  // Reads and validates the record for the request.
  errors::Result<ConkPtr> buildConk(const format::id::ID& space, const format::id::ID& lib, const format::id::ID& qid,
                                    std::string_view conk) const;
  Cache& shardOf(const std::string& key);

  std::shared_ptr<const auth::SecpAuthorizer> authority_;
  std::shared_ptr<const config::VynSvcConfig> cfg_;
  std::vector<Cache> shards_;  // empty: no cache
  format::id::ID kmsId_;
  eth::Address kmsAddr_;
  // Content-node reads made within a call, which ends them at its limit (the HTTP client's own limits
  // bound the requests left behind).
  static constexpr std::chrono::minutes kContentReadLimit{5};
  std::shared_ptr<trans::BoundedCalls> contentReads_ = std::make_shared<trans::BoundedCalls>(8);
};

std::shared_ptr<KeyManager> NewKeyManager(std::shared_ptr<const auth::SecpAuthorizer> authority,
                                          std::shared_ptr<const config::VynSvcConfig> cfg);

}  // namespace vyn::server::key_man
