/*
 * Computes one-time passwords, PINs and ticket ids from key material derived per definition, and
 * finds the ordinal behind a presented password. Issuing and searching share one path: ordBlock
 * turns an ordinal into a counter block, and passwordMaker encrypts it, mixes in the context hash,
 * encodes and cuts. findPasswordOrd first tries to undo that path, then asks a cached index, and
 * walks ordinals where neither settles it. The index cache is shared between calls: one mutex
 * guards its list, and each index has its own. Key, context and sensitivity must match between
 * issue and search, or the passwords differ.
 */
#include "src/otp/codes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "eth/common/keccak.hpp"
#include "src/crypto/secp_keys.hpp"
#include "src/otp/params.hpp"
#include "src/otp/pin.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::otp {

namespace enc = util::encoding;

KeyBytes::~KeyBytes() {
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(aes.data(), aes.size());
  OPENSSL_cleanse(seed.data(), seed.size());
}

errors::Result<KeyBytes> getKeyBytes(std::string_view idStr, const auth::SecpTrustProvider& tp) {
  auto key = crypto::DeriveSecp256k1SymmetricKey(idStr, [&tp](eth::BytesView p) { return tp.ECDH(p); });
  if (!key) return std::unexpected(key.error());
  // The copies below read bytes 0 to 23, so 24 is the least length that keeps them in range.
  if (key->size() < 24) return std::unexpected(Fail("should not happen - generated key is assumed to be 32 bytes"));
  KeyBytes kb;
  std::copy_n(key->begin(), 16, kb.aes.begin());
  std::copy_n(key->begin() + 16, 8, kb.seed.begin());
  // kb wipes itself on destruction, but this buffer holds the same bytes plus the rest of the
  // derived key and needs its own wipe.
  OPENSSL_cleanse(key->data(), key->size());
  return kb;
}

namespace {

// AES-128 on single blocks under one key (the counter-mode keystream of one block is the encryption of
// the counter block).
class aesBlock {
 public:
  // Padding is off because each call handles exactly one block: with padding on, a decrypting
  // update holds back the last block and would report 0 bytes instead of 16. A failed setup leaves
  // ok_ false, which makes apply return false.
  aesBlock(const Block16& key, bool decrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    ok_ = ctx_ && EVP_CipherInit_ex(ctx_, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, decrypt ? 0 : 1) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
  }
  ~aesBlock() { EVP_CIPHER_CTX_free(ctx_); }
  // The context is owned by one object; a copy would free it twice.
  aesBlock(const aesBlock&) = delete;
  aesBlock& operator=(const aesBlock&) = delete;

  // False only when the cipher library fails (it does not for a 16-byte key).
  bool apply(const Block16& in, Block16& out) {
    int n = 0;
    return ok_ && EVP_CipherUpdate(ctx_, out.data(), &n, in.data(), 16) == 1 && n == 16;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool ok_ = false;
};

// An empty context is not hashed, since Keccak-256 of nothing is not zero; the zero block makes
// the later XOR a no-op.
Block16 plaintextOf(eth::BytesView contextBytes) {
  Block16 p{};
  if (!contextBytes.empty()) {
    auto h = eth::keccak256(contextBytes);
    std::copy_n(h.begin(), 16, p.begin());
  }
  return p;
}

// A sensitivity above the text length leaves the text whole: 22 characters with sensitivity 30
// stay 22, with 8 they become 8. Negative values count as 0, which also keeps the unsigned casts
// from turning them into huge lengths.
std::string cut(std::string text, int64_t sensitivity) {
  if (sensitivity < 0) sensitivity = 0;
  if (text.size() >= uint64_t(sensitivity)) text.resize(size_t(sensitivity));
  return text;
}

// The passwords of one key and context, one block after the other.
class passwordMaker {
 public:
  // The AES key setup and the context hash are done once here, so that walking many ordinals costs
  // one block encryption and one encoding for each.
  passwordMaker(const Block16& key, eth::BytesView contextBytes, int64_t sensitivity)
      : aes_(key, false), plain_(plaintextOf(contextBytes)), sensitivity_(sensitivity) {}

