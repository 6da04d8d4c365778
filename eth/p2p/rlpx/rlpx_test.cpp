/*
 * Exercises the RLPx transport layer by layer: handshake messages, ECIES sealing, frame codecs and
 * finally whole connections over local socket pairs. Fixed keys, nonces and packets for a dialler
 * A and a listener B are shared by the tests. The same vectors feed the key derivation, whose two
 * mirrored results give the frame tests a matched pair of codecs. Connection tests run real
 * handshakes instead, with one end on a second thread because each side waits for the other's
 * message. Failure cases compare the exact error text, so rewording a message in the transport
 * code breaks them.
 */
#include <gtest/gtest.h>
#include <snappy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>

#include "eth/common/hex.hpp"
#include "eth/p2p/rlpx/conn.hpp"
#include "eth/p2p/rlpx/ecies.hpp"
#include "eth/p2p/rlpx/frame.hpp"
#include "eth/p2p/rlpx/handshake.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::rlpx {
namespace {

// Turns hex text into bytes after dropping whitespace, which lets the long vectors span several
// lines. Bad hex records a test failure and yields an empty buffer, since a function that returns
// a value cannot use the ASSERT macros.
Bytes hx(std::string s) {
  // The cast matters because std::isspace is undefined for negative values, which a plain char may
  // hold.
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
          s.end());
  auto b = fromHex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}
