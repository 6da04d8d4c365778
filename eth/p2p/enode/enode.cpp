#include "eth/p2p/enode/enode.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "eth/common/hex.hpp"

namespace eth::p2p::enode {

namespace {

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
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Hash32 Node::id() const { return keccak256(BytesView(pub).subspan(1)); }

std::string Node::pubHex() const { return toHex(BytesView(pub).subspan(1)); }

std::string Node::url() const {
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::string u = "enode://" + pubHex() + "@" + host + ":" + std::to_string(tcp);
  if (udp != tcp) u += "?discport=" + std::to_string(udp);
  return u;
}

Node fromKey(const PrivateKey& key, std::string ip, uint16_t tcp, uint16_t udp) {
  Node n;
  n.pub = key.publicKey();
  n.ip = std::move(ip);
  n.tcp = tcp;
  n.udp = udp;
  return n;
}

Result<Node> parseV4(std::string_view url) {
  constexpr std::string_view kScheme = "enode://";
  if (url.substr(0, kScheme.size()) != kScheme) return fail("invalid URL scheme, want \"enode\"");
  std::string_view rest = url.substr(kScheme.size());
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return fail("missing node ID or address");
  std::string_view idHex = rest.substr(0, at), hostPart = rest.substr(at + 1);

  Node n;
  auto raw = fromHex(idHex);
  if (!raw) return fail("invalid public key (" + raw.error() + ")");
  if (raw->size() != 64) return fail("invalid public key (wrong length, want 128 hex chars)");
  Bytes full{0x04};
  full.insert(full.end(), raw->begin(), raw->end());
  auto pub = UnmarshalPubkey(full);
  if (!pub) return fail("invalid public key (" + pub.error().message + ")");
  n.pub = *pub;

  std::string_view query;
  if (size_t q = hostPart.find('?'); q != std::string_view::npos) {
    query = hostPart.substr(q + 1);
    hostPart = hostPart.substr(0, q);
  }
  std::string_view host, port;
  if (!hostPart.empty() && hostPart.front() == '[') {
    size_t close = hostPart.find(']');
    if (close == std::string_view::npos) return fail("invalid IP address");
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
  n.udp = n.tcp;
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
