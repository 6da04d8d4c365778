#pragma once
// The transfer-proxy registry of an NFT contract of either variant.
#include <memory>
#include <utility>

#include "eth/abi/bind/backend.hpp"
#include "src/contracts/build/tradable/VynTradableLocal.hpp"
#include "src/errors/errors.hpp"

namespace vyn::blockchain::ethmodel {

// The contract bound through the local variant's binding (the members used with it exist in both variants)
// and its proxyRegistryAddress(); the zero address when it has none. A failed binding or read is an error.
errors::Result<std::pair<contracts::build::tradable::VynTradableLocal, eth::Address>> GetNftTransferProxy(
    const eth::Address& nft, std::shared_ptr<eth::bind::ContractBackend> backend);

}  // namespace vyn::blockchain::ethmodel
