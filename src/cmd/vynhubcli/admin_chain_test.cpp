// The admin commands against a development node (vynhubd start dev) with a content space deployed.
#include <gtest/gtest.h>

#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"

namespace vyn::cmd::testing {
namespace {

namespace cb = contracts::build;

eth::Bytes bytes(std::string_view s) { return eth::Bytes(s.begin(), s.end()); }

class AdminOnChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sb_ = new Sandbox;
    node_ = new DevNode(*sb_);
    ASSERT_FALSE(node_->url().empty()) << "the development node did not start";
    owner_ = devManager(node_->url(), 0);
    ASSERT_TRUE(owner_);
    auto s = tests::chainsim::DeployContentSpace(*owner_, 2);
    ASSERT_TRUE(s) << s.error()->Message();
    space_ = new tests::chainsim::ContentSpace(*s);
  }
  static void TearDownTestSuite() {
    if (owner_) owner_->Close();
    owner_.reset();
    delete space_;
    delete node_;
    delete sb_;
  }
  void SetUp() override {
    if (!space_) GTEST_SKIP() << "no content space";
    sb_->env = {{"ADMIN_ETHURL", node_->url()}, {"ADMIN_SPACE", format::id::NewID(format::id::QSpace, space_->space.toBytes()).String()}};
  }
  static std::string url() { return node_->url(); }
  // The value of a logged field ("key=value"), "" when absent.
  static std::string field(const std::string& out, const std::string& key) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("\\b" + key + "=(\\S*)"))) return m[1].str();
    return "";
  }
  static eth::uint256 balance(const eth::Address& a) {
    std::string raw = rpc(url(), "eth_getBalance", {"\"" + eth::toHex0x(a.view()) + "\"", "\"latest\""});
    return eth::uint256::fromHex(raw.substr(3, raw.size() - 4)).value_or(eth::uint256(999));
  }

  static Sandbox* sb_;
  static DevNode* node_;
  static server::trans::TransManPtr owner_;
  static tests::chainsim::ContentSpace* space_;
};

Sandbox* AdminOnChain::sb_ = nullptr;
DevNode* AdminOnChain::node_ = nullptr;
server::trans::TransManPtr AdminOnChain::owner_;
tests::chainsim::ContentSpace* AdminOnChain::space_ = nullptr;

