// The twelve contract events the node follows, their dispatcher and their handlers.
//
// A log marked removed (its block left the canonical chain) is reconciled with the chain as it now stands
// instead of being applied again: a creation whose contract no longer exists is taken out of the index (with
// no delete marker, so a new branch may bring it back), a deletion whose object still exists is undone, a
// version change re-reads the object's current version, an OAuth status re-reads the group's flag.
#include <algorithm>

#include "eth/api/marshal.hpp"
#include "eth/common/boundary.hpp"
#include "eth/common/hex.hpp"
#include "src/contracts/build/20190331/BaseLibrary.hpp"
#include "src/contracts/build/20200206/Editable.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/format/hash/hash.hpp"
#include "src/log/log.hpp"
#include "src/server/svc/service.hpp"
#include "src/server/trans/catalogue.hpp"

namespace vyn::server::svc {

namespace cb = contracts::build;
namespace id = format::id;

namespace {

// Turns a bare message into the error type the handlers return. The chain library's own errors
// pass through here, so only their message text is kept.
errors::Err plain(std::string text) { return errors::Str(std::move(text)); }

// The code goes in front of the address bytes, so one address under two codes gives two different
// ids. An object's contract address is therefore enough to rebuild its index key, with no lookup.
id::ID idOf(id::Code code, const eth::Address& a) {
  eth::Bytes raw{code};
  raw.insert(raw.end(), a.begin(), a.end());
  return id::ID(std::move(raw));
}

// The values come back by position, and the handlers index into them directly. The ABI and event
// name passed here must therefore match the layout whose positions the handler reads. A log that
// does not unpack becomes an error before any index change.
errors::Result<std::vector<eth::abi::Value>> decode(const eth::abi::ABI& abi, std::string_view event, const eth::Log& l) {
  auto v = abi.unpackLog(event, l.topics, l.data);
  if (!v) return std::unexpected(plain(v.error().message));
  return std::move(*v);
}

std::string hashHex(const eth::Hash& h) { return eth::toHex0x(eth::BytesView(h.data(), h.size())); }

// Text for debug lines only. Values are separated by one space inside braces, so an address and a
// true flag give "{0x... true}" and an empty list gives "{}". A value of a type not tested below
// adds no text, only its separating space.
std::string valuesText(const std::vector<eth::abi::Value>& vals) {
  std::string out = "{";
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i) out += " ";
    const auto& v = vals[i].v;
    if (auto* a = std::get_if<eth::Address>(&v)) out += eth::toChecksumHex(*a);
    else if (auto* s = std::get_if<std::string>(&v)) out += *s;
    else if (auto* u = std::get_if<eth::uint256>(&v)) out += eth::BigInt(*u).toDecimal();
    else if (auto* b = std::get_if<bool>(&v)) out += *b ? "true" : "false";
    else if (auto* by = std::get_if<eth::Bytes>(&v)) out += eth::toHex0x(*by);
  }
  return out + "}";
}

// One followed event: the ABI text and event name from which its topic is computed, and the member
// function that handles it. The function is a pointer to member, so it needs a service instance
// bound to it before it can be called.
struct Row {
  std::string_view abiJson;
  std::string_view event;
  errors::Result<bool> (VynService::*handler)(const eth::Log&, bool);
};

}  // namespace

