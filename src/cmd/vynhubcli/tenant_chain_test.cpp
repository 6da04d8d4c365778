// The tenant commands against a development node (vynhubd start dev) with a content space: deploy, info
// (the daemon's tenant methods answered by a fake in front of the node), modify and ensure-part.
#include <gtest/gtest.h>

#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/tradable/VynToken.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/format/id/id.hpp"

namespace vyn::cmd::testing {
namespace {

namespace cb = contracts::build;
namespace tr = contracts::build::tradable;
namespace id = format::id;

std::string listId(const std::string& text) {
  std::string s = text.substr(0, std::min<size_t>(32, text.size()));
  s.resize(32, '\0');
  return s;
}

class TenantOnChain : public DevNodeSuite {
 protected:
  static void SetUpTestSuite() {
    StartNode();
    DeploySpace(0);
  }
  void SetUp() override {
    DevNodeSuite::SetUp();
    if (IsSkipped()) return;
    sb_->env = {{"TENANT_ETHURL", node_->url()}, {"TENANT_SPACE", spaceId().String()}, {"TENANT_PRIV_KEY", devKeyHex(0)}};
  }
  static eth::Address deployTenant(const std::string& name) {
    auto r = sb_->cli({"tenant", "deploy", name, eth::toChecksumHex(devAddress(0))});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex("successfully deployed tenant contract with address (0x[0-9a-fA-F]{40})\n")))
      ADD_FAILURE() << r.err;
    return m.empty() ? eth::Address() : eth::HexToAddress(m[1].str());
  }
  static std::vector<eth::Address> groupList(const eth::Address& tenant, const std::string& text) {
    auto client = owner_->MakeClient();
    server::trans::ClientCloser closer(*client);
    auto t = cb::NewBaseTenantSpace(tenant, *client);
    std::array<uint8_t, 32> list{};
    std::copy_n(listId(text).begin(), 32, list.begin());
    std::vector<eth::Address> out;
    for (uint64_t i = 0;; ++i) {
      auto a = t->GroupsMapping(nullptr, list, eth::BigInt(i));
      if (!a) return out;
      out.push_back(*a);
    }
  }
};

TEST_F(TenantOnChain, ADeployWhoseAnswersAreLostSaysWhatBecameOfEachSend) {
  // Every submission reaches the node and its answer is lost on the way back (a 502, a closed connection, or a
  // JSON-RPC error object with HTTP 200): the deployment goes on, and the tool says, for each, the
  // transaction's hash and whether the node has it mined.
  using tests::fakes::LoseAnswer;
  struct Case {
    LoseAnswer mode;
    const char* cause;  // what the tool says the send ran into
  } cases[] = {
      {LoseAnswer::BadGateway, "502 [^)]*bad gateway"},
      {LoseAnswer::Close, ".+"},
      {LoseAnswer::RpcError, "request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    FakeDaemon daemon(url());
    daemon.loseAnswers("eth_sendRawTransaction", c.mode);
    sb_->env["TENANT_ETHURL"] = daemon.url();
    auto r = sb_->cli({"tenant", "deploy", "lost-answers", eth::toChecksumHex(devAddress(0))});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("successfully deployed tenant contract with address (0x[0-9a-fA-F]{40})\n")))
        << r.err;
    const std::regex lost("the node's answer to transaction 0x[0-9a-f]{64} \\(nonce [0-9]+\\) was lost \\(" +
                          std::string(c.cause) + "\\): it is (mined in block [0-9]+, status 1|pending, not mined yet)\n");
    const auto sends = daemon.seen("eth_sendRawTransaction").size();
    EXPECT_GE(sends, 3u);
    EXPECT_EQ(size_t(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), lost), std::sregex_iterator())), sends)
        << r.err;
    // The tenant is there, handed to its owner.
    auto client = owner_->MakeClient();
    server::trans::ClientCloser closer(*client);
    auto t = cb::NewBaseTenantSpace(eth::HexToAddress(m[1].str()), *client);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t->Owner(nullptr), devAddress(0));
  }
}

