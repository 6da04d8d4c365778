// jwt-config create and decrypt: a group's JWT-verifier configuration, encrypted for the KMS.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "eth/abi/bind/bound.hpp"
#include "eth/common/hex.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/format/id/id.hpp"
#include "src/format/kid.hpp"
#include "src/format/kms_item.hpp"
#include "src/format/structured/tree.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/rpc_url.hpp"
#include "src/util/jsonutil/govalue.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::cmd {

// Stores a group's JWT verifier setup on chain in encrypted form and can decrypt such an item
// again. Creation runs as a chain of steps: check the file, fetch the KMS public key from the
// node, encrypt the file's bytes to it, write the result into the group's metadata, and finally
// switch on the group's OAuth flag. Each step needs the result of earlier ones, and nothing is
// written to the chain until encryption has succeeded. Decryption is separate and works from the
// configured private key and the item given as an argument.
errors::Result<std::string> readAndValidateJWTConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::Str("open " + path + ": " + std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(errors::Str("read " + path + ": " + std::strerror(errno)));
  // Kept as read, because these exact bytes are returned and later encrypted. The decoded value
  // serves only for the checks and is never written out again.
  std::string bytes = ss.str();
  auto v = util::jsonutil::DecodeWhole(bytes);
  if (!v) return std::unexpected(errors::Str(v.error()));
  if (v->kind != util::jsonutil::GoValue::Kind::Map)
    return std::unexpected(errors::Str("json: the jwt verifier setup must be a JSON object"));
  // Only the presence of 'issuer' is tested here, and likewise 'aud' below; 'claims' must also be
  // a map, since 'aud' is looked up inside it.
  if (!v->find("issuer")) return std::unexpected(errors::Str("the jwt verifier setup must contain an 'issuer' field"));
  const auto* claims = v->find("claims");
  if (!claims || claims->kind != util::jsonutil::GoValue::Kind::Map)
    return std::unexpected(errors::Str("the jwt verifier setup must contain an 'claims' map field"));
  if (!claims->find("aud")) return std::unexpected(errors::Str("invalid, jwtVerifierSetup[claims] should have 'aud' field"));
  return bytes;
}

