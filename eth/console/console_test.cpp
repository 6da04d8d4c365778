/*
 * Runs a console against an in-process fake node and checks what statements evaluate to and print.
 * fakeNode registers three namespaces with simple answers; the first test sends statements through
 * eval, which returns the printed form, and evaluate, which writes to the string stream searched
 * afterwards. The second test exercises the history filter alone, with no console or node.
 */
#include "eth/console/console.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace eth::console {
namespace {

std::shared_ptr<rpc::Server> fakeNode() {
  auto s = std::make_shared<rpc::Server>();
  rpc::API eth("eth");
  eth.method("blockNumber", [](rpc::CallContext&) { return rpc::Quantity64{0x2a}; })
      .method("getBalance", [](rpc::CallContext&, Address, std::string block) {
        // The test passes only an address, so getting the maximum back shows that the console
        // supplied "latest" as the block; any other block would give 1.
        return block == "latest" ? rpc::Quantity{uint256::max()} : rpc::Quantity{uint256(1)};
      })
      .method("coinbase", [](rpc::CallContext&) { return Address(); });
  rpc::API vyn("vyn");
  vyn.method("whenBlock", [](rpc::CallContext&, std::string t) { return int64_t(t.size()); })
      .method("fail", [](rpc::CallContext&) -> Result<void> { return fail("ADMIN AUTH failure - invalid passphrase"); });
  rpc::API web3("web3");
  web3.method("clientVersion", [](rpc::CallContext&) { return std::string("vynhubd/v0.1.0"); });
  s->registerAPI(eth);
  s->registerAPI(vyn);
  s->registerAPI(web3);
  return s;
}

TEST(Console, EvaluatesAgainstTheNodeAndExtends) {
  std::ostringstream out;
  auto c = Console::create({{}, rpc::dialInProc(fakeNode()), "> ", &out});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*(*c)->eval("eth.blockNumber"), "42");
  // 2^256 - 1 is printed as a quoted decimal string; a JavaScript number could not hold it
  // exactly.
  EXPECT_EQ(*(*c)->eval("eth.getBalance('0x0000000000000000000000000000000000000001')"),
            "\"115792089237316195423570985008687907853269984665640564039457584007913129639935\"");
  EXPECT_EQ(*(*c)->eval("1 + 2"), "3");
  EXPECT_EQ(*(*c)->eval("({a: [1, 'x']})"), "{\n  \"a\": [\n    1,\n    \"x\"\n  ]\n}");
  // Strings print as JSON strings: quotes, backslashes and line breaks escaped.
  struct {
    const char* statement;
    const char* printed;
  } strings[] = {{"'plain'", R"("plain")"},
                 {"JSON.stringify({a: 1})", R"("{\"a\":1}")"},
                 {R"('back\\slash "q"\nline\ttab')", R"("back\\slash \"q\"\nline\ttab")"},
                 {"''", R"("")"}};
  for (const auto& t : strings) EXPECT_EQ(*(*c)->eval(t.statement), t.printed) << t.statement;
  // An extension in the form the daemon writes for its own namespace.
  ASSERT_TRUE((*c)->eval("web3._extend({\n\tproperty:'vyn',\n\tmethods:[\n\t\tnew web3._extend.Method({\n\t\t\tname:'whenBlock',"
                         "\n\t\t\tcall:'vyn_whenBlock',\n\t\t\tparams:1\n\t\t}),\n\t\tnew web3._extend.Method({\n\t\t\tname:'fail',"
                         "\n\t\t\tcall:'vyn_fail',\n\t\t\tparams:0\n\t\t}),\n\t]\n});\nvar vyn = web3.vyn;\n"));
  // Relies on the var declared by the previous statement staying in the runtime between eval
  // calls; the node answers with the string's length, 4.
  EXPECT_EQ(*(*c)->eval("vyn.whenBlock('abcd')"), "4");
  EXPECT_FALSE((*c)->evaluate("vyn.fail()"));
  // The extension declared params:1, so two arguments give the count error looked for below.
  EXPECT_FALSE((*c)->evaluate("vyn.whenBlock(1, 2)"));
  EXPECT_FALSE((*c)->evaluate("nosuch.thing"));
  EXPECT_NE(out.str().find("Error: ADMIN AUTH failure - invalid passphrase\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Error: Invalid number of parameters for \"whenBlock\". Got 2 expected 1!"), std::string::npos);
  (*c)->welcome();
  // The version and the block number 42 are the fake node's own answers.
  EXPECT_NE(out.str().find("instance: vynhubd/v0.1.0\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("at block: 42\n"), std::string::npos);
  (*c)->stop();
  // After stop even a statement that needs no node fails.
  EXPECT_FALSE((*c)->eval("1"));
}

TEST(Console, HistoryLeavesOutPassphrases) {
  EXPECT_TRUE(mayKeepInHistory("eth.blockNumber"));
  EXPECT_FALSE(mayKeepInHistory("personal.unlockAccount(eth.coinbase, 'secret', 0)"));
  EXPECT_FALSE(mayKeepInHistory("personal.newAccount('pw')"));
}

}  // namespace
}  // namespace eth::console
