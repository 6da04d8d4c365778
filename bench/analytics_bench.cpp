// The export engine's fast paths: usage rows into the file sink (plain and gzip) and the row id alone, rows
// looking like enriched usage records (about 40 fields: request, client, geolocation, user-agent and token
// fields); whole usage records through the usage export's handler; and the event processor's windows on
// worker pools of several sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "eth/common/keccak.hpp"
#include "src/analytics/event_processor.hpp"
#include "src/analytics/file_sink.hpp"
#include "src/analytics/usage_export.hpp"
#include "src/analytics/workpool.hpp"
#include "src/format/authtoken/test_tokens.hpp"
#include "src/server/trans/guarantor_batch.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

using namespace vyn::analytics;

namespace {

// Every field comes from the index alone, so each run feeds the sink the same rows. The request id
// differs for each i while client address, referer and segment repeat with periods 250, 97 and
// 900, which gives the data the mix of unique and recurring values that matters to compression.
Row usageRow(int i) {
  Row r;
  r["tenant"] = Value("iten4Yx7Q2XX1Fi1vE5jH2pQbCqDq8p");
  r["node"] = Value("inod3Sx3ZtKqZ5vR8xH6uYk2nNwB5T9");
  r["request"] = Value("req-" + std::to_string(i));
  r["token"] = Value("[PROCESSED]");
  r["client_ip"] = Value("198.51.100." + std::to_string(i % 250));
  r["user_agent"] = Value("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");
  r["referer"] = Value("https://www.example.com/watch?v=" + std::to_string(i % 97));
  r["url"] = Value("/qlibs/ilib2f/q/hq__abc/rep/playout/default/hls-clear/video/video-1080p@8000000/" + std::to_string(i % 900) + ".m4s");
  r["qid"] = Value("iq__2Ntu8qz7P6GfJbRtF2xgmU8BNkTb");
  r["hash"] = Value("hq__8xq2vB3t4ZcP5W7yK9mLhN6jR2sD1fG3hJ5kL7zX9cV2bN4m");
  r["duration"] = Value(uint64_t(1200 + i % 300));
  // Rows lie 37 ms apart: i = 100 starts at 1709640003700. Both times are stored as uint64_t, the
  // type fileSink asks for when it reads start_time back.
  r["start_time"] = Value(uint64_t(1709640000000ull + static_cast<uint64_t>(i) * 37));
  r["end_time"] = Value(uint64_t(1709640001200ull + static_cast<uint64_t>(i) * 37));
  r["bytes_len"] = Value(uint64_t(2'500'000 + i));
  r["audio"] = Value(uint64_t(0));
  r["video"] = Value(uint64_t(1));
  r["block_number"] = Value(uint64_t(123456 + i / 100));
  r["playout_offering_id"] = Value("default");
  r["playout_drm"] = Value("hls-clear");
  r["playout_track"] = Value("video");
  r["playout_format"] = Value("video-1080p@8000000");
  r["playout_segment_num"] = Value(int64_t(i % 900));
  // Fills eight string fields at once, for example ip_city = "city-value".
  for (const char* f : {"continent_code", "continent_name", "country_code", "country_name", "region_code", "region_name", "city", "zip"})
    r[std::string("ip_") + f] = Value(std::string(f) + "-value");
  r["ip_latitude"] = Value(37.751);
  r["ip_longitude"] = Value(-97.822);
  r["ua_device_type"] = Value("computer");
  r["ua_browser_name"] = Value("Chrome");
  r["ua_browser_version"] = Value("120.0");
  r["ua_os_name"] = Value("Windows");
  r["ua_os_version"] = Value("10.0");
  r["ua_os_platform"] = Value("Windows");
  r["ua_is_bot"] = Value("false");
  r["sessionID"] = Value("3NvG8dZfX2sQw7pLk9Yb1R4m");
  r["auth_addr"] = Value("0x8f3a5b2c1d4e6f7a8b9c0d1e2f3a4b5c6d7e8f90");
  r["auth_iat"] = Value(uint64_t(1709639000));
  r["ts_millis"] = r["start_time"];
  return r;
}

// Built on the first call and only read afterwards. Initialization of a local static is
// thread-safe, so benchmark threads that arrive together wait for one build and then share the
// 1024 rows without a lock.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::vector<Row> v;
    for (int i = 0; i < 1024; ++i) v.push_back(usageRow(i));
    return v;
  }();
  return r;
}

