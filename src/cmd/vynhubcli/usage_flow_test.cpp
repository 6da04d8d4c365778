// The usage path end to end on a development node (vynhubd start dev, its default space the suite's space and
// its content node the suite's fake): the tenant is deployed, the day's usage object made with the node's KMS
// key (tenant ensure-part), users make signed access requests to the node and get its tokens, a content node
// logs the requests it served with those tokens into a part of the usage object and commits it, a flush
// settles the charges on the chain with their context on the content node, and tenant export writes one row
// per request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "eth/common/keccak.hpp"
#include "eth/types/contract_address.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/fabric/usage_test_util.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/server/vyn_db/channel_detail.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::cmd::testing {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using nlohmann::json;

// The node's KMS account of a development node is development account 1.
constexpr size_t kKms = 1;
// The content node: an account with an access wallet in the space.
constexpr size_t kContentNode = 9;
// The users who ask for access.
constexpr int kUsers = 3;

eth::Bytes bytes(std::string_view s) { return eth::Bytes(s.begin(), s.end()); }
std::string quoted(const std::string& s) { return json(s).dump(); }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Word i of a log's data (a hex text with 0x): its 64 hex digits.
std::string word(const std::string& data, size_t i) { return data.substr(2 + 64 * i, 64); }

class UsageFlow : public DevNodeSuite {
 protected:
  // The node's settings name the suite's space, deployed below as the node account's first contract, and
  // the fake content node, which trusts tokens of the node's KMS.
  static void SetUpTestSuite() {
    fabric_ = new tests::fakes::ContentNode(tests::fakes::ContentNode::Options{.trustedKms = devAddress(kKms)});
    ASSERT_EQ(fabric_->Start(), "");
    const eth::Address space = eth::CreateAddress(devAddress(0), 0);
    StartNode({{"SVC_CONFIG_DEFAULT_SPACE", id::NewID(id::QSpace, space.view()).String()},
               {"SVC_CONFIG_FABRIC_URL", fabric_->Url()}});
    DeploySpace(0);
    if (space_) ASSERT_EQ(space_->space, space) << "the space is not the node's default space";
  }
  static void TearDownTestSuite() {
    StopNode();
    delete fabric_;
    fabric_ = nullptr;
  }
  void SetUp() override {
    if (!space_ || !fabric_) GTEST_SKIP() << "no content space";
    sb_->env = {{"TENANT_ETHURL", node_->url()},
                {"TENANT_SPACE", spaceId().String()},
                {"TENANT_PRIV_KEY", devKeyHex(0)},
                {"TENANT_FABRIC_URL", fabric_->Url()}};
  }
  static uint64_t head() { return std::stoull(rpc(node_->url(), "eth_blockNumber").substr(1), nullptr, 16); }

  // Calls the node until the answer is the wanted one or a minute has passed; the last answer.
  static std::string awaitRpc(const std::string& method, const std::vector<std::string>& params,
                              const std::function<bool(const std::string&)>& done) {
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      got = rpc(url(), method, params);
      if (done(got)) break;
    }
    return got;
  }

  inline static tests::fakes::ContentNode* fabric_ = nullptr;
};

// One access request: the user who signed it, its time stamp and the token the node answered.
struct Access {
  eth::PrivateKey user;
  int64_t ts = 0;
  std::string token;
};

