/*
 * Turns a header into the bytes its signer signed and recovers that signer from the seal in the
 * last 65 bytes of the extra-data. Recovery hashes the seal-less encoding, and successful results
 * are kept in the optional cache. Checkpoint headers also carry a signer list, which is cut out by
 * position.
 */
#include "src/consensus/clique/seal.hpp"

#include <algorithm>

#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/rlp/rlp.hpp"

namespace vyn::consensus::clique {

Bytes encodeSigHeader(const Header& h) {
  // A header too short to hold a seal signs its extra-data as empty (such a header never verifies).
  size_t extraLen = h.extra.size() >= extraSeal ? h.extra.size() - extraSeal : 0;
  eth::rlp::Encoder e(600);
  size_t m = e.beginList();
  // The field order is part of the signed message: changing it changes the hash and so the
  // recovered address.
  e.hash(h.parentHash).hash(h.uncleHash).address(h.coinbase).hash(h.root).hash(h.txHash).hash(h.receiptHash);
  e.bytes(BytesView(h.bloom.data(), h.bloom.size()));
  e.uint(h.difficulty).uint(h.number).uint(h.gasLimit).uint(h.gasUsed).uint(h.time);
  e.bytes(BytesView(h.extra.data(), extraLen));
  e.hash(h.mixDigest).bytes(BytesView(h.nonce.data(), h.nonce.size()));
  e.endList(m);
  return e.take();
}

eth::Hash SealHash(const Header& header) { return eth::keccak256(encodeSigHeader(header)); }

Result<Address> ecrecover(const Header& header, SignerCache* sigcache) {
  eth::Hash hash = header.hash();
  if (sigcache) {
    // A hit returns before the length check and the costly recovery. Failures are not stored, so
    // they are worked out again each time.
    if (auto a = sigcache->get(hash)) return *a;
  }
  if (header.extra.size() < extraSeal) return eth::fail(errMissingSignature);
  BytesView sig(header.extra.data() + header.extra.size() - extraSeal, extraSeal);
  auto seal = SealHash(header);
  auto signer = eth::SigToAddress(seal.view(), sig);
  if (!signer) return std::unexpected(signer.error());
  if (sigcache) sigcache->add(hash, *signer);
  return *signer;
}

std::vector<Address> checkpointSigners(const Header& header) {
  std::vector<Address> out;
  // This check also keeps the unsigned subtraction below from wrapping.
  if (header.extra.size() < extraVanity + extraSeal) return out;
  // Division drops a trailing partial address: 45 bytes between vanity and seal yield two 20-byte
  // addresses.
  size_t n = (header.extra.size() - extraVanity - extraSeal) / Address::kLength;
  for (size_t i = 0; i < n; ++i) {
    Address a;
    std::copy_n(header.extra.begin() + extraVanity + i * Address::kLength, Address::kLength, a.begin());
    out.push_back(a);
  }
  return out;
}

}  // namespace vyn::consensus::clique
