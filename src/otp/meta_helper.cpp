/*
 * Keeps one-time code state in a contract: definitions as metadata, their ids in a list where the
 * contract has one, and issue and use counts in counter groups. MakeOTMetaHelper opens a chain
 * client and binds the contract views to it; reads then go through that client, while writes go
 * through the transaction manager. StoreDefFunc, ListOTPDefs and DeleteOTP depend on the same
 * layout: the definition id is at once the metadata key, the list item and the base of the counter
 * keys. Close ends the use of a helper, since it closes the client the reads need.
 */
#include "src/otp/meta_helper.hpp"

#include <algorithm>

#include "src/blockchain/ethmodel/views.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/CounterObject.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::otp {

namespace cb = contracts::build;
using server::trans::TransactionManager;

namespace {

const log::Log& lg() {
  static const log::Log& l = log::Get("/tamrin/otp");
  return l;
}

errors::Err chainErr(const eth::Error& e) { return ethutils::FromChain(e); }

Ident identOfBytes(eth::BytesView b) { return IdentOf(b); }

}  // namespace

// The meta and counter bindings were made from ec, and hasMethod and tenant pass it on, so none of
// them may be used after Close has closed and cleared it. bt is shared with others and is left
// alone by Close.
struct MetaHelper::Impl {
  cb::MetaObject meta;
  cb::CounterObject counter;
  server::trans::ClientPtr ec;
  server::trans::TransManPtr bt;
  TenantCalls calls;

  // Looks for the selector in the deployed code, so callers can tell whether a target has the list
  // functions before calling them.
  errors::Result<bool> hasMethod(const eth::Address& target, std::string_view selector) {
    auto cc = blockchain::ethmodel::NewChainClient(ec);
    return blockchain::ethmodel::DeployedContractHasMethod(*cc, target, selector);
  }

  errors::Result<cb::BaseTenantSpace> tenant(const eth::Address& target) {
    auto t = cb::NewBaseTenantSpace(target, ec);
    if (!t) return std::unexpected(chainErr(t.error()));
    return std::move(*t);
  }

  // Walks the definition list of the target: (ordinal, item) to the handler.
  errors::Err iterateListItems(const eth::Address& target,
                               const std::function<errors::Err(uint64_t, const std::string&)>& handle) {
    // Checked first so that a target without a list gives this clear error, not a failed contract
    // call.
    auto listable = hasMethod(target, kListLengthSelector);
    if (!listable) return listable.error();
    if (!*listable)
      return Fail("target object is not tenant contract a/o does not support listing, target addr: " +
                  eth::toChecksumHex(target));
    auto t = tenant(target);
    if (!t) return t.error();
    const Ident key = IdentOf(kOTPDefListKey);
    auto n = t->ListLength(nullptr, key);
    if (!n) return chainErr(*n.err);
    // The contract's length is a big integer; one beyond 64 bits is refused, not cut down.
    if (!n->fitsUint64()) return Fail("invalid OTP definition list length: " + n->toDecimal());
    const uint64_t count = n->toUint64();
    for (uint64_t i = 0; i < count; ++i) {
      auto item = t->ListsMapping(nullptr, key, eth::BigInt((unsigned long)i));
      if (!item) return chainErr(*item.err);
      // An error from the handler ends the walk and becomes its result; a handler that only
      // searches returns null to go on.
      if (auto e = handle(i, *item)) return e;
    }
    return nullptr;
  }
};

MetaHelper::MetaHelper(std::unique_ptr<Impl> impl, eth::Address target) : impl_(std::move(impl)), targetAddr_(target) {}

MetaHelper::~MetaHelper() { Close(); }