// Builds the topic list for the filter and the dispatch map from one table, so the two cannot
// drift apart. An event name that cannot be resolved in its ABI fails the whole call, and no
// partial map is returned. The handlers capture this service, so the map must not be used after
// the service is gone.
errors::Result<std::pair<std::vector<eth::Hash>, HandlerMap>> VynService::makeCreateEventsTopicAndHandlers() {
  // An event's topic is derived from its signature, not from its name alone. ContentObjectCreated
  // and VersionConfirm therefore have two rows each, one per ABI layout, with a handler that reads
  // that layout. A new event needs a row here and a handler that decodes with a matching ABI.
  const Row rows[] = {
      {cb::BaseContentSpaceABIJSON, "CreateLibrary", &VynService::handleCreateLibrary},
      {cb::BaseLibraryABIJSON, "ContentObjectCreated", &VynService::handleCreateContent},
      {cb::v20190331::BaseLibraryABIJSON, "ContentObjectCreated", &VynService::handleCreateContentV2},
      {cb::BaseLibraryABIJSON, "ContentObjectDeleted", &VynService::handleDeleteContent},
      {cb::EditableABIJSON, "VersionConfirm", &VynService::handleVersionConfirm},
      {cb::v20200206::EditableABIJSON, "VersionConfirm", &VynService::handleVersionConfirmV2},
      {cb::EditableABIJSON, "VersionDelete", &VynService::handleVersionDelete},
      {cb::BaseAccessControlGroupABIJSON, "OAuthStatusChanged", &VynService::handleOAuthStatusChanged},
      {cb::MetaObjectABIJSON, "ObjectMetaChanged", &VynService::handleObjectMetaChanged},
      {cb::BaseTenantSpaceABIJSON, "AddTenantGroup", &VynService::handleTenantGroupAdded},
      {cb::tradable::VynTradableABIJSON, "Transfer", &VynService::handleTradableTransfer},
      {cb::tradable::VynTradableABIJSON, "SetTokenURI", &VynService::handleTradableSetTokenURI},
  };
  HandlerMap handlers;
  std::vector<eth::Hash> ids;
  for (const auto& r : rows) {
    auto topic = trans::GetABIEventIdByName(r.abiJson, r.event);
    if (!topic) return std::unexpected(topic.error());
    // Copied out of the row because the lambda outlives the local table; capturing the row by
    // reference would leave it dangling.
    auto fn = r.handler;
    handlers[*topic] = [this, fn](const eth::Log& l, bool validate) { return (this->*fn)(l, validate); };
    ids.push_back(*topic);
  }
  return std::pair{std::move(ids), std::move(handlers)};
}

errors::Result<std::pair<eth::bind::FilterQuery, HandlerMap>> VynService::makeWatchAllFilterAndHandlers() {
  auto t = makeCreateEventsTopicAndHandlers();
  if (!t) return std::unexpected(t.error());
  eth::bind::FilterQuery q;
  // The whole list sits in the first topic position, where the entries are alternatives: a log
  // matches when its event id is one of them. No contract address is set here, so the filter
  // selects by event and not by emitter.
  q.topics = {t->first};
  return std::pair{std::move(q), std::move(t->second)};
}

// Runs the handlers for one log and returns true when at least one of them reports a change.
// Handler failures are logged here and not passed on, so a false result can mean "nothing to do"
// as well as "failed".
errors::Result<bool> VynService::handleLog(const HandlerMap& handlers, bool validate, LogHistory* history,
                                           const eth::Log& log) {
  if (log.removed)
    lg().Warn("got REMOVED trans log", "block num", int64_t(log.blockNumber), "tx index", int64_t(log.txIndex),
              "tx hash", hashHex(log.txHash));
  // With a history given, a log it does not accept stops here, before any handler runs. A null
  // history skips this check.
  if (history && !history->Add(log)) return false;
  bool changed = false;
  for (const auto& topic : log.topics) {
    auto it = handlers.find(topic);
    if (it == handlers.end()) {
      lg().Warn("got log topic with NO HANDLER", "json", eth::api::logJson(log).dump());
      continue;
    }
    // A boundary: a handler that throws is logged once (the event, not the log's data) and changes nothing;
    // the log's other topics and the logs after it are handled as usual.
    auto r = eth::guarded([&] { return it->second(log, validate); }, [&](const std::string& what) -> errors::Result<bool> {
      try {
        lg().Error("contract log handler failed with an exception", "topic", hashHex(topic), "block num",
                   int64_t(log.blockNumber), "tx hash", hashHex(log.txHash), "error", what);
      } catch (...) {
        // out of memory even for the log line
      }
      return false;
    });
    // An error result ends only this topic's handling. Changes already reported for an earlier
    // topic still count in the answer.
    if (!r) {
      lg().Error("failed HANDLING LOG", "json", eth::api::logJson(log).dump(), "error", errors::NoTraceText(r.error()));
      continue;
    }
    changed = changed || *r;
  }
  return changed;
}

// Tells whether a contract exists at the address now. A failed query is returned as an error and
// not as "no code", because callers forget index entries when the answer is false and a connection
// problem must not cause that.
errors::Result<bool> VynService::hasCode(const eth::Address& a) const {
  auto ec = MakeEthClient();
  // Ties the client to this scope, so it is released on the error return as well.
  trans::ClientCloser closer(ec);
  auto code = ec->codeAt(a, std::nullopt);
  if (!code) return std::unexpected(plain(code.error().message));
  return !code->empty();
}

