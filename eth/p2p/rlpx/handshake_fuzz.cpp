// The handshake messages' contents: each input is sealed for the node's key as a peer would seal it (ECIES,
// in the size-prefixed form when the first byte is even, the older fixed-size form when odd, where the rest is
// padded or cut to that size) and read as an auth and as an ack message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "eth/crypto/secp256k1.hpp"
#include "eth/p2p/rlpx/ecies.hpp"
#include "eth/p2p/rlpx/handshake.hpp"

namespace {

using namespace eth::p2p::rlpx;

void fixedRandom(uint8_t* out, size_t n) { std::fill(out, out + n, uint8_t(0x5a)); }

void readBoth(const eth::PrivateKey& key, eth::BytesView packet) {
  (void)decodeAuth(key, packet);
  (void)decodeAck(key, packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const eth::PrivateKey key = *eth::PrivateKey::fromHex(
      "b71c71a67e1177ad4e901695e1b4b9ee17ae16c6668d313eac2f96dbcda3f291");
  static const eth::PublicKey pub = key.publicKey();
  if (size == 0 || size > 4096) return 0;
  eth::BytesView plain(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const size_t total = plain.size() + kEciesOverhead;
    if (total > 0xffff) return 0;
    const uint8_t prefix[2] = {uint8_t(total >> 8), uint8_t(total)};
    auto sealed = eciesEncrypt(pub, plain, eth::BytesView(prefix, 2), fixedRandom);
    if (!sealed) std::abort();
    eth::Bytes packet(prefix, prefix + 2);
    packet.insert(packet.end(), sealed->begin(), sealed->end());
    readBoth(key, packet);
  } else {
    for (size_t legacy : {kLegacyAuthSize, kLegacyAckSize}) {
      eth::Bytes body(plain.begin(), plain.end());
      body.resize(legacy - kEciesOverhead, 0);
      auto sealed = eciesEncrypt(pub, body, {}, fixedRandom);
      if (!sealed) std::abort();
      readBoth(key, *sealed);
    }
  }
  return 0;
}