TEST_F(UsageFlow, AccessRequestsFlushAndUsageExport) {
  // The tenant, deployed by the space owner.
  auto r = sb_->cli({"tenant", "deploy", "usage", eth::toChecksumHex(devAddress(0))});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("successfully deployed tenant contract with address (0x[0-9a-fA-F]{40})\n")))
      << r.err;
  const id::ID tenant = id::NewID(id::Tenant, eth::HexToAddress(m[1].str()).toBytes());

  // The content node has a wallet in the space; the node's KMS account is the space's KMS.
  addContentNode(kContentNode);
  const id::ID kmsId = id::NewID(id::KMS, devAddress(kKms).toBytes());
  ASSERT_TRUE(owner_->SetSpaceKMSAddress(space_->space, kmsId, eth::Bytes{}));

  // The tenant's content: the space's library, kept by the node's KMS and labelled with the tenant, and an
  // object in it that anyone may see.
  eth::Address contentAddr;
  {
    auto client = owner_->MakeClient();
    ASSERT_TRUE(client);
    server::trans::ClientCloser closer(*client);
    auto library = cb::NewBaseLibrary(space_->library, *client);
    ASSERT_TRUE(library);
    ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return library->UpdateAddressKMS(o, devAddress(kKms)); }, true));
    ASSERT_TRUE(owner_->ExecWaitTrans(
        [&](const auto& o) { return library->PutMeta(o, bytes("_tenantId"), bytes(tenant.String())); }, true));
    auto made = owner_->ExecWaitTrans([&](const auto& o) { return library->CreateContent(o, eth::Address()); }, true);
    ASSERT_TRUE(made);
    const eth::Hash created = server::trans::LibraryABI().event("ContentObjectCreated")->id;
    for (const auto& l : made->logs)
      if (!l.topics.empty() && l.topics[0] == created) contentAddr = server::trans::UnpackContentObjectCreated(l)->ContentAddress;
    ASSERT_NE(contentAddr, eth::Address());
    auto content = cb::NewBaseContent(contentAddr, *client);
    ASSERT_TRUE(content);
    ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return content->SetVisibility(o, 10); }, true));
  }
  const id::ID libId = id::NewID(id::QLib, space_->library.view());
  const id::ID contentId = id::NewID(id::Q, contentAddr.view());

  // The node learns the library's tenant from its label.
  const std::string mappings = awaitRpc("vyn_getTenantLibraryMappings", {quoted(spaceId().String()), "0", "100"},
                                        [&](const std::string& got) {
                                          auto j = json::parse(got, nullptr, false);
                                          if (!j.is_object() || !j["LibIdStrs"].is_array()) return false;
                                          for (size_t i = 0; i < j["LibIdStrs"].size(); ++i)
                                            if (j["LibIdStrs"][i] == libId.String()) return j["TenantIdStrs"][i] == tenant.String();
                                          return false;
                                        });
  ASSERT_TRUE(contains(mappings, tenant.String())) << mappings;

  // The users' signed access requests, each answered with a token of the node's KMS.
  std::vector<Access> access;
  const int64_t now = nowMillis();
  for (int i = 0; i < kUsers; ++i) {
    eth::Bytes seed(32, 0);
    seed[0] = 0x51;
    seed[31] = uint8_t(i + 1);
    Access a{*eth::PrivateKey::fromBytes(seed), now - 1000 * (kUsers - i), ""};
    auto digest = server::vyn_db::HashBatchTransaction(a.user.address(), contentAddr, eth::BigInt(0L), a.ts);
    ASSERT_TRUE(digest);
    auto sig = eth::Sign(digest->view(), a.user);
    ASSERT_TRUE(sig);
    const std::string raw = rpc(url(), "vyn_channelContentRequestContext",
                                {quoted(a.user.address().lowerHex()), quoted(contentAddr.lowerHex()), "0", std::to_string(a.ts),
                                 quoted(eth::toHex0x(eth::BytesView(sig->data(), sig->size()))),
                                 quoted(R"({"session":"s)" + std::to_string(i) + R"("})")});
    auto token = json::parse(raw, nullptr, false);
    ASSERT_TRUE(token.is_string()) << raw;
    a.token = token.get<std::string>();
    access.push_back(std::move(a));
  }

  // The day's usage object, made with the KMS key.
  sb_->env["TENANT_PRIV_KEY"] = devKeyHex(kKms);
  r = sb_->cli({"tenant", "ensure-part", tenant.String(), eth::toChecksumHex(devAddress(kContentNode)), std::to_string(now)});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("got partition lib ID, cobj ID: (ilib\\w+), (iq__\\w+)\n"))) << r.err;
  auto lib = id::FromString(m[1].str());
  auto qid = id::FromString(m[2].str());
  ASSERT_TRUE(lib && qid);

  // The node finds the usage library by its tags, with no help.
  const std::vector<std::string> params = {quoted(spaceId().String()), quoted(tenant.String())};
  const std::string mapped =
      awaitRpc("vyn_getTenantUsageMapping", params, [&](const std::string& got) { return got == quoted(lib->String()); });
  ASSERT_EQ(mapped, quoted(lib->String()));

  // The content node served each user a segment with the user's token, logs the records into a version of
  // the usage object and commits it.
  std::vector<format::codecs::cbor::ItemList> rows;
  for (int i = 0; i < kUsers; ++i) {
    fabric::UsageRecord rec;
    rec.SpaceId = spaceId().String();
    rec.TenantId = tenant.String();
    rec.Token = access[size_t(i)].token;
    rec.Url = fabric_->Url() + "/qlibs/" + libId.String() + "/q/" + contentId.String() +
              "/rep/playout/default/hls-clear/video/720p/" + std::to_string(i) + ".m4s";
    rec.Qid = contentId.String();
    rec.ClientIp = "203.0.113." + std::to_string(10 + i);
    rec.StartTime = access[size_t(i)].ts + 200;
    rec.BytesOut = 1000 + uint64_t(i);
    rows.push_back(fabric::testutil::loggedRow(rec));
  }
  const eth::Bytes part = fabric::testutil::usagePart(rows);
  const std::string version = fabric_->PutVersion(*lib, *qid, "{}", {std::string(part.begin(), part.end())});
  const uint64_t from = head() + 1;
  {
    auto kms = devManager(url(), kKms);
    ASSERT_TRUE(kms);
    auto ta = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(devKey(kKms)), nullptr);
    auto h = fabric::FabricEthHandler::MakeFabricUsageHandler(kms, spaceId(), tenant, *lib, kmsId, ta, fabric_->Url());
    ASSERT_TRUE(h) << errors::message(h.error());
    auto ref = format::hash::FromString(version);
    ASSERT_TRUE(ref && *ref);
    ASSERT_TRUE((*h)->CommitContent(*qid, *ref)) << "commit";
    kms->Close();
  }

  // A flush settles the charges: the chain logs each request on the content, with the hash of its context,
  // which the node wrote into the tenant's context library on the content node.
  const uint64_t flushFrom = head();
  const auto topic = eth::keccak256(std::string_view("AccessRequestV3(uint256,address,bytes32,address,uint256)"));
  ASSERT_EQ(rpc(url(), "vyn_batchProcessor", {quoted("test"), "1000"}), "null");
  const std::string logs = rpc(url(), "eth_getLogs",
                               {json{{"fromBlock", (std::ostringstream() << "0x" << std::hex << flushFrom).str()},
                                     {"address", eth::toHex0x(contentAddr.view())},
                                     {"topics", {eth::toHex0x(eth::BytesView(topic.data(), topic.size()))}}}
                                    .dump()});
  auto settled = json::parse(logs, nullptr, false);
  ASSERT_TRUE(settled.is_array()) << logs;
  std::set<std::pair<std::string, uint64_t>> charges, wanted;
  for (const auto& a : access) wanted.emplace(std::string(24, '0') + a.user.address().lowerHex().substr(2), uint64_t(a.ts));
  for (const auto& l : settled) {
    const std::string data = l["data"].get<std::string>();
    ASSERT_EQ(data.size(), 2u + 5 * 64) << data;
    EXPECT_NE(word(data, 2), std::string(64, '0')) << "a charge without its context hash";
    charges.emplace(word(data, 3), std::stoull(word(data, 4), nullptr, 16));
  }
  EXPECT_EQ(charges, wanted) << logs;
  const std::string context = rpc(url(), "vyn_getTenantContextMapping", params);
  EXPECT_TRUE(contains(context, "ilib")) << context;

  // The usage export writes one row per request, naming its user, the token's issue time and the content.
  const fs::path out = sb_->root() / "usage-out";
  fs::create_directories(out);
  const std::string def =
      sb_->file("usage.json", R"({"export_type":"usage_export","space_id":")" + spaceId().String() + R"(","tenant_id":")" +
                                  tenant.String() + R"(","sink_type":"file","file_config":{"fileprefix":")" +
                                  (out / "usage").string() + R"("}})")
          .string();
  r = sb_->cli({"tenant", "export", def, "--from-block", std::to_string(from)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<json> exported;
  for (const auto& e : fs::directory_iterator(out)) {
    std::istringstream in(slurp(e.path()));
    for (std::string line; std::getline(in, line);) exported.push_back(json::parse(line));
  }
  ASSERT_EQ(exported.size(), size_t(kUsers)) << r.err;
  std::set<std::pair<std::string, uint64_t>> users, wantedUsers;
  std::set<int64_t> segments;
  // The token's subject is the user's id, which the row gives in lower case.
  for (const auto& a : access) {
    std::string user = id::NewID(id::User, a.user.address().view()).String();
    std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    wantedUsers.emplace(user, uint64_t(a.ts / 1000));
  }
  for (const auto& line : exported) {
    const auto& row = line.contains("Data") ? line["Data"] : line;
    users.emplace(row["auth_addr"].get<std::string>(), row["auth_iat"].get<uint64_t>());
    segments.insert(row["playout_segment_num"].get<int64_t>());
    EXPECT_EQ(row["qid"], contentId.String());
    EXPECT_EQ(row["token"], "[PROCESSED]");
  }
  EXPECT_EQ(users, wantedUsers);
  EXPECT_EQ(segments, (std::set<int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace vyn::cmd::testing
