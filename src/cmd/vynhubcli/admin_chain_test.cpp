// The admin commands against a development node (vynhubd start dev) with a content space deployed.
#include <gtest/gtest.h>

#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/ContentFactoryHelper.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/contracts/build/Ownable.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/format/kid.hpp"
#include "src/crypto/secp_keys.hpp"
#include "src/format/kms_item.hpp"
#include "src/util/jsonutil/govalue.hpp"
#include "src/server/trans/catalogue.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::cmd::testing {
namespace {

namespace cb = contracts::build;

eth::Bytes bytes(std::string_view s) { return eth::Bytes(s.begin(), s.end()); }

class AdminOnChain : public DevNodeSuite {
 protected:
  void SetUp() override {
    DevNodeSuite::SetUp();
    if (IsSkipped()) return;
    sb_->env = {{"ADMIN_ETHURL", node_->url()}, {"ADMIN_SPACE", spaceId().String()}};
  }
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
  // The command an in-doubt report names ("; check with: <command>"), run as printed through a shell with none
  // of the tool's settings in its environment; the program is found on the PATH, as when installed.
  static vyn::cmd::testing::Run runCheck(const std::string& report) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("; check with: ([^\n]+)\n"))) {
      ADD_FAILURE() << "no command to check with in: " << report;
      return {};
    }
    const auto env = sb_->env;
    sb_->env.clear();
    const std::string bin = fs::path(VYNHUBCLI).parent_path().string();
    vyn::cmd::testing::Run r = sb_->run("/bin/sh", {"-c", "PATH='" + bin + "':\"$PATH\"; " + m[1].str()});
    sb_->env = env;
    return r;
  }
  // What an in-doubt report says of a transaction the node was asked for and does not know yet.
  static std::string mayArrive(uint64_t nonce, const std::string& cause) {
    return "the node's answer to transaction (0x[0-9a-f]{64}) \\(nonce " + std::to_string(nonce) + "\\) was lost \\(" +
           cause + "\\): the node does not know it yet, but the request was written and may still reach it: it may "
           "still be mined, so its nonce is not free yet; check with: vynhubcli [^\n]+\n";
  }
};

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

TEST_F(AdminOnChain, ASendTheProxyForwardsAfterTheClientGaveUpIsInDoubtNotUnsent) {
  // The proxy passes the transfer on only after the client's time limit, once the command has asked the node
  // for it, heard that the node does not know it, and ended. The command must not call it unsent: it exits
  // non-zero with the hash, saying it may still be mined and how to check, and the transaction is mined.
  auto proxy = proxyTo(url());
  proxy->SetMode(tests::fakes::LoseAnswer::Late);
  proxy->SetStall(120s);  // a backstop only: the test lets the submission go once the command has ended
  Sandbox& sb = *sb_;
  sb.env["ADMIN_ETHURL"] = proxy->Url();
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(1);
  sb.env["CLIENT_CALL_TIMEOUT"] = "3s";
  const uint64_t before = nonce(1);
  auto r = sb.cli({"admin", "send-rawtx", eth::toChecksumHex(eth::BytesToAddress(eth::Bytes(20, 0x7d))), "1wei", "21000"});
  sb.env.erase("CLIENT_CALL_TIMEOUT");
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "not sent")) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(mayArrive(before, ".+")))) << r.err;
  EXPECT_TRUE(contains(r.err, "may have reached the node and be mined")) << r.err;
  proxy->ForwardLate();
  const std::string receipt = awaitReceipt(url(), m[1].str());
  EXPECT_TRUE(contains(receipt, "\"status\":\"0x1\"")) << receipt;
  EXPECT_EQ(nonce(1), before + 1);
  EXPECT_EQ(proxy->Seen("eth_sendRawTransaction"), 1);
  // The command the report names runs as printed and shows the transaction.
  auto check = runCheck(r.err);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(contains(check.err, "call succeeded") && contains(check.err, m[1].str())) << check.err;
}

