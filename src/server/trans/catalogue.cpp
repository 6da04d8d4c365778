/*
 * Parses the built-in ABI texts into one Catalogue and answers name lookups and log decoding from
 * it. build() fills the named interfaces and the contract rows, then indexes the rows' events by
 * lower-cased name. The accessors, ContractsInfo and FindEventByName reach that object through
 * cat(), which constructs it on first use and hands it out as const. The log functions decode
 * creation events through the parsed interfaces, and the FindAndUnpack pair first picks a log by
 * the event's id. A failed name lookup falls back on edit distance to suggest a known name.
 */
#include "src/server/trans/catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "src/contracts/build/20190331/BaseAccessControlGroup.hpp"
#include "src/contracts/build/20190331/BaseContent.hpp"
#include "src/contracts/build/20190331/BaseContentSpace.hpp"
#include "src/contracts/build/20190331/BaseContentType.hpp"
#include "src/contracts/build/20190331/BaseLibrary.hpp"
#include "src/contracts/build/20200206/Editable.hpp"
#include "src/contracts/build/20200803/BaseContentFactory.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseAccessWallet.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentFactory.hpp"
#include "src/contracts/build/BaseContentType.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/contracts/build/Node.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"

namespace vyn::server::trans {

namespace cb = contracts::build;
namespace c19 = contracts::build::v20190331;

namespace {

// Index keys and queries both pass through here, which is what makes lookups ignore case. The
// lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return o;
}

struct EventMapInfo {
  std::string name;
  std::vector<ContractInfo> cis;
};

// ContractInfo::ParsedABI points into rowParses, in the table rows and in their copies under
// events alike. The parses sit behind unique_ptr so that their addresses survive both growth of
// the vector and a move of the whole Catalogue.
struct Catalogue {
  eth::abi::ABI contentSpace, library, libraryV2, node, accessWallet, contentFactory, group, editable, editableV2,
      tenant, tradable;
  std::vector<std::unique_ptr<eth::abi::ABI>> rowParses;
  std::vector<ContractInfo> contracts;
  std::unordered_map<std::string, EventMapInfo> events;  // by lower-cased name
};

// Runs during static initialization, so a failure ends the process instead of returning an error.
// The name is printed with an explicit length because a string_view need not end in a null byte.
eth::abi::ABI mustParse(std::string_view name, std::string_view json) {
  auto a = eth::abi::parseJSON(json);
  if (!a) {
    std::fprintf(stderr, "Fatal: built-in ABI of %.*s does not parse: %s\n", int(name.size()), name.data(),
                 a.error().message.c_str());
    // _Exit runs no destructors or atexit handlers and may leave streams unflushed, so the message
    // is flushed by hand first.
    std::fflush(stderr);
    std::_Exit(1);
  }
  return std::move(*a);
}

Catalogue build() {
  Catalogue c;
  struct Row {
    const char* name;
    std::string_view code, abi;
  };
  // The order matters: ContractsInfo() exposes it, and the first row to declare an event gives
  // that event its displayed spelling.
  const Row rows[] = {
      {"BaseContentSpace", cb::BaseContentSpaceBin, cb::BaseContentSpaceABIJSON},
      {"BaseLibrary", cb::BaseLibraryBin, cb::BaseLibraryABIJSON},
      {"BaseContent", cb::BaseContentBin, cb::BaseContentABIJSON},
      {"BaseAccessControlGroup", cb::BaseAccessControlGroupBin, cb::BaseAccessControlGroupABIJSON},
      {"BaseContentType", cb::BaseContentTypeBin, cb::BaseContentTypeABIJSON},
      {"BaseAccessWallet", cb::BaseAccessWalletBin, cb::BaseAccessWalletABIJSON},
      {"BaseContentFactory", cb::BaseContentFactoryBin, cb::BaseContentFactoryABIJSON},
      {"BaseContentSpace20190331", c19::BaseContentSpaceBin, c19::BaseContentSpaceABIJSON},
      {"BaseLibrary20190331", c19::BaseLibraryBin, c19::BaseLibraryABIJSON},
      {"BaseContent20190331", c19::BaseContentBin, c19::BaseContentABIJSON},
      {"BaseAccessControlGroup20190331", c19::BaseAccessControlGroupBin, c19::BaseAccessControlGroupABIJSON},
      {"BaseContentType20190331", c19::BaseContentTypeBin, c19::BaseContentTypeABIJSON},
      {"BaseContentFactory20200803", contracts::build::v20200803::BaseContentFactoryBin,
       contracts::build::v20200803::BaseContentFactoryABIJSON},
  };
  c.contentSpace = mustParse("BaseContentSpace", cb::BaseContentSpaceABIJSON);
  c.library = mustParse("BaseLibrary", cb::BaseLibraryABIJSON);
  c.libraryV2 = mustParse("BaseLibrary20190331", c19::BaseLibraryABIJSON);
  c.node = mustParse("Node", cb::NodeABIJSON);
  c.accessWallet = mustParse("BaseAccessWallet", cb::BaseAccessWalletABIJSON);
  c.contentFactory = mustParse("BaseContentFactory", cb::BaseContentFactoryABIJSON);
  c.group = mustParse("BaseAccessControlGroup", cb::BaseAccessControlGroupABIJSON);
  c.editable = mustParse("Editable", cb::EditableABIJSON);
  c.editableV2 = mustParse("Editable20200206", contracts::build::v20200206::EditableABIJSON);
  c.tenant = mustParse("BaseTenantSpace", cb::BaseTenantSpaceABIJSON);
  c.tradable = mustParse("VynTradable", contracts::build::tradable::VynTradableABIJSON);

  for (const Row& r : rows) {
    ContractInfo ci{r.name, std::string(r.code), std::string(r.abi), nullptr};
    auto parsed = eth::abi::parseJSON(r.abi);
    // A row whose text does not parse keeps its place in the table, with a null ParsedABI and no
    // entries in the event index, so code reading ParsedABI has to allow for null.
    if (!parsed) {
      c.contracts.push_back(ci);
      continue;
    }
    // The parse goes to its final place on the heap before its address is taken. ParsedABI has to
    // be set before ci is copied into the table and the index, or those copies would hold null.
    c.rowParses.push_back(std::make_unique<eth::abi::ABI>(std::move(*parsed)));
    ci.ParsedABI = c.rowParses.back().get();
    c.contracts.push_back(ci);
    for (const auto& ev : ci.ParsedABI->events) {
      // operator[] creates an empty entry for a new key, and the empty name marks it as new.
      // CreateLibrary, for example, is stored under "createlibrary" with the name "CreateLibrary".
      auto& entry = c.events[lower(ev.name)];
      if (entry.name.empty()) entry.name = ev.name;
      // One ABI can hold several events whose names share a lower-cased key; the search keeps its
      // row from being listed twice. Rows are visited in table order, so cis stays in that order.
      if (std::find(entry.cis.begin(), entry.cis.end(), ci) == entry.cis.end()) entry.cis.push_back(ci);
    }
  }
  return c;
}

// A function-local static is constructed once, even under concurrent first calls. An initializer
// in another source file that calls an accessor early therefore still gets a finished catalogue.
const Catalogue& cat() {
  static const Catalogue c = build();
  return c;
}

// Built before main: a built-in text that does not parse stops the process before anything else runs.
[[maybe_unused]] const bool kBuiltAtStart = (cat(), true);

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }

}  // namespace

