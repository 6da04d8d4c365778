#include "src/server/trans/client.hpp"

#include <gtest/gtest.h>

#include "eth/core/state_transition.hpp"
#include "eth/core/tx_pool.hpp"

namespace vyn::server::trans {
namespace {

TEST(RefusalOf, TellsTheNodesOwnRefusalsFromEverythingElse) {
  // The node's texts, as its pool and state transition answer them, with or without details after them; a
  // kind of the chain library; and failures that are no verdict of the node.
  struct Case {
    eth::Error error;
    Refusal want;
  } cases[] = {
      {eth::Error(eth::core::kErrAlreadyKnown, -32000), Refusal::AlreadyKnown},
      {eth::Error("known transaction: 0xabc", -32000), Refusal::AlreadyKnown},
      {eth::Error(std::string(eth::core::kErrNonceTooLow) + ": next nonce 7, tx nonce 3", -32000), Refusal::NonceTooLow},
      {eth::Error(eth::core::kErrNonceTooHigh, -32000), Refusal::NonceTooHigh},
      {eth::Error(eth::ErrorKind::NonceTooHigh, "any text"), Refusal::NonceTooHigh},
      {eth::Error(eth::core::kErrInsufficientFunds, -32000), Refusal::InsufficientFunds},
      {eth::Error(eth::core::kErrUnderpriced, -32000), Refusal::Underpriced},
      {eth::Error(eth::core::kErrReplaceUnderpriced, -32000), Refusal::Underpriced},
      {eth::Error(eth::core::kErrOversizedData, -32000), Refusal::Oversized},
      {eth::Error(eth::core::kErrTxGasLimit, -32000), Refusal::GasLimit},
      {eth::Error(eth::core::kErrIntrinsicGas, -32000), Refusal::GasLimit},
      {eth::Error(eth::ErrorKind::GasLimitReached, "gas limit reached"), Refusal::GasLimit},
      {eth::Error(eth::core::kErrTxPoolOverflow, -32000), Refusal::PoolFull},
      {eth::Error(eth::core::kErrInvalidSender, -32000), Refusal::InvalidSender},
      // A refusal's words behind a kind of its own are the way to the node failing, not the node.
      {eth::Error(eth::ErrorKind::Timeout, eth::core::kErrNonceTooLow), Refusal::None},
      {eth::Error(eth::ErrorKind::Stopped, eth::core::kErrAlreadyKnown), Refusal::None},
      // The words elsewhere than at the start, a gateway's answer, a time-out.
      {eth::Error("the node said: nonce too low", -32000), Refusal::None},
      {eth::Error("502 Error: bad gateway"), Refusal::None},
      // The node's words without a code: an error object behind a server error status, which a gateway may give.
      {eth::Error(eth::core::kErrNonceTooLow), Refusal::None},
      {eth::Error("request timed out", -32000), Refusal::None},
      {eth::Error(), Refusal::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(RefusalText(RefusalOf(c.error)), RefusalText(c.want));
  }
}

}  // namespace
}  // namespace vyn::server::trans
