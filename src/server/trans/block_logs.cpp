/*
 * Reads contract event logs from the chain in windows of blocks and hands each batch to a
 * callback. VisitBlockLogs drives every walk: one caller turns the logs into event records, the
 * other two pass each new library or tenant to a function supplied from outside. An error from a
 * callback stops the walk and travels back to whoever started it. Tenants and groups also need
 * contract state, which is read through calls to the contracts themselves.
 */
#include "src/server/trans/block_logs.hpp"

#include <algorithm>
#include <unordered_map>

#include "eth/common/hex.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/server/trans/catalogue.hpp"

namespace vyn::server::trans {

using eth::Address;

namespace {

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }
std::unexpected<errors::Err> failEth(const eth::Error& e) { return std::unexpected(errors::Str(e.message)); }

std::string lower(std::string_view s) {
  std::string o(s);
  // The character goes through unsigned char because tolower is undefined for negative values,
  // which a plain char may hold.
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return o;
}

}  // namespace

// Returns the block after the last one of the range, for use as the next start. If BlockWindow
// were 100, blocks 0 to 250 would be read as 0-99, 100-199 and 200-250, and the result would be
// 251. The handler is also called for windows without logs. A start past the end reads nothing and
// still returns end + 1.
errors::Result<int64_t> VisitBlockLogs(const ClientMaker& makeClient, const LogFilter& filter,
                                       const WindowHandler& handler) {
  auto client = makeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  // A missing, zero or negative start means block 0.
  int64_t start = filter.fromBlock && *filter.fromBlock > 0 ? *filter.fromBlock : 0;
  int64_t end;
  if (filter.toBlock) {
    end = *filter.toBlock;
  } else {
    // The head is read once, so the number of windows is fixed before the loop and doesn't grow
    // with the chain.
    auto head = (*client)->headerByNumber(std::nullopt);
    if (!head) return failEth(head.error());
    end = int64_t(head->number);
  }
  while (start <= end) {
    eth::bind::FilterQuery q;
    q.addresses = filter.addresses;
    q.topics = filter.topics;
    q.fromBlock = uint64_t(start);
    // Both ends of a window are inclusive, hence the minus 1: without it, neighbouring windows
    // would share a block and its logs would be delivered twice.
    if (start + (BlockWindow - 1) < end)
      q.toBlock = uint64_t(start + BlockWindow - 1);
    else if (filter.toBlock)
      q.toBlock = uint64_t(*filter.toBlock);
    else
      q.toBlock = std::nullopt;  // open up to the latest block
    auto logs = (*client)->filterLogs(q);
    if (!logs) return failEth(logs.error());
    auto ok = handler(*logs);
    start += BlockWindow;
    if (!ok) return std::unexpected(ok.error());
  }
  return end + 1;
}

errors::Result<std::vector<EventRecord>> FindBlockEvents(const ClientMaker& makeClient,
                                                         const std::vector<EventRef>& eventRefs,
                                                         std::optional<int64_t> startBlock,
                                                         std::optional<int64_t> endBlock,
                                                         const std::vector<Address>& contractAddresses) {
  struct TopicInfo {
    // A bare pointer into the parsed ABI, which must therefore stay alive until the walk is over.
    const eth::abi::Event* event;
    std::string contract;
  };
  std::unordered_map<eth::Hash, TopicInfo> infos;
  std::vector<eth::Hash> ids;
  for (const auto& ref : eventRefs) {
    const std::string lname = lower(ref.Name);
    auto found = FindEventByName(lname, ref.ContractName);
    if (!found) return std::unexpected(found.error());
    for (const auto& ci : found->cis) {
      const eth::abi::Event* ev = nullptr;
      if (ci.ParsedABI)
        for (const auto& e : ci.ParsedABI->events)
          if (lower(e.name) == lname) {
            ev = &e;
            break;
          }
      if (!ev) return failText("should not happen - did not find event in ABI: " + lname);
      // An event's ID is the hash of its signature, so contracts declaring the same event share
      // one. The first contract found keeps the entry, and its name is the one reported in
      // ContractName.
      if (infos.contains(ev->id)) continue;
      ids.push_back(ev->id);
      infos.emplace(ev->id, TopicInfo{ev, ci.Name});
    }
  }
  LogFilter f;
  f.fromBlock = startBlock;
  f.toBlock = endBlock;
  f.addresses = contractAddresses;
  // The single inner list applies to the first topic, which holds the event ID, and a log matches
  // if it carries one of the listed IDs.
  f.topics = {ids};
  std::vector<EventRecord> out;
  auto next = VisitBlockLogs(makeClient, f, [&](const std::vector<eth::Log>& logs) -> errors::Result<void> {
    for (const auto& l : logs) {
      // A log may have no topics at all, so that is tested before topics[0] is read.
      auto it = l.topics.empty() ? infos.end() : infos.find(l.topics[0]);
      if (it == infos.end()) return failText("should not happen - invalid topic found");
      const eth::abi::Event& ev = *it->second.event;
      // Indexed arguments travel in the topics, not in the data, so decoding must use the types of
      // the others alone. For Transfer(address indexed from, address indexed to, uint256 value),
      // Data receives only value.
      std::vector<eth::abi::Argument> plain;
      for (const auto& a : ev.inputs)
        if (!a.indexed) plain.push_back(a);
      auto vals = eth::abi::decode(eth::abi::typesOf(plain), l.data);
      if (!vals) return failText(vals.error().message);
      EventRecord r;
      for (size_t x = 0; x < plain.size() && x < vals->size(); ++x) r.Data[plain[x].name] = (*vals)[x];
      r.Address = l.address.hex();
      r.BlockNumber = l.blockNumber;
      r.TxIndex = l.txIndex;
      r.TxHash = l.txHash.hex();
      r.LogIndex = l.index;
      r.EventName = ev.name;
      r.ContractName = it->second.contract;
      out.push_back(std::move(r));
    }
    return {};
  });
  // A failure in a later window also drops the records gathered so far; the caller gets all of
  // them or an error.
  if (!next) return std::unexpected(next.error());
  return out;
}

