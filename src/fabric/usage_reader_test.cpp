#include "src/fabric/usage_reader.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <new>
#include <random>

#include <nlohmann/json.hpp>

#include "src/fabric/usage_record.hpp"
#include "src/fabric/usage_test_util.hpp"
#include "src/format/codecs/cbor_raw.hpp"
#include "src/util/compress/compress.hpp"

namespace vyn::fabric {
namespace {

namespace cbor = format::codecs::cbor;
using testutil::recordItem;
using testutil::usagePart;

UsageRecord record(std::string url) {
  UsageRecord r;
  r.TenantId = "iten1";
  r.NodeId = "inod1";
  r.Url = std::move(url);
  r.StartTime = 1'639'353'600'000;
  r.EndTime = r.StartTime + 250;
  r.Duration = 250;
  r.BytesOut = 4096;
  r.Qid = "iq__1";
  r.ServeAV({.Type = "video", .Duration = std::chrono::seconds(2)});
  return r;
}

std::string text(const errors::Err& e) { return e ? errors::NoTraceText(e) : "<none>"; }

// The rows of a part, or the error text.
struct Read {
  std::vector<errors::Map> rows;
  std::string err;
};
Read read(const eth::Bytes& part, bool seekable, const UsageReadLimits& lim = {}) {
  auto r = readUnpackPart(part, seekable, false, true, lim);
  if (!r) return {{}, text(r.error())};
  return {std::move(*r), ""};
}

class UsageParts : public ::testing::Test {
 protected:
  // The rows a content node logs: a manifest request with only its record, a request with its record and
  // the previous-form pairs, a plain row, a record-only row of another URL, and an odd-length array.
  std::vector<cbor::ItemList> rows() {
    const UsageRecord manifest = record("https://n/q/x/dash.mpd");
    const UsageRecord segment = record("https://n/q/x/seg-1.m4s");
    return {
        {"rec", recordItem(manifest)},
        {"rec", recordItem(segment), "x", uint64_t(1)},
        {"a", uint64_t(1), "b", cbor::NegInt{1}, "c", "t"},
        {"rec", recordItem(record("https://n/index.html"))},
        {"a", uint64_t(1), uint64_t(7)},
    };
  }
  void expectRows(const std::vector<errors::Map>& got) {
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], record("https://n/q/x/dash.mpd").AsPreviousMap());
    EXPECT_EQ(got[1], record("https://n/q/x/seg-1.m4s").AsPreviousMap());  // "x" dropped
    EXPECT_EQ(got[1].size(), 16u);
    EXPECT_EQ(got[2], (errors::Map{{"a", uint64_t(1)}, {"b", int64_t(-2)}, {"c", "t"}}));
    EXPECT_TRUE(got[2].at("a").is<uint64_t>());
    EXPECT_TRUE(got[2].at("b").is<int64_t>());
    EXPECT_EQ(got[3], (errors::Map{{"a", uint64_t(1)}, {"unknown", uint64_t(7)}}));
  }
};

