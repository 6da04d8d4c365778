/*
 * Exercises the binding generator as plain text work: the naming rules, the mapping from ABI types
 * to C++ types, and the header and source strings that generate returns. The generated code is
 * searched for telling fragments, not compiled. The last test reuses one Options value whose
 * changes stack up, so the order of its steps matters.
 */
#include "tools/abigen/abigen.hpp"

#include <gtest/gtest.h>

namespace tools::abigen {
namespace {

TEST(Abigen, NamesFollowTheNamingRule) {
  const std::pair<const char*, const char*> members[] = {
      {"checkRights", "CheckRights"},       {"OP_ACCESS_COMPLETE", "OPACCESSCOMPLETE"},
      {"CAN_ACCESS", "CANACCESS"},          {"_allTokensHolds", "AllTokensHolds"},
      {"request_timestamp", "RequestTimestamp"}, {"requestID", "RequestID"},
      {"setOAuthEnabled", "SetOAuthEnabled"}, {"canPublish0", "CanPublish0"},
      {"versionAPI", "VersionAPI"},
  };
  for (auto [in, want] : members) EXPECT_EQ(memberName(in), want) << in;

  // Unlike memberName, paramName keeps underscores and letter case. The position counts only for
  // an empty name.
  EXPECT_EQ(paramName("index_type", 0), "index_type");
  EXPECT_EQ(paramName("", 2), "arg2");
  EXPECT_EQ(paramName("operator", 1), "operator_");
  EXPECT_EQ(paramName("opts", 0), "opts_");  // the generated operations' own parameter
}

TEST(Abigen, TypesMapToBindingValues) {
  // Only widths of 8, 16, 32 and 64 bits get a native integer, so uint128 maps like uint256.
  // int256 and uint256 share eth::BigInt, which loses the sign; the generator makes up for that
  // with sgn.
  const std::pair<const char*, const char*> types[] = {
      {"address", "eth::Address"},         {"address[]", "std::vector<eth::Address>"},
      {"bool", "bool"},                    {"uint8", "uint8_t"},
      {"int8", "int8_t"},                  {"uint32[]", "std::vector<uint32_t>"},
      {"uint64", "uint64_t"},              {"uint256", "eth::BigInt"},
      {"int256", "eth::BigInt"},           {"uint128", "eth::BigInt"},
      {"bytes32[]", "std::vector<std::array<uint8_t, 32>>"}, {"bytes4", "std::array<uint8_t, 4>"},
      {"bytes", "eth::Bytes"},             {"string", "std::string"},
  };
  for (auto [abi, want] : types) {
    auto t = eth::abi::parseType(abi);
    ASSERT_TRUE(t) << abi;
    auto got = cppType(*t);
    ASSERT_TRUE(got) << abi;
    EXPECT_EQ(*got, want) << abi;
  }
  // The tuple has to parse, so that the refusal below comes from cppType and not from the parser.
  auto tuple = eth::abi::parseType("tuple", {{"a", *eth::abi::parseType("uint256")}, {"b", *eth::abi::parseType("bool")}});
  ASSERT_TRUE(tuple);
  EXPECT_FALSE(cppType(*tuple));
}

TEST(Abigen, WritesTheTextByteForByteAndOnlyWhatTheContractHas) {
  const std::string json =
      R"([{"constant":true,"inputs":[],"name":"owner","outputs":[{"name":"","type":"address"}],"payable":false,"stateMutability":"view","type":"function"},)"
      R"({"anonymous":false,"inputs":[{"indexed":true,"name":"who","type":"address"},{"indexed":false,"name":"v","type":"int256"}],"name":"Set","type":"event"}])";
  Options o{.contract = "Thing", .ns = "x::y", .abiJson = json, .headerInclude = "x/Thing.hpp", .origin = "Thing.json"};
  auto out = generate(o);
  ASSERT_TRUE(out) << out.error().message;
  // The text sits in a raw string literal, so its quotes are not escaped and a plain search finds
  // it whole.
  EXPECT_NE(out->source.find(json), std::string::npos);
  EXPECT_NE(out->header.find("struct ThingSet {"), std::string::npos);
  // Only the indexed input "who" becomes a filter parameter; "v" is just a record field.
  EXPECT_NE(out->header.find("FilterSet(const eth::bind::FilterOpts* opts, const std::vector<eth::Address>& who)"),
            std::string::npos);
  EXPECT_NE(out->source.find("eth::bind::gen::sgn(r.V)"), std::string::npos);  // int256 read as signed
  EXPECT_EQ(out->header.find("DeployThing"), std::string::npos);               // no creation code
  EXPECT_EQ(out->header.find("Fallback"), std::string::npos);                  // no fallback entry
  o.bin = "0x6000";
  out = generate(o);
  ASSERT_TRUE(out);
  EXPECT_NE(out->header.find("DeployThing(const eth::bind::TransactOpts& opts"), std::string::npos);

  o.dataOnly = true;
  o.records = {"Missing"};
  EXPECT_FALSE(generate(o));
  // Truncated JSON fails while parsing, before the record list left over from the previous step is
  // looked at.
  o.abiJson = "[{";
  EXPECT_FALSE(generate(o));
}

}  // namespace
}  // namespace tools::abigen