// The result is dereferenced unchecked, so h must be a valid private key in hex. The constants
// below call this during static initialisation, before any test runs.
PrivateKey key(const char* h) { return *PrivateKey::fromHex(h); }
// The text must hold exactly 32 bytes, 64 hex digits: the copy takes its length from the text, and
// n has no initial value to fall back on.
Nonce nonce(const char* h) {
  Nonce n;
  Bytes b = hx(h);
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

// Handshake vectors: node A dials node B.
const PrivateKey kKeyA = key("49a3da8fa95ac9d975143294a53ad83b35281eeebb50d88736f0e2a6a89d0e43");
// B is the listening side, so auth packets are opened with this key and ack packets with A's.
const PrivateKey kKeyB = key("b71204b21829f3c605517ef443efa3498f6ff36396a949d22954f1046eccf67b");
// The ephemeral keys are separate from the static ones. Decoding an auth must give back the public
// half of this one, and decoding an ack that of kEphB.
const PrivateKey kEphA = key("86927db23e5a6a5c8319c108a8442789398be5f03616b16617f9324611626dca");
const PrivateKey kEphB = key("e2354041cdb5275b5154c3fa5fb26dc6290bad5296fb59321b93b39dd5b29902");
// A's nonce travels in the auth and B's in the ack. Both sides pass them to deriveSecrets in this
// same order, initiator first, whichever side is deriving.
const Nonce kNonceA = nonce("7e968bba13b6c50e2c4cd7f241cc0d64d1ac25c7f5952df231ac6a2bda8ee5d6");
const Nonce kNonceB = nonce("559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd");

// The auth vectors carry the same keys and nonce and differ in form and version: this one is in
// the older fixed-size form, the next two in the prefixed form. kAuth2 also feeds the secrets and
// frame tests, so changing it changes their expected values.
const char* kAuth1 = R"(
048ca79ad18e4b0659fab4853fe5bc58eb83992980f4c9cc147d2aa31532efd29a3d3dc6a3d89eaf
913150cfc777ce0ce4af2758bf4810235f6e6ceccfee1acc6b22c005e9e3a49d6448610a58e98744
ba3ac0399e82692d67c1f58849050b3024e21a52c9d3b01d871ff5f210817912773e610443a9ef14
2e91cdba0bd77b5fdf0769b05671fc35f83d83e4d3b0b000c6b2a1b1bba89e0fc51bf4e460df3105
c444f14be226458940d6061c296350937ffd5e3acaceeaaefd3c6f74be8e23e0f45163cc7ebd7622
0f0128410fd05250273156d548a414444ae2f7dea4dfca2d43c057adb701a715bf59f6fb66b2d1d2
0f2c703f851cbf5ac47396d9ca65b6260bd141ac4d53e2de585a73d1750780db4c9ee4cd4d225173
a4592ee77e2bd94d0be3691f3b406f9bba9b591fc63facc016bfa8)";
const char* kAuth2 = R"(
01b304ab7578555167be8154d5cc456f567d5ba302662433674222360f08d5f1534499d3678b513b
0fca474f3a514b18e75683032eb63fccb16c156dc6eb2c0b1593f0d84ac74f6e475f1b8d56116b84
9634a8c458705bf83a626ea0384d4d7341aae591fae42ce6bd5c850bfe0b999a694a49bbbaf3ef6c
da61110601d3b4c02ab6c30437257a6e0117792631a4b47c1d52fc0f8f89caadeb7d02770bf999cc
147d2df3b62e1ffb2c9d8c125a3984865356266bca11ce7d3a688663a51d82defaa8aad69da39ab6
d5470e81ec5f2a7a47fb865ff7cca21516f9299a07b1bc63ba56c7a1a892112841ca44b6e0034dee
70c9adabc15d76a54f443593fafdc3b27af8059703f88928e199cb122362a4b35f62386da7caad09
c001edaeb5f8a06d2b26fb6cb93c52a9fca51853b68193916982358fe1e5369e249875bb8d0d0ec3
6f917bc5e1eafd5896d46bd61ff23f1a863a8a8dcd54c7b109b771c8e61ec9c8908c733c0263440e
2aa067241aaa433f0bb053c7b31a838504b148f570c0ad62837129e547678c5190341e4f1693956c
3bf7678318e2d5b5340c9e488eefea198576344afbdf66db5f51204a6961a63ce072c8926c)";
const char* kAuth3 = R"(
01b8044c6c312173685d1edd268aa95e1d495474c6959bcdd10067ba4c9013df9e40ff45f5bfd6f7
2471f93a91b493f8e00abc4b80f682973de715d77ba3a005a242eb859f9a211d93a347fa64b597bf
280a6b88e26299cf263b01b8dfdb712278464fd1c25840b995e84d367d743f66c0e54a586725b7bb
f12acca27170ae3283c1073adda4b6d79f27656993aefccf16e0d0409fe07db2dc398a1b7e8ee93b
cd181485fd332f381d6a050fba4c7641a5112ac1b0b61168d20f01b479e19adf7fdbfa0905f63352
bfc7e23cf3357657455119d879c78d3cf8c8c06375f3f7d4861aa02a122467e069acaf513025ff19
6641f6d2810ce493f51bee9c966b15c5043505350392b57645385a18c78f14669cc4d960446c1757
1b7c5d725021babbcd786957f3d17089c084907bda22c2b2675b4378b114c601d858802a55345a15
116bc61da4193996187ed70d16730e9ae6b3bb8787ebcaea1871d850997ddc08b4f4ea668fbf3740
7ac044b55be0908ecb94d4ed172ece66fd31bfdadf2b97a8bc690163ee11f5b575a4b44e36e2bfb2
f0fce91676fd64c7773bac6a003f481fddd0bae0a1f31aa27504e2a533af4cef3b623f4791b2cca6
d490)";
// The acks follow the same pattern as the auths: fixed-size form first, then two prefixed ones,
// the last with a higher version number. kAck2 belongs with kAuth2 in the secrets derivation.
const char* kAck1 = R"(
049f8abcfa9c0dc65b982e98af921bc0ba6e4243169348a236abe9df5f93aa69d99cadddaa387662
b0ff2c08e9006d5a11a278b1b3331e5aaabf0a32f01281b6f4ede0e09a2d5f585b26513cb794d963
5a57563921c04a9090b4f14ee42be1a5461049af4ea7a7f49bf4c97a352d39c8d02ee4acc416388c
1c66cec761d2bc1c72da6ba143477f049c9d2dde846c252c111b904f630ac98e51609b3b1f58168d
dca6505b7196532e5f85b259a20c45e1979491683fee108e9660edbf38f3add489ae73e3dda2c71b
d1497113d5c755e942d1)";
const char* kAck2 = R"(
01ea0451958701280a56482929d3b0757da8f7fbe5286784beead59d95089c217c9b917788989470
b0e330cc6e4fb383c0340ed85fab836ec9fb8a49672712aeabbdfd1e837c1ff4cace34311cd7f4de
05d59279e3524ab26ef753a0095637ac88f2b499b9914b5f64e143eae548a1066e14cd2f4bd7f814
c4652f11b254f8a2d0191e2f5546fae6055694aed14d906df79ad3b407d94692694e259191cde171
ad542fc588fa2b7333313d82a9f887332f1dfc36cea03f831cb9a23fea05b33deb999e85489e645f
6aab1872475d488d7bd6c7c120caf28dbfc5d6833888155ed69d34dbdc39c1f299be1057810f34fb
e754d021bfca14dc989753d61c413d261934e1a9c67ee060a25eefb54e81a4d14baff922180c395d
3f998d70f46f6b58306f969627ae364497e73fc27f6d17ae45a413d322cb8814276be6ddd13b885b
201b943213656cde498fa0e9ddc8e0b8f8a53824fbd82254f3e2c17e8eaea009c38b4aa0a3f306e8
797db43c25d68e86f262e564086f59a2fc60511c42abfb3057c247a8a8fe4fb3ccbadde17514b7ac
8000cdb6a912778426260c47f38919a91f25f4b5ffb455d6aaaf150f7e5529c100ce62d6d92826a7
1778d809bdf60232ae21ce8a437eca8223f45ac37f6487452ce626f549b3b5fdee26afd2072e4bc7
5833c2464c805246155289f4)";
const char* kAck3 = R"(
01f004076e58aae772bb101ab1a8e64e01ee96e64857ce82b1113817c6cdd52c09d26f7b90981cd7
ae835aeac72e1573b8a0225dd56d157a010846d888dac7464baf53f2ad4e3d584531fa203658fab0
3a06c9fd5e35737e417bc28c1cbf5e5dfc666de7090f69c3b29754725f84f75382891c561040ea1d
dc0d8f381ed1b9d0d4ad2a0ec021421d847820d6fa0ba66eaf58175f1b235e851c7e2124069fbc20
2888ddb3ac4d56bcbd1b9b7eab59e78f2e2d400905050f4a92dec1c4bdf797b3fc9b2f8e84a482f3
d800386186712dae00d5c386ec9387a5e9c9a1aca5a573ca91082c7d68421f388e79127a5177d4f8
590237364fd348c9611fa39f78dcdceee3f390f07991b7b47e1daa3ebcb6ccc9607811cb17ce51f1
c8c2c5098dbdd28fca547b3f58c01a424ac05f869f49c6a34672ea2cbbc558428aa1fe48bbfd6115
8b1b735a65d99f21e70dbc020bfdface9f724a0d1fb5895db971cc81aa7608baa0920abb0a565c9c
436e2fd13323428296c86385f2384e408a31e104670df0791d93e743a3a5194ee6b076fb6323ca59
3011b7348c16cf58f66b9633906ba54a2ee803187344b394f75dd2e663a57b956cb830dd7a908d4f
39a2336a61ef9fda549180d4ccde21514d117b6c6fd07a9102b5efe710a32af4eeacae2cb3b1dec0
35b9593b48b9d3ca4c13d245d5f04169b0b1)";

