// Answers of the geolocation service as its body arrives. One that decodes keeps its nested records as
// JSON texts that read back; its error, when it has one, prints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/ipgeo/ipstack/client.hpp"

namespace ipstack = vyn::ipgeo::ipstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ipstack::DecodeResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  for (const std::string* raw : {&r->Location, &r->TimeZone, &r->Currency, &r->Connection, &r->Security})
    if (!raw->empty() && nlohmann::json::parse(*raw, nullptr, false).is_discarded()) std::abort();
  if (r->Error) (void)r->Error->String();
  return 0;
}
