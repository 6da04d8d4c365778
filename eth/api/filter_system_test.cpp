// The filter system over the test chain: logs reach filters and subscriptions through the criteria index, and
// what waits for a poll stays within its bounds, however many filters nobody polls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "eth/api/filters.hpp"
#include "eth/api/test_backend.hpp"

namespace eth::api {
namespace {

using namespace eth::api::testing;
using json = nlohmann::json;

template <class F>
bool eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

struct CountingNotifier : rpc::Notifier {
  std::atomic<size_t> sent{0};
  bool send(std::string) override {
    ++sent;
    return true;
  }
  bool closed() const override { return false; }
};

Address addressNumber(size_t i) {
  Address a{};
  for (int k = 0; k < 8; ++k) a[19 - k] = uint8_t(i >> (8 * k));
  a[0] = 0xaa;
  return a;
}
Hash topicOf(uint8_t v) {
  Hash h{};
  h[31] = v;
  return h;
}

size_t answered(FilterSystem& fs, const std::string& id) {
  auto r = fs.changes(id);
  return r ? json::parse(*r).size() : SIZE_MAX;
}

// A block of log calls, then an empty block: once a block filter has seen both, every log of the first has
// been delivered.
struct LogBlock {
  explicit LogBlock(TestBackend& b, int logs) {
    auto& e = b.env;
    blocks = e.makeBlocks(e.chain->genesis(), 2, [&](core::BlockGen& g) {
      if (g.index() == 0)
        for (int i = 0; i < logs; ++i) (void)g.addTx(logTx(e.key, uint64_t(i)));
    });
  }
  std::vector<Block> blocks;
};

// Every kind of criteria, the wide ones with 10,000 addresses or 1,000 topic alternatives: each filter and
// subscription gets exactly the logs that match it, as the plain reading of the criteria says.
TEST(FilterSystem, LogsFindTheirFiltersThroughTheCriteria) {
  auto b = std::make_shared<TestBackend>();
  auto fs = std::make_shared<FilterSystem>(b);
  const int kLogs = 400;
  auto wide = [](bool withLogContract, int copies = 1) {
    LogQuery q;
    for (size_t i = 0; i < 10000; ++i) q.addresses.push_back(addressNumber(i));
    for (int c = 0; c < copies && withLogContract; ++c) q.addresses.push_back(kLogContract);
    return q;
  };
  auto topics = [](std::vector<std::vector<Hash>> t, std::vector<Address> a = {}) {
    LogQuery q;
    q.topics = std::move(t);
    q.addresses = std::move(a);
    return q;
  };
  std::vector<Hash> manyAlts;
  for (int i = 0; i < 1000; ++i) manyAlts.push_back(topicOf(uint8_t(i % 200 + 50)));
  manyAlts.push_back(topicOf(0x2a));
  struct Case {
    std::string name;
    LogQuery q;
  } cases[] = {
      {"10,000 addresses, none of them", wide(false)},
      {"10,000 addresses and the log's", wide(true)},
      {"the log's address listed twice", wide(true, 2)},
      {"first topic", topics({{topicOf(0x2a)}})},
      {"first topic among 1,001 alternatives", topics({manyAlts})},
      {"another first topic", topics({{topicOf(0x2b)}})},
      {"a second position the log does not have", topics({{}, {}})},
      {"any log", {}},
      {"the address with another topic", topics({{topicOf(0x2b)}}, {kLogContract})},
      {"the address with its topic", topics({{topicOf(0x2a)}}, {kLogContract})},
  };
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<CountingNotifier>> notifiers;
  std::vector<std::shared_ptr<rpc::Subscription>> subs;
  for (auto& c : cases) {
    auto id = fs->newLogFilter(c.q);
    ASSERT_TRUE(id) << c.name;
    ids.push_back(*id);
    notifiers.push_back(std::make_shared<CountingNotifier>());
    subs.push_back(std::make_shared<rpc::Subscription>("0x" + std::to_string(subs.size()), "eth", notifiers.back()));
    subs.back()->activate();
    ASSERT_TRUE(fs->subscribeLogs(subs.back(), c.q)) << c.name;
  }
  // More wide filters, installed and removed while the block's logs are being matched.
  std::vector<std::string> extra;
  for (int i = 0; i < 30; ++i) extra.push_back(*fs->newLogFilter(wide(true)));
  auto blockFilter = fs->newBlockFilter();
  ASSERT_TRUE(blockFilter);

  LogBlock lb(*b, kLogs);
  std::jthread churn([&] {
    for (int i = 0; i < 200; ++i) {
      auto id = fs->newBlockFilter();
      if (id) fs->uninstall(*id);
    }
  });
  ASSERT_TRUE(b->env.chain->insertChain(lb.blocks));
  size_t blocksSeen = 0;
  ASSERT_TRUE(eventually([&] {
    blocksSeen += answered(*fs, *blockFilter);
    return blocksSeen == 2;
  }));
  churn.join();

  auto receipts = b->env.chain->getReceiptsByHash(lb.blocks[0].hash());
  ASSERT_TRUE(receipts);
  std::vector<Log> logs;
  for (auto& r : *receipts) logs.insert(logs.end(), r.logs.begin(), r.logs.end());
  ASSERT_EQ(logs.size(), size_t(kLogs));
  std::vector<size_t> want;
  for (auto& c : cases) {
    want.push_back(0);
    for (auto& l : logs) want.back() += logMatches(l, c.q);
  }
  EXPECT_EQ(want[1], size_t(kLogs));  // the table has rows of both outcomes
  EXPECT_EQ(want[0], 0u);
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(answered(*fs, ids[k]), want[k]) << cases[k].name;
  EXPECT_TRUE(eventually([&] {
    for (size_t k = 0; k < std::size(cases); ++k)
      if (notifiers[k]->sent.load() != want[k]) return false;
    return true;
  }));
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(notifiers[k]->sent.load(), want[k]) << cases[k].name;
  for (auto& id : extra) EXPECT_EQ(answered(*fs, id), size_t(kLogs));
  // Log queries over the block (by number and by hash) find the same logs, in the block's order.
  for (size_t k = 0; k < std::size(cases); ++k) {
    LogQuery byNumber = cases[k].q, byHash = cases[k].q;
    byNumber.fromBlock = byNumber.toBlock = 1;
    byHash.blockHash = lb.blocks[0].hash();
    for (auto* q : {&byNumber, &byHash}) {
      auto found = findLogs(*b, *q);
      ASSERT_TRUE(found) << cases[k].name;
      std::vector<Log> expected;
      for (auto& l : logs)
        if (logMatches(l, cases[k].q)) expected.push_back(l);
      ASSERT_EQ(found->size(), want[k]) << cases[k].name;
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*found)[i].index, expected[i].index) << cases[k].name;
    }
  }
}

