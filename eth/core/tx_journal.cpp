/*
 * Keeps transactions in one file as RLP items laid end to end, each item's own length marking
 * where the next begins. Loading reads the path directly, while inserting needs the append
 * descriptor that only rotation opens. At start, load therefore comes first, then a rotation,
 * since rotating replaces the old contents.
 */
#include "eth/core/tx_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "eth/common/file.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::core {

namespace {

bool writeAll(int fd, BytesView b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part: of 100 bytes it may accept 60, and the next pass sends the
    // remaining 40.
    off += size_t(n);
  }
  return true;
}

}  // namespace

TxJournal::~TxJournal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<Transaction>> TxJournal::load() const {
  std::vector<Transaction> out;
  auto data = readWholeFile(path_);
  if (!data) {
    if (data.error().is(ErrorKind::NotFound)) return out;
    return std::unexpected(data.error());
  }
  BytesView rest = asBytes(*data);
  while (!rest.empty()) {
    BytesView next;
    auto item = rlp::readItem(rest, &next);
    if (!item) break;  // cut short by a crash: the rest is lost, what came before is kept
    auto tx = Transaction::decode(item->raw);
    // A complete item that does not decode as a transaction is skipped, and reading goes on after
    // it.
    if (tx) out.push_back(std::move(*tx));
    rest = next;
  }
  return out;
}

Result<void> TxJournal::rotate(const std::vector<Transaction>& txs) {
  std::string tmp = path_.string() + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create " + tmp + ": " + std::strerror(errno));
  bool ok = true;
  for (auto& tx : txs) ok = ok && writeAll(fd, tx.encode());
  // Synced before the rename, so the final name does not come to point at data not yet on disk.
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail("write " + path_.string() + ": " + std::strerror(err ? err : EIO));
  }
  // The old descriptor still refers to the replaced file, where further appends would be lost.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return fail("open " + path_.string() + ": " + std::strerror(errno));
  appended_ = 0;
  return {};
}

Result<void> TxJournal::insert(const Transaction& tx) {
  if (fd_ < 0) return fail("transaction journal not open");
  // One write per record: after it returns the record is in the file, whatever happens to the process.
  if (!writeAll(fd_, tx.encode())) return fail("write " + path_.string() + ": " + std::strerror(errno));
  ++appended_;
  return {};
}

}  // namespace eth::core
