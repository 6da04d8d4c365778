/*
 * Pins the exact JSON text of a configuration, its round trip, the rule set chosen around fork
 * blocks, and the verdicts and messages of the compatibility check. The compatibility cases work
 * on one base configuration and changed copies of it, so a failure points at the field that was
 * changed.
 */
#include "eth/params/chain_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace eth::params {
namespace {

TEST(ChainConfig, JsonFormAndRules) {
  ChainConfig c = ChainConfig::allAtGenesis(955101);
  c.clique = CliqueConfig{0, 1000, false};
  const std::string text = c.toJson().dump();
  EXPECT_EQ(text,
            R"({"chainId":955101,"homesteadBlock":0,"eip150Block":0,"eip150Hash":"0x0000000000000000000000000000000000000000000000000000000000000000","eip155Block":0,"eip158Block":0,"byzantiumBlock":0,"constantinopleBlock":0,"petersburgBlock":0,"istanbulBlock":0,"clique":{"period":0,"epoch":1000}})");
  // The flag is written only when true, so the text above lacks it.
  c.clique->disableEIP3436 = true;
  EXPECT_NE(c.toJson().dump().find(R"("clique":{"period":0,"epoch":1000,"disable_eip3436":true})"), std::string::npos);
  // The plain json type sorts its keys, which does no harm because fromJson looks each one up by
  // name.
  auto back = ChainConfig::fromJson(nlohmann::json::parse(c.toJson().dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(c.rules(0), vm::Rules::Istanbul);

  ChainConfig staged = ChainConfig::allAtGenesis(1);
  staged.byzantiumBlock = 5;
  // Three forks share block 10, so the newest of them must win there.
  staged.constantinopleBlock = staged.petersburgBlock = staged.istanbulBlock = 10;
  EXPECT_EQ(staged.rules(4), vm::Rules::SpuriousDragon);
  EXPECT_EQ(staged.rules(5), vm::Rules::Byzantium);
  EXPECT_EQ(staged.rules(10), vm::Rules::Istanbul);
}

TEST(ChainConfig, CompatibilityWithWrittenBlocks) {
  const ChainConfig base = ChainConfig::allAtGenesis(7);
  auto with = [&](auto f) {
    ChainConfig c = base;
    f(c);
    return c;
  };
  struct Case {
    const char* name;
    ChainConfig stored, next;
    uint64_t head;
    std::string error;  // empty: compatible
  };
  // With head at 50, this fork at 100 is still ahead: it may move to 200, but not to 20, which
  // lies in the written chain.
  ChainConfig late = with([](ChainConfig& c) { c.istanbulBlock = 100; });
  const std::vector<Case> cases = {
      {"same", base, base, 50, ""},
      {"clique settings only", base, with([](ChainConfig& c) { c.clique = CliqueConfig{5, 30000, true}; }), 50, ""},
      {"fork moved within written blocks", base, late, 50,
       "mismatching Istanbul fork block in database (have 0, want 100, rewindto 0)"},
      {"future fork moved", late, with([](ChainConfig& c) { c.istanbulBlock = 200; }), 50, ""},
      {"future fork moved into the past", late, with([](ChainConfig& c) { c.istanbulBlock = 20; }), 50,
       "mismatching Istanbul fork block in database (have 100, want 20, rewindto 19)"},
      {"chain id", base, with([](ChainConfig& c) { c.chainId = 8; }), 50,
       "mismatching EIP155 chain ID in database (have 7, want 8)"},
  };
  for (const auto& c : cases) {
    auto r = c.stored.checkCompatible(c.next, c.head);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("ok") : r.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace eth::params
