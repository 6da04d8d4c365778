// The caller checks of the key methods on eth/sim: registered nodes and clients with rights.
#include "src/server/api/kms_api.hpp"

#include <gtest/gtest.h>

#include "eth/crypto/bls12381.hpp"
#include "src/channel/testing.hpp"
#include "src/client/concrypt/concrypt.hpp"
#include "src/client/concrypt/testing.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/format/keys/keys.hpp"
#include "src/format/kid.hpp"
#include "src/format/kms_item.hpp"
#include "src/server/key_man/key_manager.hpp"

namespace vyn::server::api {
namespace {

namespace id = format::id;
using eth::Address;

class KeyCallerTest : public channel::testing::ChannelEnv {
 protected:
  std::string spaceText() const { return id::NewID(id::QSpace, space.space.view()).String(); }
  std::string libText() const { return id::NewID(id::QLib, space.library.view()).String(); }
  std::string qidText(size_t i) const { return id::NewID(id::Q, space.contents[i].view()).String(); }
  errors::Result<void> clientAuth(size_t content, std::vector<Address> who, bool requireEdit) {
    return checkClientAuth(chain.Maker(), spaceText(), libText(), qidText(content), who, requireEdit, *log.lg());
  }
};

TEST_F(KeyCallerTest, ClientsNeedAccessForKeysAndEditForEncryptionKeys) {
  grantWallet(space.contents[0]);
  // Access through the user's wallet: the symmetric key's check passes, the encryption key's does not.
  EXPECT_TRUE(clientAuth(0, {user.address()}, false));
  EXPECT_EQ(log.count("AUTH: allowed signed key API call for user account"), 1u);
  auto edit = clientAuth(0, {user.address()}, true);
  ASSERT_FALSE(edit);
  EXPECT_EQ(errors::message(edit.error()), "key API requires valid auth");
  EXPECT_EQ(log.count("AUTH: got signed key API call from non-node or un-auth'd address"), 1u);
  // No right on another content object.
  EXPECT_FALSE(clientAuth(1, {user.address()}, false));
  // The owner can edit: allowed either way, and a later candidate is not needed.
  EXPECT_TRUE(clientAuth(1, {owner->GetAddress(), user.address()}, true));
  // A candidate that cannot edit is not refused for that: the next one is asked.
  EXPECT_TRUE(clientAuth(1, {user.address(), owner->GetAddress()}, true));
  auto none = clientAuth(0, {}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::message(none.error()), "invalid call - no addresses to check");
}

TEST_F(KeyCallerTest, AnUnregisteredSignerIsNoNode) {
  const std::vector<ethutils::Param> covered = {spaceText(), libText(), qidText(0), "", "token"};
  auto h = ethutils::HashParams(covered, false);
  auto s = eth::Sign(h->view(), user);
  eth::Bytes sig(s->begin(), s->end());
  auto r = checkRegisteredNode(chain.Maker(), id::NewID(id::QSpace, space.space.view()), sig, covered);
  ASSERT_TRUE(r) << errors::message(r.error());
  EXPECT_FALSE(r->registered);
  EXPECT_EQ(r->signer, user.address());

  // The re-encryption keys are for registered nodes only, whatever the user's rights.
  KmsApi api(KmsApiEnv{chain.Maker(), nullptr, log.lg()});
  const std::vector<ethutils::Param> renc = {spaceText(), libText(), qidText(0), "ktpkX", "", "token"};
  auto hr = ethutils::HashParams(renc, false);
  auto sr = eth::Sign(hr->view(), user);
  auto keys = api.GetContentDecryptKeys(spaceText(), libText(), qidText(0), "ktpkX", "", "token",
                                        eth::Bytes(sr->begin(), sr->end()));
  ASSERT_FALSE(keys);
  EXPECT_EQ(errors::message(keys.error()), "content decryption key API requires valid signature");
  EXPECT_EQ(errors::message(api.GetSymmetricKey(spaceText(), libText(), qidText(0), "", "t", std::nullopt).error()),
            "GetSymmetricKey API requires signature");
  // The encryption key's space is parsed before the signature is looked at.
  EXPECT_NE(errors::message(api.GetEncryptionKey("bad", "", qidText(0), "", "t", std::nullopt).error()),
            "GetEncryptionKey API requires signature");
}


// The content keys themselves: a caller who passes the checks gets the keys of the record the KMS reads,
// and the record must be the one of the content asked for.
class ContentKeysTest : public KeyCallerTest {
 protected:
  void SetUp() override {
    KeyCallerTest::SetUp();
    if (HasFatalFailure()) return;
    auto cfg = std::make_shared<server::config::VynSvcConfig>();
    cfg->InitDefaults();
    keyMan = server::key_man::NewKeyManager(kms, cfg);
  }
  // The record of content i, sealed for the node's KMS key (the space owner's account).
  client::concrypt::PrimaryKey record(size_t i, uint8_t seed) const {
    return client::concrypt::testing::SampleRecord(seed, id::NewID(id::QSpace, space.space.view()),
                                                   id::NewID(id::Q, space.contents[i].view()));
  }
  std::string sealed(const client::concrypt::PrimaryKey& k) const {
    auto pub = chain.keys[0].publicKey();
    return *format::KmsEncrypt(eth::asBytes(*k.MarshalJSON()), eth::BytesView(pub.data(), pub.size()));
  }
  // The call's signature by key over (space, library, content, conk, token) in the given packing.
  static eth::Bytes sign(const eth::PrivateKey& key, const std::vector<ethutils::Param>& covered, bool client) {
    auto h = ethutils::HashParams(covered, client);
    auto s = eth::Sign(h->view(), key);
    return eth::Bytes(s->begin(), s->end());
  }
  KmsApi api() { return KmsApi(KmsApiEnv{chain.Maker(), keyMan, log.lg()}); }

