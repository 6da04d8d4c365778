// The nft tree, what its transacting commands share, and deploy.
#include "src/cmd/nft.hpp"

#include <map>
#include <ostream>

#include "eth/common/hex.hpp"
#include "src/cmd/nft_session.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/contracts/build/tradable/VynTradableLocal.hpp"
#include "src/ethutils/conversions.hpp"

namespace vyn::cmd {

namespace tr = contracts::build::tradable;
using util::settings::FlagSpec;
using util::settings::Type;

namespace {

// The returned value converts to a Result of whatever value type the caller has, so one helper
// serves them all.
std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

// The proxy registries of the outside marketplace, by keyword (compared exactly).
const std::map<std::string, std::string>& proxyKeywords() {
  // Built on the first call and shared afterwards. A word that is not a key here is not refused at
  // once: runDeployNFT then tries to read it as an address.
  static const std::map<std::string, std::string> k{
      {"os-proxy-eth-mainnet", "0xa5409ec958c83c3f309868babaca7c86dcb077c1"},
      {"os-proxy-eth-rinkeby", "0xf57b2c51ded3a29e6891aba85459d600256cf317"},
      {"os-proxy-poly-mainnet", "0x58807baD0B376efc12F5AD86aAc70E78ed67deaE"},
  };
  return k;
}

// Reads the option through flagText, so a default takes the same path as typed text: a default of
// -1 becomes "-1" and is parsed back. The error repeats the text and the option's name.
errors::Result<int64_t> intFlag(const util::settings::Flag& f) {
  auto v = util::settings::parseInt64(flagText(f));
  if (!v) return fail("invalid argument \"" + flagText(f) + "\" for \"--" + f.name + "\" flag: " + v.error());
  return *v;
}

}  // namespace

std::string flagText(const util::settings::Flag& f) {
  if (f.changed) return f.text;
  // A string default is returned bare because dump() would put quotes around it, and
  // runInspectNFT's comparison with true would then fail. Numbers and booleans dump as plain text,
  // such as 0 or true.
  if (f.def.is_string()) return f.def.get<std::string>();
  return f.def.dump();
}

// Builds the session in dependency order: settings, then the client that contract bindings use,
// then the transaction manager, which is made from the URL and the key settings. The first failure
// is returned, so a caller that gets a session can rely on both ec and tm being filled.
errors::Result<std::unique_ptr<NftSession>> openNftSession(const Tool& t) {
  auto s = getETHDefaults(t, "nft");
  if (!s) return std::unexpected(s.error());
  auto session = std::make_unique<NftSession>();
  session->url = s->url;
  auto ec = server::trans::DialMaker(s->url)();
  if (!ec) return std::unexpected(ec.error());
  session->ec = *ec;
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "nft", s->url));
  if (!tm) return std::unexpected(tm.error());
  session->tm.emplace(std::move(*tm));
  return session;
}

// Replaces the signer only when a chain id was given: -1, the default of both chain-id options,
// keeps the options as they came, while 955101 signs for chain 955101. The change is made on a
// copy, so the caller's options stay as they were.
eth::bind::TransactOpts chainSigned(const eth::bind::TransactOpts& o, const eth::PrivateKey& key, int64_t chainId) {
  if (chainId == -1) return o;
  eth::bind::TransactOpts c = o;
  c.signer = eth::bind::keySigner(key, uint64_t(chainId));
  return c;
}

errors::Result<eth::Address> addressArg(const std::string& text) { return ethutils::UnkStringToAddress(text); }

void writeLine(Tool& t, const std::string& line) {
  *t.out << line << "\n";
  // Flushed line by line so that a result is visible while a later call is still waiting on the
  // node.
  t.out->flush();
}

