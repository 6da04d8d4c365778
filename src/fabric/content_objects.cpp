// The chain side of a content object's life through the adapter (create, open for update, open for read,
// commit) and the edit cycles that join it to the content node.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/fabric/handler_util.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/catalogue.hpp"

namespace vyn::fabric {

namespace cb = contracts::build;
namespace id = format::id;
using server::trans::ClientCloser;

namespace {

// Gas limit of an access request.
constexpr uint64_t kAccessRequestGas = 4'000'000;

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }

}  // namespace

// Two transactions run in order: GetAccessWallet on the space, then CreateContent on the library.
// The first receipt is only checked for an error, which stops the call before any content is
// requested. The new contract's address is read from the logs of the second, as a transaction
// hands no return value to its sender.
errors::Result<client::api::EthTransaction> FabricEthHandler::CreateContent(const id::ID& lib,
                                                                          const eth::Address& contentType) {
  auto client = MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  auto library = cb::NewBaseLibrary(addrOf(lib), *client);
  if (!library) return chainFail(library.error());

  // The library's version, for the operator's eyes: the bytes32 without its zero padding.
  std::string version;
  // A failed Version call is tolerated: the text stays empty and only the log line below shows it.
  if (auto v = library->Version(nullptr); !v.err) {
    // The b != e tests end both loops on an all-zero value, which gives an empty text.
    auto b = v.value.begin(), e = v.value.end();
    while (b != e && *b == 0) ++b;
    while (e != b && *(e - 1) == 0) --e;
    version.assign(b, e);
  }
  lg().Debug("creating content in library", "library", lib.String(), "library version", version);

  auto space = cb::NewBaseContentSpace(addrOf(currentSpaceId_), *client);
  if (!space) return chainFail(space.error());
  auto wallet = tm_->ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return space->GetAccessWallet(o); }, true);
  if (!wallet) return std::unexpected(wallet.error());
  auto r = tm_->ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return library->CreateContent(o, contentType); },
                              true);
  if (!r) return std::unexpected(r.error());

  auto eventId = server::trans::GetABIEventIdByName(cb::BaseLibraryABIJSON, "ContentObjectCreated");
  if (!eventId) return std::unexpected(eventId.error());
  for (const auto& l : r->logs) {
    // Reading topics[0] below relies on this check, as an anonymous event may have no topic at
    // all. It applies to each log up to the match, whatever event the log belongs to.
    if (l.topics.size() != 1)
      return failText("got more than on event log top when expecting only one: " + std::to_string(l.topics.size()));
    if (l.topics[0] != *eventId) continue;
    auto ev = server::trans::UnpackContentObjectCreated(l);
    if (!ev) return std::unexpected(ev.error());
    // The content ID is built from the new contract's address, which is why the other methods can
    // get from an ID back to the contract with addrOf.
    return client::api::EthTransaction{r->txHash, ev->ContentAddress, id::NewID(id::Q, ev->ContentAddress.view())};
  }
  // Reached when there are no logs and also when the logs belong to other events only.
  return failText("found no logs for CreateContent - transaction likely failed. gas used: " + std::to_string(r->gasUsed));
}

// Sends the update request and returns its transaction hash from the receipt, so a caller that
// holds the hash need not wait for the transaction again.
errors::Result<eth::Hash> FabricEthHandler::UpdateContent(const id::ID& qid) {
  auto client = MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  auto editable = cb::NewEditable(addrOf(qid), *client);
  if (!editable) return chainFail(editable.error());
  auto r = tm_->ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return editable->UpdateRequest(o); }, true);
  if (!r) return std::unexpected(r.error());
  return r->txHash;
}

errors::Result<eth::Hash> FabricEthHandler::AccessContent(const id::ID& qid, bool reencrypt) {
  // Refused before a client is opened, so this case costs no chain call.
  if (reencrypt) return failText("access request with re-encryption not currently supported");
  auto client = MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  auto content = cb::NewBaseContent(addrOf(qid), *client);
  if (!content) return chainFail(content.error());
  auto r = tm_->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) {
        // The options arrive const, so a copy takes the fixed gas limit; the other options stay as
        // the transaction manager set them.
        eth::bind::TransactOpts opts = o;
        opts.gasLimit = kAccessRequestGas;
        return content->AccessRequest(opts, 0, "", "", {}, {});
      },
      true);
  if (!r) return std::unexpected(r.error());
  return r->txHash;
}

