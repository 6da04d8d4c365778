/*
 * Hands out content keys to callers whose signature over the request's parameters proves a right
 * to them, and reads a space's published KMS information. A signature is first read in node
 * packing and its signer checked against the space contract; for the symmetric and encryption
 * keys, a signer that is not a registered node gets a second chance as a client with rights on the
 * content. Re-encryption keys stop at the node check, and the KMS information needs no signature.
 * Only after authorization is the key manager asked. Each function that reads the chain opens its
 * own client and closes it on return.
 */
#include "src/server/api/kms_api.hpp"

#include "src/channel/content_request.hpp"
#include "src/client/concrypt/concrypt.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"

namespace vyn::server::api {

namespace id = format::id;
namespace cb = contracts::build;
using eth::Address;

namespace {

// Used for this code's own refusals and to pass on contract errors by message only. Errors from ID
// parsing, client creation and the key manager are returned as they came.
errors::Err fail(std::string text) { return errors::Str(std::move(text)); }

// A library text read leniently: empty or unparsable gives no id; another kind is passed on.
id::ID lenientLib(const std::string& text) {
  // A library that does not parse does not stop a registered node's request. For clients,
  // checkClientAuth has already refused a non-empty text that is not a valid library ID.
  if (text.empty()) return {};
  auto l = id::Parse(text);
  return l ? *l : id::ID{};
}

}  // namespace

// An unregistered signer is a normal result, not an error: authorize needs that address to go on
// with the client check. A signature made in client packing must therefore get through here
// without an error, or the client step would not be reached.
errors::Result<RegisteredNode> checkRegisteredNode(const trans::ClientMaker& makeClient, const id::ID& space,
                                                   eth::BytesView sig, std::span<const ethutils::Param> covered) {
  auto c = makeClient();
  if (!c) return std::unexpected(c.error());
  // Set up right after the client is known to exist, so that every later return, early errors
  // included, closes it.
  trans::ClientCloser closer(*c);
  auto signer = getSigParamsAddr(sig, covered, Packing::Node);
  if (!signer) return std::unexpected(signer.error());
  auto addr = ethutils::IdToAddress(space);
  if (!addr) return std::unexpected(addr.error());
  auto sp = cb::NewBaseContentSpace(*addr, *c);
  if (!sp) return std::unexpected(fail(sp.error().message));
  auto can = sp->CanNodePublish(nullptr, *signer);
  // A failed chain call is kept apart from a "no". Returning registered as false here would turn
  // an outage into a refusal, or send a node down the client path.
  if (can.err) return std::unexpected(fail(can.err->message));
  return RegisteredNode{can.value, *signer};
}

// Candidates are tried in order and the first one that passes settles it. The space, library and
// content IDs are all validated before a contract is asked anything.
errors::Result<void> checkClientAuth(const trans::ClientMaker& makeClient, const std::string& spaceText,
                                     const std::string& libText, const std::string& qidText,
                                     const std::vector<Address>& candidates, bool requireEdit, const log::Log& lg) {
  // Besides refusing a pointless call, this guarantees that candidates.front() in the log lines at
  // the end has an element to read.
  if (candidates.empty()) return std::unexpected(fail("invalid call - no addresses to check"));
  auto c = makeClient();
  if (!c) return std::unexpected(c.error());
  trans::ClientCloser closer(*c);
  auto space = id::FromStringValidate(spaceText, id::QSpace);
  if (!space) return std::unexpected(space.error());
  auto spaceAddr = ethutils::IdToAddress(*space);
  if (!spaceAddr) return std::unexpected(spaceAddr.error());
  // An empty library is accepted. One that is given must be a valid library ID with an address,
  // but the decision below rests on the space and content contracts alone.
  if (!libText.empty()) {
    auto lib = id::FromStringValidate(libText, id::QLib);
    if (!lib) return std::unexpected(lib.error());
    if (auto a = ethutils::IdToAddress(*lib); !a) return std::unexpected(a.error());
  }
  auto qid = id::FromStringValidate(qidText, id::Q);
  if (!qid) return std::unexpected(qid.error());
  auto contentAddr = ethutils::IdToAddress(*qid);
  if (!contentAddr) return std::unexpected(contentAddr.error());
  auto sp = cb::NewBaseContentSpace(*spaceAddr, *c);
  if (!sp) return std::unexpected(fail(sp.error().message));
  auto content = cb::NewBaseContent(*contentAddr, *c);
  if (!content) return std::unexpected(fail(content.error().message));

  bool allowed = false;
  for (const auto& who : candidates) {
    eth::bind::CallOpts opts;
    // CanEdit takes no user argument, so the candidate is set as the sender of the call, and the
    // contract answers for that address.
    opts.from = who;
    auto edit = content->CanEdit(&opts);
    // An error that InvalidCallError accepts counts as "cannot edit", and the checks go on. Any
    // other error ends the whole call, even if a later candidate might have passed.
    if (edit.err && !ethutils::InvalidCallError(*edit.err)) return std::unexpected(fail(edit.err->message));
    if (!edit.err && edit.value) {
      allowed = true;
      break;
    }
    // When edit rights are required, access rights are not enough, so the wallet and access check
    // are skipped and the next candidate is tried.
    if (requireEdit) continue;
    auto wallet = sp->UserWallets(nullptr, who);
    if (wallet.err) return std::unexpected(fail(wallet.err->message));
    std::vector<Address> indexors;
    // The zero address means the user has no access wallet in this space. The access check still
    // runs then, with an empty list.
    if (wallet.value != Address{}) indexors.push_back(wallet.value);
    auto d = channel::CheckContentAccessRights(*c, *content, *contentAddr, indexors, who.hex(), who, nullptr, &lg);
    if (!d) return std::unexpected(d.error());
    if (d->allowed) {
      allowed = true;
      break;
    }
  }
  if (allowed) {
    lg.Info("AUTH: allowed signed key API call for user account", "space ID", spaceText, "lib ID", libText, "QID",
            qidText, "sig addr", candidates.front().hex());
    return {};
  }
  lg.Warn("AUTH: got signed key API call from non-node or un-auth'd address", "space ID", spaceText, "lib ID", libText,
          "QID", qidText, "sig addr", candidates.front().hex());
  return std::unexpected(fail("key API requires valid auth"));
}

const log::Log& KmsApi::lg() const { return env_.lg ? *env_.lg : log::Default(); }

// One signature gives up to two addresses, one for each packing. Example: a user who signed in
// node packing is node->signer, is not a registered node, and is then checked as the first
// candidate; one who signed in client packing is found as the second.
errors::Result<void> KmsApi::authorize(const std::string& space, const std::string& lib, const std::string& qid,
                                       std::span<const ethutils::Param> covered, eth::BytesView sig,
                                       bool requireEdit) const {
  auto sid = id::Parse(space);
  if (!sid) return std::unexpected(sid.error());
  auto node = checkRegisteredNode(env_.makeClient, *sid, sig, covered);
  if (!node) return std::unexpected(node.error());
  // A registered node is done here: neither its rights on the content nor requireEdit are looked
  // at.
  if (node->registered) return {};
  auto client = getSigParamsAddr(sig, covered, Packing::Client);
  if (!client) return std::unexpected(client.error());
  return checkClientAuth(env_.makeClient, space, lib, qid, {node->signer, *client}, requireEdit, lg());
}

// Makes no check of the caller, so authorize must have succeeded first. Space and content must be
// IDs of the right kind, while the library is read leniently.
errors::Result<key_man::ConkPtr> KmsApi::getConkFrom(const std::string& space, const std::string& lib,
                                                     const std::string& qid, const std::string& conk) const {
  // A node without a key manager can still run the signature checks, but every request for a key
  // ends here.
  if (!env_.keyMan) return std::unexpected(fail("not a KMS"));
  auto sid = id::FromStringValidate(space, id::QSpace);
  if (!sid) return std::unexpected(sid.error());
  const id::ID lid = lenientLib(lib);
  auto q = id::FromStringValidate(qid, id::Q);
  if (!q) return std::unexpected(q.error());
  lg().Debug("getConk", "space_id", sid->String(), "lib_id", lid.String(), "q_id", q->String(), "conk", conk);
  auto k = env_.keyMan->GetConk(*sid, lid, *q, conk);
  if (!k) {
    lg().Warn("failed to get conk from fabric", "space_id", sid->String(), "lib_id", lid.String(), "q_id", q->String(),
              "error", errors::NoTraceText(k.error()));
    return std::unexpected(k.error());
  }
  return k;
}

errors::Result<std::string> KmsApi::GetSymmetricKey(const std::string& space, const std::string& lib,
                                                    const std::string& qid, const std::string& conk,
                                                    const std::string& authToken,
                                                    const std::optional<eth::Bytes>& sig) const {
  lg().Debug("GetSymmetricKey - start", "space_id", space, "lib_id", lib, "q_id", qid);
  // Logs the end on every return path through its destructor. It holds references to the
  // arguments, which outlive it because it is local to the call.
  struct End {
    const KmsApi& a;
    const std::string &s, &l, &q;
    ~End() { a.lg().Debug("GetSymmetricKey - end", "space_id", s, "lib_id", l, "q_id", q); }
  } end{*this, space, lib, qid};
  // Only a signature that was not sent at all is refused here. One that is present but empty goes
  // on to signer recovery.
  if (!sig) {
    lg().Warn("AUTH: no auth in GetSymmetricKey", "space ID", space, "lib ID", lib, "QID", qid);
    return std::unexpected(fail("GetSymmetricKey API requires signature"));
  }
  // The order is part of what was signed: changing, adding or dropping an entry gives a different
  // signer for existing callers. The auth token is used here only as signed text.
  const std::vector<ethutils::Param> covered = {space, lib, qid, conk, authToken};
  // The false means that access to the content is enough for a client; GetEncryptionKey passes
  // true and asks for edit rights.
  if (auto r = authorize(space, lib, qid, covered, *sig, false); !r) return std::unexpected(r.error());
  auto k = getConkFrom(space, lib, qid, conk);
  if (!k) return std::unexpected(k.error());
  return (*k)->SymmKey.String();
}

errors::Result<std::string> KmsApi::GetEncryptionKey(const std::string& space, const std::string& lib,
                                                     const std::string& qid, const std::string& conk,
                                                     const std::string& authToken,
                                                     const std::optional<eth::Bytes>& sig) const {
  lg().Debug("GetEncryptionKey", "space_id", space, "lib_id", lib, "q_id", qid);
  // The space is parsed before the signature is looked for, so a request with both a bad space and
  // no signature gets the ID error. GetSymmetricKey reports the missing signature first.
  if (auto sid = id::Parse(space); !sid) return std::unexpected(sid.error());
  if (!sig) {
    lg().Warn("AUTH: no auth in GetEncryptionKey", "space ID", space, "lib ID", lib, "QID", qid);
    return std::unexpected(fail("GetEncryptionKey API requires signature"));
  }
  const std::vector<ethutils::Param> covered = {space, lib, qid, conk, authToken};
  if (auto r = authorize(space, lib, qid, covered, *sig, true); !r) return std::unexpected(r.error());
  auto k = getConkFrom(space, lib, qid, conk);
  if (!k) return std::unexpected(k.error());
  auto text = client::concrypt::KeyToString((*k)->ToEncryptionKey());
  if (!text) return std::unexpected(text.error());
  return *text;
}

// For registered nodes only: client packing is not tried, so a user with full edit rights on the
// content is still refused.
errors::Result<DecryptKeysResult> KmsApi::GetContentDecryptKeys(const std::string& space, const std::string& lib,
                                                                const std::string& qid, const std::string& target,
                                                                const std::string& conk, const std::string& authToken,
                                                                const std::optional<eth::Bytes>& sig) const {
  lg().Debug("getContentDecryptKeys - start", "space_id", space, "lib_id", lib, "q_id", qid);
  struct End {
    const KmsApi& a;
    const std::string &s, &l, &q;
    ~End() { a.lg().Debug("getContentDecryptKeys - end", "space_id", s, "lib_id", l, "q_id", q); }
  } end{*this, space, lib, qid};
  if (!sig) {
    lg().Warn("AUTH: no auth in getContentDecryptKeys", "space ID", space, "lib ID", lib, "QID", qid);
    return std::unexpected(fail("content decryption key API requires signature"));
  }
  auto sid = id::Parse(space);
  if (!sid) return std::unexpected(sid.error());
  // Unlike in the other two calls, the target is signed too, between the content ID and conk. A
  // signature made for one target therefore does not serve for another.
  const std::vector<ethutils::Param> covered = {space, lib, qid, target, conk, authToken};
  auto node = checkRegisteredNode(env_.makeClient, *sid, *sig, covered);
  if (!node) return std::unexpected(node.error());
  if (!node->registered) {
    lg().Warn("AUTH: INVALID auth in getContentDecryptKeys", "space ID", space, "lib ID", lib, "QID", qid, "sig addr",
              node->signer.hex());
    return std::unexpected(fail("content decryption key API requires valid signature"));
  }
  lg().Info("AUTH: VALID auth in getContentDecryptKeys", "space ID", space, "lib ID", lib, "QID", qid, "sig addr",
            node->signer.hex());
  const id::ID lid = lenientLib(lib);
  auto q = id::FromStringValidate(qid, id::Q);
  if (!q) return std::unexpected(q.error());
  // Checked after authorization, so an unregistered caller gets the signature error whether or not
  // this node has a key manager.
  if (!env_.keyMan) return std::unexpected(fail("not a KMS"));
  auto keys = env_.keyMan->GetReEncryptionKeys(*sid, lid, *q, target, conk);
  if (!keys) return std::unexpected(keys.error());
  return DecryptKeysResult{keys->ReEncryptionKey, keys->SymmetricKey};
}

errors::Result<KmsInfo> KmsApi::GetKMSInfo(const std::string& space, const std::string& kmsId,
                                           const std::string& prefix) const {
  auto sid = id::Parse(space);
  if (!sid) return std::unexpected(sid.error());
  auto addr = ethutils::IdToAddress(*sid);
  if (!addr) return std::unexpected(addr.error());
  auto c = env_.makeClient();
  if (!c) return std::unexpected(c.error());
  trans::ClientCloser closer(*c);
  auto sp = cb::NewBaseContentSpace(*addr, *c);
  if (!sp) return std::unexpected(fail(sp.error().message));
  std::string kms = kmsId;
  // With no KMS named, the space's own KMS address is read and written as a KMS ID, because the
  // contract call below takes the ID as text.
  if (kms.empty()) {
    auto k = sp->AddressKMS(nullptr);
    if (k.err) return std::unexpected(fail(k.err->message));
    kms = id::NewID(id::KMS, k.value.view()).String();
    lg().Warn("KMS is not set, using default space kms address", "kmsId", kms, "kmsAddr", k.value.hex());
  }
  // The prefix goes to the contract as the raw bytes of the text, with no decoding. The reply's
  // first value is returned as the locators and its second as the public key.
  auto info = sp->GetKMSInfo(nullptr, kms, eth::Bytes(prefix.begin(), prefix.end()));
  if (info.err) return std::unexpected(fail(info.err->message));
  return KmsInfo{std::get<0>(info.value), std::get<1>(info.value)};
}

}  // namespace vyn::server::api
