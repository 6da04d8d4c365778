// The daily partition objects of a tenant library: finding or creating the day's object, and the rights of
// the content nodes that write usage parts into it.
#include <algorithm>

#include "src/contracts/build/20200206/AccessIndexor.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/fabric/handler_util.hpp"
#include "src/log/log.hpp"
#include "src/blockchain/ethmodel/views.hpp"

namespace vyn::fabric {

namespace cb = contracts::build;
namespace id = format::id;
using server::trans::ClientCloser;

namespace {

// Selector of setEntityRights(uint8,address,uint8,uint8): wallets that have it take rights by index type.
constexpr std::string_view kSetEntityRightsSelector = "5d7cf830";
// Passed to SetEntityRights, which serves several kinds of entity; the older
// SetContentObjectRights needs no such argument.
constexpr uint8_t kIndexTypeContentObject = 1;

// Errors of the partition lookups: the failure as the cause of a record without operation or kind.
std::unexpected<errors::Err> wrap(const errors::Err& e) { return std::unexpected(errors::Err(errors::E(e))); }

// BytesToAddress accepts input of any length, cutting or padding it, so a malformed entry would
// become a plausible address unless its size is checked first. Twenty zero bytes are refused as
// well.
bool validPartitionAddress(const eth::Bytes& v) {
  return v.size() == eth::Address::kLength && std::any_of(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
}

std::string plainHex(const eth::Address& a) { return a.lowerHex().substr(2); }

}  // namespace

// Looks the key up in the target library's metadata and makes an object only when nothing is
// stored there. `created` reports that this call went through makeTargetPartition, even if the
// address that came back is one another writer stored.
errors::Result<FabricEthHandler::TargetObject> FabricEthHandler::ensureTargetObject(std::string_view typeName,
                                                                                   std::string_view key) {
  auto client = MakeClient();
  if (!client) return wrap(client.error());
  ClientCloser closer(*client);
  auto lib = cb::NewBaseLibrary(addrOf(targetLibraryId_), *client);
  if (!lib) return wrap(ethutils::FromChain(lib.error()));
  auto entry = lib->GetMeta(nullptr, bytesOf(key));
  // A failed read must not pass for an empty entry, or a second object would be made for a key
  // that already has one.
  if (entry.err) return wrap(ethutils::FromChain(*entry.err));
  eth::Bytes value = std::move(entry.value);
  bool created = false;
  if (value.empty()) {
    auto made = makeTargetPartition(typeName, *client, key);
    if (!made) return wrap(made.error());
    value = made->toBytes();
    created = true;
  }
  if (!validPartitionAddress(value))
    return wrap(errors::Str("invalid value for parition content object address - should not happen. expect len 20, got " +
                            std::to_string(value.size())));
  return TargetObject{eth::BytesToAddress(value), created};
}

// Creates the object first, then stores its address under the key, then reads the entry back and
// returns what it holds. The returned address can therefore differ from that of the object created
// here, and callers must use the returned one.
errors::Result<eth::Address> FabricEthHandler::makeTargetPartition(std::string_view typeName,
                                                                   const server::trans::ClientPtr& ec,
                                                                   std::string_view key) {
  const std::string type(typeName), libText = targetLibraryId_.String(), partition(key);
  lg().Info("creating new TARGET PARTITION cobj", "type", type, "library ID", libText, "partition key", partition);
  auto obj = CreateContent(targetLibraryId_, eth::Address());
  if (!obj) return std::unexpected(obj.error());
  auto lib = cb::NewBaseLibrary(addrOf(targetLibraryId_), ec);
  if (!lib) return chainFail(lib.error());
  const eth::Bytes keyBytes = bytesOf(key);
  // The write is waited for because the read below has to see its outcome; an earlier read could
  // still find the entry empty.
  auto put = tm_->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) { return lib->PutMeta(o, keyBytes, obj->Addr.toBytes()); }, true);
  if (!put) return std::unexpected(put.error());
  // Another writer may have stored its own object for the day first: the entry as stored wins.
  auto stored = lib->GetMeta(nullptr, keyBytes);
  if (stored.err) return chainFail(*stored.err);
  eth::Address kept = obj->Addr;
  // For example, if this call stored A and another writer then stored B, the read gives B: B is
  // returned, and A stays behind with no entry pointing to it, its address kept in the log.
  if (stored.value != obj->Addr.toBytes()) {
    lg().Warn("checked TARGET PARTITION differs from what was created", "type", type, "library ID", libText,
              "partition key", partition, "abandoned obj addr", plainHex(obj->Addr));
    // Has to be checked before the conversion: the caller gets an Address, which is 20 bytes
    // whatever the entry's length was, so its own size check could not notice.
    if (!validPartitionAddress(stored.value))
      return std::unexpected(errors::Str(
          "invalid value for parition content object address - should not happen. expect len 20, got " +
          std::to_string(stored.value.size())));
    kept = eth::BytesToAddress(stored.value);
  }
  lg().Info("successfully created new TARGET PARTITION cobj", "type", type, "library ID", libText, "partition key",
            partition, "cobj address", kept.hex());
  return kept;
}

