/*
 * Builds JSON text for the node's own chain state and for one peer's status; an empty string
 * stands for a peer that is unknown or not yet ready.
 */
#include "eth/p2p/ethproto/handler.hpp"
#include "eth/p2p/ethwire/messages.hpp"

namespace eth::p2p::ethproto {

std::string Handler::nodeInfo() const {
  const Header head = cfg_.chain->currentHeader();
  // The difficulty is looked up for the header read above, so both describe the same block even if
  // the head moves meanwhile.
  const uint256 td = cfg_.chain->getTd(head.hash(), head.number).value_or(uint256(0));
  return "{\"network\":" + std::to_string(cfg_.networkId) + ",\"difficulty\":" + td.toDecimal() + ",\"genesis\":\"" +
         cfg_.chain->genesis().hash().hex() + "\",\"config\":" + cfg_.chain->config().str() + ",\"head\":\"" +
         head.hash().hex() + "\"}";
}

std::string Handler::peerInfo(const std::shared_ptr<Peer>& p) const {
  auto ps = peers_.get(p);
  if (!ps) return "";
  std::lock_guard lk(ps->mu);
  if (!ps->ready) return "";
  return "{\"version\":" + std::to_string(ethwire::kVersion) + ",\"difficulty\":" + ps->td.toDecimal() + ",\"head\":\"" +
         ps->head.hex() + "\"}";
}

}  // namespace eth::p2p::ethproto
