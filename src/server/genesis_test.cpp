/*
 * Tests how genesis parameters become chain databases on disk, how daemon settings become a node
 * configuration, and a few text helpers for IPC namespaces, metric tags and the console script.
 * The genesis tests work on a temporary data directory and on parameters read through a settings
 * registry. The keystore has to be filled before a genesis is built, because an empty one is an
 * error; the genesis is then encoded, decoded, written and read back. Errors are mostly compared
 * by their text, so a reworded message in the server code has to be changed here too.
 */
#include "src/server/genesis.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "eth/accounts/keystore.hpp"
#include "eth/common/hex.hpp"
#include "eth/db/kv.hpp"
#include "src/ethutils/units.hpp"
#include "src/server/console.hpp"
#include "src/server/dev.hpp"
#include "src/server/ipc_endpoint.hpp"
#include "src/server/metrics.hpp"
#include "src/server/start.hpp"
#include "src/server/vyn_db/channel_db.hpp"
#include "src/util/settings/settings.hpp"

namespace vyn::server {
namespace {

namespace fs = std::filesystem;
using eth::Address;

// Prefers the text without the trace, so that comparisons do not depend on where an error arose.
// An error of another kind gives its plain message, and a null error gives an empty text.
std::string text(const errors::Err& e) {
  if (auto r = errors::asError(e)) return r->ErrorNoTrace();
  return e ? e->Message() : "";
}

// One temporary data directory per object, deleted with its contents at the end of the scope, so a
// test can use a second one without touching the first.
class DataDir {
 public:
  DataDir() {
    // mkdtemp writes the chosen name over the six X, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vyn-genesis-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~DataDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The first n development accounts in the keystore.
  void fillKeystore(size_t n) const {
    eth::accounts::KeyStore ks(path_ / "keystore", 2, 1);
    // ASSERT_TRUE leaves this function but not the test that called it; a failed import shows up
    // there as a missing account. n must not exceed the number of entries in dev::kAccounts, since
    // the index is not checked.
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(ks.ImportECDSA(*eth::PrivateKey::fromHex(dev::kAccounts[i].key), "pw"));
  }
  // The result is dereferenced unchecked: the constructor has created the folder, which is what
  // the data directory check asks for.
  eth::node::Config nodeConfig() const { return *SetDefaultNodeConfig(path_.string()); }

 private:
  fs::path path_;
};

// The registry's lookup function finds nothing, so the values come from the three keys set here
// and from the development defaults. Those supply the amounts and the validator, which is why
// tests can build a genesis from this result as it is.
GenesisConfig devParams() {
  util::settings::Registry reg([](const std::string&) { return std::nullopt; });
  reg.setFileValue("genesis.chainid", 955101);
  reg.setFileValue("genesis.gaslimit", 20000000);
  reg.setFileValue("genesis.epoch", 1000);
  return *SetGenesisConfig(reg, true);
}

// Multiplies in 256 bits, because 400 ether is 4 * 10^20 wei and a 64-bit number ends near 1.8 *
// 10^19.
eth::uint256 ether(uint64_t n) { return eth::uint256(n) * eth::uint256(1000000000000000000ULL); }

TEST(Genesis, ExtraDataCarriesTheSignersBetweenVanityAndSeal) {
  Address a = eth::HexToAddress(dev::kAccounts[0].address), b = eth::HexToAddress(dev::kAccounts[1].address);
  auto extra = CliqueExtraData({a, b});
  // 32 bytes of prefix, two addresses of 20 bytes and 65 bytes of suffix: 32 + 40 + 65 = 137.
  ASSERT_EQ(extra.size(), 137u);
  EXPECT_EQ(eth::Bytes(extra.begin(), extra.begin() + 32), eth::Bytes(32, 0));
  // The first signer fills bytes 32 to 51, the second 52 to 71, and the suffix starts at 72.
  EXPECT_EQ(eth::BytesToAddress(eth::BytesView(extra).subspan(32, 20)), a);
  EXPECT_EQ(eth::BytesToAddress(eth::BytesView(extra).subspan(52, 20)), b);
  EXPECT_EQ(eth::Bytes(extra.begin() + 72, extra.end()), eth::Bytes(65, 0));
  EXPECT_EQ(*ExtraDataSigners(extra), (std::vector<Address>{a, b}));

  struct Case {
    size_t size;
    const char* err;
  };
  // Each size fails one check: 31 is one byte short of the prefix, 96 leaves 64 bytes for the
  // suffix of 65, and 98 leaves one byte for the signers, which is not a multiple of 20.
  for (auto c : {Case{31, "extra-data 32 byte vanity prefix missing"}, Case{96, "extra-data 65 byte signature suffix missing"},
                 Case{98, "invalid signer list in extra data"}}) {
    auto r = ExtraDataSigners(eth::Bytes(c.size, 0));
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(text(r.error()), c.err);
  }
  // 97 bytes are prefix and suffix with nothing between them. The reader accepts that as an empty
  // list; the refusal to build a genesis without validators belongs to CreateEncBlock.
  EXPECT_TRUE(ExtraDataSigners(eth::Bytes(97, 0))->empty());
}

TEST(Genesis, Amounts) {
  struct Case {
    const char* amount;
    const char* wei;  // empty: an error
  };
  // A blank before the unit and a decimal fraction are accepted. A missing unit, an unknown unit,
  // an exponent and a hexadecimal number are errors.
  const Case cases[] = {
      {"200ether", "200000000000000000000"}, {"100 ether", "100000000000000000000"}, {"1.5gwei", "1500000000"},
      {"1wei", "1"},  {"3", ""},  {"2parsecs", ""}, {"1e3 Ether", ""}, {"0x10wei", ""},
      {"2 Kwei", "2000"},
  };
  for (const auto& c : cases) {
    // The split itself reports no error; whatever it yields for a bad amount has to be refused by
    // ToWei.
    auto [num, unit] = ethutils::ToAmtAndUnit(c.amount);
    auto w = ethutils::ToWei(num, unit);
    if (*c.wei) {
      ASSERT_TRUE(w) << c.amount << ": " << w.error()->Message();
      EXPECT_EQ(*w, c.wei) << c.amount;
    } else {
      EXPECT_FALSE(w) << c.amount;
    }
  }
  EXPECT_EQ(ethutils::ToWei("3", "parsecs").error()->Message(), "invalid unit : parsecs");
}

TEST(Genesis, EncBlockGivesValidatorsAndAccountsTheirBalances) {
  DataDir d;
  auto params = devParams();
  auto empty = CreateEncBlock(params, d.nodeConfig());
  ASSERT_FALSE(empty);
  // rfind with position 0 tests for a prefix: the rest of the message is checked separately for
  // the command it recommends.
  EXPECT_EQ(text(empty.error()).rfind("keydir:" + (d.path() / "keystore").string() + " is empty: ", 0), 0u)
      << text(empty.error());
  EXPECT_NE(text(empty.error()).find("'vynhubd wallet create dev'"), std::string::npos);

  d.fillKeystore(3);
  // The validator written in capitals and without "0x" is still the keystore's account 0.
  std::string v = std::string(dev::kValidator).substr(2);
  for (auto& ch : v) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  params.Validators = {"0X" + v};
  auto eb = CreateEncBlock(params, d.nodeConfig());
  ASSERT_TRUE(eb) << text(eb.error());
  const auto& alloc = eb->genesis.alloc;
  // Three entries for three accounts: the validator has been merged with account 0. Were its
  // spelling compared as text, there would be a fourth.
  ASSERT_EQ(alloc.size(), 3u);
  // The validator gets the validators' amount instead of the ordinary one, not the sum of both:
  // 400 and not 600.
  EXPECT_EQ(alloc.at(eth::HexToAddress(dev::kAccounts[0].address)).balance, ether(400));
  EXPECT_EQ(alloc.at(eth::HexToAddress(dev::kAccounts[1].address)).balance, ether(200));
  EXPECT_EQ(eb->genesis.config.chainId, 955101u);
  EXPECT_EQ(eb->genesis.config.clique->epoch, 1000u);
  EXPECT_EQ(eb->genesis.gasLimit, 20000000u);
  // One signer: 32 + 20 + 65 = 117.
  EXPECT_EQ(eb->genesis.extraData.size(), 117u);
  EXPECT_EQ(eb->text.find('\n'), std::string::npos);

  auto back = GetGenesis(eb->text);
  ASSERT_TRUE(back) << text(back.error());
  // Both comparisons are needed: the chain configuration is not part of the block hash, so equal
  // hashes alone would not show that it survived the encoding.
  EXPECT_EQ(*back, eb->genesis);
  EXPECT_EQ(*back->hash(), *eb->genesis.hash());

  params.Validators = {"0x12345"};
  auto bad = CreateEncBlock(params, d.nodeConfig());
  ASSERT_FALSE(bad);
  EXPECT_EQ(text(bad.error()), "invalid validator address: 0x12345");
  // Emptied after SetGenesisConfig has accepted the parameters, so this reaches the separate check
  // in CreateEncBlock, which has its own message.
  params.Validators.clear();
  EXPECT_EQ(text(CreateEncBlock(params, d.nodeConfig()).error()), "validators not provided in genesis file");

  EXPECT_EQ(text(GetGenesis("").error()), "enc_block is NOT provided");
  EXPECT_FALSE(GetGenesis("not base64!"));
}

TEST(Genesis, ParametersWithoutValidatorsOutsideDevelopment) {
  util::settings::Registry reg([](const std::string&) { return std::nullopt; });
  reg.setFileValue("genesis.chainid", 7);
  auto r = SetGenesisConfig(reg, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), "validators are NOT provided");
  // With a validator present, the failures that follow can come only from the value changed just
  // before each call.
  reg.setFileValue("genesis.validators", util::settings::Json::array({dev::kValidator}));
  reg.setFileValue("genesis.gaslimit", "lots");
  EXPECT_FALSE(SetGenesisConfig(reg, false));
  // The gas limit is made valid again so that the negative chain id is what fails; the field is
  // unsigned and could not hold it.
  reg.setFileValue("genesis.gaslimit", 1000);
  reg.setFileValue("genesis.chainid", -5);
  EXPECT_FALSE(SetGenesisConfig(reg, false));
}

TEST(Genesis, InitWritesBothDatabasesAndRefusesToOverwrite) {
  DataDir d;
  d.fillKeystore(2);
  auto nc = d.nodeConfig();
  // Uses a directory of its own, because opening "chaindata" creates it and the first InitNode
  // below would then refuse an existing database. The node is closed before the directory is
  // deleted.
  auto missing = [&] {
    DataDir other;
    auto node = *eth::node::Node::create(other.nodeConfig());
    auto db = node->openDatabase("chaindata", 0, 0);
    auto r = ReadGenesisBlockDB(**db);
    (void)node->close();
    return r;
  }();
  ASSERT_FALSE(missing);
  // The kind lets a caller tell a database without a genesis from one that cannot be read.
  EXPECT_EQ(errors::asError(missing.error())->Kind(), errors::K::NotExist);

  ASSERT_TRUE(InitNode(devParams(), nc, false));
  fs::path inst = d.path() / "vynhubd";
  EXPECT_TRUE(fs::exists(inst / "chaindata"));
  EXPECT_TRUE(fs::exists(inst / "lightchaindata"));

  auto again = InitNode(devParams(), nc, false);
  ASSERT_FALSE(again);
  EXPECT_NE(text(again.error()).find("database currently exists and --reset (overwrite) is not specified: " +
                                     (inst / "chaindata").string()),
            std::string::npos);

  // A node database without unsettled charges does not hold a reset up.
  {
    // The inner scope closes the database before InitNode opens it again to count the charges;
    // LevelDB allows one holder at a time. The charge is put and deleted, so the count is 0.
    vyn_db::ChannelDB charges(std::shared_ptr<eth::db::KeyValueStore>(*eth::db::LevelDB::open((inst / "vyn-data").string())));
    ASSERT_TRUE(charges.PutDetail(eth::Address{}, eth::Address{}, eth::Address{}, 1, vyn_db::ChannelDetail{}));
    ASSERT_TRUE(charges.DeleteChannel(eth::Address{}, eth::Address{}, eth::Address{}, 1));
  }
  ASSERT_TRUE(InitNode(devParams(), nc, true));
  EXPECT_FALSE(fs::exists(inst / "vyn-data"));
  // One that holds a pending or a failed charge refuses a reset unless forced.
  for (bool failed : {false, true}) {
    {
      vyn_db::ChannelDB charges(std::shared_ptr<eth::db::KeyValueStore>(*eth::db::LevelDB::open((inst / "vyn-data").string())));
      // Both methods have the same signature, so one call below covers the pending charge in the
      // first round and the failed one in the second.
      auto put = failed ? &vyn_db::ChannelDB::PutFailed : &vyn_db::ChannelDB::PutDetail;
      ASSERT_TRUE((charges.*put)(eth::Address{}, eth::Address{}, eth::Address{}, 7, vyn_db::ChannelDetail{}));
    }
    auto refused = InitNode(devParams(), nc, true);
    ASSERT_FALSE(refused);
    EXPECT_NE(text(refused.error()).find("holds 1 access charges not yet settled"), std::string::npos);
    // The refusal must come before anything is deleted, so the database is still there for the
    // forced call.
    EXPECT_TRUE(fs::exists(inst / "vyn-data"));
    ASSERT_TRUE(InitNode(devParams(), nc, true, true));
    EXPECT_FALSE(fs::exists(inst / "vyn-data"));
  }
  EXPECT_FALSE(fs::exists(inst / "nodekey"));

  // InitNode has closed its own node, which frees the instance folder. This one is closed in turn
  // before InitNodeWithGenesis creates the next.
  auto node = *eth::node::Node::create(nc);
  auto db = node->openDatabase("chaindata", 0, 0);
  auto stored = ReadGenesisBlockDB(**db);
  ASSERT_TRUE(stored) << text(stored.error());
  auto params = devParams();
  auto eb = CreateEncBlock(params, nc);
  // Building the genesis a second time from the same parameters and keystore must give the same
  // block, so nothing in it may depend on the time of the call.
  EXPECT_EQ(stored->hash, *eb->genesis.hash());
  EXPECT_EQ(stored->config, eb->genesis.config);
  (void)node->close();

  // The same block with another Clique option is stored; another validator list is refused.
  auto g = eb->genesis;
  g.config.clique->disableEIP3436 = true;
  ASSERT_TRUE(InitNodeWithGenesis(g, nc));
  // The extra-data is part of the header, so another signer changes the block hash, whereas the
  // Clique option above changes only the stored configuration.
  g.extraData = CliqueExtraData({eth::HexToAddress(dev::kAccounts[1].address)});
  auto mismatch = InitNodeWithGenesis(g, nc);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(text(mismatch.error()).find("Failed to write genesis block"), std::string::npos);
}

TEST(Genesis, DataDirMustExist) {
  eth::node::Config nc;
  auto r = CheckDataDirParam("/no/such/folder", nc);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), "'datadir' path does not exist: /no/such/folder");
  ASSERT_TRUE(CheckDataDirParam("", nc));
  // The default directory is still in place, so the refused path before it has not been written
  // into the configuration.
  EXPECT_EQ(fs::path(nc.dataDir).filename(), ".ethereum");
}