errors::Result<std::shared_ptr<MetaHelper>> MakeOTMetaHelper(const format::id::ID& targetId,
                                                             server::trans::TransManPtr bt, TenantCalls calls) {
  if (!bt) return std::unexpected(Fail("no transaction manager for OTP state"));
  auto ec = bt->MakeClient();
  if (!ec) return std::unexpected(ec.error());
  // Until the helper exists nothing else would close the client, so each failure after MakeClient
  // has to leave through here.
  auto fail = [&](errors::Err e) -> errors::Result<std::shared_ptr<MetaHelper>> {
    (*ec)->close();
    return std::unexpected(std::move(e));
  };
  auto addr = ethutils::IdToAddress(targetId);
  if (!addr) return fail(addr.error());
  auto meta = cb::NewMetaObject(*addr, *ec);
  if (!meta) return fail(chainErr(meta.error()));
  auto counter = cb::NewCounterObject(*addr, *ec);
  if (!counter) return fail(chainErr(counter.error()));
  auto impl = std::unique_ptr<MetaHelper::Impl>(
      new MetaHelper::Impl{std::move(*meta), std::move(*counter), *ec, std::move(bt), std::move(calls)});
  // The constructor is private and this function is a friend, so the object is made with new;
  // std::make_shared could not reach the constructor.
  auto helper = std::shared_ptr<MetaHelper>(new MetaHelper(std::move(impl), *addr));
  return helper;
}

// Clearing ec makes a second call do nothing, so an explicit Close followed by the destructor
// closes the client once.
errors::Err MetaHelper::Close() {
  if (impl_ && impl_->ec) {
    impl_->ec->close();
    impl_->ec.reset();
  }
  return nullptr;
}

errors::Result<eth::Bytes> MetaHelper::GetFunc(eth::BytesView storeKey) {
  auto v = impl_->meta.GetMeta(nullptr, eth::Bytes(storeKey.begin(), storeKey.end()));
  if (!v) return std::unexpected(chainErr(*v.err));
  return *v;
}

errors::Result<bool> MetaHelper::CheckAdminAddr(const eth::Address& addr) {
  auto v = impl_->meta.IsAdmin(nullptr, addr);
  if (!v) return std::unexpected(chainErr(*v.err));
  return *v;
}

errors::Result<uint32_t> MetaHelper::GetSegmentCounter(eth::BytesView counterKey, uint8_t ord) {
  auto v = impl_->counter.GetCounter(nullptr, identOfBytes(counterKey), ord);
  if (!v) return std::unexpected(chainErr(*v.err));
  return *v;
}

// Each segment holds 256 bits, one per ordinal. Ordinal 300 is bit 44 of segment 1 (300 / 256 = 1,
// 300 % 256 = 44). DeleteOTP counts segments by the same division, so the two must change
// together.
errors::Result<bool> MetaHelper::CheckOTPBitOrd(std::string_view otpId, uint32_t ord) {
  auto v = impl_->counter.GetBit(nullptr, IdentOf(SegmentKey(otpId, ord / 256)), uint8_t(ord % 256));
  if (!v) return std::unexpected(chainErr(*v.err));
  return *v;
}

errors::Err MetaHelper::StoreFunc(eth::BytesView storeKey, eth::BytesView storeVal) {
  eth::Bytes k(storeKey.begin(), storeKey.end()), v(storeVal.begin(), storeVal.end());
  auto r =
      impl_->bt->ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return impl_->meta.PutMeta(o, k, v); }, true);
  return r ? nullptr : r.error();
}

// Stores the definition before listing its id, so that a listed id has metadata for ListOTPDefs to
// parse. If the listing fails, the error is returned but the metadata stays stored.
errors::Err MetaHelper::StoreDefFunc(eth::BytesView storeKey, eth::BytesView storeVal) {
  if (auto e = StoreFunc(storeKey, storeVal)) return e;
  auto listable = impl_->hasMethod(targetAddr_, kAddListItemSelector);
  if (!listable) return listable.error();
  // A target without the list function still counts as a success: the definition can be read by
  // its id but is not listed.
  if (!*listable) return nullptr;
  auto t = impl_->tenant(targetAddr_);
  if (!t) return t.error();
  const std::string item(storeKey.begin(), storeKey.end());
  auto r = impl_->bt->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) { return t->AddListItem(o, IdentOf(kOTPDefListKey), item); }, false);
  return r ? nullptr : r.error();
}

namespace {

errors::Err counterLogsError(const eth::Receipt& r) {
  return Fail("IncrementCounter failed or invalid logs returned: " + std::to_string(r.logs.size()) + " logs, " +
              std::to_string(r.gasUsed) + " gas used");
}

}  // namespace

