// The KMS methods of a development node (vynhubd start dev) called by a standard client: vyn_signing.js packs
// and signs the parameters with ethers.js and posts the call through ethers' JsonRpcProvider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/crypto/bls12381.hpp"
#include "src/client/concrypt/testing.hpp"
#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/ethutils/params_hash.hpp"
#include "src/format/id/id.hpp"
#include "src/format/kid.hpp"
#include "src/format/kms_item.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::tests::clients {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
namespace fs = std::filesystem;
using cmd::testing::devAddress;
using cmd::testing::devKeyHex;
using cmd::testing::DevNodeSuite;

const fs::path kClients = fs::path(VYN_SOURCE_DIR) / "tests" / "clients";

// Development accounts: 0 owns the space (and is the node's KMS), 1 is the user with a right to content 0,
// 2 has no rights, 3 is a node registered in the space.
constexpr size_t kUser = 1, kStranger = 2, kNode = 3;

bool haveNode() {
#ifdef VYN_NODE
  return fs::exists(VYN_NODE) && fs::exists(kClients / "node_modules" / "ethers");
#else
  return false;
#endif
}

class KeyCallsThroughEthers : public DevNodeSuite {
 protected:
  static void SetUpTestSuite() {
    if (!haveNode()) return;
    DevNodeSuite::SetUpTestSuite();
    if (!space_) return;
    auto client = owner_->MakeClient();
    ASSERT_TRUE(client);
    server::trans::ClientCloser closer(*client);
    auto sp = cb::NewBaseContentSpace(space_->space, *client);
    ASSERT_TRUE(sp);
    // The user's access wallet, made by the user, with a right to content 0.
    auto user = cmd::testing::devManager(url(), kUser);
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->ExecWaitTrans([&](const auto& o) { return sp->CreateAccessWallet(o); }, true));
    user->Close();
    auto wallet = sp->UserWallets(nullptr, devAddress(kUser));
    ASSERT_FALSE(wallet.err);
    auto indexor = cb::NewAccessIndexor(wallet.value, *client);
    ASSERT_TRUE(indexor);
    ASSERT_TRUE(owner_->ExecWaitTrans(
        [&](const auto& o) { return indexor->SetContentObjectRights(o, space_->contents[0], 1, 2); }, false));
    ASSERT_TRUE(owner_->ExecWaitTrans(
        [&](const auto& o) { return sp->AddNode(o, devAddress(kNode), eth::Bytes{'n'}); }, false));

    // Each content object's key record, sealed for the KMS key the node publishes.
    std::string kepk = cmd::testing::rpc(url(), "vyn_getKMSPublicKey");
    ASSERT_GE(kepk.size(), 2u) << kepk;
    auto kmsKey = format::KFromString(kepk.substr(1, kepk.size() - 2));
    ASSERT_TRUE(kmsKey) << kepk;
    for (size_t i = 0; i < 2; ++i) {
      records_[i] = client::concrypt::testing::SampleRecord(uint8_t(0x40 + i), spaceId(), qid(i));
      auto sealed = format::KmsEncrypt(eth::asBytes(*records_[i].MarshalJSON()), kmsKey->Bytes());
      ASSERT_TRUE(sealed);
      conks_[i] = *sealed;
    }
  }
  void SetUp() override {
    if (!haveNode()) GTEST_SKIP() << "node or tests/clients/node_modules is missing (scripts/setup installs them)";
    DevNodeSuite::SetUp();
  }

  static id::ID qid(size_t i) { return id::NewID(id::Q, space_->contents[i].view()); }
  static std::string lib() { return id::NewID(id::QLib, space_->library.view()).String(); }

  // vyn_signing.js's answer for the call of method with params, signed by the development account in the
  // packing ("node" or "client"): the signed entry and the call's "result" or "error".
  static nlohmann::json call(const std::string& method, size_t account, const char* packing,
                             const std::vector<std::string>& params) {
#ifdef VYN_NODE
    const nlohmann::json req = {{"key", "0x" + devKeyHex(account)}, {"packing", packing}, {"params", params},
                                {"url", url()}, {"method", method}};
    auto r = sb_->run(VYN_NODE, {(kClients / "vyn_signing.js").string()}, req.dump());
    EXPECT_EQ(r.status, 0) << r.err;
    auto answer = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << r.out << r.err;
    if (!answer.is_object()) return nlohmann::json::object();
    // The hash ethers signed is the one the node computes.
    std::vector<ethutils::Param> covered(params.begin(), params.end());
    EXPECT_EQ(answer.value("hash", ""),
              eth::toHex0x(ethutils::HashParams(covered, std::string(packing) == "client")->view()));
    EXPECT_EQ(answer.value("signer", ""), eth::toChecksumHex(devAddress(account)));
    return answer;
#else
    return nlohmann::json::object();
#endif
  }

  inline static client::concrypt::PrimaryKey records_[2];
  inline static std::string conks_[2];
};

// vyn_getSymmetricKey takes either packing: the node tries the signer of the node packing, then of the
// client packing, and hands the key to whichever may read the content.
TEST_F(KeyCallsThroughEthers, TheSymmetricKeyForAReaderSigningInEitherPacking) {
  struct Case {
    size_t account, content;
    const char* packing;
    bool granted;
  } cases[] = {
      {kUser, 0, "client", true},     {kUser, 0, "node", true},
      {kStranger, 0, "client", false}, {kStranger, 0, "node", false},
      {kUser, 1, "client", false},    {kUser, 1, "node", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "account " << c.account << ", content " << c.content << ", " << c.packing);
    const std::vector<std::string> params = {spaceId().String(), lib(), qid(c.content).String(), conks_[c.content],
                                             "token"};
    auto got = call("vyn_getSymmetricKey", c.account, c.packing, params);
    if (c.granted) {
      EXPECT_EQ(got.value("result", ""), records_[c.content].SymmKey.String()) << got.dump();
    } else {
      EXPECT_FALSE(got.contains("result")) << got.dump();
      EXPECT_EQ(got.value("error", ""), "key API requires valid auth");
    }
  }
}

// The re-encryption keys are for the space's registered nodes, signing in the node packing only: the same
// node signing in the client packing, and a reader of the content, are refused.
TEST_F(KeyCallsThroughEthers, DecryptKeysOnlyForARegisteredNodeInTheNodePacking) {
  namespace bls = eth::bls12381;
  if (!bls::available()) GTEST_SKIP() << "built without blst";
  auto point = (bls::G2Point::generator() * bls::scalarFromBigEndian(eth::asBytes("reader"))).encode();
  eth::Bytes tk{0x04};
  tk.insert(tk.end(), point.begin(), point.end());
  const std::string target = format::NewKID(format::TgtPublicKey, tk).String();
  const std::vector<std::string> params = {spaceId().String(), lib(), qid(0).String(), target, conks_[0], "token"};

  auto got = call("vyn_getFullDecryptKeys", kNode, "node", params);
  ASSERT_TRUE(got.contains("result")) << got.dump();
  EXPECT_EQ(got["result"].value("SymmKey", ""), records_[0].SymmKey.String());
  EXPECT_EQ(got["result"].value("RencKey", "").substr(0, 4), "ktre");
  for (auto [account, packing] : {std::pair{kNode, "client"}, std::pair{kUser, "node"}, std::pair{kUser, "client"}}) {
    got = call("vyn_getFullDecryptKeys", account, packing, params);
    EXPECT_EQ(got.value("error", ""), "content decryption key API requires valid signature")
        << account << " " << packing << ": " << got.dump();
  }
}

}  // namespace
}  // namespace vyn::tests::clients
