// User-Agent texts as clients send them, through the parser with the packaged rules. Every text gets an
// agent, an OS and a device, each with a family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/analytics/useragent/parser.hpp"

namespace ua = vyn::analytics::useragent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = [] {
    auto p = ua::Parser::Shared();
    if (!p) std::abort();  // the rules are installed with the build's packages
    return *p;
  }();
  const ua::Client c = parser->Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c.agent.family.empty() || c.os.family.empty() || c.device.family.empty()) std::abort();
  return 0;
}