// Version 56 in the last case shows that a version other than kHandshakeVersion is reported to the
// caller and not refused.
TEST(Handshake, AuthVectorsDecode) {
  struct Case {
    const char* packet;
    uint64_t version;
    bool legacy;
  } cases[] = {{kAuth1, 4, true}, {kAuth2, 4, false}, {kAuth3, 56, false}};
  for (const auto& c : cases) {
    auto info = decodeAuth(kKeyB, hx(c.packet));
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->initiatorPub, kKeyA.publicKey());
    EXPECT_EQ(info->ephemeralPub, kEphA.publicKey());
    EXPECT_EQ(info->nonce, kNonceA);
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->legacy, c.legacy);
  }
}

// Acks are addressed to the dialler, hence A's key here. Unlike an auth, the decoded ack has no
// static key to compare, because the dialler already knew whom it called.
TEST(Handshake, AckVectorsDecode) {
  struct Case {
    const char* packet;
    uint64_t version;
    bool legacy;
  } cases[] = {{kAck1, 4, true}, {kAck2, 4, false}, {kAck3, 57, false}};
  for (const auto& c : cases) {
    auto info = decodeAck(kKeyA, hx(c.packet));
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->ephemeralPub, kEphB.publicKey());
    EXPECT_EQ(info->nonce, kNonceB);
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->legacy, c.legacy);
  }
}