// ---- handlers

errors::Result<bool> VynService::handleCreateLibrary(const eth::Log& l, bool validate) {
  auto v = decode(trans::ContentSpaceABI(), "CreateLibrary", l);
  if (!v) return std::unexpected(v.error());
  // The tenant context and the index are used below, so the handler waits for readiness first and
  // returns the error if that fails.
  if (auto ok = waitReady(); !ok) return std::unexpected(ok.error());
  // The space is the contract that emitted the log; the library's address is the event's first
  // value.
  const auto spaceId = idOf(id::QSpace, l.address);
  const auto lib = (*v)[0].asAddress();
  const auto libId = idOf(id::QLib, lib);
  if (l.removed) {
    auto code = hasCode(lib);
    if (!code) return std::unexpected(code.error());
    // The contract is still there although this log was removed, for instance because the creation
    // was included again on the new branch. The entry stays and nothing is reported as changed.
    if (*code) return false;
    return indexDB_->ForgetLibrary(spaceId, libId);
  }
  (void)tenantContext_->AddMapping(spaceId, libId, std::nullopt);
  // The answer comes from the index alone; the result of the tenant mapping above is dropped, so a
  // failure there does not keep the library out.
  return indexDB_->PutLibrary(spaceId, libId, validate);
}

// Common end of both ContentObjectCreated handlers, which differ only in how they decode the log.
// The emitting contract is the library, and the log's block hash goes to the index with the entry.
// For a removed log the contract's present existence decides, as for libraries.
errors::Result<bool> VynService::contentCreated(const eth::Log& l, const eth::Address& content, bool validate) {
  const auto libId = idOf(id::QLib, l.address);
  const auto qid = idOf(id::Q, content);
  if (l.removed) {
    auto code = hasCode(content);
    if (!code) return std::unexpected(code.error());
    if (*code) return false;
    return indexDB_->ForgetContent(libId, qid, l.blockHash);
  }
  return indexDB_->PutContent(libId, qid, l.blockHash, validate);
}

errors::Result<bool> VynService::handleCreateContent(const eth::Log& l, bool validate) {
  auto v = decode(trans::LibraryABI(), "ContentObjectCreated", l);
  if (!v) return std::unexpected(v.error());
  const auto content = (*v)[0].asAddress();
  lg().Debug("handleCreateContent", "lid", idOf(id::QLib, l.address).String(), "qid", idOf(id::Q, content).String(),
             "event", valuesText(*v), "block", int64_t(l.blockNumber));
  return contentCreated(l, content, validate);
}

// Same event name under the other library ABI. The content address is the first value in this
// layout too, so the rest is shared through contentCreated.
errors::Result<bool> VynService::handleCreateContentV2(const eth::Log& l, bool validate) {
  auto v = decode(trans::LibraryABIV2(), "ContentObjectCreated", l);
  if (!v) return std::unexpected(v.error());
  const auto content = (*v)[0].asAddress();
  lg().Debug("handleCreateContentV2", "lid", idOf(id::QLib, l.address).String(), "qid", idOf(id::Q, content).String(),
             "event", valuesText(*v), "block", int64_t(l.blockNumber));
  return contentCreated(l, content, validate);
}

errors::Result<bool> VynService::handleDeleteContent(const eth::Log& l, bool validate) {
  auto v = decode(trans::LibraryABI(), "ContentObjectDeleted", l);
  if (!v) return std::unexpected(v.error());
  const auto content = (*v)[0].asAddress();
  const auto libId = idOf(id::QLib, l.address);
  const auto qid = idOf(id::Q, content);
  lg().Debug("handleDeleteContent", "lid", libId.String(), "qid", qid.String(), "event", valuesText(*v), "block",
             int64_t(l.blockNumber));
  if (l.removed) {
    // The deletion left the chain: the object is back when its contract still exists.
    auto code = hasCode(content);
    if (!code) return std::unexpected(code.error());
    if (!*code) return false;
    // The delete marker has to go before the object is put back. If clearing it fails, the handler
    // stops and the object is not re-added.
    if (auto c = indexDB_->ClearDeleted(content); !c) return std::unexpected(c.error());
    auto put = indexDB_->PutContent(libId, qid, l.blockHash, false);
    if (!put) return put;
    return versionChanged(l, validate);
  }
  return indexDB_->RemoveContent(libId, qid, l.blockHash, validate);
}

