// jwt-config create and decrypt: a group's JWT-verifier configuration, encrypted for the KMS.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "src/auth/trust_provider.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/format/kms_item.hpp"
#include "src/format/structured/tree.hpp"
#include "src/log/log.hpp"
#include "src/util/jsonutil/govalue.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::cmd {

errors::Result<std::string> readAndValidateJWTConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::Str("open " + path + ": " + std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(errors::Str("read " + path + ": " + std::strerror(errno)));
  std::string bytes = ss.str();
  auto v = util::jsonutil::DecodeWhole(bytes);
  if (!v) return std::unexpected(errors::Str(v.error()));
  if (v->kind != util::jsonutil::GoValue::Kind::Map)
    return std::unexpected(errors::Str("json: the jwt verifier setup must be a JSON object"));
  if (!v->find("issuer")) return std::unexpected(errors::Str("the jwt verifier setup must contain an 'issuer' field"));
  const auto* claims = v->find("claims");
  if (!claims || claims->kind != util::jsonutil::GoValue::Kind::Map)
    return std::unexpected(errors::Str("the jwt verifier setup must contain an 'claims' map field"));
  if (!claims->find("aud")) return std::unexpected(errors::Str("invalid, jwtVerifierSetup[claims] should have 'aud' field"));
  return bytes;
}

errors::Result<void> runDecryptJWTVerifierConfig(Tool& t, const Args& args) {
  auto ki = getKeyInfo(t, "admin");
  if (!ki) return std::unexpected(ki.error());
  auto key = getPK(ki->privKey, ki->keyFile, ki->passphrase);
  if (!key) return std::unexpected(key.error());
  auto provider = auth::NewKeyedSecpTrustProvider(*key);
  auto cfg = format::DecryptJWTVerifierConfig(args.at(0), [provider](eth::BytesView p) { return provider->ECDH(p); });
  if (!cfg) return std::unexpected(cfg.error());
  auto claims = util::jsonutil::Marshal(format::structured::ToJSON(format::structured::Tree(cfg->Claims)));
  if (!claims) return std::unexpected(errors::Str(claims.error()));
  auto& lg = log::Default();
  lg.Info("issuer:" + cfg->Issuer);
  lg.Info("claims:" + *claims);
  return {};
}

}  // namespace vyn::cmd
