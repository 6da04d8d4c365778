#include "eth/rpc/json_scan.hpp"

#include <gtest/gtest.h>

#include "eth/rpc/server.hpp"

namespace eth::rpc {
namespace {

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // é, €, an emoji
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},                     // U+FFFF, U+10FFFF
      {"\xFF", false},
      {"\x80", false},                  // a lone continuation byte
      {"\xC3", false},                  // cut short
      {"\xE2\x82", false},
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong
      {"\xF0\x80\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"ok\xC3(", false},               // a lead byte followed by ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(Server, RefusesRequestsThatAreNotUtf8) {
  Server s;
  API api("test");
  api.method("echo", [](CallContext&, std::string v) { return v; });
  s.registerAPI(api);
  CallContext ctx;
  // The method name, the id or a parameter of invalid UTF-8 would come back in the answer.
  for (std::string req : {std::string(R"({"jsonrpc":"2.0","id":1,"method":"test_ech)") + "\xFF" + R"(o","params":[]})",
                          std::string(R"({"jsonrpc":"2.0","id":")") + "\xC3" + R"(","method":"test_echo","params":["x"]})",
                          std::string(R"([{"jsonrpc":"2.0","id":1,"method":"test_echo","params":[")") + "\xED\xA0\x80" + R"("]}])"}) {
    auto answer = s.handle(req, ctx);
    EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
    EXPECT_TRUE(validUtf8(answer));
  }
  EXPECT_EQ(s.handle(R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["\u00e9"]})", ctx),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xC3\xA9\"}");
}

}  // namespace
}  // namespace eth::rpc
