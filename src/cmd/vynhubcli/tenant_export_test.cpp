// tenant export end to end: vynhubcli as a child process against a development node (vynhubd start dev)
// with a content space whose charges are settled on a legacy content factory, a daemon stand-in in front of
// the node answering the tenant mappings, and the fake content node holding the tenant's context data.
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "eth/common/keccak.hpp"
#include "eth/common/testing.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/guarantor_batch.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::cmd::testing {
namespace {

namespace id = format::id;

// The daemon in front of the node: set answers for some methods, everything else passed on. When armed it
// holds back the first read of a block by number (not "latest") until released.
class GateDaemon {
 public:
  explicit GateDaemon(std::string upstream) : upstream_(std::move(upstream)) {
    srv_ = std::make_unique<tests::fakes::HttpServer>([this](const tests::fakes::HttpRequest& r) { return handle(r); });
    EXPECT_EQ(srv_->Start(), "");
  }
  ~GateDaemon() {
    Release();
    srv_->Stop();
  }
  std::string url() const { return srv_->BaseUrl(); }
  void result(const std::string& method, const std::string& raw) {
    std::lock_guard lk(mu_);
    replies_[method] = R"({"jsonrpc":"2.0","id":1,"result":)" + raw + "}";
  }
  void error(const std::string& method, const std::string& message) {
    std::lock_guard lk(mu_);
    replies_[method] = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":)" + eth::rpc::quote(message) + "}}";
  }
  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
    reached_ = false;
  }
  bool WaitReached(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  tests::fakes::HttpResponse handle(const tests::fakes::HttpRequest& r) {
    std::string method;
    std::vector<std::string> params;
    if (auto m = eth::rpc::splitObject(r.body))
      for (auto& [k, v] : *m) {
        if (k == "method") method = eth::rpc::unquote(v).value_or("");
        if (k == "params")
          if (auto items = eth::rpc::splitArray(eth::rpc::trim(v)))
            for (auto item : *items) params.emplace_back(eth::rpc::trim(item));
      }
    {
      std::unique_lock lk(mu_);
      if (auto it = replies_.find(method); it != replies_.end()) return {200, "application/json", it->second, {}};
      if (armed_ && method == "eth_getBlockByNumber" && !params.empty() && params[0] != "\"latest\"") {
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !armed_; });
      }
    }
    auto c = eth::rpc::dialHttp(upstream_);
    auto res = c ? (*c)->call(method, params) : eth::Result<std::string>(std::unexpected(c.error()));
    if (c) (*c)->close();
    if (!res)
      return {200, "application/json",
              R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(res.error().code) + R"(,"message":)" +
                  eth::rpc::quote(res.error().message) + "}}",
              {}};
    return {200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":)" + *res + "}", {}};
  }

  std::string upstream_;
  std::unique_ptr<tests::fakes::HttpServer> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> replies_;
  bool armed_ = false, reached_ = false;
};

class TenantExport : public DevNodeSuite {
 protected:
  static void SetUpTestSuite() {
    DevNodeSuite::SetUpTestSuite();
    if (!space_) return;
    ASSERT_TRUE(tests::chainsim::UseLegacyContentFactory(*owner_, *space_));
    fabric_ = new tests::fakes::ContentNode(tests::fakes::ContentNode::Options{.trustedKms = devAddress(0)});
    ASSERT_EQ(fabric_->Start(), "");
    daemon_ = new GateDaemon(node_->url());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
    delete fabric_;
    fabric_ = nullptr;
    StopNode();
  }
  void SetUp() override {
    if (!space_ || !daemon_) GTEST_SKIP() << "no content space";
    sb_->env = {{"TENANT_ETHURL", daemon_->url()},
                {"TENANT_SPACE", spaceId().String()},
                {"TENANT_PRIV_KEY", devKeyHex(0)},
                {"TENANT_FABRIC_URL", fabric_->Url()}};
  }