// No address or block range is set, so the walk covers every contract from block 0 on. procFunc
// receives the address that emitted the log, then the library address unpacked from the event.
errors::Result<void> FindAndProcessAllLibraries(const ClientMaker& makeClient, const LibraryFn& procFunc) {
  auto id = GetABIEventIdByName(contracts::build::BaseContentSpaceABIJSON, "CreateLibrary");
  if (!id) return std::unexpected(id.error());
  LogFilter f;
  f.topics = {{*id}};
  auto next = VisitBlockLogs(makeClient, f, [&](const std::vector<eth::Log>& logs) -> errors::Result<void> {
    for (const auto& l : logs) {
      auto ev = UnpackCreateLibrary(l);
      if (!ev) return std::unexpected(ev.error());
      if (auto ok = procFunc(l.address, ev->LibraryAddress); !ok) return ok;
    }
    return {};
  });
  if (!next) return std::unexpected(next.error());
  return {};
}

// Takes the first entry, index 0, of the admin list. A failed read gives the zero address instead
// of an error, which the tenant walk turns into an unset group.
eth::Address GetTenantAdminGroup(const contracts::build::BaseTenantSpace& theTenant) {
  auto list = theTenant.GROUPIDADMIN(nullptr);
  if (list.err) return Address();
  auto g = theTenant.GroupsMapping(nullptr, list.value, eth::BigInt(0));
  if (g.err) return Address();
  return g.value;
}

errors::Result<void> FindAndProcessAllTenants(const ClientMaker& makeClient, const TenantFn& procFunc) {
  auto id = GetABIEventIdByName(contracts::build::BaseTenantSpaceABIJSON, "CreateTenant");
  if (!id) return std::unexpected(id.error());
  // This client serves the contract reads made inside the handler and must last for the whole
  // walk; VisitBlockLogs makes another for the logs.
  auto tenants = makeClient();
  if (!tenants) return std::unexpected(tenants.error());
  ClientCloser closer(*tenants);
  LogFilter f;
  f.topics = {{*id}};
  auto next = VisitBlockLogs(makeClient, f, [&](const std::vector<eth::Log>& logs) -> errors::Result<void> {
    for (const auto& l : logs) {
      auto t = contracts::build::NewBaseTenantSpace(l.address, *tenants);
      if (!t) return failText(t.error().message);
      auto space = t->ContentSpace(nullptr);
      if (space.err) {
        // An address without contract code is skipped, so one such tenant doesn't end the walk.
        // Other read errors do end it.
        if (space.err->message.find(eth::bind::kErrNoCode) != std::string::npos) continue;
        return failText(space.err->message);
      }
      Address admin = GetTenantAdminGroup(*t);
      std::optional<Address> group;
      if (!admin.isZero()) group = admin;
      if (auto ok = procFunc(space.value, l.address, group); !ok) return ok;
    }
    return {};
  });
  if (!next) return std::unexpected(next.error());
  return {};
}

// The space is read before the hash, so a failed hash read can still report it; if the space read
// fails, only its message is returned.
errors::Result<GroupInfo> GetGroupInfo(const ClientPtr& ec, const Address& groupAddr) {
  auto g = contracts::build::NewBaseAccessControlGroup(groupAddr, ec);
  if (!g) return failText(g.error().message);
  auto space = g->ContentSpace(nullptr);
  if (space.err) return failText(space.err->message);
  auto hash = g->ObjectHash(nullptr);
  if (hash.err) {
    // The space was read: it goes with the error, as does the hash text the read gave.
    return std::unexpected(errors::Err(errors::E("GetGroupInfo", "group", groupAddr.hex(), "space", space.value.hex(),
                                                 "objectHash", hash.value, errors::Str(hash.err->message))));
  }
  return GroupInfo{hash.value, space.value};
}

}  // namespace vyn::server::trans