  std::string full(const Block16& block) {
    Block16 ks{};
    aes_.apply(block, ks);
    // Starting from ks = AES(block), the result is AES(block) xor P; invert relies on XOR being
    // its own inverse to get AES(block) back.
    for (int i = 0; i < 16; ++i) ks[i] ^= plain_[i];
    return enc::Base58Encode(enc::BytesView(ks.data(), ks.size()));
  }
  std::string of(const Block16& block) { return cut(full(block), sensitivity_); }

 private:
  aesBlock aes_;
  Block16 plain_;
  int64_t sensitivity_;
};

}  // namespace

// Ordinal 300 (0x012C) gives bytes 2C 01 and then zeros. Bytes 4 to 15 stay zero, and invert uses
// that to reject blocks that are not ordinals.
Block16 ordBlock(uint32_t ord) {
  Block16 b{};
  b[0] = uint8_t(ord);
  b[1] = uint8_t(ord >> 8);
  b[2] = uint8_t(ord >> 16);
  b[3] = uint8_t(ord >> 24);
  return b;
}

std::string genPasswordInternal(const Block16& ivBytes, int64_t sensitivity, const Block16& key,
                                eth::BytesView contextBytes) {
  return passwordMaker(key, contextBytes, sensitivity).of(ivBytes);
}

std::string genOrdPassword(uint32_t ord, int64_t sensitivity, const Block16& key, eth::BytesView contextBytes) {
  return genPasswordInternal(ordBlock(ord), sensitivity, key, contextBytes);
}

// Replays the generator from its seed on each call, so the cost grows with ord. pinDigits must be
// at most 9: 10^9 fits the 32-bit modulus, 10^10 does not.
uint32_t getPINFromOrd(uint32_t ord, const std::array<uint8_t, 8>& seedBytes, int64_t pinDigits) {
  uint64_t s = 0;
  // The first seed byte becomes the most significant one.
  for (uint8_t b : seedBytes) s = (s << 8) | b;
  PinRng rng{int64_t(s)};
  uint64_t v = 0;
  // The counter is 64 bits wide so that the loop also ends for the largest 32-bit ord, where a
  // 32-bit counter would wrap to 0 and go on.
  for (uint64_t i = 0; i <= ord; ++i) v = rng.Draw();
  uint32_t modulus = 1;
  for (int64_t i = 0; i < pinDigits; ++i) modulus *= 10;
  // With pinDigits 4 the modulus is 10000; with 0 it is 1, so the PIN is 0.
  return uint32_t(v >> 31) % modulus;
}

// Pads but never cuts: 42 with 4 digits gives "0042", while a longer number stays as it is. The
// size check keeps the unsigned subtraction from wrapping.
std::string formatPIN(uint32_t pin, int64_t pinDigits) {
  std::string s = std::to_string(pin);
  if (int64_t(s.size()) < pinDigits) s.insert(0, size_t(pinDigits) - s.size(), '0');
  return s;
}

// One derivation serves both results: the AES part makes the password and the seed part the PIN,
// for the same ordinal.
errors::Result<std::pair<std::string, uint32_t>> generatePasswordAndPIN(uint32_t ord, std::string_view otpIdStr,
                                                                        eth::BytesView contextBytes,
                                                                        const auth::SecpTrustProvider& tp,
                                                                        int64_t sensitivity, int64_t pinDigits) {
  auto kb = getKeyBytes(otpIdStr, tp);
  if (!kb) return std::unexpected(kb.error());
  return std::pair{genOrdPassword(ord, sensitivity, kb->aes, contextBytes), getPINFromOrd(ord, kb->seed, pinDigits)};
}

std::string genTIDPrefix(std::string_view otpId, std::string_view ident, size_t sz) {
  std::string text;
  text.reserve(otpId.size() + 1 + ident.size());
  text.append(otpId).append(":").append(ident);
  auto h = eth::keccak256(text);
  // The hash has 32 bytes, so a larger sz is clamped to it.
  return enc::Base58Encode(enc::BytesView(h.data(), std::min(sz, h.size())));
}

std::string genTIDSuffix(uint32_t ordHigh, uint32_t ordLow) {
  uint8_t b[8] = {uint8_t(ordHigh >> 24), uint8_t(ordHigh >> 16), uint8_t(ordHigh >> 8), uint8_t(ordHigh),
                  uint8_t(ordLow >> 24),  uint8_t(ordLow >> 16),  uint8_t(ordLow >> 8),  uint8_t(ordLow)};
  // An xord of 2^32 splits into high 1 and low 0 and encodes 00 00 00 01 as "1112"; an xord of 5
  // encodes eight bytes, seven of them zero, as "11111116".
  return enc::Base58Encode(enc::BytesView(b, ordLow == 0 ? 4 : 8));
}

std::string genTID(std::string_view otpId, std::string_view ident, uint64_t xord) {
  return genTIDPrefix(otpId, ident, 10) + "." + genTIDSuffix(uint32_t(xord >> 32), uint32_t(xord));
}

errors::Result<std::string> genTIDPassword(std::string_view tid, int64_t sensitivity, const Block16& key,
                                           eth::BytesView contextBytes) {
  std::string text;
  text.reserve(tid.size());
  // The dot is not a Base58 character. Without it, prefix and suffix decode as one number, so the
  // result is not the two parts' bytes joined.
  for (char c : tid)
    if (c != '.') text.push_back(c);
  auto decoded = enc::Base58Decode(text);
  if (!decoded) return std::unexpected(Fail(decoded.error()));
  Block16 block{};
  if (decoded->size() > 16) {
    auto h = eth::keccak256(eth::BytesView(decoded->data(), decoded->size()));
    std::copy_n(h.begin(), 16, block.begin());
  } else {
    // A shorter id fills the front of the block and leaves the rest zero.
    std::copy(decoded->begin(), decoded->end(), block.begin());
  }
  return genPasswordInternal(block, sensitivity, key, contextBytes);
}

namespace {

errors::Err notFound() { return Fail("provided password is invalid - ordinal not found"); }

// A whole (uncut) password gives its block back: decode, remove the context's plaintext, decrypt. Only a
// password shorter than the sensitivity is surely uncut, and an uncut password belongs to one ordinal alone.
std::optional<uint32_t> invert(std::string_view password, uint32_t maxOrd, int64_t sensitivity, const Block16& key,
                               eth::BytesView contextBytes) {
  if (int64_t(password.size()) >= sensitivity) return std::nullopt;
  auto decoded = enc::Base58Decode(password);
  if (!decoded || decoded->size() != 16) return std::nullopt;
  Block16 ks{}, block{};
  const Block16 plain = plaintextOf(contextBytes);
  // Removing the plaintext leaves AES(key, block), which the decryption below turns back into the
  // counter block.
  for (int i = 0; i < 16; ++i) ks[i] = (*decoded)[i] ^ plain[i];
  aesBlock dec(key, true);
  if (!dec.apply(ks, block)) return std::nullopt;
  // An ordinal block has zeros from byte 4 on; other content means the password was not made from
  // an ordinal under this key and context.
  if (std::any_of(block.begin() + 4, block.end(), [](uint8_t b) { return b != 0; })) return std::nullopt;
  const uint32_t ord =
      uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 | uint32_t(block[3]) << 24;
  if (ord >= maxOrd) return std::nullopt;
  // Making the password again holds this path to the same byte-for-byte match as the index and the
  // walk.
  if (genOrdPassword(ord, sensitivity, key, contextBytes) != password) return std::nullopt;
  return ord;
}

// Ordinals by a keyed 64-bit digest of their password, first ordinal per digest.
struct ordIndex {
  // Guards built and first.
  std::mutex mu;
  // Ordinals 0 to built - 1 have been entered.
  uint32_t built = 0;
  std::unordered_map<uint64_t, uint32_t> first;
};

constexpr size_t kMaxIndexes = 16;
constexpr uint32_t kMaxIndexedOrds = 1u << 20;

uint64_t digestOf(const Block16& key, std::string_view password) {
  eth::Keccak256 k;
  k.update(eth::BytesView(key.data(), key.size()));
  k.update(eth::asBytes(password));
  auto h = k.finish();
  uint64_t v = 0;
  // Host byte order is enough, because digests are only compared within this process.
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

// A least-recently-used list, newest first. Callers get shared ownership, so an index dropped from
// the list stays alive while a search still uses it.
class ordIndexCache {
 public:
  std::shared_ptr<ordIndex> get(const eth::Hash32& id) {
    std::lock_guard g(mu_);
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->first == id) {
        // splice relinks the node without moving its contents, so the iterator is still good for
        // the return.
        lru_.splice(lru_.begin(), lru_, it);
        return it->second;
      }
    }
    lru_.emplace_front(id, std::make_shared<ordIndex>());
    if (lru_.size() > kMaxIndexes) lru_.pop_back();
    return lru_.front().second;
  }

