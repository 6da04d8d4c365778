// The transaction journal as a node finds it at start: the input is the file. What loads must survive a
// rotation: written back whole and loaded again, it gives the same transactions in the same order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "eth/common/test_fixtures.hpp"
#include "eth/core/tx_journal.hpp"

namespace {

std::vector<eth::Bytes> encoded(const std::vector<eth::Transaction>& txs) {
  std::vector<eth::Bytes> out;
  for (const auto& tx : txs) out.push_back(tx.encode());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static eth::testing::TempDir dir("tx-journal-fuzz");
  const auto path = dir.path() / "transactions.rlp";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!f) std::abort();
  }
  eth::core::TxJournal journal(path);
  auto txs = journal.load();
  if (!txs) return 0;
  if (!journal.rotate(*txs)) std::abort();
  auto again = eth::core::TxJournal(path).load();
  if (!again || encoded(*again) != encoded(*txs)) std::abort();
  return 0;
}