// The object's latest version as its contract reports it now.
errors::Result<bool> VynService::versionChanged(const eth::Log& l, bool validate) {
  auto ec = MakeEthClient();
  trans::ClientCloser closer(ec);
  // Asks for the code directly and not through hasCode, so the same client serves this check and
  // the contract call below.
  auto code = ec->codeAt(l.address, std::nullopt);
  if (!code) return std::unexpected(plain(code.error().message));
  // A contract that no longer exists has no current version to read, which is not an error: the
  // index is left as it is.
  if (code->empty()) return false;
  auto ed = cb::NewEditable(l.address, ec);
  if (!ed) return std::unexpected(plain(ed.error().message));
  auto h = ed->ObjectHash(nullptr);
  if (h.err) return std::unexpected(plain(h.err->message));
  // An object may report no version yet. Returning here keeps the empty text away from the hash
  // parser, where it could turn a normal state into an error.
  if (h.value.empty()) return false;
  auto hash = format::hash::FromString(h.value);
  if (!hash) return std::unexpected(hash.error());
  return indexDB_->UpdateContentInfo(idOf(id::Q, l.address), vyn_db::unknownID(), *hash, l.blockHash, validate);
}

errors::Result<bool> VynService::handleVersionConfirm(const eth::Log& l, bool validate) {
  auto v = decode(trans::EditableABI(), "VersionConfirm", l);
  if (!v) return std::unexpected(v.error());
  // For a removed log the hash it carries is no longer the one to trust, so the current one is
  // read from the contract.
  if (l.removed) return versionChanged(l, validate);
  const auto qid = idOf(id::Q, l.address);
  // The version hash is the third value in this layout. Text that does not parse ends the handler
  // before the index is touched.
  auto hash = format::hash::FromString((*v)[2].asString());
  if (!hash) return std::unexpected(hash.error());
  lg().Debug("handleVersionConfirm", "qid", qid.String(), "qhash", (*v)[2].asString(), "event", valuesText(*v), "block",
             int64_t(l.blockNumber));
  return indexDB_->UpdateContentInfo(qid, vyn_db::unknownID(), *hash, l.blockHash, validate);
}

errors::Result<bool> VynService::handleVersionConfirmV2(const eth::Log& l, bool validate) {
  auto v = decode(trans::EditableABIV2(), "VersionConfirm", l);
  if (!v) return std::unexpected(v.error());
  if (l.removed) return versionChanged(l, validate);
  const auto qid = idOf(id::Q, l.address);
  // In this layout the hash is the second value, not the third as in handleVersionConfirm.
  // Swapping the two decoders would read the wrong field.
  auto hash = format::hash::FromString((*v)[1].asString());
  if (!hash) return std::unexpected(hash.error());
  lg().Debug("handleVersionConfirmV2", "qid", qid.String(), "qhash", (*v)[1].asString(), "event", valuesText(*v),
             "block", int64_t(l.blockNumber));
  return indexDB_->UpdateContentInfo(qid, vyn_db::unknownID(), *hash, l.blockHash, validate);
}

errors::Result<bool> VynService::handleVersionDelete(const eth::Log& l, bool validate) {
  auto v = decode(trans::LibraryABI(), "VersionDelete", l);
  if (!v) return std::unexpected(v.error());
  // Only a deletion reported with index 0 changes the latest version (the index as a signed 64-bit number).
  if (!l.removed && (*v)[2].asUint().w[0] != 0) return false;
  lg().Debug("handleVersionDelete", "qid", idOf(id::Q, l.address).String(), "event", valuesText(*v), "block",
             int64_t(l.blockNumber));
  // The log names what was deleted, not what is latest now, so the remaining latest version is
  // asked from the contract. With index 3 the handler has already returned false; with index 0, or
  // for a removed log, it gets here.
  return versionChanged(l, validate);
}

