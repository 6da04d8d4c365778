// access: the content-key record of a content object, read as the KMS reads it, with the KMS private key.
#include "eth/common/hex.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/client/concrypt/concrypt.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"
#include "src/server/config/config.hpp"
#include "src/server/key_man/key_manager.hpp"

namespace vyn::cmd {

namespace {

using ConkPtr = server::key_man::ConkPtr;

// The record through a key manager of the KMS key: read from the object's crypt metadata on the content
// node, decrypted and checked against the request.
errors::Result<ConkPtr> getConk(const format::id::ID& space, const format::id::ID& lib, const format::id::ID& qid,
                                const std::string& fabricUrl, const eth::PrivateKey& kmsKey) {
  auto cfg = std::make_shared<server::config::VynSvcConfig>();
  cfg->InitDefaults();
  cfg->FabricUrl = fabricUrl;
  cfg->SpaceIdStr = space.String();
  auto authority = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(kmsKey), cfg->Auth);
  auto km = server::key_man::NewKeyManager(authority, cfg);
  return km->GetConk(space, lib, qid, "");
}

errors::Result<ConkPtr> VynAccessIfKMSPrivateKeyProvided(const format::id::ID& space, const format::id::ID& lib,
                                                         const format::id::ID& qid, const std::string& fabricUrl,
                                                         const std::string& kmsKeyHex) {
  auto raw = eth::fromHex(kmsKeyHex);
  if (!raw) return std::unexpected(errors::Str(raw.error()));
  auto key = eth::PrivateKey::fromBytes(*raw);
  if (!key) return std::unexpected(errors::Str(key.error().message));
  return getConk(space, lib, qid, fabricUrl, *key);
}

}  // namespace

errors::Result<void> runAccess(Tool& t, const Args& args) {
  format::id::ID ids[3];
  for (size_t i = 0; i < 3; ++i) {
    auto id = format::id::Parse(args.at(i));
    if (!id) return std::unexpected(id.error());
    ids[i] = *id;
  }
  std::string url = t.reg.getString("access.fabric_url");
  auto key = readSecret(t, "access.kms_privatekey", "access.kms_privatekey_file");
  if (!key) return std::unexpected(key.error());
  warnIfSecretFlag(t, "access.kms_privatekey", "kms-privatekey-file");
  if (url.empty()) return std::unexpected(errors::Str("please provide fabric_url"));
  if (key->empty()) return std::unexpected(errors::Str("please provide kms private key"));
  auto show = t.reg.getBool("access.show_secrets");
  if (!show) return std::unexpected(errors::Str(show.error()));
  auto conk = VynAccessIfKMSPrivateKeyProvided(ids[0], ids[1], ids[2], url, *key);
  if (!conk) return std::unexpected(conk.error());
  // The secret and symmetric keys decrypt the content: printed only when asked for.
  auto secret = [&](const client::concrypt::KID& k) {
    return *show ? k.String() : std::string("(hidden: --show-secrets prints it)");
  };
  report().Info("conk details", "public_key", (*conk)->PublicKey.String());
  report().Info("conk details", "secret_key", secret((*conk)->SecretKey));
  report().Info("conk details", "symmetric_key", secret((*conk)->SymmKey));
  report().Info("conk details", "clear_block_size", (*conk)->ClearBlockSize);
  return {};
}

}  // namespace vyn::cmd
