/*
 * Maps, enlarges and wipes the pages behind Memory, and hands out one instance per thread and call
 * depth. memoryForDepth() does not clear what it returns, so a new frame's zeros depend on clear()
 * having run after the previous one.
 */
#include "eth/vm/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace eth::vm {

namespace {
constexpr uint64_t kMinMapping = uint64_t(64) << 10;

uint64_t pageSize() {
  static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
  return size;
}
uint64_t roundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }
}  // namespace

Memory::~Memory() {
  if (data_) ::munmap(data_, capacity_);
}

void Memory::reserve(uint64_t n) {
  // Doubling keeps remaps rare: with 4 KiB pages, growing from 64 KiB to 65568 bytes rounds to
  // 69632, but 131072 wins.
  const uint64_t want = std::max({roundUp(n, pageSize()), capacity_ * 2, kMinMapping});
  void* p;
  if (!data_) {
    p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  } else {
    p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  }
  // Throwing before the members change leaves the old mapping owned and intact when mremap fails.
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  capacity_ = want;
}

void Memory::clear() {
  if (size_ == 0) return;
  if (size_ <= kKeepBytes) {
    std::memset(data_, 0, size_);
  } else {
    // MADV_DONTNEED on private anonymous pages frees them; they read zero when touched again.
    std::memset(data_, 0, kKeepBytes);
    ::madvise(data_ + kKeepBytes, roundUp(size_, pageSize()) - kKeepBytes, MADV_DONTNEED);
  }
  size_ = 0;
}

Memory& memoryForDepth(int depth) {
  thread_local std::vector<std::unique_ptr<Memory>> pool;  // pointers: frames below keep their references
  // Depths skipped over stay null until first asked for.
  if (size_t(depth) >= pool.size()) pool.resize(size_t(depth) + 1);
  auto& m = pool[size_t(depth)];
  if (!m) m = std::make_unique<Memory>();
  return *m;
}

}  // namespace eth::vm
