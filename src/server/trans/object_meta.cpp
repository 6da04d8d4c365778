// Single-contract edits: a metadata key of a meta object, a new access group, a dropped pending commit.
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/catalogue.hpp"
#include "src/server/trans/op_detail.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::server::trans {

namespace cb = contracts::build;
using detail::failText;
using detail::ok;
using eth::Address;
using eth::bind::TransactOpts;

// Resolves the id to a contract address, compares the stored value and sends a transaction only
// when one is needed, so repeating a write that already took effect costs nothing.
errors::Result<void> TransactionManager::SetObjectMeta(const Address& spaceAddr, std::string_view metaIdStr,
                                                       std::string_view metaKey, std::string_view metaVal) {
  VYN_TRY(metaId, format::id::Parse(metaIdStr));
  VYN_TRY(client, MakeClient());
  // Declared before the steps that can fail, so its destructor runs on each early return that
  // VYN_TRY makes.
  ClientCloser closer(client);
  Address addr = eth::BytesToAddress(metaId.Bytes());
  // A user id carries the user's account address; the space maps that to the wallet contract,
  // which is the meta object to write to.
  if (metaId.code() == format::id::User) {
    VYN_TRY(space, ok(cb::NewBaseContentSpace(spaceAddr, client)));
    VYN_TRY(wallet, ok(space.UserWallets(nullptr, addr)));
    addr = wallet;
  }
  VYN_TRY(meta, ok(cb::NewMetaObject(addr, client)));
  const eth::Bytes key(metaKey.begin(), metaKey.end());
  const eth::Bytes value(metaVal.begin(), metaVal.end());
  VYN_TRY(current, ok(meta.GetMeta(nullptr, key)));
  // An empty answer does not show whether the key was ever set, so an empty value is sent each
  // time; blue over blue ends here.
  if (!current.empty() && current == value) return {};

  // Asked after the comparison, so another account still succeeds when the value is already there,
  // and before sending, so a refusal costs no transaction.
  VYN_TRY(owner, ok(meta.Owner(nullptr)));
  if (owner != GetAddress()) return failText("the current transaction key does not match the meta object owner - PutMeta will fail");
  VYN_TRY(receipt, ExecWaitTrans([&](const TransactOpts& o) { return meta.PutMeta(o, key, value); }, false));
  if (receipt.logs.empty()) {
    // Older meta objects log nothing: the value read back decides.
    lg().Warn("MetaObject PutMeta emitted no events - might indicate failure for newer contracts");
    VYN_TRY(stored, ok(meta.GetMeta(nullptr, key)));
    if (stored != value)
      return failText("MetaObject PutMeta did not store the value - transaction '" + receipt.txHash.hex() + "'");
  }
  return {};
}

errors::Result<Address> TransactionManager::CreateGroup(const Address& spaceAddr) {
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  VYN_TRY(space, ok(cb::NewBaseContentSpace(spaceAddr, client)));
  VYN_TRY(receipt, ExecWaitTrans([&](const TransactOpts& o) { return space.CreateGroup(o); }, true));
  // A mined transaction hands back no return value, so the new group's address is taken from the
  // receipt's logs.
  VYN_TRY(created, FindAndUnpackCreateGroup(receipt.logs));
  return created.GroupAddress;
}

// Gives the hash of the mined transaction, or an empty string when no commit was pending and
// nothing was sent.
errors::Result<std::string> TransactionManager::ClearPendingCommit(const format::id::ID& qId) {
  VYN_TRY(addr, ethutils::IdToAddress(qId));
  VYN_TRY(client, MakeClient());
  ClientCloser closer(client);
  VYN_TRY(editable, ok(cb::NewEditable(addr, client)));
  VYN_TRY(pending, ok(editable.PendingHash(nullptr)));
  if (pending.empty()) return std::string();
  VYN_TRY(tx, ExecTrans([&](const TransactOpts& o) { return editable.ClearPending(o); }));
  VYN_TRY(receipt, WaitMined(tx));
  return receipt.txHash.hex();
}

}  // namespace vyn::server::trans
