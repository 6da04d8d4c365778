/*
 * Encodes, decodes, signs and prices legacy transactions. The six payload fields are written by
 * one helper for both the full encoding and the signing hash, so the two cannot drift apart. V
 * ties the rest together: signing stores the recovery id and chain id in it, and sender recovery
 * reads them back to choose the rule, rebuild the hash and recover the address. Errors travel as
 * results, with the failing field named while decoding.
 */
#include "eth/types/transaction.hpp"

#include <atomic>
#include <cstring>

#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth {
namespace {

// Writes items into a list the caller has already opened, so the caller can append the signature
// or chain id before closing it.
void encodePayload(rlp::Encoder& e, const Transaction& tx) {
  e.uint(tx.nonce).uint(tx.gasPrice).uint(tx.gas);
  // A creation still writes an item here, an empty string, which keeps the field count fixed;
  // decode turns it back into no address.
  if (tx.to)
    e.address(*tx.to);
  else
    e.bytes({});
  e.uint(tx.value).bytes(tx.data);
}

// Prefixes a field's decoding error with the field's name, so callers see which value was wrong.
template <class T>
Result<T> field(Result<T> r, const char* name) {
  if (!r) return fail(r.error().message + " (transaction " + name + ")");
  return r;
}

}  // namespace

Bytes Transaction::encode() const {
  rlp::Encoder e(data.size() + 160);
  size_t m = e.beginList();
  encodePayload(e, *this);
  e.uint(v).uint(r).uint(s);
  e.endList(m);
  return e.take();
}

Hash Transaction::hash() const { return keccak256(encode()); }