TEST_F(TenantOnChain, ADeployWhoseFourthSendReachesTheNodeLateIsNotCalledUnsent) {
  // The proxy passes the fourth submission on only after the client's time limit, once the command has asked
  // the node for it, heard that the node does not know it, and ended. The deployment stops there, exits non-zero
  // and says the transaction may still be mined; it is, with the three before it.
  auto proxy = proxyTo(url());
  proxy->SetMode(tests::fakes::LoseAnswer::Late);
  proxy->SetOnly(4);
  proxy->SetStall(120s);  // a backstop only: the test lets the submission go once the command has ended
  sb_->env["TENANT_ETHURL"] = proxy->Url();
  sb_->env["CLIENT_CALL_TIMEOUT"] = "3s";
  const uint64_t before = nonce(0);
  auto r = sb_->cli({"tenant", "deploy", "late-fourth", eth::toChecksumHex(devAddress(0))});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "not sent")) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("the node's answer to transaction (0x[0-9a-f]{64}) \\(nonce " +
                                           std::to_string(before + 3) +
                                           "\\) was lost \\(.+\\): the node does not know it yet, but the request "
                                           "was written and may still reach it: it may still be mined")))
      << r.err;
  EXPECT_EQ(proxy->Seen("eth_sendRawTransaction"), 4);
  proxy->ForwardLate();
  const std::string receipt = awaitReceipt(url(), m[1].str());
  EXPECT_TRUE(contains(receipt, "\"status\":\"0x1\"")) << receipt;
  EXPECT_EQ(nonce(0), before + 4);
}

