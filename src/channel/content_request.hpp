#pragma once
// The access-request handler of a KMS node (ContentRequest): a signed access request (op 1) or finalize
// request (op 2) is checked, the signer's rights on the content are decided, the request is recorded as an
// access charge in the node's queue and a state-channel token with the grant "read" is returned. The same
// handler takes requests by one-time code and by OpenID Connect ID token of a bound provider; the charges
// of all three are settled later in batches (batch.hpp).
//
// The signed request (the chit) binds user address, content address, amount and a millisecond time stamp:
//   Keccak-256(user (20) | content (20) | amount (32, big-endian) | time stamp (32, big-endian)),
// signed without message prefix as R | S | V, V 0/1 or 27/28. The time stamp is the user's nonce: it must
// lie within three days of the node's clock, and the queue records one charge per (user, time stamp) and
// keeps that pair refused after the charge was settled, for as long as the time stamp is accepted.
//
// A request is refused before anything is recorded when its token would already be expired when issued
// (the token is issued at the request's own time stamp).
//
// A handler is built per request and holds no mutable state; the chain client it opens is closed and its
// call context cancelled before each operation returns. Any number of requests run at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "eth/abi/bind/bound.hpp"
#include "eth/common/address.hpp"
#include "eth/common/bigint.hpp"
#include "src/auth/authorizer.hpp"
#include "src/blockchain/ethmodel/views.hpp"
#include "src/errors/errors.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/otp/context.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/vyn_db/channel_detail.hpp"

namespace vyn::log {
class Log;
}
namespace vyn::contracts::build {
struct BaseContent;
}
namespace vyn::server::oauth_binding {
class BindingContext;
}

namespace vyn::channel {

// Accepted distance of a request's time stamp from the node's clock (either way, bounds included).
inline constexpr int64_t TimestampWindowMillis = 259'200'000;
// The largest number of access groups written into an auth context.
inline constexpr size_t MaxCtxGroups = 100;

// The context attached to issued tokens: text keys to JSON-like values.
using AuthContext = errors::MapPtr;

// A call context: its token stops the chain calls made with it; cancel ends it.
struct CallContext {
  std::stop_token token;
  std::function<void()> cancel;
};
using ContextMaker = std::function<CallContext()>;
// Records a charge unless its key (or the user's time stamp) is taken; answers whether it was.
using PutChannelDetail = std::function<errors::Result<bool>(const eth::Address& space, const eth::Address& tenant,
                                                            const eth::Address& user, uint64_t tsMillis,
                                                            const server::vyn_db::ChannelDetail& rec)>;
using LibTenantMapper = blockchain::ethmodel::LibraryTenantMapper;
// A deterministic chain address for an outside user of an issuer.
using IssuerUserAddressMaker = std::function<errors::Result<eth::Address>(std::string_view issuer,
                                                                          std::string_view user)>;

struct RequestOptions {
  const log::Log* lg = nullptr;          // none: the default logger
  std::function<int64_t()> nowMillis;    // none: the system clock
};

// The address that signed the chit (getSignerAddressFromChit).
errors::Result<eth::Address> getSignerAddressFromChit(const eth::Address& fromAddress, const eth::Address& toAddress,
                                                      const eth::BigInt& requestAmount, int64_t tsMillis,
                                                      eth::BytesView sig);

class ContentRequest {
 public:
  ContentRequest(server::trans::ClientMaker makeEthClient, ContextMaker makeDefaultContext,
                 std::shared_ptr<const auth::SecpAuthorizer> authorizer, PutChannelDetail putChannelDetail,
                 LibTenantMapper fLibTenantMapper, RequestOptions opts);

  // An access (op 1) or finalize (op 2) request. requestAmount: none when the client sent none.
  // jsonContextBytes: the client's context (a JSON object of texts), none when it sent none.
  errors::Result<format::authtoken::TokenPtr> HandleContentRequest(uint32_t opCode, const eth::Address& userAddress,
                                                                   const eth::Address& contentAddress,
                                                                   const std::optional<eth::BigInt>& requestAmount,
                                                                   int64_t tsMillis, eth::BytesView sigBytes,
                                                                   std::optional<std::string_view> jsonContextBytes);

  // An access request by redeemed one-time code: recorded at the node's time for the user that the code's
  // target and password map to.
  errors::Result<format::authtoken::TokenPtr> HandleOTPRequest(const otp::IOTPContext& otpCxt,
                                                               const IssuerUserAddressMaker& makeIssuerUserAddress);

