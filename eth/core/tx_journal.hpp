#pragma once
// The journal of the transactions a node accepted from its own clients: one file of RLP-encoded transactions,
// one after another. Each is appended (written through to the file) before its sender is told it was
// accepted, so a crash or kill of the process loses none; the pool reads them back at start.
//
// A record cut short by a crash ends the reading (what precedes it is kept). The file is rewritten from time to
// time with what the pool still holds: whole, under a temporary name, then renamed into place.
#include <filesystem>
#include <vector>

#include "eth/common/error.hpp"
#include "eth/types/transaction.hpp"

namespace eth::core {

class TxJournal {
 public:
  explicit TxJournal(std::filesystem::path path) : path_(std::move(path)) {}
  ~TxJournal();
  TxJournal(const TxJournal&) = delete;
  TxJournal& operator=(const TxJournal&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The whole transactions of the file, in order (none when it does not exist).
  Result<std::vector<Transaction>> load() const;
  // Replaces the file with txs and keeps it open for appending.
  Result<void> rotate(const std::vector<Transaction>& txs);
  // Appends one transaction.
  Result<void> insert(const Transaction& tx);
  // Transactions appended since the last rotation.
  size_t appended() const { return appended_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  size_t appended_ = 0;
};

}  // namespace eth::core
