// JSON-RPC requests to the "vyn" namespace (the KMS, channel, content, admin, access and one-time code
// APIs) of a node service made once per process: a chain that seals when transactions wait, the node
// account as its validator, one KMS account, the default content space made at start. Each input is the
// body of a request (a call or a batch) as the node's RPC server reads it; the answer must be one JSON
// value. The admin password is "node-pass" (the dictionary has it), so the admin methods are reached too.
// Ids a fuzzer cannot guess are written as placeholders that each input has replaced before it is read:
// "@space@" (the default space's id), "@spaceaddr@" (its address), "@node@" (the node account's address)
// and "@kms@" (the KMS id).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "eth/common/test_fixtures.hpp"
#include "eth/core/genesis.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/node/node.hpp"
#include "eth/rpc/json_scan.hpp"
#include "eth/rpc/server.hpp"
#include "eth/service/service.hpp"
#include "src/format/id/id.hpp"
#include "src/server/api/extensions.hpp"
#include "src/log/log.hpp"
#include "src/server/svc/service.hpp"

namespace svc = vyn::server::svc;
namespace config = vyn::server::config;

namespace {

[[noreturn]] void setupFailed(const std::string& what) {
  std::fprintf(stderr, "vyn apis fuzz: set-up failed: %s\n", what.c_str());
  std::abort();
}

struct ServiceNode {
  eth::testing::TempDir dir{"apis-fuzz"};
  // Errors only: the service also logs from its stop, which runs at exit, when the log pools may be gone.
  vyn::log::Registry logs{vyn::log::Config{.Level = "error", .Handler = "discard"}};
  eth::PrivateKey nodeKey = eth::engines::testing::testKey(1);
  eth::PrivateKey kmsKey = eth::engines::testing::testKey(10);
  std::unique_ptr<eth::node::Node> node;
  std::shared_ptr<eth::service::Ethereum> chain;
  std::shared_ptr<config::VynServerConfig> cfg;
  std::shared_ptr<svc::VynService> service;

  ServiceNode() {
    eth::node::Config nc;
    nc.dataDir = dir.path();
    nc.useLightweightKDF = true;
    auto n = eth::node::Node::create(nc);
    if (!n) setupFailed(n.error().message);
    node = std::move(*n);
    auto ks = node->keyStore();
    if (!ks->ImportECDSA(nodeKey, "node-pass") || !ks->ImportECDSA(kmsKey, "kms-pass")) setupFailed("key import");
    eth::service::Config sc;
    eth::core::Genesis g;
    g.config = eth::params::ChainConfig::allAtGenesis(955101);
    g.config.clique = eth::params::CliqueConfig{0, 30000};  // a block only when transactions wait
    g.gasLimit = 30'000'000;
    g.difficulty = eth::uint256(1);
    g.alloc[nodeKey.address()].balance = eth::engines::testing::ether(1000000);
    g.alloc[kmsKey.address()].balance = eth::engines::testing::ether(1000);
    sc.genesis = g;
    sc.minerGasFloor = sc.minerGasCeil = 30'000'000;
    auto e = eth::service::Ethereum::create(*node, sc);
    if (!e) setupFailed(e.error().message);
    chain = *e;

    cfg = std::make_shared<config::VynServerConfig>();
    cfg->InitDefaults();
    cfg->NetworkID = 955101;
    cfg->NodeAccount = eth::toChecksumHex(nodeKey.address());
    cfg->NodePassphrase = "node-pass";
    cfg->KmsAccount = eth::toChecksumHex(kmsKey.address());
    cfg->KmsPassphrase = "kms-pass";
    cfg->InitInternKeyServer = false;
    cfg->InitSpaceMode = config::SpaceInitOn;
    cfg->SvcConfig->ApiRequestInitTimeout = std::chrono::milliseconds(2000);
    svc::Options o;
    o.lg = &logs.Default();
    auto s = svc::VynService::RegisterVynService(*node, cfg, vyn::server::api::MakeExtensions(), o);
    if (!s) setupFailed(vyn::errors::NoTraceText(s.error()));
    service = *s;
    if (auto ok = node->start(); !ok) setupFailed(ok.error().message);
    chain->setEtherbase(nodeKey.address());
    if (auto ok = chain->startMining(1); !ok) setupFailed(ok.error().message);
    if (auto ok = service->PostStart(nodeKey.address(), nodeKey.address(), *chain); !ok)
      setupFailed(vyn::errors::NoTraceText(ok.error()));
  }
  ~ServiceNode() {
    if (node) (void)node->close();
  }
};

// The input with its placeholders replaced (see the top of the file).
std::string expand(std::string_view in, const ServiceNode& n) {
  static const std::pair<std::string, std::string> kNames[] = {
      {"@space@", n.cfg->SvcConfig->SpaceIdStr},
      {"@spaceaddr@", n.service->GetDefaultSpaceAddr(false).value_or(eth::Address()).hex()},
      {"@node@", n.nodeKey.address().hex()},
      {"@kms@", n.service->KeyMan() ? n.service->KeyMan()->GetKMSId().String() : std::string()},
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    bool replaced = false;
    if (in[i] == '@')
      for (const auto& [name, value] : kNames)
        if (in.substr(i).starts_with(name)) {
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
    if (!replaced) out += in[i++];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ServiceNode n;
  const std::string body = expand(std::string_view(reinterpret_cast<const char*>(data), size), n);
  eth::rpc::CallContext ctx;
  ctx.transport = eth::rpc::Transport::Http;
  ctx.remote = "127.0.0.1:4000";
  const std::string answer = n.node->rpcServer()->handle(body, ctx);
  if (!answer.empty()) {
    auto end = eth::rpc::scanValue(answer);
    if (!end || *end != answer.size()) std::abort();
  }
  return 0;
}