TEST(Handshake, SecretsAndIngressMacOfVector) {
  Bytes auth = hx(kAuth2), ack = hx(kAck2);
  // This is B's view: its own ephemeral private key with A's ephemeral public key. The packets go
  // in whole, size prefix included.
  Secrets s = deriveSecrets(false, kEphB, kEphA.publicKey(), kNonceA, kNonceB, auth, ack, kKeyA.publicKey());
  EXPECT_EQ(toHex(s.aes), "80e8632c05fed6fc2a13b0f8d31a3cf645366239170ea067065aba8e28bac487");
  EXPECT_EQ(toHex(s.mac), "2ea74ec5dae199227dff1af715362700e989d889d7a493cb0639691efb8e5f98");
  // The dialling side derives the mirror image: its egress state is B's ingress state, and the other way round.
  Secrets a = deriveSecrets(true, kEphA, kEphB.publicKey(), kNonceA, kNonceB, auth, ack, kKeyB.publicKey());
  EXPECT_EQ(a.aes, s.aes);
  // The digests are peeked so that the states survive. These comparisons must come before the
  // update below, which moves s.ingressMac on and would end the match with a.egressMac.
  EXPECT_EQ(peekDigest(a.egressMac), peekDigest(s.ingressMac));
  EXPECT_EQ(peekDigest(a.ingressMac), peekDigest(s.egressMac));
  s.ingressMac.update(asBytes("foo"));
  EXPECT_EQ(toHex(s.ingressMac.finish()), "0c7ec6340062cc46f5e9f1e3cf86f8c8c403c5a0964f5df0ebd34a75ddc86db5");
}

// Uses real randomness, so the packets differ from run to run and only decoded fields and sizes
// can be compared.
TEST(Handshake, EncodedMessagesRoundTripInBothForms) {
  auto rnd = systemRandom();
  for (bool legacy : {false, true}) {
    auto auth = encodeAuth(kKeyA, kKeyB.publicKey(), kEphA, kNonceA, legacy, rnd);
    ASSERT_TRUE(auth.has_value());
    // Comparing the equality with the flag tests both directions: the older form must be exactly
    // 307 bytes, and the prefixed form must be some other size.
    EXPECT_EQ(auth->size() == kLegacyAuthSize, legacy);
    auto info = decodeAuth(kKeyB, *auth);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->ephemeralPub, kEphA.publicKey());
    EXPECT_EQ(info->legacy, legacy);
    // The ack is sealed for A's static key and carries B's ephemeral key, so no static key of B is
    // needed to build it.
    auto ack = encodeAck(kKeyA.publicKey(), kEphB, kNonceB, legacy, rnd);
    ASSERT_TRUE(ack.has_value());
    auto ackInfo = decodeAck(kKeyA, *ack);
    ASSERT_TRUE(ackInfo.has_value()) << ackInfo.error().message;
    EXPECT_EQ(ackInfo->nonce, kNonceB);
    // Only the addressed key opens them.
    EXPECT_FALSE(decodeAuth(kKeyA, *auth).has_value());
  }
}

