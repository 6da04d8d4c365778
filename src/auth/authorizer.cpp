/*
 * Builds access tokens and signs them with the key behind a trust provider, and recovers the
 * signing address from a signature. Both kinds of token are filled in first and then go through
 * signToken, since the signature has to cover the finished claims. The address is derived once in
 * the constructor and is used for each token signed. Nothing here changes after construction,
 * apart from settings that the owner of the shared configuration may alter.
 */
#include "src/auth/authorizer.hpp"

#include <chrono>

#include "src/log/log.hpp"
#include "src/utc/utc.hpp"

namespace vyn::auth {
namespace at = format::authtoken;

namespace {

const log::Log& logger() {
  static const log::Log& lg = log::Get("/tamrin/auth");
  return lg;
}

// The context of a token: a copy of the caller's map when it has an entry, else none.
errors::MapPtr tokenContext(const errors::MapPtr& ctx) {
  // A null and an empty map both give no context, so the two cases yield the same token.
  if (!ctx || ctx->empty()) return nullptr;
  return std::make_shared<errors::Map>(*ctx);
}

}  // namespace

// The provider must not be null. The address is read through the member, because the parameter has
// already been moved from; this relies on provider_ being declared before addr_.
authorizer::authorizer(std::shared_ptr<const SecpTrustProvider> provider, std::shared_ptr<const AuthConfig> cfg)
    : provider_(std::move(provider)), cfg_(std::move(cfg)), addr_(eth::PubkeyToAddress(provider_->GetPublicKey())) {
  if (!cfg_) {
    auto defaults = std::make_shared<AuthConfig>();
    defaults->InitDefaults();
    cfg_ = std::move(defaults);
  }
}

std::shared_ptr<SecpAuthorizer> NewSecpAuthorizer(std::shared_ptr<const SecpTrustProvider> provider,
                                                  std::shared_ptr<const AuthConfig> cfg) {
  return std::make_shared<authorizer>(std::move(provider), std::move(cfg));
}

errors::Result<at::TokenPtr> authorizer::signToken(at::TokenPtr t) const {
  // The token hands its digest to the callback, so the private key stays with the provider. A null
  // error means success.
  auto err = t->SignWithFunc(addr_, [this](eth::BytesView digest) { return provider_->Sign(digest); });
  if (err) return std::unexpected(err);
  return t;
}

errors::Result<at::TokenPtr> authorizer::AuthorizeDirect(const format::id::ID& sid, const format::id::ID& lid,
                                                         const format::id::ID& qid, std::string_view userId,
                                                         std::string_view grant, std::int64_t issuedAtMillis,
                                                         const errors::MapPtr& ctx) const {
  auto t = at::New(at::Types.StateChannel(), at::Formats.Json(), at::SigTypes.ES256K());
  t->SID = sid;
  t->LID = lid;
  t->QID = qid;
  t->Subject = std::string(userId);
  t->Grant = std::string(grant);
  t->IssuedAt = utc::UTC::UnixMilli(issuedAtMillis);
  // The lifetime is read on each call. Issued at 1000 ms with a lifetime of 60 seconds, the token
  // expires at 61000 ms.
  t->Expires = t->IssuedAt.Add(std::chrono::seconds(cfg_->TokenExpiration));
  t->Ctx = tokenContext(ctx);
  return signToken(std::move(t));
}

errors::Result<at::TokenPtr> authorizer::AuthorizePlainToken(const format::id::ID& sid, const format::id::ID& lid,
                                                             const format::id::ID& qid, std::string_view,
                                                             std::int64_t, const errors::MapPtr& ctx) const {
  // Subject, grant and times are left as New sets them, so calls that differ only in user or time
  // produce the same claims.
  auto t = at::New(at::Types.Plain(), at::Formats.Json(), at::SigTypes.ES256K());
  t->SID = sid;
  t->LID = lid;
  t->QID = qid;
  t->Ctx = tokenContext(ctx);
  auto signed_ = signToken(std::move(t));
  if (!signed_) logger().Warn("authorize", "signing error", signed_.error());
  return signed_;
}

errors::Result<eth::Address> SigToAddress(const format::sign::Sig& sig, eth::BytesView digest) {
  // Refused before the code and bytes are read, so an empty signature gets a plain error instead
  // of reaching recovery.
  if (sig.IsNil()) return std::unexpected(errors::Str("invalid signature length"));
  // With an ES256K code a V of 27 becomes 0; under a code that is not adjusted, 27 stays and
  // recovery refuses it.
  const eth::Bytes bytes = format::sign::EthAdjustBytes(sig.Code(), sig.Bytes());
  auto pub = eth::Ecrecover(digest, bytes);
  if (!pub) return std::unexpected(errors::Str(pub.error().message));
  return eth::PubkeyToAddress(*pub);
}

}  // namespace vyn::auth
