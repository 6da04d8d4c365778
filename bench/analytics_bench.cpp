// Usage rows into the export sinks: the file sink (plain and gzip) and the row id alone. Rows look like
// enriched usage records (about 40 fields: request, client, geolocation, user-agent and token fields).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "src/analytics/file_sink.hpp"

using namespace vyn::analytics;

namespace {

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

const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::vector<Row> v;
    for (int i = 0; i < 1024; ++i) v.push_back(usageRow(i));
    return v;
  }();
  return r;
}

std::string tempPrefix(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("analytics-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

void fileSink(benchmark::State& state, bool compress) {
  static FileSink* sink = nullptr;
  if (state.thread_index() == 0) sink = new FileSink(tempPrefix(compress ? "usage-gz" : "usage"), compress);
  const auto& rs = rows();
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    Row r = rs[i++ % rs.size()];
    const int64_t ts = static_cast<int64_t>(r["start_time"].getIf<uint64_t>()[0]);
    if (auto e = sink->PutData(ts, std::move(r))) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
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

void BM_MakeDocId(benchmark::State& state) {
  const auto& rs = rows();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MakeDocId(rs[i++ % rs.size()]));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FileSinkUsageRows)->UseRealTime();
BENCHMARK(BM_FileSinkUsageRows)->Threads(4)->UseRealTime();
BENCHMARK(BM_FileSinkUsageRowsGzip)->UseRealTime();
BENCHMARK(BM_CopyUsageRow);
BENCHMARK(BM_MakeDocId);
BENCHMARK_MAIN();
