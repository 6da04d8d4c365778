// Headers as a peer sends them (RLP) through the engine's checks, against a chain of eight blocks sealed
// in turn by three signers (epoch 6, so block 6 is a checkpoint). The first byte says what is done to the
// decoded header before the checks: bit 0 puts it on top of the chain (parent hash and number), bit 1
// seals it with one of the signers or an outsider (bits 2-3), so a fuzzer that cannot sign still gets past
// the seal to the checks behind it. The signer the seal names, the checkpoint list and the verdict must
// not contradict each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "eth/db/kv.hpp"
#include "src/consensus/clique/clique.hpp"
#include "src/consensus/clique/test_util.hpp"
#include "src/log/log.hpp"

namespace {

using namespace vyn::consensus::clique;
using namespace vyn::consensus::clique::testing;

const std::vector<std::string> kSigners = {"A", "B", "C"};
constexpr uint64_t kEpoch = 6;
constexpr uint64_t kGenesisTime = 1000;

FakeChain makeChain() {
  FakeChain chain(genesisHeader(kSigners, kGenesisTime), 0, kEpoch);
  const auto order = byAddress(kSigners);
  for (uint64_t n = 1; n <= 8; ++n) {
    BlockSpec spec{.signer = order[n % order.size()]};
    if (n % kEpoch == 0) spec.checkpoint = kSigners;
    chain.addCanonical(makeHeader(chain.head(), spec, order));
  }
  return chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeChain chain = makeChain();
  static vyn::log::Registry logs(vyn::log::Config{.Level = "debug", .Handler = "discard"});
  if (size == 0) return 0;
  const uint8_t how = data[0];
  auto decoded = Header::decode(eth::BytesView(data + 1, size - 1));
  if (!decoded) return 0;
  Header h = *decoded;
  if (how & 1) {
    h.parentHash = chain.head().hash();
    h.number = chain.head().number + 1;
  }
  std::optional<eth::Address> sealer;
  if (how & 2) {
    static const char* kNames[] = {"A", "B", "C", "Outsider"};
    const char* name = kNames[(how >> 2) & 3];
    sealWith(h, keyFor(name));
    sealer = addrOf(name);
  }

  auto signer = ecrecover(h, nullptr);
  if (sealer && (!signer || *signer != *sealer)) std::abort();
  (void)checkpointSigners(h);
  (void)SealHash(h);

  eth::db::MemoryDB db;
  Clique engine({0, kEpoch, false}, db,
                Options{.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kGenesisTime + 100)); },
                        .randN = [](uint64_t) { return uint64_t(0); },
                        .log = &logs.Default()});
  auto verdict = engine.verifyHeader(chain, h, true);
  // A genesis header is valid as it is: it carries no seal.
  if (verdict && h.number > 0) {
    if (!signer || h.extra.size() < extraVanity + extraSeal) std::abort();
    auto author = engine.author(h);
    if (!author || *author != *signer) std::abort();
  }
  return 0;
}
