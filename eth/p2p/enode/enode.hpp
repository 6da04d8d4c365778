#pragma once
// Node records as enode URLs: enode://<128 hex digits of the public key>@<ip>:<tcp port>[?discport=<udp port>].
// The hex part is the 64-byte public key without its 0x04 prefix; the node ID used for ordering and
// lookups is its Keccak-256 hash.
#include <cstdint>
#include <string>
#include <string_view>

#include "eth/common/error.hpp"
#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace eth::p2p::enode {

struct Node {
  PublicKey pub{};
  std::string ip;  // textual IPv4 or IPv6 address
  uint16_t tcp = 0;
  uint16_t udp = 0;

  Hash32 id() const;
  // The 128 lower-case hex digits of the URL (the public key without its prefix byte).
  std::string pubHex() const;
  std::string url() const;
  bool operator==(const Node& o) const = default;
};

// Parses a version-4 URL. Errors: "invalid URL scheme, want \"enode\"", "missing node ID or address",
// "invalid public key (<reason>)", "invalid IP address", "invalid port", "invalid discport in query".
// Host names are not resolved: only literal addresses are accepted.
Result<Node> parseV4(std::string_view url);

// True for a literal IPv4 or IPv6 address.
bool isIPAddress(const std::string& s);

// The node record of a key at an address.
Node fromKey(const PrivateKey& key, std::string ip, uint16_t tcp, uint16_t udp);

// The signed node record of EIP-778 under the "v4" identity scheme, in its text form: "enr:" and the
// URL-safe Base64 (no padding) of the RLP list [signature, seq, k, v, ...] with the keys id, ip (or ip6),
// secp256k1 (the compressed public key), tcp and udp (or tcp6, udp6) in key order; a port of 0 is left out.
// Errors: "invalid IP address".
Result<std::string> signedRecord(const PrivateKey& key, const std::string& ip, uint16_t tcp, uint16_t udp,
                                 uint64_t seq = 1);

}  // namespace eth::p2p::enode