TEST_F(TenantOnChain, DeployModifyAndInfo) {
  const eth::Address tenant = deployTenant("acme");
  ASSERT_NE(tenant, eth::Address());
  const std::string tid = id::NewID(id::Tenant, tenant.toBytes()).String();
  const std::string t = eth::toChecksumHex(tenant);

  // Group lists: added by text id (cut to 32 bytes), then removed whole.
  const eth::Address g1 = devAddress(7), g2 = devAddress(8);
  const std::string longList = "a-list-id-of-forty-characters-exactly-xx";
  for (const auto& g : {g1, g2}) {
    auto r = sb_->cli({"tenant", "modify", t, "add-group", longList, eth::toChecksumHex(g)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "successfully executed command")) << r.err;
  }
  EXPECT_EQ(groupList(tenant, longList), (std::vector<eth::Address>{g1, g2}));
  auto r = sb_->cli({"tenant", "modify", t, "add-group", "tenant_nfts", eth::toChecksumHex(g1)});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sb_->cli({"tenant", "modify", t, "add-consumer"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto consumers = groupList(tenant, "tenant_consumer");
  ASSERT_EQ(consumers.size(), 1u);

  // A one-time-code definition with its metadata (shown safe for a terminal) and an issue count.
  {
    auto client = owner_->MakeClient();
    server::trans::ClientCloser closer(*client);
    auto ts = cb::NewBaseTenantSpace(tenant, *client);
    std::array<uint8_t, 32> defs{}, counter{};
    std::copy_n(listId("_OTPDEF_ID_LIST_").begin(), 32, defs.begin());
    std::copy_n(listId("QOTPotp-a:SEGDIG").begin(), 32, counter.begin());
    const std::string meta = "{\"max\":3}\x1b[2J";
    ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return ts->AddListItem(o, defs, "otp-a"); }, false));
    ASSERT_TRUE(owner_->ExecWaitTrans(
        [&](const auto& o) { return ts->PutMeta(o, eth::Bytes{'o', 't', 'p', '-', 'a'}, eth::Bytes(meta.begin(), meta.end())); }, false));
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return ts->IncrementCounter(o, counter, 0); }, false));
  }

  // What the daemon knows of the tenant, faked in front of the node.
  FakeDaemon daemon(url());
  const std::string libU = id::NewID(id::QLib, eth::Bytes(20, 0x11)).String(),
                    libC = id::NewID(id::QLib, eth::Bytes(20, 0x22)).String(),
                    libD = id::NewID(id::QLib, eth::Bytes(20, 0x33)).String(),
                    other = id::NewID(id::QLib, eth::Bytes(20, 0x44)).String();
  const std::string otherTenant = id::NewID(id::Tenant, eth::Bytes(20, 0x55)).String();
  daemon.result("vyn_getTenantLibraryMappings", R"({"LibIdStrs":[")" + libU + "\",\"" + libC + "\",\"" + libD + "\",\"" + other +
                                                    R"("],"TenantIdStrs":[")" + tid + "\",\"" + tid + "\",\"" + tid + "\",\"" +
                                                    otherTenant + R"("],"TotalCnt":4})");
  daemon.result("vyn_getTenantUsageMapping", "\"" + libU + "\"");
  daemon.result("vyn_getTenantContextMapping", "\"" + libC + "\"");
  daemon.result("vyn_getContentObjectsFull",
                R"({"CobjIdStrs":[")" + id::NewID(id::Q, eth::Bytes(20, 1)).String() + "\",\"" +
                    id::NewID(id::Q, eth::Bytes(20, 2)).String() + R"("],"TotalCnt":2})");
  sb_->env["TENANT_ETHURL"] = daemon.url();
  r = sb_->cli({"tenant", "info", tid});
  ASSERT_EQ(r.status, 0) << r.err;
  // The libraries come in no particular order.
  for (const std::string& line : {"U: " + libU, "C: " + libC, "*: " + libD})
    EXPECT_TRUE(contains(r.err, "\n" + line + "\n")) << r.err;
  EXPECT_FALSE(contains(r.err, other)) << r.err;
  EXPECT_TRUE(r.err.rfind("TENANT: " + tid + "\n\nLIBRARIES:\n", 0) == 0) << r.err;
  EXPECT_TRUE(contains(r.err, "\n\nUSAGE library has 2 cobj(s)\n\nCONTEXT library has 2 cobj(s)\n\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "tenant contract has space ID '" + id::NewID(id::QSpace, space_->space.toBytes()).String() + "'\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, std::string(1, '\0'))) << "no padding bytes in the output";
  EXPECT_TRUE(contains(r.err, "found GROUP ID '" + longList.substr(0, 32) + "': " + id::NewID(id::Group, g1.toBytes()).String() +
                                  "," + id::NewID(id::Group, g2.toBytes()).String() + "\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "found GROUP ID 'tenant_nfts': " + id::NewID(id::Group, g1.toBytes()).String() + "\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "found GROUP ID 'tenant_consumer': " +
                                  id::NewID(id::Group, consumers[0].toBytes()).String() + "\n"))
      << r.err;

  EXPECT_TRUE(r.err.ends_with("\n\nFOUND OTP def ID otp-a: {\"max\":3}\\u001b[2J\n - OTP def ID 'otp-a' ordinal counter: 2\n")) << r.err;

  // A tenant the daemon knows nothing of.
  daemon.result("vyn_getTenantLibraryMappings", R"({"LibIdStrs":[],"TenantIdStrs":[],"TotalCnt":0})");
  daemon.result("vyn_getTenantUsageMapping", "\"\"");
  daemon.result("vyn_getTenantContextMapping", "\"\"");
  r = sb_->cli({"tenant", "info", t});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.rfind("TENANT: " + tid + "\n\nLIBRARIES:\nNO DATA libraries\n\nNO USAGE library\n\nNO CONTEXT library\n\n", 0) == 0)
      << r.err;
  sb_->env["TENANT_ETHURL"] = url();

  r = sb_->cli({"tenant", "modify", t, "remove-groups", longList});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(groupList(tenant, longList).empty());
  EXPECT_EQ(groupList(tenant, "tenant_nfts").size(), 1u);

  // The mint helper becomes a minter of the tenant's NFT contracts.
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  ASSERT_TRUE(sb_->cli({"tenant", "modify", t, "remove-groups", "tenant_nfts"}).status == 0);
  auto nft = owner_->ExecWaitDeploy<tr::VynTradable>([&](const auto& o) {
    return tr::DeployVynTradable(o, *client, "N", "N", "", eth::Address(), eth::BigInt(0), eth::BigInt(0));
  });
  ASSERT_TRUE(nft);
  ASSERT_EQ(sb_->cli({"tenant", "modify", t, "add-group", "tenant_nfts", eth::toChecksumHex(nft->first)}).status, 0);
  r = sb_->cli({"tenant", "modify", t, "DEPLOY-MINT-HELPER"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("^(0x[0-9a-fA-F]{40})\n" + eth::toChecksumHex(nft->first) + "\n"))) << r.err;
  EXPECT_TRUE(nft->second.IsMinter(nullptr, eth::HexToAddress(m[1].str())).value);

  // The TST token: deployed, then minted to the address given.
  r = sb_->cli({"tenant", "modify", t, "tst-deploy", "1000000", "Test token", "TST"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("successfully deployed TST \\(vyn token\\) with address '(0x[0-9a-fA-F]{40})'\n")))
      << r.err;
  const std::string tst = m[1].str();
  r = sb_->cli({"tenant", "modify", t, "tst-mint", "500", eth::toChecksumHex(devAddress(3)), "--tst-address", tst});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("successfully minted 500 TST (vyn token) to address '" + eth::toChecksumHex(devAddress(3)) + "'\n", 0), 0u)
      << r.err;
  auto token = tr::NewVynToken(eth::HexToAddress(tst), *client);
  EXPECT_EQ(token->BalanceOf(nullptr, devAddress(3)).value, eth::BigInt(500));
  EXPECT_EQ(token->BalanceOf(nullptr, devAddress(0)).value, eth::BigInt(0));

  // Refusals, before anything is sent.
  const uint64_t before = nonce(0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"frobnicate"}, "Error: unknown or invalid operation: frobnicate\n"},
      {{"tst-mint", "12x", eth::toChecksumHex(devAddress(3))}, "Error: invalid number format for token amount - expected base 10 number: 12x\n"},
      {{"tst-mint", "12"}, "Error: 'tst' operation requires additional parameters <tst amount> <to addr>\n"},
      {{"tst-mint", "12", eth::toChecksumHex(devAddress(3))},
       "Error: no TST (vyn token) contract at 0xEDA0813B6087443dB2A5bc9F63f9E01F31943e71: give the token's address with --tst-address\n"},
      {{"tst-deploy", "1x", "a", "b"}, "Error: invalid number format for token cap - expected base 10 number: 1x\n"},
      {{"tst-deploy", "1", "a"}, "Error: 'tst' operation requires additional parameters <supply cap> <tst name> <tst symbol>\n"},
      {{"add-group", "x"}, "Error: 'add-group' operation requires additional parameters <groups id> <group addr hex>\n"},
      {{"remove-groups"}, "Error: 'remove-groups' operation requires additional parameter <groups id>\n"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args{"tenant", "modify", t};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = sb_->cli(args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(contains(r.out + r.err, "successfully executed command"));
  }
  EXPECT_EQ(nonce(0), before);

  // Removed: the report ends after the library part.
  r = sb_->cli({"tenant", "modify", t, "KILL"});
  ASSERT_EQ(r.status, 0) << r.err;
  daemon.result("vyn_getTenantLibraryMappings", R"({"LibIdStrs":[],"TenantIdStrs":[],"TotalCnt":0})");
  sb_->env["TENANT_ETHURL"] = daemon.url();
  r = sb_->cli({"tenant", "info", t});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("NO CONTEXT library\n\n")) << r.err;
}

