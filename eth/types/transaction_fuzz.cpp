// Transaction decoding (as it comes from peers and eth_sendRawTransaction): a decoded transaction encodes
// back to its own bytes, and its sender recovery fails cleanly or gives an address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "eth/types/transaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eth::BytesView in(data, size);
  auto tx = eth::Transaction::decode(in);
  if (!tx) return 0;
  // Decoding is strict: only the canonical form of exactly one transaction is accepted.
  if (tx->encode() != eth::Bytes(in.begin(), in.end())) std::abort();
  auto again = eth::Transaction::decode(tx->encode());
  if (!again || !(*again == *tx)) std::abort();
  (void)tx->hash();
  (void)tx->chainId();
  (void)tx->isProtected();
  (void)eth::IntrinsicGas(tx->data, tx->isContractCreation());
  (void)eth::recoverSender(*tx);
  (void)eth::Signer::eip155(955101).sender(*tx);
  return 0;
}
