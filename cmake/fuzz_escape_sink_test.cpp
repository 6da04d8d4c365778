// The escape sink of the fuzz programs: an exception that reaches a boundary ends the program on the input
// (so the fuzzer keeps it), where the node answers it as an internal error.
#include <gtest/gtest.h>

#include <stdexcept>

#include "eth/common/boundary.hpp"
#include "eth/rpc/server.hpp"

namespace {

std::shared_ptr<eth::rpc::Server> serverWithThrowingMethod() {
  auto server = std::make_shared<eth::rpc::Server>();
  eth::rpc::API api("t");
  api.method("boom", [](eth::rpc::CallContext&, std::string why) -> eth::Result<bool> {
    if (why == "throw") throw std::runtime_error("thrown by the method");
    return true;
  });
  server->registerAPI(api);
  return server;
}

std::string call(eth::rpc::Server& s, const char* arg) {
  eth::rpc::CallContext ctx;
  return s.handle(std::string(R"({"jsonrpc":"2.0","id":1,"method":"t_boom","params":[")") + arg + "\"]}", ctx);
}

TEST(FuzzEscapeSink, AnEscapeReachingABoundaryAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(eth::reportEscape("a route", "what it threw"),
               "fuzz: an exception escaped to the boundary of a route: what it threw");
  auto s = serverWithThrowingMethod();
  EXPECT_DEATH(call(*s, "throw"), "escaped to the boundary of rpc t_boom: thrown by the method");
  // Calls that do not throw are answered as always.
  EXPECT_EQ(call(*s, "no"), R"({"jsonrpc":"2.0","id":1,"result":true})");
}

TEST(FuzzEscapeSink, BoundariesOfTheChainLibraryReachTheSink) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)eth::guarded([]() -> int { throw std::logic_error("x"); },
                                  [](const std::string& what) {
                                    eth::reportEscape("guarded", what);
                                    return 0;
                                  }),
               "boundary of guarded: x");
}

}  // namespace