// Takes the group as its first argument and the path of the setup file as its second. The KMS id
// and the fabric URL come from settings.
errors::Result<void> runCreateJWTVerifierConfig(Tool& t, const Args& args) {
  std::string kmsText = t.reg.getString("jwt.kmsid");
  // The KMS id also names the metadata member, and the daemon's answer does not carry it: it is required.
  if (kmsText.empty())
    return std::unexpected(errors::Str("kmsid is not provided: give the KMS id (ikms...) of the space's KMS with --kmsid"));
  auto kmsAddr = ethutils::UnkStringToAddress(kmsText);
  if (!kmsAddr) return std::unexpected(kmsAddr.error());
  // The id is rebuilt from the address, so whatever form the setting was given in, the same KMS
  // yields the same text in the RPC call and in the metadata member's name.
  const format::id::ID kmsId = format::id::NewID(format::id::KMS, kmsAddr->toBytes());
  const std::string fabricUrl = t.reg.getString("jwt.fabric_url");
  // The file is checked before anything reaches the node.
  auto config = readAndValidateJWTConfig(args.at(1));
  if (!config) return std::unexpected(config.error());
  auto s = getETHSpaceDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "admin", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);
  const format::id::ID spaceId = format::id::NewID(format::id::QSpace, s->space.toBytes());

  auto info = server::trans::CallRpcUrl(
      s->url, "vyn_getKMSInfo",
      {util::jsonutil::StringValue(spaceId.String()), util::jsonutil::StringValue(kmsId.String()), util::jsonutil::StringValue("")});
  if (!info) return std::unexpected(info.error());
  // The call can succeed without a result, so has_value is tested before the result is searched. A
  // missing Pubkey and one that is not text end in the same error.
  const util::jsonutil::GoValue* pub = info->has_value() ? (*info)->find("Pubkey") : nullptr;
  if (!pub || pub->kind != util::jsonutil::GoValue::Kind::String)
    return std::unexpected(errors::Str("vyn_getKMSInfo answered no Pubkey text for " + kmsId.String()));
  auto group = ethutils::UnkStringToAddress(args.at(0));
  if (!group) return std::unexpected(group.error());
  // An empty text is handled apart from a missing member: the node did answer, but holds no key
  // for this KMS, and the message tells the user what to register.
  if (pub->text.empty())
    return std::unexpected(errors::Str("the space " + spaceId.String() + " has no public key for KMS " + kmsId.String() +
                                       ": register the KMS and its public key with the space first"));
  auto kid = format::KFromString(pub->text);
  if (!kid)
    return std::unexpected(errors::E("read KMS public key", kid.error(), "kms", kmsId.String(), "space", spaceId.String()));
  // A compressed secp256k1 point is one prefix byte and a 32-byte x coordinate, 33 in all. An
  // uncompressed point has 65 bytes and is refused here, before it reaches the encryption.
  if (kid->Bytes().size() != 33)
    return std::unexpected(errors::Str("invalid KMS public key: " + std::to_string(kid->Bytes().size()) +
                                       " bytes, a compressed key of 33 bytes expected"));
  auto item = format::KmsEncrypt(eth::asBytes(*config), kid->Bytes());
  if (!item) return std::unexpected(item.error());

  // The authorizer signs with the same key the transaction manager was built with, so the metadata
  // write and the transaction that follows share one identity.
  auto authority = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(tm->key), nullptr);
  auto handler = std::make_shared<fabric::FabricEthHandler>(tm->tm, spaceId, kmsId, authority, fabricUrl);
  nlohmann::ordered_json meta;
  // The member name ends in the KMS id, so items for two different KMSs get different names.
  meta["tamr.jwtv." + kmsId.String()] = *item;
  // Written before the OAuth flag is set: if this fails, the flag is left alone. If setting the
  // flag fails afterwards, the metadata has already been written.
  auto qhash = handler->WriteObjectMeta(s->space, *group, "", meta);
  if (!qhash) return std::unexpected(qhash.error());

  auto ec = tm->tm->MakeClient();
  if (!ec) return std::unexpected(ec.error());
  server::trans::ClientCloser closeEc(*ec);
  auto g = contracts::build::NewBaseAccessControlGroup(*group, *ec);
  if (!g) return std::unexpected(errors::Str(g.error().message));
  *t.err << "OAUTH ENABLED: " << (g->OauthEnabled(nullptr).value ? "true" : "false") << "\n";
  // The owner is printed beside the sender's address to help explain a refused transaction. A
  // mismatch does not stop the command.
  eth::Address owner = g->Owner(nullptr).value;
  *t.err << "GROUP OWNER ENABLED: " << eth::toChecksumHex(owner) << ", equal trans FROM "
         << (owner == tm->tm->GetAddress() ? "true" : "false") << "\n";
  auto set = tm->tm->ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return g->SetOAuthEnabled(o, true); }, true);
  if (!set) return std::unexpected(set.error());
  *t.err << "wrote JWT verifier config data to group " << eth::toChecksumHex(*group) << " (" << args.at(0)
         << "), with result qhash " << *qhash << "\n";
  return {};
}

// Needs key settings but no space or node URL. The private key has to belong to the public key the
// item was encrypted to.
errors::Result<void> runDecryptJWTVerifierConfig(Tool& t, const Args& args) {
  auto ki = getKeyInfo(t, "admin");
  if (!ki) return std::unexpected(ki.error());
  auto key = getPK(ki->privKey, ki->keyFile, ki->passphrase);
  if (!key) return std::unexpected(key.error());
  auto provider = auth::NewKeyedSecpTrustProvider(*key);
  // The decryption is handed a function instead of the key: it passes in a public point and gets
  // back the provider's ECDH result. The lambda holds its own copy of the provider handle.
  auto cfg = format::DecryptJWTVerifierConfig(args.at(0), [provider](eth::BytesView p) { return provider->ECDH(p); });
  if (!cfg) return std::unexpected(cfg.error());
  // The claims are turned into JSON before anything is reported, so a failure here does not leave
  // an issuer line without its claims.
  auto claims = util::jsonutil::Marshal(format::structured::ToJSON(format::structured::Tree(cfg->Claims)));
  if (!claims) return std::unexpected(errors::Str(claims.error()));
  report().Info("issuer:" + cfg->Issuer);
  report().Info("claims:" + *claims);
  return {};
}

}  // namespace vyn::cmd
