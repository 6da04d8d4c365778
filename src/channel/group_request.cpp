// Access requests without a chain key of the user's own: by redeemed one-time code and by ID token of a
// provider bound to access groups. Both record the charge under an address derived from issuer and user.
#include <chrono>

#include "src/channel/content_request.hpp"
#include "src/channel/detail.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/oauth_binding/binding_context.hpp"

namespace vyn::channel {

namespace id = format::id;
namespace cb = contracts::build;
using eth::Address;
using detail::ContextGuard;
using detail::fail;
using detail::failEth;
using format::authtoken::TokenPtr;

errors::Result<TokenPtr> ContentRequest::HandleOTPRequest(const otp::IOTPContext& otpCxt,
                                                          const IssuerUserAddressMaker& makeIssuerUserAddress) {
  auto password = otpCxt.GetPassword();
  if (!password) return std::unexpected(password.error());
  auto contentId = otpCxt.GetContentID();
  if (!contentId) return std::unexpected(contentId.error());
  auto contentAddress = ethutils::IdToAddress(*contentId);
  if (!contentAddress) return std::unexpected(contentAddress.error());

  auto client = makeEthClient_();
  if (!client) return std::unexpected(client.error());
  server::trans::ClientCloser closer(*client);
  auto content = cb::NewBaseContent(*contentAddress, *client);
  if (!content) return failEth(content.error());

  // Every code redeemed against one definition target maps to an address of its own.
  auto userAddress = makeIssuerUserAddress(otpCxt.GetIssuer(), *password);
  if (!userAddress) return std::unexpected(userAddress.error());
  const std::string userId = id::NewID(id::User, userAddress->view()).String();
  auto ident = otpCxt.GetIdentOpt(userId);
  if (!ident) return std::unexpected(ident.error());

  auto ctx = checkAuthContextMeta(*client, *contentAddress);
  if (!ctx) return std::unexpected(ctx.error());
  auto groups = otpCxt.GetGroupIds();
  if (!groups) return std::unexpected(groups.error());
  (**ctx)["vyn:otpId"] = errors::Value(otpCxt.GetID());
  if (!groups->empty()) (**ctx)["vyn:groupIds"] = errors::Value(*groups);

  auto token = finalizeChannelRequest(*content, *contentAddress, *userAddress, userId, *ident,
                                      server::vyn_db::OpAccessRequest, eth::BigInt(0L), nowMillis(), {},
                                      std::nullopt, *ctx);
  if (!token) return std::unexpected(token.error());
  lg().Info("successfully recorded OTP REDEEM transaction", "op code", server::vyn_db::OpAccessRequest, "user ID",
            userId, "content ADDR", contentAddress->hex());
  return token;
}

errors::Result<TokenPtr> ContentRequest::HandleJWTGroupRequest(uint32_t opCode,
                                                               const std::vector<std::string>& accessToken,
                                                               const Address& contentAddress,
                                                               const server::oauth_binding::BindingContext* oCtx,
                                                               std::optional<std::string_view> jsonContextBytes,
                                                               const IssuerUserAddressMaker& makeIssuerUserAddress) {
  // The token is checked before the chain is asked anything about the content: a caller without a valid token
  // learns nothing of it, not even whether a contract is there.
  lg().Debug("CALLING FindAndValidateBindings");
  if (accessToken.empty()) return fail("no access token provided");
  // The caller has no nonce of its own request to hold the token to.
  auto valid = server::oauth_binding::FindAndValidateBindings(accessToken.front(), oCtx);
  if (!valid) return std::unexpected(valid.error());
  lg().Debug("DONE FindAndValidateBindings, CALLING validateContentGroupAccess", "num bindings",
             valid->Bindings.size());

  CallContext cctx = makeDefaultContext_ ? makeDefaultContext_() : CallContext{};
  ContextGuard guard(cctx.cancel);
  eth::bind::CallOpts opts;
  opts.cancel = cctx.token;
  auto client = makeEthClient_();
  if (!client) return std::unexpected(client.error());
  server::trans::ClientCloser closer(*client);

  auto content = cb::NewBaseContent(contentAddress, *client);
  if (!content) return failEth(content.error());
  auto space = content->ContentSpace(&opts);
  if (space.err) return failEth(*space.err);

  // Only groups of the content's own space speak for access to it.
  const id::ID spaceId = id::NewID(id::QSpace, space.value.view());
  std::vector<server::oauth_binding::BindingPtr> bindings;
  std::vector<Address> groups;
  for (const auto& b : valid->Bindings) {
    if (!(b->SpaceId == spaceId)) continue;
    auto g = ethutils::IdToAddress(b->GroupId);
    if (!g) return std::unexpected(g.error());
    bindings.push_back(b);
    groups.push_back(*g);
  }
  if (bindings.empty())
    return fail("no valid oauth bindings found for token in content space " + spaceId.String());

  auto ctx = validateContentGroupAccess(*client, space.value, contentAddress, groups, valid->UserId, &opts);
  if (!ctx) return std::unexpected(ctx.error());
  if (valid->Groups) {
    if (!*ctx) *ctx = std::make_shared<errors::Map>();
    (**ctx)["vyn:groups"] = errors::Value(valid->Groups);
  }
  lg().Debug("DONE validateContentGroupAccess");

  auto userAddress = makeIssuerUserAddress(bindings.front()->Issuer, valid->UserId);
  if (!userAddress) return std::unexpected(userAddress.error());
  auto token = finalizeChannelRequest(*content, contentAddress, *userAddress, valid->UserId, valid->UserId, opCode,
                                      eth::BigInt(0L), nowMillis(), {}, jsonContextBytes, *ctx);
  if (!token) return std::unexpected(token.error());
  lg().Info("successfully recorded OAUTH CHANNEL transaction", "op code", opCode, "user ID", valid->UserId,
            "content ADDR", contentAddress.hex(), "context size",
            jsonContextBytes ? jsonContextBytes->size() : size_t(0));
  return token;
}

}  // namespace vyn::channel
