#pragma once
// The OAuth group bindings of a KMS node: access groups whose OAuth binding is enabled on the chain accept
// ID tokens of the OpenID Connect provider named by the group's JWT-verifier configuration (issuer and
// claims, kept encrypted for the KMS on the group's object and read through the key manager).
//
// GroupBindingContext keeps one binding per enabled group in memory and the raw configuration of each in
// the node's store (ActiveBindingDB):
//   - BootBindContext, once at start: the stored bindings (a stored binding that no longer validates is
//     logged and left out, the boot goes on);
//   - RefreshBindContext, once after the boot: the last OAuthStatusChanged state of every group since
//     block 0, with the configured group list kept enabled whatever the chain says;
//   - ChangeGroupStatus, for every later OAuthStatusChanged log.
// A group is enabled only when the contract at its address runs the code of an access group this
// deployment knows: the event can be emitted by any contract, and a contract of other code could name any
// content space and any provider.
//
// Bindings are immutable once filed: a binding handed out stays valid for its holder after it was
// replaced or removed. The map is guarded by a read/write lock held only for the map change or scan; chain
// calls, content-node reads, store writes and token verification run outside it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/format/kms_item.hpp"
#include "src/oauth/verifier.hpp"
#include "src/server/config/config.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/vyn_db/binding_db.hpp"

namespace vyn::log {
class Log;
}
namespace vyn::server::key_man {
class KeyManager;
}

namespace vyn::server::oauth_binding {

// One enabled group.
struct GroupBinding {
  std::string Issuer;                  // compared exactly with a token's "iss"
  std::vector<std::string> Audience;   // accepted audiences
  format::id::ID SpaceId;              // "ispc": the group's content space
  format::id::ID GroupId;              // "igrp"
  errors::MapPtr Claims;               // the configuration's claims, normalised, without "aud"

  const format::id::ID& GetGroupId() const { return GroupId; }
};
using BindingPtr = std::shared_ptr<const GroupBinding>;

// What the node service and the request handlers hold of the binding context.
class BindingContext {
 public:
  virtual ~BindingContext() = default;
  // Enables (fetches and files the configuration) or disables the group.
  virtual errors::Result<void> ChangeGroupStatus(const eth::Address& group, bool enabled) = 0;
  // The bindings of the issuer, each once per audience entry equal to the audience. Never fails.
  virtual errors::Result<std::vector<BindingPtr>> FindBindings(std::string_view issuer,
                                                               std::string_view audience) const = 0;
  virtual bool ForTest() const = 0;
  // Verifies an ID token with the provider's published keys (cached per issuer).
  virtual errors::Result<oauth::Claims> VerifyIDToken(std::string_view token,
                                                      const oauth::VerifyConfig& cfg) const = 0;
};

// The JWT-verifier configuration of a group at an object hash (the key manager's GetJWTVerifierConfig).
using VerifierConfigFn = std::function<errors::Result<format::JWTVerifierConfig>(
    const format::id::ID& space, const format::id::ID& group, std::string_view objectHash)>;

struct Options {
  const log::Log* lg = nullptr;                // none: the default logger
  oauth::IDTokenVerifier::Options verifier;    // provider fetches and the clock of token checks
};

class GroupBindingContext final : public BindingContext {
 public:
  GroupBindingContext(trans::ClientMaker makeEthClient, VerifierConfigFn verifierConfig,
                      std::shared_ptr<vyn_db::ActiveBindingDB> bindingDb, Options opts = {});

  errors::Result<void> ChangeGroupStatus(const eth::Address& group, bool enabled) override;
  errors::Result<std::vector<BindingPtr>> FindBindings(std::string_view issuer,
                                                       std::string_view audience) const override;
  bool ForTest() const override { return testMode_; }
  errors::Result<oauth::Claims> VerifyIDToken(std::string_view token, const oauth::VerifyConfig& cfg) const override;

  // The chain's OAuthStatusChanged states since block 0 and the configured groups (see above). Failures of
  // single groups are counted and logged; only a failed scan is returned.
  errors::Result<void> RefreshBindContext(const config::OauthConfig& oauthConfig);

  // Normalises the claims and files the binding, replacing the group's earlier one.
  errors::Result<BindingPtr> addActiveBinding(const format::id::ID& spaceId, const format::id::ID& groupId,
                                              const std::string& issuer, const errors::MapPtr& rawClaims);

  // The binding of a group (its "igrp" text), if filed.
  BindingPtr Find(const std::string& groupIdText) const;
  size_t Size() const;

 const log::Log& lg() const { return *log_; }

 private:

  trans::ClientMaker makeEthClient_;
  VerifierConfigFn verifierConfig_;
  std::shared_ptr<vyn_db::ActiveBindingDB> bindingDb_;
  const log::Log* log_;
  bool testMode_ = false;
  oauth::IDTokenVerifier verifier_;

  mutable std::shared_mutex mtxBindings_;
  std::map<std::string, BindingPtr> activeBindings_;  // by group id text
};

// Builds the context from the stored bindings (see above); only an error of the store walk is returned.
errors::Result<std::shared_ptr<GroupBindingContext>> BootBindContext(trans::ClientMaker makeEthClient,
                                                                     VerifierConfigFn verifierConfig,
                                                                     std::shared_ptr<vyn_db::ActiveBindingDB> bindingDb,
                                                                     Options opts = {});
// The same with the key manager as the source of configurations.
errors::Result<std::shared_ptr<GroupBindingContext>> BootBindContext(trans::ClientMaker makeEthClient,
                                                                     std::shared_ptr<key_man::KeyManager> keyMan,
                                                                     std::shared_ptr<vyn_db::ActiveBindingDB> bindingDb,
                                                                     Options opts = {});

// What a valid ID token yields.
struct ValidatedToken {
  std::string UserId;              // from the verified claims (preferred_username, email, name, sub)
  std::vector<BindingPtr> Bindings;  // the candidates that accept the token (at least one)
  errors::ListPtr Groups;          // the token's "groups" claim when it is a list, else null
};

// Finds the bindings of the token's issuer and audience, verifies the token with the provider and keeps the
// bindings whose own checks it passes. expectedNonce: the "nonce" the caller expects the token to carry;
// none when the caller asked for no particular one (then no nonce is compared).
errors::Result<ValidatedToken> FindAndValidateBindings(std::string_view accessToken, const BindingContext* oCtx,
                                                       const std::optional<std::string>& expectedNonce = std::nullopt);

// The checks of one binding on verified claims: the "space_id" claim, when present, must be a text naming
// the binding's space (any other form is refused); then the binding's "groups"; the user id on success.
errors::Result<std::string> validateJwtGroupBinding(const oauth::Claims& claims, const GroupBinding& binding);

// Lists of the claims (non-empty ones) as lists of texts; a fresh map.
errors::MapPtr flattenClaimsArrays(const errors::MapPtr& claims);
// The audiences of the claims' "aud" (a text split at "," and trimmed, or a list of texts), removed from
// the claims.
errors::Result<std::vector<std::string>> handleAudienceClaims(errors::Map& claims);

}  // namespace vyn::server::oauth_binding