  static id::ID kmsId() { return id::NewID(id::KMS, devAddress(0).view()); }
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  // The library of the space and the tenant's context library (made here, as the daemon would) both
  // belong to the tenant.
  void mapTo(const id::ID& tenant) {
    if (!cxtLib_.contains(tenant.String())) {
      auto ta = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(devKey(0)), nullptr);
      auto cxt = fabric::FabricEthHandler::MakeFabricContextHandler(owner_, spaceId(), tenant, {}, kmsId(), ta, fabric_->Url());
      ASSERT_TRUE(cxt) << errors::message(cxt.error());
      cxtLib_[tenant.String()] = (*cxt)->GetTargetLibraryID();
    }
    const std::string lib = cxtLib_[tenant.String()].String();
    const std::string t = quoted(tenant.String());
    daemon_->result("vyn_getTenantLibraryMappings",
                    R"({"LibIdStrs":[)" + quoted(id::NewID(id::QLib, space_->library.view()).String()) + "," +
                        quoted(lib) + R"(],"TenantIdStrs":[)" + t + "," + t +
                        R"(],"TotalCnt":2})");
    daemon_->result("vyn_getTenantContextMapping", quoted(lib));
  }
  std::string definition(const std::string& name, const id::ID& tenant) {
    return sb_->file(name + ".json", R"({"export_type":"event_export","space_id":")" + spaceId().String() +
                                         R"(","tenant_id":")" + tenant.String() +
                                         R"(","sink_type":"file","file_config":{"fileprefix":")" +
                                         (sb_->root() / "out" / name).string() + R"("}})")
        .string();
  }
  // Settles access requests of users n..n+count-1 at the given request times (0: none), with a digest
  // that names no context part.
  void settle(uint8_t n, size_t count, uint64_t ts) {
    server::trans::GuarantorBatch b;
    b.spaceAddr = space_->space;
    for (size_t i = 0; i < count; ++i) {
      eth::Address user;
      user[0] = n;
      user[18] = uint8_t(i >> 8);
      user[19] = uint8_t(i);
      b.opCodes.push_back(1);
      b.from.push_back(user);
      b.to.push_back(space_->contents[i % 2]);
      b.reqNonces.emplace_back(0);
      b.val.emplace_back(0);
      b.nonce.emplace_back(long(ts == 0 ? 0 : ts + i));
      b.ctxHashes.push_back(eth::keccak256(std::string_view("no such part")));
    }
    auto st = server::trans::ProcessGuarantorBatch(*owner_, b);
    ASSERT_TRUE(st) << errors::message(st.error());
  }
  // A metadata export of the space's library (two objects, four paths each) from the content node at url.
  std::string metaDefinition(const std::string& url) {
    const id::ID lib = id::NewID(id::QLib, space_->library.view());
    daemon_->result("vyn_getTenantLibraryMappings", R"({"LibIdStrs":[],"TenantIdStrs":[],"TotalCnt":0})");
    daemon_->result("vyn_getContentObjectsFull", R"({"CobjIdStrs":[")" + id::NewID(id::Q, space_->contents[0].view()).String() +
                                                    "\",\"" + id::NewID(id::Q, space_->contents[1].view()).String() +
                                                    R"("],"TotalCnt":2})");
    fs::create_directories(sb_->root() / "out");
    sb_->env["TENANT_FABRIC_URL"] = url;
    return sb_->file("meta.json", R"({"export_type":"meta_export","space_id":")" + spaceId().String() + R"(","tenant_id":")" +
                                      id::NewID(id::Tenant, eth::Bytes(20, 0x35)).String() +
                                      R"(","sink_type":"file","file_config":{"fileprefix":")" +
                                      (sb_->root() / "out" / "meta").string() +
                                      R"("},"export_fields":["public/name","public/a","public/b","public/c"],"export_ids":[")" +
                                      lib.String() + R"("]})")
        .string();
  }
  static uint64_t head() { return std::stoull(rpc(node_->url(), "eth_blockNumber").substr(1), nullptr, 16); }
  // The rows of all day files of an output prefix, as (user, request time) pairs; duplicates kept.
  std::multiset<std::string> rows(const std::string& name) {
    std::multiset<std::string> out;
    for (const auto& e : fs::directory_iterator(sb_->root() / "out")) {
      if (e.path().filename().string().rfind(name + "-", 0) != 0) continue;
      std::istringstream in(slurp(e.path()));
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        out.insert(j["Data"]["userAddress"].get<std::string>() + "@" + std::to_string(j["Data"]["request_timestamp"].get<uint64_t>()));
      }
    }
    return out;
  }
  std::string stateFile(const id::ID& tenant) {
    return slurp(sb_->home() / ".tamrin" / "cli" / ("state-" + tenant.String() + ".json"));
  }

  inline static tests::fakes::ContentNode* fabric_ = nullptr;
  inline static std::map<std::string, id::ID> cxtLib_;
  inline static GateDaemon* daemon_ = nullptr;
};