TEST_F(UsageParts, FixturesWithAndWithoutPreamble) {
  auto plain = read(usagePart(rows()), false);
  ASSERT_EQ(plain.err, "");
  expectRows(plain.rows);

  // A 7-byte preamble whose first byte reads as a number: skipped when the part can be read again.
  const eth::Bytes preamble = {0x01, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe};
  const eth::Bytes part = usagePart(rows(), preamble);
  auto skipped = read(part, true);
  ASSERT_EQ(skipped.err, "");
  expectRows(skipped.rows);

  auto refused = read(part, false);
  EXPECT_NE(refused.err.find("invalid data"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("uint64"), std::string::npos) << refused.err;
}

TEST_F(UsageParts, EdgesOfTheStream) {
  // Nothing decompressed: no rows, no error; a preamble alone likewise; a shorter one is an error.
  EXPECT_EQ(read(usagePart({}), false).err, "");
  EXPECT_TRUE(read(usagePart({}), false).rows.empty());
  auto only = read(usagePart({}, eth::Bytes{0x01, 0, 0, 0, 0, 0, 0}), true);
  EXPECT_EQ(only.err, "");
  EXPECT_TRUE(only.rows.empty());
  auto c = util::compress::Compress(eth::Bytes{0x01, 0x02, 0x03}, util::compress::Format::Zlib);
  EXPECT_NE(read(*c, true).err.find("short preamble"), std::string::npos);

  // An item that is not an array after the first one, a truncated item, a stream that is not zlib.
  eth::Bytes tail = cbor::write(cbor::ItemList{"a", uint64_t(1)});
  cbor::write(cbor::Item(std::string("loose")), tail);
  auto t = util::compress::Compress(tail, util::compress::Format::Zlib);
  EXPECT_NE(read(*t, true).err.find("invalid data"), std::string::npos);
  auto cut = util::compress::Compress(eth::Bytes{0x82, 0x61, 0x61}, util::compress::Format::Zlib);
  EXPECT_NE(read(*cut, false).err.find("unexpected end of data"), std::string::npos);
  EXPECT_NE(read(eth::Bytes{'n', 'o', 't'}, false).err, "");

  // "rec" that is not a map, in a row that must be converted.
  auto bad = read(usagePart({{"rec", "text", "x", uint64_t(1)}}), false);
  EXPECT_NE(bad.err.find("\"rec\" is not a map of named values"), std::string::npos) << bad.err;
}

TEST_F(UsageParts, ConverterFlags) {
  // Without convertRec a row keeps its record unless its URL is a manifest; removeRec drops it.
  const eth::Bytes part = usagePart(rows());
  auto kept = readUnpackPart(part, false, false, false);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 5u);
  EXPECT_EQ((*kept)[0].size(), 16u);         // manifest: converted
  EXPECT_TRUE((*kept)[1].contains("rec"));   // record with "x": kept as decoded
  EXPECT_TRUE((*kept)[1].contains("x"));
  auto removed = readUnpackPart(part, false, true, false);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 4u);  // the record-only row of another URL is empty and dropped
  EXPECT_FALSE((*removed)[1].contains("rec"));
}

