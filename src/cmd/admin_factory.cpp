// factory get/set, delete versions and validate wallet: the contracts of a content space.
#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>
#include <utility>

#include "eth/common/hex.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/Ownable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/ethutils/factory.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/wallet_walk.hpp"
#include "src/util/progress/progress.hpp"

namespace vyn::cmd {

// Serves four admin commands that work on one content space through an Ethereum node. Setting a
// factory and deleting versions go through a transaction manager built from the URL, space and key
// settings; listing factories and checking a wallet's libraries read no key settings and dial the
// node directly. The first failure that stops a command is returned as its error. Managers and
// clients are held by closer objects declared right after the handle has been checked, so every
// later return path releases them.
errors::Result<void> runSetFactory(Tool& t, const Args& args) {
  std::optional<eth::Address> factoryAddr;
  // Without a second argument the optional stays empty: the contract check below is then skipped
  // and the zero address goes to SetFactory as the new factory.
  if (args.size() > 1) {
    if (!eth::IsHexAddress(args[1])) return std::unexpected(errors::Str("invalid factory address"));
    factoryAddr = eth::HexToAddress(args[1]);
  }
  auto s = getETHSpaceDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  std::string name = args.at(0);
  if (name.empty())
    return std::unexpected(errors::Str("please provide factory contract to be updated : basefactory | baselibraryfactory | "
                                       "basecontentfactory | basecontentfactoryext | baseaccesswalletfactory | basegroupfactory"));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!name.empty() && blank(name.back())) name.pop_back();
  while (!name.empty() && blank(name.front())) name.erase(0, 1);
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold for non-ASCII input. With the trimming above, " BaseFactory " is looked up as
  // "basefactory".
  for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto kind = ethutils::NameToFactoryMethod().find(name);
  if (kind == ethutils::NameToFactoryMethod().end())
    return std::unexpected(errors::Str("factory method provided is incorrect, please provide basefactory | baselibraryfactory | "
                                       "basecontentfactory | baseaccesswalletfactory | basegroupfactory"));
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "admin", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);
  // Runs before the transaction, so an address that does not fit the chosen factory method is
  // refused while the space is still unchanged.
  if (factoryAddr)
    if (auto ok = tm->tm->CheckFactoryAddrAndMethodInvokedMatches(kind->second, *factoryAddr); !ok)
      return std::unexpected(ok.error());
  auto change = tm->tm->SetFactory(s->space, kind->second, factoryAddr.value_or(eth::Address{}));
  if (!change) return std::unexpected(change.error());
  report().Info("Previous factory", "address", eth::toChecksumHex(change->oldFactory));
  report().Info("New factory", "address", eth::toChecksumHex(change->newFactory));
  return {};
}

// Reads five factory addresses from the space, then asks the contract behind each one for its
// version. It only calls views, so it needs no transaction manager.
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
  const eth::bind::CallResult<eth::Address> views[] = {space->Factory(nullptr), space->GroupFactory(nullptr),
                                                       space->WalletFactory(nullptr), space->LibraryFactory(nullptr),
                                                       space->ContentFactory(nullptr)};
  // Unless the node itself is out of reach: then no view was read, and zero addresses would say otherwise.
  if (std::any_of(std::begin(views), std::end(views), [](const auto& v) { return !v; }))
    if (auto id = (*ec)->chainID(); !id && id.error().code == 0)
      return std::unexpected(errors::Str("cannot reach the node at " + *url + ": " + id.error().message));
  // The indexes follow the order of the views array above, so a factory added or moved there must
  // be added or moved here too, or addresses appear under the wrong name.
  const std::pair<const char*, eth::Address> entries[] = {
      {"factory", views[0].value},       {"groupFactory", views[1].value},   {"walletFactory", views[2].value},
      {"libraryFactory", views[3].value}, {"contentFactory", views[4].value},
  };
  for (const auto& [name, addr] : entries) {
    std::string version;
    // The version is optional information: if the contract cannot be bound or does not answer
    // Version, the line is still reported with an empty version instead of ending the listing.
    if (auto o = contracts::build::NewOwnable(addr, *ec)) {
      auto v = o->Version(nullptr);
      if (v) version = ethutils::Bytes32ToString(*v);
    }
    report().Info(name, "address", eth::toChecksumHex(addr), "version", version);
  }
  return {};
}

