/*
 * Tests the file-backed lookup from file to answer, mostly through NewLocationLookup, the factory
 * that also adds the outer error record. The fixture gives each test its own directory and helpers
 * that write plain, gzip and MaxMind files there. One CSV text serves most cases, its rows chosen
 * so that hits, gaps and dropped rows can be told apart. The reload test depends on the order of
 * its queries, because earlier answers stay in the cache.
 */
#include "src/ipgeo/local.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>


using namespace vyn;
using namespace vyn::ipgeo;
namespace fs = std::filesystem;

namespace {

// Gives "" for an error that is not a record, so a check against a non-empty text fails instead of
// crashing.
std::string fieldText(const errors::Err& e, std::string_view key) {
  auto rec = errors::asError(e);
  return rec ? rec->GetField(key).first : std::string();
}

class LocalDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    // SetUp still clears the directory, since an aborted run may have left one with the same name.
    dir = fs::temp_directory_path() / ("ipgeo-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text) {
    auto p = dir / name;
    // Needed for names with a directory part, such as "dir.v1/plain".
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is handed out.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string gzip(const std::string& name, const std::string& text) {
    auto p = (dir / name).string();
    gzFile g = gzopen(p.c_str(), "wb");
    gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
    // Closing writes out the remaining compressed data and the gzip trailer; before that the file
    // is incomplete.
    gzclose(g);
    return p;
  }
  // A MaxMind city database built by the writer script; empty when the writer is not installed.
  std::string mmdb(const std::string& name, bool ipv4 = false) {
    const std::string out = (dir / name).string();
    const std::string cmd = "perl " VYN_SOURCE_DIR "/src/ipgeo/testdata/make_city_mmdb.pl '" + out + "'" +
                            (ipv4 ? " ipv4" : "") + " 2>/dev/null";
    // Any nonzero exit status gives an empty path, which the caller must test before opening it.
    return std::system(cmd.c_str()) == 0 ? out : std::string();
  }
  std::shared_ptr<LocationLookup> open(const std::string& path, int cacheSize = 100) {
    GeoServiceConfig c;
    c.InitDefaults();
    c.Type = "local";
    c.Local.DBFile = path;
    c.Cache.Size = cacheSize;
    auto l = NewLocationLookup(c);
    // EXPECT records the failure but goes on, so a null pointer can come back and callers assert
    // on it.
    EXPECT_TRUE(l.has_value()) << (l ? "" : errors::message(l.error()));
    return l ? *l : nullptr;
  }

  fs::path dir;
};

// The columns are out of order, with an unknown "extra" and a second "city". No row covers
// 10.0.1.x, the latitude "north" makes the 10.0.3.x row unreadable, and the quoted region holds a
// comma.
const char* kCsv =
    "city,extra,ip_end,ip_start,continent,country,stateprov,zipcode,latitude,longitude,connection_type,city\n"
    "Berlin,x,10.0.0.255,10.0.0.0,EU,DE,Berlin,10115,52.52,13.405,cable,ignored\n"
    "Lyon,x,10.0.2.255,10.0.2.0,EU,FR,Auvergne,69001,45.76,4.83,dsl,ignored\n"
    "Nowhere,x,10.0.3.255,10.0.3.0,EU,XX,None,0,north,4.83,dsl,ignored\n"
    "Seattle,x,2001:db8::ffff,2001:db8::,NA,US,\"Washington, WA\",98101,47.6,-122.3,fiber,ignored\n";

}  // namespace

TEST(DBFileExtension, Table) {
  EXPECT_EQ(DBFileExtension("a/b/city.mmdb"), ".mmdb");
  EXPECT_EQ(DBFileExtension("city"), "");
  EXPECT_EQ(DBFileExtension("dir.v2/city"), "");
  EXPECT_EQ(DBFileExtension("x.csv.gz"), ".gz");
}

