#include "src/fabric/usage_reader.hpp"

#include <gtest/gtest.h>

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
  auto fits = read(hostile(100'000, true), false);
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

}  // namespace
}  // namespace vyn::fabric
