// The base protocol's messages as a peer sends them: the first byte picks the reader (even: Hello, odd:
// Disconnect), the rest is the message payload. A Hello that reads must write back to a payload that reads
// as the same Hello; a Disconnect always reads as some reason with a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "eth/p2p/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const eth::BytesView payload(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto h = eth::p2p::decodeHello(payload);
    if (!h) return 0;
    auto again = eth::p2p::decodeHello(eth::p2p::encodeHello(*h));
    if (!again || again->version != h->version || again->name != h->name || again->caps != h->caps ||
        again->listenPort != h->listenPort || again->id != h->id)
      std::abort();
    for (const auto& c : h->caps) (void)c.str();
  } else {
    const eth::p2p::DiscReason r = eth::p2p::decodeDisconnect(payload);
    if (eth::p2p::discReasonText(r).empty()) std::abort();
    if (eth::p2p::decodeDisconnect(eth::p2p::encodeDisconnect(r)) != r) std::abort();
  }
  return 0;
}