TEST(Ecies, RoundTripAndTampering) {
  auto rnd = systemRandom();
  Bytes shared = {1, 2};
  auto ct = eciesEncrypt(kKeyB.publicKey(), asBytes("hello there"), shared, rnd);
  ASSERT_TRUE(ct.has_value());
  // The overhead is 307 - 194 = 113 bytes, the same as 210 - 97 for the ack, so these 11 bytes
  // become 124.
  EXPECT_EQ(ct->size(), 11 + kEciesOverhead);
  auto pt = eciesDecrypt(kKeyB, *ct, shared);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(asString(*pt), "hello there");

  // Each case spoils one part of the message or the shared data. Offset 65 + 16 = 81 is the first
  // ciphertext byte, after the 65-byte public key and the 16-byte IV, while offset 5 lies inside
  // the key. The short case is one byte under the overhead, so it cannot hold even an empty
  // message.
  struct Case {
    const char* name;
    std::function<void(Bytes&, Bytes&)> spoil;
    const char* err;
  } cases[] = {
      {"flipped ciphertext", [](Bytes& c, Bytes&) { c[65 + 16] ^= 1; }, "ecies: invalid message MAC"},
      {"flipped tag", [](Bytes& c, Bytes&) { c.back() ^= 1; }, "ecies: invalid message MAC"},
      {"other shared data", [](Bytes&, Bytes& s) { s[0] = 9; }, "ecies: invalid message MAC"},
      {"short", [](Bytes& c, Bytes&) { c.resize(kEciesOverhead - 1); }, "ecies: invalid message"},
      {"bad point", [](Bytes& c, Bytes&) { c[5] ^= 0xff; }, "ecies: invalid public key"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copies, so one case's damage does not carry over into the next.
    Bytes m = *ct, s = shared;
    c.spoil(m, s);
    auto r = eciesDecrypt(kKeyB, m, s);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.err) << c.name;
  }
}

// The 40 bytes asked for take all 32 of the first hash and the first 8 of the second, which covers
// both the counter step and the final cut.
TEST(Ecies, KdfConcatenatesCountedHashes) {
  // SHA-256(00000001 || z) || SHA-256(00000002 || z), cut to the length asked for.
  EXPECT_EQ(toHex(concatKDF(asBytes("input"), 40)), "858b192fa2ed4395e2bf88dd8d5770d67dc284ee539f12da8bceaa45d06ebae0700f1ab918a5f041");
}

// A pair of frame codecs as the two ends of one connection.
std::pair<std::unique_ptr<FrameCodec>, std::unique_ptr<FrameCodec>> codecPair() {
  // Both ends are derived from the same packets and nonces. If they differed in any of these, the
  // keys and MAC states would not match and the first header would fail.
  Bytes auth = hx(kAuth2), ack = hx(kAck2);
  Secrets b = deriveSecrets(false, kEphB, kEphA.publicKey(), kNonceA, kNonceB, auth, ack, kKeyA.publicKey());
  Secrets a = deriveSecrets(true, kEphA, kEphB.publicKey(), kNonceA, kNonceB, auth, ack, kKeyB.publicKey());
  // The dialler's codec comes first and the listener's second. The tests encode with the first and
  // decode with the second.
  return {std::make_unique<FrameCodec>(a), std::make_unique<FrameCodec>(b)};
}