// Finds or creates the usage object for the day of tsMillis, then grants the nodes rights on it if
// they are needed, and returns its content ID. Calling it again for the same day finds the stored
// object and sends no grants once CanEdit is true.
errors::Result<id::ID> FabricEthHandler::EnsureTargetObjectWithRights(const id::ID& libId, uint64_t tsMillis,
                                                                      const std::vector<eth::Address>& addrs) {
  // The code below relies on this: addrs.front() here, and sent.back() and addrs.back() in
  // setCObjRights, are undefined on an empty vector.
  if (addrs.empty()) return std::unexpected(errors::Str("no node address to grant rights on the usage object"));
  const std::string key = makeTargetPartitionKey(UsagePartitionPrefix, tsMillis);
  auto target = ensureTargetObject("USAGE", key);
  if (!target) return wrap(target.error());
  if (target->created)
    lg().Info("created target USAGE OBJECT", "lib ID", libId.String(), "partition", key, "address",
              target->addr.hex());

  auto client = MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  auto content = cb::NewBaseContent(target->addr, *client);
  if (!content) return chainFail(content.error());
  eth::bind::CallOpts opts;
  // The contract answers for the calling address, so the question is put as the first node; its
  // answer decides whether grants are sent for the whole list.
  opts.from = addrs.front();
  auto canEdit = content->CanEdit(&opts);
  if (canEdit.err) return chainFail(*canEdit.err);
  if (!canEdit.value)
    if (auto err = setCObjRights(*client, addrs, target->addr, PartitionAccessType, PartitionAccessLevel))
      return std::unexpected(err);
  // The ID's payload is the 20 address bytes, so addrOf turns it back into the same address.
  return id::NewID(id::Q, target->addr.view());
}

// Sends one grant per node to that node's wallet contract, without waiting in between, and only
// then checks the receipts. addrs must not be empty. An error midway returns at once, and grants
// already sent are not taken back.
errors::Err FabricEthHandler::setCObjRights(const server::trans::ClientPtr& ec, const std::vector<eth::Address>& addrs,
                                            const eth::Address& obj, uint8_t accessType, uint8_t accessLevel) {
  auto space = cb::NewBaseContentSpace(addrOf(currentSpaceId_), ec);
  if (!space) return ethutils::FromChain(space.error());
  std::vector<eth::Transaction> sent;
  for (const auto& a : addrs) {
    auto wallet = space->UserWallets(nullptr, a);
    if (wallet.err) return ethutils::FromChain(*wallet.err);
    // A mapping lookup in a contract gives the zero address for an unknown key rather than an
    // error.
    if (wallet.value.isZero()) return errors::Str("no wallet found for address " + a.hex());
    // Decided for each wallet separately, since one list may mix wallets with the newer method and
    // wallets with only the older one.
    auto current = blockchain::ethmodel::DeployedContractHasMethod(*server::trans::ViewClient(ec), wallet.value, kSetEntityRightsSelector);
    if (!current) return current.error();
    errors::Result<eth::Transaction> tx;
    if (*current) {
      auto w = cb::NewAccessIndexor(wallet.value, ec);
      if (!w) return ethutils::FromChain(w.error());
      tx = tm_->ExecTrans([&](const eth::bind::TransactOpts& o) {
        return w->SetEntityRights(o, kIndexTypeContentObject, obj, accessType, accessLevel);
      });
    } else {
      auto w = cb::v20200206::NewAccessIndexor(wallet.value, ec);
      if (!w) return ethutils::FromChain(w.error());
      tx = tm_->ExecTrans(
          [&](const eth::bind::TransactOpts& o) { return w->SetContentObjectRights(o, obj, accessType, accessLevel); });
    }
    if (!tx) return tx.error();
    // Every path that does not get here returns, so sent[i] is always the grant for addrs[i]; the
    // error messages below depend on that pairing.
    sent.push_back(*tx);
  }
  // Names the last node, so it fits only the receipt of sent.back().
  const auto refused = [&] {
    return errors::Str("failed to set access rights on target object(s): object address '" + obj.hex() +
                       "', node address '" + addrs.back().hex() + "'");
  };
  auto last = tm_->WaitReceipt(sent.back());
  if (!last) return last.error();
  // A successful status alone is not enough: a receipt without any log counts as a grant that did
  // not take effect.
  if (last->logs.empty() || last->status != eth::kReceiptStatusSuccessful) return refused();
  // The earlier grants have lower nonces and are mined by now; one that did not take would leave its node
  // unable to write its usage parts.
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    // With three grants, i takes 0 and 1; the receipt at index 2 was checked above.
    auto r = tm_->WaitReceipt(sent[i]);
    if (!r) return r.error();
    if (r->logs.empty() || r->status != eth::kReceiptStatusSuccessful)
      return errors::Str("failed to set access rights on target object(s): object address '" + obj.hex() +
                         "', node address '" + addrs[i].hex() + "'");
  }
  return nullptr;
}

}  // namespace vyn::fabric