// Takes the value from the event in the transaction's own receipt; a separate read could already
// include someone else's increment. The event value is returned as it stands, whereas
// AddSegmentCounter adds one to it: for an event value of 7 this gives 7 and the other gives 8.
errors::Result<uint32_t> MetaHelper::IncSegmentCounter(eth::BytesView counterKey, uint8_t ord) {
  const Ident ident = identOfBytes(counterKey);
  auto tx = impl_->bt->ExecTrans(
      [&](const eth::bind::TransactOpts& o) { return impl_->counter.IncrementCounter(o, ident, ord); });
  if (!tx) return std::unexpected(tx.error());
  auto r = impl_->bt->WaitReceipt(*tx);
  if (!r) return std::unexpected(r.error());
  if (r->logs.size() != 1) return std::unexpected(counterLogsError(*r));
  auto ev = impl_->counter.ParseCounterIncremented(r->logs[0]);
  if (!ev) return std::unexpected(chainErr(ev.error()));
  return ev->Val;
}

// Sends cnt single increments without waiting between them, then waits for the last and reads its
// event. Transactions of one account are mined in nonce order, so the last one being mined means
// the earlier ones are too. A failure to send part way leaves the earlier increments in place:
// failing at i = 3 means three were already sent.
errors::Result<uint32_t> MetaHelper::AddSegmentCounter(eth::BytesView counterKey, uint8_t ord, uint32_t cnt) {
  // With a count of 0 the loop would send nothing and last would be empty when it is dereferenced
  // below.
  if (cnt == 0) return std::unexpected(Fail("invalid counter increment count: 0"));
  const Ident ident = identOfBytes(counterKey);
  std::optional<eth::Transaction> last;
  for (uint32_t i = 0; i < cnt; ++i) {
    auto tx = impl_->bt->ExecTrans(
        [&](const eth::bind::TransactOpts& o) { return impl_->counter.IncrementCounter(o, ident, ord); });
    if (!tx) return std::unexpected(tx.error());
    last = std::move(*tx);
  }
  auto r = impl_->bt->WaitReceipt(*last);
  if (!r) return std::unexpected(r.error());
  if (r->logs.empty()) return std::unexpected(counterLogsError(*r));
  auto ev = impl_->counter.ParseCounterIncremented(r->logs[0]);
  if (!ev) return std::unexpected(chainErr(ev.error()));
  return ev->Val + 1;
}

// Removes the list entry, then the metadata, then the issue counter, then the use segments, and
// stops at the first error; steps already done are not undone.
errors::Err MetaHelper::DeleteOTP(const OTPDef& def) {
  std::optional<uint64_t> found;
  (void)impl_->iterateListItems(targetAddr_, [&](uint64_t i, const std::string& item) -> errors::Err {
    // Keeps the first match only, and returns null so that the walk goes on. The walk's own error
    // is dropped, because a target without a list fails it and still has metadata and counters to
    // delete.
    if (!found && item == def.ID) found = i;
    return nullptr;
  });
  if (found) {
    auto t = impl_->tenant(targetAddr_);
    if (!t) return t.error();
    auto r = impl_->bt->ExecWaitTrans(
        [&](const eth::bind::TransactOpts& o) {
          return t->RemoveListOrd(o, IdentOf(kOTPDefListKey), eth::BigInt((unsigned long)*found));
        },
        false);
    if (!r) return r.error();
  }
  // Deleting a definition means storing an empty value under its id.
  if (auto e = StoreFunc(eth::asBytes(def.ID), {})) return e;
  const Ident issueIdent = IdentOf(IssueCounterKey(def.ID));
  // Read before the group is deleted, since this count is what tells how many use segments there
  // are.
  auto issued = impl_->counter.GetCounter(nullptr, issueIdent, 0);
  if (!issued) return chainErr(*issued.err);
  auto del = impl_->bt->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) { return impl_->counter.DeleteGroup(o, issueIdent); }, true);
  if (!del) return del.error();
  if (*issued == 0) return nullptr;
  const bool usedBits = def.Def == OTPCodeGroups || def.Def == OTPCodeFund;
  // Groups and fund codes are counted at 256 to a segment, other types at 8. With 300 issued that
  // gives 300 / 256 + 1 = 2 segments or 300 / 8 + 1 = 38. The + 1 covers a partly filled last
  // segment; an exact multiple gets one more group, so 16 issued gives 3.
  const uint64_t groups = usedBits ? uint64_t(*issued) / 256 + 1 : uint64_t(*issued) / 8 + 1;
  std::optional<eth::Transaction> last;
  for (uint64_t i = 0; i < groups; ++i) {
    const Ident g = IdentOf(SegmentKey(def.ID, i));
    auto tx = impl_->bt->ExecTrans([&](const eth::bind::TransactOpts& o) { return impl_->counter.DeleteGroup(o, g); });
    if (!tx) return tx.error();
    last = std::move(*tx);
  }
  // The count is above zero here, so at least one group was sent and last is set. Waiting for the
  // last alone spares a wait per segment.
  auto r = impl_->bt->WaitMined(*last);
  if (!r) {
    lg().Warn("got transaction failure(s) deleting OTP segments", "error", errors::NoTraceText(r.error()));
    return r.error();
  }
  return nullptr;
}

