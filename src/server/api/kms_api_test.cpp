// The caller checks of the key methods on eth/sim: registered nodes and clients with rights.
#include "src/server/api/kms_api.hpp"

#include <gtest/gtest.h>

#include "src/channel/testing.hpp"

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

}  // namespace
}  // namespace vyn::server::api
