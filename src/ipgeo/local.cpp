/*
 * Answers IP-to-location queries from a database file held behind the abstract DB class: one
 * variant queries a MaxMind file on each call, the other binary-searches CSV rows kept in memory.
 * A reload goes through prepareFile, picks the variant by extension and swaps the result into db_
 * under mu_. A query copies the db_ pointer under the shared lock and then goes through cache_,
 * whose build callback asks the database. The file-level hookTarget, guarded by hookMu, ties the
 * free function Reload to a lookup it does not own.
 */
#include "src/ipgeo/local.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/util/csv/csv.hpp"
#include "src/log/log.hpp"

namespace vyn::ipgeo {
namespace {

log::Log& lg() {
  static log::Log& l = log::Get("/tamrin/ipgeo");
  return l;
}

using Addr16 = std::array<uint8_t, 16>;

// The 16-byte form of an address text; IPv4 as an IPv4-mapped IPv6 address.
std::optional<Addr16> parseAddr(const std::string& s) {
  Addr16 a{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4.s_addr, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), v6.s6_addr, 16);
    return a;
  }
  return std::nullopt;
}

// A float read at 32-bit precision (decimal or exponent form, optional sign).
std::expected<double, std::string> parseFloat32(const std::string& s) {
  std::string_view v = s;
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped first.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  float f = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
  // The pointer check refuses trailing text such as "4.8x". An out-of-range number such as "1e99"
  // is still consumed to its end, so it passes this test and is reported by the next one.
  if (v.empty() || ec == std::errc::invalid_argument || p != v.data() + v.size())
    return std::unexpected("strconv.ParseFloat: parsing \"" + s + "\": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("strconv.ParseFloat: parsing \"" + s + "\": value out of range");
  return static_cast<double>(f);
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

class LocalLookup::DB {
 public:
  virtual ~DB() = default;  // closes the database
  // Runs without mu_ held and possibly on several threads at once, so an implementation must not
  // change shared state here.
  virtual errors::Result<LocationProps> Lookup(const std::string& ip) const = 0;
};

namespace {

// Owns one libmaxminddb handle. Strings found by a lookup point into the database's memory, so
// they are copied out before the result leaves this class.
class MmdbDB final : public LocalLookup::DB {
 public:
  static errors::Result<std::shared_ptr<LocalLookup::DB>> open(const std::string& file) {
    // The object exists before MMDB_open because the library fills the handle in place. If opening
    // fails, the object is destroyed with open_ still false and MMDB_close is skipped.
    auto db = std::make_shared<MmdbDB>();
    int rc = MMDB_open(file.c_str(), MMDB_MODE_MMAP, &db->mmdb_);
    if (rc != MMDB_SUCCESS) {
      std::string cause = MMDB_strerror(rc);
      if (rc == MMDB_IO_ERROR) cause += std::string(": ") + std::strerror(errno);
      return std::unexpected(errors::E("newMMapMMDBLookupDB", errors::K::Invalid, errors::Str(cause), "file", file));
    }
    db->open_ = true;
    return db;
  }
  ~MmdbDB() override {
    if (open_) MMDB_close(&mmdb_);
  }

  errors::Result<LocationProps> Lookup(const std::string& ip) const override {
    int gai = 0, mmErr = MMDB_SUCCESS;
    // The library takes a non-const handle, hence the cast in this const method. It reports
    // through two codes: gai for text that is not an address, mmErr for database trouble such as
    // an IPv6 address asked of an IPv4-only database.
    MMDB_lookup_result_s res = MMDB_lookup_string(const_cast<MMDB_s*>(&mmdb_), ip.c_str(), &gai, &mmErr);
    if (gai != 0 || mmErr != MMDB_SUCCESS) {
      std::string cause = gai != 0 ? std::string("invalid IP address: ") + gai_strerror(gai) : MMDB_strerror(mmErr);
      return std::unexpected(errors::E("lookup geo location", errors::K::Invalid, errors::Str(cause), "ip", ip));
    }
    LocationProps p;
    // An address without an entry is not an error here: the fields stay empty and RegionOf("", 0,
    // 0) below yields "na-west-north". CsvDB answers the same case with NotExist.
    if (res.found_entry) {
      MMDB_entry_s entry = res.entry;
      p.ContinentCode = str(entry, {"continent", "code"});
      p.ContinentName = str(entry, {"continent", "names", "en"});
      p.CountryCode = str(entry, {"country", "iso_code"});
      p.CountryName = str(entry, {"country", "names", "en"});
      // Array positions are passed as decimal text, so "0" selects the first subdivision; further
      // ones are not read.
      p.RegionCode = str(entry, {"subdivisions", "0", "iso_code"});
      p.RegionName = str(entry, {"subdivisions", "0", "names", "en"});
      p.City = str(entry, {"city", "names", "en"});
      p.ZIP = str(entry, {"postal", "code"});
      p.Latitude = dbl(entry, {"location", "latitude"});
      p.Longitude = dbl(entry, {"location", "longitude"});
      p.ConnectionType = lower(str(entry, {"traits", "connection_type"}));
    }
    p.Location = RegionOf(p.ContinentCode, p.Latitude, p.Longitude);
    return p;
  }

 private:
  static bool value(MMDB_entry_s& entry, std::initializer_list<const char*> path, MMDB_entry_data_s& out) {
    // MMDB_aget_value finds the end of the path by a null pointer, which the initializer list
    // lacks, so the path is copied and terminated here.
    std::vector<const char*> p(path.begin(), path.end());
    p.push_back(nullptr);
    return MMDB_aget_value(&entry, &out, p.data()) == MMDB_SUCCESS && out.has_data;
  }
  static std::string str(MMDB_entry_s& entry, std::initializer_list<const char*> path) {
    MMDB_entry_data_s d{};
    // The type is checked before the union member is read. The text is not null-terminated, so
    // data_size must give its length.
    if (!value(entry, path, d) || d.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
    return std::string(d.utf8_string, d.data_size);
  }
  static double dbl(MMDB_entry_s& entry, std::initializer_list<const char*> path) {
    MMDB_entry_data_s d{};
    // A missing coordinate becomes 0 and still takes part in choosing the region: "EU" with
    // neither coordinate gives "eu-west-south".
    if (!value(entry, path, d)) return 0;
    if (d.type == MMDB_DATA_TYPE_DOUBLE) return d.double_value;
    if (d.type == MMDB_DATA_TYPE_FLOAT) return d.float_value;
    return 0;
  }

  MMDB_s mmdb_{};
  bool open_ = false;
};

// CsvDB::open fills this by position, so the order of the fields must match the order of the
// values there.
struct CsvRecord {
  Addr16 ipStart{}, ipEnd{};
  std::string continent, country, region, city, zip;
  double latitude = 0, longitude = 0;
  std::string connectionType;
};

// rows_ is filled and sorted in open and not changed afterwards, which lets lookups read it
// without a lock.
class CsvDB final : public LocalLookup::DB {
 public:
  static errors::Result<std::shared_ptr<LocalLookup::DB>> open(const std::string& file) {
    static const auto fail = errors::Template("newCSVLookupDB", errors::Default(errors::K::Invalid));
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fail(errors::Str("open " + file + ": " + std::strerror(errno)), "file", file));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(fail(errors::Str("read " + file + ": " + std::strerror(errno)), "file", file));
    auto rows = util::csv::ReadAll(ss.str());
    if (!rows) return std::unexpected(fail(errors::Str(rows.error()), "file", file));

    static const char* kCols[] = {"ip_start", "ip_end",   "continent", "country",   "stateprov",
                                  "city",     "zipcode",  "latitude",  "longitude", "connection_type"};
    // Maps each index of kCols to its column in the file, with -1 for a name not found. For a
    // header starting "city,extra,ip_end,ip_start", col[0] is 3, col[1] is 2 and col[5] is 0.
    std::array<int, 10> col;
    col.fill(-1);
    if (!rows->empty()) {
      const auto& head = rows->front();
      for (size_t c = 0; c < 10; ++c) {
        auto it = std::find(head.begin(), head.end(), kCols[c]);
        if (it != head.end()) col[c] = static_cast<int>(it - head.begin());
      }
    }
    // An empty file gets the same error as a missing column. A header alone is accepted and gives
    // a database in which every lookup ends in NotExist.
    if (rows->empty() || std::find(col.begin(), col.end(), -1) != col.end())
      return std::unexpected(errors::E("read csv data", errors::K::Invalid, "reason", "missing expected fields", "file", file));

    auto db = std::make_shared<CsvDB>();
    for (size_t r = 1; r < rows->size(); ++r) {
      const auto& row = (*rows)[r];
      // Takes an index into kCols, not a file column: f(7) is the latitude wherever that column
      // stands.
      auto f = [&](int c) -> const std::string& { return row[static_cast<size_t>(col[static_cast<size_t>(c)])]; };
      auto lat = parseFloat32(f(7));
      // When the latitude fails, its error is copied instead of parsing the longitude, so the log
      // names the first bad value.
      auto lon = lat ? parseFloat32(f(8)) : lat;
      if (!lat || !lon) {
        lg().Warn("failed to parse geo csv data", "error", errors::Str(lat ? lon.error() : lat.error()), "data", row);
        continue;
      }
      // Equal ends are valid and describe a single address.
      auto start = parseAddr(f(0)), end = parseAddr(f(1));
      if (!start || !end || *end < *start) {
        // A range without both ends would break the order the search relies on.
        lg().Warn("failed to parse geo csv data", "error", errors::Str("invalid address range"), "data", row);
        continue;
      }
      db->rows_.push_back(CsvRecord{*start, *end, f(2), f(3), f(4), f(5), f(6), *lat, *lon, f(9)});
    }
    // Lookup searches by ipEnd although the sort uses ipStart. Both orders agree as long as the
    // ranges do not overlap, so the search depends on that.
    std::sort(db->rows_.begin(), db->rows_.end(), [](const CsvRecord& a, const CsvRecord& b) { return a.ipStart < b.ipStart; });
    return db;
  }

  errors::Result<LocationProps> Lookup(const std::string& ip) const override {
    auto a = parseAddr(ip);
    if (a) {
      auto it = std::lower_bound(rows_.begin(), rows_.end(), *a, [](const CsvRecord& r, const Addr16& x) { return r.ipEnd < x; });
      if (it != rows_.end() && it->ipStart <= *a) {
        LocationProps p;
        p.Location = RegionOf(it->continent, it->latitude, it->longitude);
        p.CountryCode = it->country;
        p.ContinentCode = it->continent;
        p.RegionName = it->region;
        p.ConnectionType = it->connectionType;
        p.Latitude = it->latitude;
        p.Longitude = it->longitude;
        p.City = it->city;
        p.ZIP = it->zip;
        return p;
      }
    }
    // Text that is not an address also ends here as NotExist, whereas MmdbDB reports Invalid for
    // it.
    return std::unexpected(errors::E("lookup geo location", errors::K::NotExist, "ip", ip));
  }

 private:
  std::vector<CsvRecord> rows_;
};

// The path to open, after decompressing a ".gz" file beside itself.
errors::Result<std::string> prepareFile(const std::string& path, std::string& ext) {
  static const auto fail = errors::Template("newDBReadHelper", errors::Default(errors::K::IO));
  ext = DBFileExtension(path);
  if (path.size() < 3 || !path.ends_with(".gz")) return path;
  const std::string target = path.substr(0, path.size() - 3);
  // The inner name decides the type: "geo.csv.gz" first gives ".gz" and now ".csv", while
  // "city.gz" gives "".
  ext = DBFileExtension(target);
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(fail(errors::Str("open " + path + ": " + std::strerror(errno)), "file", path));
  // On success gz takes over the descriptor and gzclose closes it; on failure it must be closed by
  // hand.
  gzFile gz = gzdopen(in, "rb");
  if (gz == nullptr) {
    ::close(in);
    return std::unexpected(fail(errors::Str("gzip: cannot read " + path)));
  }
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    gzclose(gz);
    return std::unexpected(fail(errors::Str("open " + target + ": " + std::strerror(errno))));
  }
  std::vector<char> buf(1 << 16);
  errors::Err err;
  for (;;) {
    // zlib passes input without a gzip header through unchanged, so such a file is copied as it is
    // and left for the database reader to judge.
    int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int zerr = 0;
      const char* msg = gzerror(gz, &zerr);
      err = fail(errors::Str(std::string("gzip: ") + (msg ? msg : "invalid data")));
      break;
    }
    if (n == 0) break;
    // A write may take only part of the buffer, so the loop goes on from off. A result of 0 counts
    // as failure, which keeps the loop from spinning.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = fail(errors::Str("write " + target + ": " + std::strerror(errno)));
        break;
      }
      off += w;
    }
    // The break after a failed write leaves only the inner loop, so err is tested again here.
    if (err) break;
  }
  gzclose(gz);
  ::close(out);
  if (err) return std::unexpected(err);
  return target;
}

