#pragma once
// The memory of one call frame. It grows in place: its bytes live in a mapping of anonymous pages that
// the kernel moves to a larger address range when it must (no copy), and pages are committed only when
// first touched. Each call depth of a thread keeps its Memory and the next frame at that depth reuses it,
// so steady work faults no pages in. Bytes beyond size() are always zero (a frame writes only below its
// size, and clear() zeroes what the frame used), so growing is only moving the end.
#include <cstdint>

namespace eth::vm {

class Memory {
 public:
  Memory() = default;
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // Makes the first n bytes addressable (n > size()); the new bytes read zero. Throws std::bad_alloc when
  // the system has no address space to give.
  void grow(uint64_t n) {
    if (__builtin_expect(n > capacity_, 0)) reserve(n);
    size_ = n;
  }
  // Empties the memory for the next frame: zeroes what was used, and gives pages above kKeepBytes back to
  // the system. What a thread keeps is bounded by gas: 32 MiB in one frame cost over 2 billion gas.
  void clear();

  static constexpr uint64_t kKeepBytes = uint64_t(32) << 20;

 private:
  void reserve(uint64_t n);

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;      // bytes the frame sees
  uint64_t capacity_ = 0;  // bytes mapped
};

// The calling thread's memory for frames at the given call depth (released when the thread ends).
Memory& memoryForDepth(int depth);

}  // namespace eth::vm