// Checks every argument and setting before it opens a manager, then leaves the deletion to
// DeleteVersions and follows it through the status lines that call hands back.
errors::Result<void> runDelete(Tool& t, const Args& args) {
  std::string what = args.at(0);
  for (auto& c : what) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (what != "versions")
    return std::unexpected(errors::Str("currently only delete of 'versions' is supported: '" + args.at(0) + "'"));
  std::string dry = t.reg.getString("delete.dry_run");
  for (auto& c : dry) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Only the word "false", in any letter case, turns real deletion on. An empty value, "0" or "no"
  // keeps the dry run, so a mistyped setting deletes nothing.
  const bool dryRun = dry != "false";
  auto delay = t.reg.getInt("delete.batch_delay");
  if (!delay) return std::unexpected(errors::Str(delay.error()));
  auto id = format::id::Parse(args.at(1));
  if (!id) return std::unexpected(id.error());
  auto s = getETHSpaceDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "admin", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);
  // Progress of the deletion on a terminal, from the counts the status lines give.
  util::progress::Bar bar("deleting versions", 0);
  // These patterns depend on the wording of the status lines. If that wording changes, the lines
  // are still printed but the bar no longer gets its total or its count.
  static const std::regex willDelete("^will delete ([0-9]+) versions");
  static const std::regex deleted("^successfully deleted ([0-9]+) versions");
  uint64_t done = 0;
  // Captures the bar and the running count by reference, so both must outlive the DeleteVersions
  // call that receives it.
  auto status = [&](const std::string& line) {
    std::smatch m;
    if (!dryRun && std::regex_search(line, m, willDelete)) bar.SetTotal(std::stoull(m[1].str()));
    // Each matching line gives the size of one batch, not a running sum, so the counts are added
    // up: batches of 50 and 30 move the bar to 50 and then to 80.
    if (std::regex_search(line, m, deleted)) bar.Set(done += std::stoull(m[1].str()));
    // While the bar is drawn, lines go through it so that the two do not overwrite each other;
    // otherwise they go to the error stream and are flushed at once, so that a long run stays
    // visible.
    if (bar.Enabled()) {
      bar.Print(line, nullptr);
    } else {
      *t.err << line << "\n";
      t.err->flush();
    }
  };
  auto ok = tm->tm->DeleteVersions(s->space, *id, dryRun, *delay, status);
  // Called before the result is checked, so the bar is finished on failure as well as on success.
  bar.Done();
  if (!ok) return std::unexpected(ok.error());
  return {};
}

// Collects the library addresses reached from the user's wallet and asks the node for the code at
// each. The id is parsed only to reject a malformed one early; the walk receives the text as it
// was given.
errors::Result<void> runValidate(Tool& t, const Args& args) {
  std::string what = args.at(0);
  for (auto& c : what) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (what != "wallet")
    return std::unexpected(errors::Str("currently only validation of 'wallet' objects are supported: '" + args.at(0) + "'"));
  auto user = format::id::Parse(args.at(1));
  if (!user) return std::unexpected(user.error());
  auto url = getEthUrl(t, "admin");
  if (!url) return std::unexpected(url.error());
  auto spaceAddr = getSpaceAddr(t, "admin");
  if (!spaceAddr) return std::unexpected(spaceAddr.error());
  const std::string spaceId = format::id::NewID(format::id::QSpace, spaceAddr->toBytes()).String();
  auto libs = server::trans::WalkUserWallet(server::trans::DialMaker(*url), spaceId, args.at(1), "libraries");
  if (!libs) return std::unexpected(libs.error());
  auto ec = server::trans::DialMaker(*url)();
  if (!ec) return std::unexpected(ec.error());
  server::trans::ClientCloser closer(*ec);
  for (const auto& lib : *libs) {
    auto code = (*ec)->codeAt(lib, std::nullopt);
    if (!code) return std::unexpected(errors::Str(code.error().message));
    // An address without code holds no contract. It is reported and the loop goes on, so one run
    // lists every such library, and the command still returns success.
    if (code->empty()) *t.err << "expected LIBRARY code at '" << eth::toChecksumHex(lib) << "' - found none\n";
  }
  return {};
}

}  // namespace vyn::cmd
