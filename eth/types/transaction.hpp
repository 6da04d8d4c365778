#pragma once
// Legacy (untyped) transactions: their RLP form and hash, the Homestead and EIP-155 signing rules, and
// sender recovery. Typed transactions (an envelope whose first byte is below 0x80) are refused, as the
// chain's rules (Istanbul) do not know them.
#include <cstdint>
#include <optional>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace eth {

inline constexpr const char* kErrTxTypeNotSupported = "transaction type not supported";
inline constexpr const char* kErrInvalidSig = "invalid transaction v, r, s values";
inline constexpr const char* kErrInvalidChainId = "invalid chain id for signer";

struct Transaction {
  uint64_t nonce = 0;
  uint256 gasPrice;
  uint64_t gas = 0;
  std::optional<Address> to;  // none: contract creation
  uint256 value;
  Bytes data;
  uint256 v, r, s;

  // The signed RLP list [nonce, gasPrice, gas, to, value, data, v, r, s].
  Bytes encode() const;
  Hash hash() const;
  // Strict decoding of exactly one legacy transaction; a typed envelope fails with kErrTxTypeNotSupported.
  static Result<Transaction> decode(BytesView in);

  bool isContractCreation() const { return !to.has_value(); }
  // Signed under EIP-155 (V is neither 27 nor 28).
  bool isProtected() const;
  // The chain id V carries: (V-35)/2 for protected transactions, nullopt for V 27/28.
  std::optional<uint256> chainId() const;
  bool operator==(const Transaction&) const = default;
};

// A signing rule. Homestead: the hash covers the six payload fields, V = 27 + recovery id. EIP-155: the hash
// also covers [chainId, 0, 0], V = 35 + 2*chainId + recovery id; such a signer also accepts V 27/28
// transactions (signed without a chain id).
class Signer {
 public:
  static Signer homestead() { return Signer(std::nullopt); }
  static Signer eip155(uint64_t chainId) { return Signer(uint256(chainId)); }
  static Signer eip155(const uint256& chainId) { return Signer(chainId); }
  // The rule a transaction was signed with, read from its V: 27/28 Homestead, else EIP-155 with (V-35)/2.
  static Signer forTransaction(const Transaction& tx);

  bool isEip155() const { return chainId_.has_value(); }
  const std::optional<uint256>& chainId() const { return chainId_; }

  // The hash that is signed.
  Hash sigHash(const Transaction& tx) const;
  // The sender's address. Errors: kErrInvalidChainId, kErrInvalidSig (values out of range, S above n/2)
  // and the recovery's own errors.
  Result<Address> sender(const Transaction& tx) const;
  // tx with V, R, S set from a 65-byte R || S || recovery-id signature over sigHash(tx).
  Result<Transaction> withSignature(Transaction tx, BytesView sig) const;
  Result<Transaction> sign(Transaction tx, const PrivateKey& key) const;

 private:
  explicit Signer(std::optional<uint256> chainId) : chainId_(std::move(chainId)) {}
  std::optional<uint256> chainId_;
};

// Sender with the rule V selects (see Signer::forTransaction).
Result<Address> recoverSender(const Transaction& tx);

// Signature recoveries this process has made (Signer::sender calls that got as far as the curve), for tests
// and benchmarks that show where senders are recovered.
uint64_t senderRecoveries();

// Gas charged before execution: 21000 (53000 for a creation from Homestead on), 4 per zero data byte, 16 per
// other byte from Istanbul on (68 before). Fails with "gas uint64 overflow" when it does not fit 64 bits.
Result<uint64_t> IntrinsicGas(BytesView data, bool contractCreation, bool homestead = true, bool istanbul = true);

}  // namespace eth