TEST_F(TenantOnChain, DeployWithAGroupSaysWhetherItWasAttached) {
  // A group that the new owner does not manage is not attached, and the command says so.
  auto group = owner_->CreateGroup(space_->space);
  ASSERT_TRUE(group) << group.error()->Message();
  auto r = sb_->cli({"tenant", "deploy", "beta", eth::toChecksumHex(devAddress(4)), eth::toChecksumHex(*group)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "was NOT attached to new tenant")) << r.err;
  EXPECT_FALSE(contains(r.err, "successfully attach")) << r.err;
  // One that the owner manages is.
  r = sb_->cli({"tenant", "deploy", "gamma", eth::toChecksumHex(devAddress(0)), id::NewID(id::Group, group->toBytes()).String()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "successfully attach specified admin group " + eth::toChecksumHex(*group) + " to new tenant\n"))
      << r.err;

  // A consumer group has no manager view: the tenant is made all the same, printed, and the group not attached.
  const eth::Address host = deployTenant("host");
  ASSERT_NE(host, eth::Address());
  ASSERT_EQ(sb_->cli({"tenant", "modify", eth::toChecksumHex(host), "add-consumer"}).status, 0);
  const auto consumers = groupList(host, "tenant_consumer");
  ASSERT_EQ(consumers.size(), 1u);
  r = sb_->cli({"tenant", "deploy", "delta", eth::toChecksumHex(devAddress(0)), eth::toChecksumHex(consumers[0])});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("successfully deployed tenant contract with address 0x[0-9a-fA-F]{40}\n"))) << r.err;
  EXPECT_TRUE(contains(r.err, "admin group " + eth::toChecksumHex(consumers[0]) + " was NOT attached to new tenant")) << r.err;
  EXPECT_FALSE(contains(r.err, "Error:")) << r.err;

  // Arguments are counted before anything runs.
  EXPECT_EQ(sb_->cli({"tenant", "info"}).status, 1);
  EXPECT_EQ(sb_->cli({"tenant", "deploy", "a", "b", "c", "d"}).status, 1);
  EXPECT_EQ(sb_->cli({"tenant", "modify", "a"}).status, 1);
}

