#pragma once
// The choice of versions that pruning deletes (TransactionManager::DeleteVersions).
#include <cstdint>
#include <string>
#include <vector>

namespace vyn::server::trans {

// The newest versions (by time stamp) that pruning keeps, and the deletions sent per batch.
inline constexpr size_t KeepVersions = 10;
inline constexpr size_t VersionDeleteBatch = 100;

// One version of an editable object: its hash, its time stamp and its index in the contract's list.
struct VersionEntry {
  std::string hash;
  int64_t timestamp = 0;
  int64_t ord = 0;
};

// The versions to delete: all but the KeepVersions newest by time stamp, in ascending index order. Versions
// with equal time stamps have no defined order among themselves.
std::vector<VersionEntry> VersionsToDelete(std::vector<VersionEntry> versions);

}  // namespace vyn::server::trans
