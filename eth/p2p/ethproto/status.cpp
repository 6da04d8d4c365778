/*
 * Sends our status and judges the peer's. send notes the head it named in statusHead and receive
 * later compares the current head with it, so send has to come first. receive refuses a mismatch
 * by disconnecting; otherwise it fills in the peer state and sets ready under the peer's lock.
 * Network sends and the sync callback happen with that lock released.
 */
#include "eth/p2p/ethproto/status.hpp"

#include "eth/common/hex.hpp"
#include "eth/p2p/ethwire/forkid.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

std::vector<uint64_t> StatusExchange::forkBlocks() const {
  const auto& c = cfg_.chain->config();
  std::vector<uint64_t> out;
  // A fork that is unset is left out, while one set to block 0 is kept: the test is for presence,
  // not value.
  for (const auto& f : {c.homesteadBlock, c.daoForkBlock, c.eip150Block, c.eip155Block, c.eip158Block,
                        c.byzantiumBlock, c.constantinopleBlock, c.petersburgBlock, c.istanbulBlock})
    if (f) out.push_back(*f);
  return out;
}

Status StatusExchange::local() const {
  const Header head = cfg_.chain->currentHeader();
  Status s;
  s.networkId = cfg_.networkId;
  s.head = head.hash();
  s.td = cfg_.chain->getTd(s.head, head.number).value_or(uint256(0));
  s.genesis = cfg_.chain->genesis().hash();
  s.forkId = makeForkID(s.genesis, forkBlocks(), head.number);
  return s;
}

Result<void> StatusExchange::send(PeerState& ps) const {
  const Status s = local();
  {
    std::lock_guard lk(ps.mu);
    ps.statusHead = s.head;
  }
  return ps.peer->send(kProtocolName, kStatusMsg, encode(s));
}

Result<void> StatusExchange::receive(PeerState& ps, BytesView payload) {
  auto st = decodeStatus(payload);
  if (!st) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid status: " + st.error().message);
  }
  // Taken afresh, so the difficulty compared below may be newer than the one our status carried.
  Status ours = local();
  std::string err;
  if (st->version != kVersion) {
    err = "protocol version mismatch: " + std::to_string(st->version) + " (!= " + std::to_string(kVersion) + ")";
  } else if (st->networkId != ours.networkId) {
    err = "network id mismatch: " + std::to_string(st->networkId) + " (!= " + std::to_string(ours.networkId) + ")";
  } else if (st->genesis != ours.genesis) {
    err = "genesis mismatch: " + toHex(st->genesis) + " (!= " + toHex(ours.genesis) + ")";
  } else if (auto f = validateForkID(ours.genesis, forkBlocks(), cfg_.chain->currentHeader().number, st->forkId); !f) {
    err = "fork id rejected: " + f.error().message;
  }
  if (!err.empty()) {
    log(cfg_, "warn", "Peer refused", {{"peer", ps.peer->idHex().substr(0, 16)}, {"err", err}});
    ps.peer->disconnect(DiscReason::UselessPeer);
    return fail(err);
  }
  // A head as heavy as ours but another: a competing branch, fetched so the fork choice can weigh both.
  const bool branch = st->td == ours.td && st->head != ours.head && !cfg_.chain->getHeaderByHash(st->head);
  {
    std::lock_guard lk(ps.mu);
    ps.ready = true;
    ps.head = st->head;
    ps.td = st->td;
    ps.knownBlocks.add(st->head);
    // With our difficulty at 100, a peer at 100 with an unknown head has it queued here and
    // wantSync called below; a peer at 101 only gets the wantSync call, one at 99 neither.
    if (branch) ps.want(st->head);
  }
  // Read after the peer became ready: a head that comes later goes out through the broadcaster.
  const std::shared_ptr<const Block> head = cfg_.chain->headBlock();
  const Hash headHash = head->hash();
  bool moved;
  {
    std::lock_guard lk(ps.mu);
    // If our status named block 10 and 11 has come since, this is true unless the peer is known to
    // have 11. Test and mark share one hold of the lock, so no other holder can act between them.
    moved = headHash != ps.statusHead && !ps.knownBlocks.has(headHash);
    if (moved) ps.knownBlocks.add(headHash);
  }
  if (moved) {
    if (auto td = cfg_.chain->getTd(headHash, head->number()))
      (void)ps.peer->send(kProtocolName, kNewBlockMsg, encode(NewBlock{*head, *td}));
  }
  if (st->td > ours.td || branch) wantSync_();
  return {};
}

}  // namespace eth::p2p::ethproto