// The export is killed while it writes; the next run leaves every row in the files exactly once.
TEST_F(TenantExport, KilledRunIsUndoneAndRedone) {
  const id::ID tenant = id::NewID(id::Tenant, eth::Bytes(20, 0x31));
  mapTo(tenant);
  fs::create_directories(sb_->root() / "out");
  const uint64_t from = head() + 1;
  for (int b = 0; b < 3; ++b) settle(0x40, 100, 1'700'000'000'000 + 1000 * uint64_t(b));
  settle(0x41, 1, 0);  // no request time: its row waits for the block's time, which the daemon holds back
  const std::string def = definition("killed", tenant);

  daemon_->Arm();
  int devnull = ::open("/dev/null", O_RDWR);
  pid_t pid = sb_->spawn(VYNHUBCLI, {"tenant", "export", def, "--from-block", std::to_string(from)}, devnull, devnull, devnull);
  ::close(devnull);
  ASSERT_TRUE(daemon_->WaitReached(std::chrono::seconds(90))) << "the export did not get to the last event";
  // Rows are on disk and the state file names the day file of the unfinished run.
  EXPECT_FALSE(rows("killed").empty());
  EXPECT_TRUE(contains(stateFile(tenant), "\"Files\"")) << stateFile(tenant);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  daemon_->Release();

  testing::Run again = sb_->cli({"tenant", "export", def, "--from-block", std::to_string(from)});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  auto got = rows("killed");
  EXPECT_EQ(got.size(), 301u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 301u);
  auto state = nlohmann::json::parse(stateFile(tenant));
  EXPECT_FALSE(state.contains("Files"));
  EXPECT_GT(state["NextBlockNum"].get<uint64_t>(), from);
}

// Events that cannot be exported fail the command and stay due; nothing is written to the chain for a
// missing context library; the next run exports them once.
TEST_F(TenantExport, FailedEventsAreRetriedByTheNextRun) {
  const id::ID tenant = id::NewID(id::Tenant, eth::Bytes(20, 0x32));
  mapTo(tenant);
  daemon_->result("vyn_getTenantContextMapping", "\"\"");  // the daemon knows no context library
  fs::create_directories(sb_->root() / "out");
  const uint64_t from = head() + 1;
  settle(0x50, 20, 1'700'100'000'000);
  const std::string def = definition("retried", tenant);
  const uint64_t kmsNonce = nonce(0);

  testing::Run first = sb_->cli({"tenant", "export", def, "--from-block", std::to_string(from)});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_TRUE(contains(first.out + first.err, "tenant has no context library")) << first.out << first.err;
  EXPECT_TRUE(contains(first.err, "20 events could not be exported")) << first.err;
  EXPECT_EQ(nonce(0), kmsNonce);
  EXPECT_TRUE(rows("retried").empty());
  auto state = nlohmann::json::parse(stateFile(tenant));
  EXPECT_LE(state["NextBlockNum"].get<uint64_t>(), head());  // stays at the failed events' block
  EXPECT_GE(state["NextBlockNum"].get<uint64_t>(), from);

  mapTo(tenant);
  testing::Run second = sb_->cli({"tenant", "export", def});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  auto got = rows("retried");
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 20u);

  // Nothing new: a third run exports nothing again.
  testing::Run third = sb_->cli({"tenant", "export", def});
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_EQ(rows("retried").size(), 20u);
}