void AddNFTCommands(Tree& tree) {
  // Created empty, captured by the handlers below, and filled as the options are registered. The
  // handlers share this one object, so they see the options set after they were bound; a copy
  // taken at binding time would hold null pointers.
  auto flags = std::make_shared<NftFlags>();
  // Adapts a run function to the handler signature of the tree. Both captures are by value because
  // the handler is called after this function has returned.
  auto bind = [flags](errors::Result<void> (*fn)(Tool&, const NftArgs&, const NftFlags&)) {
    return [flags, fn](Tool& t, const std::vector<std::string>& a) { return fn(t, a, *flags); };
  };
  const std::string key = " --ethurl http://127.0.0.1:8545 --keyfile <KEYSTORE-FILE> --passphrase <PASSPHRASE>";

  auto& nft = tree.add(tree.root(), {"nft", "nft", "nft management commands", "", "", 0, 0, nullptr});
  addETHDefaultFlags(tree, nft, "nft");

  // The counts 3 and 4 go with runDeployNFT, which reads the first three arguments without a check
  // and the fourth only when it is present. Change them together.
  auto& deploy = tree.add(
      nft, {"deploy", "deploy <NFT collection name> <NFT collection symbol> <contract URI> [proxy contract address]",
            "deploy new instance of Tamrin NFT (tradable) contract",
            "deploy new instance of Tamrin NFT (tradable) contract. 'os-proxy-mainnet' or 'os-proxy-rinkeby' can be "
            "specified to whitelist the OpenSea proxy on the respective network.",
            "vynhubcli nft deploy <NFT collection name> <NFT collection symbol> <contract URI> [proxy contract address] "
            "--cap 1000 --hold-time 3600" + key,
            3, 4, bind(runDeployNFT)});
  flags->cap = tree.flag(deploy, FlagSpec{"cap", 0, Type::Int64, 0, "total nft cap for contract - 0 means no cap"}, "", Bind::None);
  flags->holdTime = tree.flag(deploy, FlagSpec{"hold-time", 0, Type::Int64, 0, "default number of seconds for nft transfer hold time"},
                              "", Bind::None);
  flags->deployChainId = tree.flag(deploy, FlagSpec{"chain-id", 0, Type::Int64, -1, "chain id for signing"}, "", Bind::None);
  flags->local = tree.flag(deploy, FlagSpec{"local", 0, Type::Bool, true, "whether to deploy local contract version"}, "",
                           Bind::None);

  // Only the function name and the contract address are required here, because the number of
  // parameters depends on the function; runExec checks for the third argument in each branch.
  tree.add(nft, {"exec", "exec <function name> <NFT contract address> [function param]...",
                 "execute various state change functions on NFT contract", "",
                 "vynhubcli nft exec addminter 0xNFT 0xMINTER" + key +
                     "\n  vynhubcli nft exec setcontracturi 0xNFT https://example.com/contract.json" + key +
                     "\n  vynhubcli nft exec burn 0xNFT 42" + key,
                 2, 64, bind(runExec)});

  auto& inspect = tree.add(nft, {"inspect", "inspect <NFT contract address> [token NUM]",
                                 "inspect an ERC721 compliant blockchain contract", "",
                                 "vynhubcli nft inspect <NFT contract address> [token NUM] --fetch-metadata false --ethurl http://127.0.0.1:8545",
                                 1, 64, bind(runInspectNFT)});
  // A text option, not a boolean one: runInspectNFT compares it with true exactly, so another
  // spelling such as True turns fetching off.
  flags->fetchMetadata = tree.flag(inspect, FlagSpec{"fetch-metadata", 0, Type::Text, "true",
                                                     "controls whether inspect will fetch and dump the token URI"},
                                   "", Bind::None);

  auto& mint = tree.add(nft, {"mint", "mint <NFT contract address> <to address> <token ID> <token URI> [v] [r] [s]",
                              "mint new Tamrin NFT with token number, target address and URI", "",
                              "vynhubcli nft mint <NFT contract address> <to address> <token ID> <token URI> [v] [r] [s] --chain-id 955101" + key,
                              4, 7, bind(runMint)});
  // Kept apart from deployChainId although both options are called chain-id, since each belongs to
  // its own command and has its own value.
  flags->mintChainId = tree.flag(mint, FlagSpec{"chain-id", 0, Type::Int64, -1, "chain id for signing"}, "", Bind::None);

  tree.add(nft, {"set-uris", "set-uris <NFT contract address> <new token URI> [token ID]",
                 "(re)set existing token URI's by using a proxy contract inserted into target nft contract", "",
                 "vynhubcli nft set-uris <NFT contract address> <new token URI> (token ID)" + key, 2, 3, bind(runSetUris)});
}

// Checks the numbers and the proxy argument before anything is sent, then deploys one of two
// contract variants. The local one is waited for; the other is reported as soon as it has been
// submitted.
errors::Result<void> runDeployNFT(Tool& t, const NftArgs& args, const NftFlags& f) {
  auto s = openNftSession(t);
  if (!s) return std::unexpected(s.error());
  NftSession& ns = **s;
  auto cap = intFlag(*f.cap);
  if (!cap) return std::unexpected(cap.error());
  auto hold = intFlag(*f.holdTime);
  if (!hold) return std::unexpected(hold.error());
  // Both numbers are checked whichever variant is chosen, although only the local contract takes
  // the hold time.
  if (*cap < 0) return fail("the NFT cap cannot be negative: " + std::to_string(*cap));
  if (*hold < 0) return fail("the hold time cannot be negative: " + std::to_string(*hold));
  const std::string& name = args.at(0);
  const std::string& symbol = args.at(1);
  const std::string& contractURI = args.at(2);
  // Without a fourth argument this default address goes to the constructor. runSetUris takes the
  // same value to mean that no proxy is installed, and then installs one.
  eth::Address registry;
  if (args.size() > 3) {
    if (auto k = proxyKeywords().find(args[3]); k != proxyKeywords().end()) {
      registry = eth::HexToAddress(k->second);
    } else {
      auto a = addressArg(args[3]);
      if (!a) return std::unexpected(a.error());
      registry = *a;
    }
  }
  // Without the option flagText gives "true" from the default, so the local variant is the usual
  // path.
  bool local = util::settings::parseBool(flagText(*f.local)).value_or(false);
  if (local) {
    // The transaction options are used unchanged here; the chain-id option is read only for the
    // other variant.
    auto d = ns.man().ExecWaitDeploy<tr::VynTradableLocal>([&](const eth::bind::TransactOpts& o) {
      return tr::DeployVynTradableLocal(o, ns.ec, name, symbol, contractURI, registry, eth::BigInt(0),
                                        eth::BigInt(*cap), eth::BigInt(*hold));
    });
    if (!d) return std::unexpected(d.error());
    writeLine(t, "successfully deployed NFT contract to " + ns.url + " at address " + eth::toChecksumHex(d->first));
    return {};
  }
  auto chainId = intFlag(*f.deployChainId);
  if (!chainId) return std::unexpected(chainId.error());
  // The address can be reported before the transaction is mined, because a contract's address
  // follows from the sender and its nonce. The signer is swapped inside the callback since the
  // options exist only once the manager supplies them.
  auto d = ns.man().ExecDeploy<tr::VynTradable>([&](const eth::bind::TransactOpts& o) {
    return tr::DeployVynTradable(chainSigned(o, ns.key(), *chainId), ns.ec, name, symbol, contractURI, registry,
                                 eth::BigInt(0), eth::BigInt(*cap));
  });
  if (!d) return std::unexpected(d.error());
  writeLine(t, "successfully submitted deploy transaction to " + ns.url + " with hash " + eth::toHex0x(d->tx.hash().view()) +
                   ", address " + eth::toChecksumHex(d->address));
  return {};
}

}  // namespace vyn::cmd
