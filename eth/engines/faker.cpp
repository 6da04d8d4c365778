/*
 * Accepts headers on little more than a known parent and a time that is not in the future, and
 * seals blocks without any work. Assembling a block goes through finalize, which fills in the
 * state root and uncle hash before the block is built. Fork choice compares total difficulty
 * unless a hook replaces it, and another hook can replace the clock.
 */
#include "eth/engines/faker.hpp"

#include <chrono>

#include "eth/core/block_roots.hpp"

namespace eth::engines {

uint64_t Faker::now() const {
  if (now_) return now_();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Result<void> Faker::verifyHeader(consensus::ChainHeaderReader& chain, const Header& header, bool) {
  // A header numbered 0 needs no parent, and the test on number keeps number - 1 from wrapping.
  if (header.number > 0 && !chain.getHeader(header.parentHash, header.number - 1))
    return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  if (header.time > now()) return fail(ErrorKind::FutureBlock, consensus::kErrFutureBlock);  // the clock last
  return {};
}

consensus::VerifyHandle Faker::verifyHeaders(consensus::ChainHeaderReader& chain, std::vector<Header> headers, std::vector<bool> seals) {
  consensus::VerifyHandle h;
  h.results = std::make_shared<event::Chan<Result<void>>>(headers.size() + 1);
  for (size_t i = 0; i < headers.size(); ++i) {
    if (h.abort.stop_requested()) break;
    // A header whose parent is the previous one of the run counts as known.
    if (i > 0 && headers[i].parentHash == headers[i - 1].hash() && headers[i].number == headers[i - 1].number + 1) {
      // The parent need not be in the chain yet, so only the clock check remains. A time equal to
      // now passes.
      h.results->send(headers[i].time > now() ? Result<void>(fail(ErrorKind::FutureBlock, consensus::kErrFutureBlock)) : Result<void>());
      continue;
    }
    h.results->send(verifyHeader(chain, headers[i], i < seals.size() && seals[i]));
  }
  return h;
}

Result<void> Faker::verifyUncles(consensus::ChainReader&, const Block& block) {
  if (!block.uncles.empty()) return fail("uncles not allowed");
  return {};
}

Result<void> Faker::prepare(consensus::ChainHeaderReader& chain, Header& header) {
  auto parent = chain.getHeader(header.parentHash, header.number - 1);
  if (!parent) return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  header.difficulty = 1;
  return {};
}

void Faker::finalize(consensus::ChainHeaderReader& chain, Header& header, state::StateDB& state, const std::vector<Transaction>&,
                     const std::vector<Header>& uncles) {
  // The root covers the state as it stands now, so an engine that adds rewards must do so before
  // calling this.
  header.root = state.intermediateRoot(chain.config().isEIP158(header.number));
  header.uncleHash = unclesHash(uncles);
}

Result<Block> Faker::finalizeAndAssemble(consensus::ChainHeaderReader& chain, Header& header, state::StateDB& state,
                                         const std::vector<Transaction>& txs, const std::vector<Header>& uncles,
                                         const std::vector<Receipt>& receipts) {
  // This call is virtual, so a derived engine's rewards are included. It must precede newBlock,
  // which takes the header with its root filled in.
  finalize(chain, header, state, txs, uncles);
  return core::newBlock(header, txs, uncles, receipts);
}

Result<void> Faker::seal(consensus::ChainHeaderReader&, const Block& block, std::shared_ptr<consensus::SealResults> results,
                         std::stop_token stop) {
  // A stop requested beforehand means no block is sent, yet the call still reports success.
  if (!stop.stop_requested()) results->send(block, stop);
  return {};
}

Result<bool> Faker::electCanonical(consensus::ChainHeaderReader&, const uint256& currentTD, const uint256& proposedTD,
                                   Header current, Header proposed) {
  if (elect_) return elect_(currentTD, proposedTD, current, proposed);
  if (proposedTD != currentTD) return proposedTD > currentTD;
  // On equal difficulty the lower block wins: proposed 9 replaces current 10, while equal numbers
  // keep the current head.
  return proposed.number < current.number;
}

}  // namespace eth::engines
