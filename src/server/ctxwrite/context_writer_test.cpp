/*
 * Tests the record format, the split into UTC days and the handling of a failing content node, all
 * without a network. Hash-only cases run with default options and recompute the digest from the
 * record line. The other cases go through a fixture whose sink maker hands out one fake sink; it
 * fails a chosen number of writes and then keeps the text it was given, so the tests can compare
 * calls, log entries and stored data.
 */
#include "src/server/ctxwrite/context_writer.hpp"

#include <gtest/gtest.h>

#include "src/crypto/digest.hpp"
#include "src/util/encoding/encoding.hpp"
#include "tests/chainsim/memory_log.hpp"

namespace vyn::server::ctxwrite {
namespace {

using ethutils::ContextKey;
namespace id = format::id;

const eth::Address kUser = eth::HexToAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
// 14 July 2021, 23:59:59.999 UTC and one millisecond later.
constexpr uint64_t kLastOfDay = 1626307199999, kNextDay = 1626307200000;

const id::ID kSpace = id::NewID(id::QSpace, eth::Address{}.view());
const id::ID kTenant = id::NewID(id::Tenant, kUser.view());

// Recomputes the expected digest in the type that the partition result uses, so the two compare
// directly.
eth::Bytes sha(const std::string& s) {
  auto d = crypto::sha256Parts({util::encoding::asBytes(s)});
  return eth::Bytes(d.begin(), d.end());
}

TEST(ContextRecord, LineShapeAndPartitionKey) {
  const ContextKey key{kUser, kLastOfDay};
  // An existing "_cxt_key" is replaced; members come in key order; HTML characters are escaped.
  EXPECT_EQ(ContextRecordLine(key, {{"z", "a<b>&c"}, {"_cxt_key", "forged"}, {"a", "1"}}),
            R"({"_cxt_key":":0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed:1626307199999","a":"1","z":"a\u003cb\u003e\u0026c"})"
            "\n");
  EXPECT_EQ(ContextPartitionKey(kLastOfDay), "_CXT_DATA_2021-07-14");
  EXPECT_EQ(ContextPartitionKey(kNextDay), "_CXT_DATA_2021-07-15");
}

TEST(WriteBatchContext, WithoutAContentNodeEachDayIsHashedWithSha256) {
  WriterOptions opts;
  channel::BatchContexts one{{ContextKey{kUser, kLastOfDay}, {{"g", "x"}}}};
  auto r = WriteBatchContext(opts, kSpace, kTenant, one);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hashes.size(), 1u);
  EXPECT_EQ(r->maxTs, std::vector<uint64_t>{kLastOfDay});
  EXPECT_EQ(r->hashes[0], sha(ContextRecordLine({kUser, kLastOfDay}, {{"g", "x"}})));

  // The first two stamps fall on 14 July and the third on 15 July. That makes two partitions, the
  // first reporting the later of its stamps, kLastOfDay rather than kLastOfDay - 5.
  channel::BatchContexts two{{ContextKey{kUser, kLastOfDay - 5}, {}},
                             {ContextKey{kUser, kLastOfDay}, {}},
                             {ContextKey{kUser, kNextDay + 7}, {}}};
  r = WriteBatchContext(opts, kSpace, kTenant, two);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->maxTs, (std::vector<uint64_t>{kLastOfDay, kNextDay + 7}));
  EXPECT_EQ(r->hashes.size(), 2u);

  // No contexts means no partitions: the call succeeds with both lists empty.
  r = WriteBatchContext(opts, kSpace, kTenant, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->maxTs.empty() && r->hashes.empty());
}