TEST(NodeConfig, FromTheDaemonSettings) {
  config::VynServerConfig v;
  v.InitDefaults();
  v.RpcAPI = "";
  v.RpcCORSDomain = " https://a.example , https://b.example ";
  v.RpcVirtualHosts = "a, b";
  v.Ws = true;
  v.WsApi = {"eth"};
  v.PublicIpcAPI = "";
  eth::node::Config nc;
  ASSERT_TRUE(processNodeConfigFromVynConfig(nc, v));
  EXPECT_EQ(nc.httpModules, (std::vector<std::string>{"net", "web3", "eth", "vyn"}));
  // An empty list of public IPC namespaces is filled from the modules served over HTTP and written
  // back into the settings, so the call changes its second argument too.
  EXPECT_EQ(v.PublicIpcAPI, "net,web3,eth,vyn");
  EXPECT_EQ(nc.httpCors, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // Virtual hosts are split at the comma and keep their blanks, unlike the CORS origins above,
  // which are trimmed.
  EXPECT_EQ(nc.httpVirtualHosts, (std::vector<std::string>{"a", " b"}));
  EXPECT_TRUE(nc.wsOrigins.empty());  // no origin given: none allowed from elsewhere
  EXPECT_EQ(nc.p2p.listenAddr, ":40304");

  config::VynServerConfig bad;
  bad.InitDefaults();
  bad.StaticNodes = "enode://nothing";
  eth::node::Config nc2;
  auto r = processNodeConfigFromVynConfig(nc2, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()).rfind("bootstrap URL invalid\n err = ", 0), 0u);
  // Cleared so that the next call gets past the node list and fails at the IPC path.
  bad.StaticNodes.clear();
  bad.IpcEnable = true;
  bad.IpcPath.clear();
  EXPECT_EQ(text(processNodeConfigFromVynConfig(nc2, bad).error()), "no ipc endpoint provided");
}