// These accessors return references into the static catalogue, so callers may keep them while the
// program runs and must not free them.
const eth::abi::ABI& ContentSpaceABI() { return cat().contentSpace; }
const eth::abi::ABI& LibraryABI() { return cat().library; }
const eth::abi::ABI& LibraryABIV2() { return cat().libraryV2; }
const eth::abi::ABI& NodeABI() { return cat().node; }
const eth::abi::ABI& AccessWalletABI() { return cat().accessWallet; }
const eth::abi::ABI& ContentFactoryABI() { return cat().contentFactory; }
const eth::abi::ABI& GroupABI() { return cat().group; }
const eth::abi::ABI& EditableABI() { return cat().editable; }
const eth::abi::ABI& EditableABIV2() { return cat().editableV2; }
const eth::abi::ABI& TenantABI() { return cat().tenant; }
const eth::abi::ABI& TradableABI() { return cat().tradable; }

const std::vector<ContractInfo>& ContractsInfo() { return cat().contracts; }

// The match is case-sensitive, unlike FindEventByName. ev points into the local parse, so the id
// is returned by value.
errors::Result<eth::Hash> GetABIEventIdByName(std::string_view abiJson, std::string_view name) {
  auto a = eth::abi::parseJSON(abiJson);
  if (!a) return failText(a.error().message);
  const eth::abi::Event* ev = a->event(name);
  if (!ev) return failText("could not find event in ABI: " + std::string(name));
  return ev->id;
}

namespace {

// Returns the unpacked value at position index as an address. The size check comes first because
// indexing past the end of the vector would be undefined.
errors::Result<eth::Address> firstAddress(const eth::abi::ABI& abi, std::string_view event, const eth::Log& log,
                                          size_t index = 0) {
  auto vals = abi.unpackLog(event, log.topics, log.data);
  if (!vals) return failText(vals.error().message);
  if (vals->size() <= index) return failText("abi: event " + std::string(event) + " has too few inputs");
  return (*vals)[index].asAddress();
}

// R is the event struct to return, and fill stores the address in it, since the address field has
// a different name in each struct.
template <class R, class Fill>
errors::Result<R> findAndUnpack(const std::vector<eth::Log>& logs, std::string_view event, Fill fill) {
  auto id = GetABIEventIdByName(cb::BaseContentSpaceABIJSON, event);
  if (!id) return std::unexpected(id.error());
  for (const auto& l : logs) {
    // topics[0] carries the event id. Logs without topics are skipped before that element is read.
    if (l.topics.empty() || l.topics[0] != *id) continue;
    auto a = firstAddress(ContentSpaceABI(), event, l);
    // The first log with the right id decides the result: if it cannot be decoded, the error is
    // returned and later logs are not tried.
    if (!a) return std::unexpected(a.error());
    R r;
    fill(r, *a);
    return r;
  }
  return failText(std::string(event) + " event not found");
}

}  // namespace

