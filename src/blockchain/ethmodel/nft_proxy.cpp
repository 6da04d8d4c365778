/*
 * Binds an NFT contract and reads its proxy registry address, handing back both so that the caller
 * can go on with the same binding.
 */
#include "src/blockchain/ethmodel/nft_proxy.hpp"

namespace vyn::blockchain::ethmodel {

errors::Result<std::pair<contracts::build::tradable::VynTradableLocal, eth::Address>> GetNftTransferProxy(
    const eth::Address& nft, std::shared_ptr<eth::bind::ContractBackend> backend) {
  auto b = contracts::build::tradable::NewVynTradableLocal(nft, std::move(backend));
  if (!b) return std::unexpected(errors::Str(b.error().message));
  auto proxy = b->ProxyRegistryAddress(nullptr);
  if (!proxy) return std::unexpected(errors::Str(proxy.err->message));
  // The binding is moved out only after the read that needs it.
  return std::pair{std::move(*b), *proxy};
}

}  // namespace vyn::blockchain::ethmodel
