/*
 * Renders a peer server's state as JSON text and serves it, with four calls that change its peers,
 * under the "admin" RPC namespace. Scalar fields go through an order-keeping JSON type, while the
 * protocols' own texts are spliced in at the end without being parsed. The RPC handlers hold weak
 * references and lock them per call, so registering the API does not keep the server alive.
 */
#include "eth/p2p/service/admin.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"

namespace eth::p2p {

namespace {

using Json = nlohmann::ordered_json;

// Closes obj's JSON text with a "protocols" member made of already formed JSON texts.
std::string withProtocols(const Json& obj, const std::vector<std::pair<std::string, std::string>>& protocols) {
  // obj must be a JSON object, since its last character is dropped as the brace. For example
  // {"id":"ab"} with test and {"network":7} becomes
  // {"id":"ab","protocols":{"test":{"network":7}}}.
  std::string out = obj.dump();
  out.pop_back();  // the closing brace
  out += std::string(obj.empty() ? "" : ",") + "\"protocols\":{";
  // Names are quoted and escaped here, but the second strings go in verbatim: an empty or
  // malformed one would break the whole document, so callers replace empty ones first.
  for (size_t i = 0; i < protocols.size(); ++i)
    out += (i ? "," : "") + Json(protocols[i].first).dump() + ":" + protocols[i].second;
  return out + "}}";
}

// "ip:port" into the record of a peer's key at that address.
enode::Node nodeAt(const PublicKey& pub, const std::string& addr) {
  enode::Node n;
  n.pub = pub;
  size_t colon = addr.rfind(':');
  n.ip = colon == std::string::npos ? addr : addr.substr(0, colon);
  unsigned port = 0;
  // 65536 marks a bad port and sticks: a non-digit or a value past 65535 leads to it, and no later
  // digit leaves it, so the sum cannot overflow. "80a" and "70000" both end as port 0, as does a
  // missing port.
  if (colon != std::string::npos)
    for (char c : addr.substr(colon + 1)) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + unsigned(c - '0') : 65536;
  n.tcp = n.udp = port < 65536 ? uint16_t(port) : 0;
  return n;
}

std::string peerJson(const std::shared_ptr<Peer>& p) {
  Json o;
  o["enode"] = nodeAt(p->pub(), p->remoteAddr()).url();
  o["id"] = toHex(BytesView(p->id()));
  o["name"] = p->name();
  Json caps = Json::array();
  for (const auto& c : p->caps()) caps.push_back(c.str());
  o["caps"] = caps;
  o["network"] = Json{{"localAddress", p->localAddr()},
                      {"remoteAddress", p->remoteAddr()},
                      {"inbound", p->inbound()},
                      {"trusted", p->trusted()},
                      {"static", p->isStatic()}};
  std::vector<std::pair<std::string, std::string>> protocols;
  for (const auto* proto : p->protocols()) {
    // The placeholders carry their own quotes because withProtocols expects JSON text. Empty text
    // from peerInfo means there is nothing to show for this peer yet.
    std::string info = "\"unknown\"";
    if (proto->peerInfo) {
      info = proto->peerInfo(p);
      if (info.empty()) info = "\"handshake\"";
    }
    protocols.emplace_back(proto->name, info);
  }
  return withProtocols(o, protocols);
}

}  // namespace

std::string nodeInfoJson(const Server& s) {
  auto self = s.self();
  Json o;
  o["id"] = toHex(BytesView(self.id()));
  o["name"] = s.name();
  o["enode"] = self.url();
  o["enr"] = s.selfRecord();
  o["ip"] = self.ip;
  o["ports"] = Json{{"discovery", self.udp}, {"listener", self.tcp}};
  o["listenAddr"] = s.listenAddr();
  std::vector<std::pair<std::string, std::string>> protocols;
  for (const auto& p : s.protocols()) {
    // A name may be listed more than once, for instance in several versions; the first entry wins,
    // which keeps the JSON keys unique.
    if (std::any_of(protocols.begin(), protocols.end(), [&](const auto& e) { return e.first == p.name; })) continue;
    std::string info = p.nodeInfo ? p.nodeInfo() : "";
    protocols.emplace_back(p.name, info.empty() ? "\"unknown\"" : info);
  }
  return withProtocols(o, protocols);
}

std::string peersJson(const Server& s) {
  auto peers = s.peers();
  // In the order of their node ids, as clients list them.
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) out += (i ? "," : "") + peerJson(peers[i]);
  return out + "]";
}

rpc::API AdminAPI(std::weak_ptr<Server> server) {
  rpc::API admin("admin", "1.0", false);
  // The peer server's state is read and changed under its locks: on the RPC workers.
  admin.reads("nodeInfo", [server](rpc::CallContext&) -> Result<rpc::RawJson> {
    // The locked pointer keeps the server alive until the handler returns.
    auto s = server.lock();
    if (!s) return fail("peer server stopped");
    return rpc::RawJson{nodeInfoJson(*s)};
  });
  admin.reads("peers", [server](rpc::CallContext&) -> Result<rpc::RawJson> {
    auto s = server.lock();
    if (!s) return fail("peer server stopped");
    return rpc::RawJson{peersJson(*s)};
  });
  using Op = void (Server::*)(const enode::Node&);
  // The four methods differ just in the member function called, so one handler body serves them
  // all.
  for (auto [name, op] : {std::pair<const char*, Op>{"addPeer", &Server::addPeer}, {"removePeer", &Server::removePeer},
                          {"addTrustedPeer", &Server::addTrustedPeer}, {"removeTrustedPeer", &Server::removeTrustedPeer}})
    admin.acts(name, [server, op](rpc::CallContext&, std::string url) -> Result<bool> {
      auto s = server.lock();
      if (!s) return fail("peer server stopped");
      auto n = enode::parseV4(url);
      if (!n) return fail("invalid enode: " + n.error().message);
      ((*s).*op)(*n);
      // True says that the request was handed to the server, not that a connection was made or
      // closed by now.
      return true;
    });
  return admin;
}

}  // namespace eth::p2p
