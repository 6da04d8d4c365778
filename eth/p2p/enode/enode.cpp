/*
 * Converts a node's public key, address and ports to text and back. parseV4 and Node::url mirror
 * each other: url drops the 0x04 prefix of the key and leaves out a UDP port equal to the TCP one,
 * and parseV4 puts both back, so a parsed node survives printing and parsing again even where the
 * text changes. signedRecord takes a separate path, from the private key straight to a signed
 * record, without building a Node. No state is shared between calls, and the first check that
 * fails decides the error returned.
 */
#include "eth/p2p/enode/enode.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "eth/common/hex.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::enode {

namespace {

// Five characters hold at most 99999, so the value cannot overflow v before the range check.
// from_chars takes no sign or leading space for an unsigned type, and the end pointer must reach
// the end of s, so "-1", "+1" and "80x" all fail. "0" and "00080" pass. out is written only on
// success.
bool parsePort(std::string_view s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool isIPAddress(const std::string& s) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address; IPv4 fills four.
  unsigned char buf[16];
  // inet_pton reads up to the first NUL: "127.0.0.1\0junk" is not an address.
  if (s.find('\0') != std::string::npos) return false;
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Hash32 Node::id() const { return keccak256(BytesView(pub).subspan(1)); }

std::string Node::pubHex() const { return toHex(BytesView(pub).subspan(1)); }

std::string Node::url() const {
  // An IPv6 address has colons of its own, so it is bracketed to keep the port's colon distinct:
  // "::1" and 40304 become "[::1]:40304".
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::string u = "enode://" + pubHex() + "@" + host + ":" + std::to_string(tcp);
  if (udp != tcp) u += "?discport=" + std::to_string(udp);
  return u;
}

// The address is stored as given, without a check; parseV4 is where text is validated.
Node fromKey(const PrivateKey& key, std::string ip, uint16_t tcp, uint16_t udp) {
  Node n;
  n.pub = key.publicKey();
  n.ip = std::move(ip);
  n.tcp = tcp;
  n.udp = udp;
  return n;
}

namespace {

std::string base64Url(BytesView b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is 4n/3 rounded up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3
  // give 4.
  out.reserve((b.size() * 4 + 2) / 3);
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) v |= uint32_t(b[i + 1]) << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    // A short last group has its missing low bytes as zero bits and emits one character more than
    // it has bytes. The single byte 0xff makes v 0xff0000, whose top two six-bit groups are 63 and
    // 48, giving "_w".
    const size_t rest = b.size() - i, chars = rest >= 3 ? 4 : rest + 1;  // no padding
    for (size_t k = 0; k < chars; ++k) out += kAlphabet[(v >> (18 - 6 * k)) & 0x3f];
  }
  return out;
}

}  // namespace

Result<std::string> signedRecord(const PrivateKey& key, const std::string& ip, uint16_t tcp, uint16_t udp, uint64_t seq) {
  unsigned char addr[16];
  size_t addrLen = 0;
  if (inet_pton(AF_INET, ip.c_str(), addr) == 1) addrLen = 4;
  else if (inet_pton(AF_INET6, ip.c_str(), addr) == 1) addrLen = 16;
  else return fail("invalid IP address");
  const bool v6 = addrLen == 16;
  const PublicKey pub = key.publicKey();
  Bytes compressed(33);
  // The compressed form keeps X and replaces Y by its parity. pub is 0x04, X (bytes 1 to 32), Y
  // (bytes 33 to 64), so the lowest bit of pub[64] tells whether Y is odd.
  compressed[0] = (pub[64] & 1) ? 0x03 : 0x02;
  std::copy(pub.begin() + 1, pub.begin() + 33, compressed.begin() + 1);

  // The pairs in key order: id < ip < ip6 < secp256k1 < tcp < tcp6 < udp < udp6.
  std::vector<Bytes> content{rlp::encodeUint(seq), rlp::encodeString("id"), rlp::encodeString("v4"),
                             rlp::encodeString(v6 ? "ip6" : "ip"), rlp::encodeBytes(BytesView(addr, addrLen)),
                             rlp::encodeString("secp256k1"), rlp::encodeBytes(compressed)};
  if (tcp) {
    content.push_back(rlp::encodeString(v6 ? "tcp6" : "tcp"));
    content.push_back(rlp::encodeUint(uint64_t(tcp)));
  }
  if (udp) {
    content.push_back(rlp::encodeString(v6 ? "udp6" : "udp"));
    content.push_back(rlp::encodeUint(uint64_t(udp)));
  }
  // The signature covers the list without itself, so the hash is taken before the signature is
  // inserted at the front. A pair added after this point would not be signed.
  const Hash32 h = keccak256(rlp::encodeList(content));
  auto sig = Sign(BytesView(h), key);
  if (!sig) return std::unexpected(sig.error());
  content.insert(content.begin(), rlp::encodeBytes(BytesView(sig->data(), 64)));  // r || s, no recovery id
  return "enr:" + base64Url(rlp::encodeList(content));
}

