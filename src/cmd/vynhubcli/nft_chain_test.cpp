// The nft commands against a development node (vynhubd start dev): deploying both contract variants,
// minting, token URIs in batches through the transfer-proxy registry, the exec functions, and the
// inspection report with documents fetched from a local HTTP server.
#include <gtest/gtest.h>

#include "eth/common/keccak.hpp"
#include "eth/types/contract_address.hpp"
#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/contracts/build/tradable/TransferProxyRegistry.hpp"
#include "src/contracts/build/tradable/VynTokenHelper.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/contracts/build/tradable/VynTradableLocal.hpp"

namespace vyn::cmd::testing {
namespace {

namespace tr = contracts::build::tradable;

// No content space: the node and a server of token documents.
class NftOnChain : public DevNodeSuite {
 protected:
  static void SetUpTestSuite() {
    StartNode();
    docs_ = new tests::fakes::HttpServer([](const tests::fakes::HttpRequest& r) -> tests::fakes::HttpResponse {
      if (r.path == "/contract.json") return {200, "application/json", R"({"name":"Demo collection"})", {}};
      // A document that tries to clear the screen of whoever prints it.
      if (r.path == "/7.json") return {200, "application/json", "{\"token\":7}\x1b[2J\x9b", {}};
      if (r.path == "/huge.json") return {200, "application/json", std::string(5 << 20, 'x'), {}};
      return {404, "text/plain", "no such document", {}};
    });
    ASSERT_EQ(docs_->Start(), "");
  }
  static void TearDownTestSuite() {
    delete docs_;
    docs_ = nullptr;
    StopNode();
  }
  void SetUp() override {
    if (!owner_) GTEST_SKIP() << "no development node";
    sb_->env = {{"NFT_ETHURL", node_->url()}, {"NFT_PRIV_KEY", devKeyHex(0)}};
  }
  static std::string doc(const std::string& path) { return docs_->BaseUrl() + path; }
  // nft deploy with the arguments; the new contract's address.
  static eth::Address deployLocal(const std::vector<std::string>& args) {
    std::vector<std::string> all{"nft", "deploy"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = sb_->cli(all);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("successfully deployed NFT contract to " + url() + " at address (0x[0-9a-fA-F]{40})\n")))
      ADD_FAILURE() << r.out;
    return m.empty() ? eth::Address() : eth::HexToAddress(m[1].str());
  }
  // Waits until code lies at the address (a deployment that the command only submitted).
  static bool awaitCode(const eth::Address& a) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::string code = rpc(url(), "eth_getCode", {"\"" + eth::toHex0x(a.view()) + "\"", "\"latest\""});
      if (code.size() > 4 && code.rfind("\"0x", 0) == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  inline static tests::fakes::HttpServer* docs_ = nullptr;
};

TEST_F(NftOnChain, SetUrisSendsBatchesOf180AndAFollowUpRunSendsOnlyWhatIsLeft) {
  const eth::Address nft = deployLocal({"Many", "MNY", ""});
  ASSERT_NE(nft, eth::Address());
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  // 181 tokens, minted in a few transactions through a mint helper.
  auto helper = owner_->ExecWaitDeploy<tr::VynTokenHelper>(
      [&](const auto& o) { return tr::DeployVynTokenHelper(o, *client); });
  ASSERT_TRUE(helper) << helper.error()->Message();
  auto local = tr::NewVynTradableLocal(nft, *client);
  ASSERT_TRUE(local);
  ASSERT_TRUE(owner_->ExecWaitTrans([&](const auto& o) { return local->AddMinter(o, helper->first); }, true));
  for (int start = 0; start < 181; start += 46) {
    std::vector<eth::Address> toks, to;
    std::vector<eth::BigInt> ids;
    std::vector<std::string> uris;
    for (int i = start; i < std::min(start + 46, 181); ++i) {
      toks.push_back(nft);
      to.push_back(devAddress(1));
      ids.push_back(eth::BigInt(1000 + i));
      uris.push_back("first");
    }
    // A gas limit of its own: an estimate of 46 mints can outrun the node's call time limit in a slow build.
    auto minted = owner_->ExecWaitTrans(
        [&](const auto& o) {
          auto fixed = o;
          fixed.gasLimit = 15'000'000;
          return helper->second.MintWithTokenURIMany(fixed, toks, to, ids, uris);
        },
        true);
    ASSERT_TRUE(minted) << minted.error()->Message();
  }
  ASSERT_EQ(local->TotalSupply(nullptr)->toUint64(), 181u);

  // Another account does not own the contract: it may not install the registry.
  sb_->env["NFT_PRIV_KEY"] = devKeyHex(5);
  auto r = sb_->cli({"nft", "set-uris", eth::toChecksumHex(nft), "second"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("\nError: provided account " + eth::toChecksumHex(devAddress(5)) +
                              " is not owner of target contract - cannot add proxy contract\n"))
      << r.err;
  EXPECT_EQ(nonce(5), 0u);
  sb_->env["NFT_PRIV_KEY"] = devKeyHex(0);

  // The owner: a registry is installed, then two batches, of 180 and of 1.
  uint64_t before = nonce(0);
  r = sb_->cli({"nft", "set-uris", eth::toChecksumHex(nft), "second"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.err, "target nft contract does not have proxy - creating and installing")) << r.err;
  std::vector<std::string> sizes;
  std::string rest = r.err;
  for (std::smatch m; std::regex_search(rest, m, std::regex("batch executed\\s+size=(\\d+)")); rest = m.suffix())
    sizes.push_back(m[1].str());
  EXPECT_EQ(sizes, (std::vector<std::string>{"180", "1"})) << r.err;
  EXPECT_EQ(nonce(0), before + 4);  // registry, setProxyRegistryAddress, two batches
  const eth::Address registry = local->ProxyRegistryAddress(nullptr).value;
  ASSERT_NE(registry, eth::Address());
  for (int i : {1000, 1179, 1180}) EXPECT_EQ(local->TokenURI(nullptr, eth::BigInt(i)).value, "second") << i;

  // A run that stopped after its first batch: the next run reuses the registry and sends only the last token.
  auto reg = tr::NewTransferProxyRegistry(registry, *client);
  std::vector<eth::BigInt> ids;
  for (int i = 0; i < 180; ++i) ids.push_back(eth::BigInt(1000 + i));
  ASSERT_TRUE(owner_->ExecWaitTrans(
      [&](const auto& o) { return reg->ProxySetTokenURIMany(o, nft, ids, std::vector<std::string>(180, "third")); }, true));
  before = nonce(0);
  r = sb_->cli({"nft", "set-uris", eth::toChecksumHex(nft), "third"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_FALSE(contains(r.err, "creating and installing")) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("batch executed\\s+size=1\\b"))) << r.err;
  EXPECT_FALSE(contains(r.err, "size=180")) << r.err;
  EXPECT_EQ(nonce(0), before + 1);
  EXPECT_EQ(local->TokenURI(nullptr, eth::BigInt(1180)).value, "third");

  // One token by its id.
  r = sb_->cli({"nft", "set-uris", eth::toChecksumHex(nft), "fourth", "1007"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(local->TokenURI(nullptr, eth::BigInt(1007)).value, "fourth");
  EXPECT_EQ(local->TokenURI(nullptr, eth::BigInt(1008)).value, "third");
}

TEST_F(NftOnChain, InspectReportsBothVariants) {
  // The local variant, with its hold, cap and documents to fetch.
  const eth::Address local = deployLocal({"Demo", "DMO", doc("/contract.json"), "--cap", "5", "--hold-time", "3600"});
  ASSERT_NE(local, eth::Address());
  auto r = sb_->cli({"nft", "mint", eth::toChecksumHex(local), eth::toChecksumHex(devAddress(2)), "7", doc("/7.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("successfully minted NFT on " + url() + ", to address " +
                                                  eth::toChecksumHex(devAddress(2)) + " with transaction 0x[0-9a-f]{64}, token id 7\n")))
      << r.out;
  const std::string owner = eth::toChecksumHex(devAddress(0));
  r = sb_->cli({"nft", "inspect", format::id::NewID(format::id::Q, local.toBytes()).String()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "owner: " + owner + "\n"
                   "NFT contract is CAPPED at 5\n"
                   "NFT contract has MINTED at 1\n"
                   "NFT contract supports signed minting\n"
                   "NFT contract supports mint with hold - i.e. is local tradable\n"
                   "local tradable default hold seconds: 3600\n"
                   "proxy address: [CAN'T INSPECT]\n"
                   "contract URI: " + doc("/contract.json") + "\n"
                   "{\"name\":\"Demo collection\"}\n"
                   "\n"
                   "Demo, 7, " + eth::toChecksumHex(devAddress(2)) + ", " + doc("/7.json") +
                       ", {\"token\":7}\\u001b[2J\\x9b\n");

  // The chain-wide variant, submitted signed for the chain id and not waited for.
  r = sb_->cli({"nft", "deploy", "Wide", "WDE", "", "os-proxy-poly-mainnet", "--local=false", "--chain-id", "955101",
                "--hold-time", "99"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("successfully submitted deploy transaction to " + url() +
                                                     " with hash (0x[0-9a-f]{64}), address (0x[0-9a-fA-F]{40})\n")))
      << r.out;
  const eth::Address wide = eth::HexToAddress(m[2].str());
  ASSERT_TRUE(awaitCode(wide));
  std::string tx = rpc(url(), "eth_getTransactionByHash", {"\"" + m[1].str() + "\""});
  EXPECT_TRUE(contains(tx, "\"v\":\"0x1d25dd\"") || contains(tx, "\"v\":\"0x1d25de\"")) << tx;  // 35 + 2 * 955101
  r = sb_->cli({"nft", "mint", eth::toChecksumHex(wide), eth::toChecksumHex(devAddress(3)), "0042", "ipfs://q/42"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sb_->cli({"nft", "inspect", eth::toChecksumHex(wide), "--fetch-metadata", "TRUE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "owner: " + owner + "\n"
                   "NFT contract is CAPPED at 0\n"
                   "NFT contract has MINTED at 1\n"
                   "NFT contract supports signed minting\n"
                   "NFT contract DOES NOT support mint with hold\n"
                   "proxy address: 0x58807baD0B376efc12F5AD86aAc70E78ed67deaE\n"
                   "contract URI: [UNDEFINED]\n"
                   "\n"
                   "Wide, 42, " + eth::toChecksumHex(devAddress(3)) + ", ipfs://q/42\n");

  // One token by number; a token whose document cannot be fetched ends the command with the fetch error;
  // a document over the size limit is refused.
  r = sb_->cli({"nft", "inspect", eth::toChecksumHex(wide), "42", "--fetch-metadata", "no"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n\nWide, 42, " + eth::toChecksumHex(devAddress(3)) + ", ipfs://q/42\n")) << r.out;
  r = sb_->cli({"nft", "inspect", eth::toChecksumHex(wide), "42"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: Get \"ipfs://q/42\": ")) << r.err;
  r = sb_->cli({"nft", "mint", eth::toChecksumHex(local), eth::toChecksumHex(devAddress(2)), "8", doc("/huge.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sb_->cli({"nft", "inspect", eth::toChecksumHex(local), "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "the document is larger than")) << r.err;

  // Not an ERC-721 contract at all.
  r = sb_->cli({"nft", "inspect", eth::toChecksumHex(devAddress(4))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "contract does not support ERC721 metadata or enumeration - not much to see here\n");

  // A node that does not answer is no answer about the contract.
  r = sb_->cli({"nft", "inspect", eth::toChecksumHex(wide), "--ethurl", "http://127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "http://127.0.0.1:1")) << r.err;
  EXPECT_FALSE(contains(r.err, "not much to see")) << r.err;
  // A token that does not exist: the message names the token, not an empty URL.
  r = sb_->cli({"nft", "inspect", eth::toChecksumHex(wide), "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "token [99]")) << r.err;
  EXPECT_TRUE(contains(r.err, "the token may not exist")) << r.err;
  EXPECT_FALSE(contains(r.err, "Get \"\"")) << r.err;
}

TEST_F(NftOnChain, DeploysAndMintsWhoseAnswersAreLostSucceedOnceMined) {
  // Every submission reaches the node and its answer is lost on the way back (a 502, a closed connection, or a
  // JSON-RPC error object with HTTP 200). Deploying (waited for or only submitted) and minting succeed all the
  // same, with the contract's address and the transaction's hash, and the tool says what became of each send.
  using tests::fakes::LoseAnswer;
  const std::regex lost("the node's answer to transaction (0x[0-9a-f]{64}) \\(nonce [0-9]+\\) was lost \\(.+\\): "
                        "it is (mined in block [0-9]+, status 1|pending, not mined yet)\n");
  for (LoseAnswer mode : {LoseAnswer::BadGateway, LoseAnswer::Close, LoseAnswer::RpcError}) {
    SCOPED_TRACE(int(mode));
    FakeDaemon daemon(url());
    daemon.loseAnswers("eth_sendRawTransaction", mode);
    sb_->env["NFT_ETHURL"] = daemon.url();
    const uint64_t before = nonce(0);

    auto r = sb_->cli({"nft", "deploy", "Lost", "LST", "", "--cap", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("successfully deployed NFT contract to " + daemon.url() +
                                                       " at address (0x[0-9a-fA-F]{40})\n")))
        << r.out;
    const eth::Address local = eth::HexToAddress(m[1].str());
    EXPECT_EQ(local, eth::CreateAddress(devAddress(0), before));
    ASSERT_TRUE(std::regex_search(r.err, lost)) << r.err;

    r = sb_->cli({"nft", "mint", eth::toChecksumHex(local), eth::toChecksumHex(devAddress(2)), "11", "u11"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("successfully minted NFT on " + daemon.url() + ", to address " +
                                                       eth::toChecksumHex(devAddress(2)) +
                                                       " with transaction (0x[0-9a-f]{64}), token id 11\n")))
        << r.out;
    const std::string minted = m[1].str();
    ASSERT_TRUE(std::regex_search(r.err, m, lost)) << r.err;
    EXPECT_EQ(m[1].str(), minted);

    r = sb_->cli({"nft", "deploy", "Far", "FAR", "", "--local=false"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("successfully submitted deploy transaction to " + daemon.url() +
                                                       " with hash (0x[0-9a-f]{64}), address (0x[0-9a-fA-F]{40})\n")))
        << r.out;
    const eth::Address far = eth::HexToAddress(m[2].str());
    EXPECT_EQ(far, eth::CreateAddress(devAddress(0), before + 2));
    EXPECT_TRUE(awaitCode(far));

    // Signed for a chain id given on the command line: the transaction the command's own signer signed is the
    // one the node is asked for.
    r = sb_->cli({"nft", "deploy", "Far", "FAR", "", "--local=false", "--chain-id", "955101"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("successfully submitted deploy transaction to " + daemon.url() +
                                                       " with hash (0x[0-9a-f]{64}), address (0x[0-9a-fA-F]{40})\n")))
        << r.out;
    EXPECT_EQ(eth::HexToAddress(m[2].str()), eth::CreateAddress(devAddress(0), before + 3));
    EXPECT_TRUE(awaitCode(eth::HexToAddress(m[2].str())));
    ASSERT_TRUE(std::regex_search(r.err, lost)) << r.err;
    r = sb_->cli({"nft", "mint", eth::toChecksumHex(local), eth::toChecksumHex(devAddress(2)), "12", "u12", "--chain-id", "955101"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(std::regex_search(r.err, lost)) << r.err;
    // A mint the owner, a minter, signed for another to submit.
    const eth::Address to = devAddress(3);
    eth::Bytes pre(far.begin(), far.end());
    pre.insert(pre.end(), to.begin(), to.end());
    const auto id = eth::uint256(21).toBytes32();
    pre.insert(pre.end(), id.begin(), id.end());
    const std::string uri = "u21";
    pre.insert(pre.end(), uri.begin(), uri.end());
    const auto digest = eth::keccak256(pre);
    const auto sig = *eth::Sign(eth::BytesView(digest.data(), digest.size()), devKey(0));
    r = sb_->cli({"nft", "mint", eth::toChecksumHex(far), eth::toChecksumHex(to), "21", "u21", std::to_string(sig[64] + 27),
                  eth::toHex(eth::BytesView(sig.data(), 32)), eth::toHex(eth::BytesView(sig.data() + 32, 32)),
                  "--chain-id", "955101"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("successfully submitted mint signed NFT on " + daemon.url() +
                                                       ", to address " + eth::toChecksumHex(to) +
                                                       " with transaction hash (0x[0-9a-f]{64})\n")))
        << r.out;
    const std::string signedMint = m[1].str();
    ASSERT_TRUE(std::regex_search(r.err, m, lost)) << r.err;
    EXPECT_EQ(m[1].str(), signedMint);
    EXPECT_TRUE(contains(awaitReceipt(url(), signedMint), "\"status\":\"0x1\""));

    // Each was sent once.
    EXPECT_EQ(daemon.seen("eth_sendRawTransaction").size(), 6u);
    EXPECT_EQ(nonce(0), before + 6);
  }
}

TEST_F(NftOnChain, MintRefusalsAndExecFunctions) {
  const eth::Address nft = deployLocal({"Ops", "OPS", "first-uri"});
  ASSERT_NE(nft, eth::Address());
  const std::string a = eth::toChecksumHex(nft), to = eth::toChecksumHex(devAddress(0));
  auto r = sb_->cli({"nft", "mint", a, to, "5", "u5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t before = nonce(0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"nft", "mint", a, to, "5", "again"}, "Error: token number is already assigned\n"},
      {{"nft", "mint", a, to, "6", ""}, "Error: invalid token URI - should not be empty string\n"},
      // A number in another notation is not read as a token name (which would be another token).
      {{"nft", "mint", a, to, "1e3", "u"}, "Error: "},
      {{"nft", "exec", "burn", a, "1e3"}, "Error: "},
      // Signature values are checked before anything is read or sent.
      {{"nft", "mint", a, to, "6", "u6", "283", std::string(64, '1'), std::string(64, '2')}, "Error: invalid signature value v '283'"},
      {{"nft", "mint", a, to, "6", "u6", "27", "0x", std::string(64, '2')}, "Error: invalid signature value r '0x'"},
      // Well-formed values that no minter signed.
      {{"nft", "mint", a, to, "6", "u6", "27", std::string(64, '1'), "0x" + std::string(64, '2')},
       "Error: failed mint signed pre-check\n"},
      {{"nft", "exec", "mint", a}, "Error: unknown exec command: mint\n"},
      {{"nft", "exec", "addminter", a}, "Error: missing expected new minter address as third parameter\n"},
      {{"nft", "exec", "setcontracturi", a}, "Error: missing expected new URI as third parameter\n"},
      {{"nft", "exec", "burn", a}, "Error: missing expected token ID as third parameter\n"},
      {{"nft", "deploy", "X", "X", "", "OS-PROXY-ETH-MAINNET"}, "Error: string value does not convert to an address: OS-PROXY-ETH-MAINNET\n"},
  };
  for (const auto& c : refused) {
    r = sb_->cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args[3];
    EXPECT_TRUE(r.err.rfind(c.err, 0) == 0) << r.err;
  }
  EXPECT_EQ(nonce(0), before);

  r = sb_->cli({"nft", "exec", "AddMinter", a, eth::toChecksumHex(devAddress(6))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("successfully added new minter " + eth::toChecksumHex(devAddress(6)) +
                                                  " with transaction 0x[0-9a-f]{64}\n")));
  auto client = owner_->MakeClient();
  ASSERT_TRUE(client);
  server::trans::ClientCloser closer(*client);
  auto bound = tr::NewVynTradable(nft, *client);
  EXPECT_TRUE(bound->IsMinter(nullptr, devAddress(6)).value);

  r = sb_->cli({"nft", "exec", "setContractURI", a, "second-uri"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "successfully set contract URI to second-uri with transaction 0x")) << r.out;
  EXPECT_EQ(bound->ContractURI(nullptr).value, "second-uri");
  sb_->env["NFT_PRIV_KEY"] = devKeyHex(6);
  r = sb_->cli({"nft", "exec", "setcontracturi", a, "third-uri"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: caller is not owner of contract so transaction will fail, owners: " + to + "\n");
  EXPECT_EQ(nonce(6), 0u);
  sb_->env["NFT_PRIV_KEY"] = devKeyHex(0);

  r = sb_->cli({"nft", "exec", "BURN", a, "0005"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "successfully burned token 5 with transaction 0x")) << r.out;
  EXPECT_EQ(bound->TotalSupply(nullptr)->toUint64(), 0u);
  r = sb_->cli({"nft", "exec", "burn", a, "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: failed to burn token: ")) << r.err;
}

}  // namespace
}  // namespace vyn::cmd::testing
