#include "eth/vm/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "eth/vm/bytecode.hpp"
#include "eth/vm/interpreter.hpp"

namespace eth::vm {
namespace {

bool allZero(const uint8_t* p, uint64_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Growing keeps what was written and exposes zeros, across remappings; after clear() the next user of the
// same Memory sees zeros again, including above the part kept (returned to the system) and below it.
TEST(Memory, GrowsInPlaceAndIsZeroForTheNextFrame) {
  Memory m;
  uint64_t size = 32;
  m.grow(size);
  ASSERT_TRUE(allZero(m.data(), size));
  m.data()[0] = 0xaa;
  for (; size < (uint64_t(1) << 22); size *= 3) {  // several remappings
    const uint64_t old = m.size();
    m.grow(size + 32);
    ASSERT_EQ(m.data()[0], 0xaa);
    ASSERT_TRUE(allZero(m.data() + old, m.size() - old)) << size;
    m.data()[m.size() - 1] = 0xbb;
  }
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  m.grow(size * 2);
  EXPECT_TRUE(allZero(m.data(), m.size()));

  // Past the part kept between frames.
  const uint64_t big = Memory::kKeepBytes + (uint64_t(1) << 20);
  m.grow(big);
  std::fill(m.data(), m.data() + big, uint8_t(0x5c));
  m.clear();
  m.grow(big);
  EXPECT_TRUE(allZero(m.data(), big));
}

// Each thread and call depth has its own memory; frames reuse it, and what one frame wrote is gone for the
// next frame at that depth.
TEST(Memory, FramesAtOneDepthStartEmpty) {
  EXPECT_EQ(&memoryForDepth(0), &memoryForDepth(0));
  EXPECT_NE(&memoryForDepth(0), &memoryForDepth(1));
  Memory* other = nullptr;
  std::thread([&] { other = &memoryForDepth(0); }).join();
  EXPECT_NE(other, &memoryForDepth(0));

  struct NoHost final : Host {
    bool accountExists(const Address&) override { return false; }
    bool accountEmpty(const Address&) override { return true; }
    uint256 getBalance(const Address&) override { return 0; }
    size_t getCodeSize(const Address&) override { return 0; }
    Hash getCodeHash(const Address&) override { return {}; }
    size_t copyCode(const Address&, size_t, std::span<uint8_t>) override { return 0; }
    uint256 getStorage(const Address&, const uint256&) override { return 0; }
    StorageSlot getStorageSlot(const Address&, const uint256&) override { return {}; }
    void setStorage(const Address&, const uint256&, const uint256&) override {}
    void addRefund(int64_t) override {}
    bool selfdestruct(const Address&, const Address&) override { return false; }
    ExecResult call(const Message& m) override { return {Status::Success, m.gas, {}, {}}; }
    Hash getBlockHash(uint64_t) override { return {}; }
    void emitLog(const Address&, const uint256*, size_t, BytesView) override {}
    const TxContext& txContext() override { return ctx; }
    TxContext ctx;
  } host;
  Message msg;
  msg.gas = 1'000'000;
  // Writes a word at 4000, then returns MSIZE; the second program reads that word and returns it.
  auto writer = analyze(Code().mstore(4000, uint256::max()).op(OP_MSIZE).retTop());
  auto reader = analyze(Code().push(4000).op(OP_MLOAD).retTop());
  const ExecResult w = execute(host, Rules::Istanbul, msg, *writer);
  ASSERT_EQ(w.status, Status::Success);
  EXPECT_EQ(uint256::load32(w.output.data()), 4032);
  const ExecResult r = execute(host, Rules::Istanbul, msg, *reader);
  ASSERT_EQ(r.status, Status::Success);
  EXPECT_EQ(uint256::load32(r.output.data()), 0);
}

}  // namespace
}  // namespace eth::vm