TEST_F(LocalDB, CsvRangesAndColumns) {
  auto l = open(write("geo.csv", kCsv));
  ASSERT_TRUE(l);
  // Ready and reload are called on the concrete class, hence the cast.
  auto* local = dynamic_cast<LocalLookup*>(l.get());
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->Ready());

  // The first, an inner and the last address of one range, showing that both ends are inclusive.
  for (const char* ip : {"10.0.0.0", "10.0.0.17", "10.0.0.255"}) {
    auto r = l->FindLocationProps(ip);
    ASSERT_TRUE(r.has_value()) << ip;
    EXPECT_EQ(r->value.City, "Berlin");  // the first "city" column counts
    // Longitude 13.405 is not below 5 and latitude 52.52 is above 49, which selects the
    // north-eastern region.
    EXPECT_EQ(r->value.Location, "eu-east-north");
    EXPECT_EQ(r->value.CountryCode, "DE");
    EXPECT_EQ(r->value.ContinentCode, "EU");
    EXPECT_EQ(r->value.RegionName, "Berlin");
    EXPECT_EQ(r->value.ZIP, "10115");
    EXPECT_EQ(r->value.ConnectionType, "cable");
    EXPECT_EQ(r->value.Latitude, static_cast<double>(52.52f));  // read at 32-bit precision
    EXPECT_EQ(r->value.CountryName, "");
  }
  auto v6 = l->FindLocationProps("2001:db8::abcd");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->value.RegionName, "Washington, WA");
  EXPECT_EQ(v6->value.Location, "na-west-north");

  // Each address misses in its own way: in a gap, in the dropped row, before the first range,
  // after the last one, and as text that does not parse.
  for (const char* ip : {"10.0.1.7", "10.0.3.1", "9.255.255.255", "2001:db9::", "not an ip"}) {
    auto r = l->FindLocationProps(ip);
    ASSERT_FALSE(r.has_value()) << ip;
    EXPECT_TRUE(errors::Is(r.error(), errors::K::NotExist)) << ip;
    EXPECT_EQ(fieldText(r.error(), "ip"), ip);
  }
}

TEST_F(LocalDB, FileKindsAndLoadFailures) {
  // ".csv.gz" is decompressed beside itself and read as CSV.
  auto gz = gzip("geo.csv.gz", kCsv);
  auto l = open(gz);
  ASSERT_TRUE(l);
  EXPECT_TRUE(fs::exists(dir / "geo.csv"));
  EXPECT_EQ(l->FindLocationProps("10.0.2.9")->value.City, "Lyon");

  GeoServiceConfig c;
  c.InitDefaults();
  c.Type = "local";
  // The path has not been set yet, so creation stops before any file is touched. The reason sits
  // on an inner record and is expected to be found through the wrapper.
  auto noFile = NewLocationLookup(c);
  ASSERT_FALSE(noFile.has_value());
  EXPECT_EQ(fieldText(noFile.error(), "reason"), "db_file not configured");

  struct Case {
    std::string path, reason;
  } cases[] = {
      {write("geo.CSV", kCsv), "unsupported db type"},
      {write("geo.txt", kCsv), "unsupported db type"},
      {write("nozip.csv", "ip_start,ip_end,continent,country,stateprov,city,latitude,longitude,connection_type\n"),
       "missing expected fields"},
      {write("empty.csv", ""), "missing expected fields"},
      {write("dir.v1/plain", "not a maxmind file"), ""},  // no extension: opened as MaxMind and refused
      {write("junk.gz", "not gzip"), ""},
      {(dir / "missing.mmdb").string(), ""},
  };
  // An empty reason means the message comes from a library or the system, so only the operation
  // and the path are checked. "junk.gz" is among these: its bytes pass through zlib unchanged and
  // are then refused as a MaxMind file.
  for (const auto& cs : cases) {
    c.Local.DBFile = cs.path;
    auto r = NewLocationLookup(c);
    ASSERT_FALSE(r.has_value()) << cs.path;
    // Three records are nested here, for reload, local lookup and location lookup; the outermost
    // operation is the one expected.
    EXPECT_EQ(fieldText(r.error(), "op"), "create location lookup");
    EXPECT_EQ(fieldText(r.error(), "db_file"), cs.path);
    if (!cs.reason.empty()) {
      EXPECT_NE(errors::message(r.error()).find(cs.reason), std::string::npos) << cs.path;
    }
  }
}

