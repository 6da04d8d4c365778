/*
 * Turns read-only contract calls into plain structs. An operation usually binds the contract at an
 * address through the client's backend, makes its calls one by one and copies the answers;
 * GetTenantInfo also calls GetNftContractSummary for the contracts in its NFT group list. Loops
 * over contract data or a caller's list ask a Deadline before each round. Pair results carry what
 * was gathered before an error, whereas errors::Result holds either a value or an error. No state
 * outlives a call.
 */
#include "src/blockchain/ethmodel/views.hpp"

#include <algorithm>

#include "eth/common/hex.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/ICheckAccess.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/contracts/build/tradable/VynTradableLocal.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/ethutils/token_id.hpp"

namespace vyn::blockchain::ethmodel {
namespace {

namespace cb = contracts::build;
namespace tr = contracts::build::tradable;
using Word = std::array<uint8_t, 32>;
using Clock = std::chrono::steady_clock;

// Written without padding because the keys of GroupAddrs have already been cut at their first NUL
// byte.
const std::string kNftList = "tenant_nfts";

errors::Err chainErr(const eth::Error& e) { return ethutils::FromChain(e); }

// Lays the text out as a 32-byte contract key: shorter text is filled with zero bytes on the
// right, longer text is cut after 32 bytes.
Word word(std::string_view text) {
  Word w{};
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 32), w.begin());
  return w;
}

// The time budget of one operation.
class Deadline {
 public:
  // The time starts to run here, on the steady clock, so a change of the system time does not
  // shorten or stretch the budget. A negative budget has already run out.
  explicit Deadline(std::chrono::milliseconds budget) : end_(Clock::now() + budget), budget_(budget) {}
  // Returns null while time is left. It is asked between calls, so it does not interrupt a chain
  // call that is already waiting.
  errors::Err check(std::string_view what) const {
    if (Clock::now() <= end_) return nullptr;
    return errors::Str(std::string(what) + ": time budget of " + std::to_string(budget_.count()) + " ms exceeded");
  }

 private:
  Clock::time_point end_;
  std::chrono::milliseconds budget_;
};

errors::Err tooMany(std::string_view what, size_t limit) {
  return errors::Str(std::string(what) + ": more than " + std::to_string(limit) + " entries");
}

// The token-id text of a token id of at most 256 bits (others, which no contract returns, in decimal).
std::string tokenIdText(const eth::BigInt& id) {
  auto u = id.toUint256();
  return u ? ethutils::PrintTokenId(*u) : id.toDecimal();
}

// Values outside the range of int64_t do not fail here; the result is built from the low 64 bits.
int64_t low64(const eth::BigInt& v) {
  auto low = v.toUint64();
  return v.sign() < 0 ? -static_cast<int64_t>(low) : static_cast<int64_t>(low);
}

}  // namespace

std::string truncByteStr(eth::BytesView b) {
  // Without a NUL byte the search stops at the end, so the length is that of the whole view. The
  // bytes a, b, 0, c, d give "ab".
  auto nul = std::find(b.begin(), b.end(), uint8_t(0));
  return std::string(reinterpret_cast<const char*>(b.data()), size_t(nul - b.begin()));
}

// Compares with the listed addresses themselves and asks no contract. A user who belongs to a
// listed group is therefore not found; CheckUserGroupsAccess answers that question.
bool TenantInfo::HasGroup(const eth::Address& a) const {
  for (auto& [id, members] : GroupAddrs)
    if (std::find(members.begin(), members.end(), a) != members.end()) return true;
  return false;
}

std::vector<eth::Address> TenantInfo::FindNftContracts() const {
  auto it = GroupAddrs.find(kNftList);
  return it == GroupAddrs.end() ? std::vector<eth::Address>{} : it->second;
}

format::id::ID TenantInfo::GetID() const { return format::id::NewID(format::id::Tenant, TenantAddr.view()); }