Result<Transaction> Transaction::decode(BytesView in) {
  if (in.empty()) return fail("typed transaction too short");
  // Tested before the list is opened, so a typed envelope gets its own error instead of a general
  // RLP one.
  if (in[0] < 0x80) return fail(kErrTxTypeNotSupported);
  auto lr = rlp::ListReader::open(in);
  if (!lr) return std::unexpected(lr.error());
  Transaction tx;
  auto nonce = field(lr->uint64(), "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  tx.nonce = *nonce;
  auto price = field(lr->uint256v(), "gas price");
  if (!price) return std::unexpected(price.error());
  tx.gasPrice = *price;
  auto gas = field(lr->uint64(), "gas");
  if (!gas) return std::unexpected(gas.error());
  tx.gas = *gas;
  auto to = field(lr->bytes(), "to");
  if (!to) return std::unexpected(to.error());
  if (!to->empty()) {
    if (to->size() != 20)
      return fail(std::string(to->size() < 20 ? "rlp: input string too short for address"
                                              : "rlp: input string too long for address") +
                  " (transaction to)");
    tx.to = BytesToAddress(*to);
  }
  auto value = field(lr->uint256v(), "value");
  if (!value) return std::unexpected(value.error());
  tx.value = *value;
  auto data = field(lr->bytes(), "data");
  if (!data) return std::unexpected(data.error());
  tx.data.assign(data->begin(), data->end());
  auto v = field(lr->uint256v(), "v");
  if (!v) return std::unexpected(v.error());
  auto r = field(lr->uint256v(), "r");
  if (!r) return std::unexpected(r.error());
  auto s = field(lr->uint256v(), "s");
  if (!s) return std::unexpected(s.error());
  tx.v = *v;
  tx.r = *r;
  tx.s = *s;
  // Nine fields have been read by now; this refuses anything left over.
  if (auto f = lr->finish(); !f) return std::unexpected(f.error());
  return tx;
}

// An unsigned transaction, with V still 0, also counts as protected here.
bool Transaction::isProtected() const { return !(v == uint256(27) || v == uint256(28)); }

std::optional<uint256> Transaction::chainId() const {
  if (!isProtected()) return std::nullopt;
  // Avoids wrapping the unsigned subtraction below.
  if (v < uint256(35)) return uint256(0);
  // The shift drops the recovery id: V 37 and 38 both give chain 1.
  return (v - uint256(35)) >> 1;
}

Signer Signer::forTransaction(const Transaction& tx) {
  if (!tx.isProtected()) return homestead();
  return Signer(tx.chainId());
}

Hash Signer::sigHash(const Transaction& tx) const {
  rlp::Encoder e(tx.data.size() + 120);
  size_t m = e.beginList();
  encodePayload(e, tx);
  // Without a chain id the list stays at six items, which is the Homestead hash.
  if (chainId_) e.uint(*chainId_).uint(0).uint(0);
  e.endList(m);
  return keccak256(e.out());
}

namespace {
std::atomic<uint64_t> gSenderRecoveries{0};
}  // namespace

Result<Address> Signer::sender(const Transaction& tx) const {
  uint256 base(27);
  const Signer* rule = this;
  // An EIP-155 signer falls back to this rule for V 27/28, whose hash must leave the chain id out.
  Signer plain = homestead();
  if (tx.isProtected()) {
    // Only an EIP-155 signer of the same chain accepts a protected transaction; V below 35 carries no chain.
    if (!chainId_ || tx.v < uint256(35) || *tx.chainId() != *chainId_) return fail(kErrInvalidChainId);
    base = *chainId_ * uint256(2) + uint256(35);
  } else {
    rule = &plain;
  }
  // For chain 1 the base is 37, so V 38 gives recovery id 1.
  uint256 recid = tx.v - base;
  auto r = tx.r.toBytes32(), s = tx.s.toBytes32();
  if (!recid.fitsU64() || recid.low64() > 1 || !ValidateSignatureValues(uint8_t(recid.low64()), r, s, true))
    return fail(kErrInvalidSig);
  Signature sig;
  std::memcpy(sig.data(), r.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  sig[64] = uint8_t(recid.low64());
  Hash h = rule->sigHash(tx);
  // Counted before the recovery runs, so failed recoveries count too, while signatures refused
  // above do not.
  gSenderRecoveries.fetch_add(1, std::memory_order_relaxed);
  return SigToAddress(h, sig);
}

uint64_t senderRecoveries() { return gSenderRecoveries.load(std::memory_order_relaxed); }

Result<Transaction> Signer::withSignature(Transaction tx, BytesView sig) const {
  if (sig.size() != kSignatureLength) return fail("wrong size for signature: got " + std::to_string(sig.size()) + ", want 65");
  tx.r = uint256::fromBigEndian(sig.subspan(0, 32));
  tx.s = uint256::fromBigEndian(sig.subspan(32, 32));
  uint256 recid(sig[64]);
  // With recovery id 1 this gives 28 under Homestead and 38 for chain 1.
  tx.v = chainId_ ? *chainId_ * uint256(2) + uint256(35) + recid : uint256(27) + recid;
  return tx;
}

Result<Transaction> Signer::sign(Transaction tx, const PrivateKey& key) const {
  // The hash ignores V, R and S, so signing an already signed transaction simply replaces its
  // signature.
  auto sig = Sign(sigHash(tx), key);
  if (!sig) return std::unexpected(sig.error());
  return withSignature(std::move(tx), *sig);
}

// The chain id comes from the transaction itself, so this does not tie it to a particular chain;
// for that, call sender on a signer made for the chain.
Result<Address> recoverSender(const Transaction& tx) { return Signer::forTransaction(tx).sender(tx); }

Result<uint64_t> IntrinsicGas(BytesView data, bool contractCreation, bool homestead, bool istanbul) {
  uint64_t gas = contractCreation && homestead ? 53000 : 21000;
  uint64_t nz = 0;
  for (auto b : data) nz += b != 0;
  uint64_t z = data.size() - nz;
  constexpr uint64_t kMax = ~0ULL;
  const uint64_t nzGas = istanbul ? 16 : 68;
  // Dividing the remaining room tests the product without computing it, so the check itself cannot
  // overflow. Example: a call with two nonzero bytes and one zero byte under Istanbul costs 21000
  // + 32 + 4 = 21036.
  if ((kMax - gas) / nzGas < nz) return fail("gas uint64 overflow");
  gas += nz * nzGas;
  if ((kMax - gas) / 4 < z) return fail("gas uint64 overflow");
  gas += z * 4;
  return gas;
}

}  // namespace eth
