/*
 * Builds and parses the two handshake packets, auth from the side that dials and ack from the side
 * that answers, and derives the connection's secrets from them. Each packet has a fixed-size
 * legacy form and a form with a size prefix, an RLP list and random padding; both are sealed with
 * ECIES to the receiver's static key. Auth carries a signature from which the answering side
 * recovers the initiator's ephemeral key. Both ends then combine the ephemeral keys, the nonces
 * and the raw packets into matching ciphers and MAC states.
 */
#include "eth/p2p/rlpx/handshake.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "eth/rlp/rlp.hpp"

namespace eth::p2p::rlpx {

namespace {

using Key32 = std::array<uint8_t, 32>;

Key32 xor32(const Key32& a, const Nonce& b) {
  Key32 r;
  for (size_t i = 0; i < 32; ++i) r[i] = a[i] ^ b[i];
  return r;
}

// Drops the leading 0x04, as the packets carry bare X || Y. The result is a view into p, which
// must outlive it.
BytesView pub64(const PublicKey& p) { return BytesView(p).subspan(1); }

Result<PublicKey> fromPub64(BytesView b) {
  if (b.size() != 64) return fail("invalid public key");
  uint8_t full[65];
  full[0] = 0x04;
  std::memcpy(full + 1, b.data(), 64);
  return UnmarshalPubkey(BytesView(full, 65));
}

Bytes padding(const RandomSource& rnd) {
  uint8_t n;
  rnd(&n, 1);
  // n = 0 gives 100 bytes, 200 gives 300, and 201 starts again at 100.
  Bytes pad(100 + n % 201);  // 100 to 300 bytes, so packets do not show their kind by their size
  rnd(pad.data(), pad.size());
  return pad;
}

// Encrypts body || padding behind the big-endian size prefix, which is authenticated too.
Result<Bytes> sealPrefixed(const PublicKey& remote, Bytes body, const RandomSource& rnd) {
  Bytes pad = padding(rnd);
  body.insert(body.end(), pad.begin(), pad.end());
  // Counts what follows the prefix. A padded body of 400 bytes gives 513, so the prefix is 02 01
  // and the whole packet has 515 bytes.
  size_t size = body.size() + kEciesOverhead;
  if (size > 0xffff) return fail("handshake message too large");
  uint8_t prefix[2] = {uint8_t(size >> 8), uint8_t(size)};
  // The prefix goes in as shared data, so a packet whose length bytes were changed on the way
  // fails its MAC check.
  auto enc = eciesEncrypt(remote, body, BytesView(prefix, 2), rnd);
  if (!enc) return std::unexpected(enc.error());
  Bytes out(prefix, prefix + 2);
  out.insert(out.end(), enc->begin(), enc->end());
  return out;
}

Result<Bytes> openPrefixed(const PrivateKey& key, BytesView packet) {
  // The length must match exactly: a prefix of 02 01 calls for 515 bytes, neither more nor fewer.
  if (packet.size() < 2 || prefixedPacketSize(packet.first(2)) != packet.size())
    return fail("handshake message size mismatch");
  return eciesDecrypt(key, packet.subspan(2), packet.first(2));
}

template <size_t N>
Result<std::array<uint8_t, N>> fixed(rlp::ListReader& r) {
  // Takes the next item off the reader, so the order of the calls is the order of the fields in
  // the list.
  auto b = r.bytes();
  if (!b) return std::unexpected(b.error());
  if (b->size() != N) return fail("handshake field of wrong size");
  std::array<uint8_t, N> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// A version that does not fit or is malformed is still no reason to refuse the handshake.
uint64_t readVersion(rlp::ListReader& r) {
  // The parsers read the version after the fields they need, so a failure here does not disturb
  // those.
  auto v = r.uint64();
  return v ? *v : 0;
}

Result<PublicKey> recoverEphemeral(const PrivateKey& key, const PublicKey& remote, const Nonce& nonce,
                                   const Signature& sig) {
  // ECDH of the two static keys gives both ends the same value. XORed with the nonce it is the
  // message the initiator signed with its ephemeral key, so recovering the signer yields that key.
  // A signature over other bytes may still recover to some key, just a different one.
  auto shared = ECDH(key, remote);
  if (!shared) return std::unexpected(shared.error());
  Key32 signedMsg = xor32(*shared, nonce);
  auto eph = Ecrecover(signedMsg, sig);
  if (!eph) return fail("invalid handshake signature");
  return *eph;
}

Result<AuthInfo> parseLegacyAuth(const PrivateKey& key, BytesView plain) {
  // 65 bytes of signature, 32 of ephemeral key hash, 64 of static key, 32 of nonce and one last
  // byte that is not read make 194.
  if (plain.size() != 194) return fail("invalid handshake message");
  AuthInfo info;
  info.legacy = true;
  info.version = kHandshakeVersion;
  Signature sig;
  std::memcpy(sig.data(), plain.data(), 65);
  auto pub = fromPub64(plain.subspan(65 + 32, 64));
  if (!pub) return std::unexpected(pub.error());
  info.initiatorPub = *pub;
  std::memcpy(info.nonce.data(), plain.data() + 65 + 32 + 64, 32);
  auto eph = recoverEphemeral(key, info.initiatorPub, info.nonce, sig);
  if (!eph) return std::unexpected(eph.error());
  // The legacy form also carries the hash of the ephemeral key, so a signature that recovers to
  // another key is caught here.
  Hash32 h = keccak256(pub64(*eph));
  if (CRYPTO_memcmp(h.data(), plain.data() + 65, 32) != 0) return fail("invalid handshake signature");
  info.ephemeralPub = *eph;
  return info;
}

Result<AuthInfo> parseAuthBody(const PrivateKey& key, BytesView plain) {
  // The plaintext goes on after the list: sealPrefixed put random padding behind it.
  auto r = rlp::ListReader::open(plain, true);
  if (!r) return std::unexpected(r.error());
  auto sig = fixed<65>(*r);
  if (!sig) return std::unexpected(sig.error());
  auto pubRaw = fixed<64>(*r);
  if (!pubRaw) return std::unexpected(pubRaw.error());
  auto nonce = fixed<32>(*r);
  if (!nonce) return std::unexpected(nonce.error());
  AuthInfo info;
  info.version = readVersion(*r);
  auto pub = fromPub64(*pubRaw);
  if (!pub) return std::unexpected(pub.error());
  info.initiatorPub = *pub;
  info.nonce = *nonce;
  auto eph = recoverEphemeral(key, info.initiatorPub, info.nonce, *sig);
  if (!eph) return std::unexpected(eph.error());
  info.ephemeralPub = *eph;
  return info;
}

Result<AckInfo> parseLegacyAck(BytesView plain) {
  // 64 bytes of ephemeral key, 32 of nonce and one byte that is not read make 97.
  if (plain.size() != 97) return fail("invalid handshake message");
  AckInfo info;
  info.legacy = true;
  info.version = kHandshakeVersion;
  auto eph = fromPub64(plain.first(64));
  if (!eph) return std::unexpected(eph.error());
  info.ephemeralPub = *eph;
  std::memcpy(info.nonce.data(), plain.data() + 64, 32);
  return info;
}

Result<AckInfo> parseAckBody(BytesView plain) {
  auto r = rlp::ListReader::open(plain, true);
  if (!r) return std::unexpected(r.error());
  auto ephRaw = fixed<64>(*r);
  if (!ephRaw) return std::unexpected(ephRaw.error());
  auto nonce = fixed<32>(*r);
  if (!nonce) return std::unexpected(nonce.error());
  AckInfo info;
  info.version = readVersion(*r);
  auto eph = fromPub64(*ephRaw);
  if (!eph) return std::unexpected(eph.error());
  info.ephemeralPub = *eph;
  info.nonce = *nonce;
  return info;
}

}  // namespace

// first2 must hold at least two bytes. The prefix does not count itself, hence the 2: 01 90 means
// 400 bytes to follow and 402 in all.
size_t prefixedPacketSize(BytesView first2) { return 2 + ((size_t(first2[0]) << 8) | first2[1]); }

Result<Bytes> encodeAuth(const PrivateKey& key, const PublicKey& remote, const PrivateKey& ephemeral, const Nonce& nonce,
                         bool legacy, const RandomSource& rnd) {
  auto shared = ECDH(key, remote);
  if (!shared) return std::unexpected(shared.error());
  Key32 signedMsg = xor32(*shared, nonce);
  // Signed with the ephemeral key, not the static one: the receiver gets the ephemeral public key
  // out of the signature, so the packet does not have to list it.
  auto sig = Sign(signedMsg, ephemeral);
  if (!sig) return std::unexpected(sig.error());
  PublicKey own = key.publicKey();
  if (legacy) {
    Bytes plain(sig->begin(), sig->end());
    Hash32 h = keccak256(pub64(ephemeral.publicKey()));
    plain.insert(plain.end(), h.begin(), h.end());
    plain.insert(plain.end(), own.begin() + 1, own.end());
    plain.insert(plain.end(), nonce.begin(), nonce.end());
    plain.push_back(0);
    // The legacy form has no size prefix, so there is no shared data to authenticate.
    return eciesEncrypt(remote, plain, {}, rnd);
  }
  rlp::Encoder e;
  size_t m = e.beginList();
  e.bytes(*sig).bytes(pub64(own)).bytes(nonce).uint(kHandshakeVersion);
  e.endList(m);
  return sealPrefixed(remote, e.take(), rnd);
}

Result<Bytes> encodeAck(const PublicKey& remote, const PrivateKey& ephemeral, const Nonce& nonce, bool legacy,
                        const RandomSource& rnd) {
  PublicKey eph = ephemeral.publicKey();
  if (legacy) {
    // An ack has no signature; the ephemeral public key is sent as it is, inside the encryption.
    Bytes plain(eph.begin() + 1, eph.end());
    plain.insert(plain.end(), nonce.begin(), nonce.end());
    plain.push_back(0);
    return eciesEncrypt(remote, plain, {}, rnd);
  }
  rlp::Encoder e;
  size_t m = e.beginList();
  e.bytes(pub64(eph)).bytes(nonce).uint(kHandshakeVersion);
  e.endList(m);
  return sealPrefixed(remote, e.take(), rnd);
}

Result<AuthInfo> decodeAuth(const PrivateKey& key, BytesView packet) {
  // A prefixed packet can happen to have the legacy length, so a failed decryption falls through
  // to that form. Once decryption succeeds, the result of the legacy parser is final.
  if (packet.size() == kLegacyAuthSize) {
    if (auto plain = eciesDecrypt(key, packet, {})) return parseLegacyAuth(key, *plain);
  }
  auto plain = openPrefixed(key, packet);
  if (!plain) return std::unexpected(plain.error());
  return parseAuthBody(key, *plain);
}

Result<AckInfo> decodeAck(const PrivateKey& key, BytesView packet) {
  if (packet.size() == kLegacyAckSize) {
    if (auto plain = eciesDecrypt(key, packet, {})) return parseLegacyAck(*plain);
  }
  auto plain = openPrefixed(key, packet);
  if (!plain) return std::unexpected(plain.error());
  return parseAckBody(*plain);
}

Secrets deriveSecrets(bool initiator, const PrivateKey& ephemeral, const PublicKey& remoteEphemeral,
                      const Nonce& initiatorNonce, const Nonce& recipientNonce, BytesView authPacket,
                      BytesView ackPacket, const PublicKey& remoteStatic) {
  auto ek = ECDH(ephemeral, remoteEphemeral);
  Key32 ephKey = ek ? *ek : Key32{};
  Keccak256 nh;
  // The recipient's nonce is hashed first on both sides; swapping the two at one end would give it
  // different keys.
  nh.update(recipientNonce).update(initiatorNonce);
  Hash32 nonceHash = nh.finish();
  Keccak256 sh;
  // A chain in which each step hashes the ephemeral secret with the previous result: the nonce
  // hash gives shared, shared gives the AES key, and that gives the MAC key.
  sh.update(ephKey).update(nonceHash);
  Hash32 shared = sh.finish();
  Secrets s;
  Keccak256 ah;
  ah.update(ephKey).update(shared);
  s.aes = ah.finish();
  Keccak256 mh;
  mh.update(ephKey).update(s.aes);
  s.mac = mh.finish();
  s.remote = remoteStatic;
  Key32 macR = xor32(s.mac, recipientNonce), macI = xor32(s.mac, initiatorNonce);
  // One side's egress state must equal the other's ingress state. The auth packet goes with the
  // recipient's nonce and the ack packet with the initiator's, so the initiator sends with what
  // the recipient receives with.
  if (initiator) {
    s.egressMac.update(macR).update(authPacket);
    s.ingressMac.update(macI).update(ackPacket);
  } else {
    s.egressMac.update(macI).update(ackPacket);
    s.ingressMac.update(macR).update(authPacket);
  }
  OPENSSL_cleanse(ephKey.data(), ephKey.size());
  return s;
}

Hash32 peekDigest(const Keccak256& k) {
  // Finishing works on a copy, so the caller's hash can go on absorbing.
  Keccak256 copy = k;
  return copy.finish();
}

}  // namespace eth::p2p::rlpx
