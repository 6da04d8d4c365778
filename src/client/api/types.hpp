#pragma once
// The records of the content-node API as the node sends them, the handle of one content object, and the
// chain steps (EthHandler) that a content node wants to see before it accepts a request.
#include <memory>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/types/transaction.hpp"
#include "src/client/concrypt/concrypt.hpp"
#include "src/errors/errors.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/format/keys/keys.hpp"

namespace vyn::client::api {

// A content reference: "id", "type", "write_token", "hash"; each left out of JSON when empty.
struct Q {
  std::string Id;
  std::string Type;
  std::string WriteToken;
  std::string Hash;

  // Id as a content identifier (code 4).
  errors::Result<format::id::ID> ID() const;
  friend bool operator==(const Q&, const Q&) = default;
};

struct QLib {
  std::string Id;
  friend bool operator==(const QLib&, const QLib&) = default;
};

// "hash", "size", "write_token"; each left out of JSON when empty.
struct QPart {
  std::string Hash;
  std::int64_t Size = 0;
  std::string WriteToken;
  friend bool operator==(const QPart&, const QPart&) = default;
};

struct QPartInfo {
  api::Q Content;
  api::QPart Part;
  friend bool operator==(const QPartInfo&, const QPartInfo&) = default;
};

struct QPartList {
  api::Q Content;
  std::vector<api::QPart> Parts;
  friend bool operator==(const QPartList&, const QPartList&) = default;
};

// The JSON forms (for the client and for servers that speak the same API).
std::string ToJSON(const Q& q);
std::string ToJSON(const QPart& p);
std::string ToJSON(const QPartInfo& p);
std::string ToJSON(const QPartList& p);
errors::Err FromJSON(std::string_view json, Q& out);
errors::Err FromJSON(std::string_view json, QPartInfo& out);
errors::Err FromJSON(std::string_view json, QPartList& out);

// The handle of one content object or version: a draft from EditContent (id and write token), a version
// from FinalizeContent (id and hash), or an object opened for reading (id, maybe a hash).
struct Content {
  api::Q Q;
  api::QLib Qlib;
  std::string AuthToken;  // bearer token for this object; empty until obtained

  // A draft has an id and a write token and no hash. Errors: op "check content draft".
  errors::Err CheckContentDraft() const;
  // The version hash, or the id when there is none; a draft fails. Errors: op "ensure finalized".
  errors::Result<std::string> EnsureFinalized() const;
  // The id-or-hash text of requests: the hash, else the write token, else the id.
  std::string ioh() const;
  friend bool operator==(const Content&, const Content&) = default;
};

// What a content creation on the chain gave.
struct EthTransaction {
  eth::Hash Txh;
  eth::Address Addr;
  format::id::ID ID;
  const format::id::ID& AsID() const { return ID; }
};

class EthLibrary {
 public:
  virtual ~EthLibrary() = default;
  virtual format::id::ID AsID() const = 0;
};

class EthSpace {
 public:
  virtual ~EthSpace() = default;
  virtual format::id::ID AsID() const = 0;
};

class KmsInfo {
 public:
  virtual ~KmsInfo() = default;
  virtual format::id::ID GetKmsID() const = 0;
  virtual std::vector<std::string> GetLocators() const = 0;
  virtual format::keys::KID GetPublicKey() const = 0;
  virtual bool IsNil() const = 0;
};

// The chain steps of the content-node client, implemented by the content-node adapter. The client calls
// AccessContent, AccountAddress, CommitContent, SignFunc and UpdateContent; the others serve the adapter's
// own callers.
class EthHandler {
 public:
  virtual ~EthHandler() = default;
  // The hash of a transaction that requests read access to the object.
  virtual errors::Result<eth::Hash> AccessContent(const format::id::ID& qid, bool reencrypt) = 0;
  // The address whose key SignFunc uses.
  virtual errors::Result<eth::Address> AccountAddress() = 0;
  // Commits a finalized version on the object's contract.
  virtual errors::Result<eth::Transaction> CommitContent(const format::id::ID& qid, const format::hash::Ref& h) = 0;
  virtual errors::Result<EthTransaction> CreateContent(const format::id::ID& lib, const eth::Address& contentType) = 0;
  virtual errors::Result<std::shared_ptr<EthLibrary>> CreateLibrary(const format::id::ID& kmsId) = 0;
  virtual errors::Result<std::shared_ptr<EthSpace>> CreateSpace(const std::string& name) = 0;
  virtual errors::Result<concrypt::DecryptionKey> GetContentDecryptionKeys(const format::id::ID& qid,
                                                                           const std::string& text) = 0;
  virtual errors::Result<std::shared_ptr<KmsInfo>> GetContentKMSInfo(const format::id::ID& qid, const std::string& prefix) = 0;
  virtual errors::Err SetSpace(const format::id::ID& space) = 0;
  // A 65-byte secp256k1 signature R || S || V of a 32-byte hash.
  virtual errors::Result<eth::Bytes> SignFunc(eth::BytesView hash) = 0;
  // The hash of a transaction that opens the object for an update.
  virtual errors::Result<eth::Hash> UpdateContent(const format::id::ID& qid) = 0;
};

}  // namespace vyn::client::api