std::pair<TenantInfo, errors::Err> GetTenantInfo(ChainClient& client, const eth::Address& tenant, bool withDefs,
                                                 bool withNFTs, const Limits& limits) {
  TenantInfo out;
  Deadline deadline(limits.budget);
  auto bound = cb::NewBaseTenantSpace(tenant, client.Backend());
  if (!bound) return {out, chainErr(bound.error())};
  auto& t = *bound;
  auto balance = client.BalanceAt(tenant);
  if (!balance) return {out, chainErr(balance.error())};
  out.Balance = eth::BigInt(*balance);
  // Set only after the binding and the balance have succeeded, so an earlier error returns a
  // result without the tenant address.
  out.TenantAddr = tenant;

  // Group lists: ids until a call fails, members of each until a call fails.
  for (size_t k = 0;; ++k) {
    if (auto err = deadline.check("tenant group lists")) return {out, err};
    if (k >= limits.maxGroupLists) return {out, tooMany("tenant group lists of " + tenant.hex(), limits.maxGroupLists)};
    auto id = t.GroupIds(nullptr, eth::BigInt(static_cast<unsigned long>(k)));
    // No length is read for these lists, so a failed call is the sign of their end and is not
    // reported. The definitions below have a known length, and there a failed read is an error.
    if (id.err) break;
    // The shortened key is only for the map; the member calls still need the full 32-byte id. Two
    // ids that agree up to their first NUL byte share one map entry, with the members of the
    // second appended to those of the first.
    const std::string key = truncByteStr(eth::BytesView(id->data(), id->size()));
    for (size_t j = 0;; ++j) {
      if (auto err = deadline.check("tenant group members")) return {out, err};
      if (j >= limits.maxListMembers) return {out, tooMany("members of tenant group list " + key, limits.maxListMembers)};
      auto member = t.GroupsMapping(nullptr, *id, eth::BigInt(static_cast<unsigned long>(j)));
      if (member.err) break;
      // The map entry is created by its first member, so a list without members leaves no key
      // behind.
      out.GroupAddrs[key].push_back(*member);
    }
  }

  if (withDefs) {
    const Word listKey = word("_OTPDEF_ID_LIST_");
    auto n = t.ListLength(nullptr, listKey);
    if (n.err) return {out, chainErr(*n.err)};
    // This check must come before toUint64 in the loop below: it rules out negative and oversized
    // lengths, so the conversion there loses nothing.
    if (n->sign() < 0 || *n > eth::BigInt(static_cast<unsigned long>(limits.maxOtpDefs)))
      return {out, tooMany("one-time-code definitions of " + tenant.hex(), limits.maxOtpDefs)};
    // Created before the loop, so an error halfway leaves the definitions read so far in the
    // result.
    auto& defs = out.OtpInfo.emplace();
    for (uint64_t i = 0; i < n->toUint64(); ++i) {
      if (auto err = deadline.check("one-time-code definitions")) return {out, err};
      auto id = t.ListsMapping(nullptr, listKey, eth::BigInt(static_cast<unsigned long>(i)));
      if (id.err) return {out, chainErr(*id.err)};
      auto def = t.GetMeta(nullptr, eth::Bytes(id->begin(), id->end()));
      if (def.err) return {out, chainErr(*def.err)};
      // The counter key is "QOTP", the id and ":SEGDIG", fitted into 32 bytes. With 4 + 7 bytes of
      // fixed text, an id of up to 21 bytes keeps the whole ending; "def1" gives a 15-byte text
      // and 17 zero bytes. A longer id loses part or all of the ending, and whoever increments the
      // counter must cut the key in the same way.
      auto counter = t.GetCounter(nullptr, word("QOTP" + *id + ":SEGDIG"), 0);
      if (counter.err) return {out, chainErr(*counter.err)};
      defs.push_back({*id, std::string(def->begin(), def->end()), *counter});
    }
  }

  if (withNFTs) {
    // Created even if the tenant has no NFT contracts, so that "requested but none" differs from
    // "not requested".
    out.NftSummaries.emplace();
    // The addresses come from the group lists, so this block must stay after the loop that fills
    // them.
    for (auto& addr : out.FindNftContracts()) {
      if (auto err = deadline.check("tenant NFT summaries")) return {out, err};
      auto [summary, err] = GetNftContractSummary(client, addr);
      // The partly filled summary of the failing contract is dropped; the complete ones before it
      // stay in the result.
      if (err) return {out, err};
      out.NftSummaries->push_back(std::move(summary));
    }
  }
  return {out, nullptr};
}

