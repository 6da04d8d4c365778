/*
 * Reads the attributes of a deployed contract through its ABI and collects them in res, where each
 * value is already JSON text under the attribute's name. NewContractConfig resolves the address
 * and binds the ABI of the contract type; CallContract then runs the getter for that type. The
 * larger getters are built from the smaller ones, so some keys are written more than once and the
 * last value stays. Address lists are also kept in lists_, which must be filled before the rights
 * of their entries are read. A single failed call leaves a placeholder or a gap, while a passed
 * time limit or an oversized list sets failure_ and makes CallContract fail.
 */
#include "src/server/inspect/contract_inspector.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "eth/common/unit.hpp"
#include "eth/rpc/params.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/Accessible.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseAccessWallet.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseContentType.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/Container.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/contracts/build/NodeSpace.hpp"
#include "src/contracts/build/Ownable.hpp"
#include "src/contracts/build/UserSpace.hpp"
#include "src/ethutils/bounds.hpp"
#include "src/ethutils/conversions.hpp"

namespace vyn::server::inspect {

namespace cb = contracts::build;
using eth::abi::Kind;
using eth::abi::Value;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string invalidTypeText(const std::string& ct) {
  return "contract_type provided is INVALID : " + ct + ".\n" + " Values allowed are (case insensitive):\n" +
         "ownable | editable | container | nodeSpace | userSpace | accessIndexor | accessible \n" +
         "baseContentSpace | baseContentType | baseLibrary | baseContent | baseContentInfo | baseAccessWallet | "
         "baseAccessControlGroup\n";
}

// Going through the JSON writer escapes quotes and control characters in text that comes from a
// contract.
std::string quoted(const std::string& s) { return eth::rpc::toJson(s); }

std::string signedDecimal(const eth::uint256& u) {
  // The top bit of the highest word is the sign in two's complement. With all bits set, ~u is 0
  // and adding 1 gives "-1". The smallest value negates to itself, and read as unsigned that is
  // its right magnitude, 2^255.
  if (!(u.w[3] >> 63)) return u.toDecimal();
  eth::uint256 neg = ~u + eth::uint256(1);
  return "-" + neg.toDecimal();
}

// One decoded value as JSON, by its ABI type.
std::string render(const eth::abi::Type& t, const Value& v) {
  switch (t.kind) {
    case Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Kind::Uint:
      // Written without quotes, as a JSON number. getVersionHashes parses this text back into a
      // count, so the form must stay plain decimal.
      return v.asUint().toDecimal();
    case Kind::Int:
      return signedDecimal(v.asUint());
    case Kind::Address:
      // Single address attributes are in lower case, while the lists from getAddressArr use the
      // checksum form.
      return quoted(v.asAddress().lowerHex());
    case Kind::String:
      return quoted(v.asString());
    case Kind::FixedBytes: {
      // A fixed byte array is written as its list of byte values.
      std::string out = "[";
      const auto& b = v.asBytes();
      for (size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
      return out + "]";
    }
    case Kind::Bytes:
      return quoted(eth::toHex0x(v.asBytes()));
    case Kind::Slice:
    case Kind::Array: {
      std::string out = "[";
      const auto& l = v.asList();
      // Calls itself with the element type, so nested arrays become nested lists.
      for (size_t i = 0; i < l.size(); ++i) out += (i ? "," : "") + render(*t.elem, l[i]);
      return out + "]";
    }
    default:
      return "null";
  }
}

// Gives a number only for a call that returned exactly one unsigned 256-bit value; a failed call
// or another type gives nothing.
std::optional<eth::uint256> asNumber(const std::optional<std::vector<Value>>& v) {
  if (!v || v->size() != 1) return std::nullopt;
  if (auto* u = std::get_if<eth::uint256>(&(*v)[0].v)) return *u;
  return std::nullopt;
}

// Quotes the keys but inserts the values as they are, so these must already be JSON: the value 1
// under a becomes {"a":1}. The map's order makes the output sorted by key.
std::string objectText(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (auto& [k, v] : m) {
    out += (first ? "" : ",") + quoted(k) + ":" + v;
    first = false;
  }
  return out + "}";
}

}  // namespace

std::string LocalTimeText(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm tmv{};
  localtime_r(&t, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  std::string out = buf;
  // The offset is in seconds east of UTC. For -12600 the sign is taken off first, then 12600 /
  // 3600 = 3 and 210 % 60 = 30 give "-03:30".
  long off = tmv.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

errors::Result<std::shared_ptr<const eth::abi::ABI>> contractTypes::parseABI() const {
  // The keys are in lower case because the name is lowered before the search. A new type needs an
  // entry here, a branch in CallContract and a word in invalidTypeText. The two base content types
  // share one ABI and differ only in what CallContract reads.
  static const std::map<std::string, std::string_view> kTexts = {
      {"ownable", cb::OwnableABIJSON},
      {"editable", cb::EditableABIJSON},
      {"container", cb::ContainerABIJSON},
      {"nodespace", cb::NodeSpaceABIJSON},
      {"userspace", cb::UserSpaceABIJSON},
      {"accessindexor", cb::AccessIndexorABIJSON},
      {"accessible", cb::AccessibleABIJSON},
      {"basecontentspace", cb::BaseContentSpaceABIJSON},
      {"basecontenttype", cb::BaseContentTypeABIJSON},
      {"baselibrary", cb::BaseLibraryABIJSON},
      {"basecontent", cb::BaseContentABIJSON},
      {"basecontentinfo", cb::BaseContentABIJSON},
      {"baseaccesswallet", cb::BaseAccessWalletABIJSON},
      {"baseaccesscontrolgroup", cb::BaseAccessControlGroupABIJSON},
  };
  const std::string ct = lower(name);
  auto it = kTexts.find(ct);
  if (it == kTexts.end()) return std::unexpected(errors::Str(invalidTypeText(ct)));
  auto abi = eth::bind::staticABI(it->second);
  if (!abi) return std::unexpected(ethutils::FromChain(abi.error()));
  return *abi;
}

// Accepts an address or an id and returns an object ready for CallContract. Nothing of the
// contract's attributes is read yet, but for a wallet type with a space given one call goes to the
// space contract.
errors::Result<std::unique_ptr<contractConfig>> NewContractConfig(const eth::Address& spaceAddr, std::string_view idOrAddr,
                                                                  std::string_view contractType,
                                                                  std::shared_ptr<eth::bind::ContractCaller> ec) {
  auto addr = ethutils::UnkStringToAddress(idOrAddr);
  if (!addr) return std::unexpected(addr.error());
  eth::Address target = *addr;
  const std::string ct = lower(contractType);

  if (ct == "baseaccesswallet" && spaceAddr != eth::Address{}) {
    // A user address or id may stand for the user's wallet in the space.
    if (auto abi = eth::bind::staticABI(cb::BaseContentSpaceABIJSON)) {
      eth::bind::BoundContract space(spaceAddr, *abi, ec, nullptr, nullptr);
      auto w = space.call(nullptr, "userWallets", {Value::address(target)});
      // The lookup is optional: a failed call, or the zero address for a user without a wallet,
      // keeps the address given by the caller.
      if (w && w->size() == 1 && std::holds_alternative<eth::Address>((*w)[0].v) && (*w)[0].asAddress() != eth::Address{})
        target = (*w)[0].asAddress();
    }
  }

  std::unique_ptr<contractConfig> cc(new contractConfig());
  cc->ec = ec;
  cc->ct = ct;
  cc->contractAddr = target;
  cc->maybeSpaceAddr = spaceAddr;
  // An unknown type ends here, so an object returned from this function has a type that
  // CallContract knows.
  auto abi = contractTypes{ct}.parseABI();
  if (!abi) return std::unexpected(abi.error());
  // Bound with a caller alone: the two null arguments leave it without the means to send
  // transactions or read logs, so it can only be used for calls.
  cc->bc = std::make_unique<eth::bind::BoundContract>(target, *abi, ec, nullptr, nullptr);
  return cc;
}

// Once failure_ is set this stays true, and attribGetter then returns at once without a call. The
// getters therefore need no check of their own after each attribute: the rest of them runs through
// quickly and CallContract reports the reason.
bool contractConfig::stopped() const {
  if (failure_) return true;
  if (eth::unitAborted())
    failure_ = errors::Str("contract inspection stopped: the call's time limit has passed");
  return failure_ != nullptr;
}

// The count comes from the contract and could be any 256-bit number, so it is bounded before a
// loop uses it. A count equal to the limit is still accepted. One above it fails the whole
// inspection instead of cutting the list short, and a reason recorded earlier is kept.
std::optional<uint64_t> contractConfig::listLength(const std::string& listName, const eth::uint256& count) {
  if (count.fitsU64() && count.low64() <= ethutils::kMaxListEntries) return count.low64();
  if (!failure_)
    failure_ = errors::Str("contract reports " + count.toDecimal() + " entries for " + listName +
                           ": more than the " + std::to_string(ethutils::kMaxListEntries) + " that are read");
  return std::nullopt;
}

std::optional<std::vector<Value>> contractConfig::attribGetter(const std::string& name,
                                                               const std::vector<Value>& args) const {
  if (stopped()) return std::nullopt;
  auto r = bc->call(&co, name, args);
  // A call that fails is not recorded in failure_, because a contract may simply lack the
  // attribute.
  if (!r) return std::nullopt;
  return *r;
}

// Stores the rendered result under the method's name and also returns the decoded values, for
// callers that need them as a count or a charge.
std::optional<std::vector<Value>> contractConfig::attribMapGetter(const std::string& name, const std::vector<Value>& args) {
  auto r = attribGetter(name, args);
  const auto* m = bc->abi().method(name);
  // The number of values must match the ABI's outputs, since the loop below takes the type of each
  // value from the output at the same index.
  if (!r || !m || m->outputs.size() != r->size() || r->empty()) {
    res[name] = quoted(kUndefined);
    return std::nullopt;
  }
  // One value is stored bare; several become a JSON list in the order of the outputs.
  if (r->size() == 1) {
    res[name] = render(m->outputs[0].type, (*r)[0]);
  } else {
    std::string out = "[";
    for (size_t i = 0; i < r->size(); ++i) out += (i ? "," : "") + render(m->outputs[i].type, (*r)[i]);
    res[name] = out + "]";
  }
  return r;
}

void contractConfig::metaStringMapGetter(const std::string& key, const std::string& resultName) {
  const std::string name = resultName.empty() ? key : resultName;
  // The contract takes the key as raw bytes, so the characters are copied without any encoding.
  auto r = attribGetter("getMeta", {Value::bytes(eth::Bytes(key.begin(), key.end()))});
  if (!r || r->size() != 1 || !std::holds_alternative<eth::Bytes>((*r)[0].v)) {
    res[name] = quoted(kUndefined);
    return;
  }
  const auto& b = (*r)[0].asBytes();
  // The stored bytes are taken as text and not written in hexadecimal.
  res[name] = quoted(std::string(b.begin(), b.end()));
}

void contractConfig::versionText() {
  auto r = attribMapGetter("version");
  std::string text;
  if (r && r->size() == 1 && std::holds_alternative<eth::Bytes>((*r)[0].v) && (*r)[0].asBytes().size() == 32) {
    std::array<uint8_t, 32> a{};
    std::copy_n((*r)[0].asBytes().begin(), 32, a.begin());
    text = ethutils::Bytes32ToString(a);
  }
  // Replaces what attribMapGetter has just stored, which was the list of byte values or the
  // placeholder. A version that cannot be read thus ends up as an empty text.
  res["version"] = quoted(text);
}

// Reads the length, then one entry per call. When the length is missing or too large, the list
// gets no entry in res or lists_.
void contractConfig::getAddressArr(const std::string& lengthName, const std::string& listName) {
  auto n = asNumber(attribMapGetter(lengthName));
  if (!n) return;
  auto count = listLength(listName, *n);
  if (!count) return;
  std::vector<eth::Address> list;
  std::string out = "[";
  // Checked on each round, because every entry costs a call and the time limit may pass in the
  // middle of a list.
  for (uint64_t i = 0; i < *count && !stopped(); ++i) {
    auto r = attribGetter(listName, {Value::uint(eth::uint256(i))});
    // An entry that cannot be read is skipped, so the result may be shorter than the count and its
    // positions need not match the contract's indexes.
    if (!r || r->size() != 1 || !std::holds_alternative<eth::Address>((*r)[0].v)) continue;
    const auto& a = (*r)[0].asAddress();
    // The comma depends on the entries already taken and not on i: if entry 0 was skipped, entry 1
    // must not start with one.
    out += (list.empty() ? "" : ",") + quoted(eth::toChecksumHex(a));
    list.push_back(a);
  }
  res[listName] = out + "]";
  lists_[listName] = std::move(list);
}

void contractConfig::getAcsIndexorObjRights(const std::string& listName, const std::string& rightsView) {
  static const std::pair<const char*, uint8_t> kRights[] = {{"view", 0}, {"access", 1}, {"edit", 2}};
  std::map<std::string, std::string> outer;
  // Uses the list getAddressArr has left behind; without one the result is an empty object.
  if (auto it = lists_.find(listName); it != lists_.end()) {
    for (const auto& a : it->second) {
      if (stopped()) break;
      std::map<std::string, std::string> inner;
      for (auto [right, code] : kRights) {
        auto r = attribGetter(rightsView, {Value::address(a), Value::uint(eth::uint256(code))});
        // A right whose call fails is left out, so a missing key differs from false.
        if (r && r->size() == 1 && (*r)[0].isBool()) inner[right] = (*r)[0].asBool() ? "true" : "false";
      }
      outer[eth::toChecksumHex(a)] = objectText(inner);
    }
  }
  // Takes the place of the plain address list under the same key. Each address now leads to an
  // object such as {"access":true,"edit":false,"view":true}, and an address listed twice appears
  // once.
  res[listName] = objectText(outer);
}

void contractConfig::getVersionHashes() {
  // The count the editable group has just read; none when that read failed.
  auto it = res.find("countVersionHashes");
  if (it == res.end()) return;
  // After a failed read the text is the quoted placeholder, which is not a decimal number, so the
  // function ends here.
  auto n = eth::uint256::fromDecimal(it->second);
  if (!n) return;
  auto count = listLength("versionHashes", *n);
  if (!count) return;
  std::map<std::string, std::string> pairs;
  for (uint64_t i = 0; i < *count && !stopped(); ++i) {
    auto ts = asNumber(attribGetter("versionTimestamp", {Value::uint(eth::uint256(i))}));
    auto h = attribGetter("versionHashes", {Value::uint(eth::uint256(i))});
    // Both calls must succeed for an index to be kept; otherwise the version is left out.
    if (!ts || !h || h->size() != 1 || !std::holds_alternative<std::string>((*h)[0].v)) continue;
    // Keyed by hash, so a hash that occurs twice keeps its last time. A timestamp beyond 64 bits
    // is shown as time 0.
    pairs[(*h)[0].asString()] = quoted(LocalTimeText(int64_t(ts->fitsU64() ? ts->low64() : 0)));
  }
  res["versionHashes"] = objectText(pairs);
}

void contractConfig::getOwnable() {
  attribMapGetter("owner");
  attribMapGetter("creator");
  versionText();
  attribMapGetter("contentSpace");
}

void contractConfig::getAccessible() {
  versionText();
  attribMapGetter("indexCategory");
}

void contractConfig::getUserSpace() { versionText(); }

void contractConfig::getNodeSpace() {
  getOwnable();
  attribMapGetter("numPendingNodes");
  attribMapGetter("numActiveNodes");
}

void contractConfig::getEditable(bool withVersionHashes) {
  // countVersionHashes has to be in this list, because getVersionHashes takes its count from res
  // and does not call the contract for it.
  for (const char* n : {"parentAddress", "pendingHash", "objectHash", "commitPending", "canCommit", "canConfirm",
                        "canEdit", "canPublish", "countVersionHashes", "objectTimestamp"})
    attribMapGetter(n);
  getOwnable();
  getAccessible();
  // Costs two calls for each version, which is why the short form of base content leaves it out.
  if (withVersionHashes) getVersionHashes();
}

void contractConfig::getContainer() {
  attribMapGetter("addressKMS");
  attribMapGetter("requiresReview");
  getAddressArr("contentTypesLength", "contentTypes");
  // Read with the same length as the list above, index by index, so both follow one count.
  getAddressArr("contentTypesLength", "contentTypeContracts");
  getOwnable();
  getEditable(true);
}

void contractConfig::getAccessIndexor() {
  getOwnable();
  static const std::tuple<const char*, const char*, const char*> kLists[] = {
      {"getLibrariesLength", "getLibrary", "checkLibraryRights"},
      {"getContentObjectsLength", "getContentObject", "checkContentObjectRights"},
      {"getAccessGroupsLength", "getAccessGroup", "checkAccessGroupRights"},
      {"getContentTypesLength", "getContentType", "checkContentTypeRights"},
      {"getContractsLength", "getContract", "checkContractRights"},
  };
  // The order matters: the rights are asked for the addresses that getAddressArr has just put into
  // lists_, and their result then replaces the list in res.
  for (auto [len, list, rights] : kLists) {
    getAddressArr(len, list);
    getAcsIndexorObjRights(list, rights);
  }
}

void contractConfig::getBaseContentSpace() {
  attribMapGetter("name");
  attribMapGetter("description");
  for (const char* n : {"factory", "groupFactory", "walletFactory", "libraryFactory", "contentFactory"}) attribMapGetter(n);
  // These parts overlap, for example in the owner and the version, so some attributes are read
  // several times and overwritten under the same keys.
  getAccessible();
  getContainer();
  getUserSpace();
  getNodeSpace();
}

void contractConfig::getBaseContentType() {
  getAccessible();
  getEditable(true);
}

void contractConfig::getBaseLibrary() {
  getAccessible();
  getContainer();
  getAddressArr("contributorGroupsLength", "contributorGroups");
  getAddressArr("reviewerGroupsLength", "reviewerGroups");
  getAddressArr("accessorGroupsLength", "accessorGroups");
  getAddressArr("approvalRequestsLength", "approvalRequests");
  attribMapGetter("requiresReview");
  // Stored without the underscore that the key has in the contract's metadata.
  metaStringMapGetter("_tenantId", "tenantId");
}

void contractConfig::getBaseContent(bool withVersionHashes) {
  attribMapGetter("requestID");
  for (const char* n : {"contentType", "addressKMS", "contentContractAddress", "libraryAddress"}) attribMapGetter(n);
  auto charge = asNumber(attribMapGetter("accessCharge"));
  attribMapGetter("statusCode");
  attribMapGetter("visibility");
  // The charge is given a second time in hexadecimal, with zero written as a bare "0x". When it
  // could not be read there is no such key.
  if (charge) res["accessChargeHex"] = quoted(charge->isZero() ? std::string("0x") : "0x" + charge->toHex());
  getEditable(withVersionHashes);
}

void contractConfig::getBaseAccessWallet() {
  // Read without storing the raw number, so a failed call leaves no key instead of the
  // placeholder.
  if (auto ts = asNumber(attribGetter("currentTimestamp")))
    res["currentTimestamp"] = quoted(LocalTimeText(int64_t(ts->fitsU64() ? ts->low64() : 0)));
  getAccessible();
  getContainer();
  getAccessIndexor();
}

void contractConfig::getBaseAccessControlGroup() {
  getAddressArr("membersNum", "membersList");
  getAddressArr("managersNum", "managersList");
  getAccessIndexor();
  getEditable(true);
}

// Clears the failure of an earlier run and then reads everything for the type. On an error, res
// may already hold the attributes read before the stop, so it is complete only after success.
errors::Result<void> contractConfig::CallContract() {
  failure_ = nullptr;
  if (ct == "ownable") getOwnable();
  else if (ct == "editable") getEditable(true);
  else if (ct == "container") getContainer();
  else if (ct == "nodespace") getNodeSpace();
  else if (ct == "userspace") getUserSpace();
  else if (ct == "accessindexor") getAccessIndexor();
  else if (ct == "accessible") getAccessible();
  else if (ct == "basecontentspace") getBaseContentSpace();
  else if (ct == "basecontenttype") getBaseContentType();
  else if (ct == "baselibrary") getBaseLibrary();
  else if (ct == "basecontent") getBaseContent(true);
  else if (ct == "basecontentinfo") getBaseContent(false);
  else if (ct == "baseaccesswallet") getBaseAccessWallet();
  else if (ct == "baseaccesscontrolgroup") getBaseAccessControlGroup();
  else return std::unexpected(errors::Str(invalidTypeText(ct)));
  // Checked once at the end, since the getters return nothing and just leave the reason in
  // failure_.
  if (failure_) return std::unexpected(failure_);
  return {};
}

}  // namespace vyn::server::inspect