TEST_F(AdminOnChain, ASendAGatewayAnsweredAtOnceIsInDoubtUntilTheNodeHasIt) {
  // A gateway answers a submission at once, with a JSON-RPC error object ("request timed out", HTTP 200) or a
  // 504, and passes it on to the node at once or only after the command has ended. Neither is the node's verdict:
  // passed on at once, the node has the transaction and the command succeeds; passed on later, the command exits
  // non-zero with the in-doubt report, never "not sent", the transaction is mined all the same, and the command the
  // report names, run as printed, shows it. For a transfer, a mint and a deployment.
  using tests::fakes::LoseAnswer;
  Sandbox& sb = *sb_;
  const size_t account = 4;
  sb.env = {{"NFT_ETHURL", url()}, {"NFT_PRIV_KEY", devKeyHex(account)}};
  auto r = sb.cli({"nft", "deploy", "Gate", "GT", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("at address (0x[0-9a-fA-F]{40})\n"))) << r.out;
  const std::string nft = m[1].str();

  auto proxy = proxyTo(url());
  proxy->SetStall(120s);  // a backstop only: the test lets a held submission go once the command has ended
  sb.env = {{"ADMIN_ETHURL", proxy->Url()}, {"ADMIN_SPACE", spaceId().String()}, {"ADMIN_PRIV_KEY", devKeyHex(account)},
            {"NFT_ETHURL", proxy->Url()}, {"NFT_PRIV_KEY", devKeyHex(account)}};
  const std::string to = eth::toChecksumHex(eth::BytesToAddress(eth::Bytes(20, 0x7e)));
  int token = 100;
  int sends = 0;
  const std::regex answered("the node's answer to transaction 0x[0-9a-f]{64} \\(nonce [0-9]+\\) was lost \\(.+\\): "
                            "it is (mined in block [0-9]+, status 1|pending, not mined yet)\n");
  for (const char* command : {"admin send-rawtx", "nft mint", "nft deploy"}) {
    for (const auto& [mode, cause] : {std::pair{LoseAnswer::RpcError, "request timed out"},
                                      std::pair{LoseAnswer::GatewayTimeout, "504 [^)]*gateway timeout"}}) {
      for (bool later : {true, false}) {
        SCOPED_TRACE(std::string(command) + ", " + cause + (later ? ", passed on later" : ", passed on at once"));
        std::vector<std::string> args;
        if (std::string_view(command) == "admin send-rawtx") args = {"admin", "send-rawtx", to, "1wei", "21000"};
        else if (std::string_view(command) == "nft mint") args = {"nft", "mint", nft, to, std::to_string(++token), "u"};
        else args = {"nft", "deploy", "Gate", "GT", ""};
        proxy->SetMode(mode);
        proxy->SetForwardLater(later);
        const uint64_t before = nonce(account);
        r = sb.cli(args);
        ++sends;
        EXPECT_FALSE(contains(r.err, "not sent")) << r.err;
        if (!later) {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_TRUE(std::regex_search(r.err, answered)) << r.err;
          EXPECT_EQ(nonce(account), before + 1);
          continue;
        }
        EXPECT_NE(r.status, 0) << r.err;
        const bool reported = std::regex_search(r.err, m, std::regex(mayArrive(before, cause)));
        EXPECT_TRUE(reported) << r.err;
        proxy->ForwardLate();
        if (!reported) {
          // The next row needs this transaction mined first.
          const auto until = std::chrono::steady_clock::now() + 60s;
          while (nonce(account) == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
          continue;
        }
        const std::string hash = m[1].str();
        const std::string receipt = awaitReceipt(url(), hash);
        EXPECT_TRUE(contains(receipt, "\"status\":\"0x1\"")) << receipt;
        EXPECT_EQ(nonce(account), before + 1);
        auto check = runCheck(r.err);
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_TRUE(contains(check.err, "call succeeded") && contains(check.err, hash)) << check.err;
      }
    }
  }
  EXPECT_EQ(proxy->Seen("eth_sendRawTransaction"), sends);  // nothing was sent twice
}

TEST_F(AdminOnChain, ASendTheNodeCannotBeAskedAboutNamesACheckThatRunsOnceItCan) {
  // The gateway passes the transfer on and answers a 504, then answers nothing more: the node cannot be asked
  // for the transaction. The command says it may still be mined and names the command that asks; run as printed
  // once the node can be reached again, it shows the transaction.
  auto proxy = proxyTo(url());
  proxy->SetMode(tests::fakes::LoseAnswer::GatewayTimeout);
  proxy->SetBlindAfterLoss(true);
  Sandbox& sb = *sb_;
  sb.env["ADMIN_ETHURL"] = proxy->Url();
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(5);
  const uint64_t before = nonce(5);
  auto r = sb.cli({"admin", "send-rawtx", eth::toChecksumHex(eth::BytesToAddress(eth::Bytes(20, 0x7f))), "1wei", "21000"});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "not sent")) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("the node's answer to transaction (0x[0-9a-f]{64}) \\(nonce " +
                                           std::to_string(before) +
                                           "\\) was lost \\(504 [^)]*\\): the node could not be asked for it: it may "
                                           "still be mined; check with: vynhubcli [^\n]+\n")))
      << r.err;
  const std::string receipt = awaitReceipt(url(), m[1].str());
  EXPECT_TRUE(contains(receipt, "\"status\":\"0x1\"")) << receipt;
  proxy->SetBlind(false);
  auto check = runCheck(r.err);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(contains(check.err, "call succeeded") && contains(check.err, m[1].str())) << check.err;
}

