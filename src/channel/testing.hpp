/*
 * Gives every test its own simulated chain and charge queue and runs access requests against them.
 * SetUp goes from the deployed space to the queue, the authority and finally the user's wallet,
 * which needs the space. request() joins these parts through callbacks that capture the fixture,
 * so a ContentRequest must not be used after its test has ended. The set-up helpers change rights
 * and metadata by transactions, to be sent before the request that depends on them.
 */
#pragma once
// Test support for the access requests: a content space on eth/sim with the real contracts, a user with an
// access wallet, the node's KMS authority (the space owner's account), the charge queue in a temporary
// LevelDB, and helpers that sign chits and set rights, visibility and metadata on the chain.
#include <gtest/gtest.h>

#include <atomic>

#include "eth/crypto/secp256k1.hpp"
#include "src/auth/authorizer.hpp"
#include "src/channel/content_request.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/server/vyn_db/channel_db.hpp"
#include "src/server/vyn_db/testing.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::channel::testing {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;

// The node's clock in the tests (ms).
inline constexpr int64_t kNow = 1'750'000'000'000;

class ChannelEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Account 0 owns the space and its key also serves the KMS authority below; account 1 is the
    // user, with the same key as the member user.
    owner = chain.Manager(0, log.lg());
    userTm = chain.Manager(1, log.lg());
    auto s = tests::chainsim::DeployContentSpace(*owner, 3);
    ASSERT_TRUE(s) << errors::message(s.error());
    space = *s;
    ch = std::make_shared<server::vyn_db::ChannelDB>(store.db, store.lg());
    auto cfg = std::make_shared<auth::AuthConfig>();
    cfg->InitDefaults();
    authCfg = cfg;
    kms = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(chain.keys[0]), authCfg);
    // The user's access wallet, made by the user.
    auto c = client();
    auto sp = *cb::NewBaseContentSpace(space.space, c);
    // The user's own manager sends this, because the wallet is looked up below under the user's
    // address.
    ASSERT_TRUE(userTm->ExecWaitTrans([&](const auto& o) { return sp.CreateAccessWallet(o); }, true));
    auto w = sp.UserWallets(nullptr, user.address());
    ASSERT_FALSE(w.err);
    wallet = w.value;
    // The lookup can succeed and still yield the zero address, which means that no wallet is
    // registered.
    ASSERT_FALSE(wallet.isZero());
  }

  server::trans::ClientPtr client() {
    auto c = chain.Maker()();
    EXPECT_TRUE(c);
    return *c;
  }

  // Builds a new request handler at each call; a null authority means the fixture's kms. The
  // tenant callback answers tenantId for whatever ids it is given, and charges go to ch.
  ContentRequest request(std::shared_ptr<const auth::SecpAuthorizer> authority = nullptr) {
    RequestOptions o;
    o.lg = log.lg();
    o.nowMillis = [this] { return now.load(); };
    auto r = MakeContentRequest(
        chain.Maker(), [] { return CallContext{}; }, authority ? authority : kms,
        [this](const Address& s, const Address& t, const Address& u, uint64_t ts,
               const server::vyn_db::ChannelDetail& d) { return ch->PutDetail(s, t, u, ts, d); },
        [this](const id::ID&, const id::ID&) -> errors::Result<id::ID> { return tenantId; }, o);
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  // The chit signed by key for (user, content, amount, ts); V 27/28 when v27.
  static eth::Bytes chit(const eth::PrivateKey& key, const Address& userAddr, const Address& content,
                         const eth::BigInt& amount, int64_t ts, bool v27 = false) {
    auto h = server::vyn_db::HashBatchTransaction(userAddr, content, amount, ts);
    auto sig = eth::Sign(h->view(), key);
    eth::Bytes b(sig->begin(), sig->end());
    // A signature is 32 bytes R, 32 bytes S and V at index 64, so a V of 0 or 1 becomes 27 or 28.
    if (v27) b[64] += 27;
    return b;
  }

  // A signed access request of the user for the content at ts.
  errors::Result<format::authtoken::TokenPtr> access(const Address& content, int64_t ts,
                                                     std::optional<std::string_view> ctx = std::nullopt) {
    // The chit must cover the same user, content, amount and ts as the request, since its hash is
    // made over those four.
    return request().HandleContentRequest(1, user.address(), content, eth::BigInt(0L), ts,
                                          chit(user, user.address(), content, eth::BigInt(0L), ts), ctx);
  }

  // ---- chain set-up

  void send(const server::trans::TransManPtr& tm, const server::trans::SendFn& fn, bool logs = false) {
    // A failed assertion here leaves only send; the calling helper goes on, with the failure
    // recorded for the test.
    auto r = tm->ExecWaitTrans(fn, logs);
    ASSERT_TRUE(r) << errors::message(r.error());
  }
  void grantWallet(const Address& content) {
    auto c = client();
    auto w = *cb::NewAccessIndexor(wallet, c);
    send(owner, [&](const auto& o) { return w.SetContentObjectRights(o, content, 1, 2); });
  }
  void setVisibility(const Address& content, uint8_t v) {
    auto c = client();
    auto k = *cb::NewBaseContent(content, c);
    send(owner, [&](const auto& o) { return k.SetVisibility(o, v); });
  }
  void putMeta(const server::trans::TransManPtr& tm, const Address& at, std::string_view key, std::string_view value) {
    auto c = client();
    auto m = *cb::NewMetaObject(at, c);
    send(tm, [&](const auto& o) {
      return m.PutMeta(o, eth::Bytes(key.begin(), key.end()), eth::Bytes(value.begin(), value.end()));
    });
  }
  Address createGroup() {
    auto c = client();
    auto sp = *cb::NewBaseContentSpace(space.space, c);
    // Logs are asked for because the new group's address is taken from the CreateGroup event.
    auto r = owner->ExecWaitTrans([&](const auto& o) { return sp.CreateGroup(o); }, true);
    EXPECT_TRUE(r);
    return server::trans::FindAndUnpackCreateGroup(r->logs)->GroupAddress;
  }
  void addMember(const Address& group, const Address& member) {
    auto c = client();
    auto g = *cb::NewBaseAccessControlGroup(group, c);
    send(owner, [&](const auto& o) { return g.GrantAccess(o, member); });
  }
  void groupRights(const Address& group, const Address& content) {
    auto c = client();
    auto g = *cb::NewBaseAccessControlGroup(group, c);
    send(owner, [&](const auto& o) { return g.SetContentObjectRights(o, content, 1, 2); });
  }

  tests::chainsim::MemoryLog log;
  // Declared before user, which is initialised from chain.keys, and after log, whose logger its
  // managers are given; members are destroyed in reverse order.
  tests::chainsim::SimChain chain{4};
  server::trans::TransManPtr owner, userTm;
  tests::chainsim::ContentSpace space;
  server::vyn_db::testing::TempStore store;
  std::shared_ptr<server::vyn_db::ChannelDB> ch;
  std::shared_ptr<auth::AuthConfig> authCfg;
  std::shared_ptr<auth::SecpAuthorizer> kms;
  eth::PrivateKey user = chain.keys[1];
  Address wallet;
  id::ID tenantId = id::NewID(id::Tenant, eth::Bytes(20, 0x7e));
  // Tests step this by a millisecond between requests of one user, as a second record at the same
  // timestamp is refused.
  std::atomic<int64_t> now{kNow};
};

}  // namespace vyn::channel::testing
