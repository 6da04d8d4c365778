/*
 * Asks the daemon about tenants and libraries over JSON-RPC and turns its replies into typed ids.
 * Each public function sends its request through CallRpcUrl, checks the shape of the reply with
 * member, textList and count, and parses the id text. An absent or null member counts as an empty
 * list or zero, while a member of the wrong type makes the whole call fail. Nothing is kept
 * between calls; caching is left to the caller.
 */
#include "src/cmd/tenant_lookups.hpp"

#include <cmath>

#include "src/log/log.hpp"
#include "src/server/trans/rpc_url.hpp"

namespace vyn::cmd {

namespace {

using util::jsonutil::GoValue;

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

GoValue text(std::string s) { return util::jsonutil::StringValue(std::move(s)); }
// The number is passed on as decimal text, so a large uint64_t loses no digits on the way through
// a double.
GoValue number(uint64_t n) { return util::jsonutil::NumberValue(std::to_string(n)); }

// A member of a JSON object, its name matched without regard to case.
const GoValue* member(const GoValue& v, std::string_view name) {
  // A value that is not an object looks the same as one lacking the member.
  if (v.kind != GoValue::Kind::Map) return nullptr;
  // Should two names differ only in case, the first in stored order wins.
  for (const auto& [k, m] : v.members)
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &m;
  return nullptr;
}

// An empty optional means the wrong shape, and an empty list means there is nothing to list. One
// item that is not text rejects the whole list.
std::optional<std::vector<std::string>> textList(const GoValue* v) {
  if (!v || v->isNull()) return std::vector<std::string>{};
  if (v->kind != GoValue::Kind::List) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& i : v->items) {
    if (i.kind != GoValue::Kind::String) return std::nullopt;
    out.push_back(i.text);
  }
  return out;
}

std::optional<uint64_t> count(const GoValue* v) {
  if (!v || v->isNull()) return 0;
  if (v->kind != GoValue::Kind::Number) return std::nullopt;
  // Read as a double, so forms such as 1e3 are accepted as 1000 and a fraction is cut off: 12.7
  // gives 12. Negative and non-finite values are refused.
  double d = std::strtod(v->text.c_str(), nullptr);
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return uint64_t(d);
}

// Shared by the usage and context lookups, which differ in the method called and in the message
// for a reply that is not text. The result has three outcomes: an error, no library, or the
// library's id.
errors::Result<std::optional<format::id::ID>> libraryOf(const std::string& ethurl, const char* method,
                                                        const format::id::ID& spaceId, const format::id::ID& tenantId,
                                                        const char* notText) {
  auto r = server::trans::CallRpcUrl(ethurl, method, {text(spaceId.String()), text(tenantId.String())});
  if (!r) return std::unexpected(r.error());
  if (!*r || (*r)->kind != GoValue::Kind::String) return fail(notText);
  // Empty text is the daemon's way of saying that the tenant has no such library, so it is not
  // parsed as an id.
  if ((*r)->text.empty()) return std::optional<format::id::ID>();
  auto id = format::id::Parse((*r)->text);
  if (!id) return std::unexpected(id.error());
  return std::optional<format::id::ID>(*id);
}

}  // namespace

errors::Result<std::optional<format::id::ID>> daemonTenantUsageLibrary(const std::string& ethurl,
                                                                       const format::id::ID& spaceId,
                                                                       const format::id::ID& tenantId) {
  return libraryOf(ethurl, "vyn_getTenantUsageMapping", spaceId, tenantId, "invalid return data");
}

errors::Result<std::optional<format::id::ID>> daemonTenantContextLibrary(const std::string& ethurl,
                                                                         const format::id::ID& spaceId,
                                                                         const format::id::ID& tenantId) {
  return libraryOf(ethurl, "vyn_getTenantContextMapping", spaceId, tenantId,
                   "invalid getTenantContextMapping API result - expected string");
}

errors::Result<std::vector<format::id::ID>> daemonLibraryObjectIds(const std::string& ethurl,
                                                                   const format::id::ID& spaceId,
                                                                   const format::id::ID& libId) {
  auto r = server::trans::CallRpcUrl(ethurl, "vyn_getContentObjectsFull",
                                     {text(spaceId.String()), text(libId.String()), text(""), number(0), number(10000)});
  if (!r) return std::unexpected(r.error());
  if (!*r || (*r)->kind != GoValue::Kind::Map) return fail("invalid getContentObjectsFull API result - expected an object");
  auto ids = textList(member(**r, "CobjIdStrs"));
  // An object with neither member passes and gives no ids; a member that is present must have the
  // right type.
  if (!ids || !count(member(**r, "TotalCnt"))) return fail("invalid getContentObjectsFull API result");
  std::vector<format::id::ID> out;
  for (const auto& s : *ids) {
    auto id = format::id::Parse(s);
    // One id that does not parse fails the call, so the caller never gets a shortened list.
    if (!id) return std::unexpected(id.error());
    out.push_back(*id);
  }
  return out;
}

// Reads page after page until the offset reaches the total. With 250000 mappings the offsets asked
// for are 0, 100000 and 200000, and the loop ends at 250000.
std::pair<std::map<std::string, format::id::ID>, errors::Err> daemonLibraryTenantMap(const std::string& ethurl,
                                                                                     const format::id::ID& spaceId) {
  constexpr uint64_t kPage = 100000;
  std::map<std::string, format::id::ID> out;
  uint64_t offset = 0, expected = 0;
  bool first = true;
  while (true) {
    auto r = server::trans::CallRpcUrl(ethurl, "vyn_getTenantLibraryMappings",
                                       {text(spaceId.String()), number(offset), number(kPage)});
    if (!r) return {std::move(out), r.error()};
    // Fresh for each page, so a reply that is not an object leaves them empty and fails the check
    // below.
    std::optional<std::vector<std::string>> libs, tenants;
    std::optional<uint64_t> total;
    if (*r && (*r)->kind == GoValue::Kind::Map) {
      libs = textList(member(**r, "LibIdStrs"));
      tenants = textList(member(**r, "TenantIdStrs"));
      total = count(member(**r, "TotalCnt"));
    }
    // The two lists are paired by index and must be equally long. An empty page with a nonzero
    // total is refused too, since the offset would then stand still and the loop would not end.
    if (!libs || !tenants || !total || libs->size() != tenants->size() || (*total != 0 && libs->empty()))
      return {std::move(out), errors::Str("invalid getTenantLibraryMappings API return structure: possible error <nil>")};
    for (size_t i = 0; i < libs->size(); ++i) {
      auto t = format::id::Parse((*tenants)[i]);
      if (!t) return {std::move(out), t.error()};
      // The library text stays as the daemon sent it and only the tenant is parsed. A library
      // listed twice keeps its last tenant.
      out.insert_or_assign((*libs)[i], *t);
    }
    if (first) expected = *total;
    first = false;
    // Advances by what was received, so a page shorter than kPage skips nothing.
    offset += libs->size();
    if (offset >= *total) {
      // Compares with the first page's total. Repeated libraries, or a total that changes between
      // pages, can cause a difference; it is logged and the map is still returned.
      if (out.size() != expected)
        log::Default().Warn("should not happen - expected count does not match actual", "expected", expected, "actual",
                            out.size());
      return {std::move(out), nullptr};
    }
  }
}

}  // namespace vyn::cmd
