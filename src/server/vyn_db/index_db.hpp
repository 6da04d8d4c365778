#pragma once
// IndexDB: the node's local content index in "vyn-data". Key layouts (space, library and content stand for the
// 20-byte payload of that identifier, which is the contract address):
//
//   "LIDX" space 0x00 library    45 bytes   empty, or library metadata as a JSON object of strings
//   "CIDX" library 0x00 content  45 bytes   empty
//   "XIDX" content               24 bytes   one byte: the code of the removed identifier (4)
//   "LETG" library               24 bytes   etag text "<block hash>-<random 31-bit number>"
//   <content id text>            varies     content info as JSON {"lid","qid","latest"}
//
// The contract-event handlers feed it; a validation run replays past creation events with `validate` set,
// which refuses to index again what was deleted and logs less. Read-modify-write sequences are not atomic:
// callers that need that keep their own locks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/server/vyn_db/store.hpp"

namespace vyn::server::vyn_db {

inline constexpr std::string_view LibIdxPrefix = "LIDX";
inline constexpr std::string_view CobjIdxPrefix = "CIDX";
inline constexpr std::string_view DelPrefix = "XIDX";
inline constexpr std::string_view LibETagPrefix = "LETG";
inline constexpr size_t idxKeyLength = kPrefixLength + 41;
inline constexpr size_t LibKeyLength = idxKeyLength;
inline constexpr size_t CobjKeyLength = idxKeyLength;
inline constexpr size_t DelKeyLength = kPrefixLength + 20;

// Passed as the library of a content-info update: keep the stored one.
const format::id::ID& unknownID();
// Passed as the latest version of a content-info update: keep the stored one. Any hash of type 0 counts
// as this sentinel; a null hash is a value (it clears the stored one).
const format::hash::Ref& unknownHash();

using Meta = std::map<std::string, std::string>;

struct ContentInfo {
  format::id::ID LID;           // "lid", left out when empty
  format::id::ID QID;           // "qid", left out when empty
  format::hash::Ref Latest;     // "latest", left out when none

  std::string MarshalJSON() const;
  static errors::Result<ContentInfo> UnmarshalJSON(std::string_view json);
};

// The result of a positional listing of a library's content.
struct ContentPage {
  std::vector<format::id::ID> ids;
  std::vector<format::hash::Ref> latest;  // with includeLatest: one per id (null when unknown)
  uint64_t total = 0;
  std::string etag;
  bool notModified = false;
};

class IndexDB : public Store {
 public:
  using Store::Store;

  errors::Result<bool> PutLibrary(const format::id::ID& space, const format::id::ID& lib, bool validate);
  errors::Result<bool> PutLibraryMeta(const format::id::ID& space, const format::id::ID& lib, const Meta& meta);
  // Visits every library entry in key order; the visitor answers whether to go on.
  using LibraryVisitor = std::function<errors::Result<bool>(const format::id::ID& space, const format::id::ID& lib,
                                                            const Meta& meta)>;
  errors::Result<void> VisitAllLibraries(const LibraryVisitor& visit);

  errors::Result<bool> PutContent(const format::id::ID& lib, const format::id::ID& qid, const eth::Hash& block,
                                  bool validate);
  errors::Result<bool> RemoveContent(const format::id::ID& lib, const format::id::ID& qid, const eth::Hash& block,
                                     bool validate);
  errors::Result<bool> UpdateContentInfo(const format::id::ID& qid, const format::id::ID& lib,
                                         const format::hash::Ref& latest, const eth::Hash& block, bool validate);
  errors::Result<bool> PutLatestVersion(const format::id::ID& qid, const format::hash::Ref& latest,
                                        const eth::Hash& block, bool validate) {
    return UpdateContentInfo(qid, unknownID(), latest, block, validate);
  }
  // For a chain reorganisation that took the creation or deletion of an entry off the canonical chain:
  //   ForgetContent  removes the content's entry and info without a delete marker (the object may come
  //                  back on the new branch); false when there was no entry;
  //   ForgetLibrary  removes the library's entry (its content entries stay); false when there was none;
  //   ClearDeleted   removes the delete marker of an address; false when there was none.
  errors::Result<bool> ForgetContent(const format::id::ID& lib, const format::id::ID& qid, const eth::Hash& block);
  errors::Result<bool> ForgetLibrary(const format::id::ID& space, const format::id::ID& lib);
  errors::Result<bool> ClearDeleted(const eth::Address& addr);
  // None when the content has no info.
  errors::Result<std::optional<ContentInfo>> GetContentInfo(const format::id::ID& qid);
  errors::Result<bool> CheckAddressDeleted(const eth::Address& addr);

  // Up to max libraries of the space from the marker on (a full entry key; none: from the first), and the key
  // of the next entry when there is one.
  struct LibraryPage {
    std::vector<format::id::ID> ids;
    std::optional<eth::Bytes> next;
  };
  errors::Result<LibraryPage> GetLibraries(const format::id::ID& space, const std::optional<eth::Bytes>& marker,
                                           int max);
  // Positional pages of a library's content; the space takes no part.
  errors::Result<ContentPage> GetContentObjs(const format::id::ID& space, const format::id::ID& lib, uint64_t offset,
                                             uint64_t max);
  errors::Result<ContentPage> GetContentObjsIfModified(const format::id::ID& space, const format::id::ID& lib,
                                                       uint64_t offset, uint64_t max, bool includeLatest,
                                                       const std::string& etag);

  uint32_t ContentPuts() const { return cntContentPut_.load(); }
  uint32_t ContentRemoves() const { return cntContentRemove_.load(); }

  // Key helpers (exposed for tests and tools).
  static eth::Bytes makeIdxKeyPrefix(const format::id::ID& parent);
  static errors::Result<std::pair<format::id::ID, format::id::ID>> crackIdxKey(eth::BytesView key,
                                                                               format::id::Code parent,
                                                                               format::id::Code child);

 private:
  errors::Result<std::pair<eth::Bytes, bool>> putLibPreamble(const format::id::ID& space, const format::id::ID& lib);
  errors::Result<void> updateLibEtag(const format::id::ID& lib, const eth::Hash& block);
  errors::Result<ContentPage> listContent(const format::id::ID& lib, uint64_t offset, uint64_t max);

  std::atomic<uint32_t> cntContentPut_{0}, cntContentRemove_{0}, cntContentDup_{0};
};

}  // namespace vyn::server::vyn_db
