/*
 * Runs the content questions against a simulated chain with one deployed content object. The chain
 * and the object are built once for the suite and shared, while the count of clients made starts
 * at zero for each test. Requests go through ask, which hands the handler a counting client maker,
 * so the tests can check when a client is made as well as what is answered. Both end by checking
 * that no client is left open.
 */
#include "src/server/trans/content_methods.hpp"

#include <gtest/gtest.h>

#include "src/format/id/id.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::trans {
namespace {

using eth::Address;

class ContentMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new tests::chainsim::SimChain(3);
    auto tm = chain_->Manager(0);
    auto s = tests::chainsim::DeployContentSpace(*tm, 1);
    ASSERT_TRUE(s) << errors::message(s.error());
    content_ = new Address(s->contents[0]);
  }
  // The statics are plain pointers, so they are freed here by hand; deleting null is harmless if
  // the set-up stopped early.
  static void TearDownTestSuite() {
    delete content_;
    delete chain_;
  }
  // Counts each client as it is requested and passes on the chain's own. The lambda holds this, so
  // the maker must not outlive the test.
  ClientMaker counting() {
    return [this]() -> errors::Result<ClientPtr> {
      ++made;
      return chain_->Maker()();
    };
  }
  errors::Result<std::optional<MethodResults>> ask(const std::string& contract, const std::string& js) {
    return HandleGetAccessInfoAndKmsInfoForContent(counting(), contract, js);
  }
  static inline tests::chainsim::SimChain* chain_ = nullptr;
  static inline Address* content_ = nullptr;
  int made = 0;
};

TEST_F(ContentMethods, AnswersByTheNamesAsWritten) {
  auto none = ask(content_->hex(), "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An empty request must be settled before a client is made.
  EXPECT_EQ(made, 0);

  // An empty list differs from an empty text: the optional is filled and holds an empty map.
  auto empty = ask(content_->hex(), R"({"methods": []})");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  // The content id text works as well as the address.
  const std::string qid = format::id::NewID(format::id::Q, content_->view()).String();
  // The upper-case "0X" prefix must pass the address check too.
  const std::string user = "0X" + eth::toHex(Address().view());
  auto r = ask(qid, R"({"methods": [{"name": "GETKMSINFO", "params": [""]},
                                    {"name": "getAccessInfo", "params": [")" + user + R"("]}]})");
  ASSERT_TRUE(r) << errors::message(r.error());
  ASSERT_TRUE(*r);
  ASSERT_EQ((*r)->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<KmsInfo>((*r)->at("GETKMSINFO")));
  auto& access = std::get<AccessInfo>((*r)->at("getAccessInfo"));
  // The codes are taken from the answer itself, so this pins the JSON layout and a charge of 0,
  // not particular access codes.
  EXPECT_EQ(MethodResultsJSON({{"a", access}}), R"({"a":{"VisibilyCode":)" + std::to_string(access.VisibilyCode) +
                                                    R"(,"AccessCode":)" + std::to_string(access.AccessCode) +
                                                    R"(,"CalculatedCharge":0}})");
  EXPECT_EQ(chain_->OpenClients(), 0);
}

TEST_F(ContentMethods, RefusalsEndTheWholeRequest) {
  // Each request breaks one rule. "0x0" is a string but too short for an address, and in the last
  // case the valid first entry does not save the request.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"methods":[{"name":"getAccessInfo","params":["0x0"]}]})",
       "method: getAccessInfo, requires valid address string"},
      {R"({"methods":[{"name":"getAccessInfo","params":[]}]})", R"(method: getAccessInfo, requires 1 input: <"address">)"},
      {R"({"methods":[{"name":"getAccessInfo","params":[1]}]})", "method: getAccessInfo, input is not of type string"},
      {R"({"methods":[{"name":"getKmsInfo","params":["",""]}]})", R"(method: getKmsInfo, requires 1 input: "" or "prefix")"},
      {R"({"methods":[{"name":"getKmsInfo","params":[7]}]})", "method: getKmsInfo, params: input is not of type string"},
      {R"({"methods":[{"name":"getKmsInfo","params":[""]},{"name":"getBalance","params":[]}]})", "method not supported"},
  };
  for (auto& [js, want] : cases) {
    auto r = ask(content_->hex(), js);
    ASSERT_FALSE(r) << js;
    EXPECT_EQ(errors::message(r.error()), want);
  }
  // The list is empty, so the error can come only from the address, which is resolved after the
  // client is opened.
  auto bad = ask("not an address", R"({"methods":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::message(bad.error()), "string value does not convert to an address: not an address");
  EXPECT_EQ(chain_->OpenClients(), 0);
}

}  // namespace
}  // namespace vyn::server::trans