// The modules of --rpcapi join the node's own (net, web3) once each, in the order given: the list served and
// logged at start names none twice.
TEST(NodeConfig, RpcModulesAreListedOnce) {
  struct Case {
    const char* rpcapi;
    std::vector<std::string> modules;
  };
  for (const auto& c : {Case{"net,web3,vyn", {"net", "web3", "vyn"}}, Case{"eth,web3,net,vyn", {"net", "web3", "eth", "vyn"}},
                        Case{"vyn,eth,vyn,net", {"net", "web3", "vyn", "eth"}}}) {
    config::VynServerConfig v;
    v.InitDefaults();
    v.RpcAPI = c.rpcapi;
    eth::node::Config nc;
    ASSERT_TRUE(processNodeConfigFromVynConfig(nc, v));
    EXPECT_EQ(nc.httpModules, c.modules) << c.rpcapi;
  }
}

// The JSON-RPC endpoint's idle time-out is its own setting when given, else the one of every listener; the read
// time-out given is kept; the budget of unfinished requests goes to the node.
TEST(NodeConfig, EndpointTimeoutsAndInboundBudget) {
  using std::chrono::seconds;
  struct Case {
    seconds idle, httpIdle, wantIdle;
  };
  for (const auto& c : {Case{seconds(7), seconds(0), seconds(7)}, Case{seconds(7), seconds(3), seconds(3)}}) {
    config::VynServerConfig v;
    v.InitDefaults();
    v.Load.IdleTimeout = c.idle;
    v.Load.HttpIdleTimeout = c.httpIdle;
    v.Load.MaxInboundBytes = 5 << 20;
    eth::node::Config nc;
    // Set before the call, to show that a value already in the configuration is left alone.
    nc.httpReadTimeout = seconds(4);
    ASSERT_TRUE(processNodeConfigFromVynConfig(nc, v));
    EXPECT_EQ(nc.httpIdleTimeout, c.wantIdle);
    EXPECT_EQ(nc.httpReadTimeout, seconds(4));
    EXPECT_EQ(nc.rpcMaxInboundBytes, size_t(5 << 20));
  }
}