// The checks ahead of the transaction foresee a failure but do not prevent the attempt: a negative
// CanCommit or a pending commit is only logged, and the receipt has the final say. A chain error
// in one of these two checks does end the call early, with the one exception made for
// CommitPending.
errors::Result<eth::Transaction> FabricEthHandler::CommitContent(const id::ID& qid, const format::hash::Ref& h) {
  auto client = MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  auto editable = cb::NewEditable(addrOf(qid), *client);
  if (!editable) return chainFail(editable.error());
  const eth::Address caller = GetAddress();
  eth::bind::CallOpts opts;
  // The view calls below run as this account, which the contract sees as msg.sender.
  opts.from = caller;

  auto canCommit = editable->CanCommit(&opts);
  if (canCommit.err) return chainFail(*canCommit.err);
  if (!canCommit.value) {
    // This lookup only feeds the log; if it fails, the zero address is printed.
    auto owner = editable->Owner(&opts);
    lg().Warn("COMMIT CONTENT - attempt to commit will fail. Caller is not owner?", "caller addr", caller.hex(),
              "maybe owner", (owner.err ? eth::Address() : owner.value).hex());
  }
  auto pending = editable->CommitPending(&opts);
  // An error whose text holds "abi:" counts as no answer, and the commit goes on without this
  // check. Other errors end the call.
  if (pending.err && pending.err->message.find("abi:") == std::string::npos) return chainFail(*pending.err);
  if (!pending.err && pending.value) {
    auto ph = editable->PendingHash(&opts);
    lg().Warn("COMMIT CONTENT - attempt to commit will fail. There is a pending commit", "caller addr", caller.hex(),
              "pending hash", ph.err ? std::string() : ph.value);
  }

  const std::string hashText = format::hash::String(h);
  // Sending and waiting are separate calls here because the method returns the transaction itself,
  // while ExecWaitTrans gives back the receipt.
  auto tx = tm_->ExecTrans([&](const eth::bind::TransactOpts& o) { return editable->Commit(o, hashText); });
  if (!tx) return std::unexpected(tx.error());
  auto r = tm_->WaitReceipt(*tx);
  if (!r) return std::unexpected(r.error());
  // A reverted commit has no logs either: both leave the version unrecorded.
  if (r->logs.empty() || r->status != eth::kReceiptStatusSuccessful)
    return failText("commit transaction failed. address '" + r->contractAddress.value_or(eth::Address()).hex() +
                    "', gas used " + std::to_string(r->gasUsed));
  return *tx;
}

// ---- edit cycles

errors::Result<std::string> FabricEthHandler::doObjectUpdate(const eth::Address& libAddr, const eth::Address& objAddr,
                                                             const UpdateFunc& updateFunc, bool doPublish) {
  // One edit cycle: open a draft, wrap it in a content API, let updateFunc change it, finalize it
  // and return the hash of the new version. updateFunc runs at most once and before this method
  // returns, so callers may capture their locals by reference.
  auto api = newApi();
  const id::ID libId = id::NewID(id::QLib, libAddr.view());
  const id::ID qid = id::NewID(id::Q, objAddr.view());
  auto fail = [](const errors::Err& e) { return std::unexpected(errors::Err(errors::E(e))); };

  auto draft = api->EditContent(libId, qid);
  if (!draft) return fail(draft.error());
  // shared_from_this throws unless a shared_ptr owns the handler, so a handler must not live on
  // the stack.
  auto content = api->contentApi(*draft, true, false, shared_from_this());
  if (!content) return fail(content.error());
  // An error here returns before FinalizeContent, so a half-made change does not become a version.
  if (auto err = updateFunc(*content)) return fail(err);
  auto version = content->FinalizeContent(doPublish);
  if (!version) return fail(version.error());
  return version->Q.Hash;
}

errors::Result<std::string> FabricEthHandler::WriteObjectMeta(const eth::Address& libAddr, const eth::Address& objAddr,
                                                              std::string_view metaPath,
                                                              const nlohmann::ordered_json& metaMap) {
  // Arrays, plain values and null are turned away before a draft is opened.
  if (!metaMap.is_object()) return failText("metadata to merge must be a JSON object");
  // dump throws on strings that are not valid UTF-8; calling it here, outside the step, keeps that
  // from happening with a draft open. The keys keep the order they have in metaMap.
  const std::string body = metaMap.dump();
  const std::string path(metaPath);
  return doObjectUpdate(
      libAddr, objAddr,
      [&](client::api::ContentApi& c) -> errors::Err {
        if (auto err = c.MergeMeta(path, body)) return errors::E(err);
        return nullptr;
      },
      true);
}

errors::Result<std::string> FabricEthHandler::WriteObjectIDMeta(const id::ID& libId, const id::ID& objId,
                                                                std::string_view metaPath,
                                                                const nlohmann::ordered_json& metaMap, bool doPublish) {
  // Both IDs are converted before the metadata is looked at, so a bad ID is reported first.
  // doObjectUpdate then builds its own IDs from the two addresses.
  auto libAddr = ethutils::IdToAddress(libId);
  if (!libAddr) return std::unexpected(libAddr.error());
  auto objAddr = ethutils::IdToAddress(objId);
  if (!objAddr) return std::unexpected(objAddr.error());
  if (!metaMap.is_object()) return failText("metadata to merge must be a JSON object");
  const std::string body = metaMap.dump();
  const std::string path(metaPath);
  // Unlike in WriteObjectMeta, the caller decides through doPublish how the draft is finalized.
  return doObjectUpdate(
      *libAddr, *objAddr,
      [&](client::api::ContentApi& c) -> errors::Err {
        if (auto err = c.MergeMeta(path, body)) return errors::E(err);
        return nullptr;
      },
      doPublish);
}

errors::Result<std::string> FabricEthHandler::WriteObjectPart(const eth::Address& libAddr, const eth::Address& objAddr,
                                                              format::encryption::Scheme scheme,
                                                              const client::api::Reader& partReader) {
  return doObjectUpdate(
      libAddr, objAddr,
      [&](client::api::ContentApi& c) -> errors::Err {
        // The part's own hash is dropped; the caller gets the hash of the version that contains
        // the part.
        if (auto p = c.AddPartFromReader(scheme, partReader); !p) return errors::E(p.error());
        return nullptr;
      },
      true);
}

}  // namespace vyn::fabric
