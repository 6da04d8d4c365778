#pragma once
// Test support: a simulated chain with a content space and a tenant deployed by the KMS account (account
// 0), which owns both and so writes their metadata and counters.
#include <gtest/gtest.h>

#include "src/contracts/build/BaseTenantSpace.hpp"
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
    server::trans::ClientCloser closer(client);
    auto t = kms->ExecWaitDeploy<contracts::build::BaseTenantSpace>([&](const eth::bind::TransactOpts& o) {
      return contracts::build::DeployBaseTenantSpace(o, client, space.space, "tenant", kms->GetAddress());
    });
    if (!t) throw std::runtime_error(errors::message(t.error()));
    tenant = t->first;
    tenantId = format::id::NewID(format::id::Tenant, eth::BytesView(tenant.data(), 20));
    spaceId = format::id::NewID(format::id::QSpace, eth::BytesView(space.space.data(), 20));
  }

  std::shared_ptr<MetaHelper> Helper(const format::id::ID& target, TenantCalls calls = {}) {
    auto h = MakeOTMetaHelper(target, kms, std::move(calls));
    if (!h) throw std::runtime_error(errors::message(h.error()));
    return *h;
  }

  tests::chainsim::SimChain chain;
  server::trans::TransManPtr kms;
  tests::chainsim::ContentSpace space;
  eth::Address tenant;
  format::id::ID tenantId, spaceId;
};

}  // namespace vyn::otp::testing
