// The chain protocol's messages as a peer sends them after the handshake: the first byte picks the message
// code, the rest is its RLP payload. What a strict decoder accepts encodes back to the same bytes; the status
// message, which later versions may extend, keeps its fields through an encode and decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "eth/p2p/ethwire/messages.hpp"

namespace {

using namespace eth::p2p::ethwire;

void same(const eth::Bytes& encoded, eth::BytesView in) {
  if (encoded != eth::Bytes(in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  eth::BytesView in(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      if (auto s = decodeStatus(in)) {
        auto again = decodeStatus(encode(*s));
        if (!again || again->version != s->version || again->networkId != s->networkId || again->td != s->td ||
            again->head != s->head || again->genesis != s->genesis || !(again->forkId == s->forkId))
          std::abort();
      }
      break;
    case 1:
      if (auto m = decodeAnnouncements(in)) same(encodeAnnouncements(*m), in);
      break;
    case 2:
      if (auto m = decodeTransactions(in)) same(encodeTransactions(*m), in);
      break;
    case 3:
      if (auto m = decodeGetBlockHeaders(in)) same(encode(*m), in);
      break;
    case 4:
      if (auto m = decodeBlockHeaders(in)) same(encode(*m), in);
      break;
    case 5:
      if (auto m = decodeHashRequest(in)) same(encode(*m), in);
      break;
    case 6:
      if (auto m = decodeBlockBodies(in)) same(encode(*m), in);
      break;
    case 7:
      if (auto m = decodeNewBlock(in)) same(encode(*m), in);
      break;
    case 8:
      if (auto m = decodeHashes(in)) same(encodeHashes(*m), in);
      break;
    case 9:
      if (auto m = decodePooledTransactions(in)) same(encode(*m), in);
      break;
    case 10:
      if (auto m = decodeReceipts(in)) same(encode(*m), in);
      break;
    case 11:
      (void)decodeStatus(in);
      (void)decodeHashRequest(in);
      break;
  }
  return 0;
}
