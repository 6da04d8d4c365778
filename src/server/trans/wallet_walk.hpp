#pragma once
// The user wallet walk: the entries of one list (access groups, contracts, libraries, content objects or
// content types) of a user's access wallet and of every access group reachable from it, transitively. Each
// group is walked once, so cycles of group memberships end.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::server::trans {

using AddressSet = std::set<eth::Address>;

// The collection types: "accessGroups", "contracts", "libraries", "contentObjects", "contentTypes".
// The entries of one list of one access index, in position order ("invalid collection type: <type>").
errors::Result<std::vector<eth::Address>> getIndexCollection(const ClientPtr& ec, const eth::Address& index,
                                                             std::string_view collectionType);
// Adds to visited every access group reachable from the index. An index that does not answer as one (an
// "abi:" error: likely deleted) contributes nothing.
errors::Result<void> walkAccessIndexes(const ClientPtr& ec, const eth::Address& index, AddressSet& visited);
// The walk from a wallet address: "accessGroups" answers the groups reached; any other type the entries of
// that list over the wallet and the groups.
errors::Result<AddressSet> WalkUserWalletAddr(const ClientPtr& ec, const eth::Address& wallet,
                                              std::string_view collectionType);
// The walk from the user's access wallet in the space.
errors::Result<AddressSet> WalkUserWallet(const ClientMaker& makeClient, std::string_view spaceIdText,
                                          std::string_view userIdText, std::string_view collectionType);

}  // namespace vyn::server::trans
