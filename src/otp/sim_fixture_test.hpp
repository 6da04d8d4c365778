/*
 * Sets up chain state once and answers the code logic's service calls from it. SimTarget's
 * constructor deploys the space, then a tenant that names this space, and derives the ids of both;
 * SimService borrows the target, makes helpers over its manager and signs with a key from its
 * chain. A test therefore makes the SimTarget first and keeps it alive longer than the service.
 * Setup failures throw, while the service methods return their errors.
 */
#pragma once
// Test support: a simulated chain with a content space and a tenant deployed by the KMS account (account
// 0), which owns both and so writes their metadata and counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "src/auth/authorizer.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/otp/context.hpp"
#include "src/otp/meta_helper.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::otp::testing {

class SimTarget {
 public:
  SimTarget() : chain(4), kms(chain.Manager(0)) {
    auto s = tests::chainsim::DeployContentSpace(*kms, 0);
    if (!s) throw std::runtime_error(errors::message(s.error()));
    space = *s;
    auto client = *kms->MakeClient();
    // Declared after the client, so it is destroyed first, while the client it was given still
    // exists, also when the deployment throws.
    server::trans::ClientCloser closer(client);
    auto t = kms->ExecWaitDeploy<contracts::build::BaseTenantSpace>([&](const eth::bind::TransactOpts& o) {
      return contracts::build::DeployBaseTenantSpace(o, client, space.space, "tenant", kms->GetAddress());
    });
    if (!t) throw std::runtime_error(errors::message(t.error()));
    tenant = t->first;
    // Both ids are built from the 20 address bytes of a deployed contract, so they can be set only
    // after the deployments.
    tenantId = format::id::NewID(format::id::Tenant, eth::BytesView(tenant.data(), 20));
    spaceId = format::id::NewID(format::id::QSpace, eth::BytesView(space.space.data(), 20));
  }

  std::shared_ptr<MetaHelper> Helper(const format::id::ID& target, TenantCalls calls = {}) {
    auto h = MakeOTMetaHelper(target, kms, std::move(calls));
    if (!h) throw std::runtime_error(errors::message(h.error()));
    return *h;
  }

  // Must stay declared before kms: members are initialised in this order, and kms is taken from
  // chain.
  tests::chainsim::SimChain chain;
  server::trans::TransManPtr kms;
  tests::chainsim::ContentSpace space;
  eth::Address tenant;
  format::id::ID tenantId, spaceId;
};

// The node service as the code requests see it: helpers over the KMS account's manager, the KMS key of
// account 0, outside-user addresses of that key, and a redemption step that signs a read token for the
// code's content object (recording nothing).
class SimService final : public IOtpServiceBase {
 public:
  explicit SimService(SimTarget& t, TenantCalls calls = {})
      : t_(t),
        calls_(std::move(calls)),
        tp_(auth::NewKeyedSecpTrustProvider(t.chain.keys[0])),
        authz_(auth::NewSecpAuthorizer(tp_, nullptr)) {}

  std::string GetExternalOTPId(std::string_view otpId) override { return std::string(otpId); }
  errors::Result<std::shared_ptr<const auth::SecpTrustProvider>> GetOTPTrustProvider() override { return tp_; }
  errors::Result<MetaHelperPtr> MakeHelper(const format::id::ID& target) override {
    // calls_ is passed without a move, so that helpers made later get the same calls.
    auto h = MakeOTMetaHelper(target, t_.kms, calls_);
    if (!h) return std::unexpected(h.error());
    return MetaHelperPtr(*h);
  }
  errors::Result<eth::Address> MakeIssuerUserAddress(std::string_view issuer, std::string_view user) override {
    auto pk = tp_->ExternalUserPublicKey(eth::asBytes(issuer), eth::asBytes(user));
    if (!pk) return std::unexpected(pk.error());
    // An Ethereum address comes from the Keccak-256 hash of the public key without its leading
    // format byte: of a 65-byte uncompressed key, 64 bytes are hashed.
    auto h = eth::keccak256(eth::BytesView(pk->data() + 1, pk->size() - 1));
    return eth::BytesToAddress(eth::BytesView(h.data(), 32));
  }
  errors::Result<Json> MergeNtpState(std::string_view t, std::string_view p, std::string_view o,
                                     const Json& s) override {
    // Merging fails until a test sets this function.
    if (mergeNtpState) return mergeNtpState(t, p, o, s);
    return std::unexpected(Fail("not currently implemented"));
  }
  errors::Result<format::authtoken::TokenPtr> RecordOTPRedemption(const IOTPContext& cxt) override {
    auto qid = cxt.GetContentID();
    if (!qid) return std::unexpected(qid.error());
    // Counted once the content id is known and before signing: a redemption whose signing fails
    // still counts, one without a content id does not.
    ++redemptions;
    auto lib = format::id::NewID(format::id::QLib, eth::BytesView(t_.space.space.data(), 20));
    return authz_->AuthorizeDirect(
        t_.spaceId, lib, *qid, *cxt.GetIdentOpt("anonymous"), "read",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count(),
        nullptr);
  }

  errors::Err CheckDefinitionGrants(const OTPDef& def) override { return checkGrants ? checkGrants(def) : nullptr; }

  // The returned function holds the this pointer, so it must not be called after the service is
  // gone.
  MakeIssuerUserAddressFunc UserAddressFunc() {
    return [this](std::string_view i, std::string_view u) { return MakeIssuerUserAddress(i, u); };
  }
  const auth::SecpTrustProvider& Provider() const { return *tp_; }

  std::atomic<int> redemptions{0};
  std::function<errors::Result<Json>(std::string_view, std::string_view, std::string_view, const Json&)> mergeNtpState;
  CheckDefFunc checkGrants;  // none: every definition's grants are accepted

 private:
  SimTarget& t_;
  TenantCalls calls_;
  // Must stay declared before authz_, which is constructed from it.
  std::shared_ptr<auth::keyedSecpTrustProvider> tp_;
  std::shared_ptr<auth::SecpAuthorizer> authz_;
};

}  // namespace vyn::otp::testing
