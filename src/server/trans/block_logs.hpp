#pragma once
// Block-log scans: a log filter walked over the chain in windows of 1000 blocks, strictly in block order,
// each window's logs handed to a callback; and the scans built on it (named events of catalogued contracts,
// every library and tenant created since block 0) with two small contract readers.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eth/abi/value.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::contracts::build {
struct BaseTenantSpace;
}

namespace vyn::server::trans {

inline constexpr int64_t BlockWindow = 1000;

struct LogFilter {
  std::optional<int64_t> fromBlock;  // none, zero or negative: block 0
  std::optional<int64_t> toBlock;    // none: the latest block
  std::vector<eth::Address> addresses;  // empty: any
  std::vector<std::vector<eth::Hash>> topics;
};

using WindowHandler = std::function<errors::Result<void>(const std::vector<eth::Log>& logs)>;

// Scans [from, to] window by window (the handler is called for empty windows too) and answers to + 1, the
// block where a later scan goes on. Without an end block, the end is the head read at the start and the last
// window is open up to the latest block.
errors::Result<int64_t> VisitBlockLogs(const ClientMaker& makeClient, const LogFilter& filter,
                                       const WindowHandler& handler);

struct EventRef {
  std::string Name;          // any case
  std::string ContractName;  // empty: every catalogued contract declaring it
};

// One matched log.
struct EventRecord {
  std::map<std::string, eth::abi::Value> Data;  // input name to decoded value
  std::string Address;                          // checksummed "0x" hexadecimal
  uint64_t BlockNumber = 0;
  uint64_t TxIndex = 0;
  std::string TxHash;                           // "0x" + 64 hexadecimal digits
  uint64_t LogIndex = 0;                        // position of the log in its block
  std::string EventName;                        // as the ABI declares it
  std::string ContractName;                     // catalogue name of the contract that supplied the event
};

errors::Result<std::vector<EventRecord>> FindBlockEvents(const ClientMaker& makeClient,
                                                         const std::vector<EventRef>& eventRefs,
                                                         std::optional<int64_t> startBlock,
                                                         std::optional<int64_t> endBlock,
                                                         const std::vector<eth::Address>& contractAddresses);

using LibraryFn = std::function<errors::Result<void>(const eth::Address& space, const eth::Address& library)>;
using TenantFn = std::function<errors::Result<void>(const eth::Address& space, const eth::Address& tenant,
                                                    const std::optional<eth::Address>& adminGroup)>;

// Every CreateLibrary log since block 0: the emitting space and the new library.
errors::Result<void> FindAndProcessAllLibraries(const ClientMaker& makeClient, const LibraryFn& procFunc);
// Every CreateTenant log since block 0: the tenant's space, the tenant and its admin group when it has one.
// A tenant address without code is passed over.
errors::Result<void> FindAndProcessAllTenants(const ClientMaker& makeClient, const TenantFn& procFunc);

// The first group of the tenant's admin list; the zero address for none (failed reads count as none).
eth::Address GetTenantAdminGroup(const contracts::build::BaseTenantSpace& theTenant);

struct GroupInfo {
  std::string objectHash;
  eth::Address space;
};
// The group's object hash and content space. When the hash cannot be read, the error (op "GetGroupInfo")
// keeps the space under "space" (checksummed hex) and the hash text the read gave under "objectHash".
errors::Result<GroupInfo> GetGroupInfo(const ClientPtr& ec, const eth::Address& groupAddr);

}  // namespace vyn::server::trans
