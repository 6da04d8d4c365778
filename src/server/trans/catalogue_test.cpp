/*
 * Checks the catalogue against the real built-in ABI texts: the table's order and sizes, event
 * lookup with its exact error messages, and the decoding of creation events. The logs are made by
 * hand, so no node is needed. Expected lists are compared in order, which makes the table order
 * part of what is tested.
 */
#include "src/server/trans/catalogue.hpp"

#include <gtest/gtest.h>

#include "eth/common/keccak.hpp"

namespace vyn::server::trans {
namespace {

std::vector<std::string> names(const std::vector<ContractInfo>& cis) {
  std::vector<std::string> out;
  for (auto& c : cis) out.push_back(c.Name);
  return out;
}

TEST(Catalogue, ThirteenContractsInTableOrder) {
  struct Row {
    const char* name;
    size_t functions, events;
  };
  // Function and event counts for each row; adding, moving or regenerating a contract means
  // updating this list.
  const Row rows[] = {
      {"BaseContentSpace", 92, 23},        {"BaseLibrary", 74, 21},
      {"BaseContent", 64, 20},             {"BaseAccessControlGroup", 113, 17},
      {"BaseContentType", 35, 6},          {"BaseAccessWallet", 116, 11},
      {"BaseContentFactory", 13, 0},       {"BaseContentSpace20190331", 31, 10},
      {"BaseLibrary20190331", 42, 15},     {"BaseContent20190331", 36, 20},
      {"BaseAccessControlGroup20190331", 15, 5}, {"BaseContentType20190331", 12, 3},
      {"BaseContentFactory20200803", 12, 2},
  };
  const auto& table = ContractsInfo();
  // Fatal on mismatch, because the loop indexes rows with the table's size.
  ASSERT_EQ(table.size(), std::size(rows));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(table[i].Name, rows[i].name);
    ASSERT_NE(table[i].ParsedABI, nullptr);
    EXPECT_TRUE(table[i].Code.starts_with("0x"));
    EXPECT_EQ(table[i].ParsedABI->methods.size(), rows[i].functions);
    EXPECT_EQ(table[i].ParsedABI->events.size(), rows[i].events);
  }
  // Rows 7 and 12 are BaseContentSpace20190331 and BaseContentFactory20200803. The text lengths
  // catch a changed ABI text whose counts stay the same.
  EXPECT_EQ(table[7].ABI.size(), 6554u);
  EXPECT_EQ(table[12].ABI.size(), 3055u);
}

TEST(Catalogue, FindEventByName) {
  auto any = FindEventByName("createlibrary", "");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->name, "CreateLibrary");
  EXPECT_EQ(names(any->cis), (std::vector<std::string>{"BaseContentSpace", "BaseContentSpace20190331"}));

  auto one = FindEventByName("CreateLibrary", "BASECONTENTSPACE");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->cis.size(), 1u);
  // Equality covers all four fields, including the ParsedABI pointer, so the lookup must share the
  // table's parse rather than hold its own.
  EXPECT_EQ(one->cis[0], ContractsInfo()[0]);
  EXPECT_NE(one->cis[0].ParsedABI, nullptr);

  // Six of the seven undated contracts declare this event; BaseContentFactory has no events at
  // all.
  auto v3 = FindEventByName("AccessRequestV3", "");
  ASSERT_TRUE(v3);
  EXPECT_EQ(names(v3->cis), (std::vector<std::string>{"BaseContentSpace", "BaseLibrary", "BaseContent",
                                                       "BaseAccessControlGroup", "BaseContentType",
                                                       "BaseAccessWallet"}));

  // The first two queries are misspelt. The third names a real contract that does not declare the
  // event, so the suggestion repeats the name asked for.
  const std::pair<std::pair<const char*, const char*>, const char*> misses[] = {
      {{"CreateLibary", ""}, "event name 'createlibary' not found. perhaps you meant 'createlibrary'"},
      {{"CreateLibrary", "BaseLibary"}, "contract name 'baselibary' not found. perhaps you meant 'BaseLibrary'"},
      {{"CreateLibrary", "BaseLibrary"}, "contract name 'baselibrary' not found. perhaps you meant 'BaseLibrary'"},
  };
  for (auto& [q, want] : misses) {
    auto r = FindEventByName(q.first, q.second);
    ASSERT_FALSE(r) << q.first;
    EXPECT_EQ(errors::message(r.error()), want);
  }
  // Three edits: k becomes s, e becomes i, and g is appended.
  EXPECT_EQ(catalogue_detail::levenshtein("kitten", "sitting"), 3u);
}

TEST(Catalogue, CreationEvents) {
  // An event's id is the Keccak-256 hash of its signature, so the expected value is computed
  // independently of the ABI parser.
  const eth::Hash createLibrary = eth::keccak256("CreateLibrary(address)");
  EXPECT_EQ(*GetABIEventIdByName(contracts::build::BaseContentSpaceABIJSON, "CreateLibrary"), createLibrary);
  auto wrongCase = GetABIEventIdByName(contracts::build::BaseContentSpaceABIJSON, "createLibrary");
  ASSERT_FALSE(wrongCase);
  EXPECT_EQ(errors::message(wrongCase.error()), "could not find event in ABI: createLibrary");

  // An ABI address fills a 32-byte word from the right, so data[31] ends up as byte 19 of the
  // address.
  auto logOf = [](const eth::Hash& topic, uint8_t addr) {
    eth::Log l;
    l.topics = {topic};
    l.data = eth::Bytes(32, 0);
    l.data[31] = addr;
    return l;
  };
  auto notFound = FindAndUnpackCreateLibrary({});
  ASSERT_FALSE(notFound);
  EXPECT_EQ(errors::message(notFound.error()), "CreateLibrary event not found");
  EXPECT_FALSE(FindAndUnpackCreateLibrary({logOf(eth::keccak256("CreateGroup(address)"), 1)}));
  // The log without topics must be skipped, and of the two matching logs the first wins, giving 7
  // and not 8.
  eth::Log bare;
  auto first = FindAndUnpackCreateLibrary({bare, logOf(createLibrary, 7), logOf(createLibrary, 8)});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->LibraryAddress[19], 7);
  auto group = FindAndUnpackCreateGroup({logOf(eth::keccak256("CreateGroup(address)"), 9)});
  ASSERT_TRUE(group);
  EXPECT_EQ(group->GroupAddress[19], 9);
  auto noGroup = FindAndUnpackCreateGroup({logOf(createLibrary, 1)});
  ASSERT_FALSE(noGroup);
  EXPECT_EQ(errors::message(noGroup.error()), "CreateGroup event not found");
}

}  // namespace
}  // namespace vyn::server::trans