errors::Result<bool> CheckUserGroupsAccess(ChainClient& client, const eth::Address& user,
                                           const std::vector<eth::Address>& groups, const Limits& limits) {
  Deadline deadline(limits.budget);
  for (auto& g : groups) {
    if (auto err = deadline.check("group access")) return std::unexpected(err);
    auto bound = cb::NewICheckAccess(g, client.Backend());
    if (!bound) return std::unexpected(chainErr(bound.error()));
    auto has = bound->HasAccess(nullptr, user);
    // The first yes ends the scan. A group that does not answer is passed over, while a failed
    // binding or a spent budget is an error, so false can also mean that some groups gave no
    // answer.
    if (!has.err && *has) return true;
  }
  return false;
}

std::pair<std::vector<NftInfo>, errors::Err> FindUserNFTs(ChainClient& client, const std::string& tenantId,
                                                          const eth::Address& user,
                                                          const std::vector<eth::Address>& contracts,
                                                          const Limits& limits) {
  std::vector<NftInfo> out;
  Deadline deadline(limits.budget);
  for (auto& addr : contracts) {
    if (auto err = deadline.check("user NFTs")) return {out, err};
    // Contracts of both variants are read through this one binding. Calls that a contract may not
    // answer, such as the cap, ordinal and hold below, are therefore allowed to fail.
    auto bound = tr::NewVynTradableLocal(addr, client.Backend());
    if (!bound) return {out, chainErr(bound.error())};
    auto& n = *bound;
    auto balance = n.BalanceOf(nullptr, user);
    if (balance.err) return {out, chainErr(*balance.err)};
    // Skipping here, before the cap and the name are read, keeps the cost at one contract call for
    // a contract in which the user holds nothing.
    if (balance->sign() == 0) continue;
    // Must precede the loop, which narrows the balance to 64 bits and makes several calls per
    // token.
    if (*balance > eth::BigInt(static_cast<unsigned long>(limits.maxTokensPerContract)))
      return {out, tooMany("tokens of " + user.hex() + " in " + addr.hex(), limits.maxTokensPerContract)};
    auto cap = n.Cap(nullptr);
    // The error is tested first because the value may be read only when there is none. A failed
    // call and a cap of 0 both become -1, and a cap of 5 stays 5.
    int64_t capValue = cap.err || cap->sign() == 0 ? -1 : low64(*cap);
    auto name = n.Name(nullptr);
    if (name.err) return {out, chainErr(*name.err)};
    for (uint64_t x = 0; x < balance->toUint64(); ++x) {
      if (auto err = deadline.check("user NFTs")) return {out, err};
      auto id = n.TokenOfOwnerByIndex(nullptr, user, eth::BigInt(static_cast<unsigned long>(x)));
      if (id.err) return {out, chainErr(*id.err)};
      auto uri = n.TokenURI(nullptr, *id);
      if (uri.err) return {out, chainErr(*uri.err)};
      NftInfo info;
      info.TenantId = tenantId;
      info.ContractAddr = addr;
      info.ContractName = *name;
      info.Cap = capValue;
      info.TokenId = *id;
      info.TokenIdStr = tokenIdText(*id);
      info.TokenUri = *uri;
      // An error here just leaves the field absent, unlike one from the id or the URI, which ends
      // the whole search.
      if (auto ord = n.OrdinalOfToken(nullptr, *id); !ord.err) info.TokenOrdinal = *ord;
      if (auto hold = n.AllTokensHolds(nullptr, *id); !hold.err && hold->sign() != 0) info.TokenHold = *hold;
      out.push_back(std::move(info));
    }
  }
  return {out, nullptr};
}

