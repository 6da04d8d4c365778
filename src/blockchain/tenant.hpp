#pragma once
// Operations of the administrators' tool on a tenant contract's group lists and the contracts they name:
// removing every member of one list, creating a consumer group for the tenant, and installing a mint helper
// that may mint on every NFT contract of the tenant. Every transaction goes through the transaction manager
// of the sending account and is waited for before the next step; nothing is undone when a step fails.
//
// A group list is read by index (groupsMapping(list, i)) until the first call that fails; the list is read
// whole before anything is changed.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::blockchain {

using GroupListId = std::array<uint8_t, 32>;

// A list id from text: its first 32 bytes, zero-padded on the right.
GroupListId GroupListIdFromText(std::string_view text);

// The tenant's consumer groups and its NFT contracts.
extern const GroupListId TenantGroupIdConsumer;  // "tenant_consumer"
extern const GroupListId TenantGroupIdNfts;      // "tenant_nfts"

// At most this many members are read from one list (a contract that never fails the call would make the list
// endless); a longer list is an error.
inline constexpr size_t kMaxGroupListMembers = 100000;

// The members of one list in index order, the zero address included.
errors::Result<std::vector<eth::Address>> ReadGroupList(const contracts::build::BaseTenantSpace& tenant,
                                                        const GroupListId& list);

class Tenant {
 public:
  // A tenant reached through the node's JSON-RPC endpoint: every operation opens its own client on it.
  static Tenant MakeTenant(std::string ethUrl, format::id::ID tid);
  Tenant(server::trans::ClientMaker makeClient, format::id::ID tid)
      : makeClient_(std::move(makeClient)), tid_(std::move(tid)) {}

  // Sends removeGroup(list, member) for every member, in list order; the first failure ends the operation.
  errors::Result<void> RemoveGroupsTM(server::trans::TransactionManager& tm, std::string_view groupsIdText);
  // Deploys a consumer group of the tenant and lists it under "tenant_consumer".
  errors::Result<void> AddConsumerGroupTM(server::trans::TransactionManager& tm);
  // Deploys a mint helper (override hold of 10 seconds) and makes it a minter of every contract of the
  // "tenant_nfts" list that does not have it yet. Writes the helper's address, then each contract's, one line
  // each, to the stream.
  errors::Result<void> DeployMintHelper(server::trans::TransactionManager& tm, std::ostream& lines);

  const format::id::ID& ID() const { return tid_; }

 private:
  struct Preamble {
    server::trans::ClientPtr client;
    contracts::build::BaseTenantSpace tenant;
    eth::Address address;
  };
  errors::Result<Preamble> tenantPreamble() const;

  server::trans::ClientMaker makeClient_;
  format::id::ID tid_;
};

}  // namespace vyn::blockchain
