// get-meta and set-meta: metadata kept in the meta-object contracts of a deployment.
#include "eth/common/hex.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::cmd {

errors::Result<void> runGetMetadata(Tool& t, const Args& args) {
  auto s = getETHMinDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto id = format::id::Parse(args.at(0));
  if (!id) return std::unexpected(id.error());
  auto ec = server::trans::DialMaker(s->url)();
  if (!ec) return std::unexpected(ec.error());
  server::trans::ClientCloser closer(*ec);
  // The payload is the contract's address (its last 20 bytes; a shorter one is padded in front).
  eth::Address addr = eth::BytesToAddress(id->Bytes());
  if (id->code() == format::id::User) {
    // A user stands for the wallet the space keeps for it.
    auto space = contracts::build::NewBaseContentSpace(s->space, *ec);
    if (!space) return std::unexpected(errors::Str(space.error().message));
    auto wallet = space->UserWallets(nullptr, addr);
    if (!wallet) return std::unexpected(errors::Str(wallet.err->message));
    addr = *wallet;
  }
  auto meta = contracts::build::NewMetaObject(addr, *ec);
  if (!meta) return std::unexpected(errors::Str(meta.error().message));
  auto value = meta->GetMeta(nullptr, eth::Bytes(args.at(1).begin(), args.at(1).end()));
  if (!value) return std::unexpected(errors::Str(value.err->message));
  auto& lg = log::Default();
  lg.Info("object metadata info", "meta_id", args.at(0), "meta_addr", eth::toChecksumHex(addr));
  lg.Info("object metadata info", "meta_key", args.at(1));
  lg.Info("object metadata info", "meta_value", std::string(value->begin(), value->end()));
  return {};
}

}  // namespace vyn::cmd
