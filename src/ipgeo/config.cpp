/*
 * Builds the geolocation settings in two layers, defaults and then the user's JSON, and prints
 * them back without the access key. Overlay looks up each member by name and hands it to a
 * Decoder, which writes the field or notes an error. Absent and null members leave their field
 * alone, so the defaults must come first; applied later, they would replace the user's values. A
 * failed Overlay may already have changed some fields.
 */
#include "src/ipgeo/config.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "src/ipgeo/ipstack/client.hpp"

namespace vyn::ipgeo {
namespace {

using namespace std::chrono_literals;

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for b and would read past a
  // shorter one. The casts are needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The member of an object under key: exact match first, else the first without regard to case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // nlohmann::json keeps keys sorted, so with both "TYPE" and "Type" present, a search for "type"
  // returns "TYPE". Callers must pass an object: it.key() throws on an array.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) return &*it;
  return nullptr;
}

struct Decoder {
  errors::Err err;
  void fail(std::string_view where, std::string reason, errors::Err cause = nullptr) {
    // The first error wins. The readers carry on after it, so the report names the earliest bad
    // member in the order Overlay reads them.
    if (!err) err = errors::NoTrace("decode geo service config", errors::K::Invalid, "key", where, "reason", reason, cause);
  }
  void text(const nlohmann::json& obj, const char* key, std::string_view where, std::string& out) {
    const auto* m = member(obj, key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_string()) return fail(where, "expected a string");
    out = m->get<std::string>();
  }
  void boolean(const nlohmann::json& obj, const char* key, std::string_view where, bool& out) {
    const auto* m = member(obj, key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_boolean()) return fail(where, "expected a boolean");
    out = m->get<bool>();
  }
  void integer(const nlohmann::json& obj, const char* key, std::string_view where, int& out) {
    const auto* m = member(obj, key);
    if (m == nullptr || m->is_null()) return;
    if (m->is_number_integer()) {
      auto v = m->get<int64_t>();
      if (v < INT32_MIN || v > INT32_MAX) return fail(where, "value out of range");
      out = static_cast<int>(v);
      return;
    }
    if (m->is_number_float()) {
      double d = m->get<double>();
      // JSON such as 1e4 or 10000.0 is parsed as floating point and accepted here as 10000, while
      // 1.5 differs from its truncation and fails. The range is tested before the cast because
      // converting an out-of-range double to int is undefined.
      if (d != std::trunc(d) || d < INT32_MIN || d > INT32_MAX) return fail(where, "expected an integer");
      out = static_cast<int>(d);
      return;
    }
    fail(where, "expected an integer");
  }
  void duration(const nlohmann::json& obj, const char* key, std::string_view where, Spec& out) {
    const auto* m = member(obj, key);
    if (m == nullptr || m->is_null()) return;
    if (m->is_string()) {
      auto d = format::duration::FromString(m->get<std::string>());
      if (!d) return fail(where, "invalid duration", d.error());
      out = *d;
      return;
    }
    if (m->is_number()) {
      double secs = m->get<double>();
      // The limit keeps the nanosecond count inside int64_t: 9.2e9 s is 9.2e18 ns, just under the
      // maximum of about 9.22e18. A value of 0.5 becomes 500000000 ns.
      if (!std::isfinite(secs) || std::fabs(secs) > 9.2e9) return fail(where, "invalid duration");
      out = Spec(std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9)));
      return;
    }
    fail(where, "expected a duration");
  }
};

}  // namespace

void IPStackGeoConfig::InitDefaults() {
  Timeout = Spec(2s);
  RetryTimeout = Spec(5s);
  WaitBetweenRetries = Spec(500ms);
  Endpoint = std::string(ipstack::kDefaultEndpoint);
}

void GeoServiceCacheConfig::InitDefaults() {
  Enabled = true;
  Size = 10000;
  MaxAge = Spec(24h);
}

void GeoServiceConfig::InitDefaults() {
  Type = "ipstack";
  IPStack.InitDefaults();
  Cache.InitDefaults();
}

errors::Err GeoServiceConfig::Overlay(const nlohmann::json& j) {
  if (!j.is_object())
    return errors::NoTrace("decode geo service config", errors::K::Invalid, "reason", "expected an object");
  Decoder d;
  d.text(j, "type", "type", Type);
  // A null section counts as absent, while one of another type is an error under the section's own
  // name.
  if (const auto* l = member(j, "local"); l && !l->is_null()) {
    if (!l->is_object()) d.fail("local", "expected an object");
    else d.text(*l, "db_file", "local.db_file", Local.DBFile);
  }
  if (const auto* s = member(j, "ipstack"); s && !s->is_null()) {
    if (!s->is_object()) {
      d.fail("ipstack", "expected an object");
    } else {
      d.text(*s, "api_key", "ipstack.api_key", IPStack.APIKey);
      d.duration(*s, "timeout", "ipstack.timeout", IPStack.Timeout);
      d.duration(*s, "retry_timeout", "ipstack.retry_timeout", IPStack.RetryTimeout);
      d.duration(*s, "wait_between_retries", "ipstack.wait_between_retries", IPStack.WaitBetweenRetries);
      d.text(*s, "endpoint", "ipstack.endpoint", IPStack.Endpoint);
    }
  }
  if (const auto* c = member(j, "cache"); c && !c->is_null()) {
    if (!c->is_object()) {
      d.fail("cache", "expected an object");
    } else {
      d.boolean(*c, "enabled", "cache.enabled", Cache.Enabled);
      d.integer(*c, "size", "cache.size", Cache.Size);
      d.duration(*c, "max_age", "cache.max_age", Cache.MaxAge);
    }
  }
  return d.err;
}

std::string GeoServiceConfig::Redacted() const {
  nlohmann::ordered_json j;
  j["type"] = Type;
  j["local"] = nlohmann::ordered_json::object();
  if (!Local.DBFile.empty()) j["local"]["db_file"] = Local.DBFile;
  // s points into j, and ordered_json stores its members in a vector, so adding a member can move
  // them. All uses of s must therefore come before "cache" is added below.
  auto& s = j["ipstack"] = nlohmann::ordered_json::object();
  if (IPStack.Timeout.count() != 0) s["timeout"] = IPStack.Timeout.String();
  if (IPStack.RetryTimeout.count() != 0) s["retry_timeout"] = IPStack.RetryTimeout.String();
  if (IPStack.WaitBetweenRetries.count() != 0) s["wait_between_retries"] = IPStack.WaitBetweenRetries.String();
  if (!IPStack.Endpoint.empty()) s["endpoint"] = IPStack.Endpoint;
  j["cache"] = {{"enabled", Cache.Enabled}, {"size", Cache.Size}, {"max_age", Cache.MaxAge.String()}};
  return j.dump();
}

}  // namespace vyn::ipgeo
