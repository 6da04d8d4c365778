// The peer transport: one frame of 64 KiB sealed and opened (AES-256-CTR both ways plus the Keccak-256 MAC
// states), against the reference of AES-256-CTR alone over the same bytes twice; and one full handshake
// (auth and ack encoded and decoded, secrets derived), which costs a handful of curve operations.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "eth/p2p/rlpx/frame.hpp"
#include "eth/p2p/rlpx/handshake.hpp"

namespace {

using namespace eth::p2p::rlpx;

// Holds both ends of one connection in process: a long-lived key, an ephemeral key and a nonce for
// each, and the auth and ack packets they exchange. The frame benchmark derives both ends' secrets
// from it and passes frames from one codec to the other. The handshake benchmark takes the keys
// and nonces but encodes its own packets in every iteration, so key generation is not measured.
struct Sides {
  eth::PrivateKey a = eth::PrivateKey::generate(), b = eth::PrivateKey::generate();
  eth::PrivateKey ea = eth::PrivateKey::generate(), eb = eth::PrivateKey::generate();
  Nonce na{}, nb{};
  eth::Bytes auth, ack;
  Sides() {
    na[0] = 1;
    nb[0] = 2;
    auto rnd = systemRandom();
    auth = *encodeAuth(a, b.publicKey(), ea, na, false, rnd);
    ack = *encodeAck(a.publicKey(), eb, nb, false, rnd);
  }
  // Each end gives its own ephemeral private key and the other's public keys, but both pass nonces
  // and packets in the same order; otherwise their secrets would differ.
  Secrets initiator() const { return deriveSecrets(true, ea, eb.publicKey(), na, nb, auth, ack, b.publicKey()); }
  Secrets recipient() const { return deriveSecrets(false, eb, ea.publicKey(), na, nb, auth, ack, a.publicKey()); }
};

void BM_FrameSealAndOpen64K(benchmark::State& st) {
  Sides s;
  // Cipher stream and MAC states run on from frame to frame, so the codecs outlive the loop and
  // each frame must be opened once, in the order sealed.
  FrameCodec out(s.initiator()), in(s.recipient());
  eth::Bytes data(64 * 1024, 0x5a);
  for (auto _ : st) {
    auto f = out.encode(data);
    // The header is opened first because it yields the size that decodeBody needs.
    auto size = in.decodeHeader(eth::BytesView(*f).first(kFrameHeaderSize));
    auto body = in.decodeBody(eth::BytesView(*f).subspan(kFrameHeaderSize), *size);
    benchmark::DoNotOptimize(body->data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(data.size()));
}

void BM_Aes256CtrTwice64K(benchmark::State& st) {  // reference
  uint8_t key[32] = {1}, iv[16] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, iv);
  eth::Bytes data(64 * 1024, 0x5a), out(data.size());
  for (auto _ : st) {
    int len = 0;
    EVP_EncryptUpdate(c, out.data(), &len, data.data(), int(data.size()));
    // The second pass writes back into data, so no copy is needed between iterations.
    EVP_EncryptUpdate(c, data.data(), &len, out.data(), int(out.size()));
    benchmark::DoNotOptimize(data.data());
  }
  EVP_CIPHER_CTX_free(c);
  // The 64 KiB count once although they pass twice, as in the frame benchmark, so the two rates
  // compare directly.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(data.size()));
}

void BM_Handshake(benchmark::State& st) {
  Sides s;
  auto rnd = systemRandom();
  for (auto _ : st) {
    auto auth = encodeAuth(s.a, s.b.publicKey(), s.ea, s.na, false, rnd);
    auto info = decodeAuth(s.b, *auth);
    auto ack = encodeAck(info->initiatorPub, s.eb, s.nb, false, rnd);
    auto ackInfo = decodeAck(s.a, *ack);
    // Each end derives from what it decoded out of the other's packet, with its own ephemeral key
    // and nonce.
    auto sa = deriveSecrets(true, s.ea, ackInfo->ephemeralPub, s.na, ackInfo->nonce, *auth, *ack, s.b.publicKey());
    auto sb = deriveSecrets(false, s.eb, info->ephemeralPub, info->nonce, s.nb, *auth, *ack, info->initiatorPub);
    benchmark::DoNotOptimize(sa.aes);
    benchmark::DoNotOptimize(sb.aes);
  }
}

BENCHMARK(BM_FrameSealAndOpen64K);
BENCHMARK(BM_Aes256CtrTwice64K);
BENCHMARK(BM_Handshake);

}  // namespace

BENCHMARK_MAIN();
