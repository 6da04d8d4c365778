#pragma once
// The content API's work, apart from the RPC layer: pages of a library's content objects from the content
// index with the library's etag, the libraries of a space, and an object's version history read from the
// chain. Lists are bounded: a page holds at most kMaxPage entries, a space's libraries are read up to
// kMaxLibraries and a version history up to ethutils::kMaxListEntries entries.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/vyn_db/index_db.hpp"

namespace vyn::server::api {

inline constexpr uint64_t kMaxPage = 10000;
inline constexpr size_t kMaxLibraries = 100000;

struct ContentObjectsResult {
  std::optional<std::vector<std::string>> CobjIdStrs;  // none: no page
  uint64_t TotalCnt = 0;
  std::vector<std::string> CobjHashStrs;  // written only when not empty
  std::string ETag;
  bool NotModified = false;  // written only when true

  std::string ToJson() const;
};

struct ContentVersionsResult {
  std::vector<std::string> HashStrs;
  uint64_t TotalCnt = 0;

  std::string ToJson() const;
};

// libAccess: none when no user was given; else whether the user may see the library.
errors::Result<ContentObjectsResult> ContentObjectsIfModified(vyn_db::IndexDB& idx, const std::string& spaceText,
                                                              const std::string& libText,
                                                              const std::function<errors::Result<bool>()>& libAccess,
                                                              uint64_t offset, uint64_t max, bool includeLatest,
                                                              const std::string& etag);

// Every library id text of the space, in index order.
errors::Result<std::vector<std::string>> SpaceLibraries(vyn_db::IndexDB& idx, const std::string& spaceText);

// The version hashes of a content object, the current hash first, then newest first.
errors::Result<ContentVersionsResult> ContentVersions(const trans::ClientPtr& client, const std::string& qidText,
                                                      uint64_t offset, uint64_t max);

// The version text of a contract: its 32 version bytes without the zero bytes at either end.
errors::Result<std::string> ContractVersion(const trans::ClientPtr& client, const std::string& contractId);

}  // namespace vyn::server::api
