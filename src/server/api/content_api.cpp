/*
 * Answers content queries from two sources: the index database for a space's objects and
 * libraries, and contract calls for an object's version hashes and a contract's version string.
 * Each query parses its text ids first and returns the parse error before touching its source.
 * Object listings are paged by the index and can be answered as not modified through an ETag,
 * while version listings are gathered whole from the contract, sorted and then cut to the
 * requested page. The ToJson methods write the two result types by hand.
 */
#include "src/server/api/content_api.hpp"

#include <algorithm>
#include <limits>

#include "src/contracts/build/Editable.hpp"
#include "src/contracts/build/Ownable.hpp"
#include "src/ethutils/bounds.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::api {

namespace id = format::id;
namespace cb = contracts::build;

namespace {

// Builds a JSON array of strings; appendQuoted writes each element as a quoted string, and an
// empty vector gives [].
std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    util::jsonutil::appendQuoted(out, v[i]);
  }
  return out + "]";
}

// Carries only the message of a chain error over into this API's error type.
errors::Err chainErr(const eth::Error& e) { return errors::Str(e.message); }

}  // namespace

// CobjIdStrs is null when no listing was made and [] when the listing was empty, so a client can
// tell the two apart. CobjHashStrs and NotModified are left out when empty or false.
std::string ContentObjectsResult::ToJson() const {
  std::string out = "{\"CobjIdStrs\":" + (CobjIdStrs ? list(*CobjIdStrs) : std::string("null"));
  out += ",\"TotalCnt\":" + std::to_string(TotalCnt);
  if (!CobjHashStrs.empty()) out += ",\"CobjHashStrs\":" + list(CobjHashStrs);
  out += ",\"ETag\":" + util::jsonutil::quote(ETag);
  if (NotModified) out += ",\"NotModified\":true";
  return out + "}";
}

// TotalCnt counts the whole history, so it can be larger than the number of hashes in this page.
std::string ContentVersionsResult::ToJson() const {
  return "{\"HashStrs\":" + list(HashStrs) + ",\"TotalCnt\":" + std::to_string(TotalCnt) + "}";
}

errors::Result<ContentObjectsResult> ContentObjectsIfModified(vyn_db::IndexDB& idx, const std::string& spaceText,
                                                              const std::string& libText,
                                                              const std::function<errors::Result<bool>()>& libAccess,
                                                              uint64_t offset, uint64_t max, bool includeLatest,
                                                              const std::string& etag) {
  auto space = id::Parse(spaceText);
  if (!space) return std::unexpected(space.error());
  auto lib = id::Parse(libText);
  if (!lib) return std::unexpected(lib.error());
  ContentObjectsResult out;
  // An empty libAccess skips the check. A failed check is returned as an error, while a denial is
  // a successful result without ids, and in both cases the index is not read.
  if (libAccess) {
    auto ok = libAccess();
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) {
      out.NotModified = etag.empty();
      return out;
    }
  }
  // max is capped at kMaxPage, so a caller asking for more gets a shorter page and has to continue
  // by offset.
  auto page = idx.GetContentObjsIfModified(*space, *lib, offset, std::min(max, kMaxPage), includeLatest, etag);
  if (!page) return std::unexpected(page.error());
  if (page->notModified) {
    out.NotModified = true;
    out.ETag = etag;
    out.TotalCnt = page->total;
    return out;
  }
  // Engaged even when the page has no ids, so that the JSON shows [] and not null.
  out.CobjIdStrs.emplace();
  for (const auto& q : page->ids) out.CobjIdStrs->push_back(q.String());
  // A nil hash becomes an empty string instead of being skipped, which keeps the later hashes at
  // their positions in page->latest.
  if (includeLatest)
    for (const auto& h : page->latest) out.CobjHashStrs.push_back(format::hash::IsNil(h) ? std::string() : h->String());
  out.TotalCnt = page->total;
  out.ETag = page->etag;
  return out;
}

