// The outgoing requests of the node's parts end with their owner, against peers that take the request and
// never answer: the pool monitor's alert, the OpenID discovery of a token check and a content-node read. Each
// request has a time limit of its own far past the bounds here; it ends when the unit it is made in reaches its
// deadline, or when the service task that makes it is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "eth/common/deadline_timer.hpp"
#include "src/fabric/fabric_reads.hpp"
#include "src/format/id/id.hpp"
#include "src/oauth/verifier.hpp"
#include "src/server/pool_man/pool_monitor.hpp"
#include "src/server/svc/service.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/fakes/alert_receiver.hpp"
#include "tests/fakes/content_node.hpp"
#include "tests/fakes/oidc_provider.hpp"

namespace vyn::server::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fakes = tests::fakes;

std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

TEST(OutgoingRequests, EndWithTheirUnitsDeadlineOrTheirServicesStop) {
  tests::chainsim::MemoryLog mlog;
  fakes::AlertReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  fakes::OidcProvider provider;
  ASSERT_EQ(provider.Start(), "");
  fakes::ContentNode node;
  ASSERT_EQ(node.Start(), "");

  const int64_t now = 1'800'000'000;
  oauth::IDTokenVerifier::Options vo;
  vo.nowSeconds = [now] { return now; };
  oauth::IDTokenVerifier verifier(vo);  // the default fetch: 10 s per document
  const std::string token = provider.Mint(R"({"iss":")" + provider.Issuer() + R"(","aud":"vyn","iat":)" +
                                          std::to_string(now) + R"(,"exp":)" + std::to_string(now + 3600) + "}");
  const oauth::VerifyConfig tokenCfg{provider.Issuer(), "vyn", std::nullopt, 120s};
  const auto lib = format::id::NewID(format::id::QLib, eth::Bytes(20, 0x11));
  const auto qid = format::id::NewID(format::id::Q, eth::Bytes(20, 0x22));

  struct Peer {
    std::string name;
    std::function<bool(std::string_view)> setFault;
    std::function<bool(int, std::chrono::milliseconds)> awaitHeld;
    std::function<bool()> request;  // true when it failed, as it must
  };
  const Peer peers[] = {
      {"alert receiver", [&](std::string_view f) { return receiver.SetFault(f); },
       [&](int n, std::chrono::milliseconds d) { return receiver.Server().AwaitHeld(n, d); },
       [&] { return !pool_man::putAlert(receiver.Url(), "stuck", 30s, *mlog.lg()); }},
      {"OpenID provider", [&](std::string_view f) { return provider.SetFault(f); },
       [&](int n, std::chrono::milliseconds d) { return provider.AwaitHeld(n, d); },
       [&] { return !verifier.Verify(token, tokenCfg).has_value(); }},
      {"content node", [&](std::string_view f) { return node.SetFault(*fakes::FaultFromName(f)), true; },
       [&](int n, std::chrono::milliseconds d) { return node.AwaitHeld(n, d); },
       [&] { return !fabric::GetFromContentCrypt(lib, qid, node.Url(), "item", "", {}).has_value(); }},
  };
  enum class Owner { UnitDeadline, ServiceStop };
  for (const auto& peer : peers) {
    for (const Owner owner : {Owner::UnitDeadline, Owner::ServiceStop}) {
      SCOPED_TRACE(peer.name + (owner == Owner::UnitDeadline ? ", the unit's deadline" : ", the service's stop"));
      ASSERT_TRUE(peer.setFault("silent"));
      std::optional<bool> failed;
      Clock::time_point ended;
      if (owner == Owner::UnitDeadline) {
        // A call's unit of a second: the request ends at its deadline.
        const auto limit = 1000ms;
        auto unit = std::make_shared<eth::CallGuard>();
        const auto t0 = Clock::now();
        auto watch = eth::DeadlineTimer::process().watch(unit, t0 + limit);
        ASSERT_TRUE(watch);
        {
          eth::UnitScope scope(unit);
          failed = peer.request();
        }
        const auto took = Clock::now() - t0;
        EXPECT_LT(took, limit + 1s) << ms(took);
      } else {
        // A task of the service: the request ends when the task is stopped while the peer holds it.
        std::stop_source stop;
        std::jthread task([&] {
          {
            eth::StopUnit unit{stop.get_token()};
            failed = peer.request();
          }
          ended = Clock::now();
        });
        ASSERT_TRUE(peer.awaitHeld(1, 30000ms));
        const auto stopped = Clock::now();
        stop.request_stop();
        task.join();
        EXPECT_LT(ended - stopped, 2s) << ms(ended - stopped);
      }
      ASSERT_TRUE(failed.has_value());
      EXPECT_TRUE(*failed);
      ASSERT_TRUE(peer.setFault("none"));  // the held requests are answered and their connections let go
    }
  }
}

}  // namespace
}  // namespace vyn::server::api