TEST_F(LocalDB, MaxMindCityDatabase) {
  const std::string file = mmdb("city.mmdb");
  if (file.empty()) GTEST_SKIP() << "libmaxmind-db-writer-perl is not installed";
  auto l = open(file);
  ASSERT_TRUE(l);
  auto r = l->FindLocationProps("81.2.69.160");
  ASSERT_TRUE(r.has_value()) << errors::message(r.error());
  const LocationProps& p = r->value;
  EXPECT_EQ(p.Location, "eu-west-north");
  EXPECT_EQ(p.ContinentCode, "EU");
  EXPECT_EQ(p.ContinentName, "Europe");
  EXPECT_EQ(p.CountryCode, "GB");
  EXPECT_EQ(p.CountryName, "United Kingdom");
  EXPECT_EQ(p.RegionCode, "ENG");
  EXPECT_EQ(p.RegionName, "England");
  EXPECT_EQ(p.City, "London");
  EXPECT_EQ(p.ZIP, "EC2V");
  EXPECT_EQ(p.ConnectionType, "cable/dsl");
  EXPECT_DOUBLE_EQ(p.Latitude, 51.5142);

  auto se = l->FindLocationProps("89.160.20.112");  // no English city name, no subdivision
  ASSERT_TRUE(se.has_value());
  EXPECT_EQ(se->value.City, "");
  EXPECT_EQ(se->value.RegionCode, "");
  EXPECT_EQ(se->value.Location, "eu-east-north");

  auto v6 = l->FindLocationProps("2001:db8:1::5");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->value.City, "Seattle");

  auto none = l->FindLocationProps("192.0.2.1");  // not in the database: no failure, empty values
  ASSERT_TRUE(none.has_value());
  // An empty continent code matches no branch of RegionOf and gets its default region.
  EXPECT_EQ(none->value.Location, "na-west-north");
  EXPECT_EQ(none->value.CountryCode, "");

  auto bad = l->FindLocationProps("300.1.1.1");
  ASSERT_FALSE(bad.has_value());
  // The same kind of input gives NotExist with a CSV database; here the address parser's failure
  // becomes Invalid.
  EXPECT_TRUE(errors::Is(bad.error(), errors::K::Invalid));
  EXPECT_EQ(fieldText(bad.error(), "op"), "lookup geo location");

  // The writer script has already worked above, so this path is used without another skip check.
  // The database holds IPv4 only, which makes the IPv6 query below an error rather than an empty
  // record.
  const std::string v4 = mmdb("city4", true);  // no extension: MaxMind
  auto l4 = open(v4);
  ASSERT_TRUE(l4);
  auto v6in4 = l4->FindLocationProps("2001:db8:1::5");
  ASSERT_FALSE(v6in4.has_value());
  EXPECT_TRUE(errors::Is(v6in4.error(), errors::K::Invalid));

  // A ".gz" path whose inner name has no extension is a compressed MaxMind file.
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto lz = open(gzip("city.gz", bytes));
  ASSERT_TRUE(lz);
  EXPECT_EQ(lz->FindLocationProps("81.2.69.160")->value.City, "London");
}

TEST_F(LocalDB, CloseAndReload) {
  auto l = open(write("a.csv", kCsv));
  ASSERT_TRUE(l);
  auto* local = dynamic_cast<LocalLookup*>(l.get());
  ASSERT_TRUE(l->FindLocationProps("10.0.0.1").has_value());

  // A new database changes new answers; records cached from the old one stay until they expire.
  std::string other = kCsv;
  // The first match is the city cell that opens the row, and length 6 leaves the comma in place.
  // The region cell keeps "Berlin".
  other.replace(other.find("Berlin,"), 6, "Munich");
  other.replace(other.find("Lyon,"), 4, "Nice");
  Reload(write("b.csv", other));
  EXPECT_EQ(l->FindLocationProps("10.0.0.1")->value.City, "Berlin");
  EXPECT_TRUE(l->FindLocationProps("10.0.0.1")->cached);
  // This address was not asked before the reload, so its answer must come from the new database.
  EXPECT_EQ(l->FindLocationProps("10.0.2.1")->value.City, "Nice");

  // A failing reload keeps the current database.
  Reload((dir / "gone.csv").string());
  // Again a fresh address: a cached one would not prove that the database survived the failed
  // reload.
  EXPECT_EQ(l->FindLocationProps("10.0.2.2")->value.City, "Nice");

  EXPECT_EQ(l->Close(), nullptr);
  EXPECT_FALSE(local->Ready());
  // One address is cached and the other was never asked; both must fail, since the missing
  // database is noticed before the cache is consulted.
  for (const char* ip : {"10.0.0.1", "10.0.2.3"}) {
    auto r = l->FindLocationProps(ip);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ServiceNotAvailable());
  }
  // Closing is not final: a direct reload makes the same object usable again.
  EXPECT_EQ(local->reload(write("c.csv", kCsv)), nullptr);
  EXPECT_TRUE(local->Ready());
}