TEST(Frame, RoundTripAndMacFailures) {
  // The sizes sit around the 16-byte block to which body data is padded: empty, just under, exact
  // and just over, plus one of many blocks.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    auto [a, b] = codecPair();
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 7);
    for (int round = 0; round < 3; ++round) {  // the streams keep running across frames
      auto f = a->encode(data);
      ASSERT_TRUE(f.has_value());
      // The header has to be decoded first: it yields the size that decodeBody needs, and both
      // calls advance the same running cipher and MAC state.
      auto size = b->decodeHeader(BytesView(*f).first(kFrameHeaderSize));
      ASSERT_TRUE(size.has_value()) << size.error().message;
      // The header gives the size without padding. For n = 17 the body ciphertext takes 32 bytes,
      // yet 17 is reported and 17 bytes come back.
      ASSERT_EQ(*size, n);
      auto body = b->decodeBody(BytesView(*f).subspan(kFrameHeaderSize), *size);
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_EQ(*body, data);
    }
  }
  // The ten data bytes are padded to 16, so the frame is laid out as header ciphertext 0 to 15,
  // header MAC 16 to 31, body ciphertext 32 to 47 and frame MAC 48 to 63. The offsets 0, 20, 33
  // and 51 fall in one region each.
  struct Case {
    const char* name;
    size_t flipAt;  // byte of the frame to flip
    const char* err;
  } cases[] = {{"header ciphertext", 0, "bad header MAC"},
               {"header MAC", 20, "bad header MAC"},
               {"body ciphertext", 33, "bad frame MAC"},
               {"frame MAC", 32 + 16 + 3, "bad frame MAC"}};
  for (const auto& c : cases) {
    auto [a, b] = codecPair();
    auto f = a->encode(asBytes("0123456789"));
    (*f)[c.flipAt] ^= 0x40;
    auto size = b->decodeHeader(BytesView(*f).first(kFrameHeaderSize));
    // A header failure is passed on as the body's result, so a single check below handles errors
    // from either stage.
    Result<Bytes> body = size ? b->decodeBody(BytesView(*f).subspan(kFrameHeaderSize), *size)
                              : Result<Bytes>(std::unexpected(size.error()));
    ASSERT_FALSE(body.has_value()) << c.name;
    EXPECT_EQ(body.error().message, c.err) << c.name;
    // A failed MAC in the header or the body leaves the codec marked broken, which is why every
    // case starts from a new pair.
    EXPECT_TRUE(b->broken());
  }
}

// Two connected sockets, each wrapped in a connection.
struct Pair {
  std::unique_ptr<Conn> a, b;
  // The same descriptor is handed to Conn, so it is usable only until a is closed. Bytes written
  // through it bypass a's framing and encryption.
  int fdA = -1;  // a's socket, for writing raw bytes
  explicit Pair(bool legacy = false) {
    int sv[2];
    // EXPECT is used throughout because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fdA = sv[0];
    a = std::make_unique<Conn>(sv[0]);
    b = std::make_unique<Conn>(sv[1]);
    // Only the dialler chooses the form. The listener is told nothing and answers in the form it
    // received.
    a->useLegacyHandshake(legacy);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // The listener runs on its own thread, since the dialler's handshake below does not finish
    // until an ack arrives. The lambda holds references to locals, so fb.get() must come before
    // the constructor ends.
    auto fb = std::async(std::launch::async, [&] { return b->handshake(kKeyB, std::nullopt, deadline); });
    auto ra = a->handshake(kKeyA, kKeyB.publicKey(), deadline);
    auto rb = fb.get();
    EXPECT_TRUE(ra.has_value() && rb.has_value());
    if (rb) {
      // B was given no expected peer, so the key it returns was learnt from the auth message.
      EXPECT_EQ(*rb, kKeyA.publicKey());
    }
  }
};

// Called afresh for each operation, so every read or write gets a full five seconds instead of
// sharing one deadline.
Clock::time_point soon() { return Clock::now() + std::chrono::seconds(5); }

TEST(Conn, MessagesOverBothHandshakeFormsWithAndWithoutSnappy) {
  for (bool legacy : {false, true}) {
    Pair p(legacy);
    // Compression is switched on in the middle of a live connection, after plain messages have
    // passed. Both ends must change together, between messages, or the reader would misread the
    // payload.
    for (bool snappy : {false, true}) {
      p.a->setSnappy(snappy);
      p.b->setSnappy(snappy);
      Bytes big(100000, 0x61);
      for (const Bytes& payload : {rlp::encodeList({}), rlp::encodeBytes(big)}) {
        // The write returns before the test reads from b, so nothing here drains the socket
        // meanwhile. Keep this in mind before making the big payload much larger.
        ASSERT_TRUE(p.a->write(0x10, payload, soon()).has_value());
        auto m = p.b->read(soon());
        ASSERT_TRUE(m.has_value()) << m.error().message;
        EXPECT_EQ(m->code, 0x10u);
        EXPECT_EQ(m->payload, payload);
      }
    }
  }
}

