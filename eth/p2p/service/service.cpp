/*
 * Turns text settings into the typed values the peer server starts from. Both functions parse
 * enode URLs with the same parser and stop at the first bad entry, so the caller gets either a
 * complete result or an error.
 */
#include "eth/p2p/service/service.hpp"

namespace eth::p2p {

Result<std::vector<enode::Node>> parsePeerList(std::string_view text) {
  std::vector<enode::Node> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view entry = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto n = enode::parseV4(entry);
    if (!n) return fail("bootstrap URL invalid\n err = " + n.error().message);
    out.push_back(*n);
    if (comma == std::string_view::npos) break;
    // After a final comma start equals the text's length, so the next pass parses an empty entry:
    // "a," counts as two entries, not one.
    start = comma + 1;
  }
  return out;
}

Result<ServerConfig> serverConfigFor(const node::P2PConfig& cfg, const PrivateKey& key, std::string name,
                                     std::vector<Protocol> protocols) {
  ServerConfig sc;
  sc.key = key;
  sc.name = std::move(name);
  sc.listenAddr = cfg.listenAddr;
  if (cfg.maxPeers > 0) sc.maxPeers = cfg.maxPeers;
  sc.fdReserve = cfg.fdReserve;
  sc.noDiscovery = cfg.noDiscovery;
  if (!cfg.nat.empty()) {
    auto n = nat::parse(cfg.nat);
    if (!n) return std::unexpected(n.error());
    sc.nat = *n;
  }
  // One loop fills both lists; comparing the list's address picks the destination.
  for (const auto* list : {&cfg.staticNodes, &cfg.trustedNodes}) {
    for (const auto& url : *list) {
      auto n = enode::parseV4(url);
      if (!n) return std::unexpected(n.error());
      (list == &cfg.staticNodes ? sc.staticNodes : sc.trustedNodes).push_back(*n);
    }
  }
  sc.protocols = std::move(protocols);
  return sc;
}

}  // namespace eth::p2p
