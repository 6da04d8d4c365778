/*
 * Answers geolocation lookups from an in-memory map of address to record, through an HttpServer
 * that calls handle() for each request it answers. Set and LoadJson fill the map, also while the
 * server runs; FailNext and the delay change how later requests are answered. handle() runs on the
 * connections' threads, so mu_ guards the records, the query log and the failure counters, while
 * the delay and the request count are atomics.
 */
#include "tests/fakes/geo_fake.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace vyn::tests::fakes {

GeoFake::GeoFake(std::string accessKey)
    : accessKey_(std::move(accessKey)), server_([this](const HttpRequest& r) { return handle(r); }) {}

bool GeoFake::Start(uint16_t port, std::string* error) {
  auto err = server_.Start(port);
  if (!err.empty() && error) *error = err;
  return err.empty();
}

void GeoFake::Set(const std::string& ip, GeoRecord r) {
  std::lock_guard lk(mu_);
  records_[ip] = std::move(r);
}

// Parsing with exceptions off turns bad JSON into a value that is no object, hence one check for
// both. Records stored before a malformed entry stay in the map, and missing fields become "" or
// 0.
bool GeoFake::LoadJson(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& o = it.value();
    if (!o.is_object()) return false;
    GeoRecord r;
    r.continentCode = o.value("continent_code", "");
    r.continentName = o.value("continent_name", "");
    r.countryCode = o.value("country_code", "");
    r.countryName = o.value("country_name", "");
    r.regionCode = o.value("region_code", "");
    r.regionName = o.value("region_name", "");
    r.city = o.value("city", "");
    r.zip = o.value("zip", "");
    r.latitude = o.value("latitude", 0.0);
    r.longitude = o.value("longitude", 0.0);
    Set(it.key(), r);
  }
  return true;
}

void GeoFake::FailNext(int n, int status) {
  std::lock_guard lk(mu_);
  failLeft_ = n;
  failStatus_ = status;
}

std::vector<std::string> GeoFake::Queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

HttpResponse GeoFake::handle(const HttpRequest& r) {
  ++requests_;
  // Sleeps before taking mu_, so delayed requests wait side by side and Set or Queries is not held
  // up. Requests() already counts a request that still waits here; Queries() does not.
  if (int d = delayMs_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  std::unique_lock lk(mu_);
  auto q = r.target.find('?');
  // Logged ahead of the checks below, so refused and failed requests appear too; one without "?"
  // adds an empty text.
  queries_.push_back(q == std::string::npos ? std::string() : r.target.substr(q + 1));
  // After FailNext(2, 503) the next two requests get 503 whatever their method or key, and the
  // third is answered as usual.
  if (failLeft_ > 0) {
    --failLeft_;
    return {failStatus_, "application/json", R"({"message":"failing on purpose"})"};
  }
  if (r.method != "GET") return {405, "application/json", "{}"};
  auto key = r.query.find("access_key");
  if (key == r.query.end() || key->second != accessKey_) {
    // A wrong or absent key still gets status 200; only the body tells the client of the failure.
    return {200, "application/json",
            R"({"success":false,"error":{"code":101,"type":"invalid_access_key","info":"You have not supplied a valid API Access Key."}})"};
  }
  std::string ip = r.path.size() > 1 ? r.path.substr(1) : std::string();
  nlohmann::ordered_json j;
  j["ip"] = ip;
  j["type"] = ip.find(':') == std::string::npos ? "ipv4" : "ipv6";
  auto it = records_.find(ip);
  if (it == records_.end()) {
    // An unknown address keeps these field names with null values, but gets no location or
    // time_zone.
    for (const char* k : {"continent_code", "continent_name", "country_code", "country_name", "region_code", "region_name",
                          "city", "zip", "latitude", "longitude"})
      j[k] = nullptr;
  } else {
    const GeoRecord& g = it->second;
    j["continent_code"] = g.continentCode;
    j["continent_name"] = g.continentName;
    j["country_code"] = g.countryCode;
    j["country_name"] = g.countryName;
    j["region_code"] = g.regionCode;
    j["region_name"] = g.regionName;
    j["city"] = g.city;
    j["zip"] = g.zip;
    j["latitude"] = g.latitude;
    j["longitude"] = g.longitude;
    j["location"] = {{"geoname_id", 1}, {"capital", ""}, {"languages", nlohmann::json::array()}};
    j["time_zone"] = {{"id", "UTC"}};
  }
  return {200, "application/json", j.dump()};
}

}  // namespace vyn::tests::fakes
