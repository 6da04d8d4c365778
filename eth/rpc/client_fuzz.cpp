// A server's answer to one call as the RPC client reads it: a result's raw text is one JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eth/rpc/client.hpp"
#include "eth/rpc/json_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = eth::rpc::parseResponse(text);
  if (result) {
    auto n = eth::rpc::scanValue(*result);
    if (!n || *n != result->size()) std::abort();
  }
  return 0;
}