// Takes no Limits because it makes a fixed number of calls. The fields are filled in the order of
// the calls, so after an error the later ones still hold their defaults.
std::pair<NftContractSummary, errors::Err> GetNftContractSummary(ChainClient& client, const eth::Address& contract) {
  NftContractSummary s;
  auto bound = tr::NewVynTradable(contract, client.Backend());
  if (!bound) return {s, chainErr(bound.error())};
  auto& n = *bound;
  s.Address = contract;
  auto name = n.Name(nullptr);
  if (name.err) return {s, chainErr(*name.err)};
  s.Name = *name;
  auto symbol = n.Symbol(nullptr);
  if (symbol.err) return {s, chainErr(*symbol.err)};
  s.Symbol = *symbol;
  auto balance = client.BalanceAt(contract);
  if (!balance) return {s, chainErr(balance.error())};
  s.Balance = eth::BigInt(*balance);
  auto supply = n.TotalSupply(nullptr);
  if (supply.err) return {s, chainErr(*supply.err)};
  s.TotalSupply = *supply;
  auto uri = n.ContractURI(nullptr);
  if (uri.err) return {s, chainErr(*uri.err)};
  s.ContractURI = *uri;
  auto fee = n.BaseTransferFee(nullptr);
  if (fee.err) return {s, chainErr(*fee.err)};
  s.BaseTransferFee = *fee;
  auto registry = n.ProxyRegistryAddress(nullptr);
  if (registry.err) return {s, chainErr(*registry.err)};
  s.ProxyRegistryAddress = *registry;
  auto minted = n.Minted(nullptr);
  if (minted.err) return {s, chainErr(*minted.err)};
  s.Minted = *minted;
  // The cap is the one value a contract may lack. A reported cap of 0 is kept as 0 here, whereas
  // FindUserNFTs turns it into -1.
  if (auto cap = n.Cap(nullptr); !cap.err) s.MaybeCap = *cap;
  return {s, nullptr};
}

errors::Result<format::id::ID> GetTenantIdByObjId(ChainClient& client, const format::id::ID& space,
                                                  const format::id::ID& obj, const LibraryTenantMapper& mapper) {
  switch (uint8_t(obj.code())) {
    case uint8_t(format::id::QLib):
      return mapper(space, obj);
    // A content object does not name its tenant, so the path goes from its id to its contract
    // address, from there to the library address, and with a library id built from that to the
    // mapper. A library id goes to the mapper without a chain call.
    case uint8_t(format::id::Q): {
      auto addr = ethutils::IdToAddress(obj);
      if (!addr) return std::unexpected(addr.error());
      auto content = cb::NewBaseContent(*addr, client.Backend());
      if (!content) return std::unexpected(chainErr(content.error()));
      auto lib = content->LibraryAddress(nullptr);
      if (lib.err) return std::unexpected(chainErr(*lib.err));
      return mapper(space, format::id::NewID(format::id::QLib, lib->view()));
    }
    default:
      return std::unexpected(
          errors::Str("unsupported object type for tenant lookup: " + std::to_string(unsigned(obj.code()))));
  }
}

errors::Result<bool> DeployedContractHasMethod(ChainClient& client, const eth::Address& contract,
                                               std::string_view selectorHex) {
  std::string_view hex = selectorHex;
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  auto sel = eth::fromHex(hex);
  // The length check also protects the four index accesses below. "0x70a08231" passes as the bytes
  // 70 a0 82 31.
  if (!sel || sel->size() != 4)
    return std::unexpected(errors::Str("invalid method selector: " + std::string(selectorHex)));
  auto code = client.CodeAt(contract);
  if (!code) return std::unexpected(chainErr(code.error()));
  const uint8_t probe[5] = {0x63, (*sel)[0], (*sel)[1], (*sel)[2], (*sel)[3]};
  // A plain byte search that does not decode instructions. Empty code cannot contain the five
  // bytes, so an account without code gives false and not an error.
  return std::search(code->begin(), code->end(), std::begin(probe), std::end(probe)) != code->end();
}

}  // namespace vyn::blockchain::ethmodel
