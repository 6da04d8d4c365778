// Requests a peer sends to the serving side, answered from a chain of a few dozen blocks made once per
// process: the first byte picks the request (headers, bodies, receipts, pooled transactions, state), the rest
// is its RLP payload. Every reply decodes; a header reply walks exactly as the request's fields say, checked
// in 128-bit arithmetic: the origin first, each next number one step of skip + 1 on, none past the head or
// below zero, at most the amount asked for and the serving limit, and it ends early only where the next
// number leaves the chain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "eth/engines/test_env.hpp"
#include "eth/p2p/ethproto/serving.hpp"
#include "eth/p2p/ethwire/messages.hpp"

namespace {

using namespace eth;
using namespace eth::p2p::ethproto;
using namespace eth::p2p::ethwire;

constexpr int kBlocks = 40;

struct Fixture {
  engines::testing::Env env;
  HandlerConfig cfg;
  std::unique_ptr<Responder> responder;
  Fixture() {
    auto blocks = env.makeBlocks(env.chain->genesis(), kBlocks, [&](core::BlockGen& g) {
      (void)g.addTx(engines::testing::signedTx(env.key, g.txNonce(env.addr), env.key2.address(), uint256(1)));
    });
    if (!env.chain->insertChain(blocks)) std::abort();
    cfg.chain = env.chain.get();
    responder = std::make_unique<Responder>(cfg);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void checkHeaders(const GetBlockHeaders& req, const BlockHeaders& got) {
  using Wide = __int128;
  if (got.requestId != req.requestId) std::abort();
  const uint64_t limit = std::min<uint64_t>(req.amount, kMaxHeadersServe);
  if (got.headers.size() > limit) std::abort();
  if (got.headers.empty()) return;
  const auto& hs = got.headers;
  if (!req.origin.hash && hs[0].number != req.origin.number) std::abort();
  if (req.origin.hash && hs[0].hash() != *req.origin.hash) std::abort();
  const Wide step = Wide(req.skip) + 1;
  auto next = [&](uint64_t n) { return req.reverse ? Wide(n) - step : Wide(n) + step; };
  for (size_t i = 1; i < hs.size(); ++i)
    if (Wide(hs[i].number) != next(hs[i - 1].number)) std::abort();
  for (const auto& h : hs)
    if (h.number > kBlocks) std::abort();
  if (hs.size() < limit) {
    const Wide after = next(hs.back().number);
    if (after >= 0 && after <= kBlocks) std::abort();  // ended while the chain had the next header
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint64_t kCodes[] = {kGetBlockHeadersMsg, kGetBlockBodiesMsg, kGetReceiptsMsg, kGetPooledTransactionsMsg,
                                    kGetNodeDataMsg};
  const uint64_t code = kCodes[data[0] % 5];
  BytesView in(data + 1, size - 1);
  auto reply = fixture().responder->reply(code, in);
  if (!reply) return 0;
  switch (code) {
    case kGetBlockHeadersMsg: {
      auto req = decodeGetBlockHeaders(in);
      auto got = decodeBlockHeaders(*reply);
      if (!req || !got) std::abort();
      checkHeaders(*req, *got);
      break;
    }
    case kGetBlockBodiesMsg:
      if (!decodeBlockBodies(*reply)) std::abort();
      break;
    case kGetReceiptsMsg:
      if (!decodeReceipts(*reply)) std::abort();
      break;
    case kGetPooledTransactionsMsg:
      if (!decodePooledTransactions(*reply)) std::abort();
      break;
    default:
      if (!decodeHashRequest(*reply)) std::abort();  // request id and an empty list of node data
      break;
  }
  return 0;
}