TEST_F(AdminOnChain, SendRawTxTransfersSignedForTheChain) {
  Sandbox& sb = *sb_;
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(1);
  const eth::Address to = eth::BytesToAddress(eth::Bytes(20, 0x7c));
  // The unit in any case and with blanks; a nonce of 0 means the pending nonce.
  for (auto [value, nonceArgs] : {std::pair{"1.5ETHER", std::vector<std::string>{}}, std::pair{"1.5 ether", std::vector<std::string>{"0"}},
                                  std::pair{"1.5ether", std::vector<std::string>{}}}) {
    std::vector<std::string> args{"admin", "send-rawtx", eth::toChecksumHex(to), value, "21000"};
    args.insert(args.end(), nonceArgs.begin(), nonceArgs.end());
    auto r = sb.cli(args);
    ASSERT_EQ(r.status, 0) << value << ": " << r.err << r.out;
    EXPECT_TRUE(contains(r.out, "successfully committed transaction")) << r.out;
  }
  EXPECT_EQ(balance(to), *eth::uint256::fromDecimal("4500000000000000000"));

  // The signature carries the chain id (EIP-155): V is 35 + 2 * 955101 + the recovery id.
  auto r = sb.cli({"admin", "send-rawtx", eth::toChecksumHex(to), "1wei", "21000"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string tx = rpc(url(), "eth_getTransactionByHash", {"\"" + field(r.out, "txhash") + "\""});
  std::smatch v;
  ASSERT_TRUE(std::regex_search(tx, v, std::regex("\"v\":\"(0x[0-9a-f]+)\""))) << tx;
  auto vv = std::stoull(v[1].str(), nullptr, 16);
  EXPECT_TRUE(vv == 35 + 2 * 955101 || vv == 36 + 2 * 955101) << tx;

  // Refusals before anything is sent, and a transfer that the chain reverts (a contract's fallback gets
  // no gas beyond the intrinsic 21000).
  r = sb.cli({"admin", "send-rawtx", eth::toChecksumHex(to), "10", "21000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid unit : 10\n");
  auto before = balance(space_->space);
  r = sb.cli({"admin", "send-rawtx", eth::toChecksumHex(space_->space), "1ether", "21000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "transaction failed - status 0")) << r.err;
  EXPECT_EQ(balance(space_->space), before);

  // A key file (as encrypt-privatekey writes it) with its passphrase from a file.
  auto made = sb.cli({"admin", "encrypt-privatekey", "--scryptn-light", "-", "-"}, devKeyHex(2) + "\nkf pass\n");
  ASSERT_EQ(made.status, 0) << made.err;
  auto keyFile = sb.file("k2.json", made.out.substr(made.out.find('{'), made.out.rfind('}') - made.out.find('{') + 1));
  auto pass = sb.file("k2.pass", "kf pass\n");
  sb.env.erase("ADMIN_PRIV_KEY");
  auto before2 = balance(to);
  r = sb.cli({"admin", "send-rawtx", eth::toChecksumHex(to), "2gwei", "21000", "--keyfile", keyFile.string(),
              "--passphrase-file", pass.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(balance(to), before2 + eth::uint256(2000000000));
}

TEST_F(AdminOnChain, FactoriesOfTheSpace) {
  auto r = sb_->cli({"admin", "factory", "get"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Want {
    const char* name;
    const char* version;
  } want[] = {{"factory", "BaseTypeFactory20200928120000PO"},
              {"groupFactory", "BaseGroupFactory20200928120000PO"},
              {"walletFactory", "BsAccWltFactory20200928120000PO"},
              {"libraryFactory", "BaseLibFactory20200928120000PO"},
              {"contentFactory", "BaseCtFactory20200928120000PO"}};
  for (const auto& w : want) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(std::string("\\b") + w.name + " +address=(0x[0-9a-fA-F]{40}) version=(\\S*)")))
        << w.name << "\n" << r.out;
    EXPECT_EQ(m[2].str(), w.version);
    if (std::string(w.name) == "contentFactory") EXPECT_EQ(m[1].str(), eth::toChecksumHex(space_->contentFactory));
  }
  // Not a space: every view fails and every entry shows the zero address without a version.
  sb_->env["ADMIN_SPACE"] = eth::toChecksumHex(space_->contents[0]);
  r = sb_->cli({"admin", "factory", "get"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("walletFactory +address=0x0{40} version=\n"))) << r.out;
}

TEST_F(AdminOnChain, MetadataOfObjectsAndUserWallets) {
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  auto lib = cb::NewMetaObject(space_->library, *client);
  ASSERT_TRUE(lib);
  auto put = owner_->ExecWaitTrans([&](const auto& o) { return lib->PutMeta(o, bytes("colour"), bytes("teal")); }, false);
  ASSERT_TRUE(put) << put.error()->Message();
  std::string libId = format::id::NewID(format::id::QLib, space_->library.toBytes()).String();
  auto r = sb_->cli({"admin", "get-meta", libId, "colour"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field(r.out, "meta_id"), libId);
  EXPECT_EQ(field(r.out, "meta_addr"), eth::toChecksumHex(space_->library));
  EXPECT_EQ(field(r.out, "meta_value"), "teal");
  r = sb_->cli({"admin", "get-meta", libId, "unset"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "meta_value=")) << r.out;

  // A user id stands for the user's wallet.
  auto user = devManager(url(), 3);
  ASSERT_TRUE(user);
  auto sp = cb::NewBaseContentSpace(space_->space, *client);
  ASSERT_TRUE(user->ExecWaitTrans([&](const auto& o) { return sp->CreateAccessWallet(o); }, false));
  auto wallet = sp->UserWallets(nullptr, devAddress(3));
  ASSERT_TRUE(wallet && *wallet != eth::Address{});
  auto w = cb::NewMetaObject(*wallet, *client);
  ASSERT_TRUE(user->ExecWaitTrans([&](const auto& o) { return w->PutMeta(o, bytes("k"), bytes("in-wallet")); }, false));
  user->Close();
  std::string userId = format::id::NewID(format::id::User, devAddress(3).toBytes()).String();
  r = sb_->cli({"admin", "get-meta", userId, "k"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field(r.out, "meta_addr"), eth::toChecksumHex(*wallet));
  EXPECT_EQ(field(r.out, "meta_value"), "in-wallet");
  // A user without a wallet: the call on the zero address fails.
  r = sb_->cli({"admin", "get-meta", format::id::NewID(format::id::User, devAddress(7).toBytes()).String(), "k"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "Error: ")) << r.err;
}

TEST_F(AdminOnChain, GetCommitFindsTheEventOfAPendingCommit) {
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  const eth::Address contentAddr = space_->contents[1];
  auto h = std::make_shared<format::hash::Hash>();
  h->Type = {format::hash::Q, format::hash::Unencrypted};
  h->Digest = eth::Bytes(32, 0x3c);
  h->Size = 1234;
  h->ID = format::id::NewID(format::id::Q, contentAddr.toBytes());
  const std::string qhash = h->String();
  auto content = cb::NewBaseContent(contentAddr, *client);
  ASSERT_TRUE(content);
  auto head = rpc(url(), "eth_blockNumber");
  auto committed = owner_->ExecWaitTrans([&](const auto& o) { return content->Commit(o, qhash); }, true);
  ASSERT_TRUE(committed) << committed.error()->Message();

  auto r = sb_->cli({"get-commit", qhash, "--ethurl", url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field(r.out, "block-number"), std::to_string(committed->blockNumber));
  EXPECT_EQ(field(r.out, "tx-hash"), eth::toHex0x(committed->txHash.view()));
  EXPECT_EQ(field(r.out, "from"), eth::toChecksumHex(devAddress(0)));
  EXPECT_EQ(field(r.out, "object-hash"), qhash);
  EXPECT_EQ(field(r.out, "space-address"), eth::toChecksumHex(space_->space));
  EXPECT_TRUE(contains(r.out, "block-timestamp=")) << r.out;

  // Before the commit's block, or another version of the object: not found. Quiet when asked.
  uint64_t before = std::stoull(head.substr(1, head.size() - 2), nullptr, 16);
  r = sb_->cli({"get-commit", qhash, "--ethurl", url(), "--to-block", std::to_string(before)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: commit hash not found in provided content\n");
  auto other = std::make_shared<format::hash::Hash>();
  other->Type = h->Type;
  other->Digest = eth::Bytes(32, 0x3d);
  other->Size = h->Size;
  other->ID = h->ID;
  r = sb_->cli({"--verbosity", "0", "get-commit", other->String(), "--ethurl", url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  r = sb_->cli({"--verbosity", "0", "get-commit", qhash, "--ethurl", url()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb_->cli({"get-commit", "", "--ethurl", url()}).status, 1);
}

TEST_F(AdminOnChain, CallRpcReachesTheNode) {
  auto r = sb_->cli({"admin", "call-rpc", "eth_chainId", "[]"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "call succeeded. result:\n\"0xe92dd\"\n");
  r = sb_->cli({"admin", "call-rpc", "eth_getBalance", R"(["0x0000000000000000000000000000000000000001", "latest"])"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[0x0000000000000000000000000000000000000001 latest]\n");
  // A path is an IPC endpoint.
  ASSERT_FALSE(node_->ipc().empty());
  r = sb_->cli({"admin", "call-rpc", "eth_chainId", "[]", "--ethurl", node_->ipc()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "call succeeded. result:\n\"0xe92dd\"\n");
  r = sb_->cli({"admin", "call-rpc", "eth_noSuchMethod", "[]"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: got error from call: RPC method failure: map[code:-32601 ")) << r.err;
  // The node's refusal of a signed report request is the command's error.
  sb_->env["ADMIN_PRIV_KEY"] = devKeyHex(1);
  r = sb_->cli({"admin", "tkt-redeem-count", "iten4Ewc5hvTAT4ZgW2hkxbaXBdWGpd", "otp_def"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: RPC method failure: map[code:")) << r.err;
}

}  // namespace
}  // namespace vyn::cmd::testing