// A content node that fails a number of writes first.
class FlakySink final : public ContextSink {
 public:
  explicit FlakySink(int failures) : failures_(failures) {}
  errors::Result<eth::Hash> WriteContextData(std::string_view key, const client::api::Reader& data) override {
    std::string got;
    // A buffer this small makes a record take several reads, so the reader must advance its
    // position correctly for the text to match.
    uint8_t buf[7];
    while (true) {
      auto n = data(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    ++calls;
    // The data is read before the failure, so a reader reused for the next attempt would already
    // be at its end. With failures_ at 4, calls 1 to 4 fail and call 5 succeeds.
    if (failures_-- > 0) return std::unexpected(errors::Str("node down"));
    // Appending rather than assigning makes a part that is stored twice show up as doubled text.
    written[std::string(key)] += got;
    eth::Hash h;
    // The first byte carries the call number, so a test can tell which attempt produced the
    // digest.
    h[0] = uint8_t(calls);
    return h;
  }
  format::id::ID LibraryId() const override { return id::NewID(id::QLib, kUser.view()); }
  int calls = 0;
  std::map<std::string, std::string> written;

 private:
  int failures_;
};

struct Fixture {
  explicit Fixture(int failures) : sink(std::make_shared<FlakySink>(failures)) {
    // Any non-empty URL selects the writing path; the fake sink never connects to it.
    opts.fabricUrl = "http://127.0.0.1:1";
    opts.lg = log.lg();
    // An empty pause replaces the random sleep between attempts.
    opts.pauseAfterFailure = [] {};
    // The lambda captures this, so the fixture has to stay where it was built while opts is in
    // use.
    opts.makeSink = [this](const id::ID&, const id::ID&) -> errors::Result<std::shared_ptr<ContextSink>> {
      ++made;
      return sink;
    };
  }
  tests::chainsim::MemoryLog log;
  std::shared_ptr<FlakySink> sink;
  WriterOptions opts;
  int made = 0;
};

TEST(WriteBatchContext, RetriesAFailingNodeAndLogsEachAttempt) {
  Fixture f(4);
  channel::BatchContexts in{{ContextKey{kUser, kLastOfDay}, {{"g", "x"}}}};
  auto r = WriteBatchContext(f.opts, kSpace, kTenant, in);
  ASSERT_TRUE(r) << errors::message(r.error());
  // Four failures and one success make 5 calls, the default limit. A warning precedes each attempt
  // after the first, hence four of them.
  EXPECT_EQ(f.sink->calls, 5);
  EXPECT_EQ(f.log.count("writing BATCH CONTEXT failed. RETRYING"), 4u);
  EXPECT_EQ(f.log.field("writing BATCH CONTEXT failed. RETRYING", "attempt"), "4");
  EXPECT_EQ(f.log.count("successfully wrote BATCH CONTEXT data"), 1u);
  EXPECT_EQ(f.sink->written["_CXT_DATA_2021-07-14"], ContextRecordLine({kUser, kLastOfDay}, {{"g", "x"}}));
  ASSERT_EQ(r->hashes.size(), 1u);
  EXPECT_EQ(r->hashes[0][0], 5);
}

TEST(WriteBatchContext, ANodeThatNeverTakesTheDataFailsTheCallInsteadOfAZeroHash) {
  // Far more failures than the default 5 attempts, so no write can succeed.
  Fixture f(1000);
  channel::BatchContexts in{{ContextKey{kUser, kLastOfDay}, {{"g", "x"}}}};
  auto r = WriteBatchContext(f.opts, kSpace, kTenant, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(f.sink->calls, 5);
  EXPECT_NE(errors::message(r.error()).find("node down"), std::string::npos);
}

TEST(WriteBatchContext, AnEmptyGroupStillSetsUpTheTenantLibrary) {
  Fixture f(0);
  auto r = WriteBatchContext(f.opts, kSpace, kTenant, {});
  ASSERT_TRUE(r);
  // The maker runs once before the loop over days, which here has nothing to write.
  EXPECT_EQ(f.made, 1);
  EXPECT_EQ(f.sink->calls, 0);
  EXPECT_TRUE(r->hashes.empty());

  // Readiness is waited for first; its failure is the call's.
  f.opts.waitReady = []() -> errors::Result<void> { return std::unexpected(errors::Str("server not ready")); };
  EXPECT_FALSE(WriteBatchContext(f.opts, kSpace, kTenant, {}));
  // The count stays at 1 because the failed wait returns before a sink is asked for.
  EXPECT_EQ(f.made, 1);
}

}  // namespace
}  // namespace vyn::server::ctxwrite
