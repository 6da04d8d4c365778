#pragma once
// An execution that asked for a block past the chain it runs on (BlockChain::ancestorHash with a number past
// the chain's newest block): a failure that the chain's growth may clear, unlike the others. Noted by the
// chain's reader on the thread that runs the execution, so no answer from outside (an endpoint's error text)
// can claim it; whoever runs an execution clears the note before and reads it after.
#include <cstdint>
#include <optional>
#include <utility>

namespace eth::core {

// {number asked, newest block of the chain asked} of the last such ask on this thread since the last clear.
std::optional<std::pair<uint64_t, uint64_t>> pastChainAsked() noexcept;
void clearPastChainAsked() noexcept;

}  // namespace eth::core