TEST_F(AdminOnChain, ATransferTheNodeRefusesIsNotSent) {
  // The node's own refusals of the transaction (a nonce it has passed, funds the account does not have): the
  // node does not know the transaction, so the command says it was not sent, in the node's words.
  Sandbox& sb = *sb_;
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(1);
  const std::string to = eth::toChecksumHex(eth::BytesToAddress(eth::Bytes(20, 0x7c)));
  // A nonce argument of 0 means the pending nonce: the account needs two transactions for 1 to be passed.
  while (nonce(1) < 2) ASSERT_EQ(sb.cli({"admin", "send-rawtx", to, "1wei", "21000"}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* words;
  } cases[] = {
      // Another value than the transfer that used the nonce: not the same transaction, which the node has.
      {"a nonce the account has passed", {"admin", "send-rawtx", to, "3wei", "21000", "1"}, "nonce too low"},
      {"more than the account holds", {"admin", "send-rawtx", to, "1000000000000000000ether", "21000"},
       "insufficient funds for gas \\* price \\+ value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = nonce(1);
    auto r = sb.cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(std::string("Error: ") + c.words +
                                                    ".* - the node refused transaction 0x[0-9a-f]{64} \\(nonce [0-9]+\\) "
                                                    "and does not know it: it was not sent\n")))
        << r.err;
    EXPECT_FALSE(contains(r.err, "check with")) << r.err;
    EXPECT_EQ(nonce(1), before);
  }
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

TEST_F(AdminOnChain, FactorySetReplacesAFactoryOfTheSpace) {
  Sandbox& sb = *sb_;
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(0);
  auto r = sb.cli({"admin", "factory", "set", "basefactory", "0x12"});
  EXPECT_EQ(r.err, "Error: invalid factory address\n");
  r = sb.cli({"admin", "factory", "set", "basecontentfactoryext"});
  EXPECT_TRUE(contains(r.err, "Error: factory method provided is incorrect, please provide basefactory | ")) << r.err;
  // A factory of another kind is refused before anything is sent.
  auto get = sb.cli({"admin", "factory", "get"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(get.out, m, std::regex("groupFactory +address=(0x[0-9a-fA-F]{40})"))) << get.out;
  std::string groupFactory = m[1].str();
  std::string nonce = rpc(url(), "eth_getTransactionCount", {"\"" + eth::toHex0x(devAddress(0).view()) + "\"", "\"latest\""});
  r = sb.cli({"admin", "factory", "set", "baselibraryfactory", groupFactory});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "provided factory address is not of type baselibraryfactory, version = BaseGroupFactory20200928120000PO")) << r.err;
  EXPECT_EQ(rpc(url(), "eth_getTransactionCount", {"\"" + eth::toHex0x(devAddress(0).view()) + "\"", "\"latest\""}), nonce);
  // A new content factory, the kind's name in any case and with blanks around it.
  r = sb.cli({"admin", "factory", "set", " BaseContentFactory "});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch prev, next;
  ASSERT_TRUE(std::regex_search(r.out, prev, std::regex("Previous factory +address=(0x[0-9a-fA-F]{40})"))) << r.out;
  ASSERT_TRUE(std::regex_search(r.out, next, std::regex("New factory +address=(0x[0-9a-fA-F]{40})"))) << r.out;
  EXPECT_EQ(prev[1].str(), eth::toChecksumHex(space_->contentFactory));
  EXPECT_NE(next[1].str(), prev[1].str());
  get = sb.cli({"admin", "factory", "get"});
  EXPECT_TRUE(contains(get.out, "address=" + next[1].str() + " version=BaseCtFactory")) << get.out;
  // And back to the first, by its address.
  r = sb.cli({"admin", "factory", "set", "basecontentfactory", prev[1].str()});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(AdminOnChain, DeleteVersionsKeepsTheTenNewest) {
  Sandbox& sb = *sb_;
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(0);
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  const eth::Address obj = space_->contents[0];
  auto ed = cb::NewEditable(obj, *client);
  ASSERT_TRUE(ed);
  for (int i = 0; i < 13; ++i) {  // the first commit is the current hash, the others make 12 versions
    auto committed = owner_->ExecWaitTrans([&](const auto& o) { return ed->Commit(o, "hq__v" + std::to_string(i)); }, false);
    ASSERT_TRUE(committed) << i << ": " << errors::message(committed.error());
  }
  auto count = [&] { return ed->CountVersionHashes(nullptr)->toUint64(); };
  ASSERT_EQ(count(), 12u);
  const std::string qid = format::id::NewID(format::id::Q, obj.toBytes()).String();
  auto r = sb.cli({"admin", "delete", "files", qid});
  EXPECT_EQ(r.err, "Error: currently only delete of 'versions' is supported: 'files'\n");
  for (const char* dry : {"TRUE", "yes", ""}) {
    sb.env["DELETE_DRY_RUN"] = dry;
    r = sb.cli({"admin", "delete", "Versions", qid});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "will delete 2 versions")) << r.err;
    EXPECT_EQ(count(), 12u) << "a dry run deletes nothing";
  }
  sb.env.erase("DELETE_DRY_RUN");
  r = sb.cli({"admin", "delete", "versions", qid, "--dry-run", "False", "--batch-delay", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "successfully deleted 2 versions")) << r.err;
  EXPECT_EQ(count(), 10u);
  r = sb.cli({"admin", "delete", "versions", "iq__nope"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(AdminOnChain, ValidateWalletReportsLibrariesWithoutCode) {
  Sandbox& sb = *sb_;
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  auto sp = cb::NewBaseContentSpace(space_->space, *client);
  auto user = devManager(url(), 4);
  ASSERT_TRUE(user->ExecWaitTrans([&](const auto& o) { return sp->CreateAccessWallet(o); }, true));
  user->Close();
  eth::Address wallet = sp->UserWallets(nullptr, devAddress(4)).value;
  // Two libraries in the wallet, one of which is killed.
  std::vector<eth::Address> libs;
  for (int i = 0; i < 2; ++i) {
    auto made = owner_->ExecWaitTrans([&](const auto& o) { return sp->CreateLibrary(o, eth::Address()); }, true);
    ASSERT_TRUE(made);
    libs.push_back(server::trans::FindAndUnpackCreateLibrary(made->logs)->LibraryAddress);
    auto index = cb::NewAccessIndexor(wallet, *client);
    ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return index->SetLibraryRights(o, libs.back(), 1, 2); }, true));
  }
  auto gone = cb::NewOwnable(libs[1], *client);
  ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return gone->Kill(o); }, false));
  sb.env["ADMIN_SPACE"] = eth::toHex(space_->space.view());
  const std::string userId = format::id::NewID(format::id::User, devAddress(4).toBytes()).String();
  auto r = sb.cli({"admin", "validate", "Wallet", userId});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "expected LIBRARY code at '" + eth::toChecksumHex(libs[1]) + "' - found none\n");
  r = sb.cli({"admin", "validate", "library", userId});
  EXPECT_EQ(r.err, "Error: currently only validation of 'wallet' objects are supported: 'library'\n");
  r = sb.cli({"admin", "validate", "wallet", format::id::NewID(format::id::User, devAddress(8).toBytes()).String()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "user wallet not found for ID")) << r.err;
}

