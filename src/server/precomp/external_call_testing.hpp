#pragma once
// For the tests of ExternalCall in blocks: its input, its registration in the test chains' table, and an
// endpoint that holds the calls of one target until released.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "eth/common/hex.hpp"
#include "eth/node/node.hpp"
#include "eth/vm/precompiles.hpp"
#include "src/server/precomp/precomp.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::server::precomp::testing {

using namespace std::chrono_literals;

struct NoChain final : IChainContext {
  int64_t CurrentBlock() const override { return 0; }
  uint64_t NetworkId() const override { return 1; }
};

inline const eth::Address kExternalCall = eth::vm::precompileAddress(kExternalCallByte);
inline const eth::Address kSlowTarget = eth::HexToAddress("0x00000000000000000000000000000000000051a0");
inline const eth::Address kFastTarget = eth::HexToAddress("0x00000000000000000000000000000000000000fa");

// The input of callUint on target at block 0.
inline eth::Bytes callUint(const eth::Address& target) {
  const auto& s = selectors().callUint;
  eth::Bytes in(s.begin(), s.end());
  in.insert(in.end(), 32, 0);  // name
  in.insert(in.end(), 12, 0);
  in.insert(in.end(), target.view().begin(), target.view().end());
  in.insert(in.end(), 32, 0);  // block 0
  return in;
}

// Registers an ExternalCall on endpoint in the Istanbul table (the test chains' rules).
inline std::shared_ptr<ExternalCall> registerExternalCall(const std::string& endpoint,
                                                          std::chrono::milliseconds timeout = 30s) {
  auto ec = std::make_shared<ExternalCall>(std::make_shared<NoChain>());
  ec->Endpoint = endpoint;
  ec->Timeout = timeout;
  eth::vm::registerPrecompile(eth::vm::PrecompileSet::Istanbul, kExternalCall, ec);
  return ec;
}

// The target ("to") of the eth_call a request to the endpoint makes; "" for a request of another shape.
// A node in `dataDir` that serves eth over HTTP on a free port of 127.0.0.1, its keys made quickly.
inline eth::node::Config nodeOverHttp(const std::string& dataDir) {
  eth::node::Config nc;
  nc.dataDir = dataDir;
  nc.useLightweightKDF = true;
  nc.httpHost = "127.0.0.1";
  nc.httpPort = 0;
  nc.httpModules = {"eth"};
  return nc;
}

inline std::string targetOf(const tests::fakes::HttpRequest& r) {
  auto req = nlohmann::json::parse(r.body, nullptr, false);
  if (req.is_object() && req["params"].is_array() && req["params"][0].is_object() && req["params"][0]["to"].is_string())
    return req["params"][0]["to"].get<std::string>();
  return "";
}

// An endpoint that answers a call of kSlowTarget only once released, and any other at once.
class SlowAndFast {
 public:
  SlowAndFast()
      : srv_([this](const tests::fakes::HttpRequest& r) {
          if (targetOf(r) == eth::toHex0x(kSlowTarget.view())) {
            std::unique_lock lk(mu_);
            ++holding_;
            cv_.notify_all();
            cv_.wait_for(lk, 60s, [&] { return released_; });
            --holding_;
          }
          return tests::fakes::HttpResponse{200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":"0x"})"};
        }) {}
  ~SlowAndFast() {
    release();
    srv_.Stop();
  }
  std::string start() { return srv_.Start(); }
  std::string url() const { return srv_.BaseUrl(); }
  // Whether n calls are held at once before the deadline.
  bool waitHolding(int n, std::chrono::seconds deadline = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, deadline, [&] { return holding_ >= n; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
  tests::fakes::HttpServer srv_;
};

}  // namespace vyn::server::precomp::testing