// Where a run starts: the state file, else block 0 with a warning; from-block wins over the file; a start
// past the chain's head changes nothing.
TEST_F(TenantExport, MarkerFromTheStateFileOrTheFlag) {
  const id::ID tenant = id::NewID(id::Tenant, eth::Bytes(20, 0x33));
  mapTo(tenant);
  fs::create_directories(sb_->root() / "out");
  settle(0x60, 3, 1'700'200'000'000);
  const std::string def = definition("marker", tenant);
  const fs::path state = sb_->home() / ".tamrin" / "cli" / ("state-" + tenant.String() + ".json");
  ASSERT_FALSE(fs::exists(state));

  testing::Run fresh = sb_->cli({"tenant", "export", def});
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_TRUE(contains(fresh.out + fresh.err, "state file does not exist and from-block not specified - start export from block 0"));
  const uint64_t marker = nlohmann::json::parse(stateFile(tenant))["NextBlockNum"].get<uint64_t>();
  EXPECT_GT(marker, 0u);
  EXPECT_LE(marker, head() + 1);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const size_t exported = rows("marker").size();
  EXPECT_GE(exported, 3u);

  // Past the head: nothing scanned, the file left as it is.
  const std::string before = stateFile(tenant);
  testing::Run ahead = sb_->cli({"tenant", "export", def, "--from-block", std::to_string(head() + 100)});
  ASSERT_EQ(ahead.status, 0) << ahead.out << ahead.err;
  EXPECT_TRUE(contains(ahead.out + ahead.err, "did nothing - no new blocks to process")) << ahead.out << ahead.err;
  EXPECT_EQ(stateFile(tenant), before);
  EXPECT_EQ(rows("marker").size(), exported);

  // From block 0 again: the flag wins over the definition's progress, the chain is exported again.
  testing::Run again = sb_->cli({"tenant", "export", def, "--from-block", "0"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_FALSE(contains(again.out + again.err, "state file does not exist"));
  EXPECT_EQ(rows("marker").size(), 2 * exported);
  EXPECT_GE(nlohmann::json::parse(stateFile(tenant))["NextBlockNum"].get<uint64_t>(), marker);
}

// from-block moves only the definitions of the run: another definition's progress stays in the state file,
// and its next run exports what came after it.
TEST_F(TenantExport, FromBlockMovesOnlyTheDefinitionsItRuns) {
  const id::ID tenant = id::NewID(id::Tenant, eth::Bytes(20, 0x34));
  mapTo(tenant);
  fs::create_directories(sb_->root() / "out");
  const uint64_t from = head() + 1;
  settle(0x70, 4, 1'700'300'000'000);
  const std::string a = definition("defa", tenant), b = definition("defb", tenant);

  testing::Run first = sb_->cli({"tenant", "export", a, "--from-block", std::to_string(from)});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(rows("defa").size(), 4u);

  // New events, then B alone from them on: A's progress must survive B's run.
  const uint64_t mid = head() + 1;
  settle(0x71, 6, 1'700'300'100'000);
  testing::Run other = sb_->cli({"tenant", "export", b, "--from-block", std::to_string(mid)});
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_EQ(rows("defb").size(), 6u);
  auto state = nlohmann::json::parse(stateFile(tenant));
  ASSERT_EQ(state["Defs"].size(), 2u) << state.dump();
  EXPECT_LE(state["NextBlockNum"].get<uint64_t>(), mid) << "the lowest definition's block: A has not seen the new events";

  testing::Run resumed = sb_->cli({"tenant", "export", a});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_FALSE(contains(resumed.err, "did nothing")) << resumed.err;
  auto got = rows("defa");
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 10u);

  // A run back to before A's first events exports A's blocks again, as asked, and leaves B where it was.
  testing::Run back = sb_->cli({"tenant", "export", a, "--from-block", std::to_string(from)});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(rows("defa").size(), 20u);
  EXPECT_EQ(rows("defb").size(), 6u);
}

// A content node that accepts requests and never answers: the metadata export says what it waits on, then
// gives up with the node and the object, and exits with an error instead of waiting a stall limit per path.
TEST_F(TenantExport, MetadataExportGivesUpOnASilentContentNode) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> asked{0};
  tests::fakes::HttpServer silent([&](const tests::fakes::HttpRequest&) {
    ++asked;
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return released; });
    return tests::fakes::HttpResponse{200, "application/json", "\"late\"", {}};
  });
  ASSERT_EQ(silent.Start(), "");
  const std::string def = metaDefinition(silent.BaseUrl());
  const auto t0 = std::chrono::steady_clock::now();
  testing::Run r = sb_->cli({"tenant", "export", def, "--fabric-timeout", "2", "--max-workers", "2"});
  const auto took = std::chrono::steady_clock::now() - t0;
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  silent.Stop();

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "waiting for an answer")) << r.err;
  EXPECT_TRUE(contains(r.err, silent.BaseUrl())) << r.err;
  EXPECT_TRUE(contains(r.err, "no answer for 2 s - given up")) << r.err;
  EXPECT_TRUE(contains(r.err, "Error: ")) << r.err;
  EXPECT_EQ(asked.load(), 1) << "one request to a silent node, not one per path and object";
  EXPECT_LT(took, std::chrono::seconds(30));
}

// A content node that refuses connections fails the metadata export as a silent one does, naming the node,
// and writes no rows of errors.
TEST_F(TenantExport, MetadataExportFailsOnAContentNodeThatRefusesConnections) {
  const std::string refusing = "http://127.0.0.1:" + std::to_string(eth::testing::freePort());
  const std::string def = metaDefinition(refusing);
  testing::Run r = sb_->cli({"tenant", "export", def, "--max-workers", "2"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "content node cannot be reached")) << r.err;
  EXPECT_TRUE(contains(r.err, refusing)) << r.err;
  EXPECT_TRUE(contains(r.err, "Error: ")) << r.err;
  for (const auto& e : fs::directory_iterator(sb_->root() / "out"))
    if (e.path().filename().string().rfind("meta-", 0) == 0)
      EXPECT_FALSE(contains(slurp(e.path()), "errors")) << e.path();
}

}  // namespace
}  // namespace vyn::cmd::testing
