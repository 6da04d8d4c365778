/*
 * Collects addresses from a user's wallet contract and the access groups behind it. Control runs
 * from the user and space IDs to the wallet address, then to the set of reachable groups, and last
 * to the requested list of each index in that set. Wallets and groups are read through the same
 * access index binding. An index whose reads fail with an "abi:" error is logged and passed over;
 * other errors end the walk.
 */
#include "src/server/trans/wallet_walk.hpp"

#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/ethutils/bounds.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/op_detail.hpp"

namespace vyn::server::trans {

namespace cb = contracts::build;
using detail::failText;
using detail::ok;
using eth::Address;

namespace {

using LengthCall = eth::bind::CallResult<eth::BigInt> (cb::AccessIndexorCaller::*)(const eth::bind::CallOpts*) const;
using EntryCall = eth::bind::CallResult<Address> (cb::AccessIndexorCaller::*)(const eth::bind::CallOpts*,
                                                                             const eth::BigInt&) const;
// The two calls that read one list. Both must belong to the same list, as the length bounds the
// positions passed to entry.
struct Calls {
  LengthCall length;
  EntryCall entry;
};

// Gives no value for an unknown type, which getIndexCollection turns into an error.
std::optional<Calls> callsOf(std::string_view type) {
  using C = cb::AccessIndexorCaller;
  if (type == "accessGroups") return Calls{&C::GetAccessGroupsLength, &C::GetAccessGroup};
  if (type == "contracts") return Calls{&C::GetContractsLength, &C::GetContract};
  if (type == "libraries") return Calls{&C::GetLibrariesLength, &C::GetLibrary};
  if (type == "contentObjects") return Calls{&C::GetContentObjectsLength, &C::GetContentObject};
  if (type == "contentTypes") return Calls{&C::GetContentTypesLength, &C::GetContentType};
  return std::nullopt;
}

// Goes by the message text, so an error counts as one wherever "abi:" stands in it. Both walks
// rely on this to tell a contract that is no access index from a failure that must be reported.
bool isAbiError(const errors::Err& e) { return errors::message(e).find("abi:") != std::string::npos; }

// A list length an access index reports; one beyond the bound is refused rather than walked.
errors::Result<uint64_t> lengthOf(eth::bind::CallResult<eth::BigInt> r) {
  if (r.err) return detail::failEth(*r.err);
  if (!r.value.fitsUint64()) return failText("invalid list length: " + r.value.toDecimal());
  // The length comes from a contract and each entry costs one call, so the bound limits the work a
  // single list can cause. A list of exactly kMaxListEntries is still read.
  if (r.value.toUint64() > ethutils::kMaxListEntries)
    return failText("access index reports " + r.value.toDecimal() + " entries: more than the " +
                    std::to_string(ethutils::kMaxListEntries) + " that are read");
  return r.value.toUint64();
}

}  // namespace

errors::Result<std::vector<Address>> getIndexCollection(const ClientPtr& ec, const Address& index,
                                                        std::string_view collectionType) {
  VYN_TRY(ai, ok(cb::NewAccessIndexor(index, ec)));
  auto calls = callsOf(collectionType);
  if (!calls) return failText("invalid collection type: " + std::string(collectionType));
  VYN_TRY(n, lengthOf((ai.*calls->length)(nullptr)));
  std::vector<Address> out;
  for (uint64_t i = 0; i < n; ++i) {
    // A failed entry read discards what was gathered so far; the caller gets a complete list or an
    // error.
    VYN_TRY(a, ok((ai.*calls->entry)(nullptr, eth::BigInt(i))));
    out.push_back(a);
  }
  return out;
}

// The start index is walked but not put into visited itself; it gets there only if some group
// lists it.
errors::Result<void> walkAccessIndexes(const ClientPtr& ec, const Address& index, AddressSet& visited) {
  // Depth first on an explicit stack: a group enters `visited` before it is walked and is walked once, so the
  // walk ends whatever cycles the memberships form, and its depth costs no native stack.
  std::vector<Address> pending{index};
  while (!pending.empty()) {
    const Address at = pending.back();
    pending.pop_back();
    VYN_TRY(ai, ok(cb::NewAccessIndexor(at, ec)));
    auto n = lengthOf(ai.GetAccessGroupsLength(nullptr));
    if (!n) {
      // Only a failed length read is forgiven. The group skipped here was entered in visited when
      // it was found, so it remains part of the result.
      if (!isAbiError(n.error())) return std::unexpected(n.error());
      log::Default().Info("got error accessing access index - likely deleted?", "group addr", at.hex());
      continue;
    }
    // Gathered apart so that the groups can be pushed in reverse: for A, B the stack receives B,
    // then A, and A is popped first.
    std::vector<Address> found;
    for (uint64_t i = 0; i < *n; ++i) {
      VYN_TRY(g, ok(ai.GetAccessGroup(nullptr, eth::BigInt(i))));
      // The insert succeeds only at the first sighting, so a group listed by several others is
      // pushed once.
      if (visited.insert(g).second) found.push_back(g);
    }
    // Walk the groups in position order.
    pending.insert(pending.end(), found.rbegin(), found.rend());
  }
  return {};
}

errors::Result<AddressSet> WalkUserWalletAddr(const ClientPtr& ec, const Address& wallet,
                                              std::string_view collectionType) {
  AddressSet visited;
  VYN_CHECK(walkAccessIndexes(ec, wallet, visited));
  if (collectionType == "accessGroups") return visited;
  // Added after the return above, so that the wallet's own list is read too without the wallet
  // being reported as a group.
  visited.insert(wallet);
  // A set, so an entry listed by several indexes appears once in the answer.
  AddressSet out;
  for (const auto& index : visited) {
    auto entries = getIndexCollection(ec, index, collectionType);
    if (!entries) {
      // An unknown collection type also ends the walk here, at the first index; visited holds at
      // least the wallet, so the type does get checked.
      if (!isAbiError(entries.error())) return std::unexpected(entries.error());
      log::Default().Info("got error accessing collection type - likely deleted?", "object addr", index.hex(),
                          "collection type", std::string(collectionType));
      continue;
    }
    out.insert(entries->begin(), entries->end());
  }
  return out;
}

// Both IDs are parsed and turned into addresses before a client is made, the user's first, so a
// malformed ID is reported without opening a connection.
errors::Result<AddressSet> WalkUserWallet(const ClientMaker& makeClient, std::string_view spaceIdText,
                                          std::string_view userIdText, std::string_view collectionType) {
  auto userId = format::id::Parse(userIdText);
  if (!userId) return failText("invalid user ID format: " + std::string(userIdText));
  VYN_TRY(user, ethutils::IdToAddress(*userId));
  auto spaceId = format::id::Parse(spaceIdText);
  if (!spaceId) return failText("invalid space ID format: " + std::string(spaceIdText));
  VYN_TRY(spaceAddr, ethutils::IdToAddress(*spaceId));
  VYN_TRY(client, makeClient());
  ClientCloser closer(client);
  VYN_TRY(space, ok(cb::NewBaseContentSpace(spaceAddr, client)));
  eth::bind::CallOpts co;
  // The wallet lookup is made with the user as the caller.
  co.from = user;
  VYN_TRY(wallet, ok(space.UserWallets(&co, user)));
  // A zero address means that the space knows no wallet for this user.
  if (wallet.isZero()) return failText("user wallet not found for ID: " + std::string(userIdText));
  return WalkUserWalletAddr(client, wallet, collectionType);
}

}  // namespace vyn::server::trans
