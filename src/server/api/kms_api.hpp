#pragma once
// The KMS API's work apart from the RPC layer: content keys for registered content nodes of a space (signed
// in node packing) and for clients with rights on the content (either packing), re-encryption keys for
// registered nodes only, and the KMS information a content space publishes.
//
// These calls carry no time of their own: their signatures cover the caller's auth token, whose own expiry
// bounds how long a captured call is worth anything.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/server/api/checks.hpp"
#include "src/server/key_man/key_manager.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::server::api {

struct RegisteredNode {
  bool registered = false;
  eth::Address signer;  // the node-packing signer
};
// Whether the node-packing signer of the parameters may publish in the space (canNodePublish).
errors::Result<RegisteredNode> checkRegisteredNode(const trans::ClientMaker& makeClient, const format::id::ID& space,
                                                   eth::BytesView sig, std::span<const ethutils::Param> covered);

// Allowed when a candidate can edit the content, or (without requireEdit) passes the content access check
// through its access wallet. "invalid call - no addresses to check", "key API requires valid auth".
errors::Result<void> checkClientAuth(const trans::ClientMaker& makeClient, const std::string& spaceText,
                                     const std::string& libText, const std::string& qidText,
                                     const std::vector<eth::Address>& candidates, bool requireEdit,
                                     const log::Log& lg);

struct DecryptKeysResult {
  std::string RencKey, SymmKey;
};
struct KmsInfo {
  std::string Locators, Pubkey;
};

struct KmsApiEnv {
  trans::ClientMaker makeClient;
  std::shared_ptr<key_man::KeyManager> keyMan;  // none: not a KMS
  const log::Log* lg = nullptr;
};

class KmsApi {
 public:
  explicit KmsApi(KmsApiEnv env) : env_(std::move(env)) {}
  // sig: none when the caller sent no signature value at all.
  errors::Result<std::string> GetSymmetricKey(const std::string& space, const std::string& lib, const std::string& qid,
                                              const std::string& conk, const std::string& authToken,
                                              const std::optional<eth::Bytes>& sig) const;
  errors::Result<std::string> GetEncryptionKey(const std::string& space, const std::string& lib, const std::string& qid,
                                               const std::string& conk, const std::string& authToken,
                                               const std::optional<eth::Bytes>& sig) const;
  errors::Result<DecryptKeysResult> GetContentDecryptKeys(const std::string& space, const std::string& lib,
                                                          const std::string& qid, const std::string& target,
                                                          const std::string& conk, const std::string& authToken,
                                                          const std::optional<eth::Bytes>& sig) const;
  errors::Result<KmsInfo> GetKMSInfo(const std::string& space, const std::string& kmsId, const std::string& prefix) const;

 private:
  const log::Log& lg() const;
  // Registered node, else a client with access (or edit) rights signing in either packing.
  errors::Result<void> authorize(const std::string& space, const std::string& lib, const std::string& qid,
                                 std::span<const ethutils::Param> covered, eth::BytesView sig, bool requireEdit) const;
  errors::Result<key_man::ConkPtr> getConkFrom(const std::string& space, const std::string& lib, const std::string& qid,
                                               const std::string& conk) const;
  KmsApiEnv env_;
};

}  // namespace vyn::server::api