  std::shared_ptr<server::key_man::KeyManager> keyMan;
};

TEST_F(ContentKeysTest, CallersWithRightsGetTheKeysOfTheRecord) {
  grantWallet(space.contents[0]);
  const auto rec = record(0, 0x5a);
  const std::string conk = sealed(rec);
  const std::string token = "token";
  const std::vector<ethutils::Param> covered = {spaceText(), libText(), qidText(0), conk, token};

  // The record of another content object is not handed out for this one, although the caller may read it.
  {
    const std::string foreign = sealed(record(1, 0x5b));
    const std::vector<ethutils::Param> coveredForeign = {spaceText(), libText(), qidText(0), foreign, token};
    auto mismatch =
        api().GetSymmetricKey(spaceText(), libText(), qidText(0), foreign, token, sign(user, coveredForeign, true));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(errors::message(mismatch.error()), "CONK FAILED content validation check");
  }
  // A user with access through the wallet gets the symmetric key, signing in either packing.
  for (bool clientPacking : {true, false}) {
    auto symm = api().GetSymmetricKey(spaceText(), libText(), qidText(0), conk, token,
                                      sign(user, covered, clientPacking));
    ASSERT_TRUE(symm) << errors::message(symm.error());
    EXPECT_EQ(*symm, rec.SymmKey.String()) << clientPacking;
  }
  // Without edit rights the same user gets no encryption key; the owner does, and it is the writer's part
  // of the record (no secret key).
  auto refused = api().GetEncryptionKey(spaceText(), libText(), qidText(0), conk, token, sign(user, covered, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::message(refused.error()), "key API requires valid auth");
  auto enc = api().GetEncryptionKey(spaceText(), libText(), qidText(0), conk, token, sign(chain.keys[0], covered, true));
  ASSERT_TRUE(enc) << errors::message(enc.error());
  EXPECT_EQ(*enc, *client::concrypt::KeyToString(rec.ToEncryptionKey()));

  // A record read before answers only calls that give that record: another record text is checked for itself.
  const std::string foreign = sealed(record(1, 0x5b));
  const std::vector<ethutils::Param> coveredForeign = {spaceText(), libText(), qidText(0), foreign, token};
  auto checked = api().GetSymmetricKey(spaceText(), libText(), qidText(0), foreign, token,
                                       sign(user, coveredForeign, true));
  ASSERT_FALSE(checked);
  EXPECT_EQ(errors::message(checked.error()), "CONK FAILED content validation check");

  // A signature over other values names another signer, who has no rights.
  auto tampered = api().GetSymmetricKey(spaceText(), libText(), qidText(0), conk, "other-token",
                                        sign(user, covered, true));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(errors::message(tampered.error()), "key API requires valid auth");
}

// Anyone who may read a content object (on public content: anyone) can seal a record of their own for it to
// the KMS key and have it accepted. It must answer that caller only: the owner, the writers and the nodes who
// give the object's real record get the keys of that record, whether the planted record came first or after.
TEST_F(ContentKeysTest, APlantedRecordAnswersOnlyItsOwnCaller) {
  const eth::PrivateKey stranger = chain.keys[3];  // no wallet, no rights
  const eth::PrivateKey node = chain.keys[2];
  {
    auto c = client();
    auto sp = *contracts::build::NewBaseContentSpace(space.space, c);
    send(owner, [&](const auto& o) { return sp.AddNode(o, node.address(), eth::toBytes("https://node.test")); });
  }
  setVisibility(space.contents[0], 10);  // public
  grantWallet(space.contents[1]);        // private: the user may read it, not edit it
  namespace bls = eth::bls12381;
  std::string target;
  if (bls::available()) {
    auto point = (bls::G2Point::generator() * bls::scalarFromBigEndian(eth::asBytes("reader"))).encode();
    eth::Bytes tk{0x04};
    tk.insert(tk.end(), point.begin(), point.end());
    target = format::NewKID(format::TgtPublicKey, tk).String();
  }
  const std::string token = "token";
  struct Case {
    const char* what;
    size_t content;
    eth::PrivateKey planter;
  };
  const Case cases[] = {
      {"public content, planted by a stranger", 0, stranger},
      {"private content, planted by a reader", 1, user},
  };
  uint8_t seed = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto real = record(c.content, seed++);
    const auto planted = record(c.content, seed++);
    const std::string realText = sealed(real), plantedText = sealed(planted);
    auto covered = [&](const std::string& conk) {
      return std::vector<ethutils::Param>{spaceText(), libText(), qidText(c.content), conk, token};
    };
    auto plant = [&] {
      auto got = api().GetSymmetricKey(spaceText(), libText(), qidText(c.content), plantedText, token,
                                       sign(c.planter, covered(plantedText), true));
      ASSERT_TRUE(got) << errors::message(got.error());
      EXPECT_EQ(*got, planted.SymmKey.String());
    };
    auto realKeys = [&] {
      auto enc = api().GetEncryptionKey(spaceText(), libText(), qidText(c.content), realText, token,
                                        sign(chain.keys[0], covered(realText), true));
      ASSERT_TRUE(enc) << errors::message(enc.error());
      EXPECT_EQ(*enc, *client::concrypt::KeyToString(real.ToEncryptionKey()));
      for (const auto& reader : {chain.keys[0], c.content == 0 ? stranger : user}) {
        auto symm = api().GetSymmetricKey(spaceText(), libText(), qidText(c.content), realText, token,
                                          sign(reader, covered(realText), true));
        ASSERT_TRUE(symm) << errors::message(symm.error());
        EXPECT_EQ(*symm, real.SymmKey.String());
      }
      if (target.empty()) return;
      const std::vector<ethutils::Param> renc = {spaceText(), libText(), qidText(c.content), target, realText, token};
      auto keys = api().GetContentDecryptKeys(spaceText(), libText(), qidText(c.content), target, realText, token,
                                              sign(node, renc, false));
      ASSERT_TRUE(keys) << errors::message(keys.error());
      EXPECT_EQ(keys->SymmKey, real.SymmKey.String());
    };
    plant();
    realKeys();
    plant();  // after the real record was read: still only for the planter
    realKeys();
  }
}

}  // namespace
}  // namespace vyn::server::api
