// factory get/set, delete versions and validate wallet: the contracts of a content space.
#include <utility>

#include "eth/common/hex.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/Ownable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::cmd {

errors::Result<void> runGetFactory(Tool& t, const Args&) {
  auto url = getEthUrl(t, "admin");
  if (!url) return std::unexpected(url.error());
  auto spaceAddr = getSpaceAddr(t, "admin");
  if (!spaceAddr) return std::unexpected(spaceAddr.error());
  auto ec = server::trans::DialMaker(*url)();
  if (!ec) return std::unexpected(ec.error());
  server::trans::ClientCloser closer(*ec);
  auto space = contracts::build::NewBaseContentSpace(*spaceAddr, *ec);
  if (!space) return std::unexpected(errors::Str(space.error().message));
  // A view that cannot be read leaves its factory at the zero address.
  const std::pair<const char*, eth::Address> entries[] = {
      {"factory", space->Factory(nullptr).value},
      {"groupFactory", space->GroupFactory(nullptr).value},
      {"walletFactory", space->WalletFactory(nullptr).value},
      {"libraryFactory", space->LibraryFactory(nullptr).value},
      {"contentFactory", space->ContentFactory(nullptr).value},
  };
  auto& lg = log::Default();
  for (const auto& [name, addr] : entries) {
    std::string version;
    if (auto o = contracts::build::NewOwnable(addr, *ec)) {
      auto v = o->Version(nullptr);
      if (v) version = ethutils::Bytes32ToString(*v);
    }
    lg.Info(name, "address", eth::toChecksumHex(addr), "version", version);
  }
  return {};
}

}  // namespace vyn::cmd