// Pending-transaction and block filters that nobody polls: their hashes are kept once for all of them, and
// each is dropped when more than its bound waits for it; a filter that is polled gets every hash in order.
TEST(FilterSystem, UnpolledFiltersHoldBoundedResults) {
  auto b = std::make_shared<TestBackend>();
  FilterLimits lim;
  lim.maxQueuedBytes = 2000;  // about 23 hashes
  auto fs = std::make_shared<FilterSystem>(b, lim);
  std::vector<std::string> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(*fs->newPendingTxFilter());
  auto polled = fs->newPendingTxFilter();
  ASSERT_TRUE(polled);
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    auto tx = signedTx(b->env.key, uint64_t(i), addressOf(b->env.key2), uint256(1));
    ASSERT_TRUE(b->sendTx(tx));
    if (i % 10 == 9) {
      ASSERT_TRUE(eventually([&] {
        auto r = fs->changes(*polled);
        if (!r) return false;
        for (auto& h : json::parse(*r)) got.push_back(h.get<std::string>());
        return got.size() == size_t(i + 1);
      }));
    }
  }
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], b->sent[i].hash().hex()) << i;
  EXPECT_EQ(fs->filterCount(), 1u);
  const Error dropped("filter dropped: more than 2000 bytes of results waited for a poll", kLimitExceeded);
  for (auto& id : {idle.front(), idle.back()}) {
    EXPECT_EQ(fs->changes(id).error(), dropped);
    EXPECT_EQ(fs->changes(id).error().message, "filter not found");
  }
}

// The queues of all log filters together have a bound: past it the filters polled longest ago are dropped,
// and the others keep every log.
TEST(FilterSystem, LogQueuesTogetherHaveABound) {
  auto b = std::make_shared<TestBackend>();
  const int kLogs = 200;
  LogBlock lb(*b, kLogs);
  // What one log's entry costs in a queue: its text, a separator and its slot.
  Log sample;
  sample.address = kLogContract;
  sample.topics = {topicOf(0x2a)};
  sample.blockNumber = 1;
  sample.index = kLogs - 1;
  sample.txIndex = kLogs - 1;
  const size_t entry = logJson(sample).dump().size() + 1 + sizeof(std::shared_ptr<const std::string>);
  FilterLimits lim;
  lim.maxQueuedBytesAll = entry * kLogs * 5 / 2;  // room for two filters' worth, not three
  auto fs = std::make_shared<FilterSystem>(b, lim);
  auto oldest = fs->newLogFilter({});
  auto newer = fs->newLogFilter({});
  auto polledLast = fs->newLogFilter({});
  ASSERT_TRUE(oldest && newer && polledLast);
  auto blockFilter = fs->newBlockFilter();
  EXPECT_EQ(answered(*fs, *newer), 0u);  // polled in this order, after the oldest was made
  EXPECT_EQ(answered(*fs, *polledLast), 0u);
  ASSERT_TRUE(b->env.chain->insertChain(lb.blocks));
  size_t blocksSeen = 0;
  ASSERT_TRUE(eventually([&] {
    blocksSeen += answered(*fs, *blockFilter);
    return blocksSeen == 2;
  }));
  EXPECT_EQ(fs->changes(*oldest).error(),
            Error("filter dropped: the results of all filters waiting for a poll passed their bound (" +
                      std::to_string(lim.maxQueuedBytesAll) + " bytes)",
                  kLimitExceeded));
  EXPECT_EQ(answered(*fs, *newer), size_t(kLogs));
  EXPECT_EQ(answered(*fs, *polledLast), size_t(kLogs));
}

}  // namespace
}  // namespace eth::api