TEST(PublicIpc, NamespacesAreLowerCasedWithoutBlanks) {
  EXPECT_EQ(ipcNamespaces(" Vyn , WEB3"), (std::vector<std::string>{"vyn", "web3"}));
}

TEST(Metrics, TagsKeepOnlyKeyValuePairs) {
  // Dropped are a piece without "=", one with two of them, and the empty piece after the last
  // comma.
  auto t = parseInfluxTags("host=a,broken,region=eu,x=y=z,");
  EXPECT_EQ(t, (std::map<std::string, std::string>{{"host", "a"}, {"region", "eu"}}));
}

TEST(Console, ExtensionScriptLayout) {
  // Given out of order on purpose: methods come out by name within their group, alpha before zeta,
  // while the groups keep their order, B before A.
  std::vector<ConsoleApi> apis{{"B", {{"zeta", 1}, {"alpha", 0}}}, {"A", {{"beta", 2}}}};
  EXPECT_EQ(web3VynExt(apis, "vyn"),
            "web3._extend({\n\tproperty:'vyn',\n\tmethods:[\n"
            "\t\tnew web3._extend.Method({\n\t\t\tname:'alpha',\n\t\t\tcall:'vyn_alpha',\n\t\t\tparams:0\n\t\t}),\n"
            "\t\tnew web3._extend.Method({\n\t\t\tname:'zeta',\n\t\t\tcall:'vyn_zeta',\n\t\t\tparams:1\n\t\t}),\n"
            "\t\tnew web3._extend.Method({\n\t\t\tname:'beta',\n\t\t\tcall:'vyn_beta',\n\t\t\tparams:2\n\t\t}),\n"
            "\t]\n});\nvar vyn = web3.vyn;\n");
  size_t n = 0;
  for (const auto& a : VynConsoleApis()) n += a.methods.size();
  // Counts the methods of all groups together; adding or removing a console method means changing
  // this number.
  EXPECT_EQ(n, 42u);
}

}  // namespace
}  // namespace vyn::server