// Creates the process's own directory as a side effect and returns a path inside it, without
// creating anything at that path. The process id keeps runs at the same time apart. Cleanup code
// calls this with a dummy name and takes the parent to find the directory again.
std::string tempPrefix(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("analytics-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// All threads of a run share one sink through the static pointer. Thread 0 creates it before the
// loop and destroys it after. This works because the benchmark library lets no thread enter the
// loop until all have reached it, and none leave until all are done, so the other threads may use
// the pointer only inside the loop.
void fileSink(benchmark::State& state, bool compress) {
  static FileSink* sink = nullptr;
  if (state.thread_index() == 0) sink = new FileSink(tempPrefix(compress ? "usage-gz" : "usage"), compress);
  const auto& rs = rows();
  // Each thread starts 131 rows further on (thread 3 at row 393), so the threads don't send the
  // same row at the same moment.
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    // PutData consumes its row, and the source rows are shared and constant, so each iteration
    // needs a copy of its own.
    Row r = rs[i++ % rs.size()];
    // Read in a statement of its own, before the row is moved: the order in which call arguments
    // are evaluated is not fixed, so reading it inside the call could find an emptied row.
    const int64_t ts = static_cast<int64_t>(r["start_time"].getIf<uint64_t>()[0]);
    if (auto e = sink->PutData(ts, std::move(r))) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
  // Only the creator tears down, in this order: finish the output, delete the sink, then remove
  // the directory its files were in.
  if (state.thread_index() == 0) {
    (void)sink->OnDone();
    delete sink;
    std::filesystem::remove_all(std::filesystem::path(tempPrefix("x")).parent_path());
  }
}

void BM_FileSinkUsageRows(benchmark::State& state) { fileSink(state, false); }
void BM_FileSinkUsageRowsGzip(benchmark::State& state) { fileSink(state, true); }

// The row copy alone: what every PutData above pays before the sink does anything.
void BM_CopyUsageRow(benchmark::State& state) {
  const auto& rs = rows();
  size_t i = 0;
  for (auto _ : state) {
    Row r = rs[i++ % rs.size()];
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Passes the shared row without copying it first, so the figure can be set beside the sink's
// without subtracting BM_CopyUsageRow.
void BM_MakeDocId(benchmark::State& state) {
  const auto& rs = rows();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MakeDocId(rs[i++ % rs.size()]));
  state.SetItemsProcessed(state.iterations());
}

// ---- whole usage records: the usage export's enrichment and the file sink

namespace id = vyn::format::id;

// Records as content nodes log them: request, client, playout URL, content id and access token. Each run
// of 25 records is one playout session with its own token; the user agents repeat, as in a real log.
constexpr int kRecordsPerPart = 1000, kParts = 32, kRecordsPerSession = 25;

// Builds one part of 1000 records, that is 40 sessions. Parts differ in their tokens; times,
// request ids and addresses depend on i alone and repeat from part to part.
std::vector<Row> rawUsageRecords(int part) {
  namespace at = vyn::format::authtoken;
  const std::string qid = id::NewID(id::Q, eth::Bytes(20, 0x44)).String();
  const char* agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
      "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 Mobile Safari/537.36",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Roku/DVP-12.5 (12.5.0.4178-88)",
  };
  std::vector<Row> out;
  std::string token;
  for (int i = 0; i < kRecordsPerPart; ++i) {
    // A new token is encoded at records 0, 25, 50 and so on, and the records up to the next
    // multiple reuse its text.
    if (i % kRecordsPerSession == 0) {
      auto t = at::testing::stateChannel();
      t->Subject = eth::toHex0x(eth::Bytes(20, uint8_t(i / kRecordsPerSession)));
      // Parts are 1,000,000 ms apart and i stays below 1000, so no two sessions share an issue
      // time: part 1, record 25 gives 1700001000025. The expiry below is one hour later. The
      // subject alone would not do, as it takes the same 40 values in each part.
      t->IssuedAt = vyn::utc::UTC::UnixMilli(1'700'000'000'000 + int64_t(part) * 1'000'000 + i);
      t->Expires = vyn::utc::UTC::UnixMilli(1'700'003'600'000 + int64_t(part) * 1'000'000 + i);
      auto text = t->Encode();
      if (!text) throw std::runtime_error("token: " + vyn::errors::NoTraceText(text.error()));
      token = *text;
    }
    Row r;
    r["start_time"] = Value(uint64_t(1709640000000ull + static_cast<uint64_t>(i) * 37));
    r["end_time"] = Value(uint64_t(1709640001200ull + static_cast<uint64_t>(i) * 37));
    r["duration"] = Value(uint64_t(1200 + i % 300));
    r["bytes_len"] = Value(uint64_t(2'500'000 + i));
    r["node"] = Value("inod3Sx3ZtKqZ5vR8xH6uYk2nNwB5T9");
    r["request"] = Value("req-" + std::to_string(i));
    r["client_ip"] = Value("198.51.100." + std::to_string(i / kRecordsPerSession));
    // The agent goes by session, so it stays the same under one token; with six agents, session 6
    // uses the first one again.
    r["user_agent"] = Value(agents[(i / kRecordsPerSession) % std::size(agents)]);
    r["referer"] = Value("https://www.example.com/watch?v=" + std::to_string(i % 97));
    r["url"] = Value("/qlibs/ilib2f/q/" + qid + "/rep/playout/default/hls-clear/video/video-1080p@8000000/" +
                     std::to_string(i % kRecordsPerSession) + ".m4s");
    // Only even records name the content in a field; for odd ones the id stands just in the URL,
    // so both forms occur equally often.
    if (i % 2 == 0) r["id"] = Value(qid);
    r["token"] = Value(token);
    out.push_back(std::move(r));
  }
  return out;
}

// Hands out the parts in turn: 1280 sessions, more than the token outcomes the export keeps, so tokens are
// decoded again on every round.
class RawUsage final : public UsageDataLookup {
 public:
  // Encodes all 32,000 records up front, so that building them and their tokens stays out of the
  // timed loop.
  RawUsage() {
    for (int p = 0; p < kParts; ++p) parts_.push_back(rawUsageRecords(p));
  }
  // Ignores which addresses and object are asked for and passes on the next part, row by row. The
  // callback takes its row by value, so the stored part stays whole for the next round. The first
  // error ends the part and is returned, though the counter has already moved on.
  vyn::errors::Err GetUsageData(const eth::Address&, const eth::Address&, const std::string&,
                                const std::function<vyn::errors::Err(Row)>& onRow) override {
    for (const auto& r : parts_[next_++ % parts_.size()])
      if (auto e = onRow(r)) return e;
    return nullptr;
  }

 private:
  std::vector<std::vector<Row>> parts_;
  // Counts calls, not records, and wraps through the modulo above: call 32 gets part 0 again. It
  // has no lock, so calls must come one at a time.
  size_t next_ = 0;
};

// One committed part of 1000 records per iteration, through the usage export's handler into a file sink.
void BM_UsageRecordsToFileSink(benchmark::State& state) {
  const id::ID lib = id::NewID(id::QLib, eth::Bytes(20, 0x0b));
  auto lookup = std::make_shared<RawUsage>();
  auto sink = std::make_shared<FileSink>(tempPrefix("usage-records"), false);
  auto h = MakeUsageExportHandler(nlohmann::json::object(), sink, lookup, lib);
  vyn::tests::chainsim::SimChain chain(1);
  auto client = chain.Maker()();
  if (!h || !client) {
    state.SkipWithError("setup failed");
    return;
  }
  BlockTimeMap times;
  // Derived from the same id the handler was made with, so event and handler agree on the library.
  const eth::Address libAddr = eth::BytesToAddress(lib.Bytes());
  for (auto _ : state) {
    // HandleEvent takes the event by non-const reference, so each iteration builds a new one
    // instead of reusing a map that may have been changed.
    Map ev{{"Data", Value(Map{{"objectHash", Value("hq__part")}})},
           {"Address", Value("0x0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c")},
           {"BlockNumber", Value(uint64_t(42))}};
    if ((*h)->HandleEvent(**client, libAddr, ev, times)) state.SkipWithError("handling failed");
  }
  // One iteration handles one event but 1000 records, so the reported rate is records per second.
  state.SetItemsProcessed(state.iterations() * kRecordsPerPart);
  (void)(*h)->OnDone();
  std::filesystem::remove_all(std::filesystem::path(tempPrefix("x")).parent_path());
}

// ---- the event processor: windows handled in parallel on the worker pool

// A simulated chain with kWindows windows of 1001 blocks, each holding kEventsPerWindow access requests of
// one library (settled through a legacy content factory).
constexpr int kWindows = 16, kEventsPerWindow = 25;

// Deploys the space, then alternates a settled batch with a run of further blocks. Any failing
// step returns early and leaves ok false, which users must check before touching the chain.
struct EventChain {
  vyn::tests::chainsim::SimChain chain{1};
  vyn::tests::chainsim::ContentSpace space;
  bool ok = false;
  EventChain() {
    auto tm = chain.Manager(0);
    auto s = vyn::tests::chainsim::DeployContentSpace(*tm, 1);
    if (!s || !vyn::tests::chainsim::UseLegacyContentFactory(*tm, *s)) return;
    space = *s;
    for (int w = 0; w < kWindows; ++w) {
      // The batch is a set of parallel vectors: entry i of each one describes request i, so every
      // round of the inner loop has to append to all of them.
      vyn::server::trans::GuarantorBatch b;
      b.spaceAddr = space.space;
      for (int i = 0; i < kEventsPerWindow; ++i) {
        eth::Address user;
        user[19] = uint8_t(i);
        b.opCodes.push_back(1);
        b.from.push_back(user);
        b.to.push_back(space.contents[0]);
        b.reqNonces.emplace_back(0);
        b.val.emplace_back(0);
        // Unique over the whole chain, since i stays below 1000: window 3, request 4 gives
        // 1700000003004. The users themselves recur in each window.
        b.nonce.emplace_back(long(1'700'000'000'000 + w * 1000 + i));
        b.ctxHashes.push_back(eth::keccak256(std::to_string(i)));
      }
      if (!vyn::server::trans::ProcessGuarantorBatch(*tm, b)) return;
      // Taken after the batch is settled, so the padding counts from its last block: with the head
      // at 20, blocks are committed up to 1020.
      const uint64_t head = chain.sim->headerByNumber(std::nullopt)->number;
      while (chain.sim->headerByNumber(std::nullopt)->number < head + 1000)
        if (!chain.sim->commit()) return;
    }
    tm->Close();
    ok = true;
  }
};

// Each event waits as long as a content-node read might (the event export's context read).
class SlowHandler final : public ExportHandler {
 public:
  explicit SlowHandler(std::chrono::microseconds perEvent) : perEvent_(perEvent) {}
  bool FilterLibrary(const eth::Address&) override { return true; }
  std::vector<EventRef> GetEventRefs() override { return {{"AccessRequest", "BaseContentFactory20200803"}}; }
  vyn::errors::Err HandleEvent(vyn::server::trans::ChainClient&, const eth::Address&, Map&, BlockTimeLookup&) override {
    // With a wait of 0 the sleep is left out altogether, so that case shows the processor's own
    // cost.
    if (perEvent_.count() > 0) std::this_thread::sleep_for(perEvent_);
    ++events;
    return nullptr;
  }
  vyn::errors::Err OnDone() override { return nullptr; }
  // Atomic because windows are handled on several pool threads at once and all of them count here.
  std::atomic<uint64_t> events{0};

 private:
  std::chrono::microseconds perEvent_;
};

// Arguments: the configured worker count (the pool gets half of it) and the wait per event in µs.
void BM_EventWindows(benchmark::State& state) {
  // Built on the first run and kept until the process ends, so all argument pairs read the same
  // chain and pay for its setup once, outside the timed loop.
  static EventChain* ec = new EventChain;
  if (!ec->ok) {
    state.SkipWithError("chain setup failed");
    return;
  }
  // A global setting, so it is set before the processor runs and put back to 10 at the end. The
  // chain holds 16 * 25 = 400 events; at 500 µs each their waits add up to 200 ms, which only a
  // larger pool can shorten.
  MaxWorkerPool = int(state.range(0));
  auto h = std::make_shared<SlowHandler>(std::chrono::microseconds(state.range(1)));
  TenantExportDef d;
  d.TenantId = id::NewID(id::Tenant, eth::Bytes(20, 0x71));
  d.Handler = h;
  const id::ID tenant = d.TenantId;
  TenantEventDataProcessor p(id::NewID(id::QSpace, ec->space.space.view()), {d},
                             [tenant](const id::ID&, const id::ID&) -> vyn::errors::Result<id::ID> { return tenant; });
  for (auto _ : state) {
    auto r = p.Exec(ec->chain.Maker(), 0);
    if (!r) state.SkipWithError("exec failed");
  }
  // The handler is new for each run, so its count covers just this run's iterations and shows the
  // events really handled, not an assumed 400 per pass.
  state.SetItemsProcessed(int64_t(h->events.load()));
  state.counters["pool"] = PoolSize();
  MaxWorkerPool = 10;
}

}  // namespace

// The waiting and handling happen on pool threads, so wall time is the measure; CPU time of the
// calling thread would miss them.
BENCHMARK(BM_EventWindows)->Args({2, 0})->Args({2, 500})->Args({4, 500})->Args({10, 500})->Args({20, 500})
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageRecordsToFileSink)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSinkUsageRows)->UseRealTime();
BENCHMARK(BM_FileSinkUsageRows)->Threads(4)->UseRealTime();
BENCHMARK(BM_FileSinkUsageRowsGzip)->UseRealTime();
BENCHMARK(BM_CopyUsageRow);
BENCHMARK(BM_MakeDocId);
BENCHMARK_MAIN();
