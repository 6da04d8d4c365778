/*
 * Checks the file sink and the counting sink by feeding them rows at fixed local times and
 * comparing what comes out. The fixture gives each test its own temporary folder; localMillis
 * builds the row times and readLines parses the written files. The file tests cover day
 * boundaries, appending over several runs, parallel writers and cutting a file back to the length
 * its journal noted. The counting test captures standard output to see the progress log.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "src/analytics/file_sink.hpp"
#include "src/analytics/nop_sink.hpp"

using namespace vyn;
using namespace vyn::analytics;
namespace fs = std::filesystem;

namespace {

// Day files follow local time, so times are built with mktime in the machine's own zone and the
// expected file names do not depend on it. tm counts years from 1900 and months from 0: March 2024
// becomes 124 and 2.
int64_t localMillis(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 leaves it to mktime to find out whether daylight saving applies.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000 + ms;
}

std::vector<nlohmann::json> readLines(const std::string& path, bool gz = false) {
  std::string text;
  if (gz) {
    gzFile g = gzopen(path.c_str(), "rb");  // reads all members
    EXPECT_NE(g, nullptr);
    char buf[4096];
    int n;
    while ((n = gzread(g, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    gzclose(g);
  } else {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out.push_back(nlohmann::json::parse(line));  // throws on invalid JSON
  // The last line must end in a newline too, or the first row of a later run would join it.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return out;
}

class Sinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir = fs::temp_directory_path() / ("sinks-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace

TEST_F(Sinks, FileSinkWritesValidLinesPerLocalDay) {
  const std::string prefix = (dir / "out" / "usage").string();
  FileSink sink(prefix, false);
  const int64_t march5 = localMillis(2024, 3, 5, 12, 0, 0, 0);
  // This time and the next are one millisecond apart across midnight: last must still land in the
  // file of 5 March, next in that of 6 March.
  const int64_t last = localMillis(2024, 3, 5, 23, 59, 59, 999);
  const int64_t next = localMillis(2024, 3, 6, 0, 0, 0, 0);

  Row first{{"n", Value("7")}, {"q", Value("say \"hi\"\nbye\\")}, {"addr", Value(eth::Address{})}, {"none", Value()}};
  // Computed from the row before the sink adds insertID; the sink gets a copy, so first stays as
  // it is.
  const std::string firstId = MakeDocId(first);
  ASSERT_EQ(sink.PutData(march5, first), nullptr);
  ASSERT_EQ(sink.PutData(last, Row{{"n", Value(8)}, {"m", Value(Map{{"k", Value(1.5)}})}}), nullptr);
  ASSERT_EQ(sink.PutData(next, Row{{"n", Value("9")}}), nullptr);
  ASSERT_EQ(sink.OnDone(), nullptr);

  const std::string day5 = prefix + "-2024-03-05.ndjson";
  ASSERT_TRUE(fs::exists(day5));
  EXPECT_EQ(fs::status(day5).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto lines = readLines(day5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["n"], "7");
  EXPECT_EQ(lines[0]["q"], "say \"hi\"\nbye\\");
  EXPECT_EQ(lines[0]["addr"], "0x0000000000000000000000000000000000000000");
  EXPECT_TRUE(lines[0]["none"].is_null());
  EXPECT_EQ(lines[0]["insertID"], firstId);
  EXPECT_EQ(lines[1]["n"], 8);  // each value in its own type, whatever the field held before
  EXPECT_EQ(lines[1]["m"]["k"], 1.5);
  auto day6 = readLines(prefix + "-2024-03-06.ndjson");
  ASSERT_EQ(day6.size(), 1u);
  EXPECT_EQ(day6[0]["n"], "9");

  // A second run appends; OnDone twice does nothing more.
  FileSink again(prefix, false);
  ASSERT_EQ(again.PutData(march5, Row{{"n", Value(10)}}), nullptr);
  ASSERT_EQ(again.OnDone(), nullptr);
  ASSERT_EQ(again.OnDone(), nullptr);
  EXPECT_EQ(readLines(day5).size(), 3u);

  // The sink creates files but not folders, so the first row is refused.
  FileSink noFolder((dir / "missing" / "x").string(), false);
  EXPECT_NE(noFolder.PutData(march5, Row{{"a", Value(1)}}), nullptr);
}

TEST_F(Sinks, FileSinkCompressedAndConcurrent) {
  const std::string prefix = (dir / "out" / "events").string();
  const int64_t day = localMillis(2024, 3, 5, 8, 0, 0, 0);
  constexpr int kThreads = 8, kRows = 2000;
  for (int run = 0; run < 2; ++run) {
    FileSink sink(prefix, true);
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i)
          ASSERT_EQ(sink.PutData(day + i, Row{{"t", Value(t)}, {"i", Value(i)}, {"pad", Value(std::string(100, 'x'))}}),
                    nullptr);
      });
    // Destroying the jthreads joins them, so all rows are in before OnDone closes the file.
    ts.clear();
    ASSERT_EQ(sink.OnDone(), nullptr);
  }
  auto lines = readLines(prefix + "-2024-03-05.ndjson.gz", true);  // two gzip members, one per run
  // 2 runs of 8 threads with 2000 rows make 32000 lines; a lost line would change the count and a
  // torn one would not parse.
  ASSERT_EQ(lines.size(), 2u * kThreads * kRows);
  std::set<std::string> ids;
  for (const auto& l : lines) ids.insert(l["insertID"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kRows));  // each row twice, one id per distinct row
}

// Records the first length seen per file, as the export's state does.
class LengthJournal final : public FileJournal {
 public:
  errors::Err Opening(const std::string& path, std::optional<uint64_t> length) override {
    std::lock_guard lk(mu);
    ++calls;
    // emplace keeps the first length if a path comes twice, while calls counts both.
    lengths.emplace(path, length);
    return refuse ? errors::E("journal", errors::K::IO, "reason", "state not writable") : nullptr;
  }
  std::mutex mu;
  std::map<std::string, std::optional<uint64_t>> lengths;
  int calls = 0;
  bool refuse = false;
};

TEST_F(Sinks, FileSinkJournalAllowsUndoingARun) {
  const std::string prefix = (dir / "out" / "usage").string();
  const int64_t day = localMillis(2024, 3, 5, 8, 0, 0, 0);
  const std::string path = prefix + "-2024-03-05.ndjson.gz";
  {
    FileSink first(prefix, true);
    ASSERT_EQ(first.PutData(day, Row{{"run", Value(1)}}), nullptr);
    ASSERT_EQ(first.OnDone(), nullptr);
  }
  const auto committed = fs::file_size(path);
  auto journal = std::make_shared<LengthJournal>();
  {
    FileSink second(prefix, true, journal);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(second.PutData(day + i, Row{{"run", Value(2)}, {"i", Value(i)}}), nullptr);
    // 86400000 ms are 24 hours, so this row opens a second file, that of 6 March, which did not
    // exist before and is journaled without a length.
    ASSERT_EQ(second.PutData(day + 86'400'000, Row{{"run", Value(2)}}), nullptr);
    ASSERT_EQ(second.OnDone(), nullptr);
  }
  EXPECT_EQ(journal->calls, 2);
  EXPECT_EQ(journal->lengths[path], std::optional<uint64_t>(committed));
  EXPECT_EQ(journal->lengths[prefix + "-2024-03-06.ndjson.gz"], std::nullopt);
  // One row of the first run plus 50 of the second; the remaining row went to the next day's file.
  EXPECT_EQ(readLines(path, true).size(), 51u);
  // Cutting the file back leaves the first run's stream whole.
  fs::resize_file(path, committed);
  auto lines = readLines(path, true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["run"], 1);

  journal->refuse = true;  // a row whose file cannot be journaled is not written
  // Uncompressed, so the path is a new one and its absence shows that the refused row created no
  // file.
  FileSink third(prefix, false, journal);
  EXPECT_NE(third.PutData(day, Row{{"run", Value(3)}}), nullptr);
  EXPECT_FALSE(fs::exists(prefix + "-2024-03-05.ndjson"));
}

TEST_F(Sinks, CountingSinkRun) {
  std::ostringstream out, err;
  NopSink sink(out, err);
  const int64_t d1 = localMillis(2024, 3, 6, 10, 0, 0, 0), d0 = localMillis(2024, 3, 5, 10, 0, 0, 0),
                d2 = localMillis(2024, 3, 7, 10, 0, 0, 0);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 2500; ++i) {
    // Rows 0 to 999 fall on 6 March, 1000 to 2199 on 5 March and the last 300 on 7 March, so the
    // days arrive out of order and OnDone has to print them sorted.
    const int64_t ts = i < 1000 ? d1 : (i < 2200 ? d0 : d2);
    ASSERT_EQ(sink.PutData(ts, Row{{"a", Value(i)}, {"b", Value("x")}}), nullptr);
  }
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sink.Count(), 2500u);
  // 2500 rows with two fields each: the size counts fields, not bytes.
  EXPECT_EQ(sink.DataSize(), 5000u);
  size_t current = 0;
  for (size_t p = 0; (p = logged.find("CURRENT row count, data size", p)) != std::string::npos; ++p) ++current;
  // 2500 rows pass two multiples of 1000, so the progress line appears twice.
  EXPECT_EQ(current, 2u);
  EXPECT_NE(logged.find("count=1000"), std::string::npos) << logged;
  EXPECT_NE(logged.find("count=2000"), std::string::npos) << logged;

  ASSERT_EQ(sink.OnDone(), nullptr);
  EXPECT_EQ(err.str(), "FINAL row count: 2500 - size 5000\n");
  EXPECT_EQ(out.str(), "2024-03-05: 1200\n2024-03-06: 1000\n2024-03-07: 300\n");
  ASSERT_EQ(sink.OnDone(), nullptr);  // every call prints the totals again
  EXPECT_EQ(err.str(), "FINAL row count: 2500 - size 5000\nFINAL row count: 2500 - size 5000\n");
}
