// The handshake messages' contents: each input is sealed for the node's key as a peer would seal it (ECIES,
// in the size-prefixed form when the first byte is even, the older fixed-size form when odd, where the rest is
// padded or cut to that size) and read as an auth and as an ack message.
//
// The fields of fixed size are checked from the sealed body itself (its RLP list, as the prefixed form has it):
// an auth taken has a 65-byte signature, a 64-byte key and a 32-byte nonce, and an ack taken a 64-byte key and a
// 32-byte nonce, each read back as sent; and an ack whose key and nonce have those sizes, the key a point of
// the curve, is taken. So a field of its size is read and one a byte short of it or past it refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <vector>

#include "eth/crypto/secp256k1.hpp"
#include "eth/p2p/rlpx/ecies.hpp"
#include "eth/p2p/rlpx/handshake.hpp"
#include "eth/rlp/rlp.hpp"

namespace {

using namespace eth::p2p::rlpx;

void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "handshake_fuzz: check at line %u failed\n", unsigned(at.line()));
  std::abort();
}

// The first n items of a body's list (bytes may follow the list), when they are strings.
std::optional<std::vector<eth::BytesView>> leadingStrings(eth::BytesView body, size_t n) {
  auto r = eth::rlp::ListReader::open(body, true);
  if (!r) return std::nullopt;
  std::vector<eth::BytesView> out;
  while (out.size() < n) {
    auto b = r->bytes();
    if (!b) return std::nullopt;
    out.push_back(*b);
  }
  return out;
}

bool sameKey(const eth::PublicKey& key, eth::BytesView raw64) {
  return raw64.size() == 64 && key[0] == 0x04 && std::equal(raw64.begin(), raw64.end(), key.begin() + 1);
}

// What the readers of the prefixed form must make of a sealed body.
void checkPrefixed(const eth::PrivateKey& key, eth::BytesView packet, eth::BytesView body) {
  if (auto auth = decodeAuth(key, packet)) {
    auto f = leadingStrings(body, 3);
    check(f && (*f)[0].size() == 65 && sameKey(auth->initiatorPub, (*f)[1]) && (*f)[2].size() == 32 &&
          std::equal((*f)[2].begin(), (*f)[2].end(), auth->nonce.begin()));
  }
  auto ack = decodeAck(key, packet);
  auto f = leadingStrings(body, 2);
  bool shaped = f && (*f)[0].size() == 64 && (*f)[1].size() == 32;
  if (shaped) {
    uint8_t full[65] = {0x04};
    std::copy((*f)[0].begin(), (*f)[0].end(), full + 1);
    shaped = eth::UnmarshalPubkey(eth::BytesView(full, 65)).has_value();
  }
  check(ack.has_value() == shaped);
  if (ack) check(sameKey(ack->ephemeralPub, (*f)[0]) && std::equal((*f)[1].begin(), (*f)[1].end(), ack->nonce.begin()));
}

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
    checkPrefixed(key, packet, plain);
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
