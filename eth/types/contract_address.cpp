/*
 * Derives both kinds of contract address by hashing the creation inputs with Keccak-256 and
 * keeping the last 20 of the 32 bytes.
 */
#include "eth/types/contract_address.hpp"

#include <cstring>

#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth {

Address CreateAddress(const Address& sender, uint64_t nonce) {
  rlp::Encoder e(40);
  size_t m = e.beginList();
  e.address(sender).uint(nonce);
  e.endList(m);
  Hash32 h = keccak256(e.out());
  return BytesToAddress(BytesView(h.data() + 12, 20));
}

Address CreateAddress2(const Address& sender, const Hash& salt, const Hash& initCodeHash) {
  // Packed without lengths: the marker at 0, sender at 1, salt at 21, code hash at 53, 85 bytes in
  // total.
  uint8_t buf[1 + 20 + 32 + 32] = {0xff};
  std::memcpy(buf + 1, sender.data(), 20);
  std::memcpy(buf + 21, salt.data(), 32);
  std::memcpy(buf + 53, initCodeHash.data(), 32);
  Hash32 h = keccak256(BytesView(buf, sizeof buf));
  return BytesToAddress(BytesView(h.data() + 12, 20));
}

}  // namespace eth