// Hostile input on the answering side: every case ends in an error on that connection, never a crash or hang.
TEST(Conn, HostileInputEndsTheConnection) {
  auto soonish = [] { return Clock::now() + std::chrono::seconds(2); };
  // Handshake garbage: filler, a size prefix promising more than is sent, bytes of the older fixed size.
  for (const Bytes& garbage : {Bytes(400, 0x01), Bytes{0x00, 0x05, 1, 2, 3}, Bytes(kLegacyAuthSize, 0x04),
                               Bytes{0x00, 0x10}}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Conn b(sv[1]);
    // All of the input is written before the handshake starts, and the write side is then shut. A
    // listener still wanting bytes thus meets the end of the stream instead of waiting for its
    // deadline.
    ASSERT_EQ(::write(sv[0], garbage.data(), garbage.size()), ssize_t(garbage.size()));
    ::shutdown(sv[0], SHUT_WR);
    EXPECT_FALSE(b.handshake(kKeyB, std::nullopt, soonish()).has_value()) << toHex(garbage);
    ::close(sv[0]);
  }
  // After a good handshake, with compression on at the reader.
  struct Case {
    const char* name;
    // Acts on the pair after its handshake, either through a's connection or straight on its
    // socket. The text in err is what b's next read must report.
    std::function<void(Pair&)> send;
    const char* err;
  } cases[] = {
      {"garbage frame", [](Pair& p) { Bytes g(64, 0x33); (void)::write(p.fdA, g.data(), g.size()); }, "bad header MAC"},
      {"oversized snappy length",
       [](Pair& p) {
         // The preamble is a varint with seven bits per byte, lowest first: three groups of zero,
         // then 0x10 shifted left by 21, which is 33,554,432. The claim alone must cause the
         // refusal, as hardly any data follows.
         p.a->setSnappy(false);  // the length preamble claims 32 MiB
         (void)p.a->write(0x10, Bytes{0x80, 0x80, 0x80, 0x10, 0x00}, soon());
       },
       "message too large"},
      {"invalid snappy data",
       [](Pair& p) {
         // The preamble promises 5 bytes of output, but 0xff is a copy tag that needs a four-byte
         // offset and only one byte follows. The length passes the size limit, so the failure
         // comes from decompression.
         p.a->setSnappy(false);
         (void)p.a->write(0x10, Bytes{0x05, 0xff, 0xff}, soon());
       },
       "invalid snappy data"},
      {"list as message code",
       [](Pair& p) {
         // Forge a frame whose data starts with a list instead of an integer.
         p.a->setSnappy(false);
         (void)p.a->writeFrame(Bytes{0xc0, 0x01}, soon());
       },
       "invalid message code"},
      {"cut short", [](Pair& p) { (void)::write(p.fdA, "\x01\x02", 2); p.a->close(); }, "EOF"},
  };
  for (const auto& c : cases) {
    // Every case needs a new pair, because the previous one ended in an error or a closed socket.
    Pair p;
    p.b->setSnappy(true);
    c.send(p);
    auto r = p.b->read(soonish());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.err) << c.name;
  }
}

TEST(Conn, DiallingTheWrongKeyFailsOnBothSides) {
  // A dialler that believes the recipient has another key fails the handshake: the recipient cannot open auth.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Conn a(sv[0]), b(sv[1]);
  auto deadline = Clock::now() + std::chrono::seconds(2);
  auto fb = std::async(std::launch::async, [&] {
    auto r = b.handshake(kKeyB, std::nullopt, deadline);
    // Closing at once lets the dialler, which is waiting for an ack, fail on the closed socket
    // instead of running into its deadline.
    if (!r) b.close();
    return r;
  });
  // The auth is sealed for the public half of kEphB while the listener holds kKeyB, so any valid
  // key other than B's would serve here.
  auto ra = a.handshake(kKeyA, kEphB.publicKey(), deadline);
  auto rb = fb.get();
  EXPECT_FALSE(rb.has_value());
  EXPECT_FALSE(ra.has_value());
}

TEST(Conn, ReadTimesOut) {
  Pair p;
  // Nothing has been sent since the handshake, so only the deadline can end this read. It is kept
  // short because the test waits it out in full.
  auto r = p.b->read(Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "i/o timeout");
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));  // what the peer server tells a read timeout by
}

}  // namespace
}  // namespace eth::p2p::rlpx