TEST_F(UsageParts, HostilePartsAreRefusedCleanly) {
  // A part larger than the part limit is refused before it is decompressed.
  UsageReadLimits small;
  small.maxPartSize = 64;
  auto big = read(usagePart(rows()), false, small);
  EXPECT_NE(big.err.find("usage part too large"), std::string::npos) << big.err;

  // A decompression bomb: 8 MiB of zeros in a few kilobytes stops at the ratio limit.
  auto bomb = util::compress::Compress(eth::Bytes(8u << 20, 0), util::compress::Format::Zlib,
                                       util::compress::kBestCompression);
  ASSERT_TRUE(bomb);
  ASSERT_LT(bomb->size(), 64u << 10);
  auto r = read(*bomb, true);
  EXPECT_NE(r.err.find("exceeds"), std::string::npos) << r.err;

  // An array that claims more elements than the data holds.
  auto claims = util::compress::Compress(eth::Bytes{0x9b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                         util::compress::Format::Zlib);
  EXPECT_NE(read(*claims, false).err.find("unexpected end of data"), std::string::npos);

  // Parts whose decoded rows would take hundreds of bytes per byte read: refused by their item count.
  std::mt19937 rng(7);
  eth::Bytes noise(25u << 10);
  for (auto& b : noise) b = uint8_t(rng());
  auto hostile = [&](size_t items, bool oneRow) {
    // An incompressible string first (so the ratio limit lets the rest through), then one-byte items.
    eth::Bytes d = cbor::write(cbor::ItemList{"n", noise});
    if (oneRow) {
      d.insert(d.end(), {0x9a, uint8_t(items >> 24), uint8_t(items >> 16), uint8_t(items >> 8), uint8_t(items)});
      d.resize(d.size() + items, 0x00);
    } else {
      for (size_t i = 0; i < items / 2; ++i) d.insert(d.end(), {0x81, 0x00});  // many rows [0]
    }
    return *util::compress::Compress(d, util::compress::Format::Zlib);
  };
  struct Case {
    const char* name;
    eth::Bytes part;
    UsageReadLimits lim;
  };
  UsageReadLimits tenItems;
  tenItems.maxItems = 10;
  const Case cases[] = {
      {"one row of 2.5M items", hostile(2'500'000, true), {}},
      {"1.25M rows of two items", hostile(2'500'000, false), {}},
      {"past a small allowance", usagePart(rows()), tenItems},
  };
  for (const auto& c : cases) {
    auto got = read(c.part, false, c.lim);
    EXPECT_NE(got.err.find("too many items in usage part"), std::string::npos) << c.name << ": " << got.err;
    EXPECT_TRUE(got.rows.empty()) << c.name;
  }
  // Within the allowance the same shapes read.
  auto fits = read(hostile(20'000, true), false);
  EXPECT_EQ(fits.err, "");
  EXPECT_EQ(fits.rows.size(), 2u);

  EXPECT_EQ(small.decompressedLimit(10), small.minDecompressed);
  EXPECT_EQ(UsageReadLimits{}.decompressedLimit(size_t(1) << 40), UsageReadLimits{}.maxDecompressed);
}

// A converter whose allocation fails: the read ends with an error, the process goes on.
class StarvedConverter final : public DataConverter {
 public:
  errors::Err Convert(const errors::List&) override { throw std::bad_alloc(); }
};

TEST_F(UsageParts, AFailedAllocationIsAnErrorOfTheRead) {
  StarvedConverter conv;
  auto err = ReadPart(usagePart(rows()), false, conv);
  ASSERT_TRUE(err);
  EXPECT_NE(text(err).find("out of memory reading usage part"), std::string::npos) << text(err);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM, VmSize); 0 when absent.
size_t statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return size_t(std::stoull(line.substr(field.size() + 1)));
  return 0;
}

// Hostile parts of about 25 KB (an incompressible string lets the ratio limit pass up to 2.5 MB of the rest):
// whether refused or read, none takes more than 16 MB. Each is read in a child process whose address space
// is capped 16 MB above what it had at the start (past that an allocation fails and the read says "out of
// memory"), and whose peak resident size may grow by no more than that.
TEST(UsagePartMemory, A25KBPartTakesAtMost16MB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory makes address space and resident size meaningless";
#endif
  constexpr size_t kBudget = size_t(16) << 20;
  constexpr size_t kPayload = 2'400'000;
  std::mt19937 rng(11);
  auto head = [](eth::Bytes& d, uint8_t major, uint64_t n) {
    d.insert(d.end(), {uint8_t(major << 5 | 26), uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  };
  auto compress = [](const eth::Bytes& d) {
    return *util::compress::Compress(d, util::compress::Format::Zlib, util::compress::kBestCompression);
  };
  // A first row with an incompressible string that makes the part 25 KB, then what `rest` adds.
  auto part = [&](const std::function<void(eth::Bytes&)>& rest) {
    eth::Bytes payload;
    rest(payload);
    eth::Bytes noise((25u << 10) - std::min<size_t>(compress(payload).size() + 64, 8u << 10));
    for (auto& b : noise) b = uint8_t(rng());
    eth::Bytes d = cbor::write(cbor::ItemList{"n", noise});
    d.insert(d.end(), payload.begin(), payload.end());
    return compress(d);
  };
  // One row whose elements are `unit` repeated to fill the payload.
  auto oneRow = [&](eth::Bytes unit) {
    return part([&, unit](eth::Bytes& d) {
      const size_t n = kPayload / unit.size();
      head(d, 4, n);
      for (size_t i = 0; i < n; ++i) d.insert(d.end(), unit.begin(), unit.end());
    });
  };
  // Rows of one `unit` each.
  auto manyRows = [&](eth::Bytes unit) {
    return part([&, unit](eth::Bytes& d) {
      for (size_t i = 0; i < kPayload / (unit.size() + 1); ++i) {
        d.push_back(0x81);
        d.insert(d.end(), unit.begin(), unit.end());
      }
    });
  };
  eth::Bytes deep(cbor::kMaxDepth - 2, 0x81);
  deep.push_back(0x80);
  struct Case {
    const char* name;
    eth::Bytes part;
  };
  const std::vector<Case> cases = {
      {"a row of empty maps", oneRow({0xa0})},
      {"rows of an empty map", manyRows({0xa0})},
      {"a row of empty lists", oneRow({0x80})},
      {"rows of an empty list", manyRows({0x80})},
      {"a row of empty texts", oneRow({0x60})},
      {"a row of one-byte byte strings", oneRow({0x41, 0x00})},
      {"a row of tags", oneRow({0xc1, 0x00})},
      {"a row of tags in tags", oneRow({0xc1, 0xc1, 0xc1, 0xc1, 0x00})},
      {"a wide map", part([&](eth::Bytes& d) {
         d.push_back(0x81);
         head(d, 5, kPayload / 2);
         for (size_t i = 0; i < kPayload / 2; ++i) d.insert(d.end(), {0x60, 0x00});
       })},
      {"rows nested to the depth limit", manyRows(deep)},
      {"a row of lists nested to the depth limit", oneRow(deep)},
      // Counts that the bytes left could hold, at every level: under the item limit, and each level would
      // make room for its count again.
      {"lists in lists, each claiming what is left", part([&](eth::Bytes& d) {
         constexpr size_t kLevels = cbor::kMaxDepth - 1, kPad = 2'000'000;
         for (size_t i = 0; i < kLevels; ++i) head(d, 4, 5 * (kLevels - 1 - i) + kPad);
         d.resize(d.size() + kPad, 0x00);
       })},
      {"maps in maps, each claiming what is left", part([&](eth::Bytes& d) {
         constexpr size_t kLevels = cbor::kMaxDepth - 2, kPad = 2'000'000;
         d.push_back(0x81);
         for (size_t i = 0; i < kLevels; ++i) {
           head(d, 5, (6 * (kLevels - 1 - i) + 1 + kPad) / 2);
           d.push_back(0x60);
         }
         d.resize(d.size() + kPad, 0x00);
       })},
  };
  for (const auto& c : cases) {
    ASSERT_NEAR(double(c.part.size()), 25 << 10, 1 << 10) << c.name;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      alarm(120);  // a stuck child ends, and fails the case
      const size_t rssBefore = statusKiB("VmRSS") << 10;
      const rlimit cap{(statusKiB("VmSize") << 10) + kBudget, RLIM_INFINITY};
      std::string report;
      if (setrlimit(RLIMIT_AS, &cap) != 0) {
        report = "setrlimit failed";
      } else {
        auto r = readUnpackPart(c.part, false, false, true);
        const size_t peak = statusKiB("VmHWM") << 10;
        const size_t grown = peak > rssBefore ? peak - rssBefore : 0;
        const std::string outcome = r ? std::to_string(r->size()) + " rows" : text(r.error());
        if (!r && outcome.find("out of memory") != std::string::npos)
          report = "address space exhausted: " + outcome;
        else if (grown > kBudget)
          report = "peak resident size grew by " + std::to_string(grown >> 10) + " KiB: " + outcome;
      }
      (void)!::write(fds[1], report.data(), report.size());
      _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": child ended with status " << status;
    EXPECT_EQ(report, "") << c.name;
  }
}

}  // namespace
}  // namespace vyn::fabric
