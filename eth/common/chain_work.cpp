#include "eth/common/chain_work.hpp"

namespace eth {

namespace {
thread_local bool tChainWork = false;
}  // namespace

ChainWork::ChainWork() noexcept : before_(tChainWork) { tChainWork = true; }

ChainWork::~ChainWork() { tChainWork = before_; }

bool onChainWork() noexcept { return tChainWork; }

}  // namespace eth