TEST_F(AdminOnChain, SetMetaFromACsvFile) {
  Sandbox& sb = *sb_;
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(0);
  const std::string lib = format::id::NewID(format::id::QLib, space_->library.toBytes()).String();
  auto file = sb.file("meta.csv", lib + ",title,plain\n\n" + lib + ",\"list\",\"a, \"\"b\"\"\"\n");
  auto r = sb.cli({"admin", "set-meta", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto get = sb.cli({"admin", "get-meta", lib, "list"});
  EXPECT_TRUE(contains(get.out, "meta_value=a, \"b\"\n")) << get.out;
  // Values already in place send nothing.
  std::string nonce = rpc(url(), "eth_getTransactionCount", {"\"" + eth::toHex0x(devAddress(0).view()) + "\"", "\"latest\""});
  r = sb.cli({"admin", "set-meta", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rpc(url(), "eth_getTransactionCount", {"\"" + eth::toHex0x(devAddress(0).view()) + "\"", "\"latest\""}), nonce);
  // A first record of two fields; a later record of four after earlier ones were applied; no file.
  r = sb.cli({"admin", "set-meta", sb.file("two.csv", lib + ",k\n").string()});
  EXPECT_EQ(r.err, "Error: invalid input file line. expected format [meta object ID],[key],[value], got " + lib + ",k\n");
  r = sb.cli({"admin", "set-meta", sb.file("four.csv", lib + ",early,1\n" + lib + ",k,v,x\n").string()});
  EXPECT_TRUE(r.err.ends_with(".csv: record on line 2: wrong number of fields\n")) << r.err;
  EXPECT_TRUE(contains(sb.cli({"admin", "get-meta", lib, "early"}).out, "meta_value=1"));
  r = sb.cli({"admin", "set-meta", (sb.root() / "missing.csv").string()});
  EXPECT_TRUE(contains(r.err, "Error: open ")) << r.err;
  // Another account does not own the library.
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(5);
  r = sb.cli({"admin", "set-meta", sb.file("other.csv", lib + ",title,changed\n").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "does not match the meta object owner")) << r.err;
}

TEST_F(AdminOnChain, JwtConfigCreateWritesTheItemAndEnablesOAuth) {
  namespace id = format::id;
  Sandbox& sb = *sb_;
  // The KMS of the space: its public key as the daemon reports it ("kepk" and the compressed key).
  const auto kms = devKey(6);
  auto full = kms.publicKey();
  eth::Bytes compressed{uint8_t(full[64] & 1 ? 0x03 : 0x02)};
  compressed.insert(compressed.end(), full.begin() + 1, full.begin() + 33);
  const id::ID kmsId = id::NewID(id::KMS, kms.address().toBytes());
  // A daemon whose vyn methods are faked and whose chain methods are the node's.
  FakeDaemon daemon(url());
  daemon.result("vyn_getKMSInfo", R"({"Locators":"","Pubkey":")" + format::NewKID(format::EthPublicKey, compressed).String() + "\"}");
  tests::fakes::ContentNode node;
  ASSERT_EQ(node.Start(), "");

  auto group = owner_->CreateGroup(space_->space);
  ASSERT_TRUE(group) << group.error()->Message();
  const std::string groupId = id::NewID(id::Group, group->toBytes()).String();
  const std::string config = R"({"issuer":"https://id.example/","claims":{"aud":"vyn-app"}})";
  auto file = sb.file("jwt.json", config);
  sb.env["ADMIN_ETHURL"] = daemon.url();
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(0);
  sb.env["JWT_KMSID"] = kmsId.String();
  auto r = sb.cli({"admin", "jwt-config", "create", groupId, file.string(), "--fabric-url", node.Url()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.err, "OAUTH ENABLED: false\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "GROUP OWNER ENABLED: " + eth::toChecksumHex(devAddress(0)) + ", equal trans FROM true\n")) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("wrote JWT verifier config data to group (0x[0-9a-fA-F]{40}) \\((\\S+)\\), with result qhash (hq__\\w+)\n"))) << r.err;
  EXPECT_EQ(m[1].str(), eth::toChecksumHex(*group));
  EXPECT_EQ(m[2].str(), groupId);
  auto params = daemon.seen("vyn_getKMSInfo").back().params;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[1], "\"" + kmsId.String() + "\"");

  // OAuth is on, and the item in the published version's metadata decrypts with the daemon's reader.
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  auto g = cb::NewBaseAccessControlGroup(*group, *client);
  EXPECT_TRUE(g->OauthEnabled(nullptr).value);
  auto meta = util::jsonutil::DecodeWhole(node.Meta(m[3].str()));
  ASSERT_TRUE(meta) << node.Meta(m[3].str());
  const auto* item = meta->find("tamr.jwtv." + kmsId.String());
  ASSERT_TRUE(item) << node.Meta(m[3].str());
  auto read = format::DecryptJWTVerifierConfig(item->text, [&](eth::BytesView p) { return crypto::EcdsaECDH(p, kms); });
  ASSERT_TRUE(read) << read.error()->Message();
  EXPECT_EQ(read->Issuer, "https://id.example/");
  EXPECT_EQ(format::KmsDecrypt(item->text, [&](eth::BytesView p) { return crypto::EcdsaECDH(p, kms); }).value(),
            eth::Bytes(config.begin(), config.end()));

  // A file that fails its check stops the command before anything is sent.
  auto before = daemon.seen().size();
  r = sb.cli({"admin", "jwt-config", "create", groupId, sb.file("bad.json", R"({"issuer":"i","claims":{}})").string(),
              "--fabric-url", node.Url()});
  EXPECT_EQ(r.err, "Error: invalid, jwtVerifierSetup[claims] should have 'aud' field\n");
  EXPECT_EQ(daemon.seen().size(), before);
  sb.env.erase("JWT_KMSID");
  r = sb.cli({"admin", "jwt-config", "create", groupId, file.string(), "--fabric-url", node.Url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "kmsid is not provided")) << r.err;
}

// Refusals by the node's answers: each command fails with one line on standard error that names what it
// could not use, and writes nothing to standard output.
TEST_F(AdminOnChain, RefusalsNameWhatIsMissing) {
  namespace id = format::id;
  Sandbox& sb = *sb_;
  // A KMS that the space knows without a public key, and one that the space does not know at all.
  const id::ID keyless = id::NewID(id::KMS, devAddress(7).toBytes());
  const id::ID stranger = id::NewID(id::KMS, devAddress(8).toBytes());
  ASSERT_TRUE(owner_->SetSpaceKMSAddress(space_->space, keyless, eth::Bytes{}));
  const std::string group = id::NewID(id::Group, devAddress(5).toBytes()).String();
  const std::string config = sb.file("jwt.json", R"({"issuer":"https://id.example/","claims":{"aud":"vyn-app"}})").string();
  const uint64_t past = std::stoull(rpc(url(), "eth_blockNumber").substr(1), nullptr, 16) + 1000;
  auto noKey = [&](const id::ID& kms) {
    return "Error: the space " + spaceId().String() + " has no public key for KMS " + kms.String() +
           ": register the KMS and its public key with the space first\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // a pattern of the whole of standard error (ids hold no pattern characters)
  };
  const Case cases[] = {
      {"watcher to a block past the head",
       {"admin", "pending-commit", "watcher", "--from-block", "1", "--to-block", std::to_string(past)},
       "Error: block " + std::to_string(past) + ": not found \\(past the chain's latest block\\)\n"},
      {"watcher over an inverted range",
       {"admin", "pending-commit", "watcher", "--from-block", "5", "--to-block", "2"},
       "Error: invalid block range: from-block 5 is after to-block 2\n"},
      {"jwt-config for a KMS without a public key",
       {"admin", "jwt-config", "create", group, config, "--kmsid", keyless.String()},
       noKey(keyless)},
      {"jwt-config for a KMS the space does not know",
       {"admin", "jwt-config", "create", group, config, "--kmsid", stranger.String()},
       noKey(stranger)},
  };
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sb.cli(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

TEST_F(AdminOnChain, ListAccountBalanceAsTableAndCsv) {
  Sandbox& sb = *sb_;
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(1);
  const eth::Address rich = eth::BytesToAddress(eth::Bytes(20, 0x5a)), tiny = eth::BytesToAddress(eth::Bytes(20, 0x5b));
  ASSERT_EQ(sb.cli({"admin", "send-rawtx", eth::toChecksumHex(rich), "2.5ether", "21000"}).status, 0);
  ASSERT_EQ(sb.cli({"admin", "send-rawtx", eth::toChecksumHex(tiny), "100gwei", "21000"}).status, 0);

  // CSV: one line per account with a balance, largest first, no header.
  const fs::path csv = sb.root() / "balances.csv";
  auto r = sb.cli({"admin", "list-account-balance", url(), "--format", "csv", "--output-file", csv.string(), "--batch-size", "7"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.err, "Account balance written to : " + csv.string())) << r.err;
  const std::string text = slurp(csv);
  EXPECT_TRUE(contains(text, eth::toChecksumHex(rich) + ",2.500000\n")) << text;
  EXPECT_TRUE(contains(text, eth::toChecksumHex(tiny) + ",0.000000\n")) << text;  // 10^-7 ether
  EXPECT_TRUE(contains(text, eth::toChecksumHex(devAddress(1)) + ",")) << text;
  std::istringstream lines(text);
  double last = 1e300;
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, std::regex("0x[0-9a-fA-F]{40},[0-9]+\\.[0-9]{6}"))) << line;
    double v = std::stod(line.substr(43));
    EXPECT_LE(v, last) << text;
    last = v;
  }

  // CSV to standard output, as `> file` keeps it: nothing but the records (the log is on standard error).
  r = sb.cli({"admin", "list-account-balance", url(), "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text);

  // Any other format word is the table: the same accounts in the same order, in a box.
  const fs::path table = sb.root() / "balances.txt";
  r = sb.cli({"admin", "list-account-balance", url(), "--format", "CSV", "--output-file", table.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string box = slurp(table);
  EXPECT_TRUE(std::regex_search(box, std::regex("^\\+-+\\+-+\\+\n\\| +ACCOUNT +\\| +BALANCE\\(ethers\\) +\\|\n\\+-+\\+-+\\+\n"))) << box;
  EXPECT_TRUE(std::regex_search(box, std::regex("\\| +" + eth::toChecksumHex(rich) + " +\\| +2\\.500000 +\\|\n"))) << box;
  EXPECT_EQ(size_t(std::count(box.begin(), box.end(), '\n')), 3 + 2 * count) << box;

  // Refusals: an output file that exists (untouched, and the node is not asked), a batch size of 0.
  r = sb.cli({"admin", "list-account-balance", "http://127.0.0.1:1", "--output-file", table.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: file already exists, " + table.string() + "\n");
  EXPECT_EQ(slurp(table), box);
  r = sb.cli({"admin", "list-account-balance", url(), "--batch-size", "0"});
  EXPECT_EQ(r.err, "Error: batch size is invalid, needs to be > 0, batch-size = 0\n");
}

TEST_F(AdminOnChain, PendingCommitWatcherFindsAnUnconfirmedCommitThatClearRemoves) {
  Sandbox& sb = *sb_;
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  auto head = [&] { return (*client)->headerByNumber(std::nullopt)->number; };
  const uint64_t from = head() + 1;
  // A library that does not say whether it reviews: commits of its content wait for a reviewer.
  auto lib = owner_->ExecWaitDeploy<cb::ContentFactoryHelper>([&](const auto& o) { return cb::DeployContentFactoryHelper(o, *client); });
  ASSERT_TRUE(lib);
  auto obj = owner_->ExecWaitDeploy<cb::BaseContent>(
      [&](const auto& o) { return cb::DeployBaseContent(o, *client, space_->space, lib->first, eth::Address()); });
  ASSERT_TRUE(obj);
  auto h = std::make_shared<format::hash::Hash>();
  h->Type = {format::hash::Q, format::hash::Unencrypted};
  h->Digest = eth::Bytes(32, 0x77);
  h->Size = 77;
  h->ID = format::id::NewID(format::id::Q, obj->first.toBytes());
  const std::string qhash = h->String(), qid = h->ID.String();
  ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return obj->second.Commit(o, qhash); }, false));
  // A commit of the space's own library, confirmed at once: not reported.
  auto confirmed = cb::NewBaseContent(space_->contents[0], *client);
  ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return confirmed->Commit(o, "hq__confirmed"); }, false));

  const fs::path out = sb.root() / "pending.json";
  auto r = sb.cli({"admin", "pending-commit", "watcher", "--from-block", std::to_string(from), "--out", out.string()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto data = util::jsonutil::DecodeWhole(slurp(out));
  ASSERT_TRUE(data) << slurp(out);
  EXPECT_EQ(data->find("from_block")->text, std::to_string(from));
  EXPECT_EQ(data->find("total_commit")->text, "2");
  EXPECT_EQ(data->find("total_pending_commit")->text, "1");
  const std::string written = slurp(out);
  EXPECT_TRUE(contains(written, "\"obj-hash\": \"" + qhash + "\"")) << written;
  EXPECT_TRUE(contains(written, "\"obj-id\": \"" + qid + "\"")) << written;
  EXPECT_TRUE(contains(written, "\"from-address\": \"" + eth::toChecksumHex(devAddress(0)) + "\"")) << written;
  EXPECT_FALSE(contains(written, "hq__confirmed")) << written;
  const std::string qinfo = slurp(sb.root() / "pending-from-addr-and-qinfo.json");
  EXPECT_TRUE(contains(qinfo, eth::toChecksumHex(devAddress(0)))) << qinfo;
  EXPECT_TRUE(contains(qinfo, qid)) << qinfo;
  EXPECT_FALSE(fs::exists(out.string() + ".progress"));  // the finished run leaves no journal

  r = sb.cli({"admin", "pending-commit", "get", qid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "pendingHash :" + qhash)) << r.out;
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(0);
  r = sb.cli({"admin", "pending-commit", "clear", qid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "clear pending commit successful, txhash :0x")) << r.out;
  EXPECT_TRUE(contains(r.out, "pendingHash is EMPTY string...")) << r.out;
  r = sb.cli({"admin", "pending-commit", "clear", qid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "clear pending NOT run...")) << r.out;

  // The earlier output taken over: the cleared commit is gone. The start is given as a date, which the
  // daemon turns into a block.
  FakeDaemon daemon(url());
  daemon.result("vyn_whenBlock", std::to_string(from));
  sb.env["ADMIN_ETHURL"] = daemon.url();
  const fs::path next = sb.root() / "pending2";
  r = sb.cli({"admin", "pending-commit", "watcher", "--from-time", "2024-01-01", "--in", out.string(), "--out", next.string()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(daemon.seen("vyn_whenBlock").at(0).params, std::vector<std::string>{"\"1704067200\""});
  EXPECT_TRUE(contains(r.err, "Pending Hash empty in editable contracts")) << r.err;
  data = util::jsonutil::DecodeWhole(slurp(next));
  ASSERT_TRUE(data) << slurp(next);
  EXPECT_EQ(data->find("from_block")->text, std::to_string(from));
  EXPECT_EQ(data->find("total_pending_commit")->text, "0");
  EXPECT_TRUE(fs::exists(sb.root() / "pending2-from-addr-and-qinfo"));
}

TEST_F(AdminOnChain, AnInterruptedWatcherRunGoesOnOverItsOwnRange) {
  Sandbox& sb = *sb_;
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  auto lib = owner_->ExecWaitDeploy<cb::ContentFactoryHelper>([&](const auto& o) { return cb::DeployContentFactoryHelper(o, *client); });
  ASSERT_TRUE(lib);
  auto commitNew = [&](uint8_t fill) {
    auto obj = owner_->ExecWaitDeploy<cb::BaseContent>(
        [&](const auto& o) { return cb::DeployBaseContent(o, *client, space_->space, lib->first, eth::Address()); });
    EXPECT_TRUE(obj);
    auto h = std::make_shared<format::hash::Hash>();
    h->Type = {format::hash::Q, format::hash::Unencrypted};
    h->Digest = eth::Bytes(32, fill);
    h->Size = 1;
    h->ID = format::id::NewID(format::id::Q, obj->first.toBytes());
    EXPECT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return obj->second.Commit(o, h->String()); }, false));
    return h->String();
  };
  const uint64_t from = (*client)->headerByNumber(std::nullopt)->number + 1;
  const std::string first = commitNew(0x81);
  const uint64_t to = (*client)->headerByNumber(std::nullopt)->number;

  // The node stops answering log queries: the run fails and leaves its journal with the resolved range.
  FakeDaemon daemon(url());
  daemon.reply("eth_getLogs", FakeDaemon::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"gone away"}})"));
  sb.env["ADMIN_ETHURL"] = daemon.url();
  const fs::path out = sb.root() / "resumed.json";
  const std::vector<std::string> args{"admin", "pending-commit", "watcher", "--from-block", std::to_string(from), "--out", out.string()};
  auto r = sb.cli(args);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "gone away")) << r.err;
  ASSERT_TRUE(fs::exists(out.string() + ".progress"));

  // A later commit lies past the range that the interrupted run resolved: the run started again keeps to it.
  const std::string later = commitNew(0x82);
  daemon.clear("eth_getLogs");
  r = sb.cli(args);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.err, "resuming an interrupted run")) << r.err;
  const std::string written = slurp(out);
  EXPECT_TRUE(contains(written, "\"to_block\": " + std::to_string(to) + ",")) << written;
  EXPECT_TRUE(contains(written, first)) << written;
  EXPECT_FALSE(contains(written, later)) << written;
  EXPECT_FALSE(fs::exists(out.string() + ".progress"));

  // Once finished, the same settings start a new run up to the head.
  r = sb.cli(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "resuming")) << r.out;
  EXPECT_TRUE(contains(slurp(out), later));
}

}  // namespace
}  // namespace vyn::cmd::testing