errors::Result<std::vector<std::string>> SpaceLibraries(vyn_db::IndexDB& idx, const std::string& spaceText) {
  auto space = id::Parse(spaceText);
  if (!space) return std::unexpected(space.error());
  std::vector<std::string> out;
  std::optional<eth::Bytes> marker;
  // The first request carries no marker; each later one passes the marker of the page before,
  // until a page comes without one.
  do {
    auto page = idx.GetLibraries(*space, marker, 1000);
    if (!page) return std::unexpected(page.error());
    for (const auto& l : page->ids) out.push_back(l.String());
    marker = page->next;
    // Refused only when more pages remain. A listing that reaches kMaxLibraries exactly on its
    // last page is still returned.
    if (out.size() >= kMaxLibraries && marker)
      return std::unexpected(errors::Str("too many libraries to list: more than " + std::to_string(kMaxLibraries)));
  } while (marker);
  return out;
}

errors::Result<ContentVersionsResult> ContentVersions(const trans::ClientPtr& client, const std::string& qidText,
                                                      uint64_t offset, uint64_t max) {
  auto qid = id::Parse(qidText);
  if (!qid) return std::unexpected(qid.error());
  eth::Address addr;
  const auto payload = qid->Bytes();
  // The address is the last 20 bytes of the id's payload: of 32 bytes, those from 12 to 31. A
  // shorter payload is aligned to the end, so 18 bytes are written from position 2.
  const size_t n = std::min<size_t>(payload.size(), 20);
  std::copy(payload.end() - n, payload.end(), addr.begin() + (20 - n));
  auto ed = cb::NewEditable(addr, client);
  if (!ed) return std::unexpected(chainErr(ed.error()));

  struct Entry {
    std::string hash;
    int64_t ts;
  };
  std::vector<Entry> entries;
  auto current = ed->ObjectHash(nullptr);
  if (current.err) return std::unexpected(chainErr(*current.err));
  // The current hash gets the largest time stamp so that the descending sort puts it ahead of the
  // past versions. An empty hash adds no entry and is not counted.
  if (!current.value.empty()) entries.push_back({current.value, std::numeric_limits<int64_t>::max()});
  auto count = ed->CountVersionHashes(nullptr);
  if (count.err) return std::unexpected(chainErr(*count.err));
  const uint64_t cnt = count.value.sign() < 0 ? 0 : count.value.toUint64();
  ContentVersionsResult out;
  out.TotalCnt = cnt + entries.size();
  // An offset past the end returns the total with no hashes, before any version entry is fetched.
  if (offset >= out.TotalCnt) return out;
  if (cnt > ethutils::kMaxListEntries)
    return std::unexpected(errors::Str("version history too long to list: " + std::to_string(cnt) + " entries"));
  // Every entry is fetched, at two contract calls each, whatever offset and max are, because the
  // order is known only once all time stamps are. The kMaxListEntries check above bounds this
  // loop.
  for (uint64_t i = 0; i < cnt; ++i) {
    auto h = ed->VersionHashes(nullptr, eth::BigInt(i));
    if (h.err) return std::unexpected(chainErr(*h.err));
    auto t = ed->VersionTimestamp(nullptr, eth::BigInt(i));
    if (t.err) return std::unexpected(chainErr(*t.err));
    entries.push_back({h.value, int64_t(t.value.toUint64())});
  }
  // Newest first; entries with equal time stamps keep the contract's order. With a current hash
  // and three past ones, offset 1 and max 2 give the two newest past versions.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.ts > b.ts; });
  for (uint64_t i = offset; i < entries.size() && out.HashStrs.size() < max; ++i) out.HashStrs.push_back(entries[i].hash);
  return out;
}

errors::Result<std::string> ContractVersion(const trans::ClientPtr& client, const std::string& contractId) {
  auto cid = id::Parse(contractId);
  if (!cid) return std::unexpected(cid.error());
  auto addr = ethutils::IdToAddress(*cid);
  if (!addr) return std::unexpected(addr.error());
  auto own = cb::NewOwnable(*addr, client);
  if (!own) return std::unexpected(chainErr(own.error()));
  auto v = own->Version(nullptr);
  if (v.err) return std::unexpected(chainErr(*v.err));
  // Strips zero bytes from both ends and keeps those in between: 0, 0, 'v', '1', 0 gives "v1".
  // When all bytes are zero, b runs up to e and the result is an empty string.
  size_t b = 0, e = v.value.size();
  while (b < e && v.value[b] == 0) ++b;
  while (e > b && v.value[e - 1] == 0) --e;
  return std::string(v.value.begin() + b, v.value.begin() + e);
}

}  // namespace vyn::server::api