 private:
  std::mutex mu_;
  std::list<std::pair<eth::Hash32, std::shared_ptr<ordIndex>>> lru_;
};

ordIndexCache& indexCache() {
  static ordIndexCache c;
  return c;
}

// Covers from up to but not including to, in rising order, so the lowest match wins; an empty
// range ends in the not-found error.
errors::Result<uint32_t> scan(std::string_view password, uint32_t from, uint32_t to, int64_t sensitivity,
                              const Block16& key, eth::BytesView contextBytes) {
  passwordMaker pm(key, contextBytes, sensitivity);
  for (uint32_t n = from; n < to; ++n)
    if (pm.of(ordBlock(n)) == password) return n;
  return std::unexpected(notFound());
}

}  // namespace

errors::Result<uint32_t> findPasswordOrdLinear(std::string_view password, uint32_t maxOrd, int64_t sensitivity,
                                               const Block16& key, eth::BytesView contextBytes) {
  return scan(password, 0, maxOrd, sensitivity, key, contextBytes);
}

errors::Result<uint32_t> findPasswordOrd(std::string_view password, uint32_t maxOrd, int64_t sensitivity,
                                         const Block16& key, eth::BytesView contextBytes) {
  // Leaves before the cache is touched, so a definition with nothing issued cannot push out a
  // useful index.
  if (maxOrd == 0) return std::unexpected(notFound());
  if (auto ord = invert(password, maxOrd, sensitivity, key, contextBytes)) return *ord;

  // The index of this key, context and sensitivity; its identity is a digest, never the key itself.
  eth::Keccak256 idh;
  idh.update(eth::BytesView(key.data(), key.size()));
  uint8_t sen[8];
  for (int i = 0; i < 8; ++i) sen[i] = uint8_t(uint64_t(sensitivity) >> (8 * i));
  // Key and sensitivity have fixed widths (16 and 8 bytes) and the context comes last, so
  // different inputs cannot run together into the same hashed text.
  idh.update(eth::BytesView(sen, 8));
  idh.update(contextBytes);
  auto index = indexCache().get(idh.finish());

  const uint32_t indexed = std::min(maxOrd, kMaxIndexedOrds);
  // Held until return, so searches on one index wait for each other while other definitions go on.
  std::lock_guard g(index->mu);
  if (index->built < indexed) {
    passwordMaker pm(key, contextBytes, sensitivity);
    index->first.reserve(indexed);
    // Only the missing ordinals are added: an index built for 300 and asked for 500 enters 300 to
    // 499. emplace keeps an existing entry, so with rising n the lowest ordinal stays.
    for (uint32_t n = index->built; n < indexed; ++n) index->first.emplace(digestOf(key, pm.of(ordBlock(n))), n);
    index->built = indexed;
  }
  auto it = index->first.find(digestOf(key, password));
  // An earlier call with a larger maxOrd may have entered ordinals that lie outside this one's
  // range.
  if (it != index->first.end() && it->second < maxOrd) {
    if (genOrdPassword(it->second, sensitivity, key, contextBytes) == password) return it->second;
    // Two passwords with one digest: fall back to the plain walk.
    return scan(password, 0, maxOrd, sensitivity, key, contextBytes);
  }
  // Ordinals from 2^20 on are not indexed and are walked on each such search.
  if (maxOrd > indexed) return scan(password, indexed, maxOrd, sensitivity, key, contextBytes);
  return std::unexpected(notFound());
}

errors::Result<uint32_t> verifyNTP(std::string_view otpIdStr, eth::BytesView contextBytes,
                                   const auth::SecpTrustProvider& tp, int64_t sensitivity, uint32_t maxOrd,
                                   std::string_view password) {
  auto kb = getKeyBytes(otpIdStr, tp);
  if (!kb) return std::unexpected(kb.error());
  return findPasswordOrd(password, maxOrd, sensitivity, kb->aes, contextBytes);
}

}  // namespace vyn::otp