// Takes a log the caller has already picked and passes it straight to the decoder, without the
// search by id that FindAndUnpackCreateLibrary does.
errors::Result<cb::BaseContentSpaceCreateLibrary> UnpackCreateLibrary(const eth::Log& log) {
  auto a = firstAddress(ContentSpaceABI(), "CreateLibrary", log);
  if (!a) return std::unexpected(a.error());
  cb::BaseContentSpaceCreateLibrary r;
  r.LibraryAddress = *a;
  return r;
}

errors::Result<cb::BaseContentSpaceCreateLibrary> FindAndUnpackCreateLibrary(const std::vector<eth::Log>& logs) {
  return findAndUnpack<cb::BaseContentSpaceCreateLibrary>(
      logs, "CreateLibrary", [](auto& r, const eth::Address& a) { r.LibraryAddress = a; });
}

errors::Result<cb::BaseContentSpaceCreateGroup> FindAndUnpackCreateGroup(const std::vector<eth::Log>& logs) {
  return findAndUnpack<cb::BaseContentSpaceCreateGroup>(logs, "CreateGroup",
                                                        [](auto& r, const eth::Address& a) { r.GroupAddress = a; });
}

errors::Result<cb::BaseLibraryContentObjectCreated> UnpackContentObjectCreated(const eth::Log& log) {
  auto vals = LibraryABI().unpackLog("ContentObjectCreated", log.topics, log.data);
  if (!vals) return failText(vals.error().message);
  // The three addresses are read by position, so fewer than three values is an error; further
  // values would be ignored.
  if (vals->size() < 3) return failText("abi: event ContentObjectCreated has too few inputs");
  cb::BaseLibraryContentObjectCreated r;
  r.ContentAddress = (*vals)[0].asAddress();
  r.ContentType = (*vals)[1].asAddress();
  r.SpaceAddress = (*vals)[2].asAddress();
  return r;
}

namespace catalogue_detail {

// Counts the single-character insertions, deletions and substitutions that turn a into b, keeping
// two rows of the table instead of all of them. At the start of round i, prev[j] is the distance
// between the first i-1 characters of a and the first j of b.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Reaching j characters from an empty string takes j insertions. With a empty the main loop is
  // skipped and the result is b.size().
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // The finished row becomes prev for the next round, which is why the answer is read from prev
    // and not from cur.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Expects lower-cased input, because the keys are lower-cased, and returns the key rather than the
// declared spelling. Among equally close keys the map's unspecified order decides.
std::string findClosetEventName(std::string_view lname) {
  size_t best = 2147483647;
  std::string out;
  for (const auto& [k, _] : cat().events) {
    size_t d = levenshtein(lname, k);
    if (d < best) {
      best = d;
      out = k;
    }
  }
  return out;
}

// Compares in lower case but returns the table's spelling: "baselibary" is one insertion from
// "baselibrary" and yields "BaseLibrary". The strict comparison lets the earlier row win a tie.
std::string findClosetContractName(std::string_view name) {
  const std::string lname = lower(name);
  size_t best = 2147483647;
  std::string out;
  for (const auto& ci : cat().contracts) {
    size_t d = levenshtein(lname, lower(ci.Name));
    if (d < best) {
      best = d;
      out = ci.Name;
    }
  }
  return out;
}

}  // namespace catalogue_detail

errors::Result<EventLookup> FindEventByName(std::string_view eventName, std::string_view contractName) {
  const std::string lname = lower(eventName);
  auto it = cat().events.find(lname);
  if (it == cat().events.end())
    return failText("event name '" + lname + "' not found. perhaps you meant '" +
                    catalogue_detail::findClosetEventName(lname) + "'");
  if (contractName.empty()) return EventLookup{it->second.name, it->second.cis};
  const std::string lcontract = lower(contractName);
  // Only rows that declare the event are candidates, while the suggestion below draws on the whole
  // table. Asking for CreateLibrary in BaseLibrary thus fails and suggests "BaseLibrary" itself,
  // at distance 0.
  for (const auto& ci : it->second.cis)
    if (lower(ci.Name) == lcontract) return EventLookup{it->second.name, {ci}};
  return failText("contract name '" + lcontract + "' not found. perhaps you meant '" +
                  catalogue_detail::findClosetContractName(contractName) + "'");
}

}  // namespace vyn::server::trans
