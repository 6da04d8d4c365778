/*
 * Turns a user's signed access request into a queued charge and a read token. HandleContentRequest
 * checks the time stamp, recovers the signer, confirms that this service is the content's KMS and
 * has the user's access validated, then hands over to finalizeChannelRequest. That method finds
 * the tenant, builds the record and the token, and stores the charge as its last step, so a
 * refusal on the way leaves no charge behind. The signature is stored with the charge because
 * ContentBatch::Process later recovers the signer from it again.
 */
#include "src/channel/content_request.hpp"

#include <chrono>

#include "src/channel/detail.hpp"

#include "eth/crypto/secp256k1.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"

namespace vyn::channel {

namespace id = format::id;
namespace cb = contracts::build;
using eth::Address;
using detail::ContextGuard;
using detail::fail;
using detail::failEth;
using format::authtoken::TokenPtr;

namespace {

int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Recovers the address that signed the digest of these four values; it does not compare it with
// fromAddress, which is left to the caller. Requests and batch settlement both rely on this
// digest, so a change to its fields or their order would make charges already queued fail in
// ContentBatch::Process.
errors::Result<Address> getSignerAddressFromChit(const Address& fromAddress, const Address& toAddress,
                                                 const eth::BigInt& requestAmount, int64_t tsMillis,
                                                 eth::BytesView sig) {
  auto digest = server::vyn_db::HashBatchTransaction(fromAddress, toAddress, requestAmount, tsMillis);
  if (!digest) return std::unexpected(digest.error());
  auto signer = eth::SigToAddress(digest->view(), sig);
  if (!signer) return failEth(signer.error());
  return *signer;
}

// Does not check the authorizer; MakeContentRequest does. A null opts.lg selects the default
// logger, and a logger passed in must outlive this object.
ContentRequest::ContentRequest(server::trans::ClientMaker makeEthClient, ContextMaker makeDefaultContext,
                               std::shared_ptr<const auth::SecpAuthorizer> authorizer,
                               PutChannelDetail putChannelDetail, LibTenantMapper fLibTenantMapper,
                               RequestOptions opts)
    : makeEthClient_(std::move(makeEthClient)),
      makeDefaultContext_(std::move(makeDefaultContext)),
      authorizer_(std::move(authorizer)),
      putChannelDetail_(std::move(putChannelDetail)),
      fLibTenantMapper_(std::move(fLibTenantMapper)),
      log_(opts.lg ? opts.lg : &log::Default()),
      now_(std::move(opts.nowMillis)) {}

// The window check and the token expiry check both read this clock, so a clock given in the
// options governs both.
int64_t ContentRequest::nowMillis() const { return now_ ? now_() : systemMillis(); }

errors::Result<ContentRequest> MakeContentRequest(server::trans::ClientMaker makeEthClient,
                                                  ContextMaker makeDefaultContext,
                                                  std::shared_ptr<const auth::SecpAuthorizer> authorizer,
                                                  PutChannelDetail putChannelDetail, LibTenantMapper fLibTenantMapper,
                                                  RequestOptions opts) {
  if (!authorizer) return fail("authorization failure - this service is not a KMS");
  return ContentRequest(std::move(makeEthClient), std::move(makeDefaultContext), std::move(authorizer),
                        std::move(putChannelDetail), std::move(fLibTenantMapper), std::move(opts));
}

errors::Result<TokenPtr> ContentRequest::HandleContentRequest(uint32_t opCode, const Address& userAddress,
                                                              const Address& contentAddress,
                                                              const std::optional<eth::BigInt>& requestAmount,
                                                              int64_t tsMillis, eth::BytesView sigBytes,
                                                              std::optional<std::string_view> jsonContextBytes) {
  // The window first: differences in 128 bits, so that no time stamp can overflow them.
  const __int128 diff = __int128(nowMillis()) - __int128(tsMillis);
  // Both limits are inclusive. A stamp sent in seconds, such as 1750032000 when the clock reads
  // 1750032000000, is off by about 1.7 trillion and refused here. With a present-day clock this
  // also rules out negative stamps, which finalizeChannelRequest would otherwise cast to unsigned.
  // It runs before a client is made, so stale requests cost no chain access.
  if (diff > TimestampWindowMillis || diff < -TimestampWindowMillis)
    return fail("timestamp outside allowed window of +/- 3 days. note that expected unit is milliseconds");

  CallContext cctx = makeDefaultContext_ ? makeDefaultContext_() : CallContext{};
  ContextGuard guard(cctx.cancel);
  eth::bind::CallOpts opts;
  opts.cancel = cctx.token;

  auto client = makeEthClient_();
  if (!client) return std::unexpected(client.error());
  // Declared after guard, so it is destroyed before it on every return from here on.
  server::trans::ClientCloser closer(*client);

  // Must come before sig[64] is read.
  if (sigBytes.size() != eth::kSignatureLength) return fail("invalid signature length");
  eth::Bytes sig(sigBytes.begin(), sigBytes.end());
  // Brings the recovery byte to the form that starts at zero: 27 becomes 0 and 28 becomes 1, while
  // values below 4 stay. This adjusted copy is what gets stored, so the batch can use it as it is.
  if (sig[64] >= 4) sig[64] = uint8_t(sig[64] - 27);
  if (!requestAmount) return fail("invalid request - amount value required");

  auto signer = getSignerAddressFromChit(userAddress, contentAddress, *requestAmount, tsMillis, sig);
  if (!signer) return std::unexpected(signer.error());
  // Only this operation is held to a zero amount; other op codes pass with the amount the user
  // signed.
  if (opCode == server::vyn_db::OpAccessRequest && requestAmount->sign() != 0)
    return fail("non-zero access request value amount is not currently supported");

  auto content = cb::NewBaseContent(contentAddress, *client);
  if (!content) return failEth(content.error());
  auto space = content->ContentSpace(&opts);
  if (space.err) return failEth(*space.err);
  auto kms = content->AddressKMS(&opts);
  if (kms.err) return failEth(*kms.err);
  // The KMS address comes from the content's contract, not from the request. The null test matters
  // for an object made directly by the constructor, since finalizeChannelRequest uses authorizer_
  // without testing it.
  if (!authorizer_ || !authorizer_->ValidateTrustAddress(kms.value))
    return fail("authorization failure - this service is not a valid KMS for specified content");

  auto authCtx = validateContentUserAccess(*client, space.value, userAddress, contentAddress, *signer, &opts);
  if (!authCtx) return std::unexpected(authCtx.error());

  // The token is issued to the signer, while the charge is filed under userAddress.
  const std::string authIdent = id::NewID(id::User, signer->view()).String();
  auto token = finalizeChannelRequest(*content, contentAddress, userAddress, authIdent, "", opCode, *requestAmount,
                                      tsMillis, sig, jsonContextBytes, *authCtx);
  if (!token) return std::unexpected(token.error());
  lg().Info("successfully recorded STATE CHANNEL transaction", "op code", opCode, "sender ADDR", signer->hex(),
            "content ADDR", contentAddress.hex(), "context size",
            jsonContextBytes ? jsonContextBytes->size() : size_t(0));
  return token;
}

// Needs an authorizer and a time stamp that is not negative; HandleContentRequest has ensured the
// former by now. An empty maybeUserIdent adds no identity to the token, and maybeAuthContext may
// be null.
errors::Result<TokenPtr> ContentRequest::finalizeChannelRequest(
    const cb::BaseContent& content, const Address& contentAddress, const Address& userAddress,
    std::string_view authIdent, std::string_view maybeUserIdent, uint32_t opCode, const eth::BigInt& requestAmount,
    int64_t tsMillis, eth::BytesView sigBytes, std::optional<std::string_view> jsonContextBytes,
    AuthContext maybeAuthContext) const {
  // Reads the space from the contract again, as the caller passes only the content. These two
  // reads get no call options, so the caller's cancel token does not reach them.
  auto space = content.ContentSpace(nullptr);
  if (space.err) return failEth(*space.err);
  auto lib = content.LibraryAddress(nullptr);
  if (lib.err) return failEth(*lib.err);
  const id::ID spaceId = id::NewID(id::QSpace, space.value.view());
  const id::ID libId = id::NewID(id::QLib, lib.value.view());
  const id::ID contentId = id::NewID(id::Q, contentAddress.view());

  if (!fLibTenantMapper_) return fail("no tenant ID mapping found for space ID, library ID: '" + spaceId.String() +
                                      "', '" + libId.String() + "'");
  auto tenantId = fLibTenantMapper_(spaceId, libId);
  if (!tenantId) return std::unexpected(tenantId.error());
  // Charges are keyed by tenant address, so the mapped ID has to convert to one.
  auto tenant = ethutils::IdToAddress(*tenantId);
  if (!tenant) return std::unexpected(tenant.error());

  server::vyn_db::ChannelDetail rec;
  rec.OpCode = opCode;
  rec.Amount = requestAmount;
  rec.To = contentAddress;
  rec.Sig.assign(sigBytes.begin(), sigBytes.end());
  // Without a context CtxKeys stays empty and the token gets no usr entry; a context that cannot
  // be read refuses the request before anything is stored.
  if (jsonContextBytes)
    if (auto ok = rec.PopulateContext(*jsonContextBytes); !ok) return std::unexpected(ok.error());

  // The token's context: the caller's, plus the request's own context and the user's identity.
  AuthContext ctx = maybeAuthContext;
  // Creates the map only when there is something to add, so the context can stay null. If the
  // caller passed one, ctx shares it, and the entries set below appear in the caller's map too.
  auto ensure = [&] {
    if (!ctx) ctx = std::make_shared<errors::Map>();
  };
  // The request's own keys go one level down, so they cannot replace entries of the access check:
  // {"a":"1"} ends up as usr holding a.
  if (!rec.CtxKeys.empty()) {
    errors::Map usr;
    for (auto& [k, v] : rec.ContextMap()) usr.emplace(k, v);
    ensure();
    (*ctx)["usr"] = errors::Value(std::move(usr));
  }
  if (!maybeUserIdent.empty()) {
    ensure();
    (*ctx)["vyn"] = errors::Value(errors::Map{{"identity", errors::Value(std::string(maybeUserIdent))}});
  }

  // The token is made before the charge is recorded: a request whose token would be expired when issued is
  // refused without a charge, and a signing failure records nothing.
  auto token = authorizer_->AuthorizeDirect(spaceId, libId, contentId, authIdent, "read", tsMillis, ctx);
  if (!token) return std::unexpected(token.error());
  // A stamp inside the window can still fail here if the token's life ends sooner. An expiry equal
  // to the current time passes.
  if ((*token)->Expires.UnixMilli() < nowMillis())
    return fail("request timestamp too old - its access token would already be expired");

  // Nothing after this call can fail except the duplicate test, so a new charge is always matched
  // by a returned token. For a duplicate, the token already made is discarded.
  auto existed = putChannelDetail_(space.value, *tenant, userAddress, uint64_t(tsMillis), rec);
  if (!existed) return std::unexpected(existed.error());
  if (*existed) return fail("duplicate nonce (timestamp) disallowed");
  return token;
}

}  // namespace vyn::channel