TEST_F(TenantOnChain, EnsurePartitionCreatesTheUsageLibraryAndTheDayObject) {
  const eth::Address tenant = deployTenant("parts");
  ASSERT_NE(tenant, eth::Address());
  const std::string tid = id::NewID(id::Tenant, tenant.toBytes()).String();
  FakeDaemon daemon(url());
  daemon.result("vyn_getTenantUsageMapping", "\"\"");
  sb_->env["TENANT_ETHURL"] = daemon.url();
  // The content node: an account with a wallet in the space.
  addContentNode(9);
  const std::string nodeAddr = eth::toChecksumHex(devAddress(9));
  // The usage library is made for the node's KMS: the command runs with its key, which the space must know
  // as a KMS to let it create the library.
  sb_->env["TENANT_PRIV_KEY"] = devKeyHex(1);
  auto r = sb_->cli({"tenant", "ensure-part", tid, nodeAddr, "1700000000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "may not create one in the space")) << r.err;
  ASSERT_TRUE(owner_->SetSpaceKMSAddress(space_->space, id::NewID(id::KMS, devAddress(1).toBytes()), eth::Bytes{}));
  r = sb_->cli({"tenant", "ensure-part", tid, nodeAddr, "1700000000000"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("got partition lib ID, cobj ID: (ilib\\w+), (iq__\\w+)\n"))) << r.err;
  const std::string lib = m[1].str(), obj = m[2].str();
  // Again with the library given: the same day's object.
  r = sb_->cli({"tenant", "ensure-part", tid, nodeAddr, "1700000000001", "--usage-lib", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "got partition lib ID, cobj ID: " + lib + ", " + obj + "\n")) << r.err;

  // Time words in any case; a space without active nodes has nobody to grant the partition to.
  r = sb_->cli({"tenant", "ensure-part", tid, "All", "toMorrow", "--usage-lib", lib});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: no content node to grant the partition to")) << r.err;
  r = sb_->cli({"tenant", "ensure-part", tid, nodeAddr, "soon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "invalid partition time 'soon': expected NOW, TOMORROW or a time in milliseconds")) << r.err;
  // A key that is not the node's KMS would make a usage library the node never finds: refused, nothing sent.
  const uint64_t before = nonce(3);
  daemon.result("vyn_getTenantUsageMapping", "\"\"");
  r = sb_->cli({"tenant", "ensure-part", tid, nodeAddr, "now", "--private-key", devKeyHex(3)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "would not be found by the node, whose KMS account is")) << r.err;
  EXPECT_TRUE(contains(r.err, eth::toChecksumHex(devAddress(3)))) << r.err;
  EXPECT_EQ(nonce(3), before);
  r = sb_->cli({"tenant", "ensure-part", tid, nodeAddr, "now", "--usage-lib", space_->library.hex()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "provided usage library ID does not exist or is not a usage library: ")) << r.err;
}

}  // namespace
}  // namespace vyn::cmd::testing
