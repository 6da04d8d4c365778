// A development node's sealer against a transaction that would hold it for minutes: a contract calling the
// token precompile in a loop on a large token. The block goes on without it, and an interrupt ends the node.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/types/transaction.hpp"
#include "src/cmd/vynhubd/testing.hpp"
#include "src/server/dev.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vyn::cmd::vynhubd::testing;

std::vector<uint8_t> push(int width, uint64_t v) {
  std::vector<uint8_t> out{uint8_t(0x5f + width)};
  for (int i = width - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

// Creation code that builds a token call in memory (the getString selector, the name "id", then the Base64
// text of {"id":"x","p":"AAA...A"} with a megabyte of text) and calls the token precompile with it until its
// gas is spent. Each call reads the whole token; the call succeeds, so each costs only the call's own gas.
eth::Bytes tokenLoop() {
  constexpr uint64_t kWords = 32768;                     // of "QUFB" x 8 (Base64 of "AAA" x 8)
  constexpr uint64_t kHead = 4 + 32 + 20;                // selector, name, Base64 of {"id":"x","p":"
  constexpr uint64_t kTailAt = kHead + 32 * kWords;      // where "QSJ9" (Base64 of A"}) goes
  constexpr uint64_t kLength = kTailAt + 4;
  std::string head = "\x09\xe7\x2e\x41";
  head += std::string("id") + std::string(30, '\0');
  head += "eyJpZCI6IngiLCJwIjoi";  // {"id":"x","p":"
  std::vector<uint8_t> c;
  auto add = [&](std::vector<uint8_t> b) { c.insert(c.end(), b.begin(), b.end()); };
  // CODECOPY(0, head's offset, kHead): the offset is patched once known.
  add(push(1, kHead));
  add(push(2, 0));
  const size_t headOffsetAt = c.size() - 2;
  add(push(1, 0));
  c.push_back(0x39);
  // for (i = kHead; i < kTailAt; i += 32) MSTORE(i, "QUFB" x 8)
  add(push(2, kHead));
  const size_t fill = c.size();
  c.push_back(0x5b);
  c.push_back(0x7f);
  for (int i = 0; i < 8; ++i) c.insert(c.end(), {'Q', 'U', 'F', 'B'});
  c.insert(c.end(), {0x81, 0x52});                      // DUP2 MSTORE
  add(push(1, 32));
  c.push_back(0x01);                                    // ADD
  c.push_back(0x80);                                    // DUP1
  add(push(3, kTailAt));
  c.push_back(0x11);                                    // GT: kTailAt > i
  add(push(2, fill));
  c.push_back(0x57);                                    // JUMPI
  c.push_back(0x50);                                    // POP
  // MSTORE(kTailAt, "QSJ9" followed by zeros)
  c.push_back(0x7f);
  c.insert(c.end(), {'Q', 'S', 'J', '9'});
  c.insert(c.end(), 28, 0);
  add(push(3, kTailAt));
  c.push_back(0x52);
  // loop: STATICCALL(gas, 0xfe, 0, kLength, 0, 0); POP
  const size_t loop = c.size();
  c.push_back(0x5b);
  add(push(1, 0));
  add(push(1, 0));
  add(push(3, kLength));
  add(push(1, 0));
  add(push(1, 0xfe));
  c.insert(c.end(), {0x5a, 0xfa, 0x50});                // GAS STATICCALL POP
  add(push(2, loop));
  c.push_back(0x56);                                    // JUMP
  c[headOffsetAt] = uint8_t(c.size() >> 8);
  c[headOffsetAt + 1] = uint8_t(c.size());
  c.insert(c.end(), head.begin(), head.end());
  return c;
}

std::string sendRaw(const std::string& url, const eth::Transaction& tx, size_t account) {
  auto key = *eth::PrivateKey::fromHex(vyn::server::dev::kAccounts[account].key);
  auto signedTx = eth::Signer::eip155(955101).sign(tx, key);
  if (!signedTx) return "error: " + signedTx.error().message;
  return rpc(url, "eth_sendRawTransaction", {"\"" + eth::toHex0x(signedTx->encode()) + "\""});
}

eth::Transaction loopTx() {
  eth::Transaction tx;
  tx.gasPrice = eth::uint256(1000000000);
  tx.gas = 19'000'000;
  tx.data = tokenLoop();
  return tx;
}

eth::Transaction transferTx() {
  eth::Transaction tx;
  tx.gasPrice = eth::uint256(1000000000);
  tx.gas = 21000;
  tx.to = eth::HexToAddress(vyn::server::dev::kAccounts[5].address);
  tx.value = eth::uint256(1);
  return tx;
}

// Waits for a transaction's receipt: "null" when the deadline passes.
std::string receipt(const std::string& url, const std::string& hash, std::chrono::seconds deadline) {
  std::string r = "null";
  for (auto until = std::chrono::steady_clock::now() + deadline; r == "null" && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    r = rpc(url, "eth_getTransactionReceipt", {hash});
  return r;
}

std::vector<std::string> startArgs(const Sandbox& sb, std::vector<std::string> more = {}) {
  return cat({"--datadir", sb.data().string(), "start", "dev", "--port", "0", "--vynport", "0", "--rpcport", "0"}, more);
}

TEST(SealerBudget, ALoopOnTheTokenPrecompileIsDroppedAndAStopEndsIt) {
  Sandbox sb;
  std::string loopHash;
  {
    Daemon d(sb, startArgs(sb));
    std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
    ASSERT_FALSE(url.empty()) << d.out();

    // A transfer, the loop, and a transfer a second later, from three accounts.
    auto first = sendRaw(url, transferTx(), 1);
    ASSERT_EQ(first.find("error"), std::string::npos) << first;
    const auto sentLoop = std::chrono::steady_clock::now();
    loopHash = sendRaw(url, loopTx(), 0);
    ASSERT_EQ(loopHash.find("error"), std::string::npos) << loopHash;
    std::this_thread::sleep_for(1s);
    auto second = sendRaw(url, transferTx(), 2);
    ASSERT_EQ(second.find("error"), std::string::npos) << second;

    // Both are mined, the second within the bound (2 s) of the loop and some room for a loaded machine;
    // unbounded, the loop held the sealer for minutes.
    EXPECT_NE(receipt(url, first, 30s), "null");
    EXPECT_NE(receipt(url, second, 30s), "null");
    EXPECT_LT(std::chrono::steady_clock::now() - sentLoop, 10s);
    // The loop is left out of the blocks; one run over is no verdict on it, so the pool still holds it (it is
    // dropped only once it ran over in several builds on several heads).
    EXPECT_EQ(rpc(url, "eth_getTransactionReceipt", {loopHash}), "null");
    EXPECT_NE(rpc(url, "eth_getTransactionByHash", {loopHash}), "null");
    EXPECT_EQ(d.stop(SIGINT), 0) << d.out();
  }
  {
    // Without a limit the loop holds the block builder; an interrupt still ends the node within 10 s.
    Daemon d(sb, startArgs(sb, {"--miner-tx-timeout", "0"}));
    std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
    ASSERT_FALSE(url.empty()) << d.out();
    // The journal may have brought the loop back already (it is dropped only after overruns on several heads).
    auto hash = sendRaw(url, loopTx(), 0);
    ASSERT_TRUE(hash == loopHash || hash.find("already known") != std::string::npos) << hash;
    std::this_thread::sleep_for(1s);  // into the loop (the test holds either way)
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(SIGINT), 0) << d.out();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  }
  {
    // Started again: the journal brought the loop back, and the limit leaves it out again; the node seals on.
    Daemon d(sb, startArgs(sb));
    std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
    ASSERT_FALSE(url.empty()) << d.out();
    auto hash = sendRaw(url, transferTx(), 3);
    ASSERT_EQ(hash.find("error"), std::string::npos) << hash;
    EXPECT_NE(receipt(url, hash, 30s), "null");
    EXPECT_EQ(rpc(url, "eth_getTransactionReceipt", {loopHash}), "null");
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(SIGINT), 0) << d.out();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  }
}

}  // namespace