  // An access request by ID token (the first of accessToken, with or without "Bearer ") of a provider bound
  // to groups of the content's space that grant access to the content.
  errors::Result<format::authtoken::TokenPtr> HandleJWTGroupRequest(
      uint32_t opCode, const std::vector<std::string>& accessToken, const eth::Address& contentAddress,
      const server::oauth_binding::BindingContext* oCtx, std::optional<std::string_view> jsonContextBytes,
      const IssuerUserAddressMaker& makeIssuerUserAddress);

  // ---- building blocks, shared by the three requests

  // Records the charge and issues the token (see the file comment for the order of checks).
  errors::Result<format::authtoken::TokenPtr> finalizeChannelRequest(
      const contracts::build::BaseContent& content, const eth::Address& contentAddress,
      const eth::Address& userAddress, std::string_view authIdent, std::string_view maybeUserIdent, uint32_t opCode,
      const eth::BigInt& requestAmount, int64_t tsMillis, eth::BytesView sigBytes,
      std::optional<std::string_view> jsonContextBytes, AuthContext maybeAuthContext) const;

  // Access decisions that also assemble the auth context.
  struct BaseAccess {
    AuthContext ctx;
    std::vector<eth::Address> matched;
  };
  errors::Result<BaseAccess> validateContentBaseAccess(const server::trans::ClientPtr& client,
                                                       const eth::Address& spaceAddress,
                                                       const eth::Address& contentAddress,
                                                       const std::vector<eth::Address>& indexorAddrs,
                                                       const std::string& userId,
                                                       const std::optional<eth::Address>& maybeUserAddr,
                                                       const eth::bind::CallOpts* opts = nullptr) const;
  errors::Result<AuthContext> validateContentGroupAccess(const server::trans::ClientPtr& client,
                                                         const eth::Address& spaceAddress,
                                                         const eth::Address& contentAddress,
                                                         const std::vector<eth::Address>& groupAddrs,
                                                         const std::string& userId,
                                                         const eth::bind::CallOpts* opts = nullptr) const;
  errors::Result<AuthContext> validateContentUserAccess(const server::trans::ClientPtr& client,
                                                        const eth::Address& spaceAddress,
                                                        const eth::Address& userAddress,
                                                        const eth::Address& contentAddress,
                                                        const eth::Address& signerAddress,
                                                        const eth::bind::CallOpts* opts = nullptr) const;

  size_t maxCtxGroups = MaxCtxGroups;

 private:
  const log::Log& lg() const { return *log_; }
  int64_t nowMillis() const;

  server::trans::ClientMaker makeEthClient_;
  ContextMaker makeDefaultContext_;
  std::shared_ptr<const auth::SecpAuthorizer> authorizer_;
  PutChannelDetail putChannelDetail_;
  LibTenantMapper fLibTenantMapper_;
  const log::Log* log_;
  std::function<int64_t()> now_;
};

// A handler for one request; "authorization failure - this service is not a KMS" without an authorizer.
errors::Result<ContentRequest> MakeContentRequest(server::trans::ClientMaker makeEthClient,
                                                  ContextMaker makeDefaultContext,
                                                  std::shared_ptr<const auth::SecpAuthorizer> authorizer,
                                                  PutChannelDetail putChannelDetail, LibTenantMapper fLibTenantMapper,
                                                  RequestOptions opts = {});

// ---- the access decision and the auth-context helpers

// Whether the user may access the content: visibility 10 or more; else a right granted by one of the
// indexors (every indexor is asked; those that grant are returned); else the content's own getAccessInfo
// for maybeUserAddr. userId is used in log lines only.
struct AccessDecision {
  bool allowed = false;
  std::vector<eth::Address> matched;
};
errors::Result<AccessDecision> CheckContentAccessRights(const server::trans::ClientPtr& client,
                                                        const contracts::build::BaseContent& content,
                                                        const eth::Address& contentAddress,
                                                        const std::vector<eth::Address>& indexorAddresses,
                                                        const std::string& userId,
                                                        const std::optional<eth::Address>& maybeUserAddr,
                                                        const eth::bind::CallOpts* opts = nullptr,
                                                        const log::Log* lg = nullptr);

// The JSON object stored under "_AUTH_CONTEXT" on a contract with getMeta(bytes); a fresh empty map for a
// contract without the method, an unset value or JSON null.
errors::Result<AuthContext> checkAuthContextMeta(const server::trans::ClientPtr& client, const eth::Address& metaAddr,
                                                 const eth::bind::CallOpts* opts = nullptr);

// A new map of the left entries, then the right ones (the right wins); none when both are none.
AuthContext mergeAuthContext(const AuthContext& ctxl, const AuthContext& ctxr);

// Whether the key is one the KMS sets in a token's context ("usr", "vyn" and every "vyn:" key).
bool IsReservedContextKey(std::string_view key);

}  // namespace vyn::channel
