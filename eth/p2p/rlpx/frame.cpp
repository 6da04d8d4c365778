/*
 * Turns frame data into encrypted, authenticated frames and back. The ciphers and MAC hashes in
 * State run on from frame to frame, so frames must be decoded in the order they were encoded, each
 * header before its body. Sending and receiving use separate ciphers and hashes. A MAC mismatch
 * while decoding sets broken_, and decoding refuses to go on from there.
 */
#include "eth/p2p/rlpx/frame.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace eth::p2p::rlpx {

namespace {

struct Cipher {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  Cipher() = default;
  // A copy would free the same context twice.
  Cipher(const Cipher&) = delete;
  ~Cipher() { EVP_CIPHER_CTX_free(p); }
  // Calls continue where the last one stopped, so for the CTR ciphers the order and the lengths of
  // the calls decide which key stream bytes are used.
  void apply(const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    if (n) EVP_EncryptUpdate(p, out, &len, in, static_cast<int>(n));
  }
};

using Block16 = std::array<uint8_t, 16>;

}  // namespace

struct FrameCodec::State {
  Cipher enc, dec, egressMacCipher, ingressMacCipher;  // reads and writes run on different threads
  Keccak256 egress, ingress;

  // Reads 16 bytes whatever in points at; of a 32-byte digest that is the first half.
  static Block16 aesBlock(Cipher& c, const uint8_t* in) {
    Block16 out;
    c.apply(in, 16, out.data());
    return out;
  }
  // header-mac: digest[:16] after absorbing aes(mac, digest[:16]) ^ header ciphertext.
  Block16 headerMac(Cipher& c, Keccak256& mac, const uint8_t* headerCt) {
    // The digest is peeked at, not finished, so the same hash goes on absorbing through the whole
    // connection.
    Hash32 d = peekDigest(mac);
    Block16 seed = aesBlock(c, d.data());
    for (int i = 0; i < 16; ++i) seed[i] ^= headerCt[i];
    // The seed stays in the running hash, so each later MAC depends on this header as well.
    mac.update(seed);
    d = peekDigest(mac);
    Block16 out;
    std::memcpy(out.data(), d.data(), 16);
    return out;
  }
  // frame-mac: absorb the body ciphertext, then aes(mac, digest[:16]) ^ digest[:16].
  Block16 bodyMac(Cipher& c, Keccak256& mac, BytesView ct) {
    // A frame without data absorbs nothing here, but the seed below still moves the state on, at
    // both ends alike.
    mac.update(ct);
    Hash32 d = peekDigest(mac);
    Block16 seed = aesBlock(c, d.data());
    for (int i = 0; i < 16; ++i) seed[i] ^= d[i];
    mac.update(seed);
    d = peekDigest(mac);
    Block16 out;
    std::memcpy(out.data(), d.data(), 16);
    return out;
  }
};

FrameCodec::FrameCodec(const Secrets& s) : st_(std::make_unique<State>()) {
  // The counter starts at zero once per connection and is never set again; later frames carry on
  // from where it stands.
  uint8_t iv[16] = {};
  EVP_EncryptInit_ex(st_->enc.p, EVP_aes_256_ctr(), nullptr, s.aes.data(), iv);
  EVP_EncryptInit_ex(st_->dec.p, EVP_aes_256_ctr(), nullptr, s.aes.data(), iv);
  for (Cipher* c : {&st_->egressMacCipher, &st_->ingressMacCipher}) {
    EVP_EncryptInit_ex(c->p, EVP_aes_256_ecb(), nullptr, s.mac.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c->p, 0);
  }
  st_->egress = s.egressMac;
  st_->ingress = s.ingressMac;
}

FrameCodec::~FrameCodec() = default;

Result<Bytes> FrameCodec::encode(BytesView frameData) {
  // Checked before any state moves, so after this refusal the streams are still in step and
  // another frame can be sent.
  if (frameData.size() > kMaxFrameSize) return fail("frame too large");
  // Rounds up to whole blocks: 0 stays 0, 5 becomes 16, 16 stays 16 and 17 becomes 32.
  size_t padded = ((frameData.size() + 15) / 16) * 16;
  Bytes out(kFrameHeaderSize + padded + 16);
  // The size is that of the data without padding, in three big-endian bytes: 300 is written as 00
  // 01 2c.
  uint8_t header[16] = {uint8_t(frameData.size() >> 16), uint8_t(frameData.size() >> 8), uint8_t(frameData.size()),
                        0xc2, 0x80, 0x80};  // header-data: [capability-id 0, context-id 0]
  st_->enc.apply(header, 16, out.data());
  Block16 hm = st_->headerMac(st_->egressMacCipher, st_->egress, out.data());
  std::memcpy(out.data() + 16, hm.data(), 16);
  Bytes body(padded, 0);
  if (!frameData.empty()) std::memcpy(body.data(), frameData.data(), frameData.size());
  // Header and body share one key stream, so the body has to be encrypted after the header, and
  // decoding keeps that order.
  st_->enc.apply(body.data(), padded, out.data() + kFrameHeaderSize);
  Block16 fm = st_->bodyMac(st_->egressMacCipher, st_->egress, BytesView(out).subspan(kFrameHeaderSize, padded));
  std::memcpy(out.data() + kFrameHeaderSize + padded, fm.data(), 16);
  return out;
}

Result<uint32_t> FrameCodec::decodeHeader(BytesView header32) {
  if (broken_) return fail("connection broken");
  if (header32.size() != kFrameHeaderSize) return fail("short frame header");
  // Computing the expected MAC already moves the ingress hash on, so a mismatch cannot be retried
  // with other bytes.
  Block16 want = st_->headerMac(st_->ingressMacCipher, st_->ingress, header32.data());
  if (CRYPTO_memcmp(want.data(), header32.data() + 16, 16) != 0) {
    broken_ = true;
    return fail("bad header MAC");
  }
  uint8_t header[16];
  st_->dec.apply(header32.data(), 16, header);
  // 00 01 2c gives 300. Three bytes cannot exceed 0xffffff, which bounds what the caller allocates
  // for the body.
  return (uint32_t(header[0]) << 16) | (uint32_t(header[1]) << 8) | header[2];
}

Result<Bytes> FrameCodec::decodeBody(BytesView body, uint32_t frameSize) {
  if (broken_) return fail("connection broken");
  if (body.size() != bodySize(frameSize)) return fail("short frame body");
  size_t padded = body.size() - 16;
  Block16 want = st_->bodyMac(st_->ingressMacCipher, st_->ingress, body.first(padded));
  if (CRYPTO_memcmp(want.data(), body.data() + padded, 16) != 0) {
    broken_ = true;
    return fail("bad frame MAC");
  }
  Bytes plain(padded);
  st_->dec.apply(body.data(), padded, plain.data());
  // Cuts off the padding: for a frame of 5 bytes, 11 of the 16 decrypted ones go.
  plain.resize(frameSize);
  return plain;
}

}  // namespace eth::p2p::rlpx