errors::Result<bool> VynService::handleOAuthStatusChanged(const eth::Log& l, bool) {
  // Without a bind context there is no group status to keep, so the log is skipped before it is
  // decoded.
  if (!bindContext_) return false;
  auto v = decode(trans::GroupABI(), "OAuthStatusChanged", l);
  if (!v) return std::unexpected(v.error());
  bool enabled = (*v)[0].asBool();
  if (l.removed) {
    // The status the group holds now.
    auto ec = MakeEthClient();
    trans::ClientCloser closer(ec);
    auto g = cb::NewBaseAccessControlGroup(l.address, ec);
    if (!g) return std::unexpected(plain(g.error().message));
    auto now = g->OauthEnabled(nullptr);
    if (now.err) return std::unexpected(plain(now.err->message));
    // Replaces the event's value, which described a block that is no longer part of the chain.
    enabled = now.value;
  }
  if (auto ok = bindContext_->ChangeGroupStatus(l.address, enabled); !ok) return std::unexpected(ok.error());
  return true;
}

errors::Result<bool> VynService::handleObjectMetaChanged(const eth::Log& l, bool) {
  // Not being ready gives false here, where handleCreateLibrary returns the error: the log is
  // passed over quietly.
  if (!waitReady()) return false;
  auto v = decode(trans::LibraryABI(), "ObjectMetaChanged", l);
  if (!v) return std::unexpected(v.error());
  static constexpr std::string_view kTenantKey = "_tenantId";
  const auto& key = (*v)[0].asBytes();
  // Both ranges are given with their ends, so lengths must agree as well: only the exact 9 bytes
  // of "_tenantId" match, and a longer key with the same start does not.
  if (!std::equal(key.begin(), key.end(), kTenantKey.begin(), kTenantKey.end())) return false;
  if (auto ok = tenantContext_->ProcessLibrary(EthClientMaker(), l.address); !ok) return std::unexpected(ok.error());
  return true;
}

errors::Result<bool> VynService::handleTenantGroupAdded(const eth::Log& l, bool) {
  if (!waitReady()) return false;
  auto v = decode(trans::TenantABI(), "AddTenantGroup", l);
  if (!v) return std::unexpected(v.error());
  static constexpr std::string_view kAdmin = "tenant_admin";
  // The group name arrives as a fixed 32-byte value, so the text is padded to compare equal: 12
  // bytes of "tenant_admin", then 20 zero bytes. Other tenant groups are ignored.
  eth::Bytes admin(32, 0);
  std::copy(kAdmin.begin(), kAdmin.end(), admin.begin());
  if ((*v)[0].asBytes() != admin) return false;
  auto ok = tenantContext_->ProcessAlias(EthClientMaker(), l.address, (*v)[1].asAddress(), l.blockNumber);
  if (!ok) return std::unexpected(ok.error());
  return true;
}

// Only logs the transfer and returns false, since no index entry depends on it. The first topic is
// the event id and the arguments follow it; a missing one leaves its text empty or the token id 0.
// Source and destination are printed as full 32-byte topics, not as short addresses.
errors::Result<bool> VynService::handleTradableTransfer(const eth::Log& l, bool) {
  std::string src, dest;
  eth::BigInt tokenId(0);
  if (l.topics.size() >= 2) src = hashHex(l.topics[1]);
  if (l.topics.size() >= 3) dest = hashHex(l.topics[2]);
  if (l.topics.size() >= 4) tokenId = eth::BigInt::fromBigEndian(eth::BytesView(l.topics[3].data(), 32));
  lg().Debug("Transfer", "tokenId", tokenId.toDecimal(), "src", src, "dest", dest, "block", int64_t(l.blockNumber),
             "offset", int64_t(l.txIndex));
  return false;
}

errors::Result<bool> VynService::handleTradableSetTokenURI(const eth::Log& l, bool) {
  eth::BigInt tokenId(0);
  // The topic is a 32-byte big-endian number: one ending in the bytes 01 00, with zeros before
  // them, is token 256.
  if (l.topics.size() >= 2) tokenId = eth::BigInt::fromBigEndian(eth::BytesView(l.topics[1].data(), 32));
  // The token id is read from the topic above; the data holds the two texts.
  auto v = trans::TradableABI().unpackLog("SetTokenURI", {l.topics.empty() ? eth::Hash{} : l.topics[0], eth::Hash{}}, l.data);
  if (!v) return std::unexpected(plain(v.error().message));
  // The texts are values 1 and 2, because value 0 is the token id slot, filled from the
  // placeholder topic and not used.
  lg().Debug("SetTokenURI", "tokenId", tokenId.toDecimal(), "src", (*v)[1].asString(), "dest", (*v)[2].asString(),
             "block", int64_t(l.blockNumber), "offset", int64_t(l.txIndex));
  return false;
}

}  // namespace vyn::server::svc
