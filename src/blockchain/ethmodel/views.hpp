#pragma once
// Read-only views of tenants, their groups, one-time-code definitions and NFT contracts, and a probe of
// deployed code for a method. Everything is read with view calls and chain queries at the latest block;
// nothing is written or cached here.
//
// Contract lists are read until a call fails (the end of the list), so a hostile contract could make them
// endless: every loop is bounded by a count and by the operation's time budget (Limits), past which the
// operation fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bigint.hpp"
#include "src/blockchain/ethmodel/chain_client.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::blockchain::ethmodel {

struct Limits {
  size_t maxGroupLists = 1000;          // group-list ids of a tenant
  size_t maxListMembers = 10000;        // members of one group list
  size_t maxOtpDefs = 10000;            // one-time-code definitions of a tenant
  size_t maxTokensPerContract = 10000;  // a user's tokens in one NFT contract
  std::chrono::milliseconds budget{60000};  // time of the whole operation
};

// One one-time-code definition of a tenant.
struct OtpInfo {
  std::string ID;
  std::string DefJson;   // the bytes stored under the id in the tenant's metadata
  uint32_t Counter = 0;  // slot 0 of the definition's counter word: codes issued
  friend bool operator==(const OtpInfo&, const OtpInfo&) = default;
};

// An NFT contract of a tenant.
struct NftContractSummary {
  std::string Name;
  std::string Symbol;
  eth::Address Address;
  eth::BigInt Balance;  // the contract account's own balance in wei
  eth::BigInt TotalSupply;
  std::optional<eth::BigInt> MaybeCap;  // absent when the contract does not answer cap()
  std::string ContractURI;
  eth::BigInt BaseTransferFee;
  eth::Address ProxyRegistryAddress;
  eth::BigInt Minted;
  friend bool operator==(const NftContractSummary&, const NftContractSummary&) = default;
};

// One token held by a user.
struct NftInfo {
  std::string TenantId;
  eth::Address ContractAddr;
  std::string ContractName;
  std::string ContractSymbol;  // not written to JSON; not filled by FindUserNFTs
  int64_t Cap = -1;            // -1 when cap() fails or is 0
  eth::BigInt TokenId;
  std::string TokenIdStr;
  std::string TokenUri;
  eth::Address TokenOwner;  // not written to JSON; not filled
  std::optional<eth::BigInt> TokenOrdinal;
  std::optional<eth::BigInt> TokenHold;  // a hold of 0 is absent
  friend bool operator==(const NftInfo&, const NftInfo&) = default;
};

// The view of one tenant contract.
struct TenantInfo {
  eth::Address TenantAddr;
  // Group-list id (up to its first NUL byte) to the members in list order; only lists with members.
  std::map<std::string, std::vector<eth::Address>> GroupAddrs;
  std::optional<eth::BigInt> Balance;
  std::optional<std::vector<ethmodel::OtpInfo>> OtpInfo;  // absent unless requested
  std::optional<std::vector<NftContractSummary>> NftSummaries;  // absent unless requested

  // Whether the address is a member of any group list.
  bool HasGroup(const eth::Address& a) const;
  // The "tenant_nfts" list; empty when absent.
  std::vector<eth::Address> FindNftContracts() const;
  // The tenant identifier: code 13 followed by the tenant address.
  format::id::ID GetID() const;
};

// The tenant's balance, group lists and, when asked, its one-time-code definitions and NFT summaries. On an
// error the result holds what was gathered until then.
std::pair<TenantInfo, errors::Err> GetTenantInfo(ChainClient& client, const eth::Address& tenant, bool withDefs,
                                                 bool withNFTs, const Limits& limits = {});

// Whether the user belongs to one of the groups: the first group whose hasAccess answers true; a failing
// hasAccess counts as false.
errors::Result<bool> CheckUserGroupsAccess(ChainClient& client, const eth::Address& user,
                                           const std::vector<eth::Address>& groups, const Limits& limits = {});

// The user's tokens in the NFT contracts, in contract order; on an error the tokens found so far with it.
std::pair<std::vector<NftInfo>, errors::Err> FindUserNFTs(ChainClient& client, const std::string& tenantId,
                                                          const eth::Address& user,
                                                          const std::vector<eth::Address>& contracts,
                                                          const Limits& limits = {});

// The summary of an NFT contract; on an error the fields filled so far with it.
std::pair<NftContractSummary, errors::Err> GetNftContractSummary(ChainClient& client, const eth::Address& contract);

// Maps (space, library) to the library's tenant; supplied by the tenant context.
using LibraryTenantMapper = std::function<errors::Result<format::id::ID>(const format::id::ID& space,
                                                                         const format::id::ID& lib)>;

// The tenant of a library (code 3) or of a content object (code 4, through its library); any other code
// fails with "unsupported object type for tenant lookup: <code>".
errors::Result<format::id::ID> GetTenantIdByObjId(ChainClient& client, const format::id::ID& space,
                                                  const format::id::ID& obj, const LibraryTenantMapper& mapper);

// Whether the code deployed at the address holds PUSH4 (0x63) followed by the selector (8 hexadecimal
// digits, an optional "0x" allowed). No code: false. A selector that is not 4 bytes of hexadecimal fails.
errors::Result<bool> DeployedContractHasMethod(ChainClient& client, const eth::Address& contract,
                                               std::string_view selectorHex);

// The bytes up to the first NUL byte, or all of them.
std::string truncByteStr(eth::BytesView b);

// JSON forms: field names as keys, addresses as lower-case "0x" texts, big integers as numbers, absent
// values and lists as null (NftInfo leaves out ContractSymbol and TokenOwner, and TokenOrdinal and TokenHold
// when absent).
std::string ToJSON(const TenantInfo& t);
std::string ToJSON(const OtpInfo& o);
std::string ToJSON(const NftContractSummary& s);
std::string ToJSON(const NftInfo& n);
std::string ToJSON(const std::vector<NftInfo>& list);

}  // namespace vyn::blockchain::ethmodel
