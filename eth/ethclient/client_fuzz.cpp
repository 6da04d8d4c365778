// Answers of a node as the typed client reads them: the first byte picks the reader (header, block, log,
// receipt), the rest is the JSON of the result. A header or a log that reads, written out the way the
// node's own API writes it, must read back as the same header (same hash) or the same log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eth/api/marshal.hpp"
#include "eth/ethclient/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto h = eth::ethclient::parseHeader(json)) {
        auto again = eth::ethclient::parseHeader(eth::api::headerJson(*h).dump());
        if (!again || again->hash() != h->hash()) std::abort();
      }
      break;
    case 1:
      if (auto b = eth::ethclient::parseBlock(json)) (void)b->hash();
      break;
    case 2:
      if (auto l = eth::ethclient::parseLog(json)) {
        auto again = eth::ethclient::parseLog(eth::api::logJson(*l).dump());
        if (!again || !(*again == *l)) std::abort();
      }
      break;
    default:
      (void)eth::ethclient::parseReceipt(json);
      break;
  }
  return 0;
}