Result<Node> parseV4(std::string_view url) {
  constexpr std::string_view kScheme = "enode://";
  // substr clamps to the length of the text, so a URL shorter than the scheme just compares
  // unequal.
  if (url.substr(0, kScheme.size()) != kScheme) return fail("invalid URL scheme, want \"enode\"");
  std::string_view rest = url.substr(kScheme.size());
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return fail("missing node ID or address");
  std::string_view idHex = rest.substr(0, at), hostPart = rest.substr(at + 1);

  Node n;
  auto raw = fromHex(idHex);
  if (!raw) return fail("invalid public key (" + raw.error() + ")");
  if (raw->size() != 64) return fail("invalid public key (wrong length, want 128 hex chars)");
  // The URL carries only X and Y; UnmarshalPubkey gets them with the uncompressed-point prefix
  // back in front, and rejects 64 bytes that are no valid key.
  Bytes full{0x04};
  full.insert(full.end(), raw->begin(), raw->end());
  auto pub = UnmarshalPubkey(full);
  if (!pub) return fail("invalid public key (" + pub.error().message + ")");
  n.pub = *pub;

  std::string_view query;
  // The query is cut off first, otherwise "?discport=..." would be taken as part of the port.
  if (size_t q = hostPart.find('?'); q != std::string_view::npos) {
    query = hostPart.substr(q + 1);
    hostPart = hostPart.substr(0, q);
  }
  std::string_view host, port;
  if (!hostPart.empty() && hostPart.front() == '[') {
    size_t close = hostPart.find(']');
    if (close == std::string_view::npos) return fail("invalid IP address");
    // In "[::1]:40304" the closing bracket is at index 4, so three characters from index 1 give
    // "::1", and what follows must begin with the port's colon.
    host = hostPart.substr(1, close - 1);
    std::string_view after = hostPart.substr(close + 1);
    if (after.empty() || after.front() != ':') return fail("invalid port");
    port = after.substr(1);
  } else {
    size_t colon = hostPart.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid port");
    host = hostPart.substr(0, colon);
    port = hostPart.substr(colon + 1);
  }
  n.ip = std::string(host);
  if (!isIPAddress(n.ip)) return fail("invalid IP address");
  if (!parsePort(port, n.tcp)) return fail("invalid port");
  // The UDP port starts out equal to the TCP port; a discport below overrides it.
  n.udp = n.tcp;
  // Each round takes the text up to the next '&'; without one, the rest is the last parameter and
  // query becomes empty, which ends the loop. Parameters other than discport are ignored, and a
  // repeated discport leaves the last value.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.substr(0, 9) == "discport=") {
      if (!parsePort(kv.substr(9), n.udp)) return fail("invalid discport in query");
    }
  }
  return n;
}

}  // namespace eth::p2p::enode