// One item that cannot be read or parsed fails the whole listing, as does a target without a list.
errors::Result<std::vector<OTPDefResult>> MetaHelper::ListOTPDefs() {
  auto t = impl_->tenant(targetAddr_);
  if (!t) return std::unexpected(t.error());
  std::vector<OTPDefResult> out;
  auto e = impl_->iterateListItems(targetAddr_, [&](uint64_t, const std::string& item) -> errors::Err {
    auto js = t->GetMeta(nullptr, eth::toBytes(item));
    if (!js) return chainErr(*js.err);
    // The issue count is not taken from the stored JSON: it is read from counter 0 of the id's
    // issue group and put into CurrentCnt.
    auto cnt = t->GetCounter(nullptr, IdentOf(IssueCounterKey(item)), 0);
    if (!cnt) return chainErr(*cnt.err);
    auto j = util::jsonutil::Parse(std::string_view(reinterpret_cast<const char*>(js->data()), js->size()));
    if (!j) return Fail(j.error());
    auto d = DefResultFromJson(*j);
    if (!d) return d.error();
    d->CurrentCnt = *cnt;
    out.push_back(std::move(*d));
    return nullptr;
  });
  if (e) return std::unexpected(e);
  // Oldest first, whatever the order in the contract; the id decides between equal creation times,
  // so the result is the same on each call.
  std::stable_sort(out.begin(), out.end(), [](const OTPDefResult& a, const OTPDefResult& b) {
    if (a.CreateMillis != b.CreateMillis) return a.CreateMillis < b.CreateMillis;
    return a.ID < b.ID;
  });
  return out;
}

// A replacement given in TenantCalls wins; otherwise the manager deploys. CallFuncUintAddr chooses
// in the same way.
errors::Result<eth::Address> MetaHelper::DeployTenant(const std::string& tenantName, const eth::Address& spaceAddr,
                                                      const eth::Address& ownerAddr,
                                                      const std::optional<eth::Address>& maybeAdminGroupAddr) {
  if (impl_->calls.DeployTenant)
    return impl_->calls.DeployTenant(*impl_->bt, tenantName, spaceAddr, ownerAddr, maybeAdminGroupAddr);
  return impl_->bt->DeployTenant(tenantName, spaceAddr, ownerAddr, maybeAdminGroupAddr);
}

errors::Err MetaHelper::CallFuncUintAddr(const format::id::ID& tenantId, const Selector& func4Bytes,
                                         const eth::BigInt& callUint, const eth::Address& callAddr,
                                         std::string_view encToken, eth::BytesView sigBytes) {
  if (impl_->calls.CallFuncUintAddr)
    return impl_->calls.CallFuncUintAddr(*impl_->bt, tenantId, func4Bytes, callUint, callAddr, encToken, sigBytes);
  auto r = impl_->bt->CallFuncUintAddr(tenantId, func4Bytes, callUint, callAddr, std::string(encToken), sigBytes);
  // Only success or failure is passed on; what the manager returned for the call is dropped.
  return r ? nullptr : r.error();
}

}  // namespace vyn::otp