std::mutex hookMu;
// Weak, so the hook does not keep a lookup alive that its users have dropped.
std::weak_ptr<LocalLookup> hookTarget;

}  // namespace

std::string DBFileExtension(const std::string& path) {
  auto slash = path.rfind('/');
  // Cutting off the directories first keeps their dots out: "dir.v2/city" has no extension.
  std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

errors::Err LocalLookup::reload(const std::string& path) {
  static const auto fail = errors::Template("reload local db", errors::Default(errors::K::Invalid));
  std::string ext;
  auto file = prepareFile(path, ext);
  if (!file) return fail(file.error(), "db_file", path);
  errors::Result<std::shared_ptr<DB>> db;
  // The comparison is case-sensitive, so ".CSV" is refused. A ".gz" file has already been unpacked
  // by the time its type is checked.
  if (ext.empty() || ext == ".mmdb") {
    db = MmdbDB::open(*file);
  } else if (ext == ".csv") {
    db = CsvDB::open(*file);
  } else {
    return fail("reason", "unsupported db type", "db_file", path);
  }
  if (!db) return fail(db.error(), "db_file", path);
  // Declared outside the locked block so that a database is destroyed after mu_ is released, not
  // while queries wait.
  std::shared_ptr<DB> old;
  {
    std::unique_lock lk(mu_);
    old = std::move(db_);
    db_ = std::move(*db);
  }
  return nullptr;  // `old` closes once the lookups still using it have returned
}

// The returned copy is a reference of its own, which keeps the database alive during a concurrent
// reload or Close.
std::shared_ptr<LocalLookup::DB> LocalLookup::current() const {
  std::shared_lock lk(mu_);
  return db_;
}

bool LocalLookup::Ready() const { return current() != nullptr; }

// Neither cache_ nor the hook is cleared, so a later reload can bring this lookup back with its
// cached records.
errors::Err LocalLookup::Close() {
  std::shared_ptr<DB> old;
  {
    std::unique_lock lk(mu_);
    old = std::move(db_);
  }
  return nullptr;
}

errors::Result<Found<LocationProps>> LocalLookup::FindLocationProps(std::string_view ip) {
  auto db = current();
  // Tested before the cache, so a closed lookup refuses even addresses it has cached.
  if (!db) return std::unexpected(ServiceNotAvailable());
  return cache_.lookup(ip, [&](const std::string& a) { return db->Lookup(a); });
}

errors::Result<Found<Location>> LocalLookup::FindLocation(std::string_view ip) {
  // Going through the full record lets both queries share the same cache entries.
  auto r = FindLocationProps(ip);
  if (!r) return std::unexpected(r.error());
  return Found<Location>{r->value.Location, r->cached};
}

errors::Result<std::shared_ptr<LocationLookup>> NewLocalLookup(const LocalGeoConfig& conf, LookupCache cache) {
  if (conf.DBFile.empty())
    return std::unexpected(errors::E("create local lookup", errors::K::Invalid, "reason", "db_file not configured"));
  auto l = std::make_shared<LocalLookup>(conf, std::move(cache));
  if (auto e = l->reload(conf.DBFile))
    return std::unexpected(errors::E("create local lookup", e, "reason", "failed to load local lookup db", "db_file", conf.DBFile));
  {
    // Reached only after a successful load, so a failed creation leaves the hook on the earlier
    // lookup.
    std::lock_guard lk(hookMu);
    hookTarget = l;
  }
  return l;
}

void Reload(const std::string& path) {
  std::shared_ptr<LocalLookup> target;
  {
    std::lock_guard lk(hookMu);
    // The lock covers only taking a strong reference. The slow load runs after it is released, and
    // target keeps the lookup alive meanwhile.
    target = hookTarget.lock();
  }
  if (!target) return;
  if (auto e = target->reload(path)) lg().Warn("geo_service_local_db_file not updated - invalid db_file", "db_file", path, "error", e);
}

}  // namespace vyn::ipgeo
