#pragma once
// The accounts of a chain with their balances: every address that sent or received a transaction in blocks
// 0 to the latest, in the order first seen, with its balance in ether, largest first. Blocks and balances are
// read from the node's standard JSON-RPC endpoint in batch calls of batchSize requests each.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/errors/errors.hpp"

namespace vyn::server::ethxplorer {

// One account of the listing.
struct AcctBalance {
  std::string Account;  // checksummed (EIP-55) "0x" text
  double Balance = 0;   // ether
  // "<account>: <balance>" with the balance in the shortest float form.
  std::string String() const;
};

// Progress of a listing: the stage ("blocks", "balances"), the items done and the stage's total.
using BalanceProgress = std::function<void(std::string_view stage, uint64_t done, uint64_t total)>;

class AccountBalanceSet {
 public:
  AccountBalanceSet(std::string ethurl, uint64_t batchSize) : ethurl_(std::move(ethurl)), batchSize_(batchSize) {}
  void SetProgress(BalanceProgress p) { progress_ = std::move(p); }

  // The accounts sorted by balance, largest first (equal balances in no particular order). Fails on the
  // first failed batch call or failed answer within one; nothing is returned then.
  errors::Result<std::vector<AcctBalance>> ListAccountBalance();

  // The accounts found so far, in the order first seen.
  const std::vector<std::string>& Accounts() const { return accts_; }

 private:
  errors::Result<uint64_t> getLatestBlock();
  void addAccount(const std::string& checksummed);

  std::string ethurl_;
  uint64_t batchSize_;
  BalanceProgress progress_;
  std::vector<std::string> accts_;
  std::unordered_set<std::string> acctsExists_;
};

// Block numbers as the JSON-RPC methods take them: "0x" and lower-case hexadecimal without leading zeros.
std::string blockNumberArg(uint64_t n);

// The [first, last] ranges of consecutive batches of batchSize over 0..n-1 (n items), the last holding the
// rest.
std::vector<std::pair<uint64_t, uint64_t>> batchRanges(uint64_t n, uint64_t batchSize);

}  // namespace vyn::server::ethxplorer
