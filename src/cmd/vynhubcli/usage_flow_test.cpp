// The usage path end to end on a development node (vynhubd start dev): the tenant is deployed, the day's
// usage object made with the node's KMS key (tenant ensure-part), a content node commits a part of usage
// records into it, the node learns of the library by itself, and tenant export writes the records' rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/fabric/usage_test_util.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::cmd::testing {
namespace {

namespace id = format::id;

// The node's KMS account of a development node is development account 1.
constexpr size_t kKms = 1;
// The content node: an account with an access wallet in the space.
constexpr size_t kContentNode = 9;

class UsageFlow : public DevNodeSuite {
 protected:
  static void SetUpTestSuite() {
    StartNode();
    DeploySpace(0);
    if (!space_) return;
    fabric_ = new tests::fakes::ContentNode(tests::fakes::ContentNode::Options{.trustedKms = devAddress(kKms)});
    ASSERT_EQ(fabric_->Start(), "");
  }
  static void TearDownTestSuite() {
    delete fabric_;
    fabric_ = nullptr;
    StopNode();
  }
  void SetUp() override {
    if (!space_ || !fabric_) GTEST_SKIP() << "no content space";
    sb_->env = {{"TENANT_ETHURL", node_->url()},
                {"TENANT_SPACE", spaceId().String()},
                {"TENANT_PRIV_KEY", devKeyHex(0)},
                {"TENANT_FABRIC_URL", fabric_->Url()}};
  }
  static uint64_t head() { return std::stoull(rpc(node_->url(), "eth_blockNumber").substr(1), nullptr, 16); }

  inline static tests::fakes::ContentNode* fabric_ = nullptr;
};

TEST_F(UsageFlow, EnsurePartCommitAndExport) {
  constexpr uint64_t kDay = 1'700'000'000'000;  // 14 November 2023, 22:13 UTC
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

  // The day's usage object, made with the KMS key.
  sb_->env["TENANT_PRIV_KEY"] = devKeyHex(kKms);
  r = sb_->cli({"tenant", "ensure-part", tenant.String(), eth::toChecksumHex(devAddress(kContentNode)), std::to_string(kDay)});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("got partition lib ID, cobj ID: (ilib\\w+), (iq__\\w+)\n"))) << r.err;
  auto lib = id::FromString(m[1].str());
  auto qid = id::FromString(m[2].str());
  ASSERT_TRUE(lib && qid);

  // The node finds the library by its tags, with no help.
  const std::vector<std::string> params = {"\"" + spaceId().String() + "\"", "\"" + tenant.String() + "\""};
  std::string mapped;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    mapped = rpc(url(), "vyn_getTenantUsageMapping", params);
    if (mapped == "\"" + lib->String() + "\"") break;
  }
  ASSERT_EQ(mapped, "\"" + lib->String() + "\"");

  // The content node logs three records into a version of the object and commits it.
  const eth::Bytes part =
      fabric::testutil::usagePart(fabric::testutil::playoutRows(tenant, id::NewID(id::Q, eth::Bytes(20, 0x42)), kDay, 3));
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

  // The usage export writes the records' rows.
  const fs::path out = sb_->root() / "usage-out";
  fs::create_directories(out);
  const std::string def =
      sb_->file("usage.json", R"({"export_type":"usage_export","space_id":")" + spaceId().String() + R"(","tenant_id":")" +
                                  tenant.String() + R"(","sink_type":"file","file_config":{"fileprefix":")" +
                                  (out / "usage").string() + R"("}})")
          .string();
  r = sb_->cli({"tenant", "export", def, "--from-block", std::to_string(from)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<nlohmann::json> rows;
  for (const auto& e : fs::directory_iterator(out)) {
    std::istringstream in(slurp(e.path()));
    for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(rows.size(), 3u) << r.err;
  std::set<int64_t> segments;
  for (const auto& line : rows) {
    const auto& row = line.contains("Data") ? line["Data"] : line;
    segments.insert(row["playout_segment_num"].get<int64_t>());
    EXPECT_EQ(row["qid"], id::NewID(id::Q, eth::Bytes(20, 0x42)).String());
  }
  EXPECT_EQ(segments, (std::set<int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace vyn::cmd::testing
