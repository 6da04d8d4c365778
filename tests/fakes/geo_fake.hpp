#pragma once
// A stand-in for the IP geolocation web service on 127.0.0.1: GET /<ip>?access_key=..&hostname=1&language=en
// &output=json answers the record stored for the address (or a record of nulls for an unknown one), the
// service's error record for a wrong access key, and a chosen status for a number of requests when told to
// fail. Start it by hand with vyn-fake-geo.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/http_server.hpp"

namespace vyn::tests::fakes {

struct GeoRecord {
  std::string continentCode, continentName, countryCode, countryName, regionCode, regionName, city, zip;
  double latitude = 0, longitude = 0;
};

class GeoFake {
 public:
  explicit GeoFake(std::string accessKey);
  bool Start(uint16_t port = 0, std::string* error = nullptr);
  void Stop() { server_.Stop(); }
  // "http://127.0.0.1:<port>"
  std::string Endpoint() const { return server_.BaseUrl(); }

  void Set(const std::string& ip, GeoRecord r);
  // Loads {"<ip>": {"continent_code": ..., "latitude": ...}, ...}; false on a malformed file.
  bool LoadJson(const std::string& text);
  // The next n requests are answered with this status and a JSON error body.
  void FailNext(int n, int status);
  // Answers wait this long first (for deadline tests).
  void SetDelayMs(int ms) { delayMs_ = ms; }

  int Requests() const { return requests_.load(); }
  // The query texts received, in order.
  std::vector<std::string> Queries() const;

 private:
  HttpResponse handle(const HttpRequest& r);

  std::string accessKey_;
  mutable std::mutex mu_;
  std::map<std::string, GeoRecord> records_;
  std::vector<std::string> queries_;
  int failLeft_ = 0;
  int failStatus_ = 503;
  std::atomic<int> delayMs_{0};
  std::atomic<int> requests_{0};
  HttpServer server_;
};

}  // namespace vyn::tests::fakes
